#include "memory/memory.h"

#include "account/account.h"
#include "account/resource.h"
#include "component/base/location.h"
#include "component/base/resource.h"
#include "component/base/tree.h"
#include "component/systemclock/systemclock.h"
#include "file/files.h"
#include "global/devicetype.h"
#include "global/settings.h"
#include "global/uri.h"
#include "informationStructure/informationstructure.h"
#include "libs/auth/gate.h"
#include "libs/cim/location.h"
#include "libs/logx/log.h"
#include "libs/netx/httpx/call.h"
#include "libs/netx/httpx/route.h"
#include "libs/netx/httpx/uri.h"
#include "libs/netx/httpx/writer.h"
#include "libs/osx/hostfacts.h"
#include "libs/osx/hostname.h"
#include "libs/schema/document.h"
#include "memorymodule/module.h"
#include "network/adapter/adapter.h"
#include "network/port/port.h"
#include "platform/fmt/fmt.h"

namespace veltrane::memory {

namespace httpx = netx::httpx;

namespace {

constexpr std::string_view kRoot = "/Memory/Devices/";

struct Package {
  component::base::Service svc;
  logx::ExecSource exs;
  bool showPerformance = false;
  std::string memoryID;
  std::string instanceURI;
};
Package& pkg() {
  static Package* p = new Package();
  return *p;
}

device::DevicePtr GetMemory(http::Request& r, bool summary) {
  const Package& p = pkg();
  const std::string self = httpx::JoinURLAndURI(httpx::ProtocolHostPort(r), {p.instanceURI});
  const std::string devicePath = httpx::JoinURIs({kRoot, p.memoryID});

  device::DevicePtr dv = device::New({}, {});
  dv->redfishDevice = netx::httpx::TreeMark(r);
  dv->ownDescription = "Memory Device instance.";
  dv->ownTitle = "Memory Device";
  dv->HTTPInformationSchema = component::base::ReadOnlyMethods();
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
  dv->Set("Location", cim::LocationFor(p.memoryID, httpx::JoinURLAndURI(self, {cim::LocationURI})),
          device::Place::BeforeIndicatorLED);
  dv->Set("InformationStructure", informationStructure::New(r, std::string_view(devicePath)),
          device::Place::AfterChassisPackageType);
  // In the order the document shows them.
  auto accounts = account::NewAccounts(r, false, false);
  accounts->AccountMap.clear();
  accounts->HiddenMap.clear();
  dv->Set("Accounts", std::move(accounts));
  dv->Set("Adapters", network::adapter::NewAdapters(r, ".*", false));
  dv->Set("Files", file::New(r, "", false));
  dv->Set("Ports", network::port::NewPorts(r, ".*", ".*", false));
  dv->Set("SystemClock", component::systemclock::New(r, httpx::JoinURIs({devicePath, "SystemClock"}), false));
  // No enclosure and no drive inventory: always without members.
  dv->Set("Modules", memorymodule::New(r, nullptr, nullptr));
  return dv;
}

void Refuse404(http::ResponseWriter& w, const http::Request& r, const std::string& msg) {
  httpx::Refuse(w, r, 404, msg);
}

const device::Device& Dv(component::base::TreeCall& c) { return *c.Document<Context>().Devices->Members.front(); }

std::vector<component::base::SubRoute> Routes() {
  using component::base::TreeCall;
  return {
      {"Files", false, true, [](TreeCall& c) { file::Handler(c.w, c.r); }},
      {"SystemClock", false, true, [](TreeCall& c) { component::systemclock::Handler(c.w, c.r); }},
      {"Adapters", false, true, [](TreeCall& c) { network::adapter::ServeRoute(c.w, c.r); }},
      {"Ports", false, true, [](TreeCall& c) { network::port::ServeRoute(c.w, c.r); }},
      {cim::LocationURI, true, false,
       [](TreeCall& c) {
         component::base::ServeDeviceLocation(c, Dv(c).Has("Location"), Dv(c).Self.value_or(""));
       }},
      {"OperatingSystem", true, false,
       [](TreeCall& c) {
         component::base::ServeOperatingSystem(
             c, Dv(c).OperatingSystem, {.collection = "/Memory/", .allowed = c.allowed, .refused = c.allowed});
       }},
      {"Modules", true, true, [](TreeCall& c) { memorymodule::Handler(Dv(c).Find<memorymodule::Modules>("Modules"), c.w, c.r); }},
      // The appliance keeps no performance samples: the same answer as with
      // the flag off.
      {"Performance", false, false,
       [](TreeCall& c) {
         Refuse404(c.w, c.r, fmt::Sprintf("%s URI requested, but feature not enabled.", "Performance"));
       }},
  };
}

}  // namespace

const std::string& MemoryID() { return pkg().memoryID; }

Context NewContext(http::Request& r) {
  Context ctx;
  ctx.Devices = device::NewDevices();
  ctx.Devices->ownDescription = "Array of Memory Devices";
  ctx.Devices->ownTitle = "Memory Devices";
  ctx.Devices->HTTPInformationSchema = component::base::ReadOnlyMethods();
  ctx.Devices->redfishDevice = netx::httpx::TreeMark(r);
  ctx.Devices->Self = httpx::JoinURLAndURI(httpx::ProtocolHostPort(r), {kRoot});
  global::URIComponents uc = global::URIComponentInfo(r, kRoot);
  const bool summary = uc.reqID.empty() && !uc.full;
  ctx.Devices->Members.push_back(GetMemory(r, summary));
  return ctx;
}

void DoInit(const component::base::Service& svc) {
  Package& p = pkg();
  p.svc = svc;
  if (svc.deviceType != global::DeviceMemoryN) return;
  const logx::ExecSource& exs = *svc.runner;
  p.exs = exs;
  p.showPerformance = svc.settings->performance;
  const std::string host = exs.HostName.empty() ? osx::OSHostname(exs) : exs.HostName;
  logx::Info.Printf("Collecting information about system:%v", host);
  component::systemclock::DoInit(&p.exs);
  network::port::DoInit(exs);
  p.memoryID = httpx::MakeID(osx::OSMachineID.empty() ? osx::OSHostname(exs) : osx::OSMachineID);
  p.instanceURI = httpx::JoinURIs({kRoot, p.memoryID});
  // The routes of the sub-resources that answer for themselves; the
  // device's Accounts are registered under its URI.
  component::systemclock::RegisterRoute(httpx::JoinURIs({p.instanceURI, "SystemClock"}));
  account::RegisterRoutes(p.instanceURI);
  httpx::RegisterRoute(httpx::JoinURIs({p.instanceURI, "Adapters"}), network::adapter::RouteHandler(), true);
  httpx::RegisterRoute(httpx::JoinURIs({p.instanceURI, "Ports"}), network::port::RouteHandler(), true);
}

void RegisterRoutes() {
  using component::base::Form;
  using component::base::TreeCall;
  component::base::RegisterTree({
      .root = kRoot,
      .top = "Memory",
      .name = "Memory",
      .methods = [](bool) { return component::base::ReadOnlyMethods(); },
      .known = [](TreeCall& c) { return c.uc.reqID == pkg().memoryID; },
      .document = [](TreeCall& c) { return std::make_shared<Context>(NewContext(c.r)); },
      // GET and OPTIONS are tagged over the text they send; nothing is
      // written to this tree.
      .text = [](TreeCall& c, Form) { return device::DevicesText(c.r, c.Document<Context>().Devices, "Memory/Devices", c.instance, true, c.uc.full); },
      .tagOverData = true,
      .routes = Routes(),
      .defaultMessage = "Memory default route, no valid ID or component found in URI.",
  }, pkg().svc);
  informationStructure::RegisterRoutes(pkg().instanceURI);
}

}  // namespace veltrane::memory
