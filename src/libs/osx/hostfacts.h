// What the service knows about the Linux host it manages: identity, memory,
// operating system and BIOS, read once at start-up through the shared
// command runner and then only read.
//
//   osx::StartInit(runner);                  // start-up: identity now, the rest meanwhile
//   osx::WaitHostFacts();                    // before reading a fact of the rest
//   std::string model = osx::Model;          // then: no lock
//   osx::OSFacts os = osx::GetOSFacts();     // the three switchable facts
//
// Every host command of the package goes through the runner its caller
// passes (locally or on the exec host). A command that fails is logged as a
// warning with the runner's error text and its fact keeps its empty value;
// nothing here stops start-up.
#pragma once

#include <cstdint>
#include <string>

#include "libs/logx/exec.h"

namespace veltrane::osx {

// A number read from the host; Value is meaningful only when Valid.
struct IntegerReturn {
  int64_t Value = 0;
  bool Valid = false;
};

// Set at start-up, empty until then (and on device types that never read
// them). Request tasks read these without a lock: nothing writes them after
// start-up. OSMachineID, OSType and the OS facts are in place when StartInit
// returns; every other fact only once WaitHostFacts has returned.
extern std::string Architecture;
extern std::string Model;
extern std::string Manufacturer;
extern IntegerReturn RAMBytes;
extern std::string SerialNumber;
extern std::string ChassisPackageType;  // name of the DMI chassis type
extern std::string OSArchitecture;
extern std::string OSDomain;
extern std::string OSMachineID;
extern std::string OSSerialNumber;  // the machine ID as well
extern std::string OSType;
extern IntegerReturn RemainingRAMBytes;  // free memory at start-up
extern std::string BiosManufacturer;
extern std::string BiosVersion;
extern std::string BiosReleaseDate;

// Whether the start-up probe found each processor tool; the processor reads
// are skipped without it. Kept for the life of the process.
extern bool dmidecodeAvailable;
extern bool lscpuAvailable;
extern bool mpstatAvailable;

// The operating-system facts that the switch probe replaces while requests
// run: read and written as one copy under the package's reader-writer lock.
struct OSFacts {
  std::string OSName;
  std::string OSVersion;      // distribution name and version, kernel release
  std::string OSDescription;  // empty unless the switch probe set it
};
OSFacts GetOSFacts();
void SetOSFacts(OSFacts facts);

// Probes the processor tools and reads every fact above, one command each,
// side by side. Never fails; called once at start-up. StartInit returns once
// the machine ID and the OS facts are read; the other reads (and, when
// tables are kept, the tables below) start with StartRest, or when a caller
// first waits for them (the runner must outlive them). WaitHostFacts waits
// for those (at once when StartInit never ran). DoInit is both.
void StartInit(const logx::ExecSource& execSource);
void StartRest();
void WaitHostFacts();
void DoInit(const logx::ExecSource& execSource);

// The files behind the facts (/etc/machine-id, /etc/os-release, the DMI
// files of /sys/class/dmi/id, /proc/meminfo, the kernel's type and release
// in /proc/sys/kernel) and the machine's name (uname) read by the service
// itself instead of through cat, uname, arch and free, when the
// runner works on this machine and keeps no exec log; a file it cannot read
// is read by the command. Off by default; the service turns it on at
// start-up. With it StartInit also reads the facts a device summary shows
// (model, manufacturer, serial number, chassis type) before returning, and
// WaitShownFacts, which waits for those alone, returns at once (without it,
// it waits as WaitHostFacts does).
void ReadHostFilesDirectly(bool on);
void WaitShownFacts();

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
