#include "redfish/tree.h"

#include <algorithm>

#include "component/base/call.h"
#include "component/base/location.h"
#include "element/sensor/sensor.h"
#include "global/devicetype.h"
#include "global/escredentials.h"
#include "global/settings.h"
#include "informationStructure/informationstructure.h"
#include "job/launcher.h"
#include "libs/cim/location.h"
#include "libs/logx/audit.h"
#include "libs/logx/log.h"
#include "libs/netx/httpx/transfer.h"
#include "libs/netx/httpx/uri.h"
#include "libs/netx/httpx/writer.h"
#include "libs/redfishclient/actions.h"
#include "libs/schema/document.h"
#include "platform/fmt/fmt.h"
#include "platform/json/parse.h"
#include "redfish/enclosure.h"
#include "storage/devicejobs.h"
#include "tmq/redfish.h"

namespace veltrane::redfish {

namespace httpx = netx::httpx;
using component::base::Form;
using component::base::SubRoute;
using component::base::Call;
using storage::Context;
using storage::JobPreparation;
using storage::kDevicesURI;
using storage::NewFirmwareActivateJob;
using storage::NewFirmwareUpdateJob;
using storage::NewRebootJob;
using storage::Svc;

namespace {

constexpr std::string_view kResourceNotFound = "Resource not found.";

Context& Ctx(Call& c) { return c.Document<Context>(); }
device::Device* Dv(Call& c) { return Ctx(c).First(); }

bool True(const std::optional<bool>& b) { return b && *b; }

// The reboot of the enclosure: checked against the jobs first, then
// sent to the enclosure and recorded as the device's job.
void RebootRedfish(Call& c, const device::Device& dev) {
  auto& w = c.w;
  auto& r = c.r;
  if (job::Devices().Blocked("Reboot")) return c.Refuse(409, "Reboot blocked by another operation in progress..");
  const std::string id = dev.ID.value_or("");
  // The device ID names the job and its file only in its plain form.
  if (id.empty() || id != httpx::MakeID(id) || !http::EqualFold(id, c.uc.reqID))
    return c.Refuse(404, "Resource not found.");
  const std::string self = dev.Self.value_or("");
  job::StatePtr kind = NewRebootJob(id);
  constexpr std::string_view kBlocked = "Reboot Enclosure blocked by another operation in progress..";
  JobPreparation prep(kind->ID);
  if (!prep.Held() || job::Devices().Blocked(kind->ID)) return c.Refuse(409, std::string(kBlocked));

  logx::Info.Printf("Preparing to reboot enclosure via Redfish: %+v", self);
  if (Error err = redfishclient::SetRedfishEnclosureReboot(Svc().settings->redfishCredentials(), w, r)) {
    if (w.WroteHeader()) return;  // a fault in the reply, answered 500
    // The enclosure's refusal has a response record of its own in the
    // audit log, before the answer's.
    logx::LogResponse(400, {.Method = r.method, .Path = r.path, .RawQuery = r.rawQuery, .RemoteAddr = r.remoteAddr,
                            .User = c.user});
    return c.Refuse(400, fmt::Sprintf("Error setting Rebooting Enclosure, error:%+v", err.Message()));
  }
  job::StatePtr st = job::Devices().Adopt(kind);
  const job::Started started = job::Devices().Start(*st, self, [&] { return storage::reboot(st->ID); });
  if (started.blocked) return c.Refuse(409, std::string(kBlocked));
  if (started.err)
    return c.Refuse(500, fmt::Sprintf("Error persisting job data:%v", started.err.Message()));
  job::Accepted(w, r, job::Location(self, st->ID));
}

// The activation of firmware the enclosure fetched before: checked
// against the jobs, sent to the enclosure, then followed in the device's job
// until the enclosure answers again.
void FirmwareActivateRedfish(Call& c, const device::Device& dev) {
  auto& w = c.w;
  auto& r = c.r;
  constexpr std::string_view kBlocked = "FW Activate blocked by another operation in progress..";
  // The requested ID names the job and its file only in its plain form and
  // when it is the device's.
  const std::string& reqID = c.uc.reqID;
  if (reqID.empty() || reqID != httpx::MakeID(reqID) || !http::EqualFold(reqID, dev.ID.value_or("")))
    return c.Refuse(404, "Resource not found.");
  job::StatePtr kind = NewFirmwareActivateJob(reqID);
  kind->start = [](const job::Args& a) { return tmq::FwActivateProxyRedfish(*a.call, a.jobID); };
  kind->proxied = true;
  kind->StatusUpdate = tmq::FwUpdateStatusProxyRedfish;
  JobPreparation prep(kind->ID);
  if (!prep.Held() || job::Devices().Blocked(kind->ID)) return c.Refuse(409, std::string(kBlocked));

  logx::Info.Print("Preparing to FW Activate the enclosure");
  if (Error err = redfishclient::SetRedfishEnclosureFWActivate(Svc().settings->redfishCredentials(), w, r)) {
    if (w.WroteHeader()) return;  // a fault in the reply, answered 500
    return c.Refuse(400,
                  fmt::Sprintf("Error calling FW Activate to the enclosure for %+v, error: %s", kind->ID, err.Message()));
  }
  // Registered only once the enclosure took it; a record registered before
  // (an SES activation of the same ID, say) is followed the proxied way.
  job::StatePtr st = job::Devices().Adopt(kind);
  const job::Started started =
      job::Devices().Start(*st, dev.Self, [&] { return tmq::FwActivateProxyRedfish(c, st->ID); });
  if (started.blocked) return c.Refuse(409, std::string(kBlocked));
  if (started.err) return c.Refuse(500, fmt::Sprintf("Error persisting job data:%v", started.err.Message()));
  if (started.status < 200 || started.status > 299)
    return c.Refuse(started.status, "Error creating FW Activate Job");
  job::Accepted(w, r, job::Location(dev.Self.value_or(""), st->ID));
}

// The actions a PUT asks of the enclosure, sent to its Redfish service.
void Actions(Call& c, const device::Device& first, const device::Device& req) {
  auto& w = c.w;
  auto& r = c.r;
  const redfishclient::Credentials creds = Svc().settings->redfishCredentials();
  if (req.IndicatorLED && req.IndicatorLED->ActivationState && req.IndicatorLED->ActivationState->ID) {
    if (redfishclient::SetRedfishEnclosureIndicatorLED(creds, w, r, *req.IndicatorLED->ActivationState->ID))
      return httpx::Page200HandlerFuncWithBody(w, r, std::nullopt);
    if (!w.WroteHeader()) c.Refuse(400, "Error setting IndicatorLED");
    return;
  }
  if (True(req.Reboot)) return RebootRedfish(c, first);
  if (req.PowerState && req.PowerState->ID) {
    logx::Info.Print("Preparing to update enclosure power state");
    if (Error err = redfishclient::SetRedfishEnclosurePowerState(creds, w, r, *req.PowerState->ID)) {
      if (!w.WroteHeader())
        c.Refuse(400, fmt::Sprintf("Error calling enclosure power state, error: %s", err.Message()));
      return;
    }
    w.Header().Set("Location", first.Self.value_or(""));
    return httpx::Page202HandlerFuncWithBody(w, r, std::nullopt);
  }
  if (True(req.FirmwareActivate)) return FirmwareActivateRedfish(c, first);
  c.Refuse(400, "No valid inputs found causing action.");
}

// A firmware image for the enclosure posted to its OperatingSystem: the enclosure is told where to
// fetch it, and the device's update job follows the enclosure's progress.
void PostFirmware(Call& c, Context&, device::Device& dv) {
  auto& w = c.w;
  auto& r = c.r;
  std::string body;
  if (httpx::GetBodyFromRequest(w, r, body)) {
    logx::Error.Print("Body was nil, or error getting body, on POST");
    return;
  }
  // The requested ID names the job and its file only in its plain form and
  // when it is the device's.
  const std::string& reqID = c.uc.reqID;
  if (reqID.empty() || reqID != httpx::MakeID(reqID) || !http::EqualFold(reqID, dv.ID.value_or("")))
    return c.Refuse(404, "Resource not found.");
  const std::string jobID = "FirmwareUpdate_" + reqID;
  // The image is checked before any job is touched.
  const nlohmann::json in = veltrane::json::ParseOrDiscarded(body);
  auto file = in.is_object() ? in.find("FirmwareFile") : in.end();
  if (!in.is_object() || file == in.end() || !file->is_string() || file->get_ref<const std::string&>().empty()) {
    logx::Error.Printf("Error calling FW Update enclosure for %+v, error: Invalid Parameter; missing FirmwareFile attribute",
                       jobID);
    return c.Refuse(400,
                  fmt::Sprintf("Error calling FW Update enclosure for %+v, Invalid Parameter; missing FirmwareFile attribute",
                               jobID));
  }
  const std::string image = file->get<std::string>();

  constexpr std::string_view kBlocked = "FW Update Controller blocked by another operation in progress..";
  job::StatePtr kind = NewFirmwareUpdateJob(reqID);
  kind->start = [](const job::Args& a) { return tmq::FwUpdateProxyRedfish(*a.call, a.jobID); };
  kind->proxied = true;
  kind->StatusUpdate = tmq::FwUpdateStatusProxyRedfish;
  JobPreparation prep(kind->ID);
  if (!prep.Held() || job::Devices().Blocked(kind->ID)) return c.Refuse(409, std::string(kBlocked));
  job::StatePtr st = job::Devices().Adopt(kind);
  // The follower is found before the enclosure is told.
  const job::StartHook follow = st->proxied && st->start ? st->start : kind->start;

  logx::Info.Print("Preparing to FW Update enclosure");
  if (Error err = redfishclient::SetRedfishEnclosureFWUpdate(Svc().settings->redfishCredentials(), w, r, image)) {
    if (w.WroteHeader()) return;  // a fault in the reply, answered 500
    return c.Refuse(400, fmt::Sprintf("Calling FW Update enclosure, response: %s", err.Message()), logx::Warning);
  }
  const job::Started started = job::Devices().Start(*st, dv.Self, [&] {
    return follow({.jobs = job::Devices(), .jobID = st->ID, .call = &c});
  });
  if (started.blocked) return c.Refuse(409, std::string(kBlocked));
  if (started.err) return c.Refuse(500, fmt::Sprintf("Error persisting job data:%v", started.err.Message()));
  if (started.status < 200 || started.status > 299) return c.Refuse(started.status, "Error creating FW Update Job");
  job::Accepted(w, r, job::Location(dv.Self.value_or(""), st->ID));
}

// An enclosure that did not answer in time stands as an empty document.
bool TimedOut(const device::Device* dv) { return dv && dv->String() == "{}"; }

bool NamedUnknown(const device::Device* dv) { return dv && dv->ID.value_or("") == "Unknown"; }

// A PUT on the enclosure: the action its body asks, sent without If-Match
// (the enclosure keeps its own tags).
void Put(Call& c, const device::Device& first) {
  auto [reqDev, err] = storage::getReqDevice(c, true, &first);
  if (err) return;
  Actions(c, first, *reqDev);
}

// What the collection and the enclosure answer before the frame's own
// answer (true: answered here).
bool Precheck(Call& c) {
  device::Device* first = Ctx(c).First();
  if (!c.instance && NamedUnknown(first)) {
    storage::unknownDevice(c);
    return true;
  }
  const std::string& m = c.r.method;
  const bool sameID = first && http::EqualFold(first->ID.value_or(""), c.uc.reqID);
  if (m == "GET" && TimedOut(first)) {
    constexpr std::string_view msg =
        "Request to Proxied Device was valid, could not service the request; Proxied Device TIMED OUT. May be "
        "OFFLINE, REBOOTING, or IP ADDRESS has changed.";
    logx::Warning.Printf("%s: %+v", msg, storage::cntxtDevicePath(c.r));
    httpx::AddHeaders(c.w, c.r, {});
    httpx::Page504HandlerFuncWithMessage(c.w, c.r, msg);
    return true;
  }
  // The collection itself is served whole (also when empty); the enclosure
  // only when it was read.
  if ((m == "GET" && c.instance && !sameID) || (m == "PUT" && !sameID)) {
    c.Refuse(404, kResourceNotFound);
    return true;
  }
  // A PUT of the collection is refused by the frame.
  if (m == "PUT" && c.instance) {
    Put(c, *first);
    return true;
  }
  return false;
}

// The collection or the enclosure in a form. The usage texts are those of
// the enclosure: the collection's its own, a device's a stand-in's.
std::string DocumentText(Call& c, Form f) {
  const device::DevicesPtr& dvs = Ctx(c).Devices;
  if (c.r.method != "OPTIONS") return storage::toJSON(c.r, dvs, c.instance, f != Form::Tagged);
  if (!c.uc.full) dvs->SetMembersToNil();
  if (c.instance) {
    auto dummy = device::New({}, {});
    dummy->Self = "Dummy URI";
    return schema::Document(dummy).Options(c.r, "").first;
  }
  const auto& info = dvs->Members.empty() ? dvs->HTTPInformationSchema : dvs->Members.front()->HTTPInformationSchema;
  const std::string usage = info ? info->MethodsAndResponseCodes(kDevicesURI, kDevicesURI, "collection") : "";
  return schema::Document(dvs).Options(c.r, usage).first;
}

// The rows that differ from the storage tree's.
std::vector<SubRoute> OwnRoutes() {
  return {
      // The enclosure's own accounts, never this service's.
      {"Accounts", true, false,
       [](Call& c) {
         device::Device* dv = Dv(c);
         if (!dv) return c.Refuse(404, "No Accounts found.");
         auto accounts = dv->Find<account::Accounts>("Accounts");
         AccountsRoute(c, accounts.get(), c.uc.nextRouteID, dv->Self.value_or(""));
       }},
      {"Files", true, false, [](Call& c) { c.Refuse(404, "No Files found."); }},
      {"InformationStructure", true, false,
       [](Call& c) {
         if (c.r.method == "OPTIONS") return informationStructure::InformationStructureHandlerFunc(c);
         httpx::Page405HandlerFuncWithMessage(c.w, c.r, "", "", c.allowed);
       }},
      // The enclosure's location carries its own link, query and all.
      {cim::LocationURI, true, false,
       [](Call& c) {
         const device::Device* dv = Dv(c);
         auto location = dv ? dv->Find<cim::Location>("Location") : nullptr;
         if (location)
           return component::base::ServeLocation(c, dv->ID.value_or(""), location->Self.value_or(""));
         component::base::ServeDeviceLocation(c, false, dv ? dv->Self.value_or("") : "");
       }},
      {"OperatingSystem", true, false,
       [](Call& c) { storage::operatingSystemRoute(c, Ctx(c), PostFirmware); }},
      // The sensors as read with the enclosure's document.
      {"Sensors", true, false,
       [](Call& c) {
         device::Device* dv = Dv(c);
         auto sensors = dv ? dv->Find<element::sensor::Sensors>("Sensors") : nullptr;
         if (!sensors) return c.Refuse(404, "No Sensors found.");
         element::sensor::Handler(sensors, c, nullptr, &storage::ExecSource());
       }},
  };
}

std::vector<SubRoute> Routes() {
  std::vector<SubRoute> rows = storage::deviceRoutes();
  for (SubRoute& own : OwnRoutes()) {
    auto at = std::find_if(rows.begin(), rows.end(), [&](const SubRoute& s) { return s.name == own.name; });
    if (at == rows.end())
      rows.push_back(std::move(own));
    else
      *at = std::move(own);
  }
  return rows;
}

}  // namespace

storage::Context NewContext(component::base::Call* c, http::Request& r) {
  Context ctx = storage::CollectionContext(r);
  // Only the compute node and the access server proxy enclosures.
  const global::DeviceTypeN type = Svc().deviceType;
  if (type == global::DeviceComputeN || type == global::DeviceTIRNN)
    ctx.Devices->Members = GetRedfishEnclosure(c, r, false);
  return ctx;
}

component::base::Tree EnclosureTree() {
  return {
      .proxied = true,
      .root = kDevicesURI,
      .top = "Storage",
      .name = "Storage",
      .methods = [](bool instance) {
        return instance ? storage::instanceHTTPInformationSchema() : storage::collectionHTTPInformationSchema();
      },
      .known = [](Call& c) { return !NamedUnknown(Ctx(c).First()); },
      .document = [](Call& c) { return std::make_shared<Context>(NewContext(&c, c.r)); },
      .text = DocumentText,
      // The enclosure's documents answer HEAD too.
      .headAtOnce = [](Call&) { return false; },
      .documentFirst = true,
      .unknown = storage::unknownDevice,
      .precheck = Precheck,
      .refused = storage::refusedMethods,
      .routes = Routes(),
      .defaultMessage = "Storage default route, no valid ID or component found in URI.",
      .answerFailures = true,
  };
}

void RegisterRoutes() { component::base::RegisterTree(EnclosureTree(), storage::Svc()); }

}  // namespace veltrane::redfish
