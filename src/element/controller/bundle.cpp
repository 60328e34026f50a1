/*
 * Decides whether a request wants log bundles and produces them. e6LogCheck reads the query, takes
 * the process-wide bundle lock, and runs an E6 part and an all-log part, each in its own WorkDir.
 * A download is answered from the first part asked for and its directory is then removed; a
 * telemetry request runs both parts, answers nothing and leaves the directories in place. The
 * runner and the enclosure lister live in one shared state that the setters fill beforehand.
 */
#include "element/controller/bundle.h"

#include <filesystem>
#include <mutex>

#include "component/base/call.h"
#include "global/paths.h"
#include "global/scratch.h"
#include "global/uri.h"
#include "libs/logx/log.h"
#include "libs/netx/httpx/transfer.h"
#include "libs/netx/httpx/writer.h"
#include "libs/scsi/devices.h"
#include "platform/fmt/fmt.h"
#include "element/controller/alllog/alllog.h"
#include "element/controller/e6log/e6log.h"

namespace veltrane::element::controller {

namespace {

// What log bundles keep for the process: the runner, the enclosure lister
// (replaceable, guarded by listerMu) and the lock of all bundle work: the
// working directories of a device are cleaned up by the next bundle of
// that device.
struct BundleState {
  // Not covered by a mutex, and ExecSource() hands out a reference to it, so it must not be
  // replaced while requests are running.
  logx::ExecSource execSource;
  std::mutex listerMu;
  EnclosureLister enclosureLister;
  std::mutex bundleMu;
};
// Created on first use and never deleted, so it can still be used while other static objects are
// being destroyed at exit.
BundleState& Bundles() {
  static auto* b = new BundleState();
  return *b;
}

// The lister is copied under the lock and called outside it, so a slow device scan does not hold
// up SetEnclosureLister.
std::vector<std::string> EnclosureHandles(const logx::ExecSource& runner) {
  EnclosureLister f;
  {
    std::lock_guard lock(Bundles().listerMu);
    f = Bundles().enclosureLister;
  }
  if (f) return f(runner);
  std::vector<std::string> handles;
  for (const auto& d : scsi::New(runner).DevicesOnly(runner)) handles.push_back(d->DeviceHandle);
  return handles;
}

// Key and value are compared without regard to case, and only the first value of a key counts:
// "E6Log=TRUE" is accepted, "e6log=1" is not.
bool Asked(const http::Request& r, std::string_view key) {
  for (const auto& [k, v] : r.Query()) {
    if (http::EqualFold(k, key) && !v.empty() && http::EqualFold(v.front(), "true")) return true;
  }
  return false;
}

// A working directory of one bundle part; for a download it goes (with the
// file answer taken into memory first) when the part ends.
class WorkDir {
 public:
  WorkDir(http::ResponseWriter* w, bool removeAtEnd) : w_(w), removeAtEnd_(removeAtEnd) {}
  ~WorkDir() {
    if (!removeAtEnd_ || path_.empty()) return;
    // Has to precede remove_all, because the answer may still refer to a file in the directory
    // about to go.
    if (w_ != nullptr) netx::httpx::KeepFileAnswerInMemory(*w_);
    // The error_code form reports a failed removal without throwing, which a destructor must not
    // do.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // Removes the directories of earlier bundles of the prefix and makes one.
  Error Make(const std::string& prefix) {
    // Deletes the directories of earlier bundles with the same prefix, so the caller must hold
    // bundleMu; otherwise it could remove one that another request is still filling.
    global::RemoveScratchEntries(prefix);
    auto [path, err] = global::MakeScratchDir(prefix + global::FileStamp());
    path_ = path;
    return err;
  }
  const std::string& Path() const { return path_; }

 private:
  http::ResponseWriter* w_;
  bool removeAtEnd_;
  std::string path_;
};

}  // namespace

void SetExecSource(const logx::ExecSource& s) { Bundles().execSource = s; }
const logx::ExecSource& ExecSource() { return Bundles().execSource; }

void SetEnclosureLister(EnclosureLister lister) {
  std::lock_guard lock(Bundles().listerMu);
  Bundles().enclosureLister = std::move(lister);
}

bool e6LogCheck(http::ResponseWriter* w, http::Request& r, const std::vector<LogController>& controllers,
                const std::string& controllerID) {
  const bool downloading = r.requestURI.find(telemetryLog) == std::string::npos;
  const bool e6 = Asked(r, "e6log");
  const bool all = Asked(r, "alllog");
  // Neither bundle was asked for, so the request is left to the caller.
  if (downloading && !e6 && !all) return false;
  // Answers go out only for a download with a writer.
  http::ResponseWriter* out = downloading ? w : nullptr;
  const std::string deviceID = component::base::RouteOf(r, "/Storage/Devices/").reqID;
  // Held to the end of the function, through the device waits. The WorkDir objects are in inner
  // scopes, so their cleanup also runs under this lock.
  std::lock_guard lock(Bundles().bundleMu);

  if (e6 || !downloading) {
    WorkDir dir(out, downloading);
    bool done = false;
    // On failure `done` skips the loop and the packing. A download then returns below, while a
    // telemetry request still goes on to the all-log part.
    if (Error err = dir.Make("tirn_e6Logs_" + deviceID + "_controllers_")) {
      logx::Error.Printf("Error creating E6 log directory: %v", err);
      if (out) netx::httpx::Page500HandlerFuncWithMessage(*out, r, err.Message());
      done = true;
    }
    std::vector<std::string> files;
    for (const LogController& c : controllers) {
      if (done) break;
      if (c.Name.find("HEM") != std::string::npos) {
        // In a collection, HEM modules are passed over; only a request for that one member is told
        // that they are not supported.
        if (controllerID.empty()) continue;
        logx::Warning.Print("Retrieving E6 Log not supported");
        logx::Warning.Print("Retrieving E6 Log for HEM components not supported.");
        if (out)
          netx::httpx::Page404HandlerFuncWithMessage(*out, r, "Retrieving E6 Log not supported",
                                                     "Retrieving E6 Log for HEM components not supported.");
        done = true;
        break;
      }
      auto [path, cerr] =
          e6log::E6Log(out, r, c.DeviceHandle, c.ID, Bundles().execSource, !controllerID.empty(), dir.Path());
      if (cerr.ReturnCode != 0) {
        // A telemetry collection keeps whatever logs it can get, while a download ends with an
        // error answer at the first module that fails.
        if (!downloading) continue;
        const std::string msg = fmt::Sprintf("Retrieving E6 Log: %s", cerr.Stderr);
        logx::Warning.Print(msg);
        logx::Warning.Print("Retrieving E6 Log: Possibly not supported on this Device.");
        if (out) netx::httpx::Page400HandlerFuncWithMessage(*out, r, msg, "Retrieving E6 Log: Possibly not supported on this Device.");
        return true;
      }
      files.push_back(path);
    }
    // Only a collection request packs the files together; for a single member the loop above has
    // already done the work.
    if (!done && controllerID.empty()) {
      const std::string name = "e6Log_" + deviceID + "_Controllers_Collection_" + global::FileStamp() + ".tgz";
      // TarAndDownload needs a writer by reference, so an unused one takes its place when nothing
      // is to be answered.
      http::ResponseWriter scratch;
      if (Error err = netx::httpx::TarAndDownload(out ? *out : scratch, r, files, name, dir.Path(), true,
                                                  out != nullptr)) {
        if (out) netx::httpx::Page500HandlerFuncWithMessage(*out, r, err.Message());
      } else if (out) {
        // The archive is unlinked just below, so its content must be in memory first.
        netx::httpx::KeepFileAnswerInMemory(*out);
      }
      ::unlink(global::JoinPath(dir.Path(), name).c_str());
    }
    // A download that asks for both bundles gets only the E6 logs; only telemetry continues from
    // here.
    if (downloading) return true;
  }

  if (all || !downloading) {
    WorkDir dir(out, downloading);
    if (Error err = dir.Make("tirn_allLog_" + deviceID + "_enclosure_")) {
      logx::Error.Printf("Error creating all-log directory: %v", err);
      if (out) netx::httpx::Page500HandlerFuncWithMessage(*out, r, err.Message());
      return true;
    }
    // Also guards the controllers.front() call below, which needs at least one entry.
    if (controllers.empty()) {
      logx::Warning.Print("Retrieving All Log Bundle from Controller Collection level not supported");
      if (out)
        netx::httpx::Page404HandlerFuncWithMessage(*out, r,
                                                   "Retrieving All Log Bundle from Controller Collection level not supported");
      return true;
    }
    const logx::ExecSource& exs = Bundles().execSource;
    auto [archive, cerr] =
        alllog::AllLog(out, r, EnclosureHandles(exs), controllers.front().ID, exs, dir.Path(), out != nullptr);
    // For telemetry a failed all-log is not reported here, and the request still counts as dealt
    // with.
    if (cerr.ReturnCode != 0 && downloading) {
      const std::string msg = fmt::Sprintf("Retrieving All Log Bundle: EXHAUSTED RETRIES: %s", cerr.Stderr);
      const char* asr =
          "Retrieving All Log Bundle: EXHAUSTED RETRIES,  Possibly not supported on this Device; sg_utils version "
          "should be 1.47.";
      logx::Warning.Print(msg);
      logx::Warning.Print(asr);
      if (out) netx::httpx::Page404HandlerFuncWithMessage(*out, r, msg, asr);
    }
    if (downloading) return true;
  }
  return true;
}

}  // namespace veltrane::element::controller
