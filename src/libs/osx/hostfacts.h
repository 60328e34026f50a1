// What the service knows about the Linux host it manages: identity, memory,
// operating system and BIOS, read once at start-up through the shared
// command runner and then only read.
//
//   host.StartInit(runner);                  // start-up: identity now, the rest meanwhile
//   host.Wait();                             // before reading a fact of the rest
//   std::string model = host.Model;          // then: no lock
//   osx::OSFacts os = host.GetOSFacts();     // the three switchable facts
//
// Every host command of the package goes through the runner its caller
// passes (locally or on the exec host). A command that fails is logged as a
// warning with the runner's error text and its fact keeps its empty value;
// nothing here stops start-up.
#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "libs/logx/exec.h"

namespace veltrane::osx {

// A number read from the host; Value is meaningful only when Valid.
struct IntegerReturn {
  int64_t Value = 0;
  bool Valid = false;
};

// The operating-system facts that the switch probe replaces while requests
// run: read and written as one copy under the facts' reader-writer lock.
struct OSFacts {
  std::string OSName;
  std::string OSVersion;      // distribution name and version, kernel release
  std::string OSDescription;  // empty unless the switch probe set it
};

// The host's facts, held by the service context (`host`).
class HostFacts {
 public:
  // Set at start-up, empty until then (and, but for OSMachineID, on device
  // types that never read them). Request tasks read these without a lock: nothing writes them after
  // start-up. OSMachineID, OSType and the OS facts are in place when StartInit
  // returns; every other fact only once Wait has returned.
  std::string Architecture;
  std::string Model;
  std::string Manufacturer;
  IntegerReturn RAMBytes;
  std::string SerialNumber;
  std::string ChassisPackageType;  // name of the DMI chassis type
  std::string OSArchitecture;
  std::string OSDomain;
  std::string OSMachineID;
  std::string OSSerialNumber;  // the machine ID as well
  std::string OSType;
  IntegerReturn RemainingRAMBytes;  // free memory at start-up
  std::string BiosManufacturer;
  std::string BiosVersion;
  std::string BiosReleaseDate;

  // Whether the start-up probe found each processor tool; the processor reads
  // are skipped without it. Kept for the life of the process.
  bool dmidecodeAvailable = false;
  bool lscpuAvailable = false;
  bool mpstatAvailable = false;

  OSFacts GetOSFacts() const;
  void SetOSFacts(OSFacts facts);

  // Probes the processor tools and reads every fact above, one command each,
  // side by side. Never fails; called once at start-up. StartInit returns once
  // the machine ID and the OS facts are read; the other reads (and, when
  // tables are kept, the tables below) start with StartRest, or when a caller
  // first waits for them (the runner must outlive them). Wait waits for those
  // (at once when StartInit never ran). ReadAll is both.
  void StartInit(const logx::ExecSource& execSource);
  // Reads the machine ID alone (OSMachineID), for the device types that read
  // no other host fact but still name a device by it when their identity
  // tool gives nothing. Called once at start-up, before requests.
  void ReadMachineID(const logx::ExecSource& execSource);
  void StartRest();
  void Wait();
  void ReadAll(const logx::ExecSource& execSource);
  // Waits for the facts a device summary shows (model, maker, serial number,
  // chassis type): at once when StartInit read them itself.
  void WaitShown();

 private:
  bool ReadShown(const logx::ExecSource& es);
  void ReadRest(const logx::ExecSource& es, bool withShown);

  mutable std::shared_mutex osFactsMu_;
  OSFacts osFacts_;
  // The reads StartInit leaves to the background; declared after the facts,
  // so that they are waited for before the facts go.
  std::mutex restMu_;
  std::shared_future<void> rest_;
  const logx::ExecSource* restSource_ = nullptr;
  bool restStarted_ = false;
  std::atomic<bool> restPending_{false};
  // Whether StartInit read the facts a device summary shows itself.
  std::atomic<bool> shownRead_{false};
  std::vector<std::future<logx::CmdResult>> tables_;  // the kept tables' first reads
};

// The files behind the facts (/etc/machine-id, /etc/os-release, the DMI
// files of /sys/class/dmi/id, /proc/meminfo, the kernel's type and release
// in /proc/sys/kernel) and the machine's name (uname) read by the service
// itself instead of through cat, uname, arch and free, when the
// runner works on this machine and keeps no exec log; a file it cannot read
// is read by the command. Off by default; the service turns it on at
// start-up. With it StartInit also reads the facts a device summary shows
// (model, manufacturer, serial number, chassis type) before returning, and
// HostFacts::WaitShown, which waits for those alone, returns at once (without
// it, it waits as Wait does).
void ReadHostFilesDirectly(bool on);

// Tables of the host that cannot change while the service runs (the
// DMI processor and power-supply tables, lscpu's architecture): once the
// service turns keeping on at start-up, the first read of each line (a
// shell line run through the runner) is kept and every later call answers
// with it; concurrent first calls share one read. Off (the default), and
// for a runner that keeps an exec log, every call runs the line.
// StartRest reads the tables in the background when keeping is on.
inline constexpr const char* kProcessorTableLine = "sudo dmidecode -t 4";
inline constexpr const char* kPowerSupplyTableLine = "sudo dmidecode --type 39";
inline constexpr const char* kLscpuLine = "sudo lscpu | awk '{$2=$2};1' | awk ' /':'/ {print $1 $2}'";
void KeepStableTables(bool on);
logx::CmdResult StableShell(const logx::ExecSource& execSource, const std::string& line);

// Seconds since boot as the host prints them (first word of /proc/uptime);
// empty on failure. Read on every call.
std::string GetUptime(const logx::ExecSource& execSource);

}  // namespace veltrane::osx
