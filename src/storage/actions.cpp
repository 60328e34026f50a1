// The actions a PUT asks of a storage device: the locate indicator, a
// reboot (a job that a close-out task ends), the power mode, and the
// activation of firmware uploaded before (a job its operation carries on).
#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>
#include <set>

#include "global/escredentials.h"
#include "global/paths.h"
#include "global/settings.h"
#include "global/uri.h"
#include "job/launcher.h"
#include "libs/logx/audit.h"
#include "libs/logx/log.h"
#include "component/base/call.h"
#include "libs/netx/httpx/uri.h"
#include "libs/netx/httpx/writer.h"
#include "libs/redfishclient/actions.h"
#include "platform/fmt/fmt.h"
#include "storage/devicejobs.h"
#include "storage/storage.h"
#include "tmq/firmware.h"
#include "tmq/redfish.h"

namespace veltrane::storage {

namespace httpx = netx::httpx;

namespace {

constexpr int64_t kLEDLit = 2;
constexpr int64_t kLEDOff = 4;

std::atomic<int64_t> closeOutWaitMs{90'000};

std::mutex preparingMu;
std::set<std::string>& preparing() {
  static auto* s = new std::set<std::string>();
  return *s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool True(const std::optional<bool>& b) { return b && *b; }

// The reboot of an SES enclosure: sent, then recorded as the device's job.
void RebootSES(http::ResponseWriter& w, http::Request& r, const device::Device& dev, const std::string& handle) {
  if (job::Devices().Blocked("Reboot")) return Refuse(w, r, 409, "Reboot blocked by another operation in progress..");
  const std::string self = dev.Self.value_or("");
  job::StatePtr kind = NewRebootJob(dev.ID.value_or(""));
  constexpr std::string_view kBlocked = "Reboot Enclosure blocked by another operation in progress..";
  // A reboot refused for a running one sends nothing to the enclosure.
  JobPreparation prep(kind->ID);
  if (!prep.Held() || job::Devices().Blocked(kind->ID)) return Refuse(w, r, 409, std::string(kBlocked));

  logx::Info.Print("Preparing to reboot enclosure via SES");
  const logx::CmdError err = scsi::ses::Pages{}.RebootEnclosure(handle, &ExecSource());
  if (err.ReturnCode == 5) return Refuse(w, r, 400, "sg_utils version should be 1.47.");
  if (err.ReturnCode != 0)
    return Refuse(w, r, 400,
                  fmt::Sprintf("Error calling reboot enclosure, error: {Stderr:%s ReturnCode:%d}", err.Stderr,
                               err.ReturnCode));

  job::StatePtr st = job::Devices().Adopt(kind);
  const job::Started started = job::Devices().Start(*st, self, [&] { return reboot(st->ID); });
  if (started.blocked) return Refuse(w, r, 409, std::string(kBlocked));
  if (started.err)
    return Refuse(w, r, 500, fmt::Sprintf("Error persisting job data:%v", started.err.Message()));
  job::Accepted(w, r, job::Location(self, st->ID));
}

void PowerModeSES(http::ResponseWriter& w, http::Request& r, const device::Device& dev, const std::string& handle,
                  int64_t powerState) {
  logx::Info.Print("Preparing to update enclosure power state via SES");
  const logx::CmdError err = scsi::ses::Pages{}.PowerModeEnclosure(handle, &ExecSource(), powerState);
  if (err.ReturnCode == 1) return Refuse(w, r, 400, "sg_utils version should be 1.47.");
  if (err.ReturnCode != 0)
    return Refuse(w, r, 400, fmt::Sprintf("Error calling Enclosure Power State, error:%+v", err.Stderr));
  w.Header().Set("Location", dev.Self.value_or(""));
  httpx::Page202HandlerFuncWithBody(w, r, std::nullopt);
}

// The reboot of a proxied enclosure: checked against the jobs first, then
// sent to the enclosure and recorded as the device's job.
void RebootRedfish(http::ResponseWriter& w, http::Request& r, const device::Device& dev) {
  if (job::Devices().Blocked("Reboot")) return Refuse(w, r, 409, "Reboot blocked by another operation in progress..");
  const std::string id = dev.ID.value_or("");
  // The device ID names the job and its file only in its plain form.
  if (id.empty() || id != httpx::MakeID(id) || !http::EqualFold(id, component::base::RouteOf(r, kDevicesURI).reqID))
    return Refuse(w, r, 404, "Resource not found.");
  const std::string self = dev.Self.value_or("");
  job::StatePtr kind = NewRebootJob(id);
  constexpr std::string_view kBlocked = "Reboot Enclosure blocked by another operation in progress..";
  JobPreparation prep(kind->ID);
  if (!prep.Held() || job::Devices().Blocked(kind->ID)) return Refuse(w, r, 409, std::string(kBlocked));

  logx::Info.Printf("Preparing to reboot enclosure via Redfish: %+v", self);
  if (Error err = redfishclient::SetRedfishEnclosureReboot(Svc().settings->redfishCredentials(), w, r)) {
    if (w.WroteHeader()) return;  // a fault in the reply, answered 500
    // The enclosure's refusal has a response record of its own in the
    // audit log, before the answer's.
    logx::LogResponse(400, {.Method = r.method, .Path = r.path, .RawQuery = r.rawQuery, .RemoteAddr = r.remoteAddr,
                            .User = component::base::FactsOf(r).user});
    return Refuse(w, r, 400, fmt::Sprintf("Error setting Rebooting Enclosure, error:%+v", err.Message()));
  }
  job::StatePtr st = job::Devices().Adopt(kind);
  const job::Started started = job::Devices().Start(*st, self, [&] { return reboot(st->ID); });
  if (started.blocked) return Refuse(w, r, 409, std::string(kBlocked));
  if (started.err)
    return Refuse(w, r, 500, fmt::Sprintf("Error persisting job data:%v", started.err.Message()));
  job::Accepted(w, r, job::Location(self, st->ID));
}

// The activation of firmware a proxied enclosure fetched before: checked
// against the jobs, sent to the enclosure, then followed in the device's job
// until the enclosure answers again.
void FirmwareActivateRedfish(http::ResponseWriter& w, http::Request& r, const device::Device& dev) {
  constexpr std::string_view kBlocked = "FW Activate blocked by another operation in progress..";
  // The requested ID names the job and its file only in its plain form and
  // when it is the device's.
  const std::string reqID = component::base::RouteOf(r, kDevicesURI).reqID;
  if (reqID.empty() || reqID != httpx::MakeID(reqID) || !http::EqualFold(reqID, dev.ID.value_or("")))
    return Refuse(w, r, 404, "Resource not found.");
  job::StatePtr kind = NewFirmwareActivateJob(reqID);
  kind->start = [](const job::Args& a) { return tmq::FwActivateProxyRedfish(*a.w, *a.r, a.jobID); };
  kind->proxied = true;
  kind->StatusUpdate = tmq::FwUpdateStatusProxyRedfish;
  JobPreparation prep(kind->ID);
  if (!prep.Held() || job::Devices().Blocked(kind->ID)) return Refuse(w, r, 409, std::string(kBlocked));

  logx::Info.Print("Preparing to FW Activate the enclosure");
  if (Error err = redfishclient::SetRedfishEnclosureFWActivate(Svc().settings->redfishCredentials(), w, r)) {
    if (w.WroteHeader()) return;  // a fault in the reply, answered 500
    return Refuse(w, r, 400,
                  fmt::Sprintf("Error calling FW Activate to the enclosure for %+v, error: %s", kind->ID, err.Message()));
  }
  // Registered only once the enclosure took it; a record registered before
  // (an SES activation of the same ID, say) is followed the proxied way.
  job::StatePtr st = job::Devices().Adopt(kind);
  const job::Started started =
      job::Devices().Start(*st, dev.Self, [&] { return tmq::FwActivateProxyRedfish(w, r, st->ID); });
  if (started.blocked) return Refuse(w, r, 409, std::string(kBlocked));
  if (started.err) return Refuse(w, r, 500, fmt::Sprintf("Error persisting job data:%v", started.err.Message()));
  if (started.status < 200 || started.status > 299)
    return Refuse(w, r, started.status, "Error creating FW Activate Job");
  job::Accepted(w, r, job::Location(dev.Self.value_or(""), st->ID));
}

// The activation of firmware uploaded to an SES enclosure before.
void FirmwareActivateSES(http::ResponseWriter& w, http::Request& r, const device::Device& dev,
                         const std::string& handle) {
  constexpr std::string_view kBlocked = "FW Activate blocked by another operation in progress..";
  job::StatePtr kind = NewFirmwareActivateJob(component::base::RouteOf(r, kDevicesURI).reqID);
  if (job::Devices().Blocked(kind->ID)) return Refuse(w, r, 409, std::string(kBlocked), logx::Warning);
  job::StatePtr st = job::Devices().Adopt(kind);
  // Found before the run starts: without an operation no run is left open.
  if (!st->start || st->proxied) return Refuse(w, r, 400, "Error creating FW Activate Job");
  const job::StartHook activate = st->start;
  const job::Started started = job::Devices().Start(*st, dev.Self, [&] {
    logx::Info.Print("Preparing to FW Activate the enclosure");
    return activate({.jobs = job::Devices(), .jobID = st->ID, .w = &w, .r = &r, .device = handle});
  });
  if (started.blocked) return Refuse(w, r, 409, std::string(kBlocked), logx::Warning);
  if (started.err)
    return Refuse(w, r, 500, fmt::Sprintf("Error persisting job data:%v", started.err.Message()));
  if (started.status == 0) return;  // the operation answered itself
  if (started.status < 200 || started.status > 299) {
    // The operation refused to start; its run is closed as failed.
    return Refuse(w, r, started.status, "Error creating FW Activate Job");
  }
  job::Accepted(w, r, job::Location(dev.Self.value_or(""), st->ID));
}

}  // namespace

job::StatePtr NewRebootJob(const std::string& deviceID) {
  job::StatePtr builtin = job::Devices().FindState("Reboot");
  return job::Devices().NewJob(fmt::Sprintf("%s_%s", "Reboot", deviceID), builtin.get());
}

job::StatePtr NewFirmwareActivateJob(const std::string& reqID) {
  auto st = std::make_shared<job::State>();
  st->ID = fmt::Sprintf("%s_%s", "FirmwareActivate", reqID);
  st->FilePath = job::Devices().JobFilePath(st->ID, nullptr);
  st->BlocksJobs = {st->ID, "FirmwareUpdate_" + reqID, "Reboot_" + reqID};
  st->start = [](const job::Args& a) { return tmq::FwActivateSES(*a.w, *a.r, a.jobID, a.device); };
  st->StatusUpdate = [](const std::string& id) { return job::Devices().UpdateFromFileStatus(id); };
  return st;
}

job::StatePtr NewFirmwareUpdateJob(const std::string& reqID) {
  auto st = std::make_shared<job::State>();
  st->ID = fmt::Sprintf("%s_%s", "FirmwareUpdate", reqID);
  st->FilePath = job::Devices().JobFilePath(st->ID, nullptr);
  st->BlocksJobs = {st->ID, "FirmwareActivate_" + reqID, "Reboot_" + reqID};
  st->ActionToSystemState = {{0, cim::SystemStateCompletedN},
                             {3, cim::SystemStateActivateNeededN},
                             {4, cim::SystemStateActivateWithRebootNeededN},
                             {5, cim::SystemStateActivateInvalidatedByRebootN}};
  st->ErrorNotCompleteAtStart = true;
  st->start = [](const job::Args& a) {
    return tmq::FwUpdateSES(*a.w, *a.r, a.jobID, a.device, a.file, a.size);
  };
  st->StatusUpdate = tmq::FileStatusSES;
  return st;
}

JobPreparation::JobPreparation(const std::string& jobID) : key_(Lower(jobID)) {
  std::lock_guard lk(preparingMu);
  held_ = preparing().insert(key_).second;
}

JobPreparation::~JobPreparation() {
  if (!held_) return;
  std::lock_guard lk(preparingMu);
  preparing().erase(key_);
}

void SetRebootCloseOutWait(std::chrono::milliseconds d) { closeOutWaitMs.store(d.count()); }

int reboot(const std::string& jobID) {
  Svc().jobs->Run(jobID, [jobID](const job::Work& work) {
    logx::Info.Print("Execute Job to reboot enclosure.");
    if (!work.Wait(std::chrono::milliseconds(closeOutWaitMs.load()))) return;
    if (job::StatePtr st = job::Devices().FindState(jobID)) {
      std::lock_guard lk(st->mu);
      st->Persisted.ElapsedTime = global::GetTimestamp();
      (void)st->WriteLocked();
    }
    job::Devices().UpdateStateCmdErr(jobID, nullptr);
    logx::Info.Print("Reboot Enclosure called.");
  }, [](const std::string& id) { job::Devices().CloseIfOpen(id); });
  return 202;
}

// The actions of a proxied enclosure, sent to its Redfish service.
static void redfishActions(http::ResponseWriter& w, http::Request& r, const device::Device& first, const device::Device& req) {
  const redfishclient::Credentials creds = Svc().settings->redfishCredentials();
  if (req.IndicatorLED && req.IndicatorLED->ActivationState && req.IndicatorLED->ActivationState->ID) {
    if (redfishclient::SetRedfishEnclosureIndicatorLED(creds, w, r, *req.IndicatorLED->ActivationState->ID))
      return httpx::Page200HandlerFuncWithBody(w, r, std::nullopt);
    if (!w.WroteHeader()) Refuse(w, r, 400, "Error setting IndicatorLED");
    return;
  }
  if (True(req.Reboot)) return RebootRedfish(w, r, first);
  if (req.PowerState && req.PowerState->ID) {
    logx::Info.Print("Preparing to update enclosure power state");
    if (Error err = redfishclient::SetRedfishEnclosurePowerState(creds, w, r, *req.PowerState->ID)) {
      if (!w.WroteHeader())
        Refuse(w, r, 400, fmt::Sprintf("Error calling enclosure power state, error: %s", err.Message()));
      return;
    }
    w.Header().Set("Location", first.Self.value_or(""));
    return httpx::Page202HandlerFuncWithBody(w, r, std::nullopt);
  }
  if (True(req.FirmwareActivate)) return FirmwareActivateRedfish(w, r, first);
  Refuse(w, r, 400, "No valid inputs found causing action.");
}

void enclosureActions(http::ResponseWriter& w, http::Request& r, Context& ctx, const device::Device& req) {
  const device::Device* first = ctx.First();
  if (!first) return Refuse(w, r, 404, "Resource not found.");
  if (component::base::FactsOf(r).proxied) return redfishActions(w, r, *first, req);
  auto enc = requestedSesEnclosure(r, ctx);
  const scsi::Device* sesDev = enc ? enc->SCSIEnclosureDevice.get() : nullptr;
  const std::string handle = sesDev ? sesDev->DeviceHandle : std::string();

  if (req.IndicatorLED && req.IndicatorLED->ActivationState && req.IndicatorLED->ActivationState->ID) {
    const int64_t id = *req.IndicatorLED->ActivationState->ID;
    const scsi::ses::Page02* p2 = sesDev && sesDev->Pages ? sesDev->Pages->Page02.get() : nullptr;
    if (p2 && !p2->ElementEnclosures.empty()) {
      if (id == kLEDLit || id == kLEDOff) {
        auto [out, err] = ExecSource().LoggedExec(
            {"sudo", "sg_ses", handle, "-I1,0", id == kLEDLit ? "--set" : "--clear", "locate"});
        if (err.ReturnCode != 0)
          return Refuse(w, r, 400, fmt::Sprintf("Error setting IndicatorLED, error:%+v", err.Stderr));
      }
      return httpx::Page200HandlerFuncWithBody(w, r, std::nullopt);
    }
  }
  // Only true asks for a reboot or an activation; false is passed over.
  if (True(req.Reboot) && sesDev) return RebootSES(w, r, *first, handle);
  if (req.PowerState && req.PowerState->ID && sesDev) return PowerModeSES(w, r, *first, handle, *req.PowerState->ID);
  if (True(req.FirmwareActivate)) {
    if (first->SystemType && first->SystemType->Name == "Storage") return FirmwareActivateSES(w, r, *first, handle);
    return Refuse(w, r, 400, "Invalid Device Type for Operating System Update");
  }
  Refuse(w, r, 400, "No valid inputs found causing action.");
}

}  // namespace veltrane::storage
