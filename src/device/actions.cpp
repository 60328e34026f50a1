// The device actions a PUT body (or a firmware upload) asks for.
#include <atomic>
#include <mutex>
#include <thread>

#include "device/device.h"
#include "global/defaultfiles.h"
#include "global/devicetype.h"
#include "global/servers.h"
#include "global/settings.h"
#include "job/job.h"
#include "job/launcher.h"
#include "libs/fabric/spdk/records.h"
#include "libs/logx/log.h"
#include "component/base/call.h"
#include "libs/netx/httpx/uri.h"
#include "platform/fmt/fmt.h"
#include "libs/netx/httpx/requestlog.h"
#include "libs/netx/httpx/writer.h"
#include "libs/netx/httpx/transfer.h"
#include "libs/osx/hostname.h"
#include "fabric/fabric.h"

namespace veltrane::device {

namespace httpx = netx::httpx;

namespace {

// What the device actions keep for the process: the steps a factory reset
// runs (replaceable), the wait after a blade reboot and the lock that lets
// one per-device factory-reset job be registered at a time.
struct ActionsState {
  std::mutex seamsMutex;
  std::vector<std::function<void()>> removers;           // guarded by seamsMutex
  std::function<Error()> restart = global::RestartTIRN;  // guarded by seamsMutex
  std::atomic<int64_t> redfishRebootWaitMs{10000};
  std::mutex perDeviceMutex;
};
ActionsState& Actions() {
  static auto* a = new ActionsState();
  return *a;
}

// The answer of a blade call: its failure 400, a refusal of the stack by
// its code, success `ok`.
int BladeStatus(const fabric::spdk::Outcome& o, int ok) {
  if (o.Err) {
    logx::Error.Printf("Error creating/modifying, error:%+v", o.Err.Message());
    return 400;
  }
  if (o.RPCErr) return fabric::RPCCodeToHTTPStatus(o.RPCErr->Code.value_or(0));
  return ok;
}

bool True(const std::optional<bool>& b) { return b && *b; }

// The access server's factory reset of one device: clears the stores, the
// settings and credentials, closes the job and runs the service anew.
int factoryReset(const std::string& id) {
  logx::Info.Print("Executing factory reset.");
  job::Devices().Run(id, [id](const job::Work& work) {
    if (!work.Wait(job::StartDelay())) return;
    std::vector<std::function<void()>> rs;
    std::function<Error()> again;
    {
      std::lock_guard lk(Actions().seamsMutex);
      rs = Actions().removers;
      again = Actions().restart;
    }
    for (auto& r : rs) r();
    global::FactoryResetFiles();
    if (job::StatePtr st = job::Devices().FindState(id)) {
      std::lock_guard lk(st->mu);
      st->Persisted.ElapsedTime = global::GetTimestamp();
      (void)st->WriteLocked();
    }
    job::Devices().UpdateStateCmdErr(id, nullptr);  // return code 0, percent 100
    logx::Info.Print("Factory reset process complete.");
    if (again) {
      if (Error err = again()) logx::Error.Printf("Error restarting after factory reset, error:%v", err.Message());
    }
  });
  return 202;
}

// The per-device job of the access server's factory reset, registered on
// first use.
job::StatePtr PerDeviceFactoryReset(const std::string& id) {
  std::lock_guard lk(Actions().perDeviceMutex);
  if (job::StatePtr st = job::Devices().FindState(id)) return st;
  job::StatePtr kind = job::Devices().FindState("FactoryReset");
  if (!kind) return nullptr;
  job::StatePtr st = job::Devices().NewJob(id, kind.get());
  job::Devices().AddState(st, false);
  return st;
}

}  // namespace

void SetFactoryResetRemovers(std::vector<std::function<void()>> rs) {
  std::lock_guard lk(Actions().seamsMutex);
  Actions().removers = std::move(rs);
}
void SetRestart(std::function<Error()> r) {
  std::lock_guard lk(Actions().seamsMutex);
  Actions().restart = std::move(r);
}
void SetRedfishRebootWait(std::chrono::milliseconds d) { Actions().redfishRebootWaitMs.store(d.count()); }

int Device::DoAction(component::base::Call& c, const Device* req, bool doFwUpdate) {
  http::ResponseWriter& w = c.w;
  const std::string self = Self.value_or("");
  const bool blade = global::DeviceType == global::DeviceSaranthStorageBladeN;

  // Starts job `name` with `hook` and sets the job's Location once the hook
  // ran. 409 when a running job blocks it; 501 when nothing carries it out.
  job::Registry& jobs = job::Devices();
  // Starts job `name` through its start hook with `args` and sets the job's
  // Location once the hook ran. 409 when a running job blocks it; 501 when
  // nothing on this device carries it out.
  auto run = [&](const std::string& name, job::Args args) -> int {
    job::StatePtr st = jobs.FindState(name);
    if (!st || !st->start || st->proxied) {
      logx::Error.Printf("No operation carries out job %s on this device.", name);
      return 501;
    }
    args.jobID = st->ID;
    job::Started started = jobs.Start(*st, self, [&] { return st->start(args); });
    if (started.blocked) return 409;
    if (started.err) return 500;
    w.Header().Set("Location", httpx::JoinURLAndURI(self, {"Jobs", st->ID}));
    return started.status;
  };
  const job::Args request{.jobs = jobs, .call = &c};

  if (req && blade && req->IndicatorLED && req->IndicatorLED->ActivationState &&
      req->IndicatorLED->ActivationState->ID) {
    fabric::spdk::Blade b = fabric::spdk::NewBlade();
    b.Description = req->Description;
    b.IdentifyLed = *req->IndicatorLED->ActivationState->ID == 2 ? 1 : 0;
    return BladeStatus(b.TmqModifyBlade(), 202);
  }
  // A description goes to the storage stack's blade record on every device
  // type; where no stack runs, the call fails (400).
  if (req && req->Description) {
    fabric::spdk::Blade b = fabric::spdk::NewBlade();
    b.Description = req->Description;
    return BladeStatus(b.TmqModifyBlade(), 200);
  }
  if (req && req->Name && offered.Name) {
    const std::string current = osx::OSHostname(ExecSource());
    if (*req->Name != current) {
      if (Error err = osx::SetOSHostname(ExecSource(), *req->Name)) {
        logx::Error.Printf("Error changing hostname, error:%v", err.Message());
        return 400;
      }
      return 200;
    }
  }
  if (req && True(req->Reboot) && offered.Reboot) {
    if (c.facts.proxied) {
      // Only the enclosure's own reboot serves a proxied device; without one
      // nothing is asked of this host.
      job::StatePtr st = jobs.FindState("Reboot");
      if (!st || !st->start || !st->proxied) return 100;
      job::Started started = jobs.Start(*st, self, [&] {
        job::Args args = request;
        args.jobID = st->ID;
        return st->start(args);
      });
      if (started.blocked) return 409;
      if (started.err) return 500;
      std::this_thread::sleep_for(std::chrono::milliseconds(Actions().redfishRebootWaitMs.load()));
      const size_t q = self.find('?');
      const std::string before = self.substr(0, q);
      const std::string after = q == std::string::npos ? std::string() : self.substr(q + 1);
      w.Header().Set("Location", httpx::JoinURLAndURI(before, {"Jobs", st->ID}) + "?" + after);
      return started.status;
    }
    return run("Reboot", request);
  }
  if (doFwUpdate) {
    return run("FirmwareUpdate", request);
  }
  if (req && True(req->FirmwareActivate) && offered.FirmwareActivate) {
    return run("FirmwareActivate", request);
  }
  if (req && True(req->Shutdown) && offered.Shutdown) {
    return run("Shutdown", request);
  }
  if (req && req->Sanitize && req->Sanitize->ID && Sanitize && !Sanitize->supported.empty()) {
    const int method = static_cast<int>(*req->Sanitize->ID);
    job::Args args = request;
    args.value = method;
    return run("Sanitize", std::move(args));
  }
  if (req && blade && req->Format && req->Format->SetCount && req->Format->SecureErase &&
      req->Format->SecureErase->ID) {
    const int64_t sets = *req->Format->SetCount;
    if (sets == 1 || sets == 2 || sets == 4 || sets == 8) {
      const int erase = static_cast<int>(*req->Format->SecureErase->ID);
      // The request carries no block size: 0 leaves the blade's own.
      job::Args args = request;
      args.secureErase = erase;
      args.setCount = static_cast<int>(sets);
      return run("FormatBlade", std::move(args));
    }
  }
  if (req && True(req->FactoryReset) && offered.FactoryReset) {
    if (global::DeviceType == global::DeviceTIRNN) {
      if (jobs.Blocked("FactoryReset")) return 409;
      const std::string id = "FactoryReset_" + ID.value_or("");
      job::StatePtr st = PerDeviceFactoryReset(id);
      if (!st) {
        logx::Error.Printf("No operation carries out job %s on this device.", id);
        return 501;
      }
      job::Started started = jobs.Start(*st, self, [&] { return factoryReset(id); });
      if (started.blocked) return 409;
      if (started.err) return 500;
      w.Header().Set("Location", httpx::JoinURLAndURI(self, {"Jobs", id}));
      return started.status;
    }
    return run("FactoryReset", request);
  }
  logx::Warning.Printf("PUT/POST to %s received, but no action requested.", c.r.path);
  logx::Warning.Print("Make sure your JSON includes relevant keys and values.");
  return 100;
}

void ServeAction(component::base::Call& c, Device& dv, const std::function<void(const Device& req)>& unasked) {
  auto& w = c.w;
  auto& r = c.r;
  std::string body;
  if (httpx::GetBodyFromRequest(w, r, body)) return;
  Device req;
  req.LinkKindsOf(dv);
  if (json::Unmarshal(body, req)) {
    const std::string msg = fmt::Sprintf("Error calling Unmarshal on body for Device:%s", httpx::BodyEcho(body));
    logx::Error.Print(msg);
    return httpx::Page400HandlerFuncWithMessage(w, r, msg);
  }
  const int status = dv.DoAction(c, &req, false);
  if (status == 100) {
    if (unasked) return unasked(req);
    constexpr std::string_view kMsg = "No valid inputs found causing action.";
    logx::Error.Print(std::string(kMsg));
    return httpx::Page400HandlerFuncWithMessage(w, r, kMsg);
  }
  const std::string msg = fmt::Sprintf("DoAction received status: %d", status);
  logx::Info.Print(msg);
  if (status == 0) return;  // the operation answered itself
  httpx::GenericHandlerFunc(w, r, status, httpx::FormatGenericMessage(status, msg, ""));
}

}  // namespace veltrane::device
