// The built-in reboot and shutdown of the host.
#include <string>

#include "job/job.h"
#include "job/launcher.h"
#include "libs/logx/log.h"
#include "libs/osx/power.h"

namespace veltrane::job {

namespace {

constexpr uint64_t kMinuteDelay = 1;

void HostPower(Registry& jobs, bool reboot) {
  const std::string id = reboot ? "Reboot" : "Shutdown";
  // id is copied into the body, which may still be running after HostPower has returned.
  jobs.Run(id, [&jobs, reboot, id](const Work& work) {
    // When Wait reports false the host is left alone and the body ends without setting a return
    // code, so the run stays open for CloseIfOpen to close.
    if (!work.Wait(StartDelay())) return;
    Error err = osx::Shutdown(jobs.ExecSource(), reboot, kMinuteDelay);
    jobs.UpdateStateErr(id, std::nullopt, err);
    if (err) logx::Error.Printf(reboot ? "Error calling reboot, error:%+v" : "Error calling shutdown, error:%+v", err);
  });
}

}  // namespace

int Reboot(const Args& a) {
  HostPower(a.jobs, true);
  return 202;
}

int Shutdown(const Args& a) {
  HostPower(a.jobs, false);
  return 202;
}

}  // namespace veltrane::job
