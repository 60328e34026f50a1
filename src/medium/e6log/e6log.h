// The E6 log bundle of one drive: its vendor log pages (SCSI drives only)
// packed into "e6Log_<device ID>_<medium ID>_ModePage_Collection_<stamp>.tgz"
// in a working directory of the caller.
#pragma once

#include <string>
#include <utility>

#include "libs/logx/exec.h"
#include "platform/http/http.h"

namespace veltrane::medium::e6log {

// Reads the pages of the drive at `handle` when its inquiry ("sg_inq -e")
// says "SCSI" and not "ATA", and packs them into the drive's bundle in
// `dir`. With `download` (and a writer) the bundle is the answer, but only
// when every read succeeded; a bundle to be sent that cannot be packed
// answers 500. Gives the bundle's path ("" when none was made) and the
// outcome of the reads (return code 1 for a drive of another kind).
std::pair<std::string, logx::CmdError> E6Log(http::ResponseWriter* w, http::Request& r, const std::string& handle,
                                             const std::string& mediumID, const logx::ExecSource& runner,
                                             const std::string& dir, bool download);

}  // namespace veltrane::medium::e6log
