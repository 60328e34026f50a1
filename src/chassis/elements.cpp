// The device's sub-collections in the full build.
#include "chassis/internal.h"
#include "account/resource.h"
#include "component/base/location.h"
#include "libs/cim/location.h"
#include "network/adapter/adapter.h"
#include "network/port/port.h"
#include "component/systemclock/systemclock.h"
#include "file/files.h"
#include "job/jobs.h"
#include "libs/logx/log.h"
#include "libs/netx/httpx/uri.h"
#include "libs/netx/httpx/writer.h"
#include "platform/fmt/fmt.h"
#include "element/fan/fan.h"
#include "element/powersupply/powersupply.h"
#include "element/sensor/sensor.h"
#include "element/slot/slot.h"

namespace veltrane::chassis {

namespace {

// Adds the links of the collection's unhealthy members to the details.
template <class C>
void Unhealthy(std::vector<std::string>& details, const std::shared_ptr<C>& c, bool slots) {
  // The collection is null when the document has none of this kind, which adds no details.
  if (!c) return;
  std::vector<ElementHealth> members;
  members.reserve(c->Members.size());
  for (const auto& m : c->Members)
    if (m && m->Base) members.push_back({&m->Base->Self, m->Base->Status.get()});
  AppendUnhealthy(details, members, slots);
}

// Checks each step of the chain and gives null when the device, its pages or the status page is
// missing, as after a failed read.
const scsi::ses::Page02* StatusPage(const enclosure::SesEnclosure& enc) {
  const auto* dev = enc.SCSIEnclosureDevice.get();
  return dev && dev->Pages ? dev->Pages->Page02.get() : nullptr;
}

}  // namespace

namespace {

// The name as the element hand-off matches it.
std::string LowerName(std::string_view s) {
  // Changes ASCII letters only and ignores the locale, so "PowerSupplies" becomes "powersupplies",
  // the spelling elementRoute compares with.
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// Parts that call this from their serve function set needsDocument, so that the request's Context
// has been built by then.
Context& DocumentOf(component::base::Call& c) { return c.Document<Context>(); }

using Part = component::base::Part<Build>;

// Built from the current device ID at each call, so the result is only useful once DoInit has
// fixed that ID.
std::string ClockLink() { return netx::httpx::JoinURIs({kDevicesURI, pkg().deviceID, "SystemClock"}); }

// An element collection (one without a builder: one this device never
// builds): built from the enclosure's status page when it
// lists such elements, and answered as absent when this device lacks it.
Part Element(std::string_view name) {
  // The lower-case name is computed once and kept in the closure. When elementRoute returns false,
  // nothing has been answered yet and the plain not-found reply is sent here.
  return {.name = name,
          .serve = [lower = LowerName(name)](component::base::Call& c) {
            if (!elementRoute(lower, c, DocumentOf(c), requestedFabricEnclosure(c.r, DocumentOf(c)).get()))
              c.NotFound();
          },
          .needsDocument = true,
          .canonical = false};
}
template <class New>
Part Element(std::string_view name, New make) {
  // Starts from the routed part and adds a builder. A null from make leaves the member unset, so
  // the document omits it and elementRoute later finds no collection. The closure keeps name as a
  // view, so pass a string literal or other text that lives as long as the part.
  Part p = Element(name);
  p.fill = [name, make](Build& b) {
    if (auto got = make(b)) b.dv.Set(name, std::move(got));
  };
  return p;
}

const scsi::ses::Page02* StatusPage(const Build& b) { return StatusPage(b.enc); }

}  // namespace

// List order is also the order of names given to the device document. A part without fill adds
// nothing to the document and exists for its route alone. DoInit stores the result once, after the
// device ID is known, because the clock entry reads the ID while the list is built.
std::vector<Part> MakeParts() {
  using component::base::Call;
  return {
      {.name = "Accounts",
       .fill = [](Build& b) { b.dv.Set("Accounts", account::LinkedAccounts(b.r, b.registerRoutes)); },
       .own = account::RouteHandler()},
      // The blade's own management interfaces.
      {.name = "Adapters",
       .fill = [](Build& b) {
         b.dv.Set("Adapters", network::adapter::NewAdapters(b.r, std::string(network::port::kBMCInterfaceFilter),
                                                            b.registerRoutes));
       },
       .serve = [](Call& c) { network::adapter::ServeRoute(c); },
       .needsDocument = true,
       .own = network::adapter::RouteHandler()},
      Element("Fans",
              [](Build& b) {
                // Needs both a status page and at least one fan entry. With an empty list the
                // member stays unset, and a request for Fans gets the 404 message of elementRoute
                // instead of an empty collection.
                const auto* p2 = StatusPage(b);
                return p2 && !p2->ElementFans.empty() ? element::fan::NewSes(b.r, &b.enc) : nullptr;
              }),
      {.name = "Files",
       .fill = [](Build& b) {
         b.dv.Set("Files", file::New(b.r, netx::httpx::JoinURIs({kDevicesURI, pkg().deviceID, "Files"}),
                                     b.registerRoutes));
       },
       .own = file::RouteHandler()},
      {.name = "Jobs", .fill = [](Build& b) { b.dv.Set("Jobs", job::New(b.r, b.registerRoutes)); },
       .own = job::RouteHandler()},
      {.name = "Ports",
       .fill = [](Build& b) {
         b.dv.Set("Ports", network::port::NewPorts(b.r, std::string(network::port::kBMCInterfaceFilter),
                                                   network::port::kIPv4OrIPv6AddressFilter, b.registerRoutes));
       },
       .serve = [](Call& c) { network::port::ServeRoute(c); },
       .needsDocument = true,
       .own = network::port::RouteHandler()},
      Element("PowerSupplies",
              [](Build& b) {
                const auto* p2 = StatusPage(b);
                return p2 && !p2->ElementPowerSupplies.empty() ? element::powersupply::New(b.r, &b.enc) : nullptr;
              }),
      Element("Sensors",
              [](Build& b) {
                const auto* p2 = StatusPage(b);
                // One non-empty list of the three is enough: a page with four temperature sensors
                // and no voltage or current sensors still gives a Sensors collection.
                return p2 && (!p2->ElementTemperatureSensors.empty() || !p2->ElementVoltageSensors.empty() ||
                              !p2->ElementCurrentSensors.empty())
                           ? element::sensor::NewSes(b.r, &b.enc)
                           : nullptr;
              }),
      Element("Slots",
              [](Build& b) {
                const auto* p2 = StatusPage(b);
                return p2 && !p2->ElementArrayDeviceSlots.empty() ? element::slot::New(b.r, &b.enc) : nullptr;
              }),
      {.name = "Support",
       .fill = [](Build& b) {
         // Holds just a link to the support resource, and it is the only part marked inSummary.
         auto support = device::NewSupport();
         support->Self = netx::httpx::JoinURLAndURI(b.self, {"Support"});
         b.dv.Set("Support", std::move(support));
       },
       .serve = [](Call& c) { supportRoute(c, DocumentOf(c)); },
       .needsDocument = true,
       .canonical = false,
       .inSummary = true},
      // The blade's clock reads no uptime (no runner).
      [] {
        // Element supplies the serve function, which reaches the "systemclock" branch of
        // elementRoute; the builder here does not depend on the status page, so the clock can be
        // present even when the enclosure could not be read.
        Part clock = Element("SystemClock", [](Build& b) {
          return component::systemclock::New(b.r, ClockLink(), b.registerRoutes, nullptr);
        });
        // The link is computed now, while the list is built, not per request. Building the parts
        // before the device ID is set would fix a link without the ID in this handler.
        clock.own = component::systemclock::RouteHandler(ClockLink(), nullptr);
        return clock;
      }(),
      {.name = cim::LocationURI,
       .fill = [](Build& b) {
         // The stored location is looked up by device ID, while its link follows the host of the
         // current request through b.self.
         b.dv.Set("Location",
                  cim::StoredLocationFor(pkg().deviceID, netx::httpx::JoinURLAndURI(b.self, {cim::LocationURI})),
                  device::Place::BeforeIndicatorLED);
       },
       .serve = [](Call& c) {
         // front() on an empty vector is undefined, so a request whose tree has no device is
         // answered as not found first.
         if (DocumentOf(c).Devices->Members.empty()) return c.NotFound();
         const auto& dv = DocumentOf(c).Devices->Members.front();
         component::base::ServeLocation(c, c.uc.reqID,
                                        netx::httpx::JoinURLAndURI(dv->Self.value_or(""), {cim::LocationURI}));
       },
       .needsDocument = true,
       .canonical = false},
      {.name = "BIST",
       .serve = [](Call& c) { bistRoute(c, requestedFabricEnclosure(c.r, DocumentOf(c)).get()); },
       .needsDocument = true,
       .canonical = false},
      {.name = "Logs", .serve = logsRoute, .needsDocument = true, .canonical = false},
      {.name = "OperatingSystem",
       .serve = [](Call& c) { operatingSystemRoute(c, DocumentOf(c)); },
       .needsDocument = true,
       .canonical = false},
      {.name = "Physical",
       .serve = [](Call& c) { physicalRoute(c, requestedFabricEnclosure(c.r, DocumentOf(c))); },
       .needsDocument = true,
       .canonical = false},
      Element("Connectors"),
      Element("Controllers"),
      Element("Expanders"),
  };
}

// Empty until DoInit has stored the list, and it stays empty on device types for which DoInit
// returns early.
const std::vector<Part>& Parts() { return pkg().parts; }

void AppendUnhealthyElements(const device::Device& dv, std::vector<std::string>& details) {
  // The call order sets the order of the links in the status details: fans, power supplies, slots,
  // then sensors. Only slots pass true, which leaves empty and disabled bays out. This must run
  // after the parts are filled, or Find has nothing to return.
  Unhealthy(details, dv.Find<element::fan::Fans>("Fans"), false);
  Unhealthy(details, dv.Find<element::powersupply::PowerSupplies>("PowerSupplies"), false);
  Unhealthy(details, dv.Find<element::slot::Slots>("Slots"), true);
  Unhealthy(details, dv.Find<element::sensor::Sensors>("Sensors"), false);
}

// Returns true once a reply has been given, including a 404, and false when the caller must
// answer. It expects route in lower case. First the collections present in this request's document
// are tried, then the table of known names. For "fans" with a Fans member the fan handler answers;
// without one, the same route falls through to the table.
bool elementRoute(const std::string& route, component::base::Call& c, Context& ctx, const fabric::Enclosure* member) {
  // The collections as built for this request, with the enclosure they
  // were read from.
  const device::DevicePtr dv = ctx.Devices && !ctx.Devices->Members.empty() ? ctx.Devices->Members.front() : nullptr;
  // A borrowed pointer, owned by the member in the request's Context. It is null when the request
  // names no matching enclosure, and the handlers below are then passed that null.
  const enclosure::SesEnclosure* enc = member ? member->SesEnclosure.get() : nullptr;
  const logx::ExecSource* exs = &pkg().exs;
  if (route == "fans" && dv) {
    // No else branch on purpose of flow: when the collection is absent, control falls through to
    // the table, which sends the 404 with its message.
    if (auto fans = dv->Find<element::fan::Fans>("Fans")) {
      element::fan::Handler(fans, c, enc, exs);
      return true;
    }
  }
  if (route == "powersupplies" && dv) {
    if (auto psus = dv->Find<element::powersupply::PowerSupplies>("PowerSupplies")) {
      element::powersupply::Handler(psus, c, enc, exs);
      return true;
    }
  }
  if (route == "slots" && dv) {
    if (auto slots = dv->Find<element::slot::Slots>("Slots")) {
      element::slot::Handler(slots, c, enc, exs);
      return true;
    }
  }
  if (route == "sensors" && dv) {
    if (auto sensors = dv->Find<element::sensor::Sensors>("Sensors")) {
      element::sensor::Handler(sensors, c, enc, exs);
      return true;
    }
  }
  // Only presence is checked, because the clock handler takes the link and not the collection. The
  // name is missing from the table below, so a document without a clock makes this function return
  // false and the caller sends the plain not-found reply.
  if (route == "systemclock" && dv && dv->Has("SystemClock")) {
    component::systemclock::Handler(c, ClockLink(), nullptr);
    return true;
  }
  // Collections this device never builds, and those its status page did not
  // give, are answered as absent.
  static const std::pair<std::string_view, std::string_view> kNames[] = {
      {"connectors", "Connectors"}, {"controllers", "Controllers"},     {"expanders", "Expanders"}, {"fans", "Fans"},
      {"powersupplies", "PowerSupplies"}, {"sensors", "Sensors"}, {"slots", "Slots"}};
  // The first text is compared with the route and the second is used in the message, so "fans" is
  // answered with "Fans is nil or Fans has no instances."
  for (const auto& [lower, name] : kNames) {
    if (route != lower) continue;
    const std::string msg = fmt::Sprintf("%s is nil or %s has no instances.", name, name);
    logx::Error.Print(msg);
    netx::httpx::Page404HandlerFuncWithMessage(c.w, c.r, msg);
    return true;
  }
  // Reached for names outside the table; no reply has been written at this point.
  return false;
}

}  // namespace veltrane::chassis
