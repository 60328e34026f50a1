// The "/Storage/Devices/" tree: the collection and its enclosures on the
// device-tree frame, and the sub-routes behind a device.
#include <string>
#include <vector>

#include "account/account.h"
#include "account/resource.h"
#include "component/base/location.h"
#include "component/base/resource.h"
#include "component/base/tree.h"
#include "file/files.h"
#include "global/devicetype.h"
#include "global/uri.h"
#include "informationStructure/informationstructure.h"
#include "libs/cim/location.h"
#include "libs/logx/log.h"
#include "component/base/call.h"
#include "libs/netx/httpx/uri.h"
#include "libs/netx/httpx/writer.h"
#include "libs/schema/document.h"
#include "medium/media.h"
#include "network/adapter/adapter.h"
#include "network/port/port.h"
#include "performance/performance.h"
#include "platform/fmt/fmt.h"
#include "pool/pool.h"
#include "element/connector/connector.h"
#include "element/controller/controller.h"
#include "element/expander/expander.h"
#include "element/fan/fan.h"
#include "element/powersupply/powersupply.h"
#include "element/sensor/sensor.h"
#include "element/slot/slot.h"
#include "fabric/host/host.h"
#include "fabric/path/path.h"
#include "fabric/vlantag/vlantag.h"
#include "job/jobs.h"
#include "storage/storage.h"
#include "telemetry/telemetry.h"
#include "volume/volume.h"
#include "zoneset/zoneset.h"

namespace veltrane::storage {

namespace httpx = netx::httpx;
using component::base::SubRoute;
using component::base::TreeCall;

namespace {

constexpr std::string_view kResourceNotFound = "Resource not found.";

void NotFound(http::ResponseWriter& w, const http::Request& r, std::string_view msg, logx::Logger& level = logx::Error) {
  httpx::Refuse(w, r, 404, msg, level);
}

Context& Ctx(TreeCall& c) { return c.Document<Context>(); }
device::Device* Dv(TreeCall& c) { return Ctx(c).First(); }
std::shared_ptr<enclosure::SesEnclosure> Enclosure(TreeCall& c) { return requestedSesEnclosure(c.r, Ctx(c)); }

// A collection the device carries goes to its owner; one it lacks answers
// the route's own 404.
template <class T, class Serve>
SubRoute Collection(std::string_view name, std::string_view missing, Serve serve) {
  return {name, true, false, [name, missing, serve](TreeCall& c) {
            device::Device* dv = Dv(c);
            std::shared_ptr<T> doc = dv ? dv->Find<T>(name) : nullptr;
            if (!doc) return NotFound(c.w, c.r, missing);
            serve(c, doc, *dv);
          }};
}

// An enclosure element collection, served from the pages read for this request.
template <class T, class Handler>
SubRoute Element(std::string_view name, std::string_view missing, Handler handler) {
  return Collection<T>(name, missing, [handler](TreeCall& c, const std::shared_ptr<T>& doc, device::Device&) {
    handler(doc, c.w, c.r, Enclosure(c).get(), &ExecSource());
  });
}

std::vector<SubRoute> Routes() {
  using D = device::Device;
  return {
      {"Accounts", true, false,
       [](TreeCall& c) {
         D* dv = Dv(c);
         auto accounts = dv ? dv->Find<account::Accounts>("Accounts") : nullptr;
         // A proxied enclosure's own accounts, never this service's.
         if (dv && c.facts.proxied)
           return proxiedAccountsRoute(c.w, c.r, accounts.get(), c.uc.nextRouteID, dv->Self.value_or(""), c.user);
         if (!accounts) return NotFound(c.w, c.r, "No Accounts found.");
         account::AccountsHandler(c.w, c.r, c.user);
       }},
      Collection<network::adapter::Adapters>(
          "Adapters", "No Adapters found.",
          [](TreeCall& c, const auto& adapters, D&) { network::adapter::Handler(adapters, c.w, c.r); }),
      Collection<network::port::Ports>("Ports", "No Ports found.",
                                       [](TreeCall& c, const auto& ports, D&) {
                                         auto enc = Enclosure(c);
                                         network::port::Handler(ports, c.w, c.r,
                                                                enc && enc->SCSIEnclosureDevice
                                                                    ? enc->SCSIEnclosureDevice->DeviceHandle
                                                                    : std::string());
                                       }),
      Element<element::connector::Connectors>("Connectors", "No Connectors found.", element::connector::Handler),
      Element<element::controller::Controllers>("Controllers", "No Controllers found.", element::controller::Handler),
      Collection<element::expander::Expanders>(
          "Expanders", "No Expanders found.",
          [](TreeCall& c, const auto& expanders, D&) { element::expander::Handler(expanders, c.w, c.r); }),
      Element<element::fan::Fans>("Fans", "No Fans found.", element::fan::Handler),
      Collection<zoneset::ZoneSets>("ZoneSets", "No ZoneSets found.",
                                    [](TreeCall& c, const auto& sets, D&) { sets->Handler(c.w, c.r, c.user); }),
      {"InformationStructure", true, false,
       [](TreeCall& c) { informationStructureRoute(c.w, c.r, Ctx(c), c.user, c.allowed); },
       informationStructure::RouteHandler()},
      Collection<fabric::host::Hosts>("Hosts", "No Hosts found.",
                                      [](TreeCall& c, const auto& hosts, D&) { fabric::host::Handler(hosts, c.w, c.r); }),
      {"Jobs", true, false,
       [](TreeCall& c) {
         device::Device* dv = Dv(c);
         if (!(dv && dv->Has("Jobs"))) return NotFound(c.w, c.r, "No Jobs found.", logx::Info);
         job::JobsHandler(c.w, c.r, c.user);
       }},
      {cim::LocationURI, true, false,
       [](TreeCall& c) {
         const device::Device* dv = Dv(c);
         auto location = dv ? dv->Find<cim::Location>("Location") : nullptr;
         // A proxied enclosure's location carries its own link, query and all.
         if (location && c.facts.proxied)
           return component::base::ServeLocation(c.w, c.r, c.user, dv->ID.value_or(""),
                                                 location->Self.value_or(""));
         component::base::ServeDeviceLocation(c, location != nullptr, dv ? dv->Self.value_or("") : "");
       }},
      {"Logs", true, false, [](TreeCall& c) { logsRoute(c.w, c.r); }},
      Collection<medium::Media>("Media", "No Media found.", [](TreeCall& c, const auto& media, D& d) {
        medium::Handler(media, c.w, c.r, c.user, d.Model.value_or(""));
      }),
      {"OperatingSystem", true, false, [](TreeCall& c) { operatingSystemRoute(c.w, c.r, Ctx(c), c.allowed); }},
      Collection<fabric::path::Paths>("Paths", "No Paths found.",
                                      [](TreeCall& c, const auto& paths, D&) { fabric::path::Handler(paths, c.w, c.r); }),
      {"Performance", true, false,
       [](TreeCall& c) {
         device::Device* dv = Dv(c);
         auto samples = dv ? dv->Find<performance::Performance>("Performance") : nullptr;
         if (!ShowPerformance() || !samples) return NotFound(c.w, c.r, "Performance not enabled.");
         performance::Handler(samples, c.w, c.r, c.user);
       }},
      {"Physical", true, false, [](TreeCall& c) { physicalRoute(c.w, c.r, Ctx(c), c.allowed); }},
      Collection<pool::Pools>("Pools", "No Pools found.",
                              [](TreeCall& c, const auto& pools, D&) { pool::Handler(pools, c.w, c.r); }),
      Element<element::powersupply::PowerSupplies>("PowerSupplies", "No PowerSupplies found.",
                                                   element::powersupply::Handler),
      // Built from the pages read for this request, as the readings change.
      Collection<element::sensor::Sensors>("Sensors", "No Sensors found.",
                                           [](TreeCall& c, const auto& sensors, D&) {
                                             // A proxied enclosure's sensors were read with its document.
                                             if (c.facts.proxied)
                                               return element::sensor::Handler(sensors, c.w, c.r, nullptr,
                                                                               &ExecSource());
                                             auto enc = Enclosure(c);
                                             element::sensor::Handler(element::sensor::NewSes(c.r, enc.get()), c.w,
                                                                      c.r, enc.get(), &ExecSource());
                                           }),
      Element<element::slot::Slots>("Slots", "No Slots found.", element::slot::Handler),
      Collection<device::Support>("Support", "No Support found.",
                                  [](TreeCall& c, const std::shared_ptr<device::Support>& support, D&) {
                                    component::base::Serve(device::SupportResource(
                                                               [support](component::base::Call&) { return support; }),
                                                           c.w, c.r, c.user);
                                  }),
      Collection<fabric::vlantag::VLANTags>(
          "VLANTags", "VLANTags Members is nil.",
          [](TreeCall& c, const auto& tags, D&) { fabric::vlantag::Handler(tags, c.w, c.r); }),
      Collection<volume::Volumes>("Volumes", "Volumes Members is nil.",
                                  [](TreeCall& c, const auto& volumes, D&) { volume::Handler(volumes, c.w, c.r); }),
      Collection<telemetry::Telemetry>("Telemetry", "Telemetry not supported.",
                                       [](TreeCall& c, const auto&, D&) { telemetry::Handler(c.w, c.r); }),
      {"Files", true, false,
       [](TreeCall& c) {
         if (c.facts.proxied) return NotFound(c.w, c.r, "No Files found.");
         file::Handler(c.w, c.r);
       }},
  };
}

// A document that stands for a proxied device that did not answer in time.
bool TimedOut(const device::Device* dv) { return dv && dv->String() == "{}"; }

bool NamedUnknown(const device::Device* dv) { return dv && !TimedOut(dv) && dv->ID.value_or("") == "Unknown"; }

void Unknown(TreeCall& c) {
  NotFound(c.w, c.r, fmt::Sprintf("Invalid or missing device ID, tmqDeviceID:%s", TMQDeviceID()), logx::Debug);
}

// What the collection and a device answer before the frame's own answer
// (true: answered here).
bool Precheck(TreeCall& c) {
  Context& ctx = Ctx(c);
  device::Device* first = ctx.First();
  if (!c.instance && NamedUnknown(first)) {
    Unknown(c);
    return true;
  }
  const std::string& m = c.r.method;
  const bool sameID = first && http::EqualFold(first->ID.value_or(""), c.uc.reqID);
  if (m == "GET" && TimedOut(first)) {
    constexpr std::string_view msg =
        "Request to Proxied Device was valid, could not service the request; Proxied Device TIMED OUT. May be "
        "OFFLINE, REBOOTING, or IP ADDRESS has changed.";
    logx::Warning.Printf("%s: %+v", msg, cntxtDevicePath(c.r));
    httpx::AddHeaders(c.w, c.r, {});
    httpx::Page504HandlerFuncWithMessage(c.w, c.r, msg);
    return true;
  }
  // The collection itself is served whole (also when empty); one device
  // only when the context holds it.
  if ((m == "GET" && c.instance && !sameID) || (m == "PUT" && !sameID) ||
      (m == "OPTIONS" && c.instance && !first && !c.facts.proxied)) {
    NotFound(c.w, c.r, kResourceNotFound);
    return true;
  }
  if (m == "DELETE") {
    if (requestedSesEnclosure(c.r, ctx)) {
      logx::Warning.Print("Delete called on SES enclosure; no delete operations permitted.");
    } else if (!reqDeviceIDIsID(c.r, ctx)) {
      NotFound(c.w, c.r, "Delete called with invalid ID.");
      return true;
    }
  }
  return false;
}

}  // namespace

std::string toJSON(http::Request& r, const device::DevicesPtr& dvs, bool instance, bool nilSchema) {
  const component::base::Route uc = component::base::RouteOf(r, kDevicesURI);
  if (!uc.full) dvs->SetMembersToNil();
  const bool redfish = component::base::FactsOf(r).proxied;
  if (r.method == "OPTIONS") {
    if (instance) {
      if (redfish) {
        auto dummy = device::New({}, {});
        dummy->Self = "Dummy URI";
        return schema::Document(dummy).Options(r, "").first;
      }
      device::DevicePtr first = dvs->Members.empty() ? nullptr : dvs->Members.front();
      if (!first) return {};
      return schema::Document(first)
          .Options(r, first->HTTPInformationSchema->MethodsAndResponseCodes(kDevicesURI, kDevicesURI, "instance"))
          .first;
    }
    auto info = dvs->HTTPInformationSchema;
    if (redfish && !dvs->Members.empty()) info = dvs->Members.front()->HTTPInformationSchema;
    const std::string usage = info ? info->MethodsAndResponseCodes(kDevicesURI, kDevicesURI, "collection") : "";
    return schema::Document(dvs).Options(r, usage).first;
  }
  if (nilSchema) dvs->SetWriteOnlyToNil();
  if (instance) {
    if (dvs->Members.empty()) return "null";
    schema::Document doc(dvs->Members.front());
    return nilSchema ? doc.Data() : doc.DataAndSchema();
  }
  dvs->Sort();
  schema::Document doc(dvs);
  return nilSchema ? doc.Data() : doc.DataAndSchema();
}


namespace {

component::base::Tree DevicesTree() {
  using component::base::Form;
  return {
      .root = kDevicesURI,
      .top = "Storage",
      .name = "Storage",
      .methods = [](bool instance) {
        return instance ? instanceHTTPInformationSchema() : collectionHTTPInformationSchema();
      },
      .known = [](TreeCall& c) { return reqDeviceIDIsID(c.r, Ctx(c)) && !NamedUnknown(Ctx(c).First()); },
      .document = [](TreeCall& c) {
        auto ctx = std::make_shared<Context>(NewContext(&c.w, c.r, false));
        // The I/O module the request's SlotNumber chose.
        if (device::Device* first = ctx->First()) {
          if (ctx->inBandController == "IOMA") first->SlotNumber = 1;
          if (ctx->inBandController == "IOMB") first->SlotNumber = 2;
        }
        return ctx;
      },
      // The tag covers the form a PUT is compared with: with the schema parts.
      .text = [](TreeCall& c, Form f) { return toJSON(c.r, Ctx(c).Devices, c.instance, f != Form::Tagged); },
      // A proxied device answers HEAD itself; the telemetry bundle is a
      // gzip file.
      .headAtOnce = [](TreeCall& c) {
        if (c.facts.proxied) return false;
        if (c.uc.nextRoute == "Files" && c.uc.nextRouteID == "telemetry")
          c.w.Header().Set("Content-Type", "application/x-gzip");
        return true;
      },
      .documentFirst = true,
      // ?AllLog=true asks the controllers for their log bundle, wherever it
      // is sent.
      .reroute = [](TreeCall& c) -> std::string_view {
        if (c.facts.proxied) return {};
        std::string_view allLog;
        for (const auto& [key, values] : c.r.Query())
          if (http::EqualFold(key, "alllog") && !values.empty()) allLog = values.front();
        return http::EqualFold(allLog, "true") ? "Controllers" : "";
      },
      .unknown = Unknown,
      .precheck = Precheck,
      .put = [](TreeCall& c) {
        auto [reqDev, err] = getReqDevice(c.w, c.r, true, Ctx(c).First());
        if (err) return;
        enclosureActions(c.w, c.r, Ctx(c), *reqDev);
      },
      // A proxied device keeps its own tags.
      .putTagged = [](TreeCall& c) { return !c.facts.proxied; },
      .refused = [](TreeCall& c) {
        const device::Device* first = Ctx(c).First();
        return c.r.method != "POST" && first && first->HTTPInformationSchema
                   ? first->HTTPInformationSchema->AllowedMethods()
                   : c.allowed;
      },
      .routes = Routes(),
      .device = TMQDeviceID(),
      .defaultMessage = "Storage default route, no valid ID or component found in URI.",
      .answerFailures = true,
  };
}

}  // namespace

void ServeDevices(http::ResponseWriter& w, http::Request& r, const std::string& user) {
  static const component::base::Tree tree = [] {
    component::base::Tree t = DevicesTree();
    t.service = &Svc();
    return t;
  }();
  component::base::ServeTree(tree, w, r, user);
}

void RegisterRoutes() {
  component::base::RegisterTree(DevicesTree(), Svc());
}

}  // namespace veltrane::storage
