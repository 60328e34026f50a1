/*
 * Receives, installs and activates firmware, reporting each step into a job of the device
 * registry. The blade hooks run a tool as root in one background task and record its outcome. The
 * SES hooks start two tasks for one job: one issues the microcode command, the other polls the
 * enclosure until it can close the job, and they meet only in a shared, mutex-guarded SesProgress.
 * Handles and sizes are checked before either task starts. Poll waits and the way the process ends
 * live in process-wide state that can be swapped at run time, and the status hooks copy an Action
 * from a job's status file.
 */
#include "tmq/firmware.h"
#include "global/context.h"

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include <re2/re2.h>

#include "global/devicetype.h"
#include "global/paths.h"
#include "global/settings.h"
#include "job/job.h"
#include "job/launcher.h"
#include "libs/auth/throttle.h"
#include "libs/logx/log.h"
#include "libs/netx/httpx/transfer.h"
#include "libs/netx/httpx/uri.h"
#include "platform/fmt/fmt.h"
#include "tmq/device.h"

namespace veltrane::tmq {

namespace httpx = netx::httpx;

namespace {

// 16 << 20 is 16,777,216, the memory figure handed to ProcessPost with the upload.
constexpr int64_t kUploadMemory = 16 << 20;
// Installing or flashing firmware takes far longer than an ordinary command.
constexpr std::chrono::minutes kFirmwareToolLimit{30};
// Both texts are appended to the tool's own message after " : ", so the job shows what the tool
// said first and this general cause second.
constexpr std::string_view kSesDownloadFailure = "In-Band SES invalid Device Handle or FW image";
constexpr std::string_view kSesActivateFailure = "In-Band SES invalid Device Handle or FW Activate failure";

// What firmware work keeps for the process: the waits between its steps
// and how the process ends after an update (both replaceable).
struct FirmwareState {
  std::mutex waitsMu;
  FirmwareWaits waits;
  std::mutex exitMu;
  std::function<void(int)> processExit;
};
// Allocated once and never freed, so no destructor runs at exit while a background task may still
// be reading the waits or the exit function.
FirmwareState& Fw() {
  static auto* f = new FirmwareState();
  return *f;
}

// Asks glibc to give free heap pages back to the system; called after uploads and tool runs so
// that their buffers do not stay in the process.
void ReturnFreedMemory() { malloc_trim(0); }

std::chrono::milliseconds ToolLimit() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(kFirmwareToolLimit * TimeoutMultiplier());
}

// Runs a tool; the outcome's text is what the tool wrote to standard error
// when it failed and said something, else the runner's own text.
logx::CmdError RunTool(const std::vector<std::string>& args) {
  std::string errText;
  logx::CmdError cerr = Runner().LoggedExec(args, {.timeLimit = ToolLimit(), .stderrOut = &errText}).Err;
  while (!errText.empty() && (errText.back() == '\n' || errText.back() == '\r')) errText.pop_back();
  // Only a positive return code takes the tool's text; with a zero or negative code the runner's
  // own text stays.
  if (cerr.ReturnCode > 0 && !errText.empty()) cerr.Stderr = errText;
  return cerr;
}

// Runs a firmware tool with the staging directory as its TMPDIR.
logx::CmdError RunFirmwareTool(std::vector<std::string> tool) {
  // TMPDIR is set through env behind sudo because sudo normally resets the caller's environment,
  // and a variable set in this process would not reach the tool.
  std::vector<std::string> args = {"sudo", "env", "TMPDIR=" + global::Ctx().paths.scratch};
  args.insert(args.end(), std::make_move_iterator(tool.begin()), std::make_move_iterator(tool.end()));
  return RunTool(args);
}

void EndProcess(int code) {
  // The sign-ins kept since their file was last written go first, as at a stop.
  auth::Throttle().Flush();
  std::function<void(int)> fn;
  {
    // The function is copied under the lock and called after it is released, so a replacement may
    // itself call SetProcessExit without deadlocking.
    std::lock_guard lk(Fw().exitMu);
    fn = Fw().processExit;
  }
  if (fn) return fn(code);
  // _exit runs no exit handlers and flushes no stdio buffers, so buffered output would be lost
  // without this flush. The mask keeps the eight bits an exit status can carry: -1 becomes 255.
  std::fflush(nullptr);
  _exit(code & 0xff);
}

// Why the staged activation script may not run: it must be a regular file
// of root's that no group or other user can change.
std::optional<std::string> ScriptRefusal(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a symbolic link fails the regular-file test below even when
  // its target would pass. Of root's regular files, mode 0755 is accepted and 0775 refused.
  if (lstat(path.c_str(), &st) != 0) return "activation script not found: " + path;
  if (!S_ISREG(st.st_mode)) return "activation script is not a regular file: " + path;
  if (st.st_uid != 0) return "activation script is not owned by root: " + path;
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return "activation script is writable by group or others: " + path;
  return std::nullopt;
}

// The whole string must match: "/dev/sg3" and "/dev/nvme0" pass, while "/dev/nvme0n1", "/dev/sda"
// and an empty handle do not. The pattern is compiled once, on first use.
bool ValidDeviceHandle(const std::string& handle) {
  static const RE2 re("^/dev/(sg|nvme)[0-9]+$");
  return RE2::FullMatch(handle, re);
}

// Sets ElapsedTime of job `id` to now (written by the update that follows).
void StampElapsed(const std::string& id) {
  if (job::StatePtr st = job::Devices().FindState(id)) {
    std::lock_guard lk(st->mu);
    st->Persisted.ElapsedTime = global::GetTimestamp();
  }
}

// Sets Action and return code of job `id` and writes it.
void SetActionAndRC(const std::string& id, int64_t action, int64_t rc, std::optional<int64_t> pc,
                    std::optional<std::string> status = std::nullopt) {
  if (job::StatePtr st = job::Devices().FindState(id)) {
    std::lock_guard lk(st->mu);
    st->Persisted.Action = action;
    st->Persisted.RC = rc;
    if (pc) st->Persisted.PercentComplete = pc;
    if (status) st->Persisted.Status = std::move(status);
    (void)st->WriteLocked();
  }
}

// ---------------------------------------------------------------------------
// SES microcode download and activation

// What the download task and the status task of one SES job share.
struct SesProgress {
  // Guards the fields below. The download poller takes a job's lock while holding this one, so
  // code that holds a job's lock must not then wait for this.
  std::mutex mu;
  int64_t percent = 0;
  // The largest percentage shown so far; a lower or unreadable offset never moves the progress
  // back.
  int64_t highest = 0;
  // '0' not started, '1' in progress, '2' ready for activation, '3' failed.
  char code = '0';
};

// One status reading of the enclosure: the "microcode status:" lines, the
// seventh field of the "offset:" lines, and the tool's outcome.
struct SesReading {
  std::string status;
  int statusRC = 0;  // 1 when no status line was found
  std::string offset;
  logx::CmdError err;
};

// Returns the n-th field, counting from 1, with runs of blanks and tabs as one separator: field 3
// of "a b  c" is "c". A line with fewer fields gives an empty string.
std::string Field(std::string_view line, int n) {
  int i = 0;
  size_t pos = 0;
  while (pos < line.size()) {
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
    if (pos >= line.size()) break;
    size_t end = pos;
    while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
    if (++i == n) return std::string(line.substr(pos, end - pos));
    pos = end;
  }
  return {};
}

// Runs the tool without a mode option, which only queries the enclosure. Several matching lines
// are joined with newlines, and the caller searches the joined text for bracketed status codes.
SesReading ReadSesStatus(const std::string& handle) {
  std::string errText;
  auto res = Runner().LoggedExec({"sudo", "sg_ses_microcode", handle}, {.stderrOut = &errText});
  SesReading out;
  out.err = res.Err;
  while (!errText.empty() && (errText.back() == '\n' || errText.back() == '\r')) errText.pop_back();
  if (out.err.ReturnCode > 0 && !errText.empty()) out.err.Stderr = errText;
  std::string_view text = res.Output;
  bool found = false;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without a newline is still handled: `line` then takes the rest of the text and
    // `text` becomes empty, which ends the loop.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find("microcode status:") != std::string_view::npos) {
      if (found) out.status += "\n";
      out.status += line;
      found = true;
    }
    if (line.find("offset:") != std::string_view::npos) {
      if (!out.offset.empty()) out.offset += "\n";
      out.offset += Field(line, 7);
    }
  }
  out.statusRC = found ? 0 : 1;
  return out;
}

// A decimal integer, or 0 for anything else.
int64_t Atoi(const std::string& s) {
  if (s.empty()) return 0;
  size_t i = s[0] == '-' || s[0] == '+' ? 1 : 0;
  // Eighteen characters fit in 64 bits, so stoll cannot throw. "+5" gives 5; a lone sign, "0x10"
  // or two offsets joined by a newline give 0.
  if (i == s.size() || s.size() > 18) return 0;
  for (size_t k = i; k < s.size(); ++k)
    if (s[k] < '0' || s[k] > '9') return 0;
  return std::stoll(s);
}

// Follows the download until the enclosure reports it ready or failed, then closes the job and
// deletes the image. `fileSize` must be positive because it is the divisor of the percentage;
// FwUpdateSES refuses other values before starting this task.
void SesUpdateStatusTask(std::string jobId, std::string handle, std::string filePath, int64_t fileSize,
                         std::shared_ptr<SesProgress> p) {
  std::this_thread::sleep_for(CurrentFirmwareWaits().sesFirstPoll);
  std::string status;
  for (;;) {
    SesReading rd = ReadSesStatus(handle);
    int64_t percent;
    char code;
    {
      std::lock_guard lk(p->mu);
      // A '3' set by the download task has to survive this line: it makes an idle "[0x0]" reading
      // count as a failure below instead of as an upload still under way.
      if (p->code != '3') p->code = '1';
      if (rd.err.ReturnCode > 0) {
        if (job::StatePtr st = job::Devices().FindState(jobId)) {
          std::lock_guard slk(st->mu);
          st->Persisted.Stderr = st->Persisted.Stderr.value_or("") + " ERROR: " + rd.err.Stderr;
        }
      }
      if (rd.err.ReturnCode != 0) logx::Warning.Printf("Warning calling firmware update status, warn:%s", rd.err.Stderr);
      const std::string& line = rd.status;
      // The closing bracket matters in these searches: "[0x1]" must not match "[0x10]" or
      // "[0x11]".
      if (line.find("[0x1]") != std::string::npos || (line.find("[0x0]") != std::string::npos && p->code == '1')) {
        status = "Upload operation in progress";
        p->code = '1';
        // With a size of 1,048,576 an offset of 524,288 gives 50. If the next reading has no
        // usable offset, it computes 0 and the line below restores 50.
        int64_t pc = Atoi(rd.offset) * 100 / fileSize;
        if (pc < p->highest) pc = p->highest;
        // 100 is kept for the final states: reaching it here with code '1' would end the loop
        // without either closing branch running.
        if (pc > 99) pc = 99;
        p->percent = p->highest = pc;
      } else if (line.find("[0x3]") != std::string::npos) {
        status = "Update operation in progress";
        // The percentage stays where the upload left it, since this phase is not measured by the
        // offset.
        p->code = '1';
      } else if (line.find("[0x11]") == std::string::npos) {
        // Reached for any status not matched above other than "[0x11]", including a reading
        // without a status line, so one such reading ends the run as failed.
        status = "FW Update Error";
        p->code = '3';
        p->percent = 100;
        if (line.find("[0x00]") == std::string::npos) {
          // Adds the text between the first and second colon, or to the end if there is no second:
          // "microcode status: busy [0x5]" gives "FW Update Error busy [0x5]".
          if (const size_t c1 = line.find(':'); c1 != std::string::npos)
            status += line.substr(c1 + 1, line.find(':', c1 + 1) - c1 - 1);
        }
      } else {
        status = "FW update complete, ready for FW Activate";
        p->code = '2';
        p->percent = 100;
      }
      // Copied out so that the job updates and the sleep below run without the shared lock, which
      // the download task needs to report a failure.
      percent = p->percent;
      code = p->code;
    }
    StampElapsed(jobId);
    if (percent < 100 && code != '0' && code != '2') {
      job::Devices().UpdateState(jobId, std::nullopt, percent, status);
      // The wait is read again on each pass, so a change through SetFirmwareWaits reaches a task
      // that is already polling.
      std::this_thread::sleep_for(CurrentFirmwareWaits().sesPoll);
      continue;
    }
    if (code == '2') {
      SetActionAndRC(jobId, 3, 0, 100);
      job::Devices().UpdateState(jobId, 3, 100, status);
      ::unlink(filePath.c_str());
    } else if (code == '3') {
      SetActionAndRC(jobId, 0, 1, std::nullopt);
      job::Devices().UpdateStateErr(jobId, std::nullopt, Error(status));
      // `percent` is 100 here, because the branch that leaves code '3' also sets it.
      job::Devices().UpdateState(jobId, 0, percent, std::nullopt);
      ::unlink(filePath.c_str());
    }
    return;
  }
}

// Polls like the download task but measures no offset. A reading that matches no branch, such as
// one without a status line, keeps the loop going instead of failing the job.
void SesActivateStatusTask(std::string jobId, std::string handle, std::shared_ptr<SesProgress> p) {
  std::this_thread::sleep_for(CurrentFirmwareWaits().sesFirstPoll);
  for (;;) {
    SesReading rd = ReadSesStatus(handle);
    // A fixed halfway figure: the job shows 50 until a final state raises it to 100, which is the
    // only way out of the loop.
    int64_t percent = 50;
    std::string status;
    char code;
    {
      std::lock_guard lk(p->mu);
      const std::string& line = rd.status;
      if (line.find("[0x0]") != std::string::npos || (line.empty() && rd.statusRC == 0 && p->code != '3')) {
        status = "FW Activate Complete";
        p->code = '0';
        percent = 100;
      } else if (line.find("[0x10]") != std::string::npos) {
        status = "FW Activate Starting";
        p->code = '1';
      } else if (p->code == '3') {
        status = "FW Activate Error";
        percent = 100;
      }
      p->percent = percent;
      code = p->code;
    }
    StampElapsed(jobId);
    if (percent < 100) {
      job::Devices().UpdateState(jobId, std::nullopt, percent, status);
      std::this_thread::sleep_for(CurrentFirmwareWaits().sesPoll);
      continue;
    }
    // The return code, the percentage and the text go in one write: a
    // reader never sees a finished run at 50 % or without its text.
    if (code == '0') {
      SetActionAndRC(jobId, 0, 0, 100, "FW Activate Complete");
    } else if (code == '3') {
      SetActionAndRC(jobId, 0, 1, 100);
      // The text reads "FW Activate Error; Status Code: 3, Error Code: 3".
      job::Devices().UpdateStateErr(jobId, std::nullopt,
                          Error(fmt::Sprintf("%+v; Status Code: %+v, Error Code: %+v", status, 3, "3")));
      job::Devices().UpdateState(jobId, 0, 100, std::nullopt);
    }
    return;
  }
}

// Refuses a handle or size the SES tasks cannot use: the job is closed as
// failed and the caller answers 400.
int RefuseSes(const std::string& jobId, const std::string& why) {
  logx::Error.Printf("Error starting SES firmware job %s, error: %s", jobId, why);
  job::Devices().UpdateStateErr(jobId, std::nullopt, Error(why));
  return 400;
}

}  // namespace

void SetFirmwareWaits(const FirmwareWaits& w) {
  std::lock_guard lk(Fw().waitsMu);
  Fw().waits = w;
}

// Returns a copy, so callers sleep on it without holding the lock.
FirmwareWaits CurrentFirmwareWaits() {
  std::lock_guard lk(Fw().waitsMu);
  return Fw().waits;
}

void SetProcessExit(std::function<void(int)> exitFn) {
  std::lock_guard lk(Fw().exitMu);
  Fw().processExit = std::move(exitFn);
}

// ---------------------------------------------------------------------------
// The blades

int FwUpdateSaranth(component::base::Call& c) {
  // The upload is stored before the hook returns, and only the installation runs in the
  // background. That task captures the path alone and nothing of the request.
  http::ResponseWriter& w = c.w;
  http::Request& r = c.r;
  logx::Info.Print("Posting firmware file.");
  const std::string upload = global::Ctx().paths.saranthFwUpload;
  if (Error err = httpx::ProcessPost(w, r, upload, kUploadMemory, "FirmwareFile", 0600)) {
    job::Devices().UpdateStateErr("FirmwareUpdate", std::nullopt, err);
    logx::Error.Printf("Error posting file, error:%s", err.Message());
    return 0;
  }
  logx::Info.Print("Firmware file successfully posted");
  ReturnFreedMemory();
  job::Devices().Run("FirmwareUpdate", [upload](const job::Work&) {
    logx::CmdError cerr = RunFirmwareTool({"install_verify", upload});
    logx::Info.Print("Background firmware update process complete.");
    // Called for success and failure alike, since the outcome carries the return code that closes
    // the job.
    job::Devices().UpdateStateCmdErr("FirmwareUpdate", &cerr);
    if (cerr.ReturnCode != 0) logx::Error.Printf("Error calling firmware update, error:%s", cerr.Stderr);
    ReturnFreedMemory();
  });
  return 202;
}

// The device type is checked before the job is run, so a refused call leaves "FirmwareActivate"
// untouched.
int FwActivate(component::base::Call& c) {
  http::ResponseWriter& w = c.w;
  http::Request& r = c.r;
  if (global::DeviceType == global::DeviceZantheEMIN || global::DeviceType == global::DeviceTollenCrestN) {
    logx::Error.Printf("Firmware activate is not performed on device type %d", static_cast<int>(global::DeviceType));
    return 501;
  }
  logx::Info.Print("Activating firmware.");
  job::Devices().Run("FirmwareActivate", [](const job::Work& work) {
    // If the wait reports false, the task ends with no script run and the process left alive.
    if (!work.Wait(job::StartDelay())) return;
    // The script is looked up and checked after the delay, right before it runs, so the check
    // applies to the file as it is then.
    const std::string script = global::Ctx().paths.saranthFwActivateScript;
    if (auto why = ScriptRefusal(script)) {
      // Nothing was activated: the service goes on serving.
      logx::Error.Printf("FW Activate error:%+v", *why);
      job::Devices().UpdateStateErr("FirmwareActivate", std::nullopt, Error(*why));
      return;
    }
    // Success deletes the upload and failure keeps it. Either way the outcome goes into the job
    // before EndProcess, which by default does not return.
    logx::CmdError cerr = RunFirmwareTool({script});
    if (cerr.ReturnCode != 0)
      logx::Warning.Printf("FW Activate error:%+v", cerr.String());
    else
      ::unlink(global::Ctx().paths.saranthFwUpload.c_str());
    logx::Info.Print("Firmware activate process complete.");
    job::Devices().UpdateStateCmdErr("FirmwareActivate", &cerr);
    EndProcess(cerr.ReturnCode);
  });
  w.Header().Set("Location", httpx::JoinURLAndURI(httpx::ProtocolHostPort(r), {r.path, "Jobs", "FirmwareActivate"}));
  return 202;
}

int FwUpdate(component::base::Call&) {
  logx::Error.Printf("Firmware update is not performed on device type %d", static_cast<int>(global::DeviceType));
  return 501;
}

// ---------------------------------------------------------------------------
// SES enclosures

int FwUpdateSES(component::base::Call&, const std::string& jobId, const std::string& deviceHandle,
                const std::string& filePath, int fileSize) {
  if (!ValidDeviceHandle(deviceHandle)) return RefuseSes(jobId, "invalid device handle: " + deviceHandle);
  if (fileSize <= 0) return RefuseSes(jobId, "firmware image size must be positive");
  // Shared ownership, because both tasks outlive this call and either may finish last.
  auto p = std::make_shared<SesProgress>();
  job::Devices().UpdateStatePercentComplete(jobId, 0);
  job::Registry& jobs = job::Devices();
  jobs.Run(jobId, [jobId, deviceHandle, filePath, p](const job::Work&) {
    logx::CmdError cerr = RunTool({"sudo", "sg_ses_microcode", deviceHandle, "-m14", "-I", filePath, "-b4k", "-N"});
    if (cerr.ReturnCode != 0) {
      {
        // The lock covers only the flag and is released before the job is updated, so this task
        // never holds it together with a job's lock.
        std::lock_guard lk(p->mu);
        p->code = '3';
      }
      logx::Error.Printf("Error starting firmware update enclosure, error: %s : %s", cerr.Stderr, kSesDownloadFailure);
      cerr.Stderr = fmt::Sprintf("%s : %s", cerr.Stderr, kSesDownloadFailure);
      job::Devices().UpdateStateCmdErr(jobId, &cerr);
    }
    ReturnFreedMemory();
  });
  jobs.Run(jobId, [jobId, deviceHandle, filePath, fileSize, p](const job::Work&) {
    SesUpdateStatusTask(jobId, deviceHandle, filePath, int64_t(fileSize), p);
  });
  return 202;
}

// Has the same two-task form as FwUpdateSES, but there is no image, so nothing is measured or
// deleted.
int FwActivateSES(component::base::Call&, const std::string& jobId, const std::string& deviceHandle) {
  if (!ValidDeviceHandle(deviceHandle)) return RefuseSes(jobId, "invalid device handle: " + deviceHandle);
  auto p = std::make_shared<SesProgress>();
  job::Devices().UpdateStatePercentComplete(jobId, 0);
  job::Registry& jobs = job::Devices();
  jobs.Run(jobId, [jobId, deviceHandle, p](const job::Work&) {
    logx::CmdError cerr = RunTool({"sudo", "sg_ses_microcode", deviceHandle, "-m15", "-N"});
    if (cerr.ReturnCode != 0) {
      {
        std::lock_guard lk(p->mu);
        p->code = '3';
      }
      logx::Error.Printf("Error starting firmware activate enclosure, error: %s : %s", cerr.Stderr,
                         kSesActivateFailure);
      cerr.Stderr = fmt::Sprintf("%s : %s", cerr.Stderr, kSesActivateFailure);
      job::Devices().UpdateStateCmdErr(jobId, &cerr);
    }
    ReturnFreedMemory();
  });
  jobs.Run(jobId, [jobId, deviceHandle, p](const job::Work&) { SesActivateStatusTask(jobId, deviceHandle, p); });
  return 202;
}

// ---------------------------------------------------------------------------
// Status hooks

namespace {

// Returns false for an unknown job, a missing file status or a job that does not qualify, and
// changes nothing then. The file is read before the job's lock is taken.
bool ActionFromStatusFile(const std::string& id, bool qualifies) {
  job::StatePtr st = job::Devices().FindState(id);
  if (!st) return false;
  auto fs = job::Devices().ReadFileStatus(id);
  if (!fs || !qualifies) return false;
  std::lock_guard lk(st->mu);
  // The search is case-sensitive: "reboot now" gives 4, "activate" gives 3. Without an Action in
  // the file the old value stays, yet the job is still written and the result is true.
  if (fs->Action) st->Persisted.Action = fs->Action->find("reboot") != std::string::npos ? 4 : 3;
  (void)st->WriteLocked();
  return true;
}

}  // namespace

bool FileStatus(const std::string& id) { return ActionFromStatusFile(id, id == "FirmwareUpdate"); }

// A substring test, since each enclosure has its own job: an ID such as "FirmwareUpdate-2"
// qualifies here but not in FileStatus.
bool FileStatusSES(const std::string& jobId) {
  return ActionFromStatusFile(jobId, jobId.find("FirmwareUpdate") != std::string::npos);
}

}  // namespace veltrane::tmq
