/*
 * Starts group actions as Ansible playbooks and turns their progress into the stored state of a
 * job. The action hooks find the job and hand the work to a launcher task. The launch of a Redfish
 * update records an Ansible job ID for each host, and the status hooks and the monitor then poll
 * these through a replaceable StatusSource. Polling runs without the state's lock, and the status
 * passes look at the return code again under the lock before they write, because more than one
 * path can reach the end of the same job. A set return code means closed.
 */
#include "tmq/groupops.h"

#include <re2/re2.h>

#include <algorithm>
#include <mutex>

#include "global/settings.h"
#include "job/launcher.h"
#include "libs/logx/log.h"
#include "platform/json/dump.h"
#include "tmq/device.h"

namespace veltrane::tmq {

using Json = nlohmann::json;

namespace {

std::mutex sourceMu;
StatusSource source;

StatusSource DefaultSource() {
  return {.asyncStatus = tmq_ansible::GetAnsibleAsyncStatus,
          .simpleUpdateStatus = tmq_ansible::GetSimpleUpdateStatus,
          .draltJobStatus = tmq_ansible::GetDRALTJobStatus};
}

// Works on a copy, so status queries, which may take long, run without sourceMu, and a caller
// keeps the functions it was given when SetStatusSource is called meanwhile. A function left empty
// is replaced by the default, so it is enough to set just one, or none.
StatusSource Source() {
  std::lock_guard lk(sourceMu);
  StatusSource s = source;
  const StatusSource d = DefaultSource();
  if (!s.asyncStatus) s.asyncStatus = d.asyncStatus;
  if (!s.simpleUpdateStatus) s.simpleUpdateStatus = d.simpleUpdateStatus;
  if (!s.draltJobStatus) s.draltJobStatus = d.draltJobStatus;
  return s;
}

std::string Message(const std::string& prefix, const std::string& host, const std::string& text, int64_t code,
                    int64_t errorCode, int64_t percent) {
  return global::GenerateStatusMessage(prefix, host, text, code, errorCode, percent);
}

// A result member as message text: a text as it is, anything else as JSON.

// The host's texts that make messages: its standard error and output when
// not empty, its "msg" when set.
std::vector<std::string> HostTexts(const Json& raw) {
  std::vector<std::string> out;
  if (!raw.is_object()) return out;
  for (const char* key : {"stderr", "stdout"}) {
    auto it = raw.find(key);
    if (it != raw.end() && it->is_string() && !it->get<std::string>().empty()) out.push_back(it->get<std::string>());
  }
  if (auto it = raw.find("msg"); it != raw.end() && !it->is_null()) out.push_back(json::Text(*it));
  return out;
}

std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "|" : "") + parts[i];
  return out;
}

// Copies the IDs under the lock so that callers can poll without holding it. Hosts with a null ID
// are left out and so are not followed.
std::map<std::string, std::string> JobIDs(job::State& st) {
  std::lock_guard lk(st.mu);
  std::map<std::string, std::string> out;
  for (const auto& [host, id] : st.GetAnsibleJobIdsMap())
    if (id) out[host] = *id;
  return out;
}

int64_t ReturnCode(bool allPassed, bool allFailed) { return allPassed ? 0 : allFailed ? 1 : 2; }

// Starts `work` for job `st` on a launcher thread.
void RunForJob(const job::StatePtr& st, std::function<void()> work) {
  job::Systems().Run(
      st->ID, [work = std::move(work)](const job::Work&) { work(); });
}

// The common start of the three action hooks: the job, its logs, the
// resolver flush and the inventory of its group.
job::StatePtr StartHook(const std::string& hook, const std::string& jobId, std::string& inventory) {
  job::StatePtr st = job::Systems().FindState(jobId);
  if (!st) {
    logx::Error.Printf("%s: no systemjob %s", hook, jobId);
    return nullptr;
  }
  const auto p = st->Snapshot();
  logx::Debug.Printf("%s: StatePersisted.Action: %+v", hook, p.Action ? std::to_string(*p.Action) : "<nil>");
  logx::Debug.Printf("%s: startTime: %+v", hook, global::GetTimestamp());
  FlushDnsCache();
  inventory = global::GetInventoryFilePathForGroupOperation(GetGroupIdFromState(*st));
  return st;
}

}  // namespace

void SetStatusSource(StatusSource s) {
  std::lock_guard lk(sourceMu);
  source = std::move(s);
}

void ResetStatusSource() { SetStatusSource(DefaultSource()); }

StatusSource CurrentStatusSource() { return Source(); }

// Takes the last path segment of the job's owner. For "/v1/Groups/7/?a=b/c" the query goes first,
// since its slash would otherwise count as the last one; then the trailing slash goes, which would
// leave the segment empty; "7" remains. No owner gives an empty ID.
std::string GetGroupIdFromState(job::State& st) {
  std::string owner = st.Snapshot().Owner.value_or("");
  logx::Debug.Printf("getGroupIdFromState: ownerTemp: %+v", owner);
  if (const size_t q = owner.find_first_of("?#"); q != std::string::npos) owner.resize(q);
  while (!owner.empty() && owner.back() == '/') owner.pop_back();
  const size_t slash = owner.rfind('/');
  std::string id = slash == std::string::npos ? owner : owner.substr(slash + 1);
  logx::Debug.Printf("getGroupIdFromState: groupID: %+v", id);
  return id;
}

// Best effort: a failure is only logged, and the callers go on.
void FlushDnsCache() {
  auto [out, err] = Runner().LoggedExec({"sudo", "systemd-resolve", "--flush-caches"});
  if (err.ReturnCode != 0) logx::Debug.Printf("Resolver cache not flushed: %s", err.Stderr);
}

int GroupOperationLEDIndicator(const std::string& jobId, int indicatorStatus) {
  const std::string word = indicatorStatus == 2 ? "On" : indicatorStatus == 4 ? "Off" : "";
  std::string inventory;
  job::StatePtr st = StartHook("GroupOperationLEDIndicator", jobId, inventory);
  if (!st) return 500;
  // The task holds its own copies of st, inventory and word, as the hook returns 202 without
  // waiting for the work.
  RunForJob(st, [st, inventory, word] { tmq_ansible::SetLEDIndicator("", inventory, word, *st); });
  return 202;
}

int GroupOperationPowerMode(const std::string& jobId, int powerMode) {
  const std::string word = powerMode == 2 ? "Normal" : powerMode == 4 ? "Low" : "";
  std::string inventory;
  job::StatePtr st = StartHook("GroupOperationPowerMode", jobId, inventory);
  if (!st) return 500;
  RunForJob(st, [st, inventory, word] { tmq_ansible::SetPowerMode("", inventory, word, *st); });
  return 202;
}

int GroupOperationReset(const std::string& jobId) {
  std::string inventory;
  job::StatePtr st = StartHook("GroupOperationReset", jobId, inventory);
  if (!st) return 500;
  RunForJob(st, [st, inventory] { tmq_ansible::Reset("", inventory, *st); });
  return 202;
}

// Returns false only for an unknown job; failed queries and unfinished hosts still give true.
bool GroupOperationRFGenericStatus(const std::string& id) {
  job::StatePtr st = job::Systems().FindState(id);
  if (!st) {
    logx::Info.Printf("Job ID %s does not exist!", id);
    return false;
  }
  if (st->Snapshot().RC) {
    logx::Debug.Printf("Job ID %s already complete.", id);
    return true;
  }
  const auto ids = JobIDs(*st);
  // No Ansible jobs to follow: the playbook run closes the job when it ends.
  if (ids.empty()) return true;
  FlushDnsCache();
  const StatusSource src = Source();
  int succeeded = 0, failed = 0;
  bool allPassed = true, allFailed = true;
  std::vector<std::string> messages;
  for (const auto& [host, jid] : ids) {
    auto [s, err] = src.asyncStatus(jid);
    // A host whose status cannot be read counts as neither succeeded nor failed, which keeps the
    // percent counted in this pass below 100.
    if (err) {
      logx::Error.Printf("%s: Unable to obtain async stats for job id %s: %s", "FAILED", jid, err.Message());
      continue;
    }
    std::string prefix;
    int64_t code = kStatusCodeSuccess;
    if (s.IsFailed()) {
      logx::Info.Printf("Ansible job status is FAILED for job %s", jid);
      prefix = "FAILED";
      code = kStatusCodeFailure;
      ++failed;
      allPassed = false;
    }
    if (s.IsFinishedSuccessfully()) {
      logx::Info.Printf("Ansible job status is SUCCESS for job %s", jid);
      prefix = "SUCCESS";
      code = kStatusCodeSuccess;
      ++succeeded;
    }
    if (s.IsInProgress()) {
      logx::Info.Printf("Ansible job status is IN PROGRESS for job %s", jid);
      prefix = "IN PROGRESS";
      code = kStatusCodeInProgress;
    }
    for (const auto& text : HostTexts(s.raw)) messages.push_back(Message(prefix, host, text, code, 0, 100));
    logx::Debug.Printf("Async status Job ID %s, Hostname: %s %s", jid, host, s.String());
    allPassed = allPassed && s.IsFinishedSuccessfully() && s.IsStarted();
    allFailed = allFailed && s.IsFailed() && s.IsStarted();
  }
  // The share of finished hosts, rounded down: one success and one failure among three give 100 *
  // 2 / 3 = 66. The early return for empty ids keeps the divisor above zero.
  int64_t pc = 100 * (succeeded + failed) / static_cast<int64_t>(ids.size());
  logx::Debug.Printf("groupOperationJobPercentComplete provisionally: %d", pc);

  // The queries ran without the lock, so another path may have closed the job since the snapshot;
  // hence the second look at RC.
  std::lock_guard lk(st->mu);
  job::StatePersisted& p = st->Persisted;
  if (p.RC) return true;  // closed meanwhile
  pc = std::max(pc, p.PercentComplete.value_or(0));
  logx::Debug.Printf("groupOperationJobPercentComplete set to %d", pc);
  p.Stderr = Join(messages);
  p.PercentComplete = pc;
  if (pc == 100) {
    p.RC = ReturnCode(allPassed, allFailed);
    logx::Debug.Printf("Persisted state %d, percent complete %d", *p.RC, pc);
  }
  p.ElapsedTime = global::GetTimestamp();
  (void)st->WriteLocked();
  return true;
}

std::pair<std::map<std::string, tmq_ansible::AsyncStatus>, Error> UpdateAndActivate(
    const std::string& hostSpecifier, const std::string& inventoryFilePath, const std::string& updateImageUri,
    const std::string& updateImageUsername, const std::string& updateImagePassword) {
  Json vars = {{"update_image_uri", updateImageUri}};
  // The credentials are passed just when both name and password are set; with one of them missing
  // the playbook gets no update_creds at all.
  if (!updateImageUsername.empty() && !updateImagePassword.empty())
    vars["update_creds"] = {{"username", updateImageUsername}, {"password", updateImagePassword}};
  return tmq_ansible::ExecuteAnsiblePlaybookAndReturnAsyncStatus(
      "updateAndActivate.yml", hostSpecifier, inventoryFilePath, vars,
      tmq_ansible::RunOptions{.timeLimit = tmq_ansible::ActionTimeLimit()});
}

// Records the job IDs, adds one message for each host, and closes the job if no host got going. An
// empty map counts as all failed, because the flag starts out true. The state is changed but not
// written here: GroupOperationFWUpdate writes it after joining the messages.
void ProcessAsyncAnsibleJobStatus(const std::map<std::string, tmq_ansible::AsyncStatus>& hostMap,
                                  std::vector<std::string>& resourceStatusList, job::State& st) {
  const std::string inventory = global::GetInventoryFilePathForGroupOperation(GetGroupIdFromState(st));
  job::AnsibleJobIDs ids;
  bool allFailed = true;
  for (const auto& [host, s] : hostMap) {
    if (!s.AnsibleJobID.empty()) {
      ids[host] = s.AnsibleJobID;
      logx::Debug.Printf("Hostname %s - ansibile job id is %s", host, s.AnsibleJobID);
    }
    if (s.IsFailed()) {
      auto msg = s.raw.is_object() ? s.raw.find("msg") : s.raw.end();
      const std::string text = s.raw.is_object() && msg != s.raw.end() ? json::Text(*msg) : std::string();
      resourceStatusList.push_back(Message("FAILED", host, text, kStatusCodeFailure, 0, 100));
    } else {
      resourceStatusList.push_back(Message("IN PROGRESS", host, "Job initiated for host", kStatusCodeInProgress, 0, 1));
      allFailed = false;
    }
  }
  std::lock_guard lk(st.mu);
  st.SetAnsibleJobIds(std::move(ids));
  if (allFailed) {
    logx::Warning.Print("All Ansible jobs have failed.");
    tmq_ansible::RemoveInventory(inventory);
    st.Persisted.PercentComplete = 100;
    st.Persisted.ElapsedTime = global::GetTimestamp();
    st.Persisted.RC = 1;
  }
}

// Polls until all hosts have finished, the time is up or the service stops. A round ends at the
// first unfinished host, since the job cannot be complete then. Flags and messages are rebuilt in
// each round, so the one that reaches every host decides the result.
void MonitorAsyncAnsibleJobTilCompletion(const std::string& jobId, std::chrono::milliseconds interval,
                                         const std::function<bool(std::chrono::milliseconds)>& wait) {
  job::StatePtr st = job::Systems().FindState(jobId);
  if (!st) return;
  const auto ids = JobIDs(*st);
  if (ids.empty()) return;  // nothing to follow: the launch closed the job
  const StatusSource src = Source();
  // Six hours, scaled by the registry's multiplier, on the steady clock so that a change of the
  // system time does not move the deadline.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::hours(6) * job::Systems().TimeoutMultiplier());
  bool allPassed = true, allFailed = true;
  for (;;) {
    if (!wait(interval)) return;  // the service stops; the launcher closes the run
    // Taken before the queries, so the round that finds the deadline passed still asks every host
    // once and then ends the loop. Before that, a failed query counts as unfinished and is
    // repeated in the next round.
    const bool last = std::chrono::steady_clock::now() >= deadline;
    allPassed = true;
    allFailed = true;
    std::vector<std::string> messages;
    bool complete = true;
    for (const auto& [host, jid] : ids) {
      auto [s, err] = src.asyncStatus(jid);
      if (err || !s.IsFinished()) {
        logx::Debug.Printf("Job ID %s  for hostname %s is not finished...", jid, host);
        if (!last) {
          complete = false;
          break;
        }
        // Out of time: the member's update counts as failed.
        messages.push_back(Message("FAILED", host, "The firmware update did not finish in time", kStatusCodeFailure,
                                   0, 100));
        // allFailed is left alone: if all hosts run out of time the code is 1, while one success
        // beside one late host clears both flags and gives 2.
        allPassed = false;
        continue;
      }
      std::string prefix;
      int64_t code = kStatusCodeSuccess;
      if (s.IsFinishedSuccessfully()) {
        logx::Debug.Print("The job has finished successfully.");
        prefix = "SUCCESS";
        allFailed = false;
      } else if (s.IsFailed()) {
        logx::Debug.Print("The job has failed");
        prefix = "FAILED";
        code = kStatusCodeFailure;
        allPassed = false;
      }
      for (const auto& text : HostTexts(s.raw)) messages.push_back(Message(prefix, host, text, code, 0, 100));
      logx::Debug.Printf("%s", s.String());
      // Interim results are stored after each finished host, unless the job is already closed. The
      // lock is released before the next host is queried.
      std::lock_guard lk(st->mu);
      if (!st->Persisted.RC) {
        st->Persisted.Stderr = Join(messages);
        (void)st->WriteLocked();
      }
    }
    if (complete) {
      std::lock_guard lk(st->mu);
      // The time-out branch skips the store inside the loop, so the full list is stored here.
      if (last) st->Persisted.Stderr = Join(messages);
      break;
    }
  }
  logx::Debug.Printf("All ansible jobs for system job %s have completed", jobId);
  const std::string inventory = global::GetInventoryFilePathForGroupOperation(GetGroupIdFromState(*st));
  std::lock_guard lk(st->mu);
  // The temporary file goes even if another path has closed the job; the result that path set
  // stays as it is.
  st->DeleteTempFile();
  if (!st->Persisted.RC) {
    tmq_ansible::RemoveInventory(inventory);
    st->Persisted.RC = ReturnCode(allPassed, allFailed);
    st->Persisted.PercentComplete = 100;
    st->Persisted.ElapsedTime = global::GetTimestamp();
  }
  (void)st->WriteLocked();
}

// Runs the monitor as a launcher task under the same job ID. When work.Wait reports that the
// service stops, the monitor ends without closing the job.
void StartMonitorAsyncAnsibleJobTilCompletion(const std::string& jobId, std::chrono::milliseconds interval) {
  job::Systems().Run(
      jobId,
      [jobId, interval](const job::Work& work) {
        MonitorAsyncAnsibleJobTilCompletion(jobId, interval,
                                            [&work](std::chrono::milliseconds d) { return work.Wait(d); });
      });
}

// Asks for each host's Ansible job once. Finished hosts get 100 and their texts as messages; a
// started host still in progress gets no percent here, because GroupOperationRFFWUpdateStatus
// fills it in from the update facts.
FWUpdateStatus GetFWUpdateStatusForRedfishSystemJob(job::State& st) {
  const auto ids = JobIDs(st);
  logx::Debug.Printf("GroupOperationGenericFWUpdatStatus checking %d Ansible jobs", ids.size());
  const StatusSource src = Source();
  FWUpdateStatus out;
  for (const auto& [host, jid] : ids) {
    logx::Debug.Printf("GroupOperationGenericFWUpdateStatus checking job id %s for hostname %s", jid, host);
    auto [s, err] = src.asyncStatus(jid);
    // The 1 pulls down the minimum that UpdateGroupOperationState takes, and the host gets no
    // message in this pass.
    if (err) {
      out.percentCompleteMap[host] = 1;
      logx::Error.Printf("%s: Unable to obtain async stats for job id %s: %s", "FAILED", jid, err.Message());
      continue;
    }
    std::string prefix;
    int64_t code = kStatusCodeSuccess;
    if (s.IsFailed()) {
      logx::Info.Printf("Ansible job status is FAILED for job %s", jid);
      out.percentCompleteMap[host] = 100;
      prefix = "FAILED";
      code = kStatusCodeFailure;
      out.allPassed = false;
    }
    if (s.IsFinishedSuccessfully()) {
      logx::Info.Printf("Ansible job status is SUCCESS for job %s", jid);
      out.percentCompleteMap[host] = 100;
      prefix = "SUCCESS";
      code = kStatusCodeSuccess;
    }
    if (!s.IsStarted()) out.percentCompleteMap[host] = 0;
    if (s.IsInProgress()) {
      logx::Info.Printf("Ansible job status is IN PROGRESS for job %s", jid);
      out.anyInProgress = true;
    } else {
      for (const auto& text : HostTexts(s.raw)) out.messages.push_back(Message(prefix, host, text, code, 0, 100));
      logx::Debug.Printf("Async status Job ID %s, Hostname: %s %s", jid, host, s.String());
    }
    out.allPassed = out.allPassed && s.IsFinishedSuccessfully() && s.IsStarted();
    out.allFailed = out.allFailed && s.IsFailed() && s.IsStarted();
  }
  return out;
}

// Joins two sources for an open job: the state of the Ansible jobs and, only if at least one is in
// progress, the update facts read over the group's inventory.
bool GroupOperationRFFWUpdateStatus(const std::string& id) {
  job::StatePtr st = job::Systems().FindState(id);
  if (!st) {
    logx::Info.Printf("Job ID %s does not exist!", id);
    return false;
  }
  if (st->Snapshot().RC) {
    logx::Debug.Printf("Job ID %s already complete.", id);
    return true;
  }
  FlushDnsCache();
  FWUpdateStatus pass = GetFWUpdateStatusForRedfishSystemJob(*st);
  if (pass.anyInProgress) {
    const std::string inventory = global::GetInventoryFilePathForGroupOperation(GetGroupIdFromState(*st));
    auto [facts, err] = Source().simpleUpdateStatus("", inventory);
    if (err) {
      // This key is not a host: its 1 holds the group's minimum down while the facts cannot be
      // read, and no message is added for it.
      pass.percentCompleteMap["SimpleUpdateStatusFailure"] = 1;
      logx::Error.Printf("%s: Unable to GetSimpleUpdateStatus!  %s", "FAILED", err.Message());
    } else {
      for (const auto& [host, f] : facts) {
        logx::Debug.Printf("Hostname %s, simpleUpdateStatus %s", host, f.String());
        int64_t pc = 5;
        std::string text = "FW Update in progress";
        if (f.Failed) {
          logx::Info.Print("Attempt to get SimpleUpdateStatus failed.");
        } else {
          // A finished host keeps its 100 and its final message; the facts would otherwise put it
          // back to in progress.
          if (auto it = pass.percentCompleteMap.find(host); it != pass.percentCompleteMap.end() && it->second == 100)
            continue;
          // Facts without the update state read as ready (status 0).
          const tmq_ansible::SimpleUpdateStatus sus = f.GetSimpleUpdateStatusRedfishFacts();
          // Every branch stays below 100, because only the end of the Ansible job counts as
          // completion.
          switch (sus.StatusCode) {
            case 0:
              logx::Debug.Print("Ready for firmware update, 5percent complete");
              break;
            case 1:
              // Counts a remaining minute as one percent point, within 6 to 99: 30 minutes left
              // give 70, 0 gives 99 rather than 100, and 200 gives 6, just above the 5 of the
              // ready state.
              pc = std::max<int64_t>(std::min<int64_t>(100 - sus.EstimatedRemainingMinutes, 99), 6);
              break;
            case 2:
              pc = 99;
              text = "FW Activate or Reboot in progress";
              break;
            case 3:
              pc = 99;
              break;
            default:
              logx::Error.Printf("Unknown SimpleUpdateStatus %d", sus.StatusCode);
              pc = 99;
              break;
          }
          logx::Debug.Printf("Percent complete for hostname %s set to %d", host, pc);
        }
        pass.percentCompleteMap[host] = pc;
        pass.messages.push_back(Message("IN PROGRESS", host, text, kStatusCodeInProgress, 0, pc));
      }
    }
  }
  UpdateGroupOperationState(pass.percentCompleteMap, *st, pass.messages, pass.allPassed, pass.allFailed);
  return true;
}

// Merges one pass into the job. The percent is the smallest of the hosts' values but not less than
// the stored one: hosts at 100 and 40 with 55 stored give 55. At 100 the inventory is removed and
// the flags decide the return code, so a caller that must not close the job has to stay below 100.
void UpdateGroupOperationState(const std::map<std::string, int64_t>& percentCompleteMap, job::State& st,
                               const std::vector<std::string>& messages, bool allPassed, bool allFailed) {
  // An empty map gives 0; starting from 100 there would close a job about which the pass learned
  // nothing.
  int64_t pc = percentCompleteMap.empty() ? 0 : 100;
  for (const auto& [host, v] : percentCompleteMap) {
    logx::Debug.Printf("Found percent complete %d for %s", v, host);
    pc = std::min(pc, v);
  }
  logx::Debug.Printf("groupOperationFWJobPercentComplete provisionally: %d", pc);
  const std::string inventory = global::GetInventoryFilePathForGroupOperation(GetGroupIdFromState(st));

  std::lock_guard lk(st.mu);
  job::StatePersisted& p = st.Persisted;
  if (p.RC) return;  // closed: no pass reopens or recloses it
  pc = std::max(pc, p.PercentComplete.value_or(0));
  logx::Debug.Printf("groupOperationFWJobPercentComplete set to %d", pc);
  std::vector<std::string> all;
  // Takes Join apart again: "a|b" gives "a" and "b". An empty text is skipped because it would
  // give one empty entry.
  if (p.Stderr && !p.Stderr->empty()) {
    for (size_t from = 0;;) {
      const size_t bar = p.Stderr->find('|', from);
      all.push_back(p.Stderr->substr(from, bar == std::string::npos ? std::string::npos : bar - from));
      if (bar == std::string::npos) break;
      from = bar + 1;
    }
  }
  // Stored messages come first, so a host's new message replaces its old one, while hosts silent
  // in this pass keep theirs.
  all.insert(all.end(), messages.begin(), messages.end());
  p.Stderr = Join(ConvertMessageListToOnlyIncludeLatestForEachHost(all));
  p.PercentComplete = pc;
  if (pc == 100) {
    tmq_ansible::RemoveInventory(inventory);
    p.RC = ReturnCode(allPassed, allFailed);
  }
  p.ElapsedTime = global::GetTimestamp();
  (void)st.WriteLocked();
}

// Keeps the last message of each host, in the order in which the hosts first appear: messages for
// n1, n2 and n1 again give the second one of n1, then that of n2. Messages in which no host is
// found are dropped.
std::vector<std::string> ConvertMessageListToOnlyIncludeLatestForEachHost(const std::vector<std::string>& messages) {
  // The host is the text between the first colon and the next ", ": "SUCCESS: n1, done" gives
  // "n1". Being static, the pattern is compiled once.
  static const RE2 hostOf(R"(.*?:\s*(.*?)\s*, .*)");
  std::vector<std::string> order;
  std::map<std::string, std::string> latest;
  for (const auto& m : messages) {
    std::string host;
    if (!RE2::PartialMatch(m, hostOf, &host)) continue;
    if (latest.find(host) == latest.end()) order.push_back(host);
    latest[host] = m;
  }
  std::vector<std::string> out;
  out.reserve(order.size());
  for (const auto& h : order) out.push_back(latest[h]);
  return out;
}

}  // namespace veltrane::tmq
