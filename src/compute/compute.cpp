/*
 * Builds the document of the one compute device this process stands for, and serves it and its
 * sub-resources below /Compute/Devices/. DoInit has to come first: it stores the service, the
 * command runner and the device's ID, then makes the table of rows from them, which RegisterRoutes
 * hands to the resource tree. For a request, NewContext wraps the device from GetCompute in a
 * collection, and unless a summary is enough, the rows' fill functions add the sub-documents. The
 * same rows carry the functions that answer requests below the device. The shared Package is
 * written in DoInit alone.
 */
#include "compute/compute.h"

#include <algorithm>
#include <thread>

#include "account/account.h"
#include "account/resource.h"
#include "analytic/analytic.h"
#include "component/base/call.h"
#include "global/context.h"
#include "report/report.h"
#include "asset/asset.h"
#include "component/base/location.h"
#include "component/base/part.h"
#include "component/base/resource.h"
#include "component/base/tree.h"
#include "component/systemclock/systemclock.h"
#include "applicationSettings/applicationsettings.h"
#include "processor/processor.h"
#include "file/files.h"
#include "global/devicetype.h"
#include "global/escredentials.h"
#include "global/settings.h"
#include "global/uri.h"
#include "informationStructure/informationstructure.h"
#include "job/jobs.h"
#include "libs/auth/gate.h"
#include "libs/cim/location.h"
#include "libs/logx/log.h"
#include "libs/netx/httpx/requestlog.h"
#include "libs/netx/httpx/route.h"
#include "libs/netx/httpx/transfer.h"
#include "libs/netx/httpx/uri.h"
#include "libs/netx/httpx/writer.h"
#include "libs/osx/blockdevices.h"
#include "libs/osx/hostfacts.h"
#include "libs/osx/hostname.h"
#include "libs/das/das.h"
#include "medium/media.h"
#include "network/adapter/adapter.h"
#include "network/port/port.h"
#include "notification/notification.h"
#include "policy/policyengine/engine.h"
#include "policy/resource.h"
#include "global/escredentials.h"
#include "libs/schema/document.h"
#include "libs/schema/passes.h"
#include "performance/performance.h"
#include "pool/pool.h"
#include "element/powersupply/powersupply.h"
#include "telemetry/telemetry.h"
#include "volume/volume.h"
#include "platform/fmt/fmt.h"

namespace veltrane::compute {

namespace httpx = netx::httpx;

namespace {

constexpr std::string_view kRoot = "/Compute/Devices/";

// What the rows build the device's sub-documents from: the full document
// of the request, and the drives of this request's own inventory (the
// Media row reads it and changes it; the Volumes row and the performance
// samples take what it left).
struct Build {
  // The references point at GetCompute's locals and its request, so a row may use them while it
  // fills but must not keep them.
  device::Device& dv;
  http::Request& r;
  const std::string& self;
  const std::string& devicePath;
  // Read by the Assets row, which loads its members only when this is set.
  bool full = false;
  // Set by the Media row and read by the Volumes row, so Media has to be filled first. Holding it
  // here also keeps the inventory alive while rows work with the bare pointer or reference to it.
  std::shared_ptr<das::Das> inventory{};
  std::shared_ptr<medium::Media> media{};
  std::shared_ptr<volume::Volumes> volumes{};
};
using Part = component::base::Part<Build>;

// The state shared by the functions here. It has no lock, so DoInit must have finished before
// requests read it.
struct Package {
  component::base::Service svc;
  // A copy of the service's runner. Rows, route handlers and the read-ahead of the drives take its
  // address, so it must stay in place.
  logx::ExecSource exs;
  bool showPerformance = false;
  std::string computeID;
  // The device's path without protocol and host, which GetCompute puts in front for each request.
  std::string instanceURI;
  // The device's sub-resources (DoInit makes them for the device type).
  std::vector<Part> parts;
};
// The object is never deleted, so pointers into it stay valid for background work and handlers
// until the process ends.
Package& pkg() {
  static Package* p = new Package();
  return *p;
}

// Reads the stored service, so it gives a meaningful answer only after DoInit has saved svc.
bool ComputeType() {
  using namespace global;
  const DeviceTypeN type = pkg().svc.deviceType;
  return type == DeviceComputeN || type == DeviceZantheProxyN || type == DeviceTIRNN;
}
bool AccessServer() { return pkg().svc.deviceType == global::DeviceTIRNN; }

// Differs from the SystemClock table in one set of codes, which allows 412 and 428, HTTP's answers
// to a failed and to a missing precondition. The table is built once and shared by the documents
// that point to it.
std::shared_ptr<schema::HTTPInformationSchema> InstanceMethodsWithPut() {
  static const auto m = schema::NewHTTPInformationSchema(
      {403, 405, 429}, {}, {200, 304, 401, 403, 404, 429}, {}, {200, 401, 403, 404, 429}, {}, {200, 403, 404, 429}, {},
      {403, 405, 429}, {}, {200, 400, 401, 403, 404, 412, 428, 429}, {});
  return m;
}
// The device's table: type 1 reads only, types 8 and 17 take actions.
std::shared_ptr<schema::HTTPInformationSchema> DeviceMethods() {
  return pkg().svc.deviceType == global::DeviceComputeN ? component::base::ReadOnlyMethods() : InstanceMethodsWithPut();
}

std::shared_ptr<cim::Capabilities> Capabilities() {
  if (AccessServer()) return cim::NewCapabilities({cim::NewCapability(9), cim::NewCapability(14)});
  // The chassis type is one of the host facts gathered separately, so it is waited for before the
  // comparison below. The access server has returned by now and never waits here.
  global::Ctx().host.WaitShown();
  // "Laptop" and "Notebook" select 33; every other value, the empty one included, selects 39. A
  // "Notebook" thus gets 14, 16, 33 and 47101.
  const bool laptop = global::Ctx().host.ChassisPackageType == "Laptop" || global::Ctx().host.ChassisPackageType == "Notebook";
  return cim::NewCapabilities({cim::NewCapability(14), cim::NewCapability(16), cim::NewCapability(laptop ? 33 : 39),
                               cim::NewCapability(47101)});
}

// NewContext puts exactly one device into Members, so front() is always there. The reference
// belongs to the call's document and must not be kept beyond it.
const device::Device& Dv(component::base::Call& c) { return *c.Document<Context>().Devices->Members.front(); }


// Needs instanceURI, so it may be called only once DoInit has set it. The result names the same
// path that the SystemClock row builds from devicePath, so the document and its route agree on the
// link.
std::string ClockLink() { return httpx::JoinURIs({pkg().instanceURI, "SystemClock"}); }

// A row's function on the device types that have it.
template <class F>
std::function<void(Build&)> FillIf(bool on, F f) {
  // When the row is off, the result is an empty function, so the row stays in the table by name
  // but has nothing to fill.
  return on ? std::function<void(Build&)>(std::move(f)) : nullptr;
}
template <class F>
std::function<void(component::base::Call&)> ServeIf(bool on, F f) {
  // The counterpart of FillIf for serving: an empty function leaves the row without a serve
  // function of its own.
  return on ? std::function<void(component::base::Call&)>(std::move(f)) : nullptr;
}

// The device's sub-resources in the order its document shows them. The
// access server has no processors, drives, performance samples, power
// supplies, adapters or ports: a sub-route the device has no collection for
// answers the tree's 404. Its search-engine resources exist while a
// connection does.
std::vector<Part> MakeParts() {
  using component::base::Call;
  using device::Place;
  {
    // Fixed when the table is made, which is why DoInit stores svc before it calls MakeParts.
    // Lambdas that call AccessServer() themselves read the same stored type later.
    const bool tirn = AccessServer();
    // Decides once, as the table is made, whether the search-engine rows get their own route
    // handlers. The fill functions test global::Elastic again on each request, so the document
    // follows the connection as it is then.
    const bool search = tirn && global::Elastic;
    // These two wrap a fill for one kind of device: onHost leaves it empty on the access server,
    // onTIRN leaves it empty on the others.
    auto onHost = [tirn](auto fill) { return FillIf(!tirn, fill); };
    auto onTIRN = [tirn](auto fill) { return FillIf(tirn, fill); };
    return std::vector<Part>{
        {.name = "Accounts",
         .fill = [](Build& b) { b.dv.Set("Accounts", account::LinkedAccounts(b.r)); },
         .own = account::RouteHandler()},
        {.name = "Adapters",
         .fill = onHost([](Build& b) { b.dv.Set("Adapters", network::adapter::NewAdapters(b.r, ".*", false)); }),
         .serve = ServeIf(!tirn, [](Call& c) { network::adapter::ServeRoute(c); }),
         .own = tirn ? http::Handler() : network::adapter::RouteHandler()},
        {.name = "Files",
         .fill = [](Build& b) { b.dv.Set("Files", file::New(b.r, "", false)); },
         .serve = [](Call& c) { file::Handler(c); },
         .ownHead = true},
        {.name = "Jobs",
         .fill = onTIRN([](Build& b) { b.dv.Set("Jobs", job::New(b.r, false)); }),
         .serve = ServeIf(tirn, [](Call& c) { job::JobsHandler(c); }),
         .needsDocument = true,
         .canonical = false,
         .own = tirn ? job::RouteHandler() : http::Handler()},
        // The drives need the inventory alone, not the device.
        {.name = "Media",
         .fill = onHost([](Build& b) {
           // Stored in Build before the media are made from it, because medium::New gets only a
           // bare pointer and the Volumes row needs the same object afterwards.
           b.inventory = das::HostInventory(pkg().exs);
           b.media = medium::New(b.r, nullptr, b.inventory.get());
           b.dv.Set("Media", b.media);
         }),
         .serve = [](Call& c) {
           // The access server has no drives, so its answer comes without waiting for the host
           // facts or reading an inventory.
           if (AccessServer())
             return medium::Handler(nullptr, c, std::string(applicationSettings::kName));
           // Model is read below and belongs to the host facts, so those must be complete first.
           global::Ctx().host.Wait();
           // A request for the media alone reads an inventory of its own; the one in Build exists
           // only while a whole device document is being filled.
           const auto inventory = das::HostInventory(pkg().exs);
           medium::Handler(medium::New(c.r, nullptr, inventory.get()), c, global::Ctx().host.Model);
         },
         .canonical = false},
        // The host's disk samples, linked to the drives and volumes of this
        // document (the compute node reads every disk: no filter). A
        // request below the device that the device does not carry answers
        // before anything is read.
        {.name = "Performance",
         .fill = [](Build& b) {
           // Uses b.media and b.volumes, which other rows set. Volumes stands further down the
           // table, so this row is marked last; filled in table order it would get a null volumes
           // pointer.
           if (pkg().showPerformance && !AccessServer())
             b.dv.Set("Performance", performance::New(b.media.get(), nullptr, b.volumes.get(), b.self, false));
         },
         .serve = [](Call& c) {
           // Takes the samples from the device document instead of building them again, so they
           // keep the links to that document's drives and volumes. They are missing when the fill
           // above set nothing.
           auto samples = Dv(c).Find<performance::Performance>("Performance");
           if (!pkg().showPerformance || AccessServer() || !samples)
             return c.Refuse(404, fmt::Sprintf("%s URI requested, but feature not enabled.", "Performance"));
           performance::Handler(samples, c);
         },
         .last = true},
        {.name = "Ports",
         .fill = onHost([](Build& b) { b.dv.Set("Ports", network::port::NewPorts(b.r, ".*", ".*", false)); }),
         .serve = ServeIf(!tirn, [](Call& c) { network::port::ServeRoute(c); }),
         .own = tirn ? http::Handler() : network::port::RouteHandler()},
        // Kept only when the host reports a power supply.
        {.name = "PowerSupplies",
         .fill = onHost([](Build& b) {
           auto psus = element::powersupply::NewDevicePowerSupplies(b.r);
           // Null and an empty collection are treated alike: nothing is set, so the device shows
           // no PowerSupplies, and the serve function below finds none and answers 404.
           if (psus && !psus->Members.empty()) b.dv.Set("PowerSupplies", std::move(psus));
         }),
         .serve = [](Call& c) {
           auto psus = Dv(c).Find<element::powersupply::PowerSupplies>("PowerSupplies");
           if (!psus) return c.Refuse(404, "PowerSupplies Members is nil.");
           element::powersupply::Handler(psus, c, nullptr, &pkg().exs);
         },
         .needsDocument = true,
         .canonical = false},
        {.name = "Processors",
         .fill = onHost([](Build& b) { b.dv.Set("Processors", processor::New(b.r, false)); }),
         .serve = ServeIf(!tirn, [](Call& c) { processor::Handler(c); })},
        {.name = "SystemClock",
         .fill = [](Build& b) {
           // The route is not registered from here, since a document is built on each request; the
           // row's own handler covers it.
           b.dv.Set("SystemClock",
                    component::systemclock::New(b.r, httpx::JoinURIs({b.devicePath, "SystemClock"}), false, &pkg().exs));
         },
         .serve = [](Call& c) { component::systemclock::Handler(c, ClockLink(), &pkg().exs); },
         .own = component::systemclock::RouteHandler(ClockLink(), &pkg().exs)},
        // The drives as the device's Media merged them.
        {.name = "Volumes",
         .fill = onHost([](Build& b) {
           // The inventory is dereferenced without a test. That holds because Media and Volumes
           // are filled on the same device types and Media comes earlier in the table.
           const volume::Drives drives = volume::FromInventory(*b.inventory);
           b.volumes = volume::New(b.r, nullptr, &drives);
           b.dv.Set("Volumes", b.volumes);
         }),
         .serve = [](Call& c) {
           // Refused before the inventory is read, so the access server runs no drive tools for
           // this request.
           if (AccessServer())
             return c.Refuse(404, "Compute default route, no valid ID or component found in URI.");
           const auto inventory = das::HostInventory(pkg().exs);
           // In a full device document the Media row has already worked on the inventory. Here no
           // media are built, so on the compute node the duplicates are merged directly, to have
           // the volumes rest on merged drives as well.
           if (c.svc.deviceType == global::DeviceComputeN &&
               c.r.requestURI.find("/Compute/Devices/") != std::string::npos)
             inventory->ConsolidateDuplicates();
           const volume::Drives drives = volume::FromInventory(*inventory);
           volume::Handler(volume::New(c.r, nullptr, &drives), c);
         },
         .canonical = false},
        // The inventory of managed devices shows passwords masked; the forms
        // that show no members get its link alone, without loading it.
        {.name = "Assets",
         .fill = onTIRN([](Build& b) {
           // Without a connection nothing is set, and the document leaves Assets out. The other
           // search-engine rows below begin their fill with the same test.
           if (!global::Elastic) return;
           std::shared_ptr<asset::Assets> assets;
           if (b.full) {
             assets = asset::NewAssets(b.r, false);
             // Must come before Set, so that the device document receives the masked form.
             assets->PublicOnly();
           } else {
             assets = asset::NewAssetsLink(b.self);
           }
           b.dv.Set("Assets", std::move(assets));
         }),
         .own = search ? asset::RouteHandler() : http::Handler()},
        {.name = "Analytics",
         .fill = onTIRN([](Build& b) {
           if (!global::Elastic) return;
           auto analytics = analytic::NewAnalytics(b.r, false);
           analytics->PublicOnly();
           b.dv.Set("Analytics", std::move(analytics));
         }),
         .serve = ServeIf(tirn,
                          [](Call& c) {
                            // The serve function is installed by device type alone, so the
                            // connection is tested on each request, and without one the answer is
                            // 404.
                            if (!global::Elastic) return c.NotFound();
                            analytic::Handler(c);
                          })},
        // The alert targets show their secrets masked.
        {.name = "Notifications",
         .fill = onTIRN([](Build& b) {
           if (!global::Elastic) return;
           auto notifications = notification::NewNotifications(b.r, true, false);
           notifications->PublicOnly();
           b.dv.Set("Notifications", std::move(notifications));
         }),
         .own = search ? notification::RouteHandler() : http::Handler()},
        {.name = "Policies",
         .fill = onTIRN([](Build& b) {
           if (!global::Elastic) return;
           auto policies = policy::NewPolicies(b.r, false);
           policies->PublicOnly();
           b.dv.Set("Policies", std::move(policies));
         }),
         .own = search ? policy::RouteHandler() : http::Handler()},
        {.name = "Reports",
         .fill = onTIRN([](Build& b) {
           if (!global::Elastic) return;
           auto reports = report::NewReports(b.r, false);
           reports->PublicOnly();
           b.dv.Set("Reports", std::move(reports));
         }),
         .serve = ServeIf(tirn,
                          [](Call& c) {
                            if (!global::Elastic) return c.NotFound();
                            report::Handler(c);
                          })},
        // The link only: the time of a read belongs to the resource's own
        // answer, and would change the device's tag every second.
        {.name = "Telemetry",
         .fill = [](Build& b) {
           auto samples = telemetry::New(b.r, httpx::JoinURIs({b.devicePath, "Telemetry"}), {}, false);
           samples->LastAccessed.reset();
           b.dv.Set("Telemetry", std::move(samples));
         },
         .serve = [](Call& c) { telemetry::Handler(c); },
         .own = telemetry::RouteHandler()},
        {.name = cim::LocationURI,
         .fill = [](Build& b) {
           // The location is looked up by the device's ID, while its link is built from the
           // absolute self link of this request.
           b.dv.Set("Location",
                    cim::StoredLocationFor(pkg().computeID, httpx::JoinURLAndURI(b.self, {cim::LocationURI})),
                    Place::BeforeIndicatorLED);
         },
         .serve = [](Call& c) {
           // The handler learns whether this document carries a location at all; a device without
           // a self link passes an empty string.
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
        {.name = "ApplicationSettings",
         .fill = onTIRN([](Build& b) {
           b.dv.Set("ApplicationSettings", applicationSettings::New(b.r, b.devicePath), Place::AfterChassisPackageType);
         }),
         .own = applicationSettings::RouteHandler()},
        {.name = "OperatingSystem",
         .serve = [](Call& c) {
           // This row has no fill, because GetCompute sets the operating system on the device
           // itself. The allowed methods fall back to an empty list when the entry or its method
           // table is null.
           const auto& os = Dv(c).OperatingSystem;
           component::base::ServeOperatingSystem(
               c, os,
               {.collection = "/Compute/",
                .allowed = os && os->HTTPInformationSchema ? os->HTTPInformationSchema->AllowedMethods()
                                                           : std::vector<std::string>{},
                .refused = DeviceMethods()->AllowedMethods(),
                .ownHeaders = true,
                .bareOptions = true});
         },
         .needsDocument = true,
         .canonical = false},
        // The compute device carries no pools.
        {.name = "Pools", .serve = [](Call& c) { pool::Handler(nullptr, c); }, .canonical = false},
    };
  }
}

const std::vector<Part>& Parts() { return pkg().parts; }

// Makes the device in two stages. The identity, status and operating system are set for every
// request; a summary ends there, while the full form adds the remaining host facts and has the
// rows fill in the sub-documents.
device::DevicePtr GetCompute(http::Request& r, bool summary, bool full) {
  const Package& p = pkg();
  const bool tirn = AccessServer();
  // The access server shows only the host's identity and OS facts; a
  // summary the facts it shows.
  if (!tirn) summary ? global::Ctx().host.WaitShown() : global::Ctx().host.Wait();
  const std::string self = httpx::JoinURLAndURI(httpx::ProtocolHostPort(r), {p.instanceURI});
  const std::string devicePath = httpx::JoinURIs({kRoot, p.computeID});

  device::DevicePtr dv = device::New({}, {});
  if (tirn) {
    dv->ownDescription = "Orbeline Data Center application instance on a Compute Node.";
    dv->ownTitle = "Orbeline Data Center";
  } else {
    dv->ownDescription = "Compute Device instance.";
    dv->ownTitle = "Compute Device";
  }
  dv->HTTPInformationSchema = DeviceMethods();
  dv->Self = self;
  dv->SystemType = global::NewSystemType(global::SystemTypeComputeN);
  dv->Name = osx::OSHostname(p.exs);
  dv->offered.Name = !tirn;
  dv->ID = p.computeID;
  dv->IPAddresses = device::NewIPAddresses(global::HostIPCopy());
  dv->Capabilities = Capabilities();
  dv->Status = cim::NewStatus(cim::SystemStateInServiceN, cim::HealthOkN);
  dv->Status->Details = {"None"};
  const osx::OSFacts os = global::Ctx().host.GetOSFacts();
  // The access server presents itself as the application, so model and manufacturer come from
  // constants and not from the host.
  dv->Model = tirn ? std::string(applicationSettings::kName) : global::Ctx().host.Model;
  dv->Manufacturer = tirn ? std::string("TMQ") : global::Ctx().host.Manufacturer;
  // The path is appended without a separator, so self has to end in a slash.
  dv->OperatingSystem = cim::NewOperatingSystem(self + "OperatingSystem/", os.OSName, os.OSVersion, global::Ctx().host.OSType, false);
  if (tirn) {
    // On the access server the operating system entry carries the application's version and name
    // in place of the host's. Name copies Model, so Model has to be set first.
    dv->OperatingSystem->Version = std::string(applicationSettings::kVersion);
    dv->OperatingSystem->Name = dv->Model;
    dv->withoutHostSchemas = true;
    dv->SetWriteOnlyToNil();
  } else {
    dv->SerialNumber = global::Ctx().host.SerialNumber;
  }
  // Leaving here keeps a listing cheap: no row is filled, so neither drives, adapters nor the
  // search engine are read for it.
  if (summary) return dv;

  if (tirn) dv->offered.FactoryReset = true;
  // Gives the device the rows' names in table order before any is filled, since the order of
  // filling can differ: Performance is filled last but stands in the middle of the table.
  dv->Order(component::base::Names(Parts()));
  if (!tirn) {
    dv->ChassisPackageType = cim::NewChassisPackageType(global::Ctx().host.ChassisPackageType);
    dv->Rackmountable = cim::NewRackmountChassisPackageType(global::Ctx().host.ChassisPackageType);
    dv->Domain = global::Ctx().host.OSDomain;
    // A size the host could not supply is shown as 0, as is the remaining memory below.
    dv->Memory = global::Ctx().host.RAMBytes.Valid ? global::Ctx().host.RAMBytes.Value : 0;
    dv->RemainingMemory = global::Ctx().host.RemainingRAMBytes.Valid ? global::Ctx().host.RemainingRAMBytes.Value : 0;
    dv->Architecture = global::Ctx().host.Architecture;
    dv->OperatingSystem->Name = os.OSName;
    dv->OperatingSystem->Architecture = global::Ctx().host.OSArchitecture;
    dv->OperatingSystem->OSDescription = os.OSVersion;
    dv->OperatingSystem->SerialNumber = global::Ctx().host.OSSerialNumber;
    dv->OperatingSystem->Status = cim::NewStatus(cim::SystemStateInServiceN, cim::HealthOkN);
    dv->Bios = cim::NewBios();
    dv->Bios->Manufacturer = global::Ctx().host.BiosManufacturer;
    dv->Bios->Version = global::Ctx().host.BiosVersion;
    dv->Bios->ReleaseDate = global::Ctx().host.BiosReleaseDate;
  }
  // The inventory, media and volumes start out null; the rows set them during Fill, and they are
  // released with b unless the device holds them too.
  Build b{.dv = *dv, .r = r, .self = self, .devicePath = devicePath, .full = full};
  component::base::Fill(Parts(), b);
  return dv;
}

}  // namespace

const std::string& ComputeID() { return pkg().computeID; }

// Builds the collection with its single device anew for each request, so nothing in it is shared
// between requests.
Context NewContext(http::Request& r) {
  Context ctx;
  ctx.Devices = device::NewDevices();
  ctx.Devices->ownDescription = "Array of Compute Devices";
  ctx.Devices->ownTitle = "Compute Devices";
  ctx.Devices->HTTPInformationSchema = component::base::ReadOnlyMethods();
  ctx.Devices->Self = httpx::JoinURLAndURI(httpx::ProtocolHostPort(r), {kRoot});
  component::base::Route uc = component::base::RouteOf(r, kRoot);
  // A request for /Compute/Devices/ names no ID and gets the summary. Naming the device, or asking
  // for the full form of the collection, makes GetCompute fill the rows as well.
  const bool summary = uc.reqID.empty() && !uc.full;
  ctx.Devices->Members.push_back(GetCompute(r, summary, uc.full));
  return ctx;
}

// Prepares the package on the compute types; on others it stores svc and returns, leaving the ID
// and the table empty. The order matters: svc is needed by the type tests, computeID by
// instanceURI, and instanceURI by MakeParts through ClockLink.
void DoInit(const component::base::Service& svc) {
  Package& p = pkg();
  p.svc = svc;
  if (!ComputeType()) return;
  // Dereferenced without a test, so a service of a compute type must bring a runner.
  const logx::ExecSource& exs = *svc.runner;
  p.exs = exs;
  p.showPerformance = svc.settings->performance;
  if (svc.deviceType == global::DeviceComputeN) element::powersupply::SetExecSource(exs);
  medium::SetExecSource(exs);
  network::port::DoInit(exs);
  // The host's name only names this log line: read after listening, and
  // nothing waits for it (the process may end first; it uses no shared state).
  svc.Later([exs, type = svc.deviceType] {
    const std::string host = exs.HostName.empty() ? osx::OSHostname(exs) : exs.HostName;
    auto help = global::DeviceTypesCLIHelp.find(type);
    logx::Info.Printf("Collecting information about system:%v, DeviceType = %s", host,
                      help == global::DeviceTypesCLIHelp.end() ? std::string() : help->second);
  });
  // The drives' identity, kept for the documents: read after listening.
  if (!AccessServer()) svc.Later([exs = &p.exs] { das::ReadDrivesAhead(*exs); });
  // The host's processors on the compute node and the enclosure proxy; the
  // clock's uptime on every compute type.
  if (!AccessServer()) processor::DoInit(&p.exs);
  // The ID comes from the machine ID, and from the host name only when that is empty. In the
  // second case, renaming the host would change the device's path.
  p.computeID = httpx::MakeID(global::Ctx().host.OSMachineID.empty() ? osx::OSHostname(exs) : global::Ctx().host.OSMachineID);
  p.instanceURI = httpx::JoinURIs({kRoot, p.computeID});
  p.parts = MakeParts();
  // Every request builds the tree afresh, so nothing is built here: a build
  // runs every host tool the tree reads (the drive inventory, the
  // interfaces' settings), which kept the servers from starting for as long.
  if (AccessServer()) {
    analytic::DoInit(exs);
    report::DoInit(exs);
    // A factory reset removes what the search-engine resources stored, in
    // this order: policies, analytics, reports.
    device::SetFactoryResetRemovers({policy::RemovePoliciesFR, analytic::RemoveAnalyticsFR, report::RemoveReportsFR});
    notification::DoInit();
    policy::DoInit();
    policy::policyengine::DoInit();
  }
  // Tested at start-up like `search` in MakeParts, so the assets are prepared in the same case in
  // which their route handler is installed.
  if (AccessServer() && global::Elastic) asset::DoInit();
}

// Must run after DoInit, because the sub-routes and the device's ID are taken from the package
// right here; the lambdas read it again on each request.
void RegisterRoutes() {
  using component::base::Form;
  using component::base::Call;
  // Only the device's own ID counts as known. The document function runs NewContext per request,
  // and the text, the PUT action and the rows' serve functions work on that one document. PUT is
  // allowed on the device, not on the collection, and not on the compute node.
  component::base::RegisterTree({
      .root = kRoot,
      .top = "Compute",
      .name = "Compute",
      .methods = [](bool instance) { return instance ? DeviceMethods() : component::base::ReadOnlyMethods(); },
      .known = [](Call& c) { return c.uc.reqID == pkg().computeID; },
      .document = [](Call& c) { return std::make_shared<Context>(NewContext(c.r)); },
      // The tag covers the form a PUT is compared with: the schema parts and
      // the action inputs included.
      .text = [](Call& c, Form f) {
        // Passes on whether the device or the collection was asked for, whether the data form is
        // wanted, and whether the request asked for the full form.
        return device::DevicesText(c.r, c.Document<Context>().Devices, "Compute/Devices", c.instance, f == Form::Data, c.uc.full);
      },
      // A device action: FactoryReset (the access server's only one).
      .put = [](Call& c) {
        global::Ctx().settings.computeDeviceProcessing.store(true);
        device::ServeAction(c, *c.Document<Context>().Devices->Members.front());
      },
      // The compute node's device takes no action.
      .putAllowed = [](Call& c) { return c.instance && c.svc.deviceType != global::DeviceComputeN; },
      .putRefused = [](Call&) { return component::base::ReadOnlyMethods()->AllowedMethods(); },
      .refused = [](Call&) { return DeviceMethods()->AllowedMethods(); },
      .routes = component::base::SubRoutes(Parts()),
      .device = pkg().computeID,
      .defaultMessage = "Compute default route, no valid ID or component found in URI.",
  }, pkg().svc);
}

}  // namespace veltrane::compute
