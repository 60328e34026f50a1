// The group firmware update: the action hook of both firmware templates,
// which takes the Redfish road (an asynchronous playbook launch followed by
// a monitor) or the product-API road: the access server downloads the image
// once, runs the firmware playbook over the group with the image's path,
// and a monitor task reads the members' I/O-module jobs meanwhile. The two
// tasks of that road meet on an unbuffered queue: the update task sends its
// completion notice and waits for the monitor's acknowledgement, so the
// monitor's last pass is over before the update task closes the job.
//
//   "GroupOperationFWUpdate":      start hook GroupOperationFWUpdate(job ID, params),
//                                  status hook GroupOperationRFFWUpdateStatus
//   "GroupOperationDRALTFWUpdate": start hook GroupOperationFWUpdate(job ID, params),
//                                  status hook GroupOperationDRALTFWUpdateStatus
//   parameters: "systemType" ("redfish" or anything else), "updateImageUri",
//   "updateImageUsername", "updateImagePassword"
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "job/job.h"
#include "platform/chan/chan.h"

namespace veltrane::tmq {

// Action hook of both templates: 202 on both roads (on the Redfish road
// after the launch playbook has returned).
int GroupOperationFWUpdate(const std::string& jobId, const std::map<std::string, std::string>& updateParameters);

// The update task of the product-API road: downloads the image into a new
// file of the service's scratch directory, runs "dralt_firmware_update.yml"
// with its path, removes the file on every way out, hands off with the
// monitor (`ch`) and closes the job: 0 every member succeeded, 1 all failed
// or the run failed, 2 mixed; a failed download closes it with 1 and one
// "FAILED" message.
void DRALTUpdateAndActivate(const std::string& hostSpecifier, const std::string& inventoryFilePath,
                            const std::string& updateImageUri, const std::string& updateImageUsername,
                            const std::string& updateImagePassword, job::State& st,
                            chan::Queue<bool>& ch);
// The update task's side of the hand-off: the notice, then the
// acknowledgement.
void StopStatusMonitor(chan::Queue<bool>& ch);
// The monitor of the product-API road: after each `wait` (false: the
// service stops, no more passes) takes a completion notice if one is there,
// else reads the members' I/O-module jobs and merges them into the job, at
// most 99 percent and without a return code (the update task closes the
// job). Acknowledges the notice and ends.
void MonitorDRALTFirmwareUpdateJob(job::State& st, chan::Queue<bool>& ch,
                                   const std::function<bool(std::chrono::milliseconds)>& wait);
// Sets the host's percent to `newPercentComplete`, or keeps the larger one.
void UpdatePercentComplete(std::map<std::string, int64_t>& percentCompleteMap, const std::string& hostname,
                           int64_t newPercentComplete);
// Status hook of the product-API template: progress comes from the monitor.
bool GroupOperationDRALTFWUpdateStatus(const std::string& id);

// The pauses of the monitors (15 s between product-API passes, 30 s on the
// Redfish road); tests shorten them.
struct FirmwareMonitorPeriods {
  std::chrono::milliseconds dralt{15000};
  std::chrono::milliseconds redfish{30000};
};
void SetFirmwareMonitorPeriods(const FirmwareMonitorPeriods& p);

// The limits of the image download: its time (300 s) and its size (4 GiB);
// the image goes straight to its file. Tests set small ones.
struct ImageDownloadLimits {
  std::chrono::milliseconds timeout{300000};
  std::size_t maxBytes = std::size_t{4} << 30;
};
void SetImageDownloadLimits(const ImageDownloadLimits& l);
ImageDownloadLimits GetImageDownloadLimits();

}  // namespace veltrane::tmq
