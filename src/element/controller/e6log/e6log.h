// The E6 log of one I/O module of an enclosure, saved as
// "e6Log_<device ID>_<module name>_<stamp>.bin" in a bundle's working
// directory and, when asked, sent as the answer.
#pragma once

#include <string>
#include <utility>

#include "libs/logx/exec.h"
#include "platform/http/http.h"

namespace veltrane::element::controller::e6log {

// "IOModuleAFRU" for an ID holding "IOMA", "IOModuleBFRU" for "IOMB", else
// the ID itself.
std::string ModuleName(const std::string& controllerID);

// Reads the log of the module behind `handle` into `dir` when its inquiry
// ("sg_inq -e") says "Management network" and not "ATA". With `serve` (and
// a writer) the file is the answer, as an attachment. Gives the file's path,
// or "" and the failing outcome (return code 1 when the device is of
// another kind or the file cannot be written).
std::pair<std::string, logx::CmdError> E6Log(http::ResponseWriter* w, http::Request& r, const std::string& handle,
                                             const std::string& controllerID, const logx::ExecSource& runner,
                                             bool serve, const std::string& dir);

}  // namespace veltrane::element::controller::e6log
