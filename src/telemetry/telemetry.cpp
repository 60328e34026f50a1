/*
 * Serves a device's Telemetry resource by wrapping the text of a replaceable provider,
 * GetTelemetry, in a document with a link and a time. RouteHandler passes a request to Serve,
 * which makes the document with New and hands it to the base resource together with a small method
 * table. The document step keeps it on the call, and Get takes it back, runs the provider and
 * fills in Members. The provider must be set before requests arrive, since a GET without one is
 * answered 404.
 */
#include "telemetry/telemetry.h"

#include "component/base/resource.h"
#include "global/devicetype.h"
#include "global/settings.h"
#include "global/uri.h"
#include "libs/goutil/goutil.h"
#include "libs/logx/log.h"
#include "component/base/call.h"
#include "libs/netx/httpx/route.h"
#include "libs/netx/httpx/uri.h"
#include "libs/netx/httpx/writer.h"
#include "libs/schema/usage.h"
#include "platform/json/parse.h"

namespace veltrane::telemetry {

namespace httpx = netx::httpx;
namespace base = component::base;

JSON_RECORD_DEFINE(Telemetry)

std::function<std::string(http::Request&)> GetTelemetry;
const logx::ExecSource* execSource = nullptr;

namespace {

// Built once, on the first call, and shared by every document New makes, so a change made through
// one document would show in all of them.
std::shared_ptr<schema::HTTPInformationSchema> Methods() {
  static const auto m = schema::NewHTTPInformationSchema(
      {403, 405, 429}, {}, {200, 304, 401, 403, 404, 429}, {}, {200, 401, 403, 404, 429}, {}, {200, 403, 404, 429},
      {}, {403, 405, 429}, {}, {403, 405, 429}, {});
  return m;
}

// Relies on Serve's document step, which keeps the Telemetry object that Kept returns and answers
// 404 when GetTelemetry is unset; calling an empty std::function would throw.
void Get(base::Call& c) {
  auto& t = c.Kept<Telemetry>();
  const std::string payload = GetTelemetry(c.r);
  // No text (the host has no address to build it for): no members.
  if (!payload.empty() && !json::Valid(payload)) {
    // RawJSON is written without escaping, so invalid text would spoil the whole answer; it is
    // refused with a 500 before it reaches Members.
    const std::string msg = "Telemetry data is not valid JSON.";
    logx::Error.Print(msg);
    return httpx::Page500HandlerFuncWithMessage(c.w, c.r, msg);
  }
  if (!payload.empty()) t.Members = RawJSON{payload};
  // No entity tag: every read is new.
  httpx::Page200HandlerFuncWithBody(c.w, c.r, json::MarshalData(t));
}

void Serve(base::Call& c) {
  const component::base::Route parts = component::base::RouteOf(c.r, "Telemetry");
  if (parts.needsRedirect) return httpx::Page301AddSlash(c.w, c.r);
  // An empty route makes New link the request's own path and register nothing.
  auto t = New(c.r, "", {}, false);
  logx::Debug.Printf("CompID in URL:%+v", parts.reqID);
  // The document lambda captures the route parts and the document by reference, so this resource
  // must not outlive the call to Serve; that is why it is built for each request and not kept
  // static.
  base::Resource res{
      .name = "Telemetry",
      .target = [](http::Request&) { return base::Target{.methods = Methods(), .instance = "Telemetry"}; },
      .document =
          [&](base::Call& c) -> schema::Document {
            // Keep has to come before the method runs, because Get finds the document through it.
            c.Keep(t);
            if (c.r.method == "GET") {
              // The instance check comes first: a GET for "Telemetry/X" is told there is no
              // instance even where no provider is set.
              if (!parts.reqID.empty()) {
                logx::Error.Print("Telemetry has no instance.");
                httpx::Page404HandlerFuncWithMessage(c.w, c.r, "Telemetry has no instance.");
              } else if (!GetTelemetry) {
                logx::Error.Print("Telemetry is not available on this device.");
                httpx::Page404HandlerFuncWithMessage(c.w, c.r, "Telemetry is not available on this device.");
              }
            }
            return t;
          },
      .methods = {{"GET", base::Access::Read, Get},
                  {"HEAD", base::Access::Read,
                   [](base::Call& c) { httpx::Page200HandlerFuncWithBody(c.w, c.r, std::nullopt); }}}};
  base::Serve(res, c);
}

}  // namespace

// Indentation is ignored: the text keeps its own layout, even inside an indented document.
void RawJSON::AppendJSON(std::string& out, bool indent, int depth) const {
  (void)indent;
  (void)depth;
  out += text;
}

std::string Telemetry::String() const { return goutil::PrettyJSON(json::MarshalIndent(*this)); }

std::string Telemetry::Usage(const std::string& tree) {
  const std::string url = "https://192.0.2.10:8443/" + tree + "/Devices/D1/Telemetry/";
  return schema::RenderUsage({.resource = "Telemetry Resource",
                              .uri = "/Telemetry/",
                              .purpose = "To provide the current telemetry information of this device and to push the "
                                         "information to a remote listening "
                                         "target.",
                              .examples = {schema::UsageGet(url, "200 OK and JSON output")}});
}

void RegisterRoute(std::string_view self) {
  // One handler is created at the first registration and reused for every device's route.
  static const http::Handler kRoute = RouteHandler();
  httpx::RegisterRoute(self, kRoute, true);
}

std::shared_ptr<Telemetry> New(http::Request& r, std::string_view self, std::string telemetryData,
                               bool registerRoutes) {
  // A device document links the resource's own route; the handler's
  // document (no route given) links the request's path.
  std::string link;
  if (!self.empty()) {
    link = std::string(self);
    // The slash is added before registering, so "/Compute/Devices/D1/Telemetry" is both linked and
    // registered as "/Compute/Devices/D1/Telemetry/".
    if (link.back() != '/') link += '/';
    if (registerRoutes) RegisterRoute(link);
  } else {
    link = r.path;
  }
  auto t = std::make_shared<Telemetry>();
  t->HTTPInformationSchema = Methods();
  // Scheme, host and port come from the request, so the same device gets a different Self when
  // reached under another host name.
  t->Self = httpx::JoinURLAndURI(httpx::ProtocolHostPort(r), {link});
  // The time is taken when the document is made, which for a GET is before the provider starts
  // collecting.
  t->LastAccessed = global::GetTimestamp();
  // Unlike Get, this does not check the text, so the caller must pass valid JSON. Empty text
  // leaves Members unset.
  if (!telemetryData.empty()) t->Members = RawJSON{std::move(telemetryData)};
  return t;
}

void Handler(base::Call& c) { Serve(c); }

http::Handler RouteHandler() {
  // The wildcard entry sends whatever method passes the gate to Serve, whose own table then lists
  // GET and HEAD.
  return base::Handler(base::Resource{
      .gate = base::Gate::SignedIn,
      .name = "Telemetry",
      .methods = {{"*", base::Access::Admin, Serve}}});
}

}  // namespace veltrane::telemetry

JSON_FIELD_TYPE_DEFINE(std::shared_ptr<veltrane::telemetry::Telemetry>)
