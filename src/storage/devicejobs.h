// The jobs of one storage device (its reboot, firmware update and firmware
// activation): their records (job/launcher.h names their Location) and the guard
// that keeps two requests for the same job apart while one of them works
// before the job's run starts (sending the reboot, storing the image).
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "job/job.h"

namespace veltrane::storage {

// The record of each device job, as its kind makes it. Adopt them
// (job::Adopt): a record restored from its file gets these hooks and lists.
job::StatePtr NewRebootJob(const std::string& deviceID);
job::StatePtr NewFirmwareActivateJob(const std::string& reqID);
job::StatePtr NewFirmwareUpdateJob(const std::string& reqID);

// Marks job `jobID` (any letter case) as being prepared by this request for
// as long as the guard lives; Held() is false when another request prepares
// it already.
class JobPreparation {
 public:
  explicit JobPreparation(const std::string& jobID);
  ~JobPreparation();
  JobPreparation(const JobPreparation&) = delete;
  JobPreparation& operator=(const JobPreparation&) = delete;
  bool Held() const { return held_; }

 private:
  std::string key_;
  bool held_ = false;
};

// Starts the close-out task of reboot job `jobID`: after the close-out wait
// the run ends as a success. Answers 202 at once.
int reboot(const std::string& jobID);
// The close-out wait (90 s; tests shorten it).
void SetRebootCloseOutWait(std::chrono::milliseconds d);

}  // namespace veltrane::storage
