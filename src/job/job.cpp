#include "job/job.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <shared_mutex>
#include <string_view>

#include "global/paths.h"
#include "global/settings.h"
#include "job/runrecord.h"
#include "libs/goutil/goutil.h"
#include "libs/logx/log.h"
#include "platform/file/file.h"
#include "platform/http/http.h"

namespace veltrane::job {

namespace {

// Its lock is over the list and every BlocksJobs.
Registry<State>& reg() {
  static auto* r = new Registry<State>();
  return *r;
}

std::atomic<int64_t> startDelayMs{15000};

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Registry lock held (shared or exclusive).
StatePtr FindLocked(const std::string& id) { return reg().FindLocked(id); }

StatePtr FindOrLog(const std::string& id) { return reg().Find(id, logx::Debug, "No State found for id:%s"); }

template <class Has>
StatePtr FindWith(const std::string& id, Has has) {
  const std::string want = Lower(id);
  std::shared_lock lk(reg().mu);
  for (const auto& st : reg().all)
    if (has(*st) && Lower(st->ID).find(want) != std::string::npos) return st;
  return nullptr;
}

bool Running(const StatePersisted& p) { return !p.RC.has_value(); }

// A job timestamp ("15-Dec-2026 17:51:47 UTC") in seconds since 1970; none
// when it is not one.
std::optional<int64_t> TimestampSeconds(const std::string& text) {
  static constexpr std::string_view kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
  int day = 0, year = 0, hour = 0, minute = 0, second = 0, used = 0;
  char month[4] = {};
  if (std::sscanf(text.c_str(), "%2d-%3c-%4d %2d:%2d:%2d UTC%n", &day, month, &year, &hour, &minute, &second,
                  &used) != 6 ||
      static_cast<size_t>(used) != text.size())
    return std::nullopt;
  const size_t at = kMonths.find(std::string_view(month, 3));
  if (at == std::string_view::npos || at % 3 != 0) return std::nullopt;
  std::tm tm{};
  tm.tm_mday = day;
  tm.tm_mon = static_cast<int>(at / 3);
  tm.tm_year = year - 1900;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return static_cast<int64_t>(timegm(&tm));
}

// When the host started, in seconds since 1970 (the kernel's "btime").
std::optional<int64_t> HostStartSeconds() {
  std::string stat;
  if (file::Read("/proc/stat", stat)) return std::nullopt;
  const size_t at = stat.find("\nbtime ");
  if (at == std::string::npos) return std::nullopt;
  return std::strtoll(stat.c_str() + at + 7, nullptr, 10);
}

// Whether the host started after a run that began at `startTime`; false
// when either time is unknown.
bool HostStartedSince(const std::optional<std::string>& startTime) {
  if (!startTime) return false;
  const auto began = TimestampSeconds(*startTime);
  const auto booted = HostStartSeconds();
  return began && booted && *booted > *began;
}

void AddLocked(StatePtr st, bool initializing);

// Registry lock held (either mode): the first running job that blocks `jobName`.
StatePtr BlockerLocked(const std::string& jobName) {
  for (const auto& st : reg().all) {
    std::vector<std::string> blocks;
    {
      std::lock_guard lk(st->mu);
      auto [exists, err] = st->ReadLocked();
      if (!exists || err || !Running(st->Persisted)) continue;
      blocks = st->BlocksJobs;
    }
    for (const auto& prefix : blocks)
      if (jobName.compare(0, prefix.size(), prefix) == 0) return st;
  }
  return nullptr;
}

// mu held: a fresh running record, written.
Error InitializeLocked(State& st, const std::optional<std::string>& owner) {
  const std::string now = global::GetTimestamp();
  st.Persisted = StatePersisted{};
  st.Persisted.PercentComplete = 0;
  st.Persisted.StartTime = now;
  st.Persisted.ElapsedTime = now;
  if (owner) st.Persisted.Owner = *owner;
  Error err = st.WriteLocked();
  logx::Info.Printf("Initialize state for job ID: %s.", st.ID);
  return err;
}

// mu held: closes the run as failed with `why` appended to Stderr.
void CloseFailedLocked(State& st, const std::string& why) {
  st.Persisted.RC = 0;
  st.SetPercentCompleteLimitIfNoRC(100);
  st.Persisted.RC = 1;
  st.Persisted.Stderr = st.Persisted.Stderr.value_or("") + " ERROR: " + why;
  st.Persisted.ElapsedTime = global::GetTimestamp();
  (void)st.WriteLocked();
}

}  // namespace

// ---------------------------------------------------------------------------
// State

Error State::Write() {
  std::lock_guard lk(mu);
  return WriteLocked();
}

Error State::WriteLocked() {
  if (Prototype) return {};
  return WriteRecordFile(FilePath, json::Marshal(Persisted), "job");
}

std::pair<bool, Error> State::Read() {
  std::lock_guard lk(mu);
  return ReadLocked();
}

std::pair<bool, Error> State::ReadLocked() {
  std::string text;
  if (auto [exists, err] = ReadRecordFile(FilePath, text, "job"); !exists || err) return {exists, err};
  // Decoded into a copy first: a damaged file leaves the record as it was.
  StatePersisted next = Persisted;
  if (Error err = json::Unmarshal(text, next)) {
    logx::Error.Printf("Error reading job data:%v", err);
    return {true, err};
  }
  Persisted = std::move(next);
  return {true, {}};
}

Error State::Delete() {
  std::lock_guard lk(mu);
  return DeleteRecordFile(FilePath, "job");
}

void State::SetPercentCompleteLimitIfNoRC(std::optional<int64_t> pc) {
  if (!Persisted.PercentComplete) return;
  Persisted.PercentComplete = pc;
  if (Persisted.PercentComplete && *Persisted.PercentComplete >= 100 && !Persisted.RC) {
    logx::Info.Print("PercentComplete being set to 99 as RC == nil");
    Persisted.PercentComplete = 99;
  }
}

StatePersisted State::Snapshot() {
  std::lock_guard lk(mu);
  return Persisted;
}

// ---------------------------------------------------------------------------
// Registry

const std::string& JobsFilePathBase() { return reg().dir; }
const logx::ExecSource& ExecSource() { return reg().exs; }

std::chrono::milliseconds StartDelay() { return std::chrono::milliseconds(startDelayMs.load()); }
void SetStartDelay(std::chrono::milliseconds d) { startDelayMs.store(d.count()); }

Error CreatePersistentDirectory() {
  Error err = MakeJobDirectory(reg().dir);
  if (err) logx::Error.Printf("Error creating directory for jobs:%v", err);
  return err;
}

void Reset() { reg().Clear(); }

void AddState(StatePtr st, bool initializing) {
  std::unique_lock lk(reg().mu);
  AddLocked(std::move(st), initializing);
}

StatePtr Adopt(StatePtr kind) {
  std::unique_lock lk(reg().mu);
  for (StatePtr& st : reg().all) {
    if (!http::EqualFold(st->ID, kind->ID)) continue;
    if (!st->restored) return st;
    {
      std::scoped_lock both(st->mu, kind->mu);
      kind->ID = st->ID;
      kind->FilePath = st->FilePath;
      kind->Persisted = st->Persisted;
    }
    // The built-in kinds already list the ID in their block lists.
    st = kind;
    return kind;
  }
  AddLocked(kind, false);
  return kind;
}

namespace {

// Registry lock held exclusively.
void AddLocked(StatePtr st, bool initializing) {
  for (const char* builtin : {"Reboot", "Shutdown"})
    if (StatePtr b = FindLocked(builtin)) b->BlocksJobs.push_back(st->ID);

  std::lock_guard slk(st->mu);
  st->Persisted = StatePersisted{};
  auto [exists, err] = st->ReadLocked();
  if (initializing && exists) {
    const StatePersisted& p = st->Persisted;
    if (err) {
      // A damaged record says nothing about how its run ended: failed.
      logx::Error.Printf("Job file damaged at API restart, job:%s, error:%v", st->ID, err);
      st->Persisted = StatePersisted{};
      st->Persisted.PercentComplete = 100;
      st->Persisted.RC = 1;
      st->Persisted.Status = "Job file unreadable at API restart: " + err.Message();
      (void)st->WriteLocked();
    } else if ((p.PercentComplete && *p.PercentComplete != 100) || !p.RC) {
      // Work that restarts the host leaves its run open on purpose: it is
      // done when the host has started since the run began. Any other run
      // found open was cut short when the service stopped.
      const bool restartsHost = !st->restored && !st->ErrorNotCompleteAtStart;
      if (restartsHost && HostStartedSince(p.StartTime)) {
        logx::Debug.Printf("Job not complete at API restart, job:%+v", st->ID);
        st->Persisted.PercentComplete = 100;
        st->Persisted.RC = 0;
      } else {
        logx::Error.Printf("Job not complete at API restart, job:%+v", st->ID);
        st->Persisted.PercentComplete = 100;
        st->Persisted.RC = 1;
        if (st->ErrorNotCompleteAtStart) st->Persisted.Status = std::string(kNotCompleteAtRestart);
        st->Persisted.Stderr = st->Persisted.Stderr.value_or("") + " ERROR: " + std::string(kStoppedBeforeFinished);
      }
      (void)st->WriteLocked();
    }
  }
  reg().all.push_back(std::move(st));
}

}  // namespace

void DoInit(const logx::ExecSource& exs, double timeoutMultiplier, std::vector<StatePtr> jobs) {
  (void)timeoutMultiplier;  // commands take it from the runner's settings
  reg().exs = exs;
  reg().dir = global::SupportFilePath;
  (void)CreatePersistentDirectory();

  auto reboot = std::make_shared<State>();
  reboot->ID = reboot->FilePath = "Reboot";
  reboot->Execute = Reboot;
  auto shutdown = std::make_shared<State>();
  shutdown->ID = shutdown->FilePath = "Shutdown";
  shutdown->Execute = Shutdown;
  jobs.push_back(reboot);
  jobs.push_back(shutdown);
  for (auto& st : jobs) {
    st->FilePath = global::JoinPath(reg().dir, st->FilePath + std::string(kJobFileSuffix));
    AddState(st, true);
  }

  auto [found, err] = ScanJobFiles(reg().dir, kJobFileSuffix);
  if (err) {
    logx::Error.Printf("Error getting file list, error: %+v", err);
    return;
  }
  for (const auto& [name, id] : found) {
    if (FindState(id)) {
      logx::Debug.Printf("Not duplicating Job for: %+v", id);
      continue;
    }
    auto st = std::make_shared<State>();
    st->ID = id;
    st->FilePath = global::JoinPath(reg().dir, name);
    st->restored = true;
    logx::Debug.Printf("Adding Job from file: %+v", id);
    AddState(st, true);
    std::lock_guard lk(st->mu);
    st->Persisted.PercentComplete = 100;
  }
}

StatePtr FindState(const std::string& id) { return reg().Find(id, logx::Debug, "Did not find existing state:%s"); }

StatePtr FindStatewithHTTPString(const std::string& id) {
  return FindWith(id, [](const State& s) { return static_cast<bool>(s.ExecuteHTTPString); });
}
StatePtr FindStatewithHTTPStringString(const std::string& id) {
  return FindWith(id, [](const State& s) { return static_cast<bool>(s.ExecuteHTTPStringString); });
}
StatePtr FindStatewithHTTPStringStringStringInt(const std::string& id) {
  return FindWith(id, [](const State& s) { return static_cast<bool>(s.ExecuteHTTPStringStringStringInt); });
}

std::vector<StatePtr> States() { return reg().Copy(); }

bool Blocked(const std::string& jobName) {
  std::shared_lock lk(reg().mu);
  if (StatePtr by = BlockerLocked(jobName)) {
    logx::Warning.Printf("Starting this job %s is blocked by currently running job %s", jobName, by->ID);
    return true;
  }
  return false;
}

Error InitializeState(State& st, const std::optional<std::string>& owner) {
  std::lock_guard lk(st.mu);
  return InitializeLocked(st, owner);
}

Started Start(State& st, const std::optional<std::string>& owner, const std::function<int()>& hook) {
  Started out;
  {
    // Exclusive: two starts never both pass the check.
    std::unique_lock lk(reg().mu);
    if (StatePtr by = BlockerLocked(st.ID)) {
      logx::Warning.Printf("Starting this job %s is blocked by currently running job %s", st.ID, by->ID);
      out.blocked = true;
      return out;
    }
    std::lock_guard slk(st.mu);
    if (Error err = InitializeLocked(st, owner)) {
      out.err = err;
      return out;
    }
  }
  out.status = hook ? hook() : 501;
  if (out.status != 0 && (out.status < 200 || out.status > 299)) {
    std::lock_guard slk(st.mu);
    CloseFailedLocked(st, "the operation was not started (HTTP status " + std::to_string(out.status) + ")");
  }
  return out;
}

Started AddAndStart(StatePtr st, const std::optional<std::string>& owner) {
  Started out;
  std::unique_lock lk(reg().mu);
  if (StatePtr by = BlockerLocked(st->ID)) {
    logx::Warning.Printf("Starting this job %s is blocked by currently running job %s", st->ID, by->ID);
    out.blocked = true;
    return out;
  }
  {
    std::lock_guard slk(st->mu);
    if (Error err = InitializeLocked(*st, owner)) {
      out.err = err;
      return out;
    }
  }
  for (const char* builtin : {"Reboot", "Shutdown"})
    if (StatePtr b = FindLocked(builtin)) b->BlocksJobs.push_back(st->ID);
  reg().all.push_back(std::move(st));
  return out;
}

void UpdateState(const std::string& id, std::optional<int64_t> action, std::optional<int64_t> pc,
                 std::optional<std::string> status) {
  StatePtr st = FindOrLog(id);
  if (!st) return;
  std::lock_guard lk(st->mu);
  st->Persisted.Action = action;
  st->SetPercentCompleteLimitIfNoRC(pc);
  st->Persisted.Status = std::move(status);
  (void)st->WriteLocked();
  logx::Debug.Printf("Updated state ID:%s", id);
}

void UpdateStatePercentComplete(const std::string& id, std::optional<int64_t> pc) {
  StatePtr st = FindOrLog(id);
  if (!st) return;
  std::lock_guard lk(st->mu);
  st->SetPercentCompleteLimitIfNoRC(pc);
  (void)st->WriteLocked();
}

void UpdateStateCmdErr(const std::string& id, const logx::CmdError* cmdErr) {
  StatePtr st = FindOrLog(id);
  if (!st) return;
  std::lock_guard lk(st->mu);
  CloseAfterCommandLocked(*st, cmdErr);
  (void)st->WriteLocked();
}

void UpdateStateErr(const std::string& id, const std::optional<std::string>& owner, const Error& err) {
  StatePtr st = FindOrLog(id);
  if (!st) return;
  std::lock_guard lk(st->mu);
  CloseAfterErrorLocked(*st, owner, err);
  (void)st->WriteLocked();
}

std::optional<FileStatus> ReadFileStatus(const std::string& id) {
  StatePtr st = FindOrLog(id);
  if (!st) return std::nullopt;
  return ReadStatusFile(st->StatusFilePath, logx::Debug);
}

bool UpdateFromFileStatus(const std::string& id) {
  auto fs = ReadFileStatus(id);
  if (!fs) return false;
  StatePtr st = FindOrLog(id);
  if (!st) return false;
  std::lock_guard lk(st->mu);
  st->SetPercentCompleteLimitIfNoRC(fs->Progress);
  st->Persisted.Status = fs->Status;
  (void)st->WriteLocked();
  return true;
}

}  // namespace veltrane::job
