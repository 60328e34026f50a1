// The enclosure's sub-collections: what its device document links, in the
// document's order, and the answers below the device.
#include "storage/collections.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "account/account.h"
#include "account/resource.h"
#include "component/base/call.h"
#include "component/base/location.h"
#include "component/base/resource.h"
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
#include "file/files.h"
#include "global/context.h"
#include "global/settings.h"
#include "informationStructure/informationstructure.h"
#include "job/jobs.h"
#include "libs/cim/location.h"
#include "libs/logx/log.h"
#include "libs/netx/httpx/uri.h"
#include "libs/netx/httpx/writer.h"
#include "medium/media.h"
#include "network/adapter/adapter.h"
#include "network/port/port.h"
#include "performance/performance.h"
#include "pool/pool.h"
#include "telemetry/telemetry.h"
#include "volume/volume.h"
#include "zoneset/zoneset.h"

namespace veltrane::storage {

namespace httpx = netx::httpx;
using component::base::Call;
using Part = component::base::Part<Build>;
using Serve = std::function<void(Call&)>;

namespace {

// Returns the first device of the request's context document. It can be null, so each row that
// calls it tests the pointer before use, and a missing device is handled like a missing
// collection.
device::Device* Dv(Call& c) { return Ctx(c).First(); }
// Looks the enclosure up for the current request, not from the build's data. The result can be
// empty, and the caller must hold the shared pointer for as long as it uses the raw one.
std::shared_ptr<enclosure::SesEnclosure> Enclosure(Call& c) { return requestedSesEnclosure(c.r, Ctx(c)); }

// A collection the device carries goes to its owner; one it lacks answers
// the route's own 404.
template <class T, class Owner>
Serve Collection(std::string_view name, std::string_view missing, Owner owner) {
  // The lambda copies the two string views, not their characters. The rows live in a static table,
  // so both texts must last as long as the program; the rows below pass string literals.
  return [name, missing, owner](Call& c) {
    device::Device* dv = Dv(c);
    // A null device and a device without this document both leave `doc` null, so one test covers
    // both. Past that test `dv` is known to be non-null, which makes the dereference in the owner
    // call valid.
    std::shared_ptr<T> doc = dv ? dv->Find<T>(name) : nullptr;
    if (!doc) return c.Refuse(404, missing);
    owner(c, doc, *dv);
  };
}

// An enclosure element collection, served from the pages read for this request.
template <class T, class Handler>
Serve Element(std::string_view name, std::string_view missing, Handler handler) {
  // Builds on Collection, so the enclosure is looked up only after the document was found; a
  // request for a missing collection ends in the 404 without that work.
  return Collection<T>(name, missing, [handler](Call& c, const std::shared_ptr<T>& doc, device::Device&) {
    // The temporary shared pointer from Enclosure lives until the end of this full expression,
    // that is until the handler returns. A handler must not keep the raw pointer beyond its call.
    handler(doc, c, Enclosure(c).get(), &ExecSource());
  });
}

// The enclosure's modules carry its adapters and management ports.
bool HasModules(const Build& b) { return b.p2 && !b.p2->ElementEsces.empty(); }

// The rows: first those the document links, in its order.
std::vector<Part> MakeParts() {
  using D = device::Device;
  // The order of the rows that have a `fill` is the order of the links in the device document, so
  // moving one changes that document. Fields a row does not name keep their defaults; a row
  // without `fill` links nothing and relies on its document being put on the device elsewhere.
  return {
      // The modules' ports: the host's own interfaces are not listed here.
      {.name = "Adapters",
       .fill = [](Build& b) {
         // Returning before Set leaves the device without the collection, and a later request for
         // it gets the 404 of the row's `serve`.
         if (!HasModules(b)) return;
         auto adapters = network::adapter::NewAdapters(b.r, "", false);
         adapters->Members.clear();
         // NewAdapters was not given the device's link, so the collection's own link is set here
         // to the one below this device. This has to happen before the move into Set.
         adapters->Bases->Self = httpx::JoinURLAndURI(b.self, {"Adapters"});
         b.dv.Set("Adapters", std::move(adapters));
       },
       .serve = Collection<network::adapter::Adapters>(
           "Adapters", "No Adapters found.",
           [](Call& c, const auto& adapters, D&) { network::adapter::Handler(adapters, c); })},
      {.name = "Connectors",
       .fill = [](Build& b) {
         // The page pointer is tested before its list is read. Set is called in either case, with
         // null when there are no connectors; Expanders and Fans work the same way, while
         // PowerSupplies, Sensors and Slots skip the call instead.
         b.dv.Set("Connectors", b.p2 && !b.p2->ElementSASConnectors.empty() ? element::connector::New(b.r, &b.enc)
                                                                            : nullptr);
       },
       .serve = Element<element::connector::Connectors>("Connectors", "No Connectors found.",
                                                        element::connector::Handler)},
      {.name = "Controllers",
       .fill = [](Build& b) {
         // This changes a global setting, not just this device's document. The row only raises it:
         // an enclosure filled later without the module leaves the value as it is.
         if (b.hemModules) global::Ctx().settings.heModulesPresent = true;
         // The collection was built before the rows ran, so nothing is read here. It is null for
         // an enclosure without module elements.
         b.dv.Set("Controllers", b.controllers);
       },
       .serve = Element<element::controller::Controllers>("Controllers", "No Controllers found.",
                                                          element::controller::Handler)},
      {.name = "Expanders",
       .fill = [](Build& b) {
         b.dv.Set("Expanders",
                  b.p2 && !b.p2->ElementSASExpanders.empty() ? element::expander::New(b.r, &b.enc) : nullptr);
       },
       .serve = Collection<element::expander::Expanders>(
           "Expanders", "No Expanders found.",
           [](Call& c, const auto& expanders, D&) { element::expander::Handler(expanders, c); })},
      {.name = "Fans",
       .fill = [](Build& b) {
         b.dv.Set("Fans", b.p2 && !b.p2->ElementFans.empty() ? element::fan::NewSes(b.r, &b.enc) : nullptr);
       },
       .serve = Element<element::fan::Fans>("Fans", "No Fans found.", element::fan::Handler)},
      {.name = "Files",
       .fill = [](Build& b) { b.dv.Set("Files", file::New(b.r, "", b.registerRoutes)); },
       .serve = [](Call& c) { file::Handler(c); },
       .ownHead = true},
      {.name = "Jobs",
       .fill = [](Build& b) { b.dv.Set("Jobs", job::New(b.r, b.registerRoutes)); },
       .serve = [](Call& c) {
         device::Device* dv = Dv(c);
         // Only the presence of the collection matters here, because the handler takes nothing but
         // the call. A missing device is refused the same way, and this refusal passes its own log
         // level.
         if (!(dv && dv->Has("Jobs"))) return c.Refuse(404, "No Jobs found.", logx::Info);
         job::JobsHandler(c);
       }},
      {.name = "Media",
       .fill = [](Build& b) { b.dv.Set("Media", medium::New(b.r, &b.enc, nullptr)); },
       .serve = Collection<medium::Media>("Media", "No Media found.",
                                          [](Call& c, const auto& media, D& d) {
                                            // The model is optional; the handler gets an empty
                                            // string when the device has none.
                                            medium::Handler(media, c, d.Model.value_or(""));
                                          })},
      // The modules' management ports, from the pages read for the document.
      {.name = "Ports",
       .fill = [](Build& b) {
         // The same test as for Adapters, so for one enclosure the two rows either both set their
         // collection or both leave it out.
         if (!HasModules(b)) return;
         const std::string& handle = b.enc.SCSIEnclosureDevice->DeviceHandle;
         auto ports = network::port::GetSesPortsInformation(b.r, ExecSource(), b.self, handle, false, b.pages);
         ports->Bases->Self = httpx::JoinURLAndURI(b.self, {"Ports"});
         b.dv.Set("Ports", std::move(ports));
       },
       .serve = Collection<network::port::Ports>(
           "Ports", "No Ports found.",
           [](Call& c, const auto& ports, D&) {
             // The named pointer keeps the enclosure alive while its handle is read. Without an
             // enclosure, or without its device part, the handler gets an empty handle and the
             // request is still served.
             auto enc = Enclosure(c);
             network::port::Handler(ports, c,
                                    enc && enc->SCSIEnclosureDevice ? enc->SCSIEnclosureDevice->DeviceHandle
                                                                    : std::string());
           })},
      {.name = "PowerSupplies",
       .fill = [](Build& b) {
         if (b.p2 && !b.p2->ElementPowerSupplies.empty())
           b.dv.Set("PowerSupplies", element::powersupply::New(b.r, &b.enc));
       },
       .serve = Element<element::powersupply::PowerSupplies>("PowerSupplies", "No PowerSupplies found.",
                                                             element::powersupply::Handler)},
      // A request below them reads them from the pages read for it, as the
      // readings change.
      {.name = "Sensors",
       .fill = [](Build& b) {
         // One non-empty list of the three is enough: with no temperature sensors, two voltage
         // sensors and no current sensors the collection is still built.
         if (b.p2 && (!b.p2->ElementTemperatureSensors.empty() || !b.p2->ElementVoltageSensors.empty() ||
                      !b.p2->ElementCurrentSensors.empty()))
           b.dv.Set("Sensors", element::sensor::NewSes(b.r, &b.enc));
       },
       .serve = Collection<element::sensor::Sensors>("Sensors", "No Sensors found.",
                                                     [](Call& c, const auto&, D&) {
                                                       // The collection found on the device only decides
                                                       // between serving and the 404; its content is
                                                       // ignored and a new one is built from this
                                                       // enclosure. The variable keeps the enclosure alive
                                                       // through both the build and the handler.
                                                       auto enc = Enclosure(c);
                                                       element::sensor::Handler(element::sensor::NewSes(c.r, enc.get()),
                                                                                c, enc.get(), &ExecSource());
                                                     })},
      {.name = "Slots",
       .fill = [](Build& b) {
         if (b.p2 && !b.p2->ElementArrayDeviceSlots.empty()) b.dv.Set("Slots", element::slot::New(b.r, &b.enc));
       },
       .serve = Element<element::slot::Slots>("Slots", "No Slots found.", element::slot::Handler)},
      // Only the enclosures of the makers without their own zoning tool.
      {.name = "ZoneSets",
       .fill = [](Build& b) {
         // The search is case-sensitive and matches anywhere in the manufacturer text. An empty
         // manufacturer matches neither name, so such an enclosure does get its zone sets.
         if (b.manufacturer.find("LSI") != std::string::npos || b.manufacturer.find("MSCC") != std::string::npos)
           return;
         b.dv.Set("ZoneSets", zoneset::NewSes(b.r, b.registerRoutes, std::string("0"),
                                              b.enc.SCSIEnclosureDevice->DeviceHandle, b.model, zoneset::NewType(1),
                                              b.dv.ID.value_or("")));
       },
       .serve = Collection<zoneset::ZoneSets>(
           "ZoneSets", "No ZoneSets found.",
           [](Call& c, const auto& sets, D&) { sets->Handler(c); })},
      // The link only: an access time in the device document would change
      // its ETag every second.
      {.name = "Telemetry",
       .fill = [](Build& b) {
         // The link is put together from the devices' root and the device's ID, not from `b.self`
         // as in Adapters and Ports. With ID "5" the parts joined are the root, "5" and
         // "Telemetry".
         auto samples = telemetry::New(b.r, httpx::JoinURIs({kDevicesURI, b.dv.ID.value_or(""), "Telemetry"}), "",
                                       b.registerRoutes);
         // Has to come before the move in the next call, after which `samples` must not be
         // touched.
         samples->LastAccessed.reset();
         b.dv.Set("Telemetry", std::move(samples));
       },
       .serve = Collection<telemetry::Telemetry>("Telemetry", "Telemetry not supported.",
                                                 [](Call& c, const auto&, D&) { telemetry::Handler(c); })},
      // The stored location of the enclosure (the locations are loaded
      // before the rows are filled).
      {.name = cim::LocationURI,
       .fill = [](Build& b) {
         // The row's name and this link use the same constant, so the link and the route it leads
         // to stay in step.
         const std::string locationSelf = httpx::JoinURLAndURI(b.self, {cim::LocationURI});
         // With an ID the location is looked up by that ID; without one a new location is made
         // from the link alone. It is stored under the literal "Location", which `serve` must use
         // for its lookup, and the last argument fixes its place in the document instead of the
         // end of the list.
         b.dv.Set("Location", b.dv.ID ? cim::LocationFor(*b.dv.ID, locationSelf) : cim::NewLocation(locationSelf),
                  device::Place::BeforeIndicatorLED);
       },
       .serve = [](Call& c) {
         const device::Device* dv = Dv(c);
         auto location = dv ? dv->Find<cim::Location>("Location") : nullptr;
         // Called whether or not a location was found: the flag carries the result, so the answer
         // for a missing one is left to this function. The link is empty when there is no device
         // or it has no link.
         component::base::ServeDeviceLocation(c, location != nullptr, dv ? dv->Self.value_or("") : "");
       }},
      // What the document does not link.
      {.name = "Accounts",
       .serve = [](Call& c) {
         D* dv = Dv(c);
         // The typed lookup serves as a presence test; the handler gets only the call.
         auto accounts = dv ? dv->Find<account::Accounts>("Accounts") : nullptr;
         if (!accounts) return c.Refuse(404, "No Accounts found.");
         account::AccountsHandler(c);
       }},
      {.name = "InformationStructure",
       .serve = [](Call& c) { informationStructureRoute(c, Ctx(c)); },
       .own = informationStructure::RouteHandler()},
      {.name = "Hosts",
       .serve = Collection<fabric::host::Hosts>(
           "Hosts", "No Hosts found.",
           [](Call& c, const auto& hosts, D&) { fabric::host::Handler(hosts, c); })},
      {.name = "Logs", .serve = [](Call& c) { logsRoute(c); }},
      {.name = "OperatingSystem",
       .serve = [](Call& c) { operatingSystemRoute(c, Ctx(c)); }},
      {.name = "Paths",
       .serve = Collection<fabric::path::Paths>(
           "Paths", "No Paths found.",
           [](Call& c, const auto& paths, D&) { fabric::path::Handler(paths, c); })},
      {.name = "Performance",
       .serve = [](Call& c) {
         device::Device* dv = Dv(c);
         auto samples = dv ? dv->Find<performance::Performance>("Performance") : nullptr;
         // Two cases share this refusal: performance display switched off, even if the device
         // holds samples, and a device without samples.
         if (!ShowPerformance() || !samples) return c.Refuse(404, "Performance not enabled.");
         performance::Handler(samples, c);
       }},
      {.name = "Physical", .serve = [](Call& c) { physicalRoute(c, Ctx(c)); }},
      {.name = "Pools",
       .serve = Collection<pool::Pools>("Pools", "No Pools found.",
                                        [](Call& c, const auto& pools, D&) { pool::Handler(pools, c); })},
      {.name = "Support",
       .serve = Collection<device::Support>(
           "Support", "No Support found.",
           [](Call& c, const std::shared_ptr<device::Support>& support, D&) {
             // The document is wrapped in a resource so that the common Serve can answer for it.
             // The getter captures the shared pointer by value, which keeps the document alive as
             // long as the resource.
             component::base::Serve(
                 device::SupportResource([support](component::base::Call&) { return support; }), c);
           })},
      {.name = "VLANTags",
       .serve = Collection<fabric::vlantag::VLANTags>(
           "VLANTags", "VLANTags Members is nil.",
           [](Call& c, const auto& tags, D&) { fabric::vlantag::Handler(tags, c); })},
      {.name = "Volumes",
       .serve = Collection<volume::Volumes>(
           "Volumes", "Volumes Members is nil.",
           [](Call& c, const auto& volumes, D&) { volume::Handler(volumes, c); })},
  };
}

}  // namespace

// The table is built on the first call and shared by all later ones; the language runs the
// initialisation of a local static once, even with concurrent callers. The rows are const
// afterwards, so settings must be made inside the initialiser.
const std::vector<Part>& Parts() {
  static const std::vector<Part> parts = [] {
    std::vector<Part> rows = MakeParts();
    // Every request below an enclosure is answered on the request's
    // document, and the owner gets the name as the client spelled it.
    for (Part& p : rows) {
      // Set for every row, whatever the row itself says, because Ctx reads the request's document
      // and the `serve` functions reach their device and enclosure through it. A new row gets this
      // without asking for it.
      p.needsDocument = true;
      p.canonical = false;
    }
    return rows;
  }();
  return parts;
}

}  // namespace veltrane::storage
