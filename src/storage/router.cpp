// The router of "/Storage/Devices/": every request of the tree comes here,
// gets its context, and goes to the device handler or to the owner of its
// sub-route.
#include <algorithm>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "account/resource.h"
#include "component/base/location.h"
#include "component/base/resource.h"
#include "file/files.h"
#include "global/devicetype.h"
#include "global/settings.h"
#include "global/uri.h"
#include "informationStructure/informationstructure.h"
#include "job/jobs.h"
#include "libs/cim/location.h"
#include "libs/logx/log.h"
#include "libs/netx/httpx/etag.h"
#include "libs/netx/httpx/requestlog.h"
#include "libs/netx/httpx/transfer.h"
#include "libs/netx/httpx/uri.h"
#include "libs/netx/httpx/writer.h"
#include "libs/schema/document.h"
#include "medium/media.h"
#include "network/adapter/adapter.h"
#include "network/port/port.h"
#include "performance/performance.h"
#include "platform/fmt/fmt.h"
#include "platform/json/record.h"
#include "pool/pool.h"
#include "element/connector/connector.h"
#include "element/controller/controller.h"
#include "storage/devicejobs.h"
#include "element/expander/expander.h"
#include "fabric/host/host.h"
#include "fabric/path/path.h"
#include "fabric/vlantag/vlantag.h"
#include "element/fan/fan.h"
#include "element/powersupply/powersupply.h"
#include "element/sensor/sensor.h"
#include "element/slot/slot.h"
#include "storage/storage.h"
#include "zoneset/zoneset.h"
#include "telemetry/telemetry.h"
#include "volume/volume.h"

namespace veltrane::storage {

namespace httpx = netx::httpx;

namespace {

constexpr std::string_view kDeviceRoute = "/storage/devices/";
constexpr std::string_view kDefaultRouteMessage = "Storage default route, no valid ID or component found in URI.";
constexpr std::string_view kResourceNotFound = "Resource not found.";

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

void NotFound(http::ResponseWriter& w, const http::Request& r, std::string_view msg, logx::Logger& level = logx::Error) {
  level.Print(std::string(msg));
  httpx::Page404HandlerFuncWithMessage(w, r, msg);
}

std::vector<std::string> AllowedOf(const device::Device* dv, const std::vector<std::string>& fallback) {
  return dv && dv->HTTPInformationSchema ? dv->HTTPInformationSchema->AllowedMethods() : fallback;
}

// The log bundle of the storage blade.
void Logs(http::ResponseWriter& w, http::Request& r) {
  if (global::DeviceType != global::DeviceSaranthStorageBladeN) {
    const std::string msg =
        fmt::Sprintf("Request not valid for selected device type: %d", static_cast<int>(global::DeviceType));
    logx::Error.Print(msg);
    httpx::Page400HandlerFuncWithMessage(w, r, msg);
    return;
  }
  logx::Info.Print("Issuing command to create log file.");
  w.Header().Set("Content-Type", "application/x-tar");
  const std::string tool = LogBundleTool();
  auto [out, err] = ExecSource().LoggedExec({tool});
  if (err.ReturnCode != 0) {
    const std::string msg = fmt::Sprintf("%s error:{Stderr:%s ReturnCode:%d}", tool, err.Stderr, err.ReturnCode);
    logx::Error.Print(msg);
    httpx::Page400HandlerFuncWithMessage(w, r, msg);
    return;
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  logx::Info.Printf("Downloading logs:%+v", out);
  w.Header().Set("Content-Disposition", "attachment; filename=" + std::filesystem::path(out).filename().string());
  http::ServeFile(w, r, out);
  std::error_code ec;
  std::filesystem::remove(out, ec);
}

// The enclosure's pages as read for this request (GET), or pages written
// back to it (PUT).
void Physical(http::ResponseWriter& w, http::Request& r, Context& ctx, const std::vector<std::string>& allowed) {
  if (r.method == "GET") {
    auto enc = requestedSesEnclosure(r, ctx);
    if (!enc) {
      NotFound(w, r, "Both ReqSesEnc, ReqDas, and ReqEnclosure are nil; no device found.", logx::Debug);
      return;
    }
    const std::string body = json::Marshal(*enc);
    if (httpx::CheckEtag(w, r, body, allowed).statusReturned) return;
    httpx::Page200HandlerFuncWithBody(w, r, body);
    return;
  }
  if (r.method == "PUT") {
    std::string body;
    if (httpx::GetBodyFromRequest(w, r, body)) {
      logx::Error.Print("Body was nil, or error getting body, on PUT/POST");
      return;
    }
    enclosure::SesEnclosure in;
    if (json::Unmarshal(body, in)) {
      const std::string msg =
          "Error calling Unmarshal (invalid JSON) on body for SesEnclosure:" + httpx::BodyEcho(body);
      logx::Error.Print(msg);
      httpx::Page400HandlerFuncWithMessage(w, r, msg);
      return;
    }
    auto enc = requestedSesEnclosure(r, ctx);
    const scsi::Device* given = in.SCSIEnclosureDevice.get();
    if (enc && enc->SCSIEnclosureDevice && given && given->Pages && !given->DeviceHandle.empty()) {
      const scsi::ses::Pages& pages = *given->Pages;
      // The pages go to the addressed enclosure, whatever handle the body names.
      const std::string& handle = enc->SCSIEnclosureDevice->DeviceHandle;
      const bool page02 = pages.Page02 && pages.Page02->Data;
      const bool page05 = pages.Page05 && pages.Page05->Data;
      if (page02 || page05) {
        logx::CmdError err;
        if (page02) err = pages.PutPage(2, handle, &ExecSource());
        if (page05 && err.ReturnCode == 0) err = pages.PutPage(5, handle, &ExecSource());
        if (err.ReturnCode != 0) {
          const std::string msg = fmt::Sprintf("Error setting IndicatorLED, error:%+v", err.Stderr);
          logx::Error.Print(msg);
          httpx::Page400HandlerFuncWithMessage(w, r, msg);
          return;
        }
        httpx::Page200HandlerFuncWithBody(w, r, std::nullopt);
        return;
      }
    }
    logx::Warning.Printf("Storage Put method with no action, reqSesEnc:%+v", in.String());
    httpx::Page200HandlerFuncWithBody(w, r, std::nullopt);
    return;
  }
  httpx::Page405HandlerFuncWithMessage(w, r, "", "", AllowedOf(ctx.First(), allowed));
}

void InformationStructureRoute(http::ResponseWriter& w, http::Request& r, Context& ctx, const std::string& user,
                               const std::vector<std::string>& allowed) {
  const device::Device* dv = ctx.First();
  if (!global::IsRedfishDevice(r)) {
    if (!dv || !dv->InformationStructure) {
      logx::Warning.Print("InformationStructure not found");
      logx::Warning.Print("InformationStructure not supported on this device.");
      httpx::Page404HandlerFuncWithMessage(w, r, "InformationStructure not found",
                                           "InformationStructure not supported on this device.");
      return;
    }
  } else if (r.method == "OPTIONS") {
    informationStructure::InformationStructureHandlerFunc(w, r, user);
    return;
  }
  // Nothing else serves the information resource on this path.
  httpx::Page405HandlerFuncWithMessage(w, r, "", "", allowed);
}

void Route(http::ResponseWriter& w, http::Request& r, const std::string& user, Context& ctx,
           const global::URIComponents& uc, const std::string& route, const std::vector<std::string>& allowed) {
  device::Device* dv = ctx.First();
  const bool redfish = global::IsRedfishDevice(r);
  // A collection the device carries goes to its owner; one it lacks
  // answers the route's own 404. Collections whose owner does not serve
  // them yet answer the default route's 404.
  auto collection = [&](bool has, std::string_view missing, auto&& serve) {
    if (!has) return NotFound(w, r, missing);
    serve();
  };

  if (route == "unknown") {
    NotFound(w, r, fmt::Sprintf("Invalid or missing device ID, tmqDeviceID:%s", TMQDeviceID()), logx::Debug);
  } else if (route == kDeviceRoute) {
    handler(w, r, ctx, !uc.reqID.empty(), allowed);
  } else if (route == "accounts") {
    collection(dv && dv->Accounts, "No Accounts found.", [&] { account::AccountsHandler(w, r, user); });
  } else if (route == "adapters") {
    collection(dv && dv->Adapters, "No Adapters found.", [&] { network::adapter::Handler(dv->Adapters, w, r); });
  } else if (route == "ports") {
    collection(dv && dv->Ports, "No Ports found.", [&] {
      auto enc = requestedSesEnclosure(r, ctx);
      const std::string handle =
          enc && enc->SCSIEnclosureDevice ? enc->SCSIEnclosureDevice->DeviceHandle : std::string();
      network::port::Handler(dv->Ports, w, r, handle);
    });
  } else if (route == "connectors") {
    collection(dv && dv->Connectors, "No Connectors found.", [&] {
      element::connector::Handler(dv->Connectors, w, r, requestedSesEnclosure(r, ctx).get(), &ExecSource());
    });
  } else if (route == "controllers") {
    collection(dv && dv->Controllers, "No Controllers found.", [&] {
      element::controller::Handler(dv->Controllers, w, r, requestedSesEnclosure(r, ctx).get(), &ExecSource());
    });
  } else if (route == "expanders") {
    collection(dv && dv->Expanders, "No Expanders found.", [&] { element::expander::Handler(dv->Expanders, w, r); });
  } else if (route == "fans") {
    collection(dv && dv->Fans, "No Fans found.", [&] {
      element::fan::Handler(dv->Fans, w, r, requestedSesEnclosure(r, ctx).get(), &ExecSource());
    });
  } else if (route == "zonesets") {
    collection(dv && dv->ZoneSets, "No ZoneSets found.", [&] { dv->ZoneSets->Handler(w, r, user); });
  } else if (route == "informationstructure") {
    InformationStructureRoute(w, r, ctx, user, allowed);
  } else if (route == "hosts") {
    collection(dv && dv->Hosts, "No Hosts found.", [&] { fabric::host::Handler(dv->Hosts, w, r); });
  } else if (route == "jobs") {
    if (!(dv && dv->Jobs)) return NotFound(w, r, "No Jobs found.", logx::Info);
    job::JobsHandler(w, r, user);
  } else if (route == Lower(cim::LocationURI)) {
    collection(dv && dv->Location, "No Location found.", [&] {
      component::base::ServeLocation(w, r, user, uc.reqID,
                                     httpx::JoinURLAndURI(dv->Self.value_or(""), {cim::LocationURI}));
    });
  } else if (route == "logs") {
    Logs(w, r);
  } else if (route == "media") {
    collection(dv && dv->Media, "No Media found.",
               [&] { medium::Handler(dv->Media, w, r, user, dv->Model.value_or("")); });
  } else if (route == "operatingsystem") {
    operatingSystemRoute(w, r, ctx, allowed);
  } else if (route == "paths") {
    collection(dv && dv->Paths, "No Paths found.", [&] { fabric::path::Handler(dv->Paths, w, r); });
  } else if (route == "performance") {
    collection(ShowPerformance() && dv && dv->Performance, "Performance not enabled.",
               [&] { performance::Handler(dv->Performance, w, r, user); });
  } else if (route == "physical") {
    Physical(w, r, ctx, allowed);
  } else if (route == "pools") {
    collection(dv && dv->Pools, "No Pools found.", [&] { pool::Handler(dv->Pools, w, r); });
  } else if (route == "powersupplies") {
    collection(dv && dv->PowerSupplies, "No PowerSupplies found.", [&] {
      element::powersupply::Handler(dv->PowerSupplies, w, r, requestedSesEnclosure(r, ctx).get(), &ExecSource());
    });
  } else if (route == "sensors") {
    collection(dv && dv->Sensors, "No Sensors found.", [&] {
      // Built from the pages read for this request, as the readings change.
      auto enc = requestedSesEnclosure(r, ctx);
      element::sensor::Handler(element::sensor::NewSes(r, enc.get()), w, r, enc.get(), &ExecSource());
    });
  } else if (route == "slots") {
    collection(dv && dv->Slots, "No Slots found.", [&] {
      element::slot::Handler(dv->Slots, w, r, requestedSesEnclosure(r, ctx).get(), &ExecSource());
    });
  } else if (route == "support") {
    collection(dv && dv->Support, "No Support found.", [&] {
      std::shared_ptr<device::Support> support = dv->Support;
      component::base::Serve(device::SupportResource([support](component::base::Call&) { return support; }), w, r,
                              user);
    });
  } else if (route == "vlantags") {
    collection(dv && dv->VLANTags, "VLANTags Members is nil.", [&] { fabric::vlantag::Handler(dv->VLANTags, w, r); });
  } else if (route == "volumes") {
    collection(dv && dv->Volumes, "Volumes Members is nil.", [&] { volume::Handler(dv->Volumes, w, r); });
  } else if (route == "telemetry") {
    collection(dv && dv->Telemetry, "Telemetry not supported.", [&] { telemetry::Handler(w, r); });
  } else if (route == "files") {
    if (redfish) return NotFound(w, r, "No Files found.");
    file::Handler(w, r);
  } else {
    NotFound(w, r, kDefaultRouteMessage);
  }
}

}  // namespace

std::string toJSON(http::Request& r, const device::DevicesPtr& dvs, bool instance, bool nilSchema) {
  const global::URIComponents uc = global::URIComponentInfo(r, kDevicesURI);
  if (!uc.full) dvs->SetMembersToNil();
  const bool redfish = global::IsRedfishDevice(r);
  if (r.method == "OPTIONS") {
    if (instance) {
      if (redfish) {
        auto dummy = device::New({}, {});
        dummy->Self = "Dummy URI";
        dummy->redfishDevice = true;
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

void handler(http::ResponseWriter& w, http::Request& r, Context& ctx, bool instance,
             const std::vector<std::string>& allowedMethods) {
  device::Device* first = ctx.First();
  if (first) {
    if (ctx.inBandController == "IOMA") first->SlotNumber = 1;
    if (ctx.inBandController == "IOMB") first->SlotNumber = 2;
  }
  const std::string reqID = global::URIReqDeviceID(r, kDevicesURI);
  const bool sameID = first && Lower(first->ID.value_or("")) == Lower(reqID);

  if (r.method == "GET") {
    if (first && first->String() == "{}") {
      constexpr std::string_view msg =
          "Request to Proxied Device was valid, could not service the request; Proxied Device TIMED OUT. May be "
          "OFFLINE, REBOOTING, or IP ADDRESS has changed.";
      logx::Warning.Printf("%s: %+v", msg, cntxtDevicePath(r));
      httpx::AddHeaders(w, r, {});
      httpx::Page504HandlerFuncWithMessage(w, r, msg);
      return;
    }
    // The collection itself is served whole (also when empty); one device
    // only when the context holds it.
    if (!instance || sameID) {
      const std::string tagForm = toJSON(r, ctx.Devices, instance, false);
      const std::string body = toJSON(r, ctx.Devices, instance, true);
      if (httpx::CheckEtag(w, r, tagForm, allowedMethods).statusReturned) return;
      httpx::Page200HandlerFuncWithBody(w, r, body);
      return;
    }
    return NotFound(w, r, kResourceNotFound);
  }
  if (r.method == "HEAD") {
    httpx::Page200HandlerFuncWithBody(w, r, std::nullopt);
    return;
  }
  if (r.method == "OPTIONS") {
    if (instance && !first && !global::IsRedfishDevice(r)) return NotFound(w, r, kResourceNotFound);
    const std::string text = toJSON(r, ctx.Devices, instance, true);
    if (httpx::CheckEtag(w, r, text, allowedMethods).statusReturned) return;
    httpx::Page200HandlerFuncWithBody(w, r, text);
    return;
  }
  if (r.method == "PUT") {
    if (!sameID) return NotFound(w, r, kResourceNotFound);
    if (reqID.empty()) {
      httpx::Page405HandlerFuncWithMessage(w, r, "", "", allowedMethods);
      return;
    }
    if (!global::IsRedfishDevice(r)) {
      const std::string tagForm = toJSON(r, ctx.Devices, true, false);
      if (httpx::CheckEtag(w, r, tagForm, allowedMethods).statusReturned) return;
    }
    auto [reqDev, err] = getReqDevice(w, r, true);
    if (err) return;
    enclosureActions(w, r, ctx, *reqDev);
    return;
  }
  if (r.method == "POST") {
    httpx::Page405HandlerFuncWithMessage(w, r, "", "", allowedMethods);
    return;
  }
  if (r.method == "DELETE") {
    if (requestedSesEnclosure(r, ctx)) {
      logx::Warning.Print("Delete called on SES enclosure; no delete operations permitted.");
    } else if (!reqDeviceIDIsID(r, ctx)) {
      return NotFound(w, r, "Delete called with invalid ID.");
    }
  }
  httpx::Page405HandlerFuncWithMessage(w, r, "", "", AllowedOf(first, allowedMethods));
}

void devicesHandlerFunc(http::ResponseWriter& w, http::Request& r, const std::string& user) {
  try {
    const global::URIComponents uc = global::URIComponentInfo(r, kDevicesURI);
    const bool instance = !uc.reqID.empty();
    const std::vector<std::string> allowed =
        (instance ? instanceHTTPInformationSchema() : collectionHTTPInformationSchema())->AllowedMethods();
    httpx::AddHeaders(w, r, allowed);
    const bool redfish = global::IsRedfishDevice(r);
    if ((r.method == "HEAD" && !redfish) ||
        (r.method == "OPTIONS" && r.header.Get("Documentation").empty() && uc.nextRoute.empty())) {
      if (r.method == "HEAD" && uc.nextRoute == "Files" && uc.nextRouteID == "telemetry")
        w.Header().Set("Content-Type", "application/x-gzip");
      httpx::Page200HandlerFuncWithBody(w, r, std::nullopt);
      return;
    }
    Context ctx = NewContext(&w, r, false);
    if (w.WroteHeader()) return;  // answered while the context was built
    const device::Device* first = ctx.First();
    std::string route;
    if (instance && !reqDeviceIDIsID(r, ctx)) {
      route = "unknown";
    } else if (first && first->String() != "{}" && first->ID.value_or("") == "Unknown") {
      route = "unknown";
    } else if (uc.full || uc.nextRoute.empty()) {
      route = std::string(kDeviceRoute);
    } else {
      route = Lower(uc.nextRoute);
    }
    logx::Info.Printf("Storage processing route:%s, summary:%t, method:%s for %+v", route, returnSummary(r), r.method,
                      cntxtDevicePath(r));
    if (!redfish) {
      // ?AllLog=true asks the controllers for their log bundle, wherever it
      // is sent.
      std::string allLog;
      for (const auto& [key, values] : r.Query())
        if (Lower(key) == "alllog" && !values.empty()) allLog = Lower(values.front());
      if (allLog == "true") route = "controllers";
    }
    Route(w, r, user, ctx, uc, route, allowed);
  } catch (const std::exception& e) {
    const std::string msg = fmt::Sprintf("Panic : %s", e.what());
    logx::Error.Print(msg);
    httpx::Page500HandlerFuncWithMessage(w, r, msg);
  }
}

}  // namespace veltrane::storage
