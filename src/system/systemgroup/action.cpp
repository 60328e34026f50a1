// Group actions: one system job per operation on a group, started under
// one lock so that two requests never both pass the checks.
#include <chrono>
#include <mutex>

#include <nlohmann/json.hpp>

#include "job/job.h"
#include "libs/logx/log.h"
#include "libs/netx/httpx/requestlog.h"
#include "libs/netx/httpx/transfer.h"
#include "libs/netx/httpx/uri.h"
#include "platform/fmt/fmt.h"
#include "platform/json/dump.h"
#include "platform/json/parse.h"
#include "system/systemgroup/handler.h"

namespace veltrane::system::systemgroup {

namespace {

std::mutex& actionMutex() {
  // Allocated once and never deleted, so the mutex stays usable while static objects are destroyed
  // at exit.
  static std::mutex* m = new std::mutex();
  return *m;
}

struct Operation {
  std::string_view blocked;  // a running job blocks the template
  std::string_view busy;     // a running job belongs to the group
  std::string_view status;   // the job's status text
};

// The entries are static, so the returned pointer stays valid. Null marks an operation DoAction
// refuses with 400.
const Operation* OperationOf(SystemGroupOperationId op) {
  static const Operation kFirmware{"Firmware update job already in progress for this systemgroup.",
                                   "Operation already in progress for this systemgroup.",
                                   "System Group Device OS Update"};
  static const Operation kLED{"LED job already in progress for this systemgroup.",
                              "Job already in process for this systemgroup.", "System Group LED Indicator"};
  static const Operation kPower{"PowerMode job already in progress for this systemgroup.",
                                "Job already in progress for this systemgroup.", "System Group Power Mode"};
  static const Operation kReset{"Reset job already in progress for this systemgroup.",
                                "Job already in progress for this systemgroup.", "System Group Reset"};
  switch (op) {
    case kOperationFirmwareUpdate: return &kFirmware;
    case kOperationIndicatorLED: return &kLED;
    case kOperationPowerState: return &kPower;
    case kOperationReboot: return &kReset;
    default: return nullptr;
  }
}

// Changes ASCII letters only, one byte for one byte, so a position found in the lowered copy also
// fits the original text.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string OwnerGroupID(std::string_view owner) {
  constexpr std::string_view kPart = "/system/groups/";
  std::string lower;
  lower.reserve(owner.size());
  for (char c : owner) lower += Lower(c);
  const std::size_t at = lower.find(kPart);
  if (at == std::string::npos) return {};
  const std::size_t from = at + kPart.size();
  const std::size_t end = owner.find('/', from);
  if (end == std::string_view::npos) return {};
  return std::string(owner.substr(from, end - from));
}

bool GroupHasRunningJob(const std::string& groupID) {
  // OwnerGroupID returns an empty text for owners that are no group, so an empty ID would match
  // their jobs.
  if (groupID.empty()) return false;
  for (const job::StatePtr& st : job::Systems().States()) {
    if (st->Prototype) continue;
    auto [exists, err] = st->Read();
    // A job that is gone or cannot be read does not hold up the group.
    if (!exists || err) continue;
    const job::StatePersisted p = st->Snapshot();
    // A job with an RC no longer counts as running, and one without an owner belongs to no group.
    if (p.RC || !p.Owner) continue;
    if (OwnerGroupID(*p.Owner) == groupID) return true;
  }
  return false;
}

// Returns a status code and an error text. Code 0 with no text means the request body could not be
// read; otherwise an empty text comes with the code of the job's start function. Checks that need
// no lock come first, then the conflict checks and the job's creation under the lock, and last the
// start itself.
std::pair<int, std::string> DoAction(const Group& g, http::ResponseWriter& w, http::Request& r,
                                     SystemGroupOperationId op, const FirmwareParams* fw,
                                     const std::string& inventory) {
  const Operation* oper = OperationOf(op);
  if (!oper) return {400, fmt::Sprintf("Invalid group operation: %d", op)};
  bool allRedfish = true, allDRALT = true;
  // Each member clears the flag of the other kind, so a mixed group ends with both false.
  for (const Resource& m : g.Resources) (m.IsRedfishResource() ? allDRALT : allRedfish) = false;
  if (g.Resources.empty()) allDRALT = false;  // an empty group counts as all Redfish

  std::string templateID;
  std::map<std::string, std::string> params;
  switch (op) {
    case kOperationFirmwareUpdate:
      if (!allRedfish && !allDRALT)
        return {400, "Firmware update not allowed when some members are Redfish and some are DRALT."};
      templateID = allRedfish ? "GroupOperationFWUpdate" : "GroupOperationDRALTFWUpdate";
      params["updateImageUri"] = fw ? fw->location : "";
      // One of the two credentials is enough to pass both on, the absent one as an empty text.
      if (fw && (fw->user || fw->password)) {
        params["updateImageUsername"] = fw->user.value_or("");
        params["updateImagePassword"] = fw->password.value_or("");
      }
      params["systemType"] = allRedfish ? "redfish" : "dralt";
      break;
    case kOperationIndicatorLED: templateID = "IndicatorLED"; break;
    case kOperationPowerState: templateID = "PowerMode"; break;
    // Only the reboot operation gets here, as OperationOf has already turned down unknown ones.
    default: templateID = "Reset"; break;
  }
  // Work that nothing would carry out starts no job.
  job::Registry& jobs = job::Systems();
  const job::StatePtr tmpl = jobs.FindState(templateID);
  if (!tmpl || !tmpl->start)
    return {501, fmt::Sprintf("The group operation %s is not available on this system.", templateID)};

  const std::string groupID = g.ID.value_or("");
  const std::string owner = g.Self.value_or("");
  std::string status = fmt::Sprintf("OPERATION: %s", oper->status);
  // The job's status is every reader's: the image's URL shows without its
  // query values, where a secret may stand.
  if (op == kOperationFirmwareUpdate)
    status = fmt::Sprintf("OPERATION: %s: %s", oper->status, netx::httpx::WithoutQueryValues(params["updateImageUri"]));
  int64_t value = 0;
  job::StatePtr job;
  {
    // Held until the inventory is written, so no other group action can come between the job's
    // registration and its inventory.
    std::lock_guard lk(actionMutex());
    if (jobs.Blocked(templateID)) return {409, std::string(oper->blocked)};
    if (GroupHasRunningJob(groupID)) return {409, std::string(oper->busy)};
    if (op == kOperationIndicatorLED || op == kOperationPowerState) {
      std::string body;
      // A true result means failure.
      if (netx::httpx::GetBodyFromRequest(w, r, body)) {
        logx::Error.Print("Body was nil, or error getting body, on POST");
        return {0, {}};
      }
      IndicatorLedBody in;  // the power-mode body has the same form
      if (Error err = json::Unmarshal(body, in)) return {500, err.Message()};
      value = in.ID;
      // Only 2 and 4 are accepted for both operations; a body with 3 is answered with 400 before
      // any job exists.
      if (value != 2 && value != 4) {
        return {400, op == kOperationIndicatorLED ? fmt::Sprintf("Invalid LED ActivationState: %d", value)
                                                  : fmt::Sprintf("Invalid Power Mode: %d", value)};
      }
    }
    const auto n = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
    // The job ID is the current time in nanoseconds since the epoch, as decimal text.
    job = jobs.Clone(*tmpl, std::to_string(n));
    // The owner is the group's Self link, from which GroupHasRunningJob later takes the group ID.
    // That link must hold "/System/Groups/", the ID and a closing slash for the running job to be
    // found. AddAndStart can still report a block, answered like the check above.
    const job::Started started = jobs.AddAndStart(job, owner);
    if (started.blocked) return {409, std::string(oper->blocked)};
    if (started.err) return {500, fmt::Sprintf("Error persisting job data:%v", started.err.Message())};
    {
      // The persisted fields are changed and written under the job's own lock. A failed write is
      // only logged and the action goes on.
      std::lock_guard jl(job->mu);
      job->Persisted.Status = status;
      job->Persisted.Action = 0;
      if (Error err = job->WriteLocked()) logx::Error.Printf("Error writing systemjob %s: %s", job->ID, err);
    }
    // The inventory goes into place only now: a refused request never
    // rewrites the inventory a running job reads.
    if (!writeAnsibleInventory(groupID, inventory)) {
      // The job is already registered at this point, so the failure has to be recorded on it as
      // well as returned.
      jobs.UpdateStateErr(job->ID, std::nullopt, Error("Could not build the Inventory File"));
      return {500, "Could not build the Inventory File"};
    }
  }

  // Runs after the action lock is released, so a long start does not hold up actions on other
  // groups. `value` stays 0 for operations that read no body.
  const int result =
      job->start({.jobs = jobs, .jobID = job->ID, .value = static_cast<int>(value), .params = std::move(params)});
  // The Location header is set whatever code the start gave, since the job exists by now.
  w.Header().Set("Location", netx::httpx::JoinURLAndURI(netx::httpx::ProtocolHostPort(r), {"System", "Jobs", job->ID}));
  return {result, {}};
}

}  // namespace veltrane::system::systemgroup
