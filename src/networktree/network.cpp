/*
 * Builds the device record of a network switch afresh for a request and serves it with its
 * sub-resources. DoInit fixes the switch ID and the instance URI in one process-wide record;
 * RegisterRoutes reads both and so has to run after it. A request for the collection or the device
 * goes through NewContext to GetNetwork, which sets the identity fields and, unless a summary is
 * wanted, lets the rows of Parts add their sub-resources. The same rows give RegisterTree the
 * handlers for the paths below the device, so the document and the routes come from one table.
 */
#include "networktree/network.h"

#include <nlohmann/json.hpp>

#include "account/resource.h"
#include "component/base/part.h"
#include "component/base/resource.h"
#include "component/base/tree.h"
#include "component/systemclock/systemclock.h"
#include "element/fan/fan.h"
#include "element/powersupply/powersupply.h"
#include "element/sensor/sensor.h"
#include "file/files.h"
#include "global/context.h"
#include "global/devicetype.h"
#include "global/settings.h"
#include "global/uri.h"
#include "informationStructure/informationstructure.h"
#include "libs/cim/location.h"
#include "libs/logx/log.h"
#include "component/base/call.h"
#include "libs/netx/httpx/route.h"
#include "libs/netx/httpx/uri.h"
#include "libs/netx/httpx/writer.h"
#include "libs/osx/hostfacts.h"
#include "libs/osx/hostname.h"
#include "libs/osx/switchstats.h"
#include "libs/schema/document.h"
#include "network/adapter/adapter.h"
#include "network/connection/connection.h"
#include "network/neighbor/neighbor.h"
#include "network/port/port.h"
#include "network/table/table.h"
#include "network/transceiver/transceiver.h"
#include "network/vlan/vlan.h"
#include "performance/performance.h"
#include "platform/fmt/fmt.h"
#include "platform/json/dump.h"
#include "platform/json/parse.h"
#include "telemetry/telemetry.h"

namespace veltrane::network {

namespace httpx = netx::httpx;
using component::base::Call;

namespace {

// DoInit joins the switch ID to this path to form the instance URI, and RouteOf splits request
// paths against it, so both sides must keep using the same constant.
constexpr std::string_view kRoot = "/Network/Devices/";
constexpr std::string_view kDefaultMessage = "Network default route, no valid ID or component found in URI.";

// DoInit fills this at start-up without a lock, so it has to finish before requests are served. On
// a device type other than the network one, only svc is set and the rest keeps its defaults.
struct Package {
  component::base::Service svc;
  // The address of this member is handed to the element handlers and the clock, so it has to stay
  // in place for as long as they may run.
  logx::ExecSource exs;
  // Gates the Performance row in two places: the link in the device document and the answer at its
  // own URI.
  bool showPerformance = false;
  std::string networkID;
  std::string instanceURI;
};
// The record is allocated once and not deleted, so a request still running at process exit does
// not find it destroyed.
Package& pkg() {
  static Package* p = new Package();
  return *p;
}

std::shared_ptr<schema::HTTPInformationSchema> CollectionMethods() { return component::base::ReadOnlyMethods(); }
// The switch takes a new name, a reboot and a shutdown by PUT.
std::shared_ptr<schema::HTTPInformationSchema> InstanceMethods() {
  // One object is shared by all callers, so a change made through one returned pointer would show
  // in every later device document.
  static const auto m = schema::NewHTTPInformationSchema(
      {403, 405, 429}, {}, {200, 304, 401, 403, 404, 429}, {}, {200, 401, 403, 404, 429}, {}, {200, 403, 404, 429}, {},
      {403, 405, 429}, {}, {200, 202, 400, 401, 403, 404, 409, 412, 428, 429}, {});
  return m;
}

// The value of a health entry as text: a string as it is, a number in
// decimal, a list or an object with its members in the same way.
std::string Plain(const nlohmann::json& v) {
  // Caught first because a dump of a JSON string would carry its quotes.
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "<nil>";
  if (v.is_array() || v.is_object()) {
    // Example: {"a":1,"b":["x","y"]} becomes map[a:1 b:[x y]], since members are converted by the
    // same function and separated by one space.
    std::string out = v.is_array() ? "[" : "map[";
    bool first = true;
    for (const auto& [k, m] : v.items()) {
      if (!first) out += ' ';
      first = false;
      // items() yields keys for a list too (its indexes), so the key is written for objects only.
      if (v.is_object()) out += k + ':';
      out += Plain(m);
    }
    return out + ']';
  }
  // From parsed JSON only numbers and booleans get this far.
  return json::Dump(v);
}

// Runs redis-dump for the one key in database 6 and leaves the reading of its text to
// HealthFromDump. When the command fails, the health is unknown and the details are empty, so the
// device document is still built.
std::pair<int64_t, std::vector<std::string>> Health(const logx::ExecSource& exs) {
  auto res = exs.LoggedExec({"redis-dump", "-d", "6", "-k", "SYSTEM_HEALTH_INFO", "-y"});
  if (res.Err.ReturnCode != 0) {
    logx::Warning.Printf("Network Device get health status returned an error:%s", res.Err.Stderr);
    return {cim::HealthUnknownN, {}};
  }
  return HealthFromDump(res.Output);
}

// The operating system of the switch; the full form refreshes the facts
// from the switch first and carries them all.
std::shared_ptr<cim::OperatingSystem> OperatingSystem(const std::string& self, bool full) {
  // The refresh has to come before the facts are copied on the next line. The short form works
  // from the facts already held.
  if (full) osx::GetSonicOS(pkg().exs, global::Ctx().host);
  const osx::OSFacts os = global::Ctx().host.GetOSFacts();
  auto rec = cim::NewOperatingSystem(httpx::JoinURLAndURI(self, {"OperatingSystem"}), os.OSName, os.OSVersion,
                                     global::Ctx().host.OSType, false);
  if (!full) return rec;
  rec->Name = os.OSName;
  rec->Architecture = global::Ctx().host.OSArchitecture;
  rec->OSDescription = os.OSDescription;
  rec->SerialNumber = global::Ctx().host.OSSerialNumber;
  rec->Status = cim::NewStatus(cim::SystemStateInServiceN, cim::HealthOkN);
  return rec;
}

// Absolute URL of the switch: the part before the path is taken from the request, and only the
// path is fixed at start-up.
std::string Self(http::Request& r) { return httpx::JoinURLAndURI(httpx::ProtocolHostPort(r), {pkg().instanceURI}); }
// Gives a path without scheme and host, unlike Self.
std::string Below(std::string_view name) { return httpx::JoinURIs({pkg().instanceURI, name}); }

// What a row of the switch builds its sub-resource from: the full document
// of the request.
struct Build {
  // Both members are references, so a Build must not outlive the GetNetwork call that creates it.
  device::Device& dv;
  http::Request& r;
};
// One sub-resource of the switch: a request below the device is answered
// for that request alone.
using Part = component::base::Part<Build>;

// An element collection of the switch: kept only with members.
template <class Make, class Serve>
Part Elements(std::string_view name, Make build, Serve serve) {
  // Fill and serve share this test, so they agree on what counts as absent: a null collection and
  // one without members both become null.
  auto kept = [build](http::Request& r) {
    auto c = build(r);
    return c && !c->Members.empty() ? c : nullptr;
  };
  // The lambdas capture by value because the Part outlives this call in the static table. The name
  // is only a view, so its text must last as long, as the literals in Parts do.
  return {.name = name,
          .fill = [name, kept](Build& b) { b.dv.Set(name, kept(b.r)); },
          .serve = [name, kept, serve](Call& c) {
            // The collection is built again for this request alone, and an absent one is answered
            // with 404 instead of an empty list.
            auto got = kept(c.r);
            if (!got) return c.Refuse(404, fmt::Sprintf("%s Members is nil.", name));
            serve(got, c);
          }};
}

// A table of the switch's state: always present (without members when it
// cannot be read).
template <class Make, class Serve>
Part Table(std::string_view name, Make build, Serve serve, device::Place place = device::Place::End) {
  // There is no 404 branch here: serve receives whatever build returns. The place matters only to
  // the device document, where it fixes the position of the field.
  return {.name = name,
          .fill = [name, build, place](Build& b) { b.dv.Set(name, build(b.r), place); },
          .serve = [build, serve](Call& c) { serve(build(c.r), c); }};
}

// The operating-system record through the method dispatcher: it reads only.
void ServeOperatingSystem(Call& c) {
  // Asks for the full form, so the facts are refreshed from the switch on each call. The lambdas
  // below hold the shared pointer and so use this one record for both the methods and the
  // document.
  auto os = OperatingSystem(Self(c.r), true);
  component::base::Serve(
      {.name = "OperatingSystem",
       .target =
           [os](http::Request&) {
             return component::base::Target{
                 .methods = os->HTTPInformationSchema, .collection = "/Network/", .instance = "Devices"};
           },
       .document = [os](component::base::Call&) { return schema::Document(os); }},
      c);
}

// The parts in the order the device document shows them.
const std::vector<Part>& Parts() {
  using device::Place;
  // Built once, on the first call. The lambdas read pkg() when they run, but the SystemClock row
  // works out its path while the table is being built, so the first call must come after DoInit
  // has set instanceURI. Rows with .own bring a route handler of their own; rows with .serve are
  // answered through this tree.
  static const std::vector<Part> parts{
      {.name = "InformationStructure",
       .fill = [](Build& b) {
         b.dv.Set("InformationStructure", informationStructure::New(b.r, std::string_view(pkg().instanceURI)),
                  Place::AfterChassisPackageType);
       },
       .own = informationStructure::RouteHandler()},
      Table("Connections", connection::New, connection::Handler, Place::BeforeIndicatorLED),
      Table("Neighbors", neighbor::New, neighbor::Handler, Place::BeforeIndicatorLED),
      Table("Transceivers", transceiver::New, transceiver::Handler, Place::BeforeIndicatorLED),
      {.name = "Location",
       .fill = [](Build& b) {
         // Dereferences the device's Self, which GetNetwork sets before it runs the rows.
         b.dv.Set("Location",
                  cim::StoredLocationFor(pkg().networkID, httpx::JoinURLAndURI(*b.dv.Self, {cim::LocationURI})),
                  Place::BeforeIndicatorLED);
       },
       .serve = [](Call& c) { component::base::ServeDeviceLocation(c, true, Self(c.r)); }},
      {.name = "OperatingSystem", .serve = ServeOperatingSystem},
      {.name = "Accounts",
       .fill = [](Build& b) { b.dv.Set("Accounts", account::LinkedAccounts(b.r)); },
       .own = account::RouteHandler()},
      {.name = "Adapters",
       .fill = [](Build& b) {
         // The Ports row uses the same interface filter, so adapters and ports are selected by one
         // pattern.
         b.dv.Set("Adapters", adapter::NewAdapters(b.r, std::string(port::kSwitchInterfaceFilter), false));
       },
       .own = adapter::RouteHandler()},
      Elements("Fans", element::fan::NewNetworkDeviceFans,
               [](const auto& fans, Call& c) { element::fan::Handler(fans, c, nullptr, &pkg().exs); }),
      {.name = "Files",
       .fill = [](Build& b) { b.dv.Set("Files", file::New(b.r, Below("Files"), false)); },
       .own = file::RouteHandler()},
      {.name = "Performance",
       .fill = [](Build& b) {
         // With the flag off the link is left out, in step with the 404 below.
         if (pkg().showPerformance)
           b.dv.Set("Performance", performance::New(nullptr, nullptr, nullptr, *b.dv.Self, false));
       },
       .serve = [](Call& c) {
         // The row stays in the table whatever the flag says, so the refusal has to be made here,
         // per request.
         if (!pkg().showPerformance)
           return c.Refuse(404, fmt::Sprintf("%s URI requested, but feature not enabled.", "Performance"));
         performance::Handler(performance::New(nullptr, nullptr, nullptr, Self(c.r), false), c);
       }},
      {.name = "Ports",
       .fill = [](Build& b) {
         b.dv.Set("Ports", port::NewPorts(b.r, std::string(port::kSwitchInterfaceFilter), ".*", false));
       },
       .own = port::RouteHandler()},
      Elements("PowerSupplies", element::powersupply::NewDevicePowerSupplies,
               [](const auto& psus, Call& c) {
                 element::powersupply::Handler(psus, c, nullptr, &pkg().exs);
               }),
      Elements("Sensors", element::sensor::NewNetworkDeviceSensors,
               [](const auto& sensors, Call& c) {
                 element::sensor::Handler(sensors, c, nullptr, &pkg().exs);
               }),
      {.name = "SystemClock",
       .fill = [](Build& b) {
         b.dv.Set("SystemClock", component::systemclock::New(b.r, Below("SystemClock"), false, &pkg().exs));
       },
       .own = component::systemclock::RouteHandler(Below("SystemClock"), &pkg().exs)},
      Table("VLANs", vlan::New, vlan::Handler),
      {.name = "Telemetry",
       .fill = [](Build& b) {
         // The link only: the time of a read belongs to the resource's own
         // answer, and would change the device's tag every second.
         auto t = telemetry::New(b.r, Below("Telemetry"), {}, false);
         t->LastAccessed.reset();
         b.dv.Set("Telemetry", std::move(t));
       },
       .own = telemetry::RouteHandler()},
  };
  return parts;
}

// Sets the fields common to both forms first, then, for the longer forms, the hardware figures and
// the rows of Parts. Each call runs the health command, so even a summary costs a command on the
// switch.
device::DevicePtr GetNetwork(http::Request& r, bool summary) {
  const Package& p = pkg();
  // The host facts start-up reads in the background are read below (a
  // summary shows only the identity's).
  summary ? global::Ctx().host.WaitShown() : global::Ctx().host.Wait();
  const std::string self = Self(r);
  device::DevicePtr dv = device::New({}, {});
  dv->ownDescription = "Network Device instance.";
  dv->ownTitle = "Network Device";
  dv->HTTPInformationSchema = InstanceMethods();
  dv->Self = self;
  dv->SystemType = global::NewSystemType(global::SystemTypeNetworkN);
  dv->Name = osx::OSHostname(p.exs);
  // These flags match the actions that InstanceMethods announces for PUT; ServeAction receives
  // this same record.
  dv->offered.Name = dv->offered.Reboot = dv->offered.Shutdown = true;
  dv->ID = p.networkID;
  // The second argument is the reverse of summary, so listing the collection does not set off a
  // refresh of the system facts.
  dv->OperatingSystem = OperatingSystem(self, !summary);
  dv->SerialNumber = global::Ctx().host.SerialNumber;
  dv->Model = global::Ctx().host.Model;
  dv->Manufacturer = global::Ctx().host.Manufacturer;
  dv->Capabilities = cim::NewCapabilities(
      {cim::NewCapability(5), cim::NewCapability(14), cim::NewCapability(38), cim::NewCapability(47301)});
  auto [health, details] = Health(p.exs);
  dv->Status = cim::NewStatus(cim::SystemStateInServiceN, health);
  dv->Status->Details = std::move(details);
  dv->IPAddresses = device::NewIPAddresses(global::HostIPCopy());
  // A summary ends before the bandwidth read and before Fill, so the collection shows no links
  // from Parts.
  if (summary) return dv;

  dv->ChassisPackageType = cim::NewChassisPackageType(global::Ctx().host.ChassisPackageType);
  // An amount that could not be read is shown as 0, so 0 can also mean unknown.
  dv->Memory = global::Ctx().host.RAMBytes.Valid ? global::Ctx().host.RAMBytes.Value : 0;
  dv->RemainingMemory = global::Ctx().host.RemainingRAMBytes.Valid ? global::Ctx().host.RemainingRAMBytes.Value : 0;
  dv->Rackmountable = cim::NewRackmountChassisPackageType(global::Ctx().host.ChassisPackageType);
  // The pair holds the total first and the available amount second; the fields below are set in
  // the opposite order.
  const auto [total, available] = osx::GetBandwidth(p.exs);
  dv->RemainingBandwidth = device::BigInt{available};
  dv->MaximumBandwidth = device::BigInt{total};
  Build b{*dv, r};
  // Runs after the fields above because some rows read dv.Self.
  component::base::Fill(Parts(), b);
  return dv;
}

}  // namespace

// Empty until DoInit has run on a network device. The reference points into the process-wide
// record and so stays valid.
const std::string& NetworkID() { return pkg().networkID; }

// Each member of an entry's "value" object except "summary" becomes a detail text, and the summary
// sets the health. Example: {"K":{"value":{"summary":"Not OK","Fan1":"missing"}}} gives the
// degraded warning health and the detail "Fan1: missing". All entries add to one list, and a later
// recognised summary replaces an earlier one.
std::pair<int64_t, std::vector<std::string>> HealthFromDump(std::string_view dump) {
  int64_t health = cim::HealthUnknownN;
  std::vector<std::string> details;
  const nlohmann::json doc = veltrane::json::ParseOrDiscarded(dump);
  // Text that does not parse fails this test as well and gives unknown health without details.
  if (!doc.is_object()) return {health, details};
  for (const auto& [key, entry] : doc.items()) {
    if (!entry.is_object()) continue;
    const auto value = entry.find("value");
    // An entry without an object under "value" is skipped and leaves health and details as they
    // were.
    if (value == entry.end() || !value->is_object()) continue;
    for (const auto& [name, v] : value->items())
      if (name != "summary") details.push_back(name + ": " + Plain(v));
    // Looks at the whole list, so "None" is added only while no entry has left a detail. It comes
    // before the summary test and so also applies to an entry without a summary.
    if (details.empty()) details.push_back("None");
    const auto summary = value->find("summary");
    if (summary == value->end()) continue;
    // A text that matches none of the cases leaves the health as it was, which is unknown if
    // nothing was recognised before.
    const std::string text = Plain(*summary);
    if (text == "OK") {
      health = cim::HealthOkN;
    } else if (text == "Warning" || text == "Not OK") {
      health = cim::HealthDegradedWarningN;
    } else if (text == "Critical") {
      health = cim::HealthCriticalFailureN;
    }
  }
  return {health, details};
}

Context NewContext(http::Request& r) {
  Context ctx;
  ctx.Devices = device::NewDevices();
  ctx.Devices->ownDescription = "Array of Network Devices";
  ctx.Devices->ownTitle = "Network Devices";
  ctx.Devices->HTTPInformationSchema = CollectionMethods();
  ctx.Devices->Self = httpx::JoinURLAndURI(httpx::ProtocolHostPort(r), {kRoot});
  component::base::Route uc = component::base::RouteOf(r, kRoot);
  // The summary form is used only when the path has neither an ID nor "Full". The switch is built
  // whatever ID was named; the comparison with the real ID is made by the known callback in
  // RegisterRoutes.
  ctx.Devices->Members.push_back(GetNetwork(r, uc.reqID.empty() && !uc.full));
  return ctx;
}

void DoInit(const component::base::Service& svc) {
  Package& p = pkg();
  // Kept before the type test, since RegisterRoutes passes it on for any device type.
  p.svc = svc;
  if (svc.deviceType != global::DeviceNetworkN) return;
  // Dereferenced without a test, so a network device must come with a runner.
  const logx::ExecSource& exs = *svc.runner;
  p.exs = exs;
  p.showPerformance = svc.settings->performance;
  const std::string host = exs.HostName.empty() ? osx::OSHostname(exs) : exs.HostName;
  logx::Info.Printf("Collecting information about system:%v", host);
  port::DoInit(exs);
  element::powersupply::SetExecSource(exs);
  element::fan::SetExecSource(exs);
  element::sensor::SetExecSource(exs);
  table::SetExecSource(exs);
  // Without a machine ID the ID follows the host name, so renaming such a switch gives it another
  // URI at the next start.
  p.networkID = httpx::MakeID(global::Ctx().host.OSMachineID.empty() ? osx::OSHostname(exs) : global::Ctx().host.OSMachineID);
  p.instanceURI = httpx::JoinURIs({kRoot, p.networkID});
}

void RegisterRoutes() {
  using component::base::Form;
  // The switch ID is read and Parts() is built during this call, so values set by a later DoInit
  // would not reach the registered tree.
  component::base::RegisterTree({
      .root = kRoot,
      .top = "Network",
      .name = "Network",
      .methods = [](bool instance) { return instance ? InstanceMethods() : CollectionMethods(); },
      .known = [](Call& c) { return c.uc.reqID == pkg().networkID; },
      .document = [](Call& c) { return std::make_shared<Context>(NewContext(c.r)); },
      // A PUT is compared with the data form a GET answers.
      .text = [](Call& c, Form) {
        return device::DevicesText(c.r, c.Document<Context>().Devices, "Network/Devices", c.instance, true, c.uc.full);
      },
      .tagOverData = true,
      .put = [](Call& c) {
        // front() is valid because NewContext puts exactly one member, the switch, into the
        // collection.
        device::ServeAction(c, *c.Document<Context>().Devices->Members.front());
      },
      .putRefused = [](Call&) { return CollectionMethods()->AllowedMethods(); },
      .routes = component::base::SubRoutes(Parts()),
      .device = pkg().networkID,
      .defaultMessage = kDefaultMessage,
  }, pkg().svc);
}

}  // namespace veltrane::network
