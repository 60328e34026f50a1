// Firmware update and activation: the hooks of the device jobs
// "FirmwareUpdate" and "FirmwareActivate" on the blades, the per-enclosure
// jobs of SES enclosures, and their status hooks. Every action hook answers
// at once and does the work in background tasks that report into the job.
//
//   st->start = [](const job::Args& a) { return tmq::FwUpdateSaranth(*a.call); };  // the blades
//   st->StatusUpdate = tmq::FileStatus;           // Action from install_action
//
// The firmware tools run with TMPDIR set to the service's firmware staging
// directory (paths.scratch), where they find the upload and leave
// the staged activation script and the two status files.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "component/base/call.h"
#include "platform/http/http.h"

namespace veltrane::tmq {

// Stores the multipart part "FirmwareFile" as the upload and starts the
// installer. 202; 0 when the upload failed (the answer is written and the
// job "FirmwareUpdate" closed as failed).
int FwUpdateSaranth(component::base::Call& c);
// Runs the staged activation script after the start delay, closes
// "FirmwareActivate" with its outcome and ends the process with the
// script's return code. 202; 501 on device types that activate nothing.
int FwActivate(component::base::Call& c);
// The enclosures' firmware update: nothing installs firmware there, 501.
int FwUpdate(component::base::Call& c);

// The SES microcode download of `filePath` (already stored; `fileSize` the
// byte count the download offset is measured against) to the enclosure
// services device `deviceHandle`, followed in job `jobId` (initialised by
// the caller). 202; 400 (job closed as failed) for a handle that is not a
// "/dev/sgN" or "/dev/nvmeN" path or a size that is not positive.
int FwUpdateSES(component::base::Call& c, const std::string& jobId,
                const std::string& deviceHandle, const std::string& filePath, int fileSize);
// The SES microcode activation on `deviceHandle`, followed in job `jobId`.
int FwActivateSES(component::base::Call& c, const std::string& jobId,
                  const std::string& deviceHandle);

// Status hooks: the job's Action from its install_action file (4 when the
// file's Action mentions "reboot", else 3). FileStatus serves only
// "FirmwareUpdate", FileStatusSES every job whose ID contains it.
bool FileStatus(const std::string& id);
bool FileStatusSES(const std::string& jobId);

// Waits of the firmware tasks (tests shorten them).
struct FirmwareWaits {
  std::chrono::milliseconds sesFirstPoll{30000};  // SES status polls begin
  std::chrono::milliseconds sesPoll{15000};       // between SES status polls
};
void SetFirmwareWaits(const FirmwareWaits& w);
FirmwareWaits CurrentFirmwareWaits();

// How the process ends after an activation (tests replace it); the default
// ends it at once with the code as exit status.
void SetProcessExit(std::function<void(int)> exitFn);

}  // namespace veltrane::tmq
