/*
 * Collects facts about a Linux host: its identity, operating system, memory, BIOS and available
 * tools. Each reader returns one fact, several of them from kernel files when direct reading is
 * on, and otherwise from a command. StartInit reads the identity before it returns and records the
 * runner for the remaining facts; StartRest reads those in the background, and Wait starts that
 * read if needed and blocks until it ends. Callers must therefore wait before they use a field
 * that ReadRest fills. StableShell separately shares the output of commands between callers while
 * table keeping is on.
 */
#include "libs/osx/hostfacts.h"

#include <re2/re2.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <cerrno>

#include <atomic>
#include <optional>
#include <future>
#include <mutex>
#include <shared_mutex>

#include "libs/cim/tables.h"
#include "libs/logx/log.h"
#include "libs/osx/kernelfiles.h"
#include "platform/sync/sharedread.h"
#include "libs/osx/textutil.h"

namespace veltrane::osx {

namespace {

using logx::ExecSource;

// Process-wide and off at first, so the readers run their commands until
// ReadHostFilesDirectly(true). The runner must also pass ReadsKernel for a direct read to happen.
std::atomic<bool> directReads{false};

// What `cat path` answers, read by the service itself (see
// ReadHostFilesDirectly): the file's bytes, or for a file that is not there
// cat's failure; nothing when the service does not read it or the file is
// there but cannot be read (then the command reads it).
std::optional<logx::CmdResult> HostFile(const ExecSource& es, const char* path) {
  if (!directReads.load(std::memory_order_acquire) || !ReadsKernel(es)) return std::nullopt;
  logx::CmdResult res;
  if (ReadKernelFile(path, res.Output)) return res;
  struct stat st {};
  // errno is looked at only when stat has just failed, so it belongs to that call. Errors other
  // than ENOENT, such as a refused directory, leave the answer to the command.
  if (::stat(path, &st) == 0 || errno != ENOENT) return std::nullopt;
  // The failure has to be a result and not nullopt: callers then log their warning and do not run
  // the command for a file known to be absent.
  res.Err = {"exit status 1", 1};
  return res;
}

// The kernel's names (uname) when the service reads them itself.
std::optional<struct utsname> KernelNames(const ExecSource& es) {
  if (!directReads.load(std::memory_order_acquire) || !ReadsKernel(es)) return std::nullopt;
  struct utsname u {};
  if (::uname(&u) != 0) return std::nullopt;
  return u;
}

// A value of /proc/meminfo in bytes ("MemTotal", "MemFree": what free
// prints as total and free).
std::optional<IntegerReturn> MemInfo(const ExecSource& es, std::string_view key) {
  auto file = HostFile(es, "/proc/meminfo");
  if (!file || file->Err.ReturnCode != 0) return std::nullopt;
  std::string_view t = file->Output;
  for (size_t at = 0; at < t.size();) {
    size_t end = t.find('\n', at);
    // A last line without a newline ends at the text's end; `at` then becomes size + 1 and stops
    // the loop.
    if (end == std::string_view::npos) end = t.size();
    std::string_view line = t.substr(at, end - at);
    at = end + 1;
    // The colon must follow the key directly, so a longer name that merely begins with `key` is
    // passed over. The size test comes first because it makes the index valid.
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') continue;
    // For "MemTotal:   2048 kB" this leaves "   2048 kB", then "2048 kB", then "2048", and the
    // result is 2048 * 1024 = 2097152 bytes.
    line.remove_prefix(key.size() + 1);
    line = TrimSpace(line);
    line = line.substr(0, line.find(' '));
    auto [kib, err] = ParseInt64(line);
    // An unreadable number is no answer, so the caller falls back to the free command.
    if (err) return std::nullopt;
    return IntegerReturn{kib * 1024, true};
  }
  return std::nullopt;
}

// A text fact: the trimmed output, or "" with the warning `failure`.
std::string TextFact(const logx::CmdResult& res, logx::Fmt failure) {
  if (res.Err.ReturnCode != 0) {
    logx::Warning.Printf(failure, res.Err.Stderr);
    return {};
  }
  return std::string(TrimSpace(res.Output));
}

std::string ExecFact(const ExecSource& es, const std::vector<std::string>& args, logx::Fmt failure) {
  return TextFact(es.LoggedExec(args), failure);
}
std::string ShellFact(const ExecSource& es, std::string_view line, logx::Fmt failure) {
  return TextFact(es.LoggedShell(line), failure);
}

// A BIOS fact keeps the trimmed output of a failed read too.
std::string BiosFact(const ExecSource& es, std::optional<logx::CmdResult> file, std::string_view line,
                     logx::Fmt failure) {
  // A missing file still counts as an answer, with status 1: it logs the warning and gives an
  // empty text without running `line`.
  auto res = file ? std::move(*file) : es.LoggedShell(line);
  if (res.Err.ReturnCode != 0) logx::Warning.Printf(failure, res.Err.Stderr);
  return std::string(TrimSpace(res.Output));
}

// The command must print bytes, since nothing is scaled here, unlike in MemInfo. The true in the
// result marks a value that was read; both failures log a warning and return a default
// IntegerReturn.
IntegerReturn MemoryFact(const ExecSource& es, std::string_view line, logx::Fmt failure, logx::Fmt badNumber) {
  auto res = es.LoggedShell(line);
  if (res.Err.ReturnCode != 0) {
    logx::Warning.Printf(failure, res.Err.Stderr);
    return {};
  }
  auto [v, err] = ParseInt64(TrimSpace(res.Output));
  if (err) {
    logx::Warning.Printf(badNumber, err);
    return {};
  }
  return {v, true};
}

// Only the exit status counts; what the tool prints is ignored.
bool Probe(const ExecSource& es, const std::vector<std::string>& args, logx::Fmt failure) {
  auto res = es.LoggedExec(args);
  if (res.Err.ReturnCode != 0) {
    logx::Warning.Printf(failure, res.Err.Stderr);
    return false;
  }
  return true;
}

std::string architecture(const ExecSource& es) {
  // The machine field of uname is also what the arch command prints, so both ways give the same
  // text, such as "x86_64".
  if (auto u = KernelNames(es)) return u->machine;
  return ExecFact(es, {"sudo", "arch"}, "Architecture returned an error:%s");
}
std::string model(const ExecSource& es) {
  if (auto f = HostFile(es, "/sys/class/dmi/id/product_name")) return TextFact(*f, "Model returned an error:%s");
  return ShellFact(es, "sudo cat /sys/class/dmi/id/product_name", "Model returned an error:%s");
}
std::string manufacturer(const ExecSource& es) {
  if (auto f = HostFile(es, "/sys/class/dmi/id/sys_vendor")) return TextFact(*f, "Manufacturer returned an error:%s");
  return ShellFact(es, "sudo cat /sys/class/dmi/id/sys_vendor", "Manufacturer returned an error:%s");
}
IntegerReturn ramBytes(const ExecSource& es) {
  if (auto m = MemInfo(es, "MemTotal")) return *m;
  return MemoryFact(es, "free -b | awk '/Mem:/{print $2}'", "RAMBytes returned an error:%s",
                    "RAMBytes could not convert RAM size to integer:%s");
}
std::string serialNumber(const ExecSource& es) {
  if (auto f = HostFile(es, "/sys/class/dmi/id/product_serial"))
    return TextFact(*f, "SerialNumber returned an error:%s");
  return ShellFact(es, "sudo cat /sys/class/dmi/id/product_serial", "SerialNumber returned an error:%s");
}
std::string chassisPackageType(const ExecSource& es) {
  auto file = HostFile(es, "/sys/class/dmi/id/chassis_type");
  auto res = file ? std::move(*file) : es.LoggedShell("sudo cat /sys/class/dmi/id/chassis_type");
  if (res.Err.ReturnCode != 0) {
    logx::Warning.Printf("chassis-type returned an error:%s", res.Err.Stderr);
    return {};
  }
  auto [n, err] = ParseInt64(TrimSpace(res.Output));
  // A text that is not a number gives an empty type without a warning; only a failed read is
  // logged.
  if (err) return {};
  return std::string(TrimSpace(cim::ChassisTypeMap.Name(n)));
}
std::string osArchitecture(const ExecSource& es) {
  if (auto u = KernelNames(es)) return u->machine;
  return ExecFact(es, {"arch"}, "osArchitecture returned an error:%s");
}
// Has no direct file read, so it runs its command even when direct reading is on.
std::string domain(const ExecSource& es) {
  return ExecFact(es, {"sudo", "hostname", "-d"}, "Domain returned an error:%s");
}
std::string osMachineID(const ExecSource& es) {
  if (auto f = HostFile(es, "/etc/machine-id")) return TextFact(*f, "osMachineID returned an error:%s");
  return ExecFact(es, {"cat", "/etc/machine-id"}, "osMachineID returned an error:%s");
}
std::string osName(const ExecSource& es) {
  if (auto f = HostFile(es, "/proc/sys/kernel/ostype")) return TextFact(*f, "osName returned an error:%s");
  return ExecFact(es, {"uname", "-s"}, "osName returned an error:%s");
}
// Reads the same file as osMachineID, so both facts hold the same value; only the warning differs.
std::string osSerialNumber(const ExecSource& es) {
  if (auto f = HostFile(es, "/etc/machine-id")) return TextFact(*f, "osSerialNumber returned an error:%s");
  return ExecFact(es, {"cat", "/etc/machine-id"}, "osSerialNumber returned an error:%s");
}

// "NAME VERSION kernel-release" from os-release and uname.
std::string osVersion(const ExecSource& es) {
  // (?m) lets ^ match at each line start, so a PRETTY_NAME or VERSION_ID line matches neither
  // pattern. The value must be in double quotes. Being static, both patterns are compiled once.
  static const RE2 nameLine(R"re((?m)^NAME="(.*)")re");
  static const RE2 versionLine(R"re((?m)^VERSION="(.*)")re");
  auto file = HostFile(es, "/etc/os-release");
  auto rel = file ? std::move(*file) : es.LoggedExec({"cat", "/etc/os-release"});
  if (rel.Err.ReturnCode != 0) {
    logx::Warning.Printf("osVersion returned an error:%s", rel.Err.Stderr);
    return {};
  }
  std::string name, version;
  const bool hasName = RE2::PartialMatch(rel.Output, nameLine, &name);
  const bool hasVersion = RE2::PartialMatch(rel.Output, versionLine, &version);
  auto release = HostFile(es, "/proc/sys/kernel/osrelease");
  logx::CmdResult kernel = release ? std::move(*release) : es.LoggedExec({"uname", "-r"});
  // The kernel file ends in a newline, which would otherwise end up in the version text. `release`
  // still holds an object after the move, so it still tells which source was used; a command's
  // output is left as the runner returned it.
  if (release) kernel.Output = std::string(TrimSpace(kernel.Output));
  if (!hasVersion) {
    logx::Warning.Printf("osVersion returned an error:%s", kernel.Err.Stderr);
    return {};
  }
  // Without a NAME line the text starts at the version.
  std::string out = hasName ? name + " " : std::string();
  // With NAME="Demo", VERSION="2 (x)" and kernel release "r1" the result is "Demo 2 (x) r1".
  out += version;
  out += ' ';
  out += kernel.Output;
  return out;
}

std::string osType() { return std::string(cim::OSTypeMap.Name(36)); }

IntegerReturn remainingRamBytes(const ExecSource& es) {
  if (auto m = MemInfo(es, "MemFree")) return *m;
  return MemoryFact(es, "free -b | awk '/Mem:/{print $4}'", "RemainingRAMBytes returned an error:%s",
                    "RemainingRAMBytes could not convert RAM size to integer:%s");
}
std::string biosManufacturer(const ExecSource& es) {
  return BiosFact(es, HostFile(es, "/sys/class/dmi/id/bios_vendor"), "sudo cat /sys/class/dmi/id/bios_vendor",
                  "biosManufacturer returned an error:%s");
}
std::string biosVersion(const ExecSource& es) {
  return BiosFact(es, HostFile(es, "/sys/class/dmi/id/bios_version"), "sudo cat /sys/class/dmi/id/bios_version",
                  "biosVersion returned an error:%s");
}
std::string biosReleaseDate(const ExecSource& es) {
  return BiosFact(es, HostFile(es, "/sys/class/dmi/id/bios_date"), "sudo cat /sys/class/dmi/id/bios_date",
                  "biosReleaseDate returned an error:%s");
}

}  // namespace

namespace {

std::atomic<bool> keepTables{false};
sync::SharedRead<logx::CmdResult>& Tables() {
  // Created on first use and deliberately not deleted, so a thread still running at process exit
  // does not find it destroyed.
  static auto* t = new sync::SharedRead<logx::CmdResult>(sync::SharedRead<logx::CmdResult>::kKeep);
  return *t;
}

}  // namespace

void KeepStableTables(bool on) {
  // The flag is cleared before the entries are dropped, so calls that begin afterwards go straight
  // to their runner and do not fill the store again.
  keepTables.store(on, std::memory_order_release);
  if (!on) Tables().DropAll();
}

logx::CmdResult StableShell(const logx::ExecSource& execSource, const std::string& line) {
  // A runner that has its own ExecLogFile runs the command itself, even while tables are kept.
  if (!keepTables.load(std::memory_order_acquire) || !execSource.ExecLogFile.empty())
    return execSource.LoggedShell(line);
  // The key is the command line alone, so callers share an entry only when their lines are
  // identical, and they share it whichever runner they pass.
  return *Tables().Get(line, [&] { return execSource.LoggedShell(line); });
}

OSFacts HostFacts::GetOSFacts() const {
  // Returns a copy made under the lock, so the caller has a name and version that belong together
  // even if they are replaced a moment later.
  std::shared_lock lock(osFactsMu_);
  return osFacts_;
}

void HostFacts::SetOSFacts(OSFacts facts) {
  std::unique_lock lock(osFactsMu_);
  osFacts_ = std::move(facts);
}

// The facts a device summary shows beside the identity: read from files,
// at once, when the service reads them itself.
bool HostFacts::ReadShown(const ExecSource& es) {
  // False leaves the four fields untouched, and ReadRest must then fill them. On true, a single
  // reader may still have used its command, if its file could not be read.
  if (!directReads.load(std::memory_order_acquire) || !ReadsKernel(es)) return false;
  Model = model(es);
  Manufacturer = manufacturer(es);
  SerialNumber = serialNumber(es);
  ChassisPackageType = chassisPackageType(es);
  return true;
}

// Reads the facts no start-up step needs, side by side, then puts them in
// place. The runner outlives the service's start-up (callers pass a runner
// of static lifetime).
void HostFacts::ReadRest(const ExecSource& es, bool withShown) {
  // The async policy forces a thread for each read; the default policy may postpone the work until
  // get(), and the reads would then run one after another.
  auto later = [](auto read) { return std::async(std::launch::async, std::move(read)); };
  auto dmidecode = later([&] { return Probe(es, {"sudo", "dmidecode", "--version"}, "dmidecode not available, error:%s"); });
  auto lscpu = later([&] { return Probe(es, {"sudo", "lscpu", "--version"}, "lscpu not available, error:%s"); });
  auto mpstat = later([&] { return Probe(es, {"sudo", "mpstat", "-V"}, "mpstat not available, error:%s"); });
  auto arch = later([&] { return architecture(es); });
  // Both branches of the conditionals below need a future of the same type, so a read that is not
  // wanted becomes a task that returns an empty text.
  const auto none = [] { return std::string(); };
  auto mdl = withShown ? later([&] { return model(es); }) : later(none);
  auto maker = withShown ? later([&] { return manufacturer(es); }) : later(none);
  auto ram = later([&] { return ramBytes(es); });
  auto serial = withShown ? later([&] { return serialNumber(es); }) : later(none);
  auto chassis = withShown ? later([&] { return chassisPackageType(es); }) : later(none);
  auto osArch = later([&] { return osArchitecture(es); });
  auto dom = later([&] { return domain(es); });
  auto osSerial = later([&] { return osSerialNumber(es); });
  auto remaining = later([&] { return remainingRamBytes(es); });
  auto biosMaker = later([&] { return biosManufacturer(es); });
  auto biosVer = later([&] { return biosVersion(es); });
  auto biosDate = later([&] { return biosReleaseDate(es); });

  // The fields are written by this thread alone, once the reads deliver. Other threads see them
  // reliably after Wait, because its get() returns only when this function has finished.
  dmidecodeAvailable = dmidecode.get();
  lscpuAvailable = lscpu.get();
  mpstatAvailable = mpstat.get();
  Architecture = arch.get();
  // Without this test the empty texts from `none` would replace what ReadShown had stored,
  // possibly while a caller of WaitShown is reading it.
  if (withShown) {
    Model = mdl.get();
    Manufacturer = maker.get();
    SerialNumber = serial.get();
    ChassisPackageType = chassis.get();
  }
  RAMBytes = ram.get();
  OSArchitecture = osArch.get();
  OSDomain = dom.get();
  OSSerialNumber = osSerial.get();
  RemainingRAMBytes = remaining.get();
  BiosManufacturer = biosMaker.get();
  BiosVersion = biosVer.get();
  BiosReleaseDate = biosDate.get();
}

// Keeps the address of `execSource` for the later read, so the runner must outlive that read. If
// the rest of an earlier call was left unstarted, the Wait below starts it and sees it through
// before anything is replaced.
void HostFacts::StartInit(const logx::ExecSource& execSource) {
  // A read still under way from an earlier call ends first.
  Wait();
  const ExecSource& es = execSource;
  // The identity of the host and its operating system name the device's
  // resources at start-up: read before returning, side by side.
  auto later = [](auto read) { return std::async(std::launch::async, std::move(read)); };
  auto machineID = later([&] { return osMachineID(es); });
  auto name = later([&] { return osName(es); });
  auto version = later([&] { return osVersion(es); });
  OSMachineID = machineID.get();
  {
    // The lock is held across both get() calls, so GetOSFacts blocks until the pair is complete
    // and cannot return a new name with an old version.
    std::unique_lock lock(osFactsMu_);
    osFacts_.OSName = name.get();
    osFacts_.OSVersion = version.get();
    // A description set earlier through SetOSFacts does not survive a new start.
    osFacts_.OSDescription.clear();
  }
  OSType = osType();
  const bool shown = ReadShown(es);
  // The release store pairs with the acquire load in WaitShown: a thread that sees true also sees
  // the four fields ReadShown wrote before it.
  shownRead_.store(shown, std::memory_order_release);

  // The rest is read once StartRest is called or a caller first waits for it.
  std::lock_guard lock(restMu_);
  // The source, the cleared started flag and the empty future change together under restMu_, so
  // StartRest cannot mix old and new state. restPending_ comes last because it is what lets Wait
  // go past its first line.
  restSource_ = &es;
  restStarted_ = false;
  rest_ = {};
  restPending_.store(true, std::memory_order_release);
}

// Reads in the calling thread and leaves the state shared by StartInit, StartRest and Wait alone.
void HostFacts::ReadMachineID(const logx::ExecSource& execSource) { OSMachineID = osMachineID(execSource); }

void HostFacts::StartRest() {
  std::lock_guard lock(restMu_);
  // Makes repeated calls harmless: the first one after StartInit launches the read, later ones
  // return. With no runner recorded there is nothing to launch.
  if (restStarted_ || !restSource_) return;
  restStarted_ = true;
  const ExecSource* es = restSource_;
  const bool shown = shownRead_.load(std::memory_order_acquire);
  // The task outlives this call, so it takes the pointer and flag by value; it also uses `this`,
  // so the object must stay in place until the read ends. share() lets several callers of Wait get
  // the same result.
  rest_ = std::async(std::launch::async, [this, es, shown] { ReadRest(*es, !shown); }).share();
  // The tables the processor and power-supply documents read; nothing waits
  // for them here (a request that comes first shares the read).
  if (keepTables.load(std::memory_order_acquire)) {
    // The futures are kept in tables_ because the destructor of a future from std::async blocks
    // until its task ends. Dropping them here would run the commands one by one with restMu_ held.
    for (const char* line : {kProcessorTableLine, kPowerSupplyTableLine, kLscpuLine})
      tables_.push_back(std::async(std::launch::async, [es, line] { return StableShell(*es, line); }));
  }
}

void HostFacts::Wait() {
  if (!restPending_.load(std::memory_order_acquire)) return;
  StartRest();
  std::shared_future<void> f;
  {
    std::lock_guard lock(restMu_);
    // Each waiter takes its own copy under the lock and blocks outside it, so a long read does not
    // hold up others that need restMu_.
    f = rest_;
  }
  if (f.valid()) f.get();
}

void HostFacts::WaitShown() {
  // When ReadShown has filled the four fields there is nothing to wait for. Otherwise ReadRest
  // fills them, and its whole read has to finish.
  if (!shownRead_.load(std::memory_order_acquire)) Wait();
}

// Affects only reads that begin afterwards, so it has to be set before StartInit to count for the
// identity facts.
void ReadHostFilesDirectly(bool on) { directReads.store(on, std::memory_order_release); }

void HostFacts::ReadAll(const logx::ExecSource& execSource) {
  StartInit(execSource);
  Wait();
}

std::string GetUptime(const logx::ExecSource& execSource) {
  auto res = execSource.LoggedExec({"sudo", "cat", "/proc/uptime"});
  if (res.Err.ReturnCode != 0) {
    logx::Warning.Printf("GetUptime returned an error:%s", res.Err.Stderr);
    return {};
  }
  std::string_view out = res.Output;
  // /proc/uptime holds two numbers, the seconds since boot and the idle time: "350.25 900.10"
  // gives "350.25". Without a space the whole output is kept and trimmed.
  return std::string(TrimSpace(out.substr(0, out.find(' '))));
}

}  // namespace veltrane::osx
