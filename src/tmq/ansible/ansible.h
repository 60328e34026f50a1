// Ansible playbook runs of the group operations: the one place that starts
// `ansible-playbook`. A run takes a playbook from the installer directory,
// the group's inventory, a host limit and extra variables, and gives back
// the JSON results document of the run; the per-host answers of the status
// playbooks are read out of it as records.
//
//   auto [res, err] = tmq_ansible::ExecuteAnsiblePlaybookAndReturnMappedJSON(
//       "powerMode.yml", "", inventory, {{"command", "PowerModeNormal"}});
//   const nlohmann::json hosts = res.HostMap();  // keep it: items() does not
//   for (auto& [host, result] : hosts.items()) ...
//
//   // LED, power mode, reset: the run closes the system job when it ends
//   tmq_ansible::SetLEDIndicator("", inventory, "Off", *job);
//
// The extra variables travel in a file of mode 0600 in the service's scratch
// directory ("--extra-vars @<file>"), removed after the run, so that no
// password appears on a command line; ANSIBLE_STDOUT_CALLBACK=json is set in
// the child's environment only. Every run has a time limit, after which its
// process group is killed and the run counts as failed.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "job/job.h"
#include "platform/error/error.h"

namespace veltrane::tmq_ansible {

// The results document of one run (the JSON stdout callback's "plays",
// "stats", "custom_stats", "global_custom_stats"), with the playbook's name.
struct MappedAnsiblePlaybookJSONResults {
  nlohmann::json doc = nlohmann::json::object();
  std::string playbook;

  // The "hosts" object of the last task of the first play: host name ->
  // that host's result. Empty (with a warning) when there is none.
  nlohmann::json HostMap() const;
  // The plays, an empty list when there are none.
  const nlohmann::json& Plays() const;
};

// How a run is made beyond its playbook, limit, inventory and variables.
struct RunOptions {
  bool connectionLocal = true;
  // Zero: the default, 120 s times the timeout multiplier.
  std::chrono::milliseconds timeLimit{0};
};

// The time limit of the playbooks that act on devices (LED, power mode,
// reset, firmware): one hour times the timeout multiplier.
std::chrono::milliseconds ActionTimeLimit();

// Runs `playbookFilename` from the installer directory. A missing playbook
// starts nothing and gives its look-up error; a failed run (the tool
// missing, a non-zero exit, the time limit) is logged and its output parsed
// all the same; output that does not parse gives the parse error. The
// credentials the run was handed (secret variables, the inventory's
// passwords) are masked in every text of the document and the logs.
std::pair<MappedAnsiblePlaybookJSONResults, Error> ExecuteAnsiblePlaybookAndReturnMappedJSON(
    const std::string& playbookFilename, const std::string& hostSpecifier, const std::string& inventoryFilePath,
    const nlohmann::json& extraVars, const RunOptions& opt = {});

// Reads the concatenated JSON values of a run's output into one document
// (a later value's members replace or add to an earlier one's). Empty
// output is an empty document; anything else that is not JSON objects is an
// error whose text contains "Error decoding results".
std::pair<MappedAnsiblePlaybookJSONResults, Error> MappedParseJSONResultsStream(std::string_view output);

// The status of an asynchronous Ansible job.
struct AsyncStatus {
  nlohmann::json raw;  // the host's whole result
  std::string AnsibleJobID;
  int64_t Finished = 0;
  std::string ResultsFile;
  int64_t Started = 0;
  bool Failed = false;

  bool IsStarted() const { return Started > 0; }
  bool IsFinished() const { return Finished > 0; }
  bool IsFailed() const { return Failed; }
  bool IsInProgress() const { return Started > 0 && Finished <= 0; }
  bool IsFinishedSuccessfully() const { return Finished > 0 && !Failed; }
  std::string String() const;
};
AsyncStatus AsAsyncStatus(const nlohmann::json& hostResult);

// The status of a firmware job on one product-API member.
struct DRALTJobStatus {
  nlohmann::json raw;
  bool JobExists = false;
  int64_t OperationHealthID = 0;
  int64_t OperationStatusID = 0;
  int64_t PercentComplete = 0;
  bool Failed = false;
  std::string String() const;
};
DRALTJobStatus AsDRALTJobStatus(const nlohmann::json& hostResult);

// The simple-update status of a Redfish enclosure, as its facts hold it.
struct SimpleUpdateStatus {
  std::string Description;
  int64_t ErrorCode = 0;
  int64_t EstimatedRemainingMinutes = 0;
  int64_t StatusCode = 0;
};
struct SimpleUpdateStatusRedfishFacts {
  nlohmann::json raw;
  nlohmann::json RedfishFacts = nlohmann::json::object();
  bool Failed = false;
  // "entries" of "simple_update_status": names matched in any letter case,
  // numbers cut to integers, members of another kind left zero.
  SimpleUpdateStatus GetSimpleUpdateStatusRedfishFacts() const;
  std::string String() const;
};
SimpleUpdateStatusRedfishFacts AsSimpleUpdateStatusRedfishFacts(const nlohmann::json& hostResult);

// A run whose hosts answer asynchronous-job statuses.
std::pair<std::map<std::string, AsyncStatus>, Error> ExecuteAnsiblePlaybookAndReturnAsyncStatus(
    const std::string& playbookFilename, const std::string& hostSpecifier, const std::string& inventoryFilePath,
    const nlohmann::json& extraVars, const RunOptions& opt = {});
// The status of Ansible job `jobId` (the zero record when "localhost" did
// not answer).
std::pair<AsyncStatus, Error> GetAnsibleAsyncStatus(const std::string& jobId);
// The firmware job `jobName` on I/O module `iomIndex` of each member.
std::pair<std::map<std::string, DRALTJobStatus>, Error> GetDRALTJobStatus(const std::string& hostSpecifier,
                                                                           const std::string& inventoryFilePath,
                                                                           const std::string& jobName, int iomIndex);
// The simple-update status of each Redfish member. A failed run is an
// error here (its hosts' answers are not read).
std::pair<std::map<std::string, SimpleUpdateStatusRedfishFacts>, Error> GetSimpleUpdateStatus(
    const std::string& hostSpecifier, const std::string& inventoryFilePath);

// The wrappers: each runs its playbook to its end and closes `job` from the
// hosts' results. locateState "On" / "Off", powerMode "Low" / "Normal"
// (exactly; anything else passes no "command").
void SetLEDIndicator(const std::string& hostSpecifier, const std::string& inventoryFilePath,
                     const std::string& locateState, job::State& job);
void Reset(const std::string& hostSpecifier, const std::string& inventoryFilePath, job::State& job);
void SetPowerMode(const std::string& hostSpecifier, const std::string& inventoryFilePath,
                  const std::string& powerMode, job::State& job);

// Removes a group's inventory once its operation has no more use for it
// (it holds the members' passwords). Called before the job is closed, so
// that it never removes the inventory of a later operation on the group.
void RemoveInventory(const std::string& inventoryFilePath);

// The closing run: runs the playbook (action time limit), removes the
// inventory, puts one message per host into the job's Stderr and closes it
// with percent 100 and a return code from the hosts: 0 all succeeded, 1 all
// failed or the run itself failed (no document), 2 mixed.
void ExecutePlaybookAndUpdateSystemJobStateWhenComplete(const std::string& playbookFilename,
                                                        const std::string& hostSpecifier,
                                                        const std::string& inventoryFilePath,
                                                        const nlohmann::json& extraVars,
                                                        job::State& job);

// The hosts' outcome of a finished run.
struct HostOutcome {
  int succeeded = 0;
  int failed = 0;
  // The return code it gives a job: 0 all succeeded, 1 all failed, 2 mixed;
  // none when no host answered.
  std::optional<int64_t> RC() const;
};
// Replaces the job's Stderr with one message per host of the first play of
// `result` ("SUCCESS: <host>, <task>: <msg>, StatusCode:0, ErrorCode:0,
// PercentComplete:100", or "FAILED" with status and error code 1); a later
// task's answer for a host takes the place of an earlier one. Without a
// result or a play the messages stay. Takes the job's lock.
HostOutcome UpdateHostStatusesBasedOnCompletedPlaybook(job::State& job,
                                                       const MappedAnsiblePlaybookJSONResults* result);

// A JSON value in its plain text form (a text as it is, a list "[a b]", an
// object "map[k:v]").
std::string PlainText(const nlohmann::json& v);

}  // namespace veltrane::tmq_ansible
