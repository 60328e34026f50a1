// Rebooting or powering off the host through the runner.
//
//   if (Error err = osx::Shutdown(runner, /*reboot=*/true, 5)) ...;  // "sudo shutdown -r 5"
#pragma once

#include <cstdint>

#include "libs/logx/exec.h"
#include "platform/error/error.h"

namespace veltrane::osx {

// Schedules a reboot (`reboot`) or a power-off, `minuteDelay` minutes ahead
// when above 0, else at once. Succeeds only when the command exits with 0
// and its standard output names the schedule; otherwise the error carries
// the command's error text and what it printed on either stream.
Error Shutdown(const logx::ExecSource& execSource, bool reboot, uint64_t minuteDelay);

}  // namespace veltrane::osx
