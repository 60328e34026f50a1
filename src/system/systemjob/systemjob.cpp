/*
 * Keeps system jobs in a registry and each run's record in a file, so that its outcome can still
 * be read after the process restarts. DoInit registers the templates and then the runs found on
 * disk. A new run is made by Clone from a template, gets its first record from InitializeState,
 * and is updated and closed by ID through the functions at the end. A job counts as running while
 * its file can be read and its record has no RC. Locks nest in one order: registry, then a State's
 * `mu`, then its `mapMutex`.
 */
#include "system/systemjob/systemjob.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <shared_mutex>

#include "global/paths.h"
#include "global/settings.h"
#include "job/runrecord.h"
#include "libs/logx/log.h"
#include "platform/file/file.h"
#include "platform/fmt/fmt.h"

namespace veltrane::system::systemjob {

namespace {

// Its lock is over the list and every BlocksJobs.
job::Registry<State>& reg() {
  // Allocated and not destroyed, so threads still running at exit can go on using it.
  static auto* r = new job::Registry<State>();
  return *r;
}

// Atomic because TimeoutMultiplier reads it without taking the registry lock.
std::atomic<double> timeoutMultiplier{1.0};

// Registry lock held (either mode).
StatePtr FindLocked(const std::string& id) { return reg().FindLocked(id); }

// Answers null for an unknown ID, after logging it at `level`; callers must check before they lock
// the State.
StatePtr FindOrLog(const std::string& id, logx::Logger& level = logx::Debug) {
  return reg().Find(id, level, "No State found for id:%s");
}

// Registry lock held: calls `f` with each running job (file read, no
// return code) and a copy of its record, until `f` answers true; answers
// that job.
template <class F>
StatePtr FirstRunningLocked(F f) {
  for (const auto& st : reg().all) {
    StatePersisted p;
    {
      std::lock_guard lk(st->mu);
      // Reads the file again, so a return code recorded there ends the job here too. A file that
      // does not decode still answers "exists" without error, and then the RC already in memory
      // decides.
      auto [exists, err] = st->ReadLocked();
      if (!exists || err || st->Persisted.RC) continue;
      p = st->Persisted;
    }
    // Called after `mu` is released, with the copy, so `f` does not hold up writers of this job.
    if (f(*st, p)) return st;
  }
  return nullptr;
}

// The template whose ID begins `id` (a clone's ID is its template's ID
// followed by the start time): the longest such ID.
StatePtr TemplateOfLocked(const std::string& id) {
  StatePtr best;
  // The ID must be longer than the template's, so a template does not match itself. With templates
  // "Up" and "UpAll", the run "UpAll17" belongs to "UpAll".
  for (const auto& st : reg().all)
    if (st->Prototype && id.size() > st->ID.size() && id.compare(0, st->ID.size(), st->ID) == 0 &&
        (!best || st->ID.size() > best->ID.size()))
      best = st;
  return best;
}

// Registry lock held exclusively.
void AddLocked(StatePtr st, bool initializing) {
  // Each of the two that is already registered gets the new ID as a prefix it blocks. The new job
  // joins the list only at the end of this function, so neither finds itself here.
  for (const char* builtin : {"Reboot", "Shutdown"})
    if (StatePtr b = FindLocked(builtin)) b->BlocksJobs.push_back(st->ID);

  std::lock_guard slk(st->mu);
  st->Persisted = StatePersisted{};
  auto [exists, err] = st->ReadLocked();
  if (initializing && exists && !err) {
    StatePersisted& p = st->Persisted;
    // Either sign is enough: 99 percent with RC 0 is unfinished, and so is 100 percent without RC.
    // No percentage but an RC counts as finished.
    const bool unfinished = (p.PercentComplete && *p.PercentComplete != 100) || !p.RC;
    if (unfinished) {
      // The previous process stopped under this run: its work is gone.
      p.PercentComplete = 100;
      if (st->ErrorNotCompleteAtStart) {
        logx::Error.Printf("Job not complete at API restart, systemjob:%+v", st->ID);
        p.RC = 1;
        p.Status = std::string(kNotCompleteAtRestart) + p.Status.value_or("");
      } else {
        logx::Debug.Printf("Job not complete at API restart, systemjob:%+v", st->ID);
        // Without ErrorNotCompleteAtStart the interrupted run is closed as a success, and its
        // Status stays as it was.
        p.RC = 0;
      }
      // Comes before the write, so the stored record no longer names the deleted file.
      st->DeleteTempFile();
      (void)st->WriteAlreadyLocked();
    }
  }
  reg().all.push_back(std::move(st));
}

// The built-in hooks of "Reboot" and "Shutdown" until start-up installs the
// device-level operations: nothing here acts on the host.
int NotPerformed(const char* what) {
  logx::Error.Printf("%s is not performed: no operation is installed", what);
  return 501;
}

}  // namespace

// ---------------------------------------------------------------------------
// State

State::State(const State& o)
    : ActionToSystemState(o.ActionToSystemState),
      BlocksJobs(o.BlocksJobs),
      ErrorNotCompleteAtStart(o.ErrorNotCompleteAtStart),
      Execute(o.Execute),
      ExecuteHTTP(o.ExecuteHTTP),
      ExecuteHTTPJobs(o.ExecuteHTTPJobs),
      ExecuteStrStr(o.ExecuteStrStr),
      ExecuteInt(o.ExecuteInt),
      ExecuteIntInt(o.ExecuteIntInt),
      ExecuteIntIntInt(o.ExecuteIntIntInt),
      ExecuteStrMap(o.ExecuteStrMap),
      ExecuteStrInt(o.ExecuteStrInt),
      ExecuteStr(o.ExecuteStr),
      FilePath(o.FilePath),
      Prototype(o.Prototype),
      StatusFilePath(o.StatusFilePath),
      StatusUpdate(o.StatusUpdate),
      ID(o.ID) {}

Error State::Write() {
  std::lock_guard lk(mu);
  return WriteAlreadyLocked();
}

Error State::WriteAlreadyLocked() {
  // A template is only copied from and has no run to record, so this answers success without
  // touching the disk.
  if (Prototype) return {};
  // Its status and messages can name a firmware server and its account.
  return job::WriteRecordFile(FilePath, json::Marshal(Persisted), "systemjob", 0600);
}

std::pair<bool, Error> State::Read() {
  std::lock_guard lk(mu);
  return ReadLocked();
}

// Needs `mu` held. The first value tells whether the file exists, the second whether reading it
// failed. A file that does not decode is only logged and answers {true, no error}, so callers go
// on with the record in memory.
std::pair<bool, Error> State::ReadLocked() {
  std::string text;
  if (auto [exists, err] = job::ReadRecordFile(FilePath, text, "systemjob"); !exists || err) return {exists, err};
  // Decoded into a copy: a damaged file leaves the record as it was. The
  // job-ID table is taken as the file holds it, not merged into.
  StatePersisted next = Persisted;
  next.AnsibleJobIds.reset();
  if (Error err = json::Unmarshal(text, next)) {
    logx::Error.Printf("Error reading systemjob data:%v", err);
    return {true, {}};
  }
  Persisted = std::move(next);
  return {true, {}};
}

Error State::Delete() {
  std::lock_guard lk(mu);
  // Removes the file only. The State stays registered with its record in memory, but no longer
  // counts as running, since that test needs the file.
  return job::DeleteRecordFile(FilePath, "systemjob");
}

Error State::UpdatePersistentState(const std::optional<std::string>& startTime, std::optional<int64_t> action,
                                   const std::optional<std::string>& owner, const std::optional<std::string>& status,
                                   std::optional<int64_t> percentComplete,
                                   const std::optional<std::string>& stderrText, std::optional<int64_t> rc,
                                   const std::optional<AnsibleJobIDs>& ansibleJobIds,
                                   const std::optional<std::string>& tempFile) {
  (void)startTime;  // the run keeps its own start
  // Each argument except startTime replaces the stored value, and an empty optional clears it.
  // Pass again whatever must be kept: leaving out `rc` on a closed job makes it count as running
  // again.
  std::lock_guard lk(mu);
  StatePersisted& p = Persisted;
  p.ElapsedTime = global::GetTimestamp();
  p.Action = action;
  p.Owner = owner;
  p.Status = status;
  p.PercentComplete = percentComplete;
  p.Stderr = stderrText;
  p.RC = rc;
  {
    // Needed besides `mu`, because the job-ID getter and setters take only `mapMutex`.
    std::lock_guard mk(mapMutex);
    p.AnsibleJobIds = ansibleJobIds;
  }
  p.TempFile = tempFile;
  return WriteAlreadyLocked();
}

// Needs `mu` held, and does nothing while no percentage is set. 100 is kept for a run that has its
// return code: with pc 100 and no RC the record gets 99, with an RC it gets 100.
void State::SetPercentCompleteLimitIfNoRC(int64_t pc) {
  if (!Persisted.PercentComplete) return;
  Persisted.PercentComplete = pc;
  if (pc >= 100 && !Persisted.RC) {
    logx::Info.Print("PercentComplete being set to 99 as RC == nil");
    Persisted.PercentComplete = 99;
  }
}

void State::InitAnsibleJobIds() {
  std::lock_guard lk(mapMutex);
  // Stores an empty table, which is not the same as having none.
  Persisted.AnsibleJobIds = AnsibleJobIDs{};
}

void State::SetAnsibleJobIds(AnsibleJobIDs ids) {
  std::lock_guard lk(mapMutex);
  Persisted.AnsibleJobIds = std::move(ids);
}

AnsibleJobIDs State::GetAnsibleJobIdsMap() {
  std::lock_guard lk(mapMutex);
  // Returns a copy, empty when there is no table, so the caller can go through it without the
  // lock.
  return Persisted.AnsibleJobIds.value_or(AnsibleJobIDs{});
}

// Needs `mu` held. A file already gone counts as deleted. The name is cleared even when unlink
// fails, so there is no second try, and the caller must write the record for the change to last.
void State::DeleteTempFile() {
  if (!Persisted.TempFile || Persisted.TempFile->empty()) return;
  if (::unlink(Persisted.TempFile->c_str()) != 0 && errno != ENOENT)
    logx::Error.Printf("Unable to delete tempfile %s: %v", *Persisted.TempFile, strerror(errno));
  Persisted.TempFile.reset();
}

StatePersisted State::Snapshot() {
  std::lock_guard lk(mu);
  return Persisted;
}

// ---------------------------------------------------------------------------
// Registry

const std::string& SystemJobsFilePathBase() { return reg().dir; }
const logx::ExecSource& ExecSource() { return reg().exs; }
double TimeoutMultiplier() { return timeoutMultiplier.load(); }

Error CreatePersistentDirectory() {
  Error err = job::MakeJobDirectory(reg().dir);
  if (err) logx::Error.Printf("Error creating directory for systemjobs:%v", err);
  return err;
}

void Reset() { reg().Clear(); }

// The order matters: the directory must be set before any path is built from it, and the templates
// must be registered before the scan, which looks runs up against them. A multiplier of 0 or less
// leaves the current one, 1.0 at first.
void DoInit(const logx::ExecSource& exs, std::vector<StatePtr> templates, double multiplier) {
  reg().exs = exs;
  if (multiplier > 0) timeoutMultiplier.store(multiplier);
  reg().dir = global::PersistSystemJobsFilePath;
  (void)CreatePersistentDirectory();

  auto reboot = std::make_shared<State>();
  // Only the bare name for now; the loop below makes it a full path.
  reboot->ID = reboot->FilePath = "Reboot";
  reboot->Execute = [] { return NotPerformed("Reboot"); };
  auto shutdown = std::make_shared<State>();
  shutdown->ID = shutdown->FilePath = "Shutdown";
  shutdown->Execute = [] { return NotPerformed("Shutdown"); };
  templates.push_back(reboot);
  templates.push_back(shutdown);
  for (auto& st : templates) {
    // Expects a bare name in FilePath and turns it into directory, name and suffix, so a State
    // must not go through here twice.
    st->FilePath = global::JoinPath(reg().dir, st->FilePath + std::string(kFileSuffix));
    AddState(st, true);
  }

  auto [found, err] = job::ScanJobFiles(reg().dir, kFileSuffix);
  if (err) {
    logx::Error.Printf("Error getting file list, error: %+v", err);
    return;
  }
  for (const auto& [name, id] : found) {
    // A template's own file turns up in the scan as well; its ID is already registered, so it is
    // skipped.
    if (FindState(id)) {
      logx::Debug.Printf("Not duplicating Job for: %+v", id);
      continue;
    }
    auto st = std::make_shared<State>();
    st->ID = id;
    st->FilePath = global::JoinPath(reg().dir, name);
    logx::Debug.Printf("Adding Job from file: %+v", id);
    // Held from the template lookup through AddLocked, which both need it. AddState would try to
    // lock the same mutex again.
    std::unique_lock lk(reg().mu);
    // A group operation's run that the stop cut short is judged like its
    // template's own runs; a run of no known kind never reads as a success.
    StatePtr tmpl = TemplateOfLocked(id);
    // Must be set before AddLocked, which chooses RC 1 or RC 0 for an unfinished run by it.
    st->ErrorNotCompleteAtStart = tmpl ? tmpl->ErrorNotCompleteAtStart : true;
    AddLocked(st, true);
    std::lock_guard slk(st->mu);
    // Changes memory only. It also covers a run whose record has an RC but no percentage, or could
    // not be read: nothing found on disk is still at work.
    st->Persisted.PercentComplete = 100;
  }
}

void AddState(StatePtr st, bool initializing) {
  std::unique_lock lk(reg().mu);
  AddLocked(std::move(st), initializing);
}

StatePtr FindState(const std::string& id) { return reg().Find(id, logx::Debug, "Did not find existing state:%s"); }

std::vector<StatePtr> States() { return reg().Copy(); }

// BlocksJobs holds prefixes, so a running job that lists "Reboot" blocks "Reboot" and "Reboot17"
// alike. The shared lock is enough, as the lists of registered jobs change only under the
// exclusive one.
bool Blocked(const std::string& systemjobName) {
  std::shared_lock lk(reg().mu);
  StatePtr by = FirstRunningLocked([&](const State& st, const StatePersisted&) {
    for (const auto& prefix : st.BlocksJobs)
      if (systemjobName.compare(0, prefix.size(), prefix) == 0) return true;
    return false;
  });
  if (!by) return false;
  logx::Warning.Printf("Starting systemjob %s is blocked by running systemjob %s", systemjobName, by->ID);
  return true;
}

bool SameOwner(const std::string& owner) {
  std::shared_lock lk(reg().mu);
  // A running job without an owner matches nobody, not even an empty `owner`.
  return FirstRunningLocked([&](const State&, const StatePersisted& p) { return p.Owner && *p.Owner == owner; }) !=
         nullptr;
}

// Makes a run that is neither registered nor written yet; AddState and InitializeState do that.
// The copy constructor leaves out the template's record, so the run starts with an empty one.
// Template "Up" with n "17" gives ID "Up17", and a file of that name plus the suffix in the
// template's directory.
StatePtr Clone(const State& tmpl, const std::string& n) {
  auto st = std::make_shared<State>(tmpl);
  // Must be off, or WriteAlreadyLocked would skip the run's record.
  st->Prototype = false;
  // The run does not take over the template's blocking; prefixes it should block have to be added
  // to it.
  st->BlocksJobs.clear();
  st->ID = tmpl.ID + n;
  const size_t slash = tmpl.FilePath.rfind('/');
  const std::string dir = slash == std::string::npos ? reg().dir : tmpl.FilePath.substr(0, slash);
  st->FilePath = global::JoinPath(dir, st->ID + std::string(kFileSuffix));
  return st;
}

// Starts the record afresh with 0 percent and no RC. Once it is written, the job, if registered,
// counts as running for Blocked and SameOwner.
Error InitializeState(State& st) {
  std::lock_guard lk(st.mu);
  const std::string now = global::GetTimestamp();
  st.Persisted = StatePersisted{};
  st.Persisted.PercentComplete = 0;
  st.Persisted.StartTime = now;
  st.Persisted.ElapsedTime = now;
  st.InitAnsibleJobIds();
  return st.WriteAlreadyLocked();
}

void UpdateStateCmdErr(const std::string& id, const logx::CmdError* cmdErr) {
  StatePtr st = FindOrLog(id);
  if (!st) return;
  // One hold of the lock covers both the change and the write, so no other update can slip in
  // between.
  std::lock_guard lk(st->mu);
  job::CloseAfterCommandLocked(*st, cmdErr);
  (void)st->WriteAlreadyLocked();
}

void UpdateStateErr(const std::string& id, const std::optional<std::string>& owner, const Error& err) {
  StatePtr st = FindOrLog(id);
  if (!st) return;
  std::lock_guard lk(st->mu);
  job::CloseAfterErrorLocked(*st, owner, err);
  (void)st->WriteAlreadyLocked();
}

// Closes a job that nothing will finish any more. The file is read first, and a job that already
// has an RC is left alone, so a real result is not overwritten.
void CloseIfOpen(const std::string& id) {
  StatePtr st = FindOrLog(id);
  if (!st) return;
  std::lock_guard lk(st->mu);
  auto [exists, err] = st->ReadLocked();
  if (!exists || err || st->Persisted.RC) return;
  logx::Error.Printf("Systemjob %s closed: the service stopped before it finished.", id);
  st->Persisted.PercentComplete = 100;
  st->Persisted.RC = 1;
  // Added after the existing text, so what the job itself reported stays.
  st->Persisted.Stderr = st->Persisted.Stderr.value_or("") + " ERROR: The service stopped before the job finished.";
  st->Persisted.ElapsedTime = global::GetTimestamp();
  st->DeleteTempFile();
  (void)st->WriteAlreadyLocked();
}

// Reads the separate status file, not the job's record; an unknown ID gives nullopt.
std::optional<FileStatus> ReadFileStatus(const std::string& id) {
  StatePtr st = FindOrLog(id, logx::Info);
  if (!st) return std::nullopt;
  return job::ReadStatusFile(st->StatusFilePath, logx::Info);
}

// The status file is read before `mu` is taken, so slow file access does not hold up the job's
// other users. Without Progress the percentage is cleared, and Status is replaced in either case.
bool UpdateFromFileStatus(const std::string& id) {
  auto fs = ReadFileStatus(id);
  if (!fs) return false;
  StatePtr st = FindOrLog(id);
  if (!st) return false;
  std::lock_guard lk(st->mu);
  if (fs->Progress)
    st->SetPercentCompleteLimitIfNoRC(*fs->Progress);
  else
    st->Persisted.PercentComplete.reset();
  st->Persisted.Status = fs->Status;
  (void)st->WriteAlreadyLocked();
  return true;
}

bool ActionFromFileStatus(const std::string& id) {
  auto fs = ReadFileStatus(id);
  if (!fs) return false;
  StatePtr st = FindOrLog(id);
  if (!st) return false;
  std::lock_guard lk(st->mu);
  // The match is case-sensitive: "needs reboot" gives 4, "Reboot" and anything else 3. Without an
  // Action the old value stays.
  if (fs->Action) st->Persisted.Action = fs->Action->find("reboot") != std::string::npos ? 4 : 3;
  (void)st->WriteAlreadyLocked();
  return true;
}

}  // namespace veltrane::system::systemjob
