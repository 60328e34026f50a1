/*
 * Fetches one module's log in two stages: an inquiry decides whether the device is of the right
 * kind, then the raw reads stream through a callback into a stamped file. A failure at either
 * stage comes back as an empty path with a nonzero return code, so a caller can test either half
 * of the pair. The response writer is touched only once the file is complete and closed.
 */
#include "element/controller/e6log/e6log.h"

#include <filesystem>

#include "component/base/call.h"
#include "global/paths.h"
#include "global/scratch.h"
#include "global/uri.h"
#include "libs/logx/log.h"
#include "platform/fmt/fmt.h"
#include "element/controller/e6log/scsi/scsi.h"

namespace veltrane::element::controller::e6log {

namespace {

std::string Fields(const logx::CmdError& e) { return fmt::Sprintf("{Stderr:%s ReturnCode:%d}", e.Stderr, e.ReturnCode); }

// Reads the log straight into its file and, with `serve`, answers it.
std::pair<std::string, logx::CmdError> saveFile(http::ResponseWriter* w, http::Request& r, const std::string& handle,
                                                const std::string& controllerID, const logx::ExecSource& runner,
                                                bool serve, const std::string& dir) {
  const std::string deviceID = component::base::RouteOf(r, "/Storage/Devices/").reqID;
  // For controller "ESCE_IOMB" the name becomes "e6Log_<device ID>_IOModuleBFRU_<stamp>.bin"; a
  // download is offered under the same name.
  const std::string name = "e6Log_" + deviceID + "_" + ModuleName(controllerID) + "_" + global::FileStamp() + ".bin";
  global::NewFile file;
  if (Error err = file.Create(global::JoinPath(dir, name), 0644)) {
    logx::Error.Printf("E6Log saving file error: %v", err);
    return {"", {err.Message(), 1}};
  }
  // Each read's output is appended as it arrives. A failed Append ends the reads and returns here
  // as code 1, so it shares the exit of a failed read.
  logx::CmdError cerr = scsi::sgCommand(scsi::sgRawCmd, handle, runner, [&](std::string_view d) { return file.Append(d); });
  if (cerr.ReturnCode != 0) return {"", cerr};
  // Closing can fail too, so it is checked before the path is served or returned.
  if (Error err = file.Close()) {
    logx::Error.Printf("E6Log saving file error: %v", err);
    return {"", {err.Message(), 1}};
  }
  if (serve && w != nullptr) {
    w->Header().Set("Content-Type", "application/octet-stream");
    w->Header().Set("Content-Disposition", "attachment; filename=" + name);
    http::ServeFile(*w, r, file.Path());
  }
  return {file.Path(), {}};
}

}  // namespace

std::string ModuleName(const std::string& controllerID) {
  if (controllerID.find("IOMA") != std::string::npos) return "IOModuleAFRU";
  if (controllerID.find("IOMB") != std::string::npos) return "IOModuleBFRU";
  return controllerID;
}

std::pair<std::string, logx::CmdError> E6Log(http::ResponseWriter* w, http::Request& r, const std::string& handle,
                                             const std::string& controllerID, const logx::ExecSource& runner,
                                             bool serve, const std::string& dir) {
  auto [out, cerr] = runner.LoggedExec({"sudo", "sg_inq", handle, "-e"});
  if (cerr.ReturnCode != 0) {
    logx::Warning.Printf("E6Log calling device inquiry error: %s", Fields(cerr));
    return {"", cerr};
  }
  // Both searches are case-sensitive and cover the whole inquiry output, so "SATA" counts as "ATA"
  // and rules the device out.
  if (out.find("Management network") != std::string::npos && out.find("ATA") == std::string::npos)
    return saveFile(w, r, handle, controllerID, runner, serve, dir);
  logx::Debug.Printf("Log Data Retrieval: No Protocol Matched %+v", handle);
  return {"", {"Log Data Retrieval: No Protocol Matched", 1}};
}

}  // namespace veltrane::element::controller::e6log
