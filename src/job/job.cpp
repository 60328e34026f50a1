/*
 * Keeps the run records of long operations, in memory and as one JSON file per job, and decides
 * which of them may start. Init registers the known kinds and then the remaining job files of the
 * directory, closing runs found open. A request goes through Start or AddAndStart, which look for
 * a blocking run and write a fresh record under the registry lock. The work then reports back by
 * job ID through the update methods, and a run ends when its RC is set. The blocking and closing
 * checks reread the files, so a change that is not written does not count for them.
 */
#include "job/job.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "global/paths.h"
#include "global/settings.h"
#include "job/launcher.h"
#include "libs/logx/log.h"
#include "platform/file/file.h"
#include "platform/json/record.h"

namespace veltrane::job {

namespace {

// A State without a registry counts as a device job, so WriteLocked and ReadLocked also work on
// one that was never registered.
bool SystemForm(const Registry* reg) { return reg && reg->options().form == Form::System; }

// The job file of a device job.
struct DeviceFile {
  // Of fills this struct by position, so the members must stay in the order of its list. Many
  // share a type, and a swap would compile and store values under the wrong key.
  std::optional<std::string> StartTime, ElapsedTime;
  std::optional<int64_t> Action;
  std::optional<std::string> Owner, Affected, Status;
  std::optional<int64_t> PercentComplete;
  std::optional<std::string> Stderr;
  std::optional<int64_t> RC;

  static constexpr auto JSONFields() {
    return json::Describe(JSON_FIELD(DeviceFile, StartTime), JSON_FIELD(DeviceFile, ElapsedTime),
                          JSON_FIELD(DeviceFile, Action), JSON_FIELD(DeviceFile, Owner),
                          JSON_FIELD(DeviceFile, Affected), JSON_FIELD(DeviceFile, Status),
                          JSON_FIELD(DeviceFile, PercentComplete), JSON_FIELD(DeviceFile, Stderr),
                          JSON_FIELD(DeviceFile, RC));
  }
  static DeviceFile Of(const StatePersisted& p) {
    return {p.StartTime, p.ElapsedTime, p.Action, p.Owner, p.Affected, p.Status, p.PercentComplete, p.Stderr, p.RC};
  }
  // Moves the strings out, hence the && that makes callers write std::move(next).To(p).
  // AnsibleJobIds and TempFile are not part of this form and keep their values in p.
  void To(StatePersisted& p) && {
    p.StartTime = std::move(StartTime);
    p.ElapsedTime = std::move(ElapsedTime);
    p.Action = Action;
    p.Owner = std::move(Owner);
    p.Affected = std::move(Affected);
    p.Status = std::move(Status);
    p.PercentComplete = PercentComplete;
    p.Stderr = std::move(Stderr);
    p.RC = RC;
  }
};

// The job file of a system job.
struct SystemFile {
  std::optional<std::string> StartTime, ElapsedTime;
  std::optional<int64_t> Action;
  std::optional<std::string> Owner, Status;
  std::optional<int64_t> PercentComplete;
  std::optional<std::string> Stderr;
  std::optional<int64_t> RC;
  std::optional<AnsibleJobIDs> AnsibleJobIds;
  std::optional<std::string> TempFile;

  static constexpr auto JSONFields() {
    return json::Describe(JSON_FIELD(SystemFile, StartTime), JSON_FIELD(SystemFile, ElapsedTime),
                          JSON_FIELD(SystemFile, Action), JSON_FIELD(SystemFile, Owner),
                          JSON_FIELD(SystemFile, Status), JSON_FIELD(SystemFile, PercentComplete),
                          JSON_FIELD(SystemFile, Stderr), JSON_FIELD(SystemFile, RC),
                          JSON_FIELD(SystemFile, AnsibleJobIds), JSON_FIELD(SystemFile, TempFile));
  }
  // Positional like DeviceFile::Of: the list must follow the order in which the members are
  // declared.
  static SystemFile Of(const StatePersisted& p) {
    return {p.StartTime, p.ElapsedTime, p.Action,          p.Owner,        p.Status,
            p.PercentComplete, p.Stderr, p.RC, p.AnsibleJobIds, p.TempFile};
  }
  // Affected is not a key of this form and stays as it is in p.
  void To(StatePersisted& p) && {
    p.StartTime = std::move(StartTime);
    p.ElapsedTime = std::move(ElapsedTime);
    p.Action = Action;
    p.Owner = std::move(Owner);
    p.Status = std::move(Status);
    p.PercentComplete = PercentComplete;
    p.Stderr = std::move(Stderr);
    p.RC = RC;
    p.AnsibleJobIds = std::move(AnsibleJobIds);
    p.TempFile = std::move(TempFile);
  }
};

// A record that was never filled also has no RC, so callers first check that the job file exists.
bool Running(const StatePersisted& p) { return !p.RC.has_value(); }

// A job timestamp ("15-Dec-2026 17:51:47 UTC") in seconds since 1970; none
// when it is not one.
std::optional<int64_t> TimestampSeconds(const std::string& text) {
  static constexpr std::string_view kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
  // used stays 0 unless the whole pattern matches up to and including " UTC", because %n stores
  // the count only when it is reached. The comparison with the text's length then rejects both a
  // missing zone and trailing characters: the 24 characters of "15-Dec-2026 17:51:47 UTC" give 24.
  int day = 0, year = 0, hour = 0, minute = 0, second = 0, used = 0;
  char month[4] = {};
  if (std::sscanf(text.c_str(), "%2d-%3c-%4d %2d:%2d:%2d UTC%n", &day, month, &year, &hour, &minute, &second,
                  &used) != 6 ||
      static_cast<size_t>(used) != text.size())
    return std::nullopt;
  // Month names are three letters each, so a real one starts at a multiple of 3: "Dec" is found at
  // 33 and gives month 11. A match across two names, such as "anF" at 1, is refused.
  const size_t at = kMonths.find(std::string_view(month, 3));
  if (at == std::string_view::npos || at % 3 != 0) return std::nullopt;
  std::tm tm{};
  tm.tm_mday = day;
  tm.tm_mon = static_cast<int>(at / 3);
  tm.tm_year = year - 1900;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm reads the fields as UTC, whatever time zone the host is set to; mktime would shift the
  // result by the local offset.
  return static_cast<int64_t>(timegm(&tm));
}

// When the host started, in seconds since 1970 (the kernel's "btime").
std::optional<int64_t> HostStartSeconds() {
  std::string stat;
  if (file::Read("/proc/stat", stat)) return std::nullopt;
  // The leading newline ties the match to the start of a line. The pattern is 7 characters long,
  // which is the offset added below to reach the digits; strtoll stops at the end of the line.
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
  // Strictly later: a start in the same second as the run's beginning does not count.
  return began && booted && *booted > *began;
}

// mu held: closes the run as failed with `why` appended to Stderr.
void CloseFailedLocked(State& st, const std::string& why) {
  // The 0 is a placeholder. The percent rule holds the value at 99 while RC is absent, so some
  // return code must be there before 100 can be set; the real code follows.
  st.Persisted.RC = 0;
  st.SetPercentCompleteLimitIfNoRC(100);
  st.Persisted.RC = 1;
  st.Persisted.Stderr = st.Persisted.Stderr.value_or("") + " ERROR: " + why;
  st.Persisted.ElapsedTime = global::GetTimestamp();
  (void)st.WriteLocked();
}

// Closes a run after an OS command (mu held; the caller writes): return
// code 0, percent 100 (the percent rule), then the command's return code
// and, when it failed, " ERROR: <its stderr>" appended to Stderr.
void CloseAfterCommandLocked(State& st, const logx::CmdError* cmdErr) {
  // RC goes in before the percent, as the rule would otherwise turn 100 into 99.
  st.Persisted.RC = 0;
  st.SetPercentCompleteLimitIfNoRC(100);
  if (!cmdErr) return;
  st.Persisted.RC = cmdErr->ReturnCode;
  std::string text = st.Persisted.Stderr.value_or("");
  // Only a code above 0 adds text. With a code of 0 or below the code is still stored, and an
  // absent Stderr becomes an empty string.
  if (cmdErr->ReturnCode > 0) text += " ERROR: " + cmdErr->Stderr;
  st.Persisted.Stderr = std::move(text);
}

// The device jobs' closing of a run found open at start-up (mu held).
void CloseOpenDeviceRunLocked(State& st, const Error& err) {
  const StatePersisted& p = st.Persisted;
  // This is checked first because after a failed read the record is the blank one AddLocked put
  // there, which the test below would take for an ordinary open run. The damaged file is
  // overwritten with a finished, failed record, so the job does not look open again.
  if (err) {
    // A damaged record says nothing about how its run ended: failed.
    logx::Error.Printf("Job file damaged at API restart, job:%s, error:%v", st.ID, err);
    st.Persisted = StatePersisted{};
    st.Persisted.PercentComplete = 100;
    st.Persisted.RC = 1;
    st.Persisted.Status = "Job file unreadable at API restart: " + err.Message();
    (void)st.WriteLocked();
    return;
  }
  // Leaves a run alone when it has a return code and its percent is 100 or absent. A record with
  // RC 0 but percent 40 still counts as open and is closed below.
  if (!(p.PercentComplete && *p.PercentComplete != 100) && p.RC) return;
  // Work that restarts the host leaves its run open on purpose: it is done
  // when the host has started since the run began. Any other run found open
  // was cut short when the service stopped.
  const bool restartsHost = !st.restored && !st.ErrorNotCompleteAtStart;
  // For example, a run begun at 1000 with a host start at 1060 ends with RC 0. If only the service
  // restarted, the host start is still before 1000 and the run ends as failed. An unreadable time
  // also ends as failed.
  if (restartsHost && HostStartedSince(p.StartTime)) {
    logx::Debug.Printf("Job not complete at API restart, job:%+v", st.ID);
    st.Persisted.PercentComplete = 100;
    st.Persisted.RC = 0;
  } else {
    logx::Error.Printf("Job not complete at API restart, job:%+v", st.ID);
    st.Persisted.PercentComplete = 100;
    st.Persisted.RC = 1;
    if (st.ErrorNotCompleteAtStart) st.Persisted.Status = std::string(kNotCompleteAtRestart);
    st.Persisted.Stderr = st.Persisted.Stderr.value_or("") + " ERROR: " + std::string(kStoppedBeforeFinished);
  }
  (void)st.WriteLocked();
}

// The system jobs' closing of a run found open at start-up (mu held).
void CloseOpenSystemRunLocked(State& st, const Error& err) {
  StatePersisted& p = st.Persisted;
  // An error here means the file could not be read at all, and the record is then left untouched.
  // Otherwise the run is open when RC is absent or a percent other than 100 is present.
  if (err || !((p.PercentComplete && *p.PercentComplete != 100) || !p.RC)) return;
  // The previous process stopped under this run: its work is gone.
  p.PercentComplete = 100;
  if (st.ErrorNotCompleteAtStart) {
    logx::Error.Printf("Job not complete at API restart, systemjob:%+v", st.ID);
    p.RC = 1;
    // The earlier status is kept behind the prefix, so it still shows how far the run had come.
    p.Status = std::string(kSystemNotCompleteAtRestart) + p.Status.value_or("");
  } else {
    logx::Debug.Printf("Job not complete at API restart, systemjob:%+v", st.ID);
    p.RC = 0;
  }
  // Must come before the write: it clears TempFile in the record, and the file would otherwise go
  // on naming a path that has been removed.
  st.DeleteTempFile();
  (void)st.WriteLocked();
}

// The built-in "Reboot" and "Shutdown" of the system jobs until start-up
// installs the device-level operations: nothing here acts on the host.
int NotPerformed(const char* what) {
  logx::Error.Printf("%s is not performed: no operation is installed", what);
  // A status outside 2xx makes Start close the run as failed, so the record does not stay open for
  // work that never began.
  return 501;
}

}  // namespace

// ---------------------------------------------------------------------------
// State

State::State(const State& o)
    : ActionToSystemState(o.ActionToSystemState),
      BlocksJobs(o.BlocksJobs),
      ErrorNotCompleteAtStart(o.ErrorNotCompleteAtStart),
      start(o.start),
      proxied(o.proxied),
      FilePath(o.FilePath),
      Prototype(o.Prototype),
      StatusFilePath(o.StatusFilePath),
      StatusUpdate(o.StatusUpdate),
      ID(o.ID),
      restored(o.restored),
      registry(o.registry) {}

// mu is not recursive: code that already holds it must call WriteLocked, or it would block on
// itself. The same holds for Read and ReadLocked.
Error State::Write() {
  std::lock_guard lk(mu);
  return WriteLocked();
}

namespace {

// A firmware update or activation, of the device or of one of its
// enclosures, or of a group.
bool FirmwareJob(std::string_view id) {
  return id.starts_with("Firmware") || id.find("FWUpdate") != std::string_view::npos;
}

}  // namespace

Error State::WriteLocked() {
  // Reports success without touching the disk, so a template has no file through this path and the
  // blocking check passes over it.
  if (Prototype) return {};
  // A firmware run that ends may have changed what devices report of
  // themselves (their revision): the kept identity reads go.
  if (!Persisted.RC) {
    // A record without RC means a run is going on, so the next end is noted afresh. Later writes
    // of a finished record find endNoted_ set and do not renew the identities again.
    endNoted_ = false;
  } else if (!endNoted_) {
    endNoted_ = true;
    if (FirmwareJob(ID)) logx::RenewDeviceIdentities();
  }
  if (SystemForm(registry))
    return WriteRecordFile(FilePath, json::Marshal(SystemFile::Of(Persisted)), registry->options().noun, 0600);
  return WriteRecordFile(FilePath, json::Marshal(DeviceFile::Of(Persisted)), "job");
}

std::pair<bool, Error> State::Read() {
  std::lock_guard lk(mu);
  return ReadLocked();
}

std::pair<bool, Error> State::ReadLocked() {
  const bool system = SystemForm(registry);
  const std::string_view noun = registry ? registry->options().noun : "job";
  std::string text;
  // No file is not an error: the caller gets (false, none) and the record keeps its values, so
  // exists must be tested before the record is used.
  if (auto [exists, err] = ReadRecordFile(FilePath, text, noun); !exists || err) return {exists, err};
  // Decoded into a copy first: a damaged file leaves the record as it was.
  Error err;
  if (system) {
    // The job-ID table is taken as the file holds it, not merged into.
    SystemFile next = SystemFile::Of(Persisted);
    next.AnsibleJobIds.reset();
    if (!(err = json::Unmarshal(text, next))) std::move(next).To(Persisted);
  } else {
    DeviceFile next = DeviceFile::Of(Persisted);
    if (!(err = json::Unmarshal(text, next))) std::move(next).To(Persisted);
  }
  if (!err) return {true, {}};
  logx::Error.Printf("Error reading %s data:%v", noun, err);
  // A system job's file that does not decode still counts as read.
  return {true, system ? Error() : err};
}

Error State::Delete() {
  std::lock_guard lk(mu);
  return DeleteRecordFile(FilePath, registry ? registry->options().noun : "job");
}

void State::SetPercentCompleteLimitIfNoRC(std::optional<int64_t> pc) {
  // An absent percent is never filled in here. InitializeLocked starts each run at 0 for that
  // reason, and once a call has cleared the percent, later calls have no effect until something
  // sets it directly.
  if (!Persisted.PercentComplete) return;
  Persisted.PercentComplete = pc;
  // For example, 100 on a run without RC is stored as 99, while the same call after RC is set
  // stores 100.
  if (Persisted.PercentComplete && *Persisted.PercentComplete >= 100 && !Persisted.RC) {
    logx::Info.Print("PercentComplete being set to 99 as RC == nil");
    Persisted.PercentComplete = 99;
  }
}

Error State::UpdatePersistentState(std::optional<int64_t> action, const std::optional<std::string>& owner,
                                   const std::optional<std::string>& status, std::optional<int64_t> percentComplete,
                                   const std::optional<std::string>& stderrText, std::optional<int64_t> rc,
                                   const std::optional<AnsibleJobIDs>& ansibleJobIds,
                                   const std::optional<std::string>& tempFile) {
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
    // mapMutex is taken inside mu. Code holding mapMutex must not then ask for mu, or the two
    // could wait for each other.
    std::lock_guard mk(mapMutex);
    p.AnsibleJobIds = ansibleJobIds;
  }
  p.TempFile = tempFile;
  return WriteLocked();
}

void State::InitAnsibleJobIds() {
  std::lock_guard lk(mapMutex);
  Persisted.AnsibleJobIds = AnsibleJobIDs{};
}

void State::SetAnsibleJobIds(AnsibleJobIDs ids) {
  std::lock_guard lk(mapMutex);
  Persisted.AnsibleJobIds = std::move(ids);
}

// Returns a copy, so the caller can walk it without a lock; changes to it do not reach the record.
// A record without a table gives an empty map.
AnsibleJobIDs State::GetAnsibleJobIdsMap() {
  std::lock_guard lk(mapMutex);
  return Persisted.AnsibleJobIds.value_or(AnsibleJobIDs{});
}

void State::DeleteTempFile() {
  if (!Persisted.TempFile || Persisted.TempFile->empty()) return;
  // A file that is already gone counts as removed. Other failures are logged, and the path is
  // forgotten in either case.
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

namespace {

// The two job registries of the process and the delay before a job starts.
struct Registries {
  Registry devices{{.form = Form::Device, .suffix = kJobFileSuffix, .noun = "job"}};
  Registry systems{{.form = Form::System, .suffix = kSystemJobFileSuffix, .noun = "systemjob"}};
  std::atomic<int64_t> startDelayMs{15000};
};
Registries& Registered() {
  // Built on first use, which the language makes thread-safe, and never destroyed, so work still
  // running while the process exits does not meet a destroyed registry.
  static auto* k = new Registries();
  return *k;
}

}  // namespace

Registry& Devices() { return Registered().devices; }

Registry& Systems() { return Registered().systems; }

std::chrono::milliseconds StartDelay() { return std::chrono::milliseconds(Registered().startDelayMs.load()); }
void SetStartDelay(std::chrono::milliseconds d) { Registered().startDelayMs.store(d.count()); }

double Registry::TimeoutMultiplier() const { return multiplier_.load(); }

Error Registry::CreatePersistentDirectory() {
  Error err = MakeJobDirectory(dir_);
  if (err) logx::Error.Printf("Error creating directory for %ss:%v", opt_.noun, err);
  return err;
}

void Registry::Reset() {
  std::unique_lock lk(mu_);
  all_.clear();
}

StatePtr Registry::FindLocked(std::string_view id) const {
  // The first match in registration order wins. The comparison ignores letter case, unlike the
  // prefix tests in BlockerLocked and TemplateOfLocked.
  for (const auto& st : all_)
    if (http::EqualFold(st->ID, id)) return st;
  return nullptr;
}

StatePtr Registry::FindOrLog(const std::string& id, const logx::Logger& level) {
  StatePtr st;
  {
    std::shared_lock lk(mu_);
    // The shared pointer keeps the State alive after the lock is released, even if Reset or Adopt
    // drops it from the list.
    st = FindLocked(id);
  }
  if (!st) level.Printf("No State found for id:%s", id);
  return st;
}

StatePtr Registry::FindState(const std::string& id) {
  StatePtr st;
  {
    std::shared_lock lk(mu_);
    st = FindLocked(id);
  }
  if (!st) logx::Debug.Printf("Did not find existing state:%s", id);
  return st;
}

std::vector<StatePtr> Registry::States() {
  std::shared_lock lk(mu_);
  return all_;
}

void Registry::AddState(StatePtr st, bool initializing) {
  std::unique_lock lk(mu_);
  AddLocked(std::move(st), initializing);
}

void Registry::AddLocked(StatePtr st, bool initializing) {
  for (const char* builtin : {"Reboot", "Shutdown"})
    if (StatePtr b = FindLocked(builtin)) b->BlocksJobs.push_back(st->ID);

  // Must be set before ReadLocked, which picks the keys to decode from the registry's form.
  st->registry = this;
  std::lock_guard slk(st->mu);
  // Starts from a blank record so that nothing the State held before mixes with what its file
  // says.
  st->Persisted = StatePersisted{};
  auto [exists, err] = st->ReadLocked();
  if (initializing && exists) {
    if (opt_.form == Form::System)
      CloseOpenSystemRunLocked(*st, err);
    else
      CloseOpenDeviceRunLocked(*st, err);
  }
  // The guard on st->mu refers to the State, not to this pointer. The list now owns the State, so
  // the mutex still exists when the guard lets go.
  all_.push_back(std::move(st));
}

StatePtr Registry::Adopt(StatePtr kind) {
  std::unique_lock lk(mu_);
  for (StatePtr& st : all_) {
    if (!http::EqualFold(st->ID, kind->ID)) continue;
    // A State that came with its own hooks wins, and the caller's kind is dropped. Callers must go
    // on with the returned pointer, not with the one they passed in.
    if (!st->restored) return st;
    {
      // scoped_lock takes the two locks without risk of deadlock, whatever order another thread
      // takes them in.
      std::scoped_lock both(st->mu, kind->mu);
      kind->ID = st->ID;
      kind->FilePath = st->FilePath;
      // The record is carried over so that a finished run's result survives the change of State.
      kind->Persisted = st->Persisted;
    }
    kind->registry = this;
    // The built-in kinds already list the ID in their block lists.
    st = kind;
    return kind;
  }
  AddLocked(kind, false);
  return kind;
}

StatePtr Registry::TemplateOfLocked(const std::string& id) const {
  StatePtr best;
  for (const auto& st : all_)
    if (st->Prototype && id.size() > st->ID.size() && id.compare(0, st->ID.size(), st->ID) == 0 &&
        (!best || st->ID.size() > best->ID.size()))
      best = st;
  return best;
}

void Registry::Init(const logx::ExecSource& exs, Launcher& launcher, std::string dir, double timeoutMultiplier,
                    std::vector<StatePtr> kinds) {
  exs_ = exs;
  launcher_ = &launcher;
  // Zero or a negative value leaves the multiplier as it was, which is 1.0 in a new registry.
  if (timeoutMultiplier > 0) multiplier_.store(timeoutMultiplier);
  dir_ = std::move(dir);
  (void)CreatePersistentDirectory();

  auto reboot = std::make_shared<State>();
  // FilePath holds just the bare name here, as in the given kinds. The loop below turns it into a
  // full path, for example "Reboot" into "Reboot.systemjob.json" inside dir_ for the system jobs.
  reboot->ID = reboot->FilePath = "Reboot";
  auto shutdown = std::make_shared<State>();
  shutdown->ID = shutdown->FilePath = "Shutdown";
  if (opt_.form == Form::System) {
    reboot->start = [](const Args&) { return NotPerformed("Reboot"); };
    shutdown->start = [](const Args&) { return NotPerformed("Shutdown"); };
  } else {
    reboot->start = Reboot;
    shutdown->start = Shutdown;
  }
  kinds.push_back(reboot);
  kinds.push_back(shutdown);
  for (auto& st : kinds) {
    st->FilePath = global::JoinPath(dir_, st->FilePath + std::string(opt_.suffix));
    AddState(st, true);
  }

  auto [found, err] = ScanJobFiles(dir_, opt_.suffix);
  if (err) {
    logx::Error.Printf("Error getting file list, error: %+v", err);
    // The kinds registered above stay in place; only the jobs known from files alone are missing.
    return;
  }
  for (const auto& [name, id] : found) {
    // FindState takes the registry lock itself, so this check has to come before the exclusive
    // lock below.
    if (FindState(id)) {
      logx::Debug.Printf("Not duplicating Job for: %+v", id);
      continue;
    }
    auto st = std::make_shared<State>();
    st->ID = id;
    st->FilePath = global::JoinPath(dir_, name);
    // Set before AddLocked, whose closing step reads it: a device run known only from its file is
    // not taken for a host restart and ends as failed.
    st->restored = true;
    logx::Debug.Printf("Adding Job from file: %+v", id);
    std::unique_lock lk(mu_);
    if (opt_.form == Form::System) {
      // A group operation's run that the stop cut short is judged like its
      // template's own runs; a run of no known kind never reads as a success.
      StatePtr tmpl = TemplateOfLocked(id);
      // Also needed before AddLocked, as the flag decides between RC 1 and RC 0 when the run is
      // closed.
      st->ErrorNotCompleteAtStart = tmpl ? tmpl->ErrorNotCompleteAtStart : true;
    }
    AddLocked(st, true);
    // AddLocked has released st->mu by now, so it can be taken again. The percent changes in
    // memory only; nothing is written here.
    std::lock_guard slk(st->mu);
    st->Persisted.PercentComplete = 100;
  }
}

StatePtr Registry::BlockerLocked(const std::string& jobName) {
  for (const auto& st : all_) {
    std::vector<std::string> blocks;
    {
      std::lock_guard lk(st->mu);
      // Reads the file of every State it passes, each under its own mu. The caller must therefore
      // hold the registry lock but no State's mu.
      auto [exists, err] = st->ReadLocked();
      if (!exists || err || !Running(st->Persisted)) continue;
      blocks = st->BlocksJobs;
    }
    for (const auto& prefix : blocks)
      if (jobName.compare(0, prefix.size(), prefix) == 0) {
        if (opt_.form == Form::System)
          logx::Warning.Printf("Starting systemjob %s is blocked by running systemjob %s", jobName, st->ID);
        else
          logx::Warning.Printf("Starting this job %s is blocked by currently running job %s", jobName, st->ID);
        return st;
      }
  }
  return nullptr;
}

bool Registry::Blocked(const std::string& jobName) {
  std::shared_lock lk(mu_);
  return BlockerLocked(jobName) != nullptr;
}

bool Registry::SameOwner(const std::string& owner) {
  std::shared_lock lk(mu_);
  for (const auto& st : all_) {
    std::lock_guard slk(st->mu);
    auto [exists, err] = st->ReadLocked();
    // Finished runs keep their Owner in the file, so only records without RC are compared.
    if (!exists || err || !Running(st->Persisted)) continue;
    if (st->Persisted.Owner && *st->Persisted.Owner == owner) return true;
  }
  return false;
}

std::string Registry::JobFilePath(const std::string& id, const State* kind) const {
  std::string dir = dir_;
  if (kind && !kind->FilePath.empty()) {
    const size_t slash = kind->FilePath.rfind('/');
    // The directory comes from the kind's own path: a kind at "/d/K.job.json" places job "X" at
    // "/d/X.job.json". A path without a slash gives just the file name.
    dir = slash == std::string::npos ? std::string() : kind->FilePath.substr(0, slash);
  }
  const std::string name = id + std::string(opt_.suffix);
  return dir.empty() ? name : global::JoinPath(dir, name);
}

StatePtr Registry::NewJob(const std::string& id, const State* kind) const {
  auto st = std::make_shared<State>();
  st->ID = id;
  st->FilePath = JobFilePath(id, kind);
  st->BlocksJobs = {id};
  st->ErrorNotCompleteAtStart = kind && kind->ErrorNotCompleteAtStart;
  st->registry = this;
  return st;
}

StatePtr Registry::Clone(const State& tmpl, const std::string& n) const {
  auto st = std::make_shared<State>(tmpl);
  // The copy constructor brings the template flag along. Left set, WriteLocked would skip every
  // write and the run would have no file.
  st->Prototype = false;
  st->BlocksJobs.clear();
  st->ID = tmpl.ID + n;
  const size_t slash = tmpl.FilePath.rfind('/');
  const std::string dir = slash == std::string::npos ? dir_ : tmpl.FilePath.substr(0, slash);
  st->FilePath = global::JoinPath(dir, st->ID + std::string(opt_.suffix));
  st->registry = this;
  return st;
}

Error Registry::InitializeLocked(State& st, const std::optional<std::string>& owner) {
  const std::string now = global::GetTimestamp();
  st.Persisted = StatePersisted{};
  // Zero rather than absent, because the percent rule ignores updates on a record without a
  // percent.
  st.Persisted.PercentComplete = 0;
  st.Persisted.StartTime = now;
  st.Persisted.ElapsedTime = now;
  if (owner) st.Persisted.Owner = *owner;
  // Takes mapMutex while mu is held, in the order the locks require.
  st.InitAnsibleJobIds();
  Error err = st.WriteLocked();
  logx::Info.Printf("Initialize state for %s ID: %s.", opt_.noun, st.ID);
  return err;
}

Error Registry::InitializeState(State& st, const std::optional<std::string>& owner) {
  std::lock_guard lk(st.mu);
  return InitializeLocked(st, owner);
}

Started Registry::Start(State& st, const std::optional<std::string>& owner, const std::function<int()>& hook) {
  Started out;
  {
    // Exclusive: two starts never both pass the check.
    std::unique_lock lk(mu_);
    // Checked before st.mu is taken, because BlockerLocked locks every registered State in turn,
    // this one included, and the mutex is not recursive.
    if (BlockerLocked(st.ID)) {
      out.blocked = true;
      return out;
    }
    std::lock_guard slk(st.mu);
    if (Error err = InitializeLocked(st, owner)) {
      out.err = err;
      return out;
    }
  }
  // Both locks are released by now, so the hook can call registry methods that take them. Without
  // a hook the status is 501, and the run just recorded is closed as failed.
  out.status = hook ? hook() : 501;
  // 202 leaves the run open for its work to finish; 409 closes it. The hook's status goes back to
  // the caller unchanged in both cases.
  if (out.status != 0 && (out.status < 200 || out.status > 299)) {
    std::lock_guard slk(st.mu);
    CloseFailedLocked(st, "the operation was not started (HTTP status " + std::to_string(out.status) + ")");
  }
  return out;
}

Started Registry::AddAndStart(StatePtr st, const std::optional<std::string>& owner) {
  Started out;
  std::unique_lock lk(mu_);
  if (BlockerLocked(st->ID)) {
    out.blocked = true;
    return out;
  }
  // Set before the first write, since the form decides the keys and mode of the file.
  st->registry = this;
  {
    std::lock_guard slk(st->mu);
    // Comes before the State enters the list, so a failed write leaves the registry as it was.
    if (Error err = InitializeLocked(*st, owner)) {
      out.err = err;
      return out;
    }
  }
  // Does by hand the part of AddLocked that is needed here. AddLocked itself would clear the
  // record just made and read it back from the file.
  for (const char* builtin : {"Reboot", "Shutdown"})
    if (StatePtr b = FindLocked(builtin)) b->BlocksJobs.push_back(st->ID);
  all_.push_back(std::move(st));
  return out;
}

void Registry::Run(const std::string& jobID, std::function<void(const Work&)> body) {
  // Without a launcher the body would never run, so the run is closed at once instead of staying
  // open and blocking other jobs.
  if (!launcher_) {
    logx::Error.Printf("Job %s not run: the %s registry has no launcher.", jobID, opt_.noun);
    CloseIfOpen(jobID);
    return;
  }
  launcher_->Run(jobID, std::move(body), [this](const std::string& id) { CloseIfOpen(id); });
}

void Registry::UpdateState(const std::string& id, std::optional<int64_t> action, std::optional<int64_t> pc,
                           std::optional<std::string> status) {
  StatePtr st = FindOrLog(id, logx::Debug);
  if (!st) return;
  std::lock_guard lk(st->mu);
  // Action and Status are replaced even when none is given, which clears them. To change the
  // percent alone, use UpdateStatePercentComplete.
  st->Persisted.Action = action;
  st->SetPercentCompleteLimitIfNoRC(pc);
  st->Persisted.Status = std::move(status);
  (void)st->WriteLocked();
  logx::Debug.Printf("Updated state ID:%s", id);
}

void Registry::UpdateStatePercentComplete(const std::string& id, std::optional<int64_t> pc) {
  StatePtr st = FindOrLog(id, logx::Debug);
  if (!st) return;
  std::lock_guard lk(st->mu);
  st->SetPercentCompleteLimitIfNoRC(pc);
  (void)st->WriteLocked();
}

void Registry::UpdateStateCmdErr(const std::string& id, const logx::CmdError* cmdErr) {
  StatePtr st = FindOrLog(id, logx::Debug);
  if (!st) return;
  std::lock_guard lk(st->mu);
  CloseAfterCommandLocked(*st, cmdErr);
  (void)st->WriteLocked();
}

void Registry::UpdateStateErr(const std::string& id, const std::optional<std::string>& owner, const Error& err) {
  StatePtr st = FindOrLog(id, logx::Debug);
  if (!st) return;
  std::lock_guard lk(st->mu);
  if (owner) st->Persisted.Owner = *owner;
  // The return code is present before the percent is set, so 100 is not held at 99; a failure then
  // replaces it with 1.
  st->Persisted.RC = 0;
  st->SetPercentCompleteLimitIfNoRC(100);
  if (err) {
    st->Persisted.RC = 1;
    st->Persisted.Stderr = st->Persisted.Stderr.value_or("") + " ERROR: " + err.Message();
  }
  st->Persisted.ElapsedTime = global::GetTimestamp();
  (void)st->WriteLocked();
}

void Registry::CloseIfOpen(const std::string& id) {
  StatePtr st = FindOrLog(id, logx::Debug);
  if (!st) return;
  std::lock_guard lk(st->mu);
  auto [exists, err] = st->ReadLocked();
  // The work may have closed its own run already, and the fresh read shows that. A finished result
  // is never overwritten here.
  if (!exists || err || st->Persisted.RC) return;
  const bool system = opt_.form == Form::System;
  logx::Error.Printf("%s %s closed: the service stopped before it finished.", system ? "Systemjob" : "Job", id);
  // A device run without a percent stays without one, while a system run is given 100 in either
  // case.
  if (system || st->Persisted.PercentComplete) st->Persisted.PercentComplete = 100;
  st->Persisted.RC = 1;
  st->Persisted.Stderr = st->Persisted.Stderr.value_or("") + " ERROR: " + std::string(kStoppedBeforeFinished);
  if (system) st->Persisted.ElapsedTime = global::GetTimestamp();
  st->DeleteTempFile();
  (void)st->WriteLocked();
}

std::optional<FileStatus> Registry::ReadFileStatus(const std::string& id) {
  const logx::Logger& level = opt_.form == Form::System ? logx::Info : logx::Debug;
  StatePtr st = FindOrLog(id, level);
  if (!st) return std::nullopt;
  return ReadStatusFile(st->StatusFilePath, level);
}

bool Registry::UpdateFromFileStatus(const std::string& id) {
  auto fs = ReadFileStatus(id);
  if (!fs) return false;
  StatePtr st = FindOrLog(id, logx::Debug);
  if (!st) return false;
  std::lock_guard lk(st->mu);
  // With no RC yet, a progress of 100 in the status file is stored as 99; the run reaches 100 only
  // when its work sets a return code.
  st->SetPercentCompleteLimitIfNoRC(fs->Progress);
  st->Persisted.Status = fs->Status;
  (void)st->WriteLocked();
  return true;
}

void AskStatusHook(State& st) {
  if (!st.StatusUpdate) return;
  // Called before mu is taken, as hooks such as UpdateFromFileStatus lock the same State. When the
  // hook returns false, the record is adjusted from what it already holds.
  if (st.StatusUpdate(st.ID)) return;
  std::lock_guard lk(st.mu);
  StatePersisted& p = st.Persisted;
  if (p.RC) {
    p.PercentComplete = 100;
    // A finished run keeps a status of its own; only an absent one or the not-started text is
    // replaced.
    if (!p.Status || *p.Status == kNotStarted) p.Status = "Completed.";
    (void)st.WriteLocked();
  } else if (!p.PercentComplete && !p.Status) {
    p.PercentComplete = 0;
    p.Status = std::string(kNotStarted);
    (void)st.WriteLocked();
  }
}

bool Registry::ActionFromFileStatus(const std::string& id) {
  auto fs = ReadFileStatus(id);
  if (!fs) return false;
  StatePtr st = FindOrLog(id, logx::Debug);
  if (!st) return false;
  std::lock_guard lk(st->mu);
  // Without an action in the status file the stored Action is kept, but the record is still
  // written and the hook still answers true.
  if (fs->Action) st->Persisted.Action = fs->Action->find("reboot") != std::string::npos ? 4 : 3;
  (void)st->WriteLocked();
  return true;
}

}  // namespace veltrane::job
