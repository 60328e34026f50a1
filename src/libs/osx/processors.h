// The host's processor sockets, read on every call from the SMBIOS
// processor table (dmidecode type 4), lscpu and mpstat; the table and
// lscpu are the kept reads of osx::StableShell once the service keeps them. Each field has its own command line (a filter of the
// table); a call reads the table and lscpu once and answers those lines
// from them, and runs mpstat once per socket. A runner that records or
// plays back an exec log runs every field's command itself instead, one
// after the other, so that its log lists them as before.
//
//   for (const osx::CPU& c : osx::CPUs(runner, host)) ... c.Name, c.ProcessorID, c.LoadPercentage ...
//
// The dmidecode reads run only when the start-up probe found dmidecode (or
// the runner plays back an exec log); lscpu and mpstat likewise.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "libs/logx/exec.h"

namespace veltrane::osx {

class HostFacts;

// One processor socket.
struct CPU {
  std::string Name{};                  // socket designation
  std::string Manufacturer{};
  std::string Architecture{};          // from lscpu; the same for every socket
  int64_t Model = 0;                   // from the signature
  std::string ID{};                    // socket designation
  std::string ProcessorDescription{};  // the whole signature
  std::string Role{};                  // processor type
  int64_t Family = 0;
  int64_t Stepping = 0;
  std::string ProcessorID{};           // ID bytes as hex, last byte first
  std::string BaseUnits{};             // unit of the speeds, e.g. MHz
  int64_t CurrentClockSpeed = 0;
  int64_t MaxClockSpeed = 0;
  int64_t StateValue = 0;              // CIM state: 16 In service, 1 other, 0 Unknown
  std::string StateString{};
  int64_t HealthValue = 0;             // CIM health: 5 OK, 65536 Not installed, 1 other
  std::string HealthString{};
  std::string Details{};               // always "None"
  std::string Revision{};              // processor version text
  std::string DataWidth{};             // e.g. 64-bit
  int64_t Cores = 0;
  int64_t LogicalProcessors = 0;
  double LoadPercentage = 0;           // load of the socket's NUMA node, two decimals
};

// One record per socket dmidecode lists, in its order; empty when the
// socket count cannot be read. Every listed socket gets a record, its
// fields as complete as the commands allowed.
std::vector<CPU> CPUs(const logx::ExecSource& execSource, HostFacts& host);

}  // namespace veltrane::osx
