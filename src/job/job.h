// The device job registry: every long operation of the device (reboot,
// shutdown, firmware update and activation, factory reset, format,
// sanitize, volume operations and their per-device variants) runs as a job
// whose run record lives in its job file "<ID>.job.json" in the support-file
// directory. The file is the truth: every decision that depends on a run's
// state reads the file again.
//
//   auto st = job::FindState("Reboot");
//   auto started = job::Start(*st, deviceSelf, [&] { return st->Execute(); });
//   if (started.blocked) ... 409;  if (started.err) ... 500;  else answer started.status
//   // the background task of the hook:
//   job::UpdateStateCmdErr("Reboot", &cmdErr);   // closes the run
//
// Locks: one registry lock over the list and every BlocksJobs, one lock per
// State over its record and file; the registry lock is taken first, and no
// hook is ever called with either held.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "job/jobfiles.h"
#include "libs/cim/tables.h"
#include "libs/logx/exec.h"
#include "platform/error/error.h"
#include "platform/http/http.h"
#include "platform/json/record.h"

namespace veltrane::job {

// The run record of a job, as its job file holds it: nine keys, always all
// present, null for an absent value.
struct StatePersisted {
  std::optional<std::string> StartTime;
  std::optional<std::string> ElapsedTime;  // a timestamp, not a duration
  std::optional<int64_t> Action;           // phase code of the kind
  std::optional<std::string> Owner;        // URI of the resource whose request started the run
  std::optional<std::string> Affected;
  std::optional<std::string> Status;
  std::optional<int64_t> PercentComplete;
  std::optional<std::string> Stderr;  // each addition begins " ERROR: "
  std::optional<int64_t> RC;          // absent while the run goes on

  static constexpr auto JSONFields() {
    return json::Describe(JSON_FIELD(StatePersisted, StartTime), JSON_FIELD(StatePersisted, ElapsedTime),
                          JSON_FIELD(StatePersisted, Action), JSON_FIELD(StatePersisted, Owner),
                          JSON_FIELD(StatePersisted, Affected), JSON_FIELD(StatePersisted, Status),
                          JSON_FIELD(StatePersisted, PercentComplete), JSON_FIELD(StatePersisted, Stderr),
                          JSON_FIELD(StatePersisted, RC));
  }
};

// One job kind or per-device job. The hooks are set by whoever registers
// it; each may be empty. Action hooks start the work (as a rule in a
// background task) and return the HTTP status of the starting request (0:
// the hook has answered the request itself).
struct State {
  std::map<int64_t, cim::SystemStateN> ActionToSystemState;  // empty: none
  std::vector<std::string> BlocksJobs;  // name prefixes that may not start while this runs
  bool ErrorNotCompleteAtStart = false;
  std::function<int()> Execute;
  std::function<int(http::ResponseWriter&, http::Request&)> ExecuteHTTP;
  std::function<int(http::ResponseWriter&, http::Request&, const std::string&)> ExecuteHTTPString;
  std::function<int(http::ResponseWriter&, http::Request&, const std::string&, const std::string&)>
      ExecuteHTTPStringString;
  std::function<int(http::ResponseWriter&, http::Request&, const std::string&, const std::string&,
                    const std::string&, int)>
      ExecuteHTTPStringStringStringInt;
  std::function<int(int)> ExecuteInt;
  std::function<int(int, int)> ExecuteIntInt;
  std::function<int(int, int, int)> ExecuteIntIntInt;
  std::function<int(const std::string&, const std::string&)> ExecuteStringString;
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

  // The State's own lock: held across every change of the record and the
  // write that follows it.
  std::mutex mu;
  StatePersisted Persisted;

  // Writes the record (nothing for a Prototype). Takes mu.
  Error Write();
  // The same with mu already held.
  Error WriteLocked();
  // Applies the job file to the record: (false, none) when there is no
  // file; (true, error) when it cannot be read or decoded (the record is
  // left as it was). Takes mu.
  std::pair<bool, Error> Read();
  std::pair<bool, Error> ReadLocked();
  // Removes the job file. Takes mu.
  Error Delete();
  // The percent rule (mu held): nothing when the record has no percent;
  // else the percent becomes `pc` (absent clears it), held at 99 while the
  // run has no return code.
  void SetPercentCompleteLimitIfNoRC(std::optional<int64_t> pc);
  // A copy of the record. Takes mu.
  StatePersisted Snapshot();
};

using StatePtr = std::shared_ptr<State>;

// Sets the registry up (start-up, before the servers): keeps the runner,
// takes the support-file directory as the job directory and creates it,
// registers `jobs` and then the built-in "Reboot" and "Shutdown", and
// registers the job files of the directory that belong to no kind. Runs
// left unfinished by the previous process are closed.
void DoInit(const logx::ExecSource& exs, double timeoutMultiplier, std::vector<StatePtr> jobs);
// Forgets every registered job (a new DoInit follows).
void Reset();

// The job directory and the runner the registry keeps.
const std::string& JobsFilePathBase();
const logx::ExecSource& ExecSource();

// Makes the job directory (mode 0755, with missing parents).
Error CreatePersistentDirectory();

// Registers a State; `initializing` during DoInit (closes a run the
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
// The first registered State whose ID contains `id` (any letter case) and
// that carries the named hook.
StatePtr FindStatewithHTTPString(const std::string& id);
StatePtr FindStatewithHTTPStringString(const std::string& id);
StatePtr FindStatewithHTTPStringStringStringInt(const std::string& id);

// A copy of the registered list, in registration order.
std::vector<StatePtr> States();

// Whether a job named `jobName` may not start now: a running job (file
// present, no return code) lists a prefix of it in BlocksJobs.
bool Blocked(const std::string& jobName);

// Begins a run of `st`: a fresh record (percent 0, start time, owner) in
// its file. Use Start to begin a run from a request.
Error InitializeState(State& st, const std::optional<std::string>& owner);

// The outcome of Start.
struct Started {
  bool blocked = false;  // a running job blocks it: nothing was started
  Error err;             // the run could not be recorded: nothing was started
  int status = 0;        // the hook's answer
};
// Starts a run: the Blocked check and InitializeState in one step under the
// registry lock, then `hook` with no lock held. A hook answering outside
// 2xx (0, "answered itself", excepted) has started nothing: its run is
// closed as failed (return code 1).
Started Start(State& st, const std::optional<std::string>& owner, const std::function<int()>& hook);

// Registers a new job `st` (not registered yet) and begins its run, in one
// step under the registry lock: the Blocked check, the registration
// (AddState, not initializing) and InitializeState. Nothing is registered
// or written when a running job blocks it or the run cannot be recorded.
Started AddAndStart(StatePtr st, const std::optional<std::string>& owner);

// Progress of a run: Action, percent (the percent rule) and Status.
void UpdateState(const std::string& id, std::optional<int64_t> action, std::optional<int64_t> pc,
                 std::optional<std::string> status);
void UpdateStatePercentComplete(const std::string& id, std::optional<int64_t> pc);
// Closes a run after a command: return code and error text of `cmdErr`
// (success without one), percent 100.
void UpdateStateCmdErr(const std::string& id, const logx::CmdError* cmdErr);
// Closes a run after an operation with an error value: return code 1 and
// the error text (success without one), percent 100, ElapsedTime now.
void UpdateStateErr(const std::string& id, const std::optional<std::string>& owner, const Error& err);

// The status file of job `id`, decoded; none when the job, the file or its
// content is not there.
std::optional<FileStatus> ReadFileStatus(const std::string& id);
// The status hook of jobs fed by a status file.
bool UpdateFromFileStatus(const std::string& id);

// The wait before a device-level operation begins its work (15 s; tests
// shorten it).
std::chrono::milliseconds StartDelay();
void SetStartDelay(std::chrono::milliseconds d);

// The built-in Execute hooks of "Reboot" and "Shutdown": reboot or power
// off the host one minute after the start delay. Both answer 202.
int Reboot();
int Shutdown();

// The text a run closed at start-up shows.
inline constexpr std::string_view kNotCompleteAtRestart = "Job not complete at API restart.";
// The error a run shows when the service stopped before its work finished
// (closed at stop, or at the next start-up).
inline constexpr std::string_view kStoppedBeforeFinished = "The service stopped before the job finished.";

}  // namespace veltrane::job
