// The group operations of the access server that run on Ansible jobs: the
// indicator LED, power mode and reset of every member of a group (one
// playbook run that closes the job when it ends), the firmware update of
// Redfish members (one asynchronous playbook launch, followed per member
// until each Ansible job has finished), and the progress merge that every
// group job shares: one status message per member and a group percent that
// never falls.
//
// What the start hooks of the system-job templates call (all answer 202
// and work in background tasks):
//   "IndicatorLED": GroupOperationLEDIndicator (job ID, value: 2 on, 4 off)
//   "PowerMode":    GroupOperationPowerMode    (job ID, value: 2 normal, 4 low)
//   "Reset":        GroupOperationReset        (job ID)
//   status hook of the three:      GroupOperationRFGenericStatus
//   "GroupOperationFWUpdate" status hook: GroupOperationRFFWUpdateStatus
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "job/job.h"
#include "platform/error/error.h"
#include "tmq/ansible/ansible.h"

namespace veltrane::tmq {

// Status codes of the per-member messages.
inline constexpr int64_t kStatusCodeSuccess = 0;
inline constexpr int64_t kStatusCodeInProgress = 1;
inline constexpr int64_t kStatusCodeWaitingForActivation = 2;
inline constexpr int64_t kStatusCodeFailure = 3;

// The group of a job: the last segment of its owner's path (the group's
// Self, ".../System/Groups/<ID>/"); "" without an owner.
std::string GetGroupIdFromState(job::State& st);

// Drops the host's resolver cache ("sudo systemd-resolve --flush-caches");
// a failure changes nothing.
void FlushDnsCache();

int GroupOperationLEDIndicator(const std::string& jobId, int indicatorStatus);
int GroupOperationPowerMode(const std::string& jobId, int powerMode);
int GroupOperationReset(const std::string& jobId);

// Status hook of the LED, power-mode and reset jobs: merges the states of
// the job's Ansible jobs. A job without Ansible job IDs is left to the
// playbook run that closes it, and a closed job (a return code) is left as
// it is. False only when no job `id` exists.
bool GroupOperationRFGenericStatus(const std::string& id);

// The Redfish road of the group firmware update: starts
// "updateAndActivate.yml" asynchronously on the inventory's members
// ("update_creds" only when both the user name and the password are
// given).
std::pair<std::map<std::string, tmq_ansible::AsyncStatus>, Error> UpdateAndActivate(
    const std::string& hostSpecifier, const std::string& inventoryFilePath, const std::string& updateImageUri,
    const std::string& updateImageUsername, const std::string& updateImagePassword);
// Records a launch in the job (mu held by nobody; takes it): the members'
// Ansible job IDs, one message per member appended to `resourceStatusList`,
// and, when no member got going, percent 100 and return code 1 (not
// written).
void ProcessAsyncAnsibleJobStatus(const std::map<std::string, tmq_ansible::AsyncStatus>& hostMap,
                                  std::vector<std::string>& resourceStatusList, job::State& st);
// The monitor of the Redfish road, on a launcher thread: every `interval`
// asks each member's Ansible job, and when all have finished closes the
// job (0 all succeeded, 1 all failed, 2 mixed). It gives up after six hours
// times the timeout multiplier, counting unfinished members failed; a job
// that already has a return code is not closed again.
void StartMonitorAsyncAnsibleJobTilCompletion(const std::string& jobId, std::chrono::milliseconds interval);
void MonitorAsyncAnsibleJobTilCompletion(const std::string& jobId, std::chrono::milliseconds interval,
                                         const std::function<bool(std::chrono::milliseconds)>& wait);

// Status hook of the Redfish firmware update.
bool GroupOperationRFFWUpdateStatus(const std::string& id);

// One status pass over the job's Ansible jobs.
struct FWUpdateStatus {
  bool anyInProgress = false;
  bool allFailed = true;
  bool allPassed = true;
  std::vector<std::string> messages;
  std::map<std::string, int64_t> percentCompleteMap;
};
FWUpdateStatus GetFWUpdateStatusForRedfishSystemJob(job::State& st);

// Merges a status pass into the job, as one step under its lock: the group
// percent (the smallest of the map, 0 for an empty map) never below the
// job's, the messages after the job's own with one per host kept, and, at
// 100, the return code. A job that already has a return code is left.
void UpdateGroupOperationState(const std::map<std::string, int64_t>& percentCompleteMap,
                               job::State& st, const std::vector<std::string>& messages, bool allPassed,
                               bool allFailed);
// The messages with only the last one of each host, in the place of the
// host's first; messages that name no host are dropped.
std::vector<std::string> ConvertMessageListToOnlyIncludeLatestForEachHost(const std::vector<std::string>& messages);

// Where the hooks read the members' states (tests put fakes here; a member
// left empty reads from Ansible).
struct StatusSource {
  std::function<std::pair<tmq_ansible::AsyncStatus, Error>(const std::string& jobId)> asyncStatus;
  std::function<std::pair<std::map<std::string, tmq_ansible::SimpleUpdateStatusRedfishFacts>, Error>(
      const std::string& hostSpecifier, const std::string& inventoryFilePath)>
      simpleUpdateStatus;
  std::function<std::pair<std::map<std::string, tmq_ansible::DRALTJobStatus>, Error>(
      const std::string& hostSpecifier, const std::string& inventoryFilePath, const std::string& jobName,
      int iomIndex)>
      draltJobStatus = {};
};
// The source in force (Ansible for whatever a test did not replace).
StatusSource CurrentStatusSource();
void SetStatusSource(StatusSource source);
// Restores Ansible as the source.
void ResetStatusSource();

// The pause between the monitor's passes (30 s).
inline constexpr std::chrono::seconds kMonitorInterval{30};

}  // namespace veltrane::tmq
