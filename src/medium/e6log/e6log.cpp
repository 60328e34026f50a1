/*
 * Confirms that a drive speaks SCSI, has its vendor log pages read into files and packs those
 * files into one .tgz. E6Log validates the handle, runs the inquiry, leaves the reading to
 * scsi::ScsiE6LogData and passes the resulting list to the packing helper, which then deletes the
 * page files. The outcome of the reads travels beside the bundle path, so a caller can receive a
 * path and an error code together.
 */
#include "medium/e6log/e6log.h"

#include <unistd.h>

#include "component/base/call.h"
#include "global/paths.h"
#include "global/scratch.h"
#include "global/uri.h"
#include "libs/logx/log.h"
#include "libs/netx/httpx/transfer.h"
#include "libs/netx/httpx/writer.h"
#include "medium/e6log/scsi/scsi.h"
#include "medium/smartlog/reading.h"

namespace veltrane::medium::e6log {

namespace {

// Packs the page files into the drive's bundle (sent with `download`) and
// removes them. "" when the bundle could not be made.
std::string saveMediumE6LogPageBundle(http::ResponseWriter* w, http::Request& r,
                                      const std::vector<std::string>& files, const std::string& mediumID,
                                      bool download, const std::string& dir) {
  const std::string name = "e6Log_" + component::base::RouteOf(r, "/Storage/Devices/").reqID + "_" + mediumID +
                           "_ModePage_Collection_" + global::FileStamp() + ".tgz";
  http::ResponseWriter unused;
  // A null writer turns sending off whatever `download` says; `unused` then only gives
  // TarAndDownload a reference to bind to.
  const bool send = download && w != nullptr;
  Error err = netx::httpx::TarAndDownload(send ? *w : unused, r, files, name, dir, true, send);
  // Runs before the error check, so the page files go even when packing failed.
  for (const std::string& f : files) ::unlink(f.c_str());
  if (err) {
    if (send) netx::httpx::Page500HandlerFuncWithMessage(*w, r, err.Message());
    return "";
  }
  return global::JoinPath(dir, name);
}

}  // namespace

std::pair<std::string, logx::CmdError> E6Log(http::ResponseWriter* w, http::Request& r, const std::string& handle,
                                             const std::string& mediumID, const logx::ExecSource& runner,
                                             const std::string& dir, bool download) {
  if (!smartlog::ValidHandle(handle)) return {"", smartlog::InvalidHandle(handle)};
  auto [out, cerr] = runner.LoggedExec({"sudo", "sg_inq", handle, "-e"});
  if (cerr.ReturnCode != 0) {
    logx::Warning.Printf("Calling device error:%s", cerr.Stderr);
    return {"", cerr};
  }
  if (out.find("ATA") != std::string::npos || out.find("SCSI") == std::string::npos) {
    logx::Debug.Printf("E6 Log Data Retrieval: No Protocol Matched %+v", handle);
    return {"", {cerr.Stderr, 1}};
  }
  auto [files, rerr] = scsi::ScsiE6LogData(w, r, handle, mediumID, dir, runner);
  // After failed reads nothing is sent here, which leaves the answer to the caller.
  std::string bundle = saveMediumE6LogPageBundle(w, r, files, mediumID, download && rerr.ReturnCode == 0, dir);
  if (bundle.empty() && rerr.ReturnCode == 0) return {"", {"E6 log bundle could not be packed", 1}};
  return {bundle, rerr};
}

}  // namespace veltrane::medium::e6log
