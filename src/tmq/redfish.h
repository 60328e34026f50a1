// Firmware update and activation of Redfish-proxied enclosures: the
// enclosure does the work once the storage tree has asked it to; these
// hooks follow it in the enclosure's job.
//
//   st->start = [](const job::Args& a) { return tmq::FwUpdateProxyRedfish(*a.call, a.jobID); };
//   st->proxied = true;                                  // r's query holds IPAddress
//   st->StatusUpdate = tmq::FwUpdateStatusProxyRedfish;
#pragma once

#include <chrono>
#include <string>

#include "component/base/call.h"
#include "platform/http/http.h"

namespace veltrane::tmq {

// Follows the enclosure's update status (its UpdateService.SimpleUpdate
// status document) in job `jobId`: percent from the remaining minutes, the
// enclosure's description as status, closed when the enclosure reports the
// update finished (Action 3 when it needs an activation) or failed, or when
// no status came for ten minutes. 202; 400 (job closed as failed) when the
// request's IPAddress is not an IP address or host name.
int FwUpdateProxyRedfish(component::base::Call& c, const std::string& jobId);
// Waits for the enclosure to come back after its activation and closes job
// `jobId` with "Completed" once its Redfish service answers again. 202; 400
// as above.
int FwActivateProxyRedfish(component::base::Call& c, const std::string& jobId);
// The status hook of these jobs (their Action from a status file, which
// they do not have: false).
bool FwUpdateStatusProxyRedfish(const std::string& jobId);

// Waits of the followers (tests shorten them).
struct RedfishWaits {
  std::chrono::milliseconds firstReading{15000};   // the update's first status read
  std::chrono::milliseconds updatePolls{30000};    // the update's polling begins
  std::chrono::milliseconds activatePolls{60000};  // the activation's waiting ends
  std::chrono::milliseconds interval{15000};       // between polls
  std::chrono::milliseconds noReading{600000};     // an update without any status fails
};
void SetRedfishWaits(const RedfishWaits& w);

}  // namespace veltrane::tmq
