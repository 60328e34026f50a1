// The all-log bundle of an enclosure: the all-log of every enclosure-
// services device that reports a management network, each saved as
// "all_log_bundle_<device ID>_<sgN>.tar.gz" and packed into
// "all_log_bundle_<device ID>_<stamp>.tgz" in the bundle's working
// directory.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "libs/logx/exec.h"
#include "platform/error/error.h"
#include "platform/http/http.h"

namespace veltrane::element::controller::alllog {

// Collects the bundle from `handles` (in order) into `dir`; with `download`
// (and a writer) the archive is the answer. Gives the archive's path, or ""
// and the failing outcome: an inquiry or all-log failure, a device of
// unknown kind, no device with a log, or an archive that cannot be made
// (return code 1, the archive's error). The controller ID is not used.
std::pair<std::string, logx::CmdError> AllLog(http::ResponseWriter* w, http::Request& r,
                                              const std::vector<std::string>& handles,
                                              const std::string& controllerID, const logx::ExecSource& runner,
                                              const std::string& dir, bool download);

// Writes a gzip-compressed tar of `files`, each entry named by the path as
// listed; the first file that cannot be added ends the archive with an
// error.
Error createTar(const std::string& archivePath, const std::vector<std::string>& files);

}  // namespace veltrane::element::controller::alllog
