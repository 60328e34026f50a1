// The actions a PUT asks of a storage device: the locate indicator, a
// reboot (a job that a close-out task ends), the power mode, and the
// activation of firmware uploaded before (a job its operation carries on).
#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>
#include <set>

#include "global/paths.h"
#include "global/settings.h"
#include "global/uri.h"
#include "job/launcher.h"
#include "libs/logx/log.h"
#include "component/base/call.h"
#include "libs/netx/httpx/uri.h"
#include "libs/netx/httpx/writer.h"
#include "platform/fmt/fmt.h"
#include "storage/devicejobs.h"
#include "storage/storage.h"
#include "tmq/firmware.h"

namespace veltrane::storage {

namespace httpx = netx::httpx;

namespace {

// Carries out at most one action per request on a storage device and answers the request itself.
// enclosureActions picks the action; the locate light and the power mode are finished within the
// request, while reboot and firmware activation become jobs that the client can follow. A job is
// built, checked against running ones, adopted and then started, and its ID, made from a kind and
// an identifier, is what the blocking lists compare. The process-wide state behind Actions() keeps
// two requests from preparing the same reboot together.
constexpr int64_t kLEDLit = 2;
constexpr int64_t kLEDOff = 4;

// What the storage actions keep for the process: the wait for a reboot's
// close-out and the devices a preparation is under way for (guarded by
// preparingMu).
struct ActionsState {
  // In milliseconds, 90 seconds unless changed. Atomic because SetRebootCloseOutWait may store it
  // while a job reads it.
  std::atomic<int64_t> closeOutWaitMs{90'000};
  std::mutex preparingMu;
  // Holds lower-cased job IDs, so "Reboot_A" and "reboot_a" are one entry.
  std::set<std::string> preparing;
};
// Allocated once and not destroyed, so work still running at process exit can go on using it.
ActionsState& Actions() {
  static auto* a = new ActionsState();
  return *a;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // The unsigned char parameter matters: passing a negative char to std::tolower is undefined
  // behaviour.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool True(const std::optional<bool>& b) { return b && *b; }

// The reboot of an SES enclosure: sent, then recorded as the device's job.
void RebootSES(component::base::Call& c, const device::Device& dev, const std::string& handle) {
  // Asks about reboots in general; the check further down asks about this device's own job ID.
  if (job::Devices().Blocked("Reboot")) return c.Refuse(409, "Reboot blocked by another operation in progress..");
  const std::string self = dev.Self.value_or("");
  job::StatePtr kind = NewRebootJob(dev.ID.value_or(""));
  constexpr std::string_view kBlocked = "Reboot Enclosure blocked by another operation in progress..";
  // A reboot refused for a running one sends nothing to the enclosure.
  JobPreparation prep(kind->ID);
  // The preparation is taken before Blocked is asked and is held until this function returns. With
  // Blocked alone, two requests could both pass before either had started its job, and the
  // enclosure would be told to reboot twice.
  if (!prep.Held() || job::Devices().Blocked(kind->ID)) return c.Refuse(409, std::string(kBlocked));

  logx::Info.Print("Preparing to reboot enclosure via SES");
  // The command goes out before a job is adopted, so a failed command leaves no job behind.
  const logx::CmdError err = scsi::ses::Pages{}.RebootEnclosure(handle, &ExecSource());
  if (err.ReturnCode == 5) return c.Refuse(400, "sg_utils version should be 1.47.");
  if (err.ReturnCode != 0)
    return c.Refuse(400,
                  fmt::Sprintf("Error calling reboot enclosure, error: {Stderr:%s ReturnCode:%d}", err.Stderr,
                               err.ReturnCode));

  job::StatePtr st = job::Devices().Adopt(kind);
  // The enclosure has already received its command, so the start callback only launches the
  // close-out task in reboot(). From here on the adopted state st is used, not kind.
  const job::Started started = job::Devices().Start(*st, self, [&] { return reboot(st->ID); });
  if (started.blocked) return c.Refuse(409, std::string(kBlocked));
  if (started.err)
    return c.Refuse(500, fmt::Sprintf("Error persisting job data:%v", started.err.Message()));
  job::Accepted(c.w, c.r, job::Location(self, st->ID));
}

void PowerModeSES(component::base::Call& c, const device::Device& dev, const std::string& handle, int64_t powerState) {
  logx::Info.Print("Preparing to update enclosure power state via SES");
  const logx::CmdError err = scsi::ses::Pages{}.PowerModeEnclosure(handle, &ExecSource(), powerState);
  // Return code 1 gets the version message here; in RebootSES it is 5.
  if (err.ReturnCode == 1) return c.Refuse(400, "sg_utils version should be 1.47.");
  if (err.ReturnCode != 0)
    return c.Refuse(400, fmt::Sprintf("Error calling Enclosure Power State, error:%+v", err.Stderr));
  // There is no job to follow, so Location names the device itself. The header has to be set
  // before the body is written.
  c.w.Header().Set("Location", dev.Self.value_or(""));
  httpx::Page202HandlerFuncWithBody(c.w, c.r, std::nullopt);
}

// The activation of firmware uploaded to an SES enclosure before.
void FirmwareActivateSES(component::base::Call& c, const device::Device& dev, const std::string& handle) {
  auto& w = c.w;
  auto& r = c.r;
  constexpr std::string_view kBlocked = "FW Activate blocked by another operation in progress..";
  job::StatePtr kind = NewFirmwareActivateJob(c.uc.reqID);
  // Asked before Adopt, so a refused activation is not registered.
  if (job::Devices().Blocked(kind->ID)) return c.Refuse(409, std::string(kBlocked), logx::Warning);
  job::StatePtr st = job::Devices().Adopt(kind);
  // Found before the run starts: without an operation no run is left open.
  const job::StartHook activate = st->OwnStart();
  // An empty hook means there is no operation to run, so the request ends before Start.
  if (!activate) return c.Refuse(400, "Error creating FW Activate Job");
  const job::Started started = job::Devices().Start(*st, dev.Self, [&] {
    logx::Info.Print("Preparing to FW Activate the enclosure");
    // The operation gets the request's own call and can write the answer through it, which is what
    // status 0 below stands for.
    return activate({.jobs = job::Devices(), .jobID = st->ID, .call = &c, .device = handle});
  });
  if (started.blocked) return c.Refuse(409, std::string(kBlocked), logx::Warning);
  if (started.err)
    return c.Refuse(500, fmt::Sprintf("Error persisting job data:%v", started.err.Message()));
  if (started.status == 0) return;  // the operation answered itself
  // A status such as 409 is passed on to the client as it is, while 202 goes on to the accepted
  // answer with the job's location.
  if (started.status < 200 || started.status > 299) {
    // The operation refused to start; its run is closed as failed.
    return c.Refuse(started.status, "Error creating FW Activate Job");
  }
  job::Accepted(w, r, job::Location(dev.Self.value_or(""), st->ID));
}

}  // namespace

job::StatePtr NewRebootJob(const std::string& deviceID) {
  job::StatePtr builtin = job::Devices().FindState("Reboot");
  // The built-in "Reboot" state serves as the pattern for a job of this device: device "7" gives
  // "Reboot_7". The local builtin keeps that state alive during the call.
  return job::Devices().NewJob(fmt::Sprintf("%s_%s", "Reboot", deviceID), builtin.get());
}

job::StatePtr NewFirmwareActivateJob(const std::string& reqID) {
  auto st = std::make_shared<job::State>();
  st->ID = fmt::Sprintf("%s_%s", "FirmwareActivate", reqID);
  st->FilePath = job::Devices().JobFilePath(st->ID, nullptr);
  // For "7" the list is FirmwareActivate_7, FirmwareUpdate_7 and Reboot_7. The job's own ID is
  // included so that a second activation is covered too. The names must be spelt exactly as the
  // other two functions build them.
  st->BlocksJobs = {st->ID, "FirmwareUpdate_" + reqID, "Reboot_" + reqID};
  st->start = [](const job::Args& a) { return tmq::FwActivateSES(*a.call, a.jobID, a.device); };
  st->StatusUpdate = [](const std::string& id) { return job::Devices().UpdateFromFileStatus(id); };
  return st;
}

job::StatePtr NewFirmwareUpdateJob(const std::string& reqID) {
  auto st = std::make_shared<job::State>();
  st->ID = fmt::Sprintf("%s_%s", "FirmwareUpdate", reqID);
  st->FilePath = job::Devices().JobFilePath(st->ID, nullptr);
  // The counterpart of the list in NewFirmwareActivateJob; keep the two in step.
  st->BlocksJobs = {st->ID, "FirmwareActivate_" + reqID, "Reboot_" + reqID};
  // Code 0 ends as completed, while 3, 4 and 5 say what is left to do about activation. Codes 1
  // and 2 have no entry.
  st->ActionToSystemState = {{0, cim::SystemStateCompletedN},
                             {3, cim::SystemStateActivateNeededN},
                             {4, cim::SystemStateActivateWithRebootNeededN},
                             {5, cim::SystemStateActivateInvalidatedByRebootN}};
  st->ErrorNotCompleteAtStart = true;
  // Unlike an activation, an update also passes on the uploaded file and its size.
  st->start = [](const job::Args& a) {
    return tmq::FwUpdateSES(*a.call, a.jobID, a.device, a.file, a.size);
  };
  st->StatusUpdate = tmq::FileStatusSES;
  return st;
}

JobPreparation::JobPreparation(const std::string& jobID) : key_(Lower(jobID)) {
  std::lock_guard lk(Actions().preparingMu);
  // insert reports true only when the key was not there yet. A second preparation of the same ID
  // does not wait; it is simply not held, and the caller must check Held().
  held_ = Actions().preparing.insert(key_).second;
}

JobPreparation::~JobPreparation() {
  // Without this test, a refused second request would erase the entry of the first, which is still
  // preparing.
  if (!held_) return;
  std::lock_guard lk(Actions().preparingMu);
  Actions().preparing.erase(key_);
}

// A job reads the value when it begins its wait, so one that is already waiting keeps the old
// time.
void SetRebootCloseOutWait(std::chrono::milliseconds d) { Actions().closeOutWaitMs.store(d.count()); }

int reboot(const std::string& jobID) {
  // Sends nothing to the enclosure; it only ends the job after the wait. jobID is captured by
  // value because the work can outlive this call.
  Svc().jobs->Run(jobID, [jobID](const job::Work& work) {
    logx::Info.Print("Execute Job to reboot enclosure.");
    // A wait that returns false ends the work without touching the job's state.
    if (!work.Wait(std::chrono::milliseconds(Actions().closeOutWaitMs.load()))) return;
    // Looked up after the wait and not before, since the job may be gone by then.
    if (job::StatePtr st = job::Devices().FindState(jobID)) {
      // The lock covers the time stamp and its write, and is released before UpdateStateCmdErr is
      // called.
      std::lock_guard lk(st->mu);
      st->Persisted.ElapsedTime = global::GetTimestamp();
      (void)st->WriteLocked();
    }
    // Null because there is no command error to record: RebootSES goes on to start the job only
    // when the command returned 0.
    job::Devices().UpdateStateCmdErr(jobID, nullptr);
    logx::Info.Print("Reboot Enclosure called.");
  }, [](const std::string& id) { job::Devices().CloseIfOpen(id); });
  return 202;
}

void enclosureActions(component::base::Call& c, Context& ctx, const device::Device& req) {
  const device::Device* first = ctx.First();
  if (!first) return c.Refuse(404, "Resource not found.");
  // enc must stay in scope for the whole function, since sesDev is a plain pointer into it.
  // Without an SES enclosure sesDev is null and handle is empty.
  auto enc = requestedSesEnclosure(c.r, ctx);
  const scsi::Device* sesDev = enc ? enc->SCSIEnclosureDevice.get() : nullptr;
  const std::string handle = sesDev ? sesDev->DeviceHandle : std::string();

  if (req.IndicatorLED && req.IndicatorLED->ActivationState && req.IndicatorLED->ActivationState->ID) {
    const int64_t id = *req.IndicatorLED->ActivationState->ID;
    const scsi::ses::Page02* p2 = sesDev && sesDev->Pages ? sesDev->Pages->Page02.get() : nullptr;
    // Without enclosure elements on this page the light request is passed over and the later
    // actions are tried, down to the final refusal.
    if (p2 && !p2->ElementEnclosures.empty()) {
      if (id == kLEDLit || id == kLEDOff) {
        // Code 2 picks --set and code 4 picks --clear.
        auto [out, err] = ExecSource().LoggedExec(
            {"sudo", "sg_ses", handle, "-I1,0", id == kLEDLit ? "--set" : "--clear", "locate"});
        if (err.ReturnCode != 0)
          return c.Refuse(400, fmt::Sprintf("Error setting IndicatorLED, error:%+v", err.Stderr));
      }
      // Returns here, so a reboot or power mode in the same body is not acted on.
      return httpx::Page200HandlerFuncWithBody(c.w, c.r, std::nullopt);
    }
  }
  // Only true asks for a reboot or an activation; false is passed over.
  if (True(req.Reboot) && sesDev) return RebootSES(c, *first, handle);
  // Reached only when no reboot was carried out: a body asking for both gets the reboot alone.
  // Both need an SES enclosure and are passed over without one.
  if (req.PowerState && req.PowerState->ID && sesDev) return PowerModeSES(c, *first, handle, *req.PowerState->ID);
  if (True(req.FirmwareActivate)) {
    // The type is tested here because, unlike the two actions above, this one does not depend on
    // sesDev.
    if (first->SystemType && first->SystemType->Name == "Storage") return FirmwareActivateSES(c, *first, handle);
    return c.Refuse(400, "Invalid Device Type for Operating System Update");
  }
  c.Refuse(400, "No valid inputs found causing action.");
}

}  // namespace veltrane::storage
