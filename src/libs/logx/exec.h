// The command runner shared by every package: runs a program with its
// argument list (LoggedExec) or a bash line (LoggedShell), locally or on the
// exec host over ssh, logs each run at debug level, and records runs into an
// exec log file or plays them back from it for tests.
//
//   auto [out, cerr] = runner.LoggedExec({"sudo", "sg_inq", "/dev/sg0"});
//   if (cerr.ReturnCode != 0) logx::Warning.Printf("sg_inq: %s", cerr.Stderr);
//
//   // raw page read: every byte kept, input fed per call
//   auto [page, e2] = runner.LoggedExec({"sg_raw", "-b", dev, "1c", "01"}, {.raw = true});
//   auto [o3, e3] = runner.LoggedExec({"cat"}, {.stdinData = "text", .hasStdin = true});
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::logx {

// The outcome of a command, returned beside its output.
struct CmdError {
  // Empty on success; else "exit status N", "signal: NAME", the start
  // failure's text or one of the runner's own failure texts.
  std::string Stderr{};
  // 0 on success, the exit status of a command that exited, -1 when it
  // could not start, was ended by a signal or hit its time limit, 1 when
  // the user the process runs as cannot be determined.
  int ReturnCode = 0;

  bool Failed() const { return ReturnCode != 0 || !Stderr.empty(); }
  std::string String() const;  // %v form: {Stderr ReturnCode}
};

struct CmdResult {
  std::string Output{};  // standard output bytes (see ExecOptions::raw)
  CmdError Err{};
};

// Per-call settings of a run.
struct ExecOptions {
  // Fed to the command's standard input (then closed); without it the
  // command reads from /dev/null.
  std::string_view stdinData{};
  bool hasStdin = false;
  // Keep every output byte (raw page reads); otherwise trailing CR and LF
  // bytes are removed.
  bool raw = false;
  // Time limit of this run; zero means the default, 120 s times the
  // timeout multiplier.
  std::chrono::milliseconds timeLimit{0};
  // When set, receives what the command wrote to standard error (not kept
  // in exec logs); otherwise standard error is discarded.
  std::string* stderrOut = nullptr;
};

// The runner. Made once at start-up from the command line and only read
// afterwards; any number of tasks may run commands through it at once.
struct ExecSource {
  std::string UserName{};  // user on the exec host; "root" also drops "sudo"
  std::string Password{};  // handed to sshpass through its environment
  std::string HostName{};  // exec host, "host", "host:port" or "[v6addr]:port"
  std::string ExecLogFile{};  // exec log of the record and playback modes
  std::string ExecLogName{};  // name this runner's commands are recorded under
  // Extra ssh options placed after "ssh" (not set by the service; tests
  // use it for a private known-hosts file).
  std::vector<std::string> SSHOptions{};
  // When set, a local runner makes the device-node listings (sg_map and the
  // listings of /dev/sg* and /dev/nvme*) from the /dev and /sys directories
  // under this root ("/" for the host itself) instead of running them; a
  // listing those directories cannot tell for certain still runs.
  std::string NodeTree{};

  // True when commands run on the exec host (user and host both set).
  bool Remote() const { return !UserName.empty() && !HostName.empty(); }

  // Runs args[0] with the arguments args[1..].
  CmdResult LoggedExec(const std::vector<std::string>& args, const ExecOptions& opt = {}) const;
  // Runs one line through "bash -c".
  CmdResult LoggedShell(std::string_view line, const ExecOptions& opt = {}) const;
};

// The testlog switch: with it a runner that has an exec log file records
// into it; without it such a runner plays the file back.
void SetTestLog(bool on);
bool TestLog();

// The timeout multiplier of the API settings (default 1.0); the default time
// limit of a command is 120 s times it.
void SetTimeoutMultiplier(double m);
std::chrono::milliseconds DefaultCommandTimeLimit();

// Answers that pass no gate (the doorbell) start no command of their own.
// While a KeptFacts scope is open on a thread (and on the tasks it hands
// device reads to, see ForEachBounded), every command is answered from the
// output kept for it under the identity of the host's storage nodes (the
// nodes in /dev and the block devices of /sys/block; none at all is an
// identity too). A command runs only when nothing is kept for it under the
// present identity: once after a node comes or goes, however many requests
// ask; start-up fills them after listening. Failures are kept as well.
// The identity is checked once, when the outermost scope opens; tasks that
// continue a scope on other threads take it with them (Current).
class KeptFacts {
 public:
  // What a scope answers from: off (generation 0), or the outputs kept under
  // the identity numbered `generation`.
  struct Scope {
    uint64_t generation = 0;
  };
  explicit KeptFacts(bool on = true);
  // Continues on this thread the scope another thread took with Current().
  explicit KeptFacts(Scope from);
  ~KeptFacts();
  KeptFacts(const KeptFacts&) = delete;
  KeptFacts& operator=(const KeptFacts&) = delete;

  // The scope open on this thread.
  static Scope Current();

 private:
  uint64_t outer_;
};
// Whether a KeptFacts scope is open on this thread.
bool KeptFactsOnly();
// What a device reports of itself (its standard INQUIRY with the firmware
// revision, its serial number and identification pages) and the host's drive
// inventory built from it are kept across requests, but never for long: a
// kept read is renewed once kDeviceIdentityRenewal has passed since the
// renewal it was read in, and at once when a firmware job of the service
// ends (RenewDeviceIdentities) - a revision changed outside the service
// shows within a minute. A node made anew, and a command that may change a
// device, read the device's pages again as well.
inline constexpr std::chrono::milliseconds kDeviceIdentityRenewal{60000};
// Drops the kept identity reads now and begins a new renewal.
void RenewDeviceIdentities();
// The number of the present renewal (it advances once the renewal time has
// passed since the last): a read kept under another number is read again.
uint64_t DeviceIdentityRenewal();
// The renewal time in force (tests shorten it).
void SetDeviceIdentityRenewal(std::chrono::milliseconds every);
// The clock the renewal goes by: `now` (tests set and move it; at least
// 1 ms), or the steady clock again with nullopt.
void SetDeviceIdentityClock(std::optional<std::chrono::milliseconds> now);

// Reads the device-node listings (sg_map and the listings of /dev/sg* and
// /dev/nvme*) side by side into the KeptFacts scope open on this thread,
// which device builds then read one after another.
void ReadDeviceListings(const ExecSource& execSource);

// A text quoted for a POSIX shell: left as it is when it holds only safe
// characters, else in single quotes with ' written as '\''.
std::string ShellQuote(std::string_view s);

}  // namespace veltrane::logx
