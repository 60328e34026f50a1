// The built-in reboot and shutdown of the host.
#include <thread>

#include "job/job.h"
#include "libs/logx/log.h"
#include "libs/osx/power.h"

namespace veltrane::job {

namespace {

constexpr uint64_t kMinuteDelay = 1;

void HostPower(bool reboot) {
  std::thread([reboot] {
    std::this_thread::sleep_for(StartDelay());
    Error err = osx::Shutdown(ExecSource(), reboot, kMinuteDelay);
    UpdateStateErr(reboot ? "Reboot" : "Shutdown", std::nullopt, err);
    if (err) logx::Error.Printf(reboot ? "Error calling reboot, error:%+v" : "Error calling shutdown, error:%+v", err);
  }).detach();
}

}  // namespace

int Reboot() {
  HostPower(true);
  return 202;
}

int Shutdown() {
  HostPower(false);
  return 202;
}

}  // namespace veltrane::job
