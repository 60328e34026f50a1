// The controllers' log bundles: a query "e6log=true" on the Controllers
// collection (or one I/O module) answers the E6 logs of the I/O modules,
// "alllog=true" the enclosure's all-log bundle. A request whose URI holds
// "telemetry=true" collects both into the scratch directory instead, where
// the device's Files telemetry picks them up:
//   paths.scratch/tirn_e6Logs_<device ID>_controllers_<stamp>/
//   paths.scratch/tirn_allLog_<device ID>_enclosure_<stamp>/
// Bundle work runs one request at a time.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "libs/logx/exec.h"
#include "platform/http/http.h"

namespace veltrane::element::controller {

inline constexpr std::string_view telemetryLog = "telemetry=true";

// What the bundles need of a controller member.
struct LogController {
  std::string ID;
  std::string Name;
  std::string DeviceHandle;  // the enclosure's SES device
};

// The runner of the package's commands; set once at start-up.
void SetExecSource(const logx::ExecSource& execSource);
const logx::ExecSource& ExecSource();

// The handles of the host's enclosure-services devices, which the all-log
// bundle reads. Tests replace the lister; none restores the host scan.
using EnclosureLister = std::function<std::vector<std::string>(const logx::ExecSource&)>;
void SetEnclosureLister(EnclosureLister lister);

// Offers a GET (or documented OPTIONS) to the bundles. `controllers` is the
// collection built for the request (for a member request only that member),
// `controllerID` the member ID of the path or "". Without a writer (the
// telemetry collection while the collection is built) nothing is answered.
// True when the request has been dealt with: a bundle was asked for and
// answered, or the request is a telemetry request.
bool e6LogCheck(http::ResponseWriter* w, http::Request& r, const std::vector<LogController>& controllers,
                const std::string& controllerID);

}  // namespace veltrane::element::controller
