#include "memory/memory.h"

#include "account/account.h"
#include "account/resource.h"
#include "component/base/location.h"
#include "component/base/resource.h"
#include "component/systemclock/systemclock.h"
#include "file/files.h"
#include "global/devicetype.h"
#include "global/settings.h"
#include "global/uri.h"
#include "informationStructure/informationstructure.h"
#include "libs/auth/gate.h"
#include "libs/cim/location.h"
#include "libs/logx/log.h"
#include "libs/netx/httpx/etag.h"
#include "libs/netx/httpx/route.h"
#include "libs/netx/httpx/uri.h"
#include "libs/netx/httpx/writer.h"
#include "libs/osx/hostfacts.h"
#include "libs/osx/hostname.h"
#include "libs/schema/document.h"
#include "memory/module/module.h"
#include "network/adapter/adapter.h"
#include "network/port/port.h"
#include "platform/fmt/fmt.h"

namespace veltrane::memory {

namespace httpx = netx::httpx;

namespace {

constexpr std::string_view kRoot = "/Memory/Devices/";

struct Package {
  logx::ExecSource exs;
  bool showPerformance = false;
  std::string memoryID;
  std::string instanceURI;
};
Package& pkg() {
  static Package* p = new Package();
  return *p;
}

// The collection and the device read only: GET, HEAD and OPTIONS.
std::shared_ptr<schema::HTTPInformationSchema> Methods() {
  static const auto m = schema::NewHTTPInformationSchema(
      {403, 405, 429}, {}, {200, 304, 401, 403, 404, 429}, {}, {200, 401, 403, 404, 429}, {}, {200, 403, 404, 429}, {},
      {403, 405, 429}, {}, {403, 405, 429}, {});
  return m;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

device::DevicePtr GetMemory(http::Request& r, bool summary, bool registerRoutes) {
  const Package& p = pkg();
  const std::string self = httpx::JoinURLAndURI(httpx::ProtocolHostPort(r), {p.instanceURI});
  const std::string devicePath = httpx::JoinURIs({kRoot, p.memoryID});

  device::DevicePtr dv = device::New({}, {});
  dv->redfishDevice = r.redfishDevice;
  dv->ownDescription = "Memory Device instance.";
  dv->ownTitle = "Memory Device";
  dv->HTTPInformationSchema = Methods();
  dv->Self = self;
  dv->SystemType = global::NewSystemType(global::SystemTypeMemoryN);
  dv->Name = osx::OSHostname(p.exs);
  dv->ID = p.memoryID;
  dv->OperatingSystem = cim::NewOperatingSystem(self + "OperatingSystem/", "Vendor Firmware", "13.02.20", "Dedicated",
                                                false);
  dv->Model = std::string("Acme DM1000");
  dv->Manufacturer = std::string("Acme");
  dv->Capabilities = cim::NewCapabilities({cim::NewCapability(14), cim::NewCapability(47401)});
  dv->Status = cim::NewStatus(cim::SystemStateInServiceN, cim::HealthOkN);
  dv->Status->Details = {"None"};
  dv->IPAddresses = device::NewIPAddresses(global::HostIPCopy());
  dv->SerialNumber = std::string("1317010011");
  dv->TotalCapacity = device::BigInt{static_cast<__int128>(1) << 40};
  // The tree takes no changes (no PUT), so neither the name nor an action
  // input is documented as writable.
  if (summary) return dv;

  if (Error err = cim::LoadLocations()) logx::Error.Printf("Error loading locations:%v", err.Message());
  dv->Location = cim::LocationFor(p.memoryID, httpx::JoinURLAndURI(self, {cim::LocationURI}));
  dv->InformationStructure = informationStructure::New(r, std::string_view(devicePath));
  dv->Accounts = account::NewAccounts(r, registerRoutes, false);
  dv->Accounts->AccountMap.clear();
  dv->Accounts->HiddenMap.clear();
  dv->Adapters = network::adapter::NewAdapters(r, ".*", registerRoutes);
  dv->Files = file::New(r, "", registerRoutes);
  dv->Ports = network::port::NewPorts(r, ".*", ".*", registerRoutes);
  // No enclosure and no drive inventory: always without members.
  dv->Modules = memory::module::New(r, nullptr, nullptr);
  dv->SystemClock =
      component::systemclock::New(r, httpx::JoinURIs({devicePath, "SystemClock"}), registerRoutes);
  return dv;
}

// The collection (or its member) as text: OPTIONS documentation, or the
// JSON of the data form.
std::string ToJSON(http::Request& r, const Context& ctx, bool instance, bool full) {
  device::Devices& dvs = *ctx.Devices;
  if (!full) dvs.SetMembersToNil();
  if (r.method == "OPTIONS") {
    if (instance && !dvs.Members.empty()) {
      schema::Document doc(dvs.Members.front());
      return doc.Options(r, Methods()->MethodsAndResponseCodes("Memory/Devices", "Memory/Devices", "instance")).first;
    }
    schema::Document doc(ctx.Devices);
    return doc.Options(r, Methods()->MethodsAndResponseCodes("Memory/Devices", "Memory/Devices", "collection")).first;
  }
  dvs.SetWriteOnlyToNil();
  if (instance) {
    if (dvs.Members.empty()) return "null";
    return schema::Document(dvs.Members.front()).Data();
  }
  dvs.Sort();
  return schema::Document(ctx.Devices).Data();
}

// The request with its sub-route segment (behind the device ID) spelled as
// the sub-resource's own handler looks for it: a route reaches the root only
// when it is written in another letter case than the one registered.
http::Request& Canonical(http::Request& r, const std::string& reqID, std::string_view given, std::string_view name) {
  const std::string lead = httpx::JoinURIs({kRoot, reqID});
  std::string target = r.requestURI;
  const size_t at = target.find(lead);
  if (at != std::string::npos && target.compare(at + lead.size(), given.size(), given) == 0) {
    target.replace(at + lead.size(), given.size(), name);
    r.SetTarget(std::move(target));
  }
  return r;
}

void Refuse404(http::ResponseWriter& w, const http::Request& r, const std::string& msg) {
  logx::Error.Print(msg);
  httpx::Page404HandlerFuncWithMessage(w, r, msg);
}

// Requests for the device or the collection itself. GET and OPTIONS are
// tagged over the text they send; nothing is written to this tree.
void DeviceHandler(http::ResponseWriter& w, http::Request& r, const std::string& reqID, bool full,
                   const std::vector<std::string>& allowed) {
  if (r.method == "GET" || r.method == "OPTIONS") {
    Context ctx = NewContext(r, false);
    const std::string body = ToJSON(r, ctx, !reqID.empty(), full);
    if (httpx::CheckEtag(w, r, body, allowed).statusReturned) return;
    httpx::Page200HandlerFuncWithBody(w, r, body);
    return;
  }
  httpx::Page405HandlerFuncWithMessage(w, r, "", "", allowed);
}

void OperatingSystemRoute(http::ResponseWriter& w, http::Request& r, const device::Device& dv,
                          const std::vector<std::string>& allowed) {
  const auto& os = dv.OperatingSystem;
  if (!os) return httpx::Page404HandlerFuncWithMessage(w, r, "No OperatingSystem found.");
  if (r.method == "GET") {
    const std::string body = schema::Document(os).Data();
    if (httpx::CheckEtag(w, r, body, allowed).statusReturned) return;
    httpx::Page200HandlerFuncWithBody(w, r, body);
  } else if (r.method == "PUT" || r.method == "POST") {
    httpx::Page405HandlerFuncWithMessage(w, r, "", "", allowed);
  } else if (r.method == "OPTIONS") {
    const std::string usage = os->HTTPInformationSchema
                                  ? os->HTTPInformationSchema->MethodsAndResponseCodes("/Memory/", "Devices", "single")
                                  : std::string();
    const std::string text = schema::Document(os).Options(r, usage).first;
    if (httpx::CheckEtag(w, r, text, allowed).statusReturned) return;
    httpx::Page200HandlerFuncWithBody(w, r, text);
  } else {
    httpx::Page200HandlerFuncWithBody(w, r, std::nullopt);
  }
}

}  // namespace

const std::string& MemoryID() { return pkg().memoryID; }

Context NewContext(http::Request& r, bool registerRoutes) {
  Context ctx;
  ctx.Devices = device::NewDevices();
  ctx.Devices->ownDescription = "Array of Memory Devices";
  ctx.Devices->ownTitle = "Memory Devices";
  ctx.Devices->HTTPInformationSchema = Methods();
  ctx.Devices->redfishDevice = r.redfishDevice;
  ctx.Devices->Self = httpx::JoinURLAndURI(httpx::ProtocolHostPort(r), {kRoot});
  global::URIComponents uc = global::URIComponentInfo(r, kRoot);
  const bool summary = uc.reqID.empty() && !uc.full;
  ctx.Devices->Members.push_back(GetMemory(r, summary, registerRoutes));
  return ctx;
}

void DevicesHandler(http::ResponseWriter& w, http::Request& r, const std::string& user) {
  (void)user;
  global::URIComponents uc = global::URIComponentInfo(r, kRoot);
  const std::vector<std::string> allowed = Methods()->AllowedMethods();
  httpx::AddHeaders(w, r, allowed);
  if (r.method == "HEAD" || (r.method == "OPTIONS" && r.header.Get("Documentation").empty() && uc.nextRoute.empty())) {
    httpx::GenericHandlerFunc(w, r, 200, std::nullopt);
    return;
  }
  std::string route;
  if (!uc.reqID.empty() && uc.reqID != pkg().memoryID) {
    route = "unknown";
  } else if (uc.full || uc.nextRoute.empty()) {
    route = "/memory/";
  } else {
    route = Lower(uc.nextRoute);
  }
  logx::Debug.Printf("Memory processing route:%s, summary:%t", route, uc.reqID.empty() && !uc.full);
  if (route == "unknown") {
    logx::Debug.Print("Invalid device ID.");
    httpx::Page400HandlerFuncWithMessage(w, r, "Invalid device ID.");
    return;
  }
  if (route == "/memory/") return DeviceHandler(w, r, uc.reqID, uc.full, allowed);

  // Sub-resources that every document of this root carries and that need
  // nothing of it: answered without building the document.
  if (route == "files") return file::Handler(w, Canonical(r, uc.reqID, uc.nextRoute, "Files"));
  if (route == "systemclock")
    return component::systemclock::Handler(w, Canonical(r, uc.reqID, uc.nextRoute, "SystemClock"));
  if (route == "adapters") return network::adapter::ServeRoute(w, Canonical(r, uc.reqID, uc.nextRoute, "Adapters"));
  if (route == "ports") return network::port::ServeRoute(w, Canonical(r, uc.reqID, uc.nextRoute, "Ports"));

  Context ctx = NewContext(r, false);
  const device::Device& dv = *ctx.Devices->Members.front();
  if (route == Lower(cim::LocationURI)) {
    if (!dv.Location) return Refuse404(w, r, "No Location found.");
    return component::base::ServeLocation(w, r, user, uc.reqID,
                                          httpx::JoinURLAndURI(dv.Self.value_or(""), {cim::LocationURI}));
  }
  if (route == "operatingsystem") return OperatingSystemRoute(w, r, dv, allowed);
  if (route == "modules") return memory::module::Handler(dv.Modules, w, Canonical(r, uc.reqID, uc.nextRoute, "Modules"));
  // The appliance keeps no performance samples: the same answer as with
  // the flag off.
  if (route == "performance")
    return Refuse404(w, r, fmt::Sprintf("%s URI requested, but feature not enabled.", "Performance"));
  Refuse404(w, r, "Memory default route, no valid ID or component found in URI.");
}

void DoInit(const logx::ExecSource& exs, bool showPerformance) {
  if (global::DeviceType != global::DeviceMemoryN) return;
  Package& p = pkg();
  p.exs = exs;
  p.showPerformance = showPerformance;
  const std::string host = exs.HostName.empty() ? osx::OSHostname(exs) : exs.HostName;
  logx::Info.Printf("Collecting information about system:%v", host);
  component::systemclock::DoInit(&p.exs);
  network::port::DoInit(exs);
  p.memoryID = httpx::MakeID(osx::OSMachineID.empty() ? osx::OSHostname(exs) : osx::OSMachineID);
  p.instanceURI = httpx::JoinURIs({kRoot, p.memoryID});
  // One build of the instance registers the routes of the sub-resources
  // that register themselves; the device's Accounts are registered under
  // its URI here.
  http::Request r = http::Request::Make("GET", p.instanceURI);
  (void)NewContext(r, true);
  account::RegisterRoutes(p.instanceURI);
  httpx::RegisterRoute(httpx::JoinURIs({p.instanceURI, "Adapters"}), network::adapter::RouteHandler(), true);
  httpx::RegisterRoute(httpx::JoinURIs({p.instanceURI, "Ports"}), network::port::RouteHandler(), true);
}

void RegisterRoutes() {
  httpx::RegisterRoute("Memory", httpx::Page403HandlerFunc, true);
  static const http::Handler h = auth::Wrap(
      [](http::ResponseWriter& w, auth::AuthRequest& ar) { DevicesHandler(w, ar.Request, ar.Username); },
      component::base::IsAdmin);
  httpx::RegisterRoute(kRoot, h, true);
  informationStructure::RegisterRoutes(pkg().instanceURI);
}

}  // namespace veltrane::memory
