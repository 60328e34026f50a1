// The chassis tree's router and the answers of the collection and the
// device: GET (with the "pop" command), PUT (a device action or the
// enclosure's identify indicator) and the documentation.
#include <algorithm>

#include "chassis/internal.h"
#include "component/base/location.h"
#include "component/base/resource.h"
#include "global/uri.h"
#include "libs/cim/location.h"
#include "libs/logx/log.h"
#include "libs/netx/httpx/etag.h"
#include "libs/netx/httpx/requestlog.h"
#include "libs/netx/httpx/transfer.h"
#include "libs/netx/httpx/uri.h"
#include "libs/netx/httpx/writer.h"
#include "libs/schema/document.h"
#include "libs/scsi/ses/pages.h"
#include "network/adapter/adapter.h"
#include "network/port/port.h"
#include "platform/fmt/fmt.h"

namespace veltrane::chassis {

namespace httpx = netx::httpx;
namespace ses = scsi::ses;

// Sub-resources answered here (subresources.cpp).
void operatingSystemRoute(http::ResponseWriter& w, http::Request& r, Context& ctx);
void supportRoute(http::ResponseWriter& w, http::Request& r, Context& ctx, const std::string& user);
void physicalRoute(http::ResponseWriter& w, http::Request& r, const std::shared_ptr<storage::fabric::Enclosure>& member);
void bistRoute(http::ResponseWriter& w, http::Request& r, const storage::fabric::Enclosure* member,
               const std::string& user);
void logsRoute(http::ResponseWriter& w, http::Request& r);
// The element collections' hand-off (elements.cpp): false when the route
// names none of them.
bool elementRoute(const std::string& route, http::ResponseWriter& w, http::Request& r, Context& ctx,
                  const storage::fabric::Enclosure* member, const std::string& user);

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// name:[v1 v2] pairs, the query map of a log line.
std::string QueryText(const std::map<std::string, std::vector<std::string>>& q) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, values] : q) {
    out += (first ? "" : " ") + k + ":[";
    first = false;
    for (std::size_t i = 0; i < values.size(); ++i) out += (i ? " " : "") + values[i];
    out += "]";
  }
  return out + "]";
}

void Refuse403(http::ResponseWriter& w, const http::Request& r, const std::string& user) {
  const std::string msg = fmt::Sprintf("User %s rejected, method:%+v, url:%+v", user, r.method, r.path);
  logx::Error.Print(msg);
  httpx::Page403HandlerFuncWithMessage(w, r, msg);
}

// The "pop" key of the query (any letter case), or null.
const std::vector<std::string>* PopValues(const http::Request& r) {
  for (const auto& [key, values] : r.Query())
    if (Lower(key) == "pop") return &values;
  return nullptr;
}

// Runs the pop tool the query asks for; failures are only logged.
void RunPop(const http::Request& r) {
  const std::vector<std::string>* values = PopValues(r);
  if (!values) {
    logx::Error.Printf("Invalid query string parameter, query map:%+v", QueryText(r.Query()));
    return;
  }
  const std::string v = values->size() == 1 ? Lower(values->front()) : std::string();
  if (v != "0" && v != "1") {
    logx::Error.Printf("Invalid value for key pop:%+v", values->empty() ? std::string() : values->front());
    return;
  }
  auto [out, err] = pkg().exs.LoggedExec({"pop", v});
  if (err.ReturnCode != 0) logx::Error.Printf("Error on pop command, error:%v", err.Stderr);
}


}  // namespace

// The collection (or its device) as text: the OPTIONS documentation, or
// the JSON with its schema parts (nilSchema false) or without them.
std::string toJSON(http::Request& r, Context& ctx, bool instance, bool nilSchema) {
  device::Devices& dvs = *ctx.Devices;
  if (!global::URIComponentInfo(r, kDevicesURI).full) dvs.SetMembersToNil();
  if (r.method == "OPTIONS") {
    if (instance && !dvs.Members.empty()) {
      const auto& dv = dvs.Members.front();
      return schema::Document(dv)
          .Options(r, dv->HTTPInformationSchema->MethodsAndResponseCodes("Chassis/Devices", "Chassis/Devices",
                                                                         "instance"))
          .first;
    }
    return schema::Document(ctx.Devices)
        .Options(r, collectionHTTPInformationSchema()->MethodsAndResponseCodes("Chassis/Devices", "Chassis/Devices",
                                                                               "collection"))
        .first;
  }
  if (nilSchema) dvs.SetWriteOnlyToNil();
  if (instance) {
    if (dvs.Members.empty()) return "null";
    schema::Document doc(dvs.Members.front());
    return nilSchema ? doc.Data() : doc.DataAndSchema();
  }
  dvs.Sort();
  schema::Document doc(ctx.Devices);
  return nilSchema ? doc.Data() : doc.DataAndSchema();
}

namespace {

void putDevice(http::ResponseWriter& w, http::Request& r, Context& ctx, const std::vector<std::string>& allowed) {
  const std::string tagForm = toJSON(r, ctx, true, false);
  if (httpx::CheckEtag(w, r, tagForm, allowed).statusReturned) return;
  std::string body;
  if (httpx::GetBodyFromRequest(w, r, body)) return;
  device::Device req;
  if (json::Unmarshal(body, req)) {
    const std::string msg = fmt::Sprintf("Error calling Unmarshal on body for Device:%s", httpx::BodyEcho(body));
    logx::Error.Print(msg);
    httpx::Page400HandlerFuncWithMessage(w, r, msg);
    return;
  }
  device::Device& dv = *ctx.Devices->Members.front();
  const int status = dv.DoAction(w, r, &req, false);
  if (status != 100) {
    const std::string msg = fmt::Sprintf("DoAction received status: %d", status);
    logx::Info.Print(msg);
    if (status == 0) return;  // the operation answered itself
    httpx::GenericHandlerFunc(w, r, status, httpx::FormatGenericMessage(status, msg, ""));
    return;
  }
  if (!req.IndicatorLED || !req.IndicatorLED->ActivationState || !req.IndicatorLED->ActivationState->ID) {
    constexpr std::string_view kMsg = "No valid inputs found causing action.";
    logx::Error.Print(std::string(kMsg));
    httpx::Page400HandlerFuncWithMessage(w, r, kMsg);
    return;
  }
  const int64_t led = *req.IndicatorLED->ActivationState->ID;
  auto member = requestedFabricEnclosure(r, ctx);
  ses::Pages* pages = member && member->SesEnclosure && member->SesEnclosure->SCSIEnclosureDevice
                          ? member->SesEnclosure->SCSIEnclosureDevice->Pages.get()
                          : nullptr;
  // The identify request is a bit of the overall enclosure element: without
  // the status page there is nothing to write it into.
  if (!pages || !pages->Page02 || pages->Page02->ElementEnclosures.empty()) {
    constexpr std::string_view kMsg =
        "Enclosure status page not available; enclosure manager likely not running. Indicator not changed.";
    logx::Error.Print(std::string(kMsg));
    httpx::Page503HandlerFuncWithMessage(w, r, kMsg);
    return;
  }
  if (led == 2 || led == 4) {
    logx::CmdError err = pages->IndicatorLEDControl(pages->Page02->ElementEnclosures.front(), *req.IndicatorLED,
                                                    member->SesEnclosure->SCSIEnclosureDevice->DeviceHandle,
                                                    &pkg().exs);
    if (err.ReturnCode != 0) {
      const std::string msg = fmt::Sprintf("%+v", err.Stderr);
      logx::Error.Print(msg);
      httpx::Page400HandlerFuncWithMessage(w, r, msg);
      return;
    }
  }
  w.Header().Set("Location", dv.Self.value_or(""));
  httpx::Page202HandlerFuncWithBody(w, r, std::nullopt);
}

// The request with its sub-route segment spelled as the sub-resource's own
// handler looks for it (the root sees a route only when it is written in
// another letter case than the one registered).
http::Request& Canonical(http::Request& r, const global::URIComponents& uc, std::string_view name) {
  const std::string lead = httpx::JoinURIs({kDevicesURI, uc.reqID});
  std::string target = r.requestURI;
  const size_t at = target.find(lead);
  if (at != std::string::npos && target.compare(at + lead.size(), uc.nextRoute.size(), uc.nextRoute) == 0) {
    target.replace(at + lead.size(), uc.nextRoute.size(), name);
    r.SetTarget(std::move(target));
  }
  return r;
}

// The collection and the device.
void handler(http::ResponseWriter& w, http::Request& r, Context& ctx, const std::string& user, bool instance,
             const std::vector<std::string>& allowed) {
  if (r.method == "GET") {
    if (!r.rawQuery.empty() && PopValues(r) && !component::base::IsAdmin(user)) return Refuse403(w, r, user);
    if (!r.rawQuery.empty()) RunPop(r);
    // The tag covers the form a PUT is compared with: with the schema parts.
    const std::string tagForm = toJSON(r, ctx, instance, false);
    const std::string body = toJSON(r, ctx, instance, true);
    if (httpx::CheckEtag(w, r, tagForm, allowed).statusReturned) return;
    httpx::Page200HandlerFuncWithBody(w, r, body);
    return;
  }
  if (r.method == "PUT" && instance && !ctx.Devices->Members.empty()) return putDevice(w, r, ctx, allowed);
  if (r.method == "OPTIONS") {
    const std::string text = toJSON(r, ctx, instance, false);
    if (httpx::CheckEtag(w, r, text, allowed).statusReturned) return;
    httpx::Page200HandlerFuncWithBody(w, r, text);
    return;
  }
  if (r.method == "HEAD") return httpx::GenericHandlerFunc(w, r, 200, std::nullopt);
  httpx::Page405HandlerFuncWithMessage(w, r, "", "", allowed);
}

}  // namespace

void DevicesHandler(http::ResponseWriter& w, http::Request& r, const std::string& user) {
  global::URIComponents uc = global::URIComponentInfo(r, kDevicesURI);
  const bool instance = !uc.reqID.empty();
  const std::vector<std::string> allowed =
      (instance ? instanceHTTPInformationSchema() : collectionHTTPInformationSchema())->AllowedMethods();
  httpx::AddHeaders(w, r, allowed);
  if (r.method == "HEAD" || (r.method == "OPTIONS" && r.header.Get("Documentation").empty() && uc.nextRoute.empty())) {
    httpx::GenericHandlerFunc(w, r, 200, std::nullopt);
    return;
  }

  Context ctx = NewContext(r, false);
  auto member = requestedFabricEnclosure(r, ctx);
  std::string route;
  if (instance && !member) {
    route = "unknown";
  } else if (uc.full || uc.nextRoute.empty()) {
    route = "/chassis/";
  } else {
    route = Lower(uc.nextRoute);
  }
  logx::Debug.Printf("Chassis processing route:%s, summary:%t", route, returnSummary(r));

  if (route == "unknown") {
    logx::Debug.Print("Invalid device ID.");
    return httpx::Page400HandlerFuncWithMessage(w, r, "Invalid device ID.");
  }
  if (route == "/chassis/") return handler(w, r, ctx, user, instance, allowed);
  if (route == "bist") return bistRoute(w, r, member.get(), user);
  if (route == "logs") return logsRoute(w, r);
  if (route == "operatingsystem") return operatingSystemRoute(w, r, ctx);
  if (route == "physical") return physicalRoute(w, r, member);
  if (route == "support") return supportRoute(w, r, ctx, user);
  if (route == "adapters") return network::adapter::ServeRoute(w, Canonical(r, uc, "Adapters"));
  if (route == "ports") return network::port::ServeRoute(w, Canonical(r, uc, "Ports"));
  if (route == "location" && !ctx.Devices->Members.empty()) {
    const auto& dv = ctx.Devices->Members.front();
    return component::base::ServeLocation(w, r, user, uc.reqID,
                                          httpx::JoinURLAndURI(dv->Self.value_or(""), {cim::LocationURI}));
  }
  if (elementRoute(route, w, r, ctx, member.get(), user)) return;
  constexpr std::string_view kDefault = "Chassis default route, no valid ID or component found in URI.";
  logx::Debug.Print(std::string(kDefault));
  httpx::Page404HandlerFuncWithMessage(w, r, kDefault);
}

}  // namespace veltrane::chassis
