// The device-level operations of the maker's devices: reboot, shutdown,
// factory reset, format and sanitize, called by the start hooks of the job
// kinds. Each answers at once and works in a background task
// after the start delay of package job; work the device type cannot do is
// answered 501 and starts nothing.
#pragma once

#include <functional>
#include <string>

#include "libs/logx/exec.h"
#include "platform/error/error.h"

namespace veltrane::tmq {

// The runner and timeout multiplier of these operations (start-up).
void DoInit(const logx::ExecSource& exs, double timeoutMultiplier);
const logx::ExecSource& Runner();
double TimeoutMultiplier();

// Reboot and shutdown: the blades run their device tools and close the
// device job with the tool's outcome; the access server powers the host
// off for its system job "Shutdown". 501 where nothing would be done.
int Reboot();
int Shutdown();
// Factory reset: runs the reset tool on the blades, re-creates the
// persistent and job directories and closes the job "FactoryReset". 501 on
// the other device types.
int FactoryReset();
// Nothing formats or sanitizes: both answer 501.
int Format(int blockSize, int secureErase, int setCount);
int Sanitize(int sanact);
// The status hook of "Sanitize": whether the system-job registry holds a
// job "Sanitize".
bool SanitizeStatus(const std::string& id);

}  // namespace veltrane::tmq
