#include "compute/compute.h"

#include <algorithm>
#include <thread>

#include "account/account.h"
#include "account/resource.h"
#include "analytic/analytic.h"
#include "libs/netx/httpx/call.h"
#include "report/report.h"
#include "asset/asset.h"
#include "component/base/location.h"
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

struct Package {
  component::base::Service svc;
  logx::ExecSource exs;
  bool showPerformance = false;
  std::string computeID;
  std::string instanceURI;
};
Package& pkg() {
  static Package* p = new Package();
  return *p;
}

bool ComputeType() {
  using namespace global;
  const DeviceTypeN type = pkg().svc.deviceType;
  return type == DeviceComputeN || type == DeviceZantheProxyN || type == DeviceTIRNN;
}
bool AccessServer() { return pkg().svc.deviceType == global::DeviceTIRNN; }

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
  osx::WaitShownFacts();
  const bool laptop = osx::ChassisPackageType == "Laptop" || osx::ChassisPackageType == "Notebook";
  return cim::NewCapabilities({cim::NewCapability(14), cim::NewCapability(16), cim::NewCapability(laptop ? 33 : 39),
                               cim::NewCapability(47101)});
}

// The device's collections in the order its document shows them (the
// builder makes them in another).
constexpr std::string_view kLinks[] = {"Accounts",   "Adapters",      "Files",      "Jobs",        "Media",
                                       "Performance", "Ports",        "PowerSupplies", "Processors", "SystemClock",
                                       "Volumes",    "Assets",        "Analytics",  "Notifications", "Policies",
                                       "Reports",    "Telemetry"};

device::DevicePtr GetCompute(http::Request& r, bool summary, bool full) {
  const Package& p = pkg();
  const bool tirn = AccessServer();
  // The access server shows only the host's identity and OS facts; a
  // summary the facts it shows.
  if (!tirn) summary ? osx::WaitShownFacts() : osx::WaitHostFacts();
  const std::string self = httpx::JoinURLAndURI(httpx::ProtocolHostPort(r), {p.instanceURI});
  const std::string devicePath = httpx::JoinURIs({kRoot, p.computeID});

  device::DevicePtr dv = device::New({}, {});
  dv->redfishDevice = netx::httpx::TreeMark(r);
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
  const osx::OSFacts os = osx::GetOSFacts();
  dv->Model = tirn ? std::string(applicationSettings::kName) : osx::Model;
  dv->Manufacturer = tirn ? std::string("TMQ") : osx::Manufacturer;
  dv->OperatingSystem = cim::NewOperatingSystem(self + "OperatingSystem/", os.OSName, os.OSVersion, osx::OSType, false);
  if (tirn) {
    dv->OperatingSystem->Version = std::string(applicationSettings::kVersion);
    dv->OperatingSystem->Name = dv->Model;
    dv->withoutHostSchemas = true;
    dv->SetWriteOnlyToNil();
  } else {
    dv->SerialNumber = osx::SerialNumber;
  }
  if (summary) return dv;

  if (tirn) dv->offered.FactoryReset = true;
  dv->Order(kLinks);
  if (!tirn) {
    dv->ChassisPackageType = cim::NewChassisPackageType(osx::ChassisPackageType);
    dv->Rackmountable = cim::NewRackmountChassisPackageType(osx::ChassisPackageType);
    dv->Domain = osx::OSDomain;
    dv->Memory = osx::RAMBytes.Valid ? osx::RAMBytes.Value : 0;
    dv->RemainingMemory = osx::RemainingRAMBytes.Valid ? osx::RemainingRAMBytes.Value : 0;
    dv->Architecture = osx::Architecture;
    dv->OperatingSystem->Name = os.OSName;
    dv->OperatingSystem->Architecture = osx::OSArchitecture;
    dv->OperatingSystem->OSDescription = os.OSVersion;
    dv->OperatingSystem->SerialNumber = osx::OSSerialNumber;
    dv->OperatingSystem->Status = cim::NewStatus(cim::SystemStateInServiceN, cim::HealthOkN);
    dv->Bios = cim::NewBios();
    dv->Bios->Manufacturer = osx::BiosManufacturer;
    dv->Bios->Version = osx::BiosVersion;
    dv->Bios->ReleaseDate = osx::BiosReleaseDate;
    // Kept only when the host reports a power supply.
    auto psus = element::powersupply::NewDevicePowerSupplies(r);
    if (psus && !psus->Members.empty()) dv->Set("PowerSupplies", std::move(psus));
  }
  if (Error err = cim::LoadLocations()) logx::Error.Printf("Error loading locations:%v", err.Message());
  dv->Set("Location", cim::LocationFor(p.computeID, httpx::JoinURLAndURI(self, {cim::LocationURI})),
          device::Place::BeforeIndicatorLED);
  dv->Set("InformationStructure", informationStructure::New(r, std::string_view(devicePath)),
          device::Place::AfterChassisPackageType);
  if (tirn)
    dv->Set("ApplicationSettings", applicationSettings::New(r, devicePath), device::Place::AfterChassisPackageType);
  auto accounts = account::NewAccounts(r, false, false);
  accounts->AccountMap.clear();
  accounts->HiddenMap.clear();
  dv->Set("Accounts", std::move(accounts));
  if (!tirn) dv->Set("Adapters", network::adapter::NewAdapters(r, ".*", false));
  dv->Set("Files", file::New(r, "", false));
  if (!tirn) dv->Set("Ports", network::port::NewPorts(r, ".*", ".*", false));
  if (!tirn) dv->Set("Processors", processor::New(r, false));
  // The drives, from an inventory of this request's own (the builder
  // changes it); the access server has none.
  std::shared_ptr<medium::Media> media;
  std::shared_ptr<volume::Volumes> volumes;
  if (!tirn) {
    std::shared_ptr<das::Das> inventory = das::HostInventory(p.exs);
    media = medium::New(r, nullptr, inventory.get());
    const volume::Drives drives = volume::FromInventory(*inventory);
    volumes = volume::New(r, nullptr, &drives);
    dv->Set("Media", media);
    dv->Set("Volumes", volumes);
  }
  dv->Set("SystemClock", component::systemclock::New(r, httpx::JoinURIs({devicePath, "SystemClock"}), false));
  // The link only: the time of a read belongs to the resource's own answer,
  // and would change the device's tag every second.
  auto samples = telemetry::New(r, httpx::JoinURIs({devicePath, "Telemetry"}), {}, false);
  samples->LastAccessed.reset();
  dv->Set("Telemetry", std::move(samples));
  if (tirn) dv->Set("Jobs", job::New(r, false));
  // The search-engine resources exist while a connection does. The
  // inventory of managed devices shows passwords masked; the forms that show
  // no members get its link alone, without loading it. The alert targets
  // show their secrets masked.
  if (tirn && global::Elastic) {
    auto analytics = analytic::NewAnalytics(r, false);
    analytics->PublicOnly();
    dv->Set("Analytics", std::move(analytics));
    auto reports = report::NewReports(r, false);
    reports->PublicOnly();
    dv->Set("Reports", std::move(reports));
    std::shared_ptr<asset::Assets> assets;
    if (full) {
      assets = asset::NewAssets(r, false);
      assets->PublicOnly();
    } else {
      assets = asset::NewAssetsLink(self);
    }
    dv->Set("Assets", std::move(assets));
    auto notifications = notification::NewNotifications(r, true, false);
    notifications->PublicOnly();
    dv->Set("Notifications", std::move(notifications));
    auto policies = policy::NewPolicies(r, false);
    policies->PublicOnly();
    dv->Set("Policies", std::move(policies));
  }
  // The host's disk samples, linked to the drives and volumes of this
  // document (the compute node reads every disk: no filter).
  if (p.showPerformance && !tirn)
    dv->Set("Performance", performance::New(media.get(), nullptr, volumes.get(), self, false));
  return dv;
}

void Refuse404(http::ResponseWriter& w, const http::Request& r, const std::string& msg) {
  httpx::Refuse(w, r, 404, msg);
}

const device::Device& Dv(component::base::TreeCall& c) { return *c.Document<Context>().Devices->Members.front(); }

// The sub-routes behind the device; the access server has no processors,
// drives, performance samples, adapters or ports: a sub-route the device
// has no collection for answers the tree's 404.
std::vector<component::base::SubRoute> Routes() {
  using component::base::SubRoute;
  using component::base::TreeCall;
  const bool tirn = AccessServer();
  std::vector<SubRoute> routes{
      {"Files", false, true, [](TreeCall& c) { file::Handler(c.w, c.r); }},
      {"Telemetry", false, true, [](TreeCall& c) { telemetry::Handler(c.w, c.r); }},
      {"SystemClock", false, true, [](TreeCall& c) { component::systemclock::Handler(c.w, c.r); }},
      {cim::LocationURI, true, false,
       [](TreeCall& c) {
         component::base::ServeDeviceLocation(c, Dv(c).Has("Location"), Dv(c).Self.value_or(""));
       }},
      {"OperatingSystem", true, false,
       [](TreeCall& c) {
         const auto& os = Dv(c).OperatingSystem;
         component::base::ServeOperatingSystem(
             c, os,
             {.collection = "/Compute/",
              .allowed = os && os->HTTPInformationSchema ? os->HTTPInformationSchema->AllowedMethods()
                                                         : std::vector<std::string>{},
              .refused = DeviceMethods()->AllowedMethods(),
              .ownHeaders = true,
              .bareOptions = true});
       }},
      // A sub-resource the device does not carry answers before anything
      // is read.
      {"Performance", false, true,
       [](TreeCall& c) {
         auto samples = Dv(c).Find<performance::Performance>("Performance");
         if (!pkg().showPerformance || AccessServer() || !samples)
           return Refuse404(c.w, c.r, fmt::Sprintf("%s URI requested, but feature not enabled.", "Performance"));
         performance::Handler(samples, c.w, c.r, c.user);
       }},
      // The compute device carries no pools.
      {"Pools", false, false, [](TreeCall& c) { pool::Handler(nullptr, c.w, c.r); }},
      // The drives and volumes need the inventory alone, not the device.
      {"Media", false, false,
       [](TreeCall& c) {
         if (AccessServer()) return medium::Handler(nullptr, c.w, c.r, c.user, std::string(applicationSettings::kName));
         osx::WaitHostFacts();
         const auto inventory = das::HostInventory(pkg().exs);
         medium::Handler(medium::New(c.r, nullptr, inventory.get()), c.w, c.r, c.user, osx::Model);
       }},
  };
  routes.push_back({"PowerSupplies", true, false, [](TreeCall& c) {
                      auto psus = Dv(c).Find<element::powersupply::PowerSupplies>("PowerSupplies");
                      if (!psus) return Refuse404(c.w, c.r, "PowerSupplies Members is nil.");
                      element::powersupply::Handler(psus, c.w, c.r, nullptr, &pkg().exs);
                    }});
  routes.push_back({"Volumes", false, false, [](TreeCall& c) {
                      if (AccessServer())
                        return Refuse404(c.w, c.r, "Compute default route, no valid ID or component found in URI.");
                      // The drives as the device's Media merged them.
                      const auto inventory = das::HostInventory(pkg().exs);
                      if (c.svc.deviceType == global::DeviceComputeN &&
                          c.r.requestURI.find("/Compute/Devices/") != std::string::npos)
                        inventory->ConsolidateDuplicates();
                      const volume::Drives drives = volume::FromInventory(*inventory);
                      volume::Handler(volume::New(c.r, nullptr, &drives), c.w, c.r);
                    }});
  if (tirn) {
    routes.push_back({"Jobs", true, false, [](TreeCall& c) { job::JobsHandler(c.w, c.r, c.user); }});
    // The search-engine resources exist while a connection does.
    routes.push_back({"Analytics", false, true, [](TreeCall& c) {
                        if (!global::Elastic) return c.NotFound();
                        analytic::Handler(c.w, c.r, c.user);
                      }});
    routes.push_back({"Reports", false, true, [](TreeCall& c) {
                        if (!global::Elastic) return c.NotFound();
                        report::Handler(c.w, c.r, c.user);
                      }});
    return routes;
  }
  routes.push_back({"Adapters", false, true, [](TreeCall& c) { network::adapter::ServeRoute(c.w, c.r); }});
  routes.push_back({"Ports", false, true, [](TreeCall& c) { network::port::ServeRoute(c.w, c.r); }});
  routes.push_back({"Processors", false, true, [](TreeCall& c) { processor::Handler(c.w, c.r); }});
  return routes;
}

}  // namespace

const std::string& ComputeID() { return pkg().computeID; }

Context NewContext(http::Request& r) {
  Context ctx;
  ctx.Devices = device::NewDevices();
  ctx.Devices->ownDescription = "Array of Compute Devices";
  ctx.Devices->ownTitle = "Compute Devices";
  ctx.Devices->HTTPInformationSchema = component::base::ReadOnlyMethods();
  ctx.Devices->redfishDevice = netx::httpx::TreeMark(r);
  ctx.Devices->Self = httpx::JoinURLAndURI(httpx::ProtocolHostPort(r), {kRoot});
  global::URIComponents uc = global::URIComponentInfo(r, kRoot);
  const bool summary = uc.reqID.empty() && !uc.full;
  ctx.Devices->Members.push_back(GetCompute(r, summary, uc.full));
  return ctx;
}

void DoInit(const component::base::Service& svc) {
  Package& p = pkg();
  p.svc = svc;
  if (!ComputeType()) return;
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
  component::systemclock::DoInit(&p.exs);
  p.computeID = httpx::MakeID(osx::OSMachineID.empty() ? osx::OSHostname(exs) : osx::OSMachineID);
  p.instanceURI = httpx::JoinURIs({kRoot, p.computeID});
  // The routes of the sub-resources under the device. Every request builds
  // the tree afresh, so nothing is built here: a build runs every host tool
  // the tree reads (the drive inventory, the interfaces' settings), which
  // kept the servers from starting for as long. The clock and the telemetry
  // runner register as a build with registerRoutes would; the device's
  // Accounts and Jobs are registered under its URI (their collections
  // register only under a path that names them).
  component::systemclock::RegisterRoute(httpx::JoinURIs({p.instanceURI, "SystemClock"}));
  telemetry::RegisterRoute(httpx::JoinURIs({p.instanceURI, "Telemetry"}));
  account::RegisterRoutes(p.instanceURI);
  if (AccessServer()) job::RegisterRoutes(p.instanceURI);
  if (AccessServer()) {
    analytic::DoInit(exs);
    report::DoInit(exs);
    // A factory reset removes what the search-engine resources stored, in
    // this order: policies, analytics, reports.
    device::SetFactoryResetRemovers({policy::RemovePoliciesFR, analytic::RemoveAnalyticsFR, report::RemoveReportsFR});
    notification::DoInit();
    policy::DoInit();
    policy::policyengine::DoInit();
    if (global::Elastic) {
      notification::RegisterRoutes(p.instanceURI);
      policy::RegisterRoutes(p.instanceURI);
    }
  }
  if (AccessServer() && global::Elastic) {
    asset::DoInit();
    asset::RegisterRoutes(p.instanceURI);
  }
  if (!AccessServer()) {
    httpx::RegisterRoute(httpx::JoinURIs({p.instanceURI, "Adapters"}), network::adapter::RouteHandler(), true);
    httpx::RegisterRoute(httpx::JoinURIs({p.instanceURI, "Ports"}), network::port::RouteHandler(), true);
  }
}

void RegisterRoutes() {
  using component::base::Form;
  using component::base::TreeCall;
  component::base::RegisterTree({
      .root = kRoot,
      .top = "Compute",
      .name = "Compute",
      .methods = [](bool instance) { return instance ? DeviceMethods() : component::base::ReadOnlyMethods(); },
      .known = [](TreeCall& c) { return c.uc.reqID == pkg().computeID; },
      .document = [](TreeCall& c) { return std::make_shared<Context>(NewContext(c.r)); },
      // The tag covers the form a PUT is compared with: the schema parts and
      // the action inputs included.
      .text = [](TreeCall& c, Form f) {
        return device::DevicesText(c.r, c.Document<Context>().Devices, "Compute/Devices", c.instance, f == Form::Data, c.uc.full);
      },
      // A device action: FactoryReset (the access server's only one).
      .put = [](TreeCall& c) {
        global::ComputeDeviceProcessing.store(true);
        device::ServeAction(c.w, c.r, *c.Document<Context>().Devices->Members.front());
      },
      // The compute node's device takes no action.
      .putAllowed = [](TreeCall& c) { return c.instance && c.svc.deviceType != global::DeviceComputeN; },
      .putRefused = [](TreeCall&) { return component::base::ReadOnlyMethods()->AllowedMethods(); },
      .refused = [](TreeCall&) { return DeviceMethods()->AllowedMethods(); },
      .routes = Routes(),
      .defaultMessage = "Compute default route, no valid ID or component found in URI.",
  }, pkg().svc);
  informationStructure::RegisterRoutes(pkg().instanceURI);
  applicationSettings::RegisterRoutes(pkg().instanceURI);
}

}  // namespace veltrane::compute
