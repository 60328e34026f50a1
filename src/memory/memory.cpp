/*
 * Serves the appliance as a device document put together from fixed values, host facts and a table
 * of sub-resource rows. DoInit fixes the device ID, the instance path and the table in one
 * process-wide Package; RegisterRoutes then hands the table and the ID to the shared tree code, so
 * it has to run second. For a request, NewContext decides between the short and the filled form
 * and GetMemory builds the device, passing the table to Fill for the latter. The rows read the
 * same Package when they fill a document or answer a call.
 */
#include "memory/memory.h"

#include "account/account.h"
#include "account/resource.h"
#include "component/base/location.h"
#include "component/base/part.h"
#include "component/base/resource.h"
#include "component/base/tree.h"
#include "component/systemclock/systemclock.h"
#include "file/files.h"
#include "global/context.h"
#include "global/devicetype.h"
#include "global/settings.h"
#include "global/uri.h"
#include "informationStructure/informationstructure.h"
#include "libs/auth/gate.h"
#include "libs/cim/location.h"
#include "libs/logx/log.h"
#include "component/base/call.h"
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

// What the rows build the device's sub-documents from.
struct Build {
  // Build only borrows: self and devicePath are locals of GetMemory, so a Build must not be kept
  // beyond the Fill call it is made for.
  device::Device& dv;
  http::Request& r;
  const std::string& self;
  const std::string& devicePath;
};
using Part = component::base::Part<Build>;

// State shared by start-up and request handling. DoInit writes it without a lock, so it has to be
// finished before requests are served.
struct Package {
  component::base::Service svc;
  // A copy of the service's runner. The SystemClock row passes its address on, so it has to live
  // as long as the routes do.
  logx::ExecSource exs;
  bool showPerformance = false;
  std::string memoryID;
  std::string instanceURI;
  // The device's sub-resources (DoInit makes them).
  std::vector<Part> parts;
};
// Created on first use and never deleted, so references and pointers into it stay valid until the
// process ends, static destruction included.
Package& pkg() {
  static Package* p = new Package();
  return *p;
}

// Needs the request's Context to be built already, which is why the rows that call it set
// needsDocument. front() is valid because NewContext puts exactly one member in the list.
const device::Device& Dv(component::base::Call& c) { return *c.Document<Context>().Devices->Members.front(); }


// Reads instanceURI, so the result is right only after DoInit has set that path.
std::string ClockLink() { return httpx::JoinURIs({pkg().instanceURI, "SystemClock"}); }

// The appliance's sub-resources in the order its document shows them.
std::vector<Part> MakeParts() {
  using component::base::Call;
  using device::Place;
  // The fill lambdas write into the device being built, the serve lambdas answer a call.
  // OperatingSystem and Performance have no fill: GetMemory sets the first one itself, and the
  // second adds nothing to the document.
  return {
      {.name = cim::LocationURI,
       .fill = [](Build& b) {
         // The link is absolute, because b.self starts with the protocol, host and port of the
         // request.
         b.dv.Set("Location", cim::StoredLocationFor(pkg().memoryID, httpx::JoinURLAndURI(b.self, {cim::LocationURI})),
                  Place::BeforeIndicatorLED);
       },
       .serve = [](Call& c) {
         component::base::ServeDeviceLocation(c, Dv(c).Has("Location"), Dv(c).Self.value_or(""));
       },
       .needsDocument = true,
       .canonical = false},
      {.name = "InformationStructure",
       .fill = [](Build& b) {
         b.dv.Set("InformationStructure", informationStructure::New(b.r, std::string_view(b.devicePath)),
                  Place::AfterChassisPackageType);
       },
       .own = informationStructure::RouteHandler()},
      {.name = "Accounts",
       .fill = [](Build& b) { b.dv.Set("Accounts", account::LinkedAccounts(b.r)); },
       .own = account::RouteHandler()},
      {.name = "Adapters",
       .fill = [](Build& b) { b.dv.Set("Adapters", network::adapter::NewAdapters(b.r, ".*", false)); },
       .serve = [](Call& c) { network::adapter::ServeRoute(c); },
       .own = network::adapter::RouteHandler()},
      {.name = "Files",
       .fill = [](Build& b) { b.dv.Set("Files", file::New(b.r, "", false)); },
       .serve = [](Call& c) { file::Handler(c); },
       .ownHead = true},
      {.name = "Ports",
       .fill = [](Build& b) { b.dv.Set("Ports", network::port::NewPorts(b.r, ".*", ".*", false)); },
       .serve = [](Call& c) { network::port::ServeRoute(c); },
       .own = network::port::RouteHandler()},
      {.name = "SystemClock",
       .fill = [](Build& b) {
         // Uses devicePath where serve uses ClockLink(); both join kRoot with the device ID, so
         // the document and the route name the same path.
         b.dv.Set("SystemClock",
                  component::systemclock::New(b.r, httpx::JoinURIs({b.devicePath, "SystemClock"}), false, &pkg().exs));
       },
       .serve = [](Call& c) { component::systemclock::Handler(c, ClockLink(), &pkg().exs); },
       .own = component::systemclock::RouteHandler(ClockLink(), &pkg().exs)},
      // No enclosure and no drive inventory: always without members.
      {.name = "Modules",
       .fill = [](Build& b) { b.dv.Set("Modules", memorymodule::New(b.r, nullptr, nullptr)); },
       .serve = [](Call& c) {
         // Looks up what the fill above stored, so the key "Modules" and the collection type have
         // to stay the same in both places.
         memorymodule::Handler(Dv(c).Find<memorymodule::Modules>("Modules"), c);
       },
       .needsDocument = true},
      {.name = "OperatingSystem",
       .serve = [](Call& c) {
         // The field is set before GetMemory's summary exit, so every form of the device has it.
         component::base::ServeOperatingSystem(
             c, Dv(c).OperatingSystem, {.collection = "/Memory/", .allowed = c.allowed, .refused = c.allowed});
       },
       .needsDocument = true,
       .canonical = false},
      // The appliance keeps no performance samples: the same answer as with
      // the flag off.
      {.name = "Performance",
       .serve = [](Call& c) {
         c.Refuse(404, fmt::Sprintf("%s URI requested, but feature not enabled.", "Performance"));
       },
       .canonical = false},
  };
}

// Empty until DoInit has run for the memory device type.
const std::vector<Part>& Parts() { return pkg().parts; }

// Builds the device from constants, the stored ID and the host's name and addresses. With
// `summary` it stops before the table is used, so a plain listing does not pay for building the
// sub-resources.
device::DevicePtr GetMemory(http::Request& r, bool summary) {
  const Package& p = pkg();
  const std::string self = httpx::JoinURLAndURI(httpx::ProtocolHostPort(r), {p.instanceURI});
  const std::string devicePath = httpx::JoinURIs({kRoot, p.memoryID});

  device::DevicePtr dv = device::New({}, {});
  dv->ownDescription = "Memory Device instance.";
  dv->ownTitle = "Memory Device";
  dv->HTTPInformationSchema = component::base::ReadOnlyMethods();
  dv->Self = self;
  dv->SystemType = global::NewSystemType(global::SystemTypeMemoryN);
  // Asked for on each request, while the ID stays the one fixed at start-up.
  dv->Name = osx::OSHostname(p.exs);
  dv->ID = p.memoryID;
  // The link is made by plain concatenation, so `self` has to end in a slash.
  dv->OperatingSystem = cim::NewOperatingSystem(self + "OperatingSystem/", "Vendor Firmware", "13.02.20", "Dedicated",
                                                false);
  dv->Model = std::string("Acme DM1000");
  dv->Manufacturer = std::string("Acme");
  dv->Capabilities = cim::NewCapabilities({cim::NewCapability(14), cim::NewCapability(47401)});
  dv->Status = cim::NewStatus(cim::SystemStateInServiceN, cim::HealthOkN);
  dv->Status->Details = {"None"};
  dv->IPAddresses = device::NewIPAddresses(global::HostIPCopy());
  dv->SerialNumber = std::string("1317010011");
  // 2 to the power of 40, that is 1,099,511,627,776. The cast comes before the shift because 40
  // exceeds the width of a 32-bit int.
  dv->TotalCapacity = device::BigInt{static_cast<__int128>(1) << 40};
  // The tree takes no changes (no PUT), so neither the name nor an action
  // input is documented as writable.
  if (summary) return dv;

  Build b{.dv = *dv, .r = r, .self = self, .devicePath = devicePath};
  component::base::Fill(Parts(), b);
  return dv;
}

}  // namespace

// Empty before DoInit and on other device types. The reference stays valid, as the Package is
// never freed.
const std::string& MemoryID() { return pkg().memoryID; }

// The member is added whatever ID the request names; whether the ID is the appliance's own is
// tested by `known` in RegisterRoutes.
Context NewContext(http::Request& r) {
  Context ctx;
  ctx.Devices = device::NewDevices();
  ctx.Devices->ownDescription = "Array of Memory Devices";
  ctx.Devices->ownTitle = "Memory Devices";
  ctx.Devices->HTTPInformationSchema = component::base::ReadOnlyMethods();
  ctx.Devices->Self = httpx::JoinURLAndURI(httpx::ProtocolHostPort(r), {kRoot});
  component::base::Route uc = component::base::RouteOf(r, kRoot);
  // A request for the bare collection gets the summary. Naming an ID, or asking for the full form,
  // makes this false, and the sub-resources are filled in.
  const bool summary = uc.reqID.empty() && !uc.full;
  ctx.Devices->Members.push_back(GetMemory(r, summary));
  return ctx;
}

// The steps depend on each other: the ID is needed for instanceURI, and instanceURI for the
// SystemClock row that MakeParts builds.
void DoInit(const component::base::Service& svc) {
  Package& p = pkg();
  p.svc = svc;
  // Other types keep the service context only; the ID, the path and the table stay empty.
  if (svc.deviceType != global::DeviceMemoryN) return;
  // The runner, and the settings read below, must not be null on this device type.
  const logx::ExecSource& exs = *svc.runner;
  p.exs = exs;
  p.showPerformance = svc.settings->performance;
  // Used for the log line only. The ID below falls back to OSHostname itself and not to this
  // value, which may be the name set in the runner.
  const std::string host = exs.HostName.empty() ? osx::OSHostname(exs) : exs.HostName;
  logx::Info.Printf("Collecting information about system:%v", host);
  network::port::DoInit(exs);
  p.memoryID = httpx::MakeID(global::Ctx().host.OSMachineID.empty() ? osx::OSHostname(exs) : global::Ctx().host.OSMachineID);
  p.instanceURI = httpx::JoinURIs({kRoot, p.memoryID});
  // Has to come last: MakeParts calls ClockLink() at once, and a row built earlier would hold a
  // path without the device ID.
  p.parts = MakeParts();
}

void RegisterRoutes() {
  using component::base::Form;
  using component::base::Call;
  // The ID and the rows are taken as they are at this moment, whereas `known` and `document` run
  // per request. The Context made by `document` is the type that Dv asks the call for.
  component::base::RegisterTree({
      .root = kRoot,
      .top = "Memory",
      .name = "Memory",
      .methods = [](bool) { return component::base::ReadOnlyMethods(); },
      .known = [](Call& c) { return c.uc.reqID == pkg().memoryID; },
      .document = [](Call& c) { return std::make_shared<Context>(NewContext(c.r)); },
      // GET and OPTIONS are tagged over the text they send; nothing is
      // written to this tree.
      .text = [](Call& c, Form) { return device::DevicesText(c.r, c.Document<Context>().Devices, "Memory/Devices", c.instance, true, c.uc.full); },
      .tagOverData = true,
      .routes = component::base::SubRoutes(Parts()),
      .device = pkg().memoryID,
      .defaultMessage = "Memory default route, no valid ID or component found in URI.",
  }, pkg().svc);
}

}  // namespace veltrane::memory
