// Requests on the Controllers collection: reads (with the log bundles),
// the locate LED and the module reboot.
#include <atomic>

#include "element/controller/bundle.h"
#include "element/controller/controller.h"
#include "element/controller/redfish.h"
#include "global/devicetype.h"
#include "global/settings.h"
#include "job/job.h"
#include "job/launcher.h"
#include "libs/logx/log.h"
#include "component/base/call.h"
#include "libs/netx/httpx/requestlog.h"
#include "libs/netx/httpx/uri.h"
#include "libs/netx/httpx/writer.h"
#include "libs/osx/textutil.h"
#include "libs/scsi/ses/pages.h"
#include "platform/fmt/fmt.h"

namespace veltrane::element::controller {

namespace httpx = netx::httpx;

namespace {

std::atomic<int64_t> rebootDelayMs{90'000};

// GET and documented OPTIONS: the log bundles first (not for a proxied
// enclosure).
bool OfferBundles(base::Call& call, Controllers& c) {
  if (call.facts.proxied) return false;
  std::vector<LogController> logs;
  logs.reserve(c.Members.size());
  for (const auto& m : c.Members)
    logs.push_back({m->Base->ID.value_or(""), m->Base->Name.value_or(""), m->DeviceHandle.value_or("")});
  if (!e6LogCheck(&call.w, call.r, logs, call.id)) return false;
  // A telemetry request collects the bundles and answers nothing else.
  if (!call.w.WroteHeader()) httpx::Page200HandlerFuncWithBody(call.w, call.r, std::nullopt);
  return true;
}

// The self link of a member cut at its query, and the query.
std::pair<std::string, std::string> CutQuery(const std::string& self) {
  const std::size_t q = self.find('?');
  if (q == std::string::npos) return {self, {}};
  return {self.substr(0, q), self.substr(q + 1)};
}

// The parts of a link split at "/": scheme, "", host, tree, "Devices", device ID, ...
std::vector<std::string_view> LinkParts(std::string_view link) {
  std::vector<std::string_view> out;
  for (std::size_t pos = 0;;) {
    const std::size_t slash = link.find('/', pos);
    out.push_back(link.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos));
    if (slash == std::string_view::npos) return out;
    pos = slash + 1;
  }
}

// A job ID is a file name in the job directory.
bool SafeJobID(std::string_view id) {
  if (id.empty() || id.front() == '.') return false;
  for (char ch : id)
    if (ch == '/' || ch == '\0') return false;
  return true;
}

// The controller's reboot job, registered or new (not registered yet).
job::StatePtr RebootJob(const std::string& id, bool& registered) {
  job::StatePtr st = job::Devices().FindState(id);
  registered = st != nullptr;
  if (st) return st;
  const job::StatePtr kind = job::Devices().FindState("Reboot");
  return job::Devices().NewJob(id, kind.get());
}

// Closes the job once the module has had its time to come back.
void CloseLater(const std::string& id) {
  job::Devices().Run(id, [id](const job::Work& work) {
    logx::Info.Print("Execute Job to reboot controller.");
    if (!work.Wait(RebootDelay())) return;
    if (job::StatePtr st = job::Devices().FindState(id)) {
      std::lock_guard lock(st->mu);
      st->Persisted.ElapsedTime = global::GetTimestamp();
      (void)st->WriteLocked();
    }
    job::Devices().UpdateStateCmdErr(id, nullptr);
    logx::Info.Print("Reboot Controller called.");
  });
}

void Reboot(base::Call& call, Controllers& c, const enclosure::SesEnclosure* enc, const logx::ExecSource* runner,
            bool proxied) {
  if (job::Devices().Blocked("Reboot")) {
    const std::string msg = "Reboot blocked by another operation in progress..";
    logx::Error.Print(msg);
    return httpx::Page409HandlerFuncWithMessage(call.w, call.r, msg);
  }
  const std::string& id = call.id;
  logx::Info.Printf("Preparing to reboot controller, id: %+v, ", id);

  // What would make the send fail is found before any job opens.
  const scsi::ses::Pages* pages =
      enc && enc->SCSIEnclosureDevice ? enc->SCSIEnclosureDevice->Pages.get() : nullptr;
  std::string reason;
  if (!enc && !proxied) {
    reason = "no enclosure for the request";
  } else if (enc && !pages) {
    reason = "the enclosure has no page set";
  } else if (enc && !osx::Contains(id, "ESCE_IOMA") && !osx::Contains(id, "ESCE_IOMB")) {
    // The enclosure's reset command names I/O modules A and B by those
    // names alone: nothing can carry out a reboot of any other module.
    return call.Refuse(501, fmt::Sprintf("Rebooting controller %s is not supported: the enclosure's reset command "
                                         "addresses only the modules ESCE_IOMA and ESCE_IOMB",
                                         id));
  }
  const std::string self = c.Members.front()->Base->Self.value_or("");
  auto [link, query] = CutQuery(self);
  const std::vector<std::string_view> parts = LinkParts(link);
  const std::string deviceID = parts.size() > 5 ? std::string(parts[5]) : std::string();
  const std::string jobID = fmt::Sprintf("%s_%s_%s", "Reboot", deviceID, id);
  if (reason.empty() && (deviceID.empty() || !SafeJobID(jobID))) reason = "no device ID in the controller's link";
  if (!reason.empty()) return call.BadRequest(fmt::Sprintf("Error Rebooting Controller, error:%+v", reason));

  // The block test and the opening of the job are one step; the job is
  // open before anything is sent, so a second request finds it open.
  bool registered = false;
  job::StatePtr st = RebootJob(jobID, registered);
  job::Registry& jobs = job::Devices();
  job::Started started = registered ? jobs.Start(*st, self, [] { return 202; }) : jobs.AddAndStart(st, self);
  if (started.blocked) {
    const std::string msg = "Reboot Controller blocked by another operation in progress..";
    logx::Error.Print(msg);
    return httpx::Page409HandlerFuncWithMessage(call.w, call.r, msg);
  }
  if (started.err) {
    logx::Error.Printf("Error starting job %s: %v", jobID, started.err);
    return httpx::Page500HandlerFuncWithMessage(call.w, call.r, started.err.Message());
  }

  if (enc) {
    logx::CmdError err = pages->RebootIOM(enc->SCSIEnclosureDevice->DeviceHandle, runner, id);
    if (err.ReturnCode != 0) {
      job::Devices().UpdateStateCmdErr(jobID, &err);
      if (err.ReturnCode == 5) return call.BadRequest("sg_utils version should be 1.47.");
      return call.BadRequest(fmt::Sprintf("Error Rebooting Controller, error:%+v", err.Stderr));
    }
  } else if (Error err = setRedfishControllerReboot(call, id)) {
    job::Devices().UpdateStateErr(jobID, self, err);
    // The action's guard has answered a failure that escaped it.
    if (call.w.WroteHeader()) return;
    return call.BadRequest(fmt::Sprintf("Error Rebooting Controller %+v, error:%+v", id, err.Message()));
  }
  CloseLater(jobID);

  const std::string deviceURL = [&] {
    std::string out;
    for (std::size_t i = 0; i < 6 && i < parts.size(); ++i) out += std::string(parts[i]) + "/";
    return out;
  }();
  std::string location = httpx::JoinURLAndURI(deviceURL, {"Jobs", jobID});
  if (proxied && !query.empty()) location += "?" + query;
  job::Accepted(call.w, call.r, location);
}

void Put(base::Call& call, Controllers& c, const enclosure::SesEnclosure* enc, const logx::ExecSource* runner) {
  std::string body;
  if (!call.Body(body)) return;
  Controller in;
  if (Error err = json::Unmarshal(body, in)) {
    const std::string msg = fmt::Sprintf("Error calling Unmarshal on body for Device:%s", httpx::BodyEcho(body));
    logx::Error.Printf("%s, error:%v", msg, err);
    return httpx::Page400HandlerFuncWithMessage(call.w, call.r, msg);
  }
  const bool proxied = call.facts.proxied;
  const cim::ActivationState* led =
      in.Base && in.Base->IndicatorLED ? in.Base->IndicatorLED->ActivationState.get() : nullptr;
  if (led && led->ID) {
    const int64_t state = *led->ID;
    if (proxied) {
      if (setRedfishIOMIndicatorLED(call, call.id, state))
        return httpx::Page200HandlerFuncWithBody(call.w, call.r, std::nullopt);
      if (!call.w.WroteHeader()) httpx::Page400HandlerFuncWithMessage(call.w, call.r, "Error modifying IndicatorLED");
      return;
    }
    if (global::DeviceType == global::DeviceComputeN) {
      if (state != cim::LedActivationStateLitN && state != cim::LedActivationStateOffN)
        return httpx::Page200HandlerFuncWithBody(call.w, call.r, std::nullopt);
      const int index = LocateIndex(call.id, HEModulesPresent(call.r));
      logx::CmdError err{.ReturnCode = 1};
      if (index >= 0 && enc && enc->SCSIEnclosureDevice && runner) {
        err = runner->LoggedExec({"sudo", "sg_ses", enc->SCSIEnclosureDevice->DeviceHandle,
                                  "-I5," + std::to_string(index),
                                  state == cim::LedActivationStateLitN ? "--set" : "--clear", "locate"})
                  .Err;
      }
      if (err.ReturnCode != 0)
        return call.BadRequest(fmt::Sprintf("Error setting IndicatorLED, error:%+v", err.Stderr));
      return httpx::Page200HandlerFuncWithBody(call.w, call.r, std::nullopt);
    }
  }
  if (in.Base && in.Base->Reboot.value_or(false)) return Reboot(call, c, enc, runner, proxied);
  httpx::Page200HandlerFuncWithBody(call.w, call.r, std::nullopt);
}

}  // namespace

std::chrono::milliseconds RebootDelay() { return std::chrono::milliseconds(rebootDelayMs.load()); }
void SetRebootDelay(std::chrono::milliseconds d) { rebootDelayMs = d.count(); }

void Handler(const std::shared_ptr<Controllers>& coll, component::base::Call& c,
             const enclosure::SesEnclosure* enc, const logx::ExecSource* execSource) {
  base::ElementActions actions;
  actions.proxiedPutUnconditional = true;
  if (coll) {
    actions.read = [&coll](base::Call& call) { return OfferBundles(call, *coll); };
    // The storage blade's controllers take no changes.
    if (global::DeviceType != global::DeviceSaranthStorageBladeN)
      actions.put = [&coll, enc, execSource](base::Call& call) { Put(call, *coll, enc, execSource); };
  }
  base::ServeElements(coll, kControllers, c, actions);
}

}  // namespace veltrane::element::controller
