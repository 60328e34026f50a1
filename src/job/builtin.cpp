// The built-in reboot and shutdown of the host.
#include <string>

#include "job/job.h"
#include "job/launcher.h"
#include "libs/logx/log.h"
#include "libs/osx/power.h"

namespace veltrane::job {

namespace {

constexpr uint64_t kMinuteDelay = 1;

void HostPower(bool reboot) {
  const std::string id = reboot ? "Reboot" : "Shutdown";
  Launcher::Get().Run(id, [reboot, id](const Work& work) {
    if (!work.Wait(StartDelay())) return;
    Error err = osx::Shutdown(ExecSource(), reboot, kMinuteDelay);
    UpdateStateErr(id, std::nullopt, err);
    if (err) logx::Error.Printf(reboot ? "Error calling reboot, error:%+v" : "Error calling shutdown, error:%+v", err);
  });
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
