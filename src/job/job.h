// The job registry: every long operation (the device's reboot, shutdown,
// firmware update and activation, factory reset, format, sanitize, volume
// operations and their per-device variants; the access server's group
// operations and test job) runs as a job whose run record lives in its job
// file in the registry's directory. The file is the truth: every decision
// that depends on a run's state reads the file again.
//
// The registry is a class with two objects: the device jobs (Devices(),
// "<ID>.job.json" in the support-file directory) and the access server's
// system jobs (Systems(), "<ID>.systemjob.json" in their own directory).
// They differ only in their Form: the keys of the job file and the rules
// that close a run found open at start-up.
//
//   job::Registry& jobs = job::Devices();
//   auto st = jobs.FindState("Reboot");
//   auto started = jobs.Start(*st, deviceSelf, [&] { return st->start({.jobs = jobs, .jobID = st->ID}); });
//   if (started.blocked) ... 409;  if (started.err) ... 500;  else answer started.status
//   // the work, on the registry's launcher:
//   jobs.Run(st->ID, [&jobs, id = st->ID](const job::Work&) { jobs.UpdateStateCmdErr(id, &cmdErr); });
//
// Locks: one registry lock over the list and every BlocksJobs, one lock per
// State over its record and file (and `mapMutex` over its Ansible job IDs,
// after `mu`); the registry lock is taken first, and no hook is ever called
// with either held.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "component/base/call.h"
#include "job/jobfiles.h"
#include "libs/cim/tables.h"
#include "libs/logx/exec.h"
#include "platform/error/error.h"
#include "platform/http/http.h"

namespace veltrane::job {

class Launcher;
class Registry;
class Work;

// Per Ansible inventory host, the ID of the asynchronous Ansible job started
// for it (none when it got none).
using AnsibleJobIDs = std::map<std::string, std::optional<std::string>>;

// The run record of a job. A registry's job files hold the keys of its
// form, always all present, null for an absent value: the device jobs
// StartTime to RC (nine keys), the system jobs every key but Affected (ten).
struct StatePersisted {
  std::optional<std::string> StartTime;
  std::optional<std::string> ElapsedTime;  // a timestamp, not a duration
  std::optional<int64_t> Action;           // phase code of the kind
  std::optional<std::string> Owner;        // URI of the resource whose request started the run
  std::optional<std::string> Affected;     // device jobs only
  std::optional<std::string> Status;
  std::optional<int64_t> PercentComplete;
  std::optional<std::string> Stderr;  // each addition begins " ERROR: " (system jobs: messages joined with "|")
  // Absent while the run goes on. 0 success, 1 failure; the system jobs also
  // 2 (partly failed), -2 and -3 (not final: the jobs resource reopens the run).
  std::optional<int64_t> RC;
  std::optional<AnsibleJobIDs> AnsibleJobIds;  // system jobs only
  std::optional<std::string> TempFile;         // system jobs only; removed when the run ends
};

// What the start hook of a job kind gets: the registry and job it starts,
// and the request's values the kind's operation takes (each kind reads its
// own).
struct Args {
  Registry& jobs;
  std::string jobID;
  component::base::Call* call = nullptr;  // the starting request's call, for the kinds that take it
  std::string device;  // an enclosure services device ("/dev/sgN")
  std::string file;    // a staged firmware image
  int size = 0;        // its byte count
  int blockSize = 0, secureErase = 0, setCount = 0;  // a format
  int value = 0;  // a sanitize method, an LED state or a power mode
  std::map<std::string, std::string> params;  // a group firmware update
};

// Starts the work of a kind (as a rule on the registry's launcher) and
// answers the HTTP status of the starting request: 202 when the work goes
// on, 0 when the hook has answered the request itself.
using StartHook = std::function<int(const Args&)>;

// One job kind, template or job.
struct State {
  std::map<int64_t, cim::SystemStateN> ActionToSystemState;  // empty: none
  std::vector<std::string> BlocksJobs;  // name prefixes that may not start while this runs
  bool ErrorNotCompleteAtStart = false;
  StartHook start;  // empty: nothing carries the kind out
  // The start hook follows an operation of an enclosure proxied over
  // Redfish (it takes the request and the job ID); the device's own actions
  // never call it.
  bool proxied = false;
  // The start hook the device's own actions run: none when it follows a
  // proxied enclosure.
  StartHook OwnStart() const { return proxied ? nullptr : start; }
  std::string FilePath;
  bool Prototype = false;  // a template: its record is never written
  std::string StatusFilePath;
  // Asked for fresh progress whenever the Jobs collection is built; true
  // when it brought the record up to date itself.
  std::function<bool(const std::string& id)> StatusUpdate;
  std::string ID;
  // Registered from a job file found at start-up, without hooks or block
  // list (Adopt completes it).
  bool restored = false;
  // The registry whose form the record is written in (set when it registers
  // or makes the State; none: the device jobs' form).
  const Registry* registry = nullptr;

  std::mutex mu;        // the record and its file
  std::mutex mapMutex;  // the Ansible job IDs (after mu)
  StatePersisted Persisted;
  // Whether the end of the run (its return code) was written (mu held).
  bool endNoted_ = false;

  State() = default;
  // A copy of the kind: everything but the locks and the record.
  State(const State& other);
  State& operator=(const State&) = delete;

  // Writes the record (nothing for a Prototype). Takes mu.
  Error Write();
  // The same with mu already held.
  Error WriteLocked();
  // Applies the job file to the record: (false, none) when there is no
  // file; (true, error) when it cannot be read or (device jobs) decoded; the
  // record is left as it was. Takes mu.
  std::pair<bool, Error> Read();
  std::pair<bool, Error> ReadLocked();
  // Removes the job file. Takes mu.
  Error Delete();
  // The percent rule (mu held): nothing when the record has no percent;
  // else the percent becomes `pc` (absent clears it), held at 99 while the
  // run has no return code.
  void SetPercentCompleteLimitIfNoRC(std::optional<int64_t> pc);
  // One update of a run under mu: ElapsedTime now, every other field but
  // StartTime as given (none clears it; no percent rule), then written.
  Error UpdatePersistentState(std::optional<int64_t> action, const std::optional<std::string>& owner,
                              const std::optional<std::string>& status, std::optional<int64_t> percentComplete,
                              const std::optional<std::string>& stderrText, std::optional<int64_t> rc,
                              const std::optional<AnsibleJobIDs>& ansibleJobIds,
                              const std::optional<std::string>& tempFile);
  // The Ansible job IDs (under mapMutex; none writes the file).
  void InitAnsibleJobIds();
  void SetAnsibleJobIds(AnsibleJobIDs ids);
  AnsibleJobIDs GetAnsibleJobIdsMap();
  // Removes the run's temporary file, if it names one, and forgets it (in
  // memory; the caller writes). mu held.
  void DeleteTempFile();
  // A copy of the record. Takes mu.
  StatePersisted Snapshot();
};

using StatePtr = std::shared_ptr<State>;

// The outcome of Start and AddAndStart.
struct Started {
  bool blocked = false;  // a running job blocks it: nothing was started
  Error err;             // the run could not be recorded: nothing was started
  int status = 0;        // the hook's answer
};

// What sets the two registries apart.
enum class Form {
  // Nine keys with Affected, files 0644. A run found open at start-up failed
  // (RC 1, kStoppedBeforeFinished added to Stderr, kNotCompleteAtRestart as
  // Status for kinds that ask for it), except the host's own restart, done
  // when the host started since; an undecodable file closes its run as
  // failed. Built-in "Reboot" and "Shutdown" act on the host.
  Device,
  // Ten keys with the Ansible job IDs and a temporary file, files 0600 (they
  // can name a firmware server and its account). A run found open at
  // start-up ends with RC 1 and its Status behind kSystemNotCompleteAtRestart
  // for kinds that ask for it, else with RC 0; its temporary file goes. An
  // undecodable file counts as read. A job file of no known kind takes its
  // template's closing rule (the template its ID begins with). Built-in
  // "Reboot" and "Shutdown" do nothing until start-up installs theirs.
  System,
};

struct Options {
  Form form = Form::Device;
  std::string_view suffix;  // what a job file's name adds to its ID
  std::string_view noun;    // the registry's word in log lines ("job", "systemjob")
};

class Registry {
 public:
  explicit Registry(Options o) : opt_(o) {}
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Sets the registry up (start-up, before the servers): keeps the runner,
  // the launcher its work runs on and the timeout multiplier, takes `dir` as
  // the job directory and creates it, registers `kinds` (their FilePath holds
  // the file name without the ending) and then the built-in "Reboot" and
  // "Shutdown", and registers the job files of the directory that belong to
  // no kind. Runs left unfinished by the previous process are closed.
  void Init(const logx::ExecSource& exs, Launcher& launcher, std::string dir, double timeoutMultiplier,
            std::vector<StatePtr> kinds);
  // Forgets every registered job (a new Init follows).
  void Reset();

  const Options& options() const { return opt_; }
  const std::string& Dir() const { return dir_; }
  const logx::ExecSource& ExecSource() const { return exs_; }
  double TimeoutMultiplier() const;
  // The launcher given to Init (none before).
  Launcher* launcher() const { return launcher_; }

  // Makes the job directory (mode 0755, with missing parents).
  Error CreatePersistentDirectory();

  // Registers a State; `initializing` during Init (closes a run the
  // previous process left unfinished).
  void AddState(StatePtr st, bool initializing);
  // The first registered State whose ID equals `id` in any letter case.
  StatePtr FindState(const std::string& id);
  // The registered State with the ID of `kind` (any letter case), or `kind`
  // itself, registered (AddState, not initializing) when there is none; one
  // step under the registry lock. A State restored from its job file at
  // start-up is replaced by `kind`, which takes over its ID, file and record,
  // so it gets the hooks and block list of its kind and never another's.
  StatePtr Adopt(StatePtr kind);
  // A copy of the registered list, in registration order.
  std::vector<StatePtr> States();

  // Whether a job named `jobName` may not start now: a running job (file
  // present, no return code) lists a prefix of it in BlocksJobs.
  bool Blocked(const std::string& jobName);
  // Whether a running job has exactly `owner` as its owner.
  bool SameOwner(const std::string& owner);

  // The file path of job `id`: beside the job file of `kind` when it has
  // one, else in the job directory.
  std::string JobFilePath(const std::string& id, const State* kind) const;
  // A new job `id` (not registered): its file path as above, blocking only
  // itself, closed as failed at start-up when `kind` asks for it.
  StatePtr NewJob(const std::string& id, const State* kind) const;
  // A new job cloned from template `tmpl` for a run started at `n`: ID and
  // file name the template's followed by n, the template's hooks and
  // ErrorNotCompleteAtStart, no BlocksJobs, not a template. Not registered.
  StatePtr Clone(const State& tmpl, const std::string& n) const;

  // Begins a run of `st`: a fresh record (percent 0, start time, owner, an
  // empty Ansible job-ID table) in its file. Use Start or AddAndStart to
  // begin a run from a request.
  Error InitializeState(State& st, const std::optional<std::string>& owner = std::nullopt);
  // Starts a run of a registered job: the Blocked check and
  // InitializeState in one step under the registry lock, then `hook` with
  // no lock held. A hook answering outside 2xx (0, "answered itself",
  // excepted) has started nothing: its run is closed as failed (RC 1).
  Started Start(State& st, const std::optional<std::string>& owner, const std::function<int()>& hook);
  // Registers a new job `st` (not registered yet) and begins its run, in one
  // step under the registry lock: the Blocked check, the registration and
  // InitializeState. Nothing is registered or written when a running job
  // blocks it or the run cannot be recorded. The caller starts the work.
  Started AddAndStart(StatePtr st, const std::optional<std::string>& owner);

  // Runs `body`, the work of job `jobID`, on the registry's launcher; a run
  // its work leaves open when the service stops is closed (CloseIfOpen).
  void Run(const std::string& jobID, std::function<void(const Work&)> body);

  // Progress of a run: Action, percent (the percent rule) and Status.
  void UpdateState(const std::string& id, std::optional<int64_t> action, std::optional<int64_t> pc,
                   std::optional<std::string> status);
  void UpdateStatePercentComplete(const std::string& id, std::optional<int64_t> pc);
  // Closes a run after a command: return code and error text of `cmdErr`
  // (success without one), percent 100.
  void UpdateStateCmdErr(const std::string& id, const logx::CmdError* cmdErr);
  // Closes a run after an operation with an error value: return code 1 and
  // the error text (success without one), percent 100, `owner` (when given)
  // as owner, ElapsedTime now.
  void UpdateStateErr(const std::string& id, const std::optional<std::string>& owner, const Error& err);
  // Closes the run of `id` as failed when its file shows it open: the
  // service stopped before the run's work finished.
  void CloseIfOpen(const std::string& id);

  // The status file of job `id`, decoded; none when the job, the file or its
  // content is not there.
  std::optional<FileStatus> ReadFileStatus(const std::string& id);
  // Status hook: copies the status file's progress and status into the run.
  bool UpdateFromFileStatus(const std::string& id);
  // Status hook of an installer's firmware update: the run's Action from
  // the status file (4 when its action mentions "reboot", else 3).
  bool ActionFromFileStatus(const std::string& id);

 private:
  StatePtr FindLocked(std::string_view id) const;
  StatePtr FindOrLog(const std::string& id, const logx::Logger& level);
  void AddLocked(StatePtr st, bool initializing);
  StatePtr BlockerLocked(const std::string& jobName);
  StatePtr TemplateOfLocked(const std::string& id) const;
  Error InitializeLocked(State& st, const std::optional<std::string>& owner);

  const Options opt_;
  std::shared_mutex mu_;
  std::vector<StatePtr> all_;
  std::string dir_;
  logx::ExecSource exs_;
  Launcher* launcher_ = nullptr;
  std::atomic<double> multiplier_{1.0};
};

// The device jobs and the system jobs.
Registry& Devices();
Registry& Systems();

// What a system job's file name adds to its ID.
inline constexpr std::string_view kSystemJobFileSuffix = ".systemjob.json";

// The wait before a device-level operation begins its work (15 s; tests
// shorten it).
std::chrono::milliseconds StartDelay();
void SetStartDelay(std::chrono::milliseconds d);

// The built-in start hooks of the device jobs "Reboot" and "Shutdown":
// reboot or power off the host one minute after the start delay. Both
// answer 202.
int Reboot(const Args& a);
int Shutdown(const Args& a);

// The step of building a Jobs collection that asks the status hook of `st`
// (with no lock held) for fresh progress; a hook that says nothing (or
// none) leaves it to the record: a finished run's percent becomes 100, a
// run nothing has fed shows kNotStarted.
void AskStatusHook(State& st);

// The status a job shows when nothing has reported on its run yet.
inline constexpr std::string_view kNotStarted = "Status file or socket communication has not started.";

// The text a device run closed at start-up shows.
inline constexpr std::string_view kNotCompleteAtRestart = "Job not complete at API restart.";
// The text a system run closed at start-up shows before its previous status.
inline constexpr std::string_view kSystemNotCompleteAtRestart = "Job not complete at API restart. ";
// The error a run shows when the service stopped before its work finished
// (closed at stop, or at the next start-up).
inline constexpr std::string_view kStoppedBeforeFinished = "The service stopped before the job finished.";

}  // namespace veltrane::job
