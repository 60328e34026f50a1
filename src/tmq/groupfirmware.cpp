/*
 * Runs a group firmware update along one of two roads. The start hook marks the job as begun, then
 * either launches an asynchronous playbook whose Ansible jobs are followed, or starts two tasks
 * sharing the job state and an unbuffered queue. One of these downloads the image and runs the
 * playbook; the other turns the members' module jobs into percentages and messages. They must meet
 * once on the queue before the job is closed, so that no late pass writes over the result or reads
 * a removed inventory.
 */
#include "tmq/groupfirmware.h"
#include "global/context.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <set>

#include "global/paths.h"
#include "global/scratch.h"
#include "global/settings.h"
#include "job/launcher.h"
#include "libs/logx/log.h"
#include "platform/json/dump.h"
#include "tmq/ansible/ansible.h"
#include "platform/fmt/fmt.h"
#include "platform/httpclient/httpclient.h"
#include "tmq/groupops.h"

namespace veltrane::tmq {

using Json = nlohmann::json;

namespace {

// Has no ", " after its colon, so ConvertMessageListToOnlyIncludeLatestForEachHost finds no host
// in it and drops it at the first merge of member messages.
constexpr const char* kInitializing = "IN PROGRESS: Initializing.";
constexpr const char* kUploading = "Uploading firmware image to server.";

// What group firmware work keeps for the process: the monitor periods and
// image download limits (replaceable, guarded by periodsMu) and the count
// that names image files.
struct GroupFirmwareState {
  std::mutex periodsMu;
  FirmwareMonitorPeriods periods;
  ImageDownloadLimits imageLimits;
  std::atomic<uint64_t> imageCounter{0};
};
GroupFirmwareState& GroupFw() {
  // Created on first use and never deleted, so a task still running while the process ends does
  // not find it destroyed.
  static auto* g = new GroupFirmwareState();
  return *g;
}

// The product-API monitor asks again before each wait, so a changed period counts from its next
// round; the Redfish period is read once, when that monitor is started.
FirmwareMonitorPeriods Periods() {
  std::lock_guard lk(GroupFw().periodsMu);
  return GroupFw().periods;
}

std::string Param(const std::map<std::string, std::string>& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}


// A new file for the image in the scratch directory (never an existing
// name, no link followed).
Error CreateImageFile(global::NewFile& f) {
  Error err;
  // Each try builds a fresh name from process ID, count and steady clock, such as firmware812_1_
  // and then firmware812_2_ with the clock ticks behind, so a name already taken does not stop the
  // next try. After five failures the last error is returned.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const uint64_t n = ++GroupFw().imageCounter;
    const std::string name = "firmware" + std::to_string(getpid()) + "_" + std::to_string(n) + "_" +
                             std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    err = f.Create(global::JoinPath(global::Ctx().paths.scratch, name), 0600);
    if (!err) return {};
  }
  return err;
}

// Closes the run as failed after the hand-off: one message, percent 100,
// return code 1, the image file gone.
void CloseFailed(job::State& st, chan::Queue<bool>& ch, const std::string& text, int64_t errorCode) {
  // Comes before the lock: the monitor may be in a pass that needs st.mu to finish, and holding it
  // here would leave both tasks waiting for each other. The inventory goes after the
  // acknowledgement because a pass reads it.
  StopStatusMonitor(ch);
  tmq_ansible::RemoveInventory(global::GetInventoryFilePathForGroupOperation(GetGroupIdFromState(st)));
  std::lock_guard lk(st.mu);
  st.Persisted.Stderr = global::GenerateStatusMessage("FAILED", "", text, 1, errorCode, 100);
  st.Persisted.PercentComplete = 100;
  st.Persisted.RC = 1;
  st.Persisted.ElapsedTime = global::GetTimestamp();
  st.DeleteTempFile();
  (void)st.WriteLocked();
}

struct StatusRow {
  const char* job;
  int iom;
  int64_t base;
  const char* text;
  const char* log;
};
// The rows stand in the order of the work, and each base is the previous one plus 20, the width of
// a step. With job percentages from 0 to 100 a later row thus never gives less than an earlier
// one, so the text, taken from the last row that applies, fits the percent, taken as the largest.
constexpr StatusRow kRows[] = {
    {"FirmwareUpdate", 0, 20, "Firmware Update of IOM 0 in progress",
     "MonitorDraltFirmwareUpdateJob: Update IOM 0 exists for hostname %s"},
    {"FirmwareActivate", 0, 40, "Firmware Activate of IOM 0 in progress",
     "MonitorDraltFirmwareUpdateJob: Activate IOM 0 exists for hostname %s"},
    {"FirmwareUpdate", 1, 60, "Firmware Update of IOM 1 in progress",
     "MonitorDraltFirmwareUpdateJobUpdate: IOM 1 exists for hostname %s"},
    {"FirmwareActivate", 1, 80, "Firmware Activate of IOM 1 in progress",
     "MonitorDraltFirmwareUpdateJob: Activate IOM  1 exists for hostname %s"},
};

// One pass of the product-API monitor. `seen`: hosts on which a job of this
// update has been seen, kept across passes.
void DRALTPass(job::State& st, std::set<std::string>& all, std::set<std::string>& seen) {
  logx::Debug.Print("MonitorDraltFirmwareUpdateJob -- no completion message received.  Checking status...");
  FlushDnsCache();
  const std::string inventory = global::GetInventoryFilePathForGroupOperation(GetGroupIdFromState(st));
  const StatusSource src = CurrentStatusSource();
  // All four answers are gathered before anything is merged; one failed query ends the pass with
  // the job unchanged, and the next pass asks again.
  std::map<std::string, tmq_ansible::DRALTJobStatus> answers[4];
  for (int i = 0; i < 4; ++i) {
    auto [m, err] = src.draltJobStatus("", inventory, kRows[i].job, kRows[i].iom);
    if (err) {
      logx::Error.Printf(i % 2 == 0 ? "%s: Unable to get FirmwareUpdateStatus!  %s"
                                    : "%s: Unable to get FirmwareActivateStatus!  %s",
                         "FAILED", err.Message());
      return;
    }
    answers[i] = std::move(m);
  }
  std::map<std::string, int64_t> percent;
  std::map<std::string, std::string> text;
  for (int i = 0; i < 4; ++i) {
    for (const auto& [host, s] : answers[i]) {
      all.insert(host);
      // A job at 100 on a host not yet seen may be left from an earlier update and is passed over.
      // Once the host has shown unfinished work, a finished job counts too.
      const bool relevant = s.JobExists && (s.PercentComplete != 100 || seen.count(host));
      if (!relevant) continue;
      seen.insert(host);
      logx::Debug.Printf(kRows[i].log, host);
      // Fits the job's 0 to 100 into its step of 20 points: activation on module 0 at 50 percent
      // gives 40 + 50 / 5 = 50.
      UpdatePercentComplete(percent, host, kRows[i].base + s.PercentComplete / 5);
      text[host] = kRows[i].text;
    }
  }
  // Hosts that answered but have shown no job of this update yet get 1 percent, which holds this
  // pass's group figure at 1, as the smallest member counts.
  for (const auto& host : all) {
    if (seen.count(host)) continue;
    logx::Debug.Printf("MonitorDraltFirmwareUpdateJob: No job detected for hots %s.  Setting percentComplete to 1",
                       host);
    UpdatePercentComplete(percent, host, 1);
    text[host] = kUploading;
  }
  // The update task alone closes the job: a pass shows at most 99.
  std::vector<std::string> messages;
  for (auto& [host, pc] : percent) {
    // Activation on module 1 at 100 percent would give 80 + 20 = 100, at which
    // UpdateGroupOperationState sets a return code and removes the inventory.
    pc = std::min<int64_t>(pc, 99);
    messages.push_back(global::GenerateStatusMessage("IN PROGRESS", host, text[host], kStatusCodeInProgress, 0, pc));
  }
  UpdateGroupOperationState(percent, st, messages, false, false);
}

}  // namespace

void SetFirmwareMonitorPeriods(const FirmwareMonitorPeriods& p) {
  std::lock_guard lk(GroupFw().periodsMu);
  GroupFw().periods = p;
}

void SetImageDownloadLimits(const ImageDownloadLimits& l) {
  std::lock_guard lk(GroupFw().periodsMu);
  GroupFw().imageLimits = l;
}

ImageDownloadLimits GetImageDownloadLimits() {
  std::lock_guard lk(GroupFw().periodsMu);
  return GroupFw().imageLimits;
}

void UpdatePercentComplete(std::map<std::string, int64_t>& percentCompleteMap, const std::string& hostname,
                           int64_t newPercentComplete) {
  auto [it, inserted] = percentCompleteMap.emplace(hostname, newPercentComplete);
  if (!inserted) it->second = std::max(it->second, newPercentComplete);
}

bool GroupOperationDRALTFWUpdateStatus(const std::string&) { return true; }

// Notice and acknowledgement use the same queue, which works because it holds nothing: in a
// buffered one this task could take back its own notice. The monitor looks only after a pause, so
// the call can last for a running pass plus a whole pause. Call it once per run and without st.mu;
// afterwards the monitor has ended and would not take a second notice.
void StopStatusMonitor(chan::Queue<bool>& ch) {
  logx::Info.Print("DRALTUpdateAndActivate: Sending completion notification");
  ch.Put(true);
  logx::Info.Print("DRALTUpdateAndActivate: Waiting for acknowledgement from status monitor.");
  (void)ch.Take();
  logx::Info.Print("DRALTUpdateAndActivate: Received completion acknowledgement");
}

void MonitorDRALTFirmwareUpdateJob(job::State& st, chan::Queue<bool>& ch,
                                   const std::function<bool(std::chrono::milliseconds)>& wait) {
  std::set<std::string> all, seen;
  for (;;) {
    if (!wait(Periods().dralt)) {
      // The service stops: no more passes, but the update task still hands
      // off before it closes the job.
      (void)ch.Take();
      break;
    }
    if (ch.TryTake()) break;
    DRALTPass(st, all, seen);
  }
  logx::Debug.Print("MonitorDraltFirmwareUpdateJob -- completion notification received.");
  ch.Put(true);
  logx::Debug.Print("MonitorDraltFirmwareUpdateJob -- completion acknowledgement sent.");
}

void DRALTUpdateAndActivate(const std::string& hostSpecifier, const std::string& inventoryFilePath,
                            const std::string& updateImageUri, const std::string& updateImageUsername,
                            const std::string& updateImagePassword, job::State& st, chan::Queue<bool>& ch) {
  global::NewFile image;
  if (Error err = CreateImageFile(image)) {
    logx::Error.Printf("Firmware image file: %v", err);
    CloseFailed(st, ch, "Firmware download failed.  Unable to create tempfile for firmware image.", 1);
    return;
  }
  {
    // The path is stored before the download starts, so that DeleteTempFile, called later on the
    // state, knows the file to remove.
    std::lock_guard lk(st.mu);
    st.Persisted.TempFile = image.Path();
    (void)st.WriteLocked();
  }
  httpclient::Request req{.method = "GET", .url = updateImageUri};
  if (updateImageUri.empty()) {
    (void)image.Close();
    CloseFailed(st, ch, "Firmware download failed.  Unable to generate GET reqeust.", 1);
    return;
  }
  // The credentials go to the image's address only: redirects are not followed.
  if (!updateImageUsername.empty() || !updateImagePassword.empty())
    req.header.Set("Authorization", httpclient::BasicAuth(updateImageUsername, updateImagePassword));
  // The image goes to its file as it comes, within the time and size limits.
  const ImageDownloadLimits limits = GetImageDownloadLimits();
  httpclient::Result res =
      httpclient::Do(req, {.timeout = limits.timeout,
                           .maxBody = limits.maxBytes,
                           .sink = [&](std::string_view piece) { return image.Append(piece); }});
  // Asked first because an image over the limit also arrives as res.err and would otherwise be
  // reported as a problem with the URL or credentials.
  if (res.err && res.response && res.response->statusCode == 200 && httpclient::TooLarge(res.err)) {
    (void)image.Close();
    CloseFailed(st, ch,
                fmt::Sprintf("Unable to download firmware image.  The image is larger than the limit of %d bytes.",
                             limits.maxBytes),
                1);
    return;
  }
  if (res.err || !res.response) {
    (void)image.Close();
    CloseFailed(st, ch,
                fmt::Sprintf("Unable to download firmware image.  Please check the URL and credentials.  %s",
                             res.err ? res.err.Message() : std::string("no answer")),
                1);
    return;
  }
  if (res.response->statusCode != 200) {
    const std::string text = fmt::Sprintf(
        "Unable to download firmware image.  Status code %d.  Please check the URL and credentials.",
        res.response->statusCode);
    logx::Warning.Print(global::GenerateStatusMessage("FAILED", "", text, 1, res.response->statusCode, 100));
    (void)image.Close();
    // The HTTP status becomes the error code while the return code stays 1: a 404 answer gives
    // error code 404.
    CloseFailed(st, ch, text, res.response->statusCode);
    return;
  }
  // A write error may show only when the file is closed, so this is checked before the playbook
  // gets the path.
  if (Error werr = image.Close()) {
    CloseFailed(st, ch, fmt::Sprintf("Unable to write tempfile for firmware image.  %s", werr.Message()), 200);
    return;
  }
  logx::Debug.Printf("Tempfile for firmware update at: %s", image.Path());

  const Json vars = {{"update_image_path", image.Path()}};
  logx::Info.Printf("Running Ansible playbook %s %s %s %v", "dralt_firmware_update.yml", hostSpecifier,
                    inventoryFilePath, json::Dump(vars));
  auto [result, err] = tmq_ansible::ExecuteAnsiblePlaybookAndReturnMappedJSON(
      "dralt_firmware_update.yml", hostSpecifier, inventoryFilePath, vars,
      tmq_ansible::RunOptions{.timeLimit = tmq_ansible::ActionTimeLimit()});
  logx::Info.Print("Execution of DRALT firmware update playbook has completed!!!");
  if (err) logx::Error.Printf("Error executing playbook for DRALT FW Update: %s", err.Message());
  {
    // The image is removed now rather than after the hand-off, which may have to wait for the
    // monitor. The block ends before StopStatusMonitor, since a running pass needs st.mu.
    std::lock_guard lk(st.mu);
    st.DeleteTempFile();
    (void)st.WriteLocked();
  }
  StopStatusMonitor(ch);
  tmq_ansible::RemoveInventory(inventoryFilePath);
  // The members' own outcome: one failing in the playbook is no success.
  const tmq_ansible::HostOutcome outcome =
      tmq_ansible::UpdateHostStatusesBasedOnCompletedPlaybook(st, err ? nullptr : &result);
  std::lock_guard lk(st.mu);
  st.Persisted.PercentComplete = 100;
  // A run error gives 1 whatever the members reported; otherwise their outcome decides, and an
  // outcome without a value counts as 1.
  st.Persisted.RC = err ? 1 : outcome.RC().value_or(1);
  st.Persisted.ElapsedTime = global::GetTimestamp();
  (void)st.WriteLocked();
}

int GroupOperationFWUpdate(const std::string& jobId, const std::map<std::string, std::string>& updateParameters) {
  // A missing parameter reads as empty, so a missing system type leads to the product-API road. A
  // missing image address there still returns 202, and the failure shows in the job.
  const std::string systemType = Param(updateParameters, "systemType");
  const std::string uri = Param(updateParameters, "updateImageUri");
  const std::string user = Param(updateParameters, "updateImageUsername");
  const std::string password = Param(updateParameters, "updateImagePassword");
  job::StatePtr st = job::Systems().FindState(jobId);
  if (!st) {
    logx::Error.Printf("GroupOperationRFFWUpdate: no systemjob %s", jobId);
    return 500;
  }
  const auto p = st->Snapshot();
  logx::Debug.Printf("GroupOperationRFFWUpdate: StatePersisted.Action: %+v",
                     p.Action ? std::to_string(*p.Action) : std::string("<nil>"));
  logx::Debug.Printf("GroupOperationRFFWUpdate: startTime: %+v", global::GetTimestamp());
  FlushDnsCache();
  const std::string inventory = global::GetInventoryFilePathForGroupOperation(GetGroupIdFromState(*st));
  std::vector<std::string> messages = {kInitializing};
  {
    // Written before the launch, so that the job shows 1 percent while the Redfish playbook, which
    // this call waits for, is running.
    std::lock_guard lk(st->mu);
    st->Persisted.Stderr = kInitializing;
    st->Persisted.PercentComplete = 1;
    logx::Debug.Printf("detailedError: %+v", kInitializing);
    (void)st->WriteLocked();
  }

  if (systemType == "redfish") {
    // If a launch error leaves the map empty, ProcessAsyncAnsibleJobStatus closes the job as
    // failed.
    auto [launched, err] = UpdateAndActivate("", inventory, uri, user, password);
    if (err) messages.push_back("ERROR: " + err.Message());
    ProcessAsyncAnsibleJobStatus(launched, messages, *st);
    bool follow = false;
    {
      std::lock_guard lk(st->mu);
      std::string joined;
      for (size_t i = 0; i < messages.size(); ++i) joined += (i ? "|" : "") + messages[i];
      st->Persisted.Stderr = joined;
      (void)st->WriteLocked();
      follow = !st->Persisted.RC;
    }
    // No member got going: the job is closed as failed and nothing is followed.
    if (follow) StartMonitorAsyncAnsibleJobTilCompletion(st->ID, Periods().redfish);
    return 202;
  }

  // Capacity 0 makes each Put wait for a Take. The queue is shared by pointer because this
  // function returns while both tasks still use it.
  auto ch = std::make_shared<chan::Queue<bool>>(0);
  job::Registry& jobs = job::Systems();
  jobs.Run(
      st->ID,
      [st, ch, inventory, uri, user, password](const job::Work&) {
        DRALTUpdateAndActivate("", inventory, uri, user, password, *st, *ch);
      });
  // Has to be started whenever the update task is: without it that task would never get past
  // StopStatusMonitor.
  jobs.Run(
      st->ID,
      [st, ch](const job::Work& work) {
        MonitorDRALTFirmwareUpdateJob(*st, *ch, [&work](std::chrono::milliseconds d) { return work.Wait(d); });
      });
  return 202;
}

}  // namespace veltrane::tmq
