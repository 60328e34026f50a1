// The system jobs of the access server: the long operations that act on
// the server itself or on groups of devices (group firmware update,
// indicator LED, power mode, reset, and the server's reboot and shutdown).
// One registry holds every job; each job's run record lives in its job file
// "<name>.systemjob.json" in the job directory, and the file is the truth:
// every scan reads the files again.
//
//   auto tmpl = systemjob::FindState("IndicatorLED");         // a template
//   auto st = std::make_shared<systemjob::State>(*tmpl);       // ... see Clone
//   systemjob::AddState(st, true);
//   systemjob::InitializeState(*st);
//   ... the work, in the background:
//   st->UpdatePersistentState(start, action, owner, status, 40, stderr, std::nullopt, ids, std::nullopt);
//   systemjob::UpdateStateErr(st->ID, std::nullopt, err);     // closes the run
//
// Locks: the registry lock over the list and every BlocksJobs; per job the
// file lock `mu` over its record and file, and `mapMutex` over its Ansible
// job IDs, taken after `mu` when both are needed. No hook is ever called
// with a lock held.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "job/jobfiles.h"
#include "libs/cim/tables.h"
#include "libs/logx/exec.h"
#include "platform/error/error.h"
#include "platform/http/http.h"
#include "platform/json/record.h"

namespace veltrane::system::systemjob {

// Per Ansible inventory host, the ID of the asynchronous Ansible job started
// for it (none when it got none).
using AnsibleJobIDs = std::map<std::string, std::optional<std::string>>;

// The run record, the whole content of the job file: ten keys, always all
// present, null for an absent value.
struct StatePersisted {
  std::optional<std::string> StartTime;
  std::optional<std::string> ElapsedTime;  // when the run was last updated
  std::optional<int64_t> Action;           // phase code of the kind
  std::optional<std::string> Owner;        // Self URL of the group that started the run
  std::optional<std::string> Status;
  std::optional<int64_t> PercentComplete;
  std::optional<std::string> Stderr;  // messages joined with "|"
  // Absent while the run is open. 0 success, 1 failure, 2 partly failed;
  // -2 and -3 are not final (the jobs resource reopens the run).
  std::optional<int64_t> RC;
  std::optional<AnsibleJobIDs> AnsibleJobIds;
  std::optional<std::string> TempFile;  // removed when the run ends

  static constexpr auto JSONFields() {
    return json::Describe(JSON_FIELD(StatePersisted, StartTime), JSON_FIELD(StatePersisted, ElapsedTime),
                          JSON_FIELD(StatePersisted, Action), JSON_FIELD(StatePersisted, Owner),
                          JSON_FIELD(StatePersisted, Status), JSON_FIELD(StatePersisted, PercentComplete),
                          JSON_FIELD(StatePersisted, Stderr), JSON_FIELD(StatePersisted, RC),
                          JSON_FIELD(StatePersisted, AnsibleJobIds), JSON_FIELD(StatePersisted, TempFile));
  }
};

// The status file a device tool writes while it works.
using job::FileStatus;

// One registered job: a template (Prototype, never written; the group
// actions clone it) or a job that runs in place. Action hooks start the work
// (as a rule in a background task) and answer the HTTP status of the
// starting request, 202 when the work goes on.
struct State {
  std::map<int64_t, cim::SystemStateN> ActionToSystemState;  // empty: none
  std::vector<std::string> BlocksJobs;  // name prefixes that may not start while this runs
  bool ErrorNotCompleteAtStart = false;
  std::function<int()> Execute;
  std::function<int(http::ResponseWriter&, http::Request&)> ExecuteHTTP;
  std::function<int(http::ResponseWriter&, http::Request&, const std::string&)> ExecuteHTTPJobs;
  std::function<int(const std::string&, const std::string&)> ExecuteStrStr;
  std::function<int(int)> ExecuteInt;
  std::function<int(int, int)> ExecuteIntInt;
  std::function<int(int, int, int)> ExecuteIntIntInt;
  std::function<int(const std::string&, const std::map<std::string, std::string>&)> ExecuteStrMap;
  std::function<int(const std::string&, int)> ExecuteStrInt;
  std::function<int(const std::string&)> ExecuteStr;
  std::string FilePath;
  bool Prototype = false;
  std::string StatusFilePath;
  // Called with the job ID before the jobs resource shows the job; true when
  // it brought the record up to date itself.
  std::function<bool(const std::string& id)> StatusUpdate;
  std::string ID;

  std::mutex mu;        // the record and its file
  std::mutex mapMutex;  // the Ansible job IDs (after mu)
  StatePersisted Persisted;

  State() = default;
  // A copy of the kind: everything but the locks and the record.
  State(const State& other);

  // Writes the record (a template writes nothing and succeeds). Takes mu.
  Error Write();
  // The same with mu held.
  Error WriteAlreadyLocked();
  // Applies the job file to the record: (false, none) without a file;
  // (true, error) when it cannot be read; a file that does not decode
  // leaves the record and counts as read. Takes mu.
  std::pair<bool, Error> Read();
  std::pair<bool, Error> ReadLocked();
  // Removes the job file. Takes mu.
  Error Delete();
  // One update of a run under mu: ElapsedTime now, every other field but
  // StartTime as given (none clears it; no percent rule), then written.
  Error UpdatePersistentState(const std::optional<std::string>& startTime, std::optional<int64_t> action,
                              const std::optional<std::string>& owner, const std::optional<std::string>& status,
                              std::optional<int64_t> percentComplete, const std::optional<std::string>& stderrText,
                              std::optional<int64_t> rc, const std::optional<AnsibleJobIDs>& ansibleJobIds,
                              const std::optional<std::string>& tempFile);
  // The percent rule (mu held): nothing while the record has no percent;
  // else the percent becomes `pc`, held at 99 while the run has no return
  // code.
  void SetPercentCompleteLimitIfNoRC(int64_t pc);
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

// The file name ending of job files.
inline constexpr std::string_view kFileSuffix = ".systemjob.json";

// Sets the registry up (start-up of the access server, before the servers):
// keeps the runner, takes the job directory from PersistSystemJobsFilePath
// and creates it, registers `templates` and then "Reboot" and "Shutdown"
// (their FilePath holds the file name without the ending), then registers
// the job files of the directory that belong to none of them. Runs left
// open by the previous process are closed.
void DoInit(const logx::ExecSource& exs, std::vector<StatePtr> templates, double timeoutMultiplier);
// Forgets every registered job (tests; a new DoInit follows).
void Reset();

const std::string& SystemJobsFilePathBase();
const logx::ExecSource& ExecSource();
double TimeoutMultiplier();

// Makes the job directory (mode 0755, with missing parents).
Error CreatePersistentDirectory();

// Registers a job whose ID and FilePath are set; with `initializing` a run
// its file shows open is closed (the previous process stopped under it).
void AddState(StatePtr st, bool initializing);
// The first registered job whose ID equals `id` in any letter case.
StatePtr FindState(const std::string& id);
// The registered jobs, in registration order.
std::vector<StatePtr> States();
// Whether a running job (file present, no return code) lists a prefix of
// `systemjobName` in its BlocksJobs.
bool Blocked(const std::string& systemjobName);
// Whether a running job has exactly `owner` as its owner.
bool SameOwner(const std::string& owner);

// A new job cloned from template `tmpl` for a run started at `n`: ID and
// file name the template's followed by n, the template's hooks and
// ErrorNotCompleteAtStart, no BlocksJobs, not a template. Not registered.
StatePtr Clone(const State& tmpl, const std::string& n);

// Starts a new run of `st`: percent 0, start and elapsed time now, an empty
// Ansible job-ID map, nothing else; written.
Error InitializeState(State& st);

// Closes the run of `id` after an OS command (none: success).
void UpdateStateCmdErr(const std::string& id, const logx::CmdError* cmdErr);
// Closes the run of `id` after an operation: RC 1 with " ERROR: <err>"
// appended to Stderr when `err` is set, else RC 0; percent 100; `owner`,
// when given, replaces the owner; ElapsedTime now.
void UpdateStateErr(const std::string& id, const std::optional<std::string>& owner, const Error& err);
// Closes the run of `id` as failed when its file shows it open: the
// service stops before the run's work finished.
void CloseIfOpen(const std::string& id);
// The status file of job `id`, decoded; none when the job, the file or its
// content is not there.
std::optional<FileStatus> ReadFileStatus(const std::string& id);
// Status hook: copies the status file's progress and status into the run.
bool UpdateFromFileStatus(const std::string& id);
// Status hook of "FirmwareUpdate": the run's Action from the installer's
// status file (4 when its action mentions "reboot", else 3).
bool ActionFromFileStatus(const std::string& id);

// The text a run closed at start-up shows before its previous status.
inline constexpr std::string_view kNotCompleteAtRestart = "Job not complete at API restart. ";

}  // namespace veltrane::system::systemjob
