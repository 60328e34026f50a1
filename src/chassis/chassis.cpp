// The chassis tree's build: the device ID, the enclosure read over the
// enclosure manager's socket and the device document made from its pages.
#include "chassis/chassis.h"

#include <filesystem>
#include <mutex>

#include "component/base/call.h"
#include "account/resource.h"
#include "chassis/internal.h"
#include "component/base/resource.h"
#include "component/base/tree.h"
#include "component/systemclock/systemclock.h"
#include "file/files.h"
#include "global/context.h"
#include "global/devicetype.h"
#include "global/settings.h"
#include "global/uri.h"
#include "job/jobs.h"
#include "libs/auth/gate.h"
#include "libs/cim/location.h"
#include "libs/logx/log.h"
#include "libs/netx/httpx/route.h"
#include "libs/netx/httpx/uri.h"
#include "libs/netx/httpx/writer.h"
#include "libs/osx/hostfacts.h"
#include "libs/osx/hostname.h"
#include "libs/scsi/ses/pages.h"
#include "network/adapter/adapter.h"
#include "network/port/port.h"
#include "platform/fmt/fmt.h"

namespace veltrane::chassis {

namespace httpx = netx::httpx;
namespace ses = scsi::ses;

namespace {

// Each request gets a freshly built device document, made from pages read live from the enclosure.
// NewContext calls getFabricEnclosures, which reads the pages, turns them into an identity and a
// status, lets the parts list fill the sub-collections, and last gathers the links of unhealthy
// elements. Device ID, parts list, runner and tool paths sit in the one Package object behind
// pkg(). DoInit must run before RegisterRoutes or NewContext, because both read what it stores
// there.
constexpr std::string_view kSocketDetail = "Error with socket call; enclosure manager likely not running";
constexpr int64_t kHealthOK = 5;
constexpr int64_t kHealthNotInstalled = 65536;
constexpr int64_t kHealthNotAvailable = 65537;
constexpr int64_t kHealthSlotDisabled = 65539;

// Keys come out in sorted order because std::map iterates that way, so {pid: X, vid: Y} gives
// "map[pid:X vid:Y]" and an empty map gives "map[]".
std::string MapText(const std::map<std::string, std::string>& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    out += (first ? "" : " ") + k + ":" + v;
    first = false;
  }
  return out + "]";
}

// The first health value of a member's status; none gives OK.
int64_t FirstHealth(const cim::Status* status) {
  // Only the front entry counts; a missing status, list, entry or ID falls through to 5, so an
  // element without health data is not reported as unhealthy.
  if (!status || status->Health.empty() || !status->Health.front() || !status->Health.front()->ID) return kHealthOK;
  return *status->Health.front()->ID;
}

}  // namespace

// The object is allocated once on first use and never deleted, so references handed out from it,
// such as DeviceID(), stay valid until the process ends.
Package& pkg() {
  static Package* p = new Package();
  return *p;
}

// Returns a copy made under the lock, so a later SetDeviceIDTool cannot change the string while
// the caller uses it.
std::string DeviceIDToolPath() {
  std::lock_guard lock(pkg().toolMutex);
  return pkg().deviceIDTool;
}
std::string PrepareLogsToolPath() {
  std::lock_guard lock(pkg().toolMutex);
  return pkg().prepareLogsTool;
}
void SetDeviceIDTool(std::string path) {
  std::lock_guard lock(pkg().toolMutex);
  pkg().deviceIDTool = std::move(path);
}
void SetPrepareLogsTool(std::string path) {
  std::lock_guard lock(pkg().toolMutex);
  pkg().prepareLogsTool = std::move(path);
}

const std::string& DeviceID() { return pkg().deviceID; }

std::shared_ptr<schema::HTTPInformationSchema> collectionHTTPInformationSchema() { return component::base::ReadOnlyMethods(); }

// The status lists go in pairs, each method's codes followed by an empty list, in the order
// DELETE, GET, HEAD, OPTIONS, POST, PUT. PUT is the writing method here, while POST and DELETE
// list 405. Swapping two lists would still compile and document the wrong method.
std::shared_ptr<schema::HTTPInformationSchema> instanceHTTPInformationSchema() {
  return schema::NewHTTPInformationSchema(
      {403, 405, 429}, {}, {200, 304, 401, 403, 404, 429}, {}, {200, 401, 403, 404, 429}, {},  // DELETE GET HEAD
      {200, 403, 404, 429}, {}, {403, 405, 429}, {},                                            // OPTIONS POST
      {200, 202, 400, 401, 403, 404, 412, 428, 429}, {});                                       // PUT
}

// Differs from the device's own schema in that POST takes the writing role with 202 and 409, and
// PUT lists 405.
std::shared_ptr<schema::HTTPInformationSchema> operatingSystemHTTPInformationSchema() {
  return schema::NewHTTPInformationSchema(
      {403, 405, 429}, {}, {200, 304, 401, 403, 404, 429}, {}, {200, 401, 403, 404, 429}, {},  // DELETE GET HEAD
      {200, 403, 404, 429}, {}, {202, 400, 401, 403, 404, 409, 429}, {},                        // OPTIONS POST
      {403, 405, 429}, {});                                                                     // PUT
}

std::pair<std::string, Error> getFabricEnclosuresID(const logx::ExecSource& exs) {
  const std::string tool = DeviceIDToolPath();
  std::string out;
  std::error_code ec;
  // The overload with an error code does not throw. For a file that is simply absent it leaves ec
  // clear, so the message text is then made up by hand.
  if (!std::filesystem::exists(tool, ec)) {
    logx::Error.Printf("Error locating %s, error %+v", tool,
                       ec ? ec.message() : "stat " + tool + ": no such file or directory");
  } else {
    auto [o, err] = exs.LoggedExec({tool});
    if (err.ReturnCode != 0 || o.empty()) logx::Error.Printf("Error calling %s, error %+v", tool, err.Stderr);
    out = std::move(o);  // a tool that failed but printed an ID still names the device
  }
  // The fallbacks run on empty output, not on the return code. A tool that exits with 1 but prints
  // "abc" yields "abc"; one that prints nothing yields the machine ID, or the host name when that
  // is empty too.
  if (out.empty() && !global::Ctx().host.OSMachineID.empty()) {
    logx::Error.Printf("ID could not be set using %+v, reverting to OSMachineID", tool);
    out = global::Ctx().host.OSMachineID;
  }
  if (out.empty()) {
    logx::Error.Printf("ID could not be set using %+v, reverting to OSHostname", tool);
    out = osx::OSHostname(exs);
  }
  // Whichever source won passes through MakeID, since the result becomes a path segment in the
  // device's links.
  return {httpx::MakeID(out), Error()};
}

// True only for a request that names no device and does not ask for the full form;
// getFabricEnclosures then skips the indicator and the unhealthy-element details.
bool returnSummary(http::Request& r) {
  component::base::Route uc = component::base::RouteOf(r, kDevicesURI);
  return uc.reqID.empty() && !uc.full;
}

std::shared_ptr<fabric::Enclosure> requestedFabricEnclosure(http::Request& r, const Context& ctx) {
  // The collection must already be stored in ctx, otherwise the result is null just as for an
  // unknown ID. A request without an ID also gives null, so callers cannot tell these cases apart.
  if (!ctx.fabricEnclosures) return nullptr;
  const std::string reqID = component::base::RouteOf(r, kDevicesURI).reqID;
  if (reqID.empty()) return nullptr;
  for (const auto& m : ctx.fabricEnclosures->Members)
    if (m && m->Base && m->Base->ID && *m->Base->ID == reqID) return m;
  return nullptr;
}

bool reqDeviceIDIsID(http::Request& r, const Context& ctx) {
  return !component::base::RouteOf(r, kDevicesURI).reqID.empty() && requestedFabricEnclosure(r, ctx) != nullptr;
}

namespace {

// The enclosure's identity from its configuration and descriptor pages.
struct Identity {
  std::string model, manufacturer, serial, firmware;
  int64_t health = kHealthNotAvailable;
};

// Sources are applied from weakest to strongest. Page 01 gives model, manufacturer and firmware, a
// customer version replaces the firmware, and the parsed enclosure descriptor replaces
// manufacturer and model and supplies the serial, which has no other source.
Identity ReadIdentity(const ses::Pages& pages, bool readFailed) {
  Identity id;
  // front() below needs at least one descriptor. Returning here leaves all texts empty and health
  // at 65537, the default of the struct.
  if (!pages.Page01 || pages.Page01->EnclosureDescriptors.empty()) {
    logx::Error.Print("Some or all SES page information not available.");
    return id;
  }
  const ses::EnclosureDescriptor& d = pages.Page01->EnclosureDescriptors.front();
  if (d.ProductIdentification) id.model = d.ProductIdentification->String();
  if (d.EnclosureVendorIdentification) id.manufacturer = d.EnclosureVendorIdentification->String();
  if (d.ProductRevisionLevel) id.firmware = d.ProductRevisionLevel->String();
  if (auto customer = global::CustomerFwVersion()) id.firmware = *customer;
  auto [info, err] = pages.TmqDescriptorParsing(ses::SesElementCodeEnclosure, 0);
  logx::Debug.Printf("encInfo:%+v, %+v", info ? MapText(*info) : std::string("map[]"),
                     err ? err.Message() : std::string("<nil>"));
  // An error is only logged; whatever entries were parsed are still used below.
  if (err) logx::Warning.Printf("Error processing enclosure information:%+v", err.Message());
  if (info) {
    if (auto it = info->find("l10sn"); it != info->end()) id.serial = it->second;
    if (auto it = info->find("vid"); it != info->end()) id.manufacturer = it->second;
    if (auto it = info->find("pid"); it != info->end()) id.model = it->second;
  }
  // After a failed read the status page is not consulted, so the health cannot contradict the "not
  // available" state set by the caller.
  id.health = readFailed ? kHealthNotAvailable : ses::EnclosureStatusAsCimHealth(pages.Page02.get());
  return id;
}

// Identify bit of the first individual enclosure element: 2 (Lit) or 4 (Off).
int64_t IndicatorState(const ses::Pages& pages) {
  // Index 1 is read, so at least two entries are required; a page with one entry or none reports 4
  // (Off).
  if (!pages.Page02 || pages.Page02->ElementEnclosures.size() < 2) return 4;
  return pages.Page02->ElementEnclosures[1].GetIdent() != 0 ? 2 : 4;
}

}  // namespace

// The links of the unhealthy members of an element collection.
void AppendUnhealthy(std::vector<std::string>& details, const std::vector<ElementHealth>& members, bool slots) {
  for (const ElementHealth& m : members) {
    const int64_t h = FirstHealth(m.status);
    if (h == kHealthOK) continue;
    // An empty or disabled bay is a normal condition for slots, but the same values on a fan or
    // power supply are reported.
    if (slots && (h == kHealthNotInstalled || h == kHealthSlotDisabled)) continue;
    // self points to an optional link, hence the two checks and the double dereference; a member
    // without a link is left out.
    if (m.self && *m.self) details.push_back(**m.self);
  }
}

std::vector<device::DevicePtr> getFabricEnclosures(http::Request& r, Context& ctx, bool registerRoutes) {
  const Package& p = pkg();
  const std::string& id = p.deviceID;
  std::vector<device::DevicePtr> out;
  // Must be stored before requestedFabricEnclosure runs below, because that function searches
  // ctx.fabricEnclosures.
  ctx.fabricEnclosures = fabric::NewEnclosures(r, kDevicesURI, id);

  const bool summary = returnSummary(r);
  if (auto one = requestedFabricEnclosure(r, ctx))
    logx::Debug.Printf("Single Enclosure requested; ID:%v", component::base::RouteOf(r, kDevicesURI).reqID);
  const std::string devicePath = httpx::JoinURIs({kDevicesURI, id});
  for (const auto& member : ctx.fabricEnclosures->Members) {
    const std::string self = httpx::JoinURLAndURI(httpx::ProtocolHostPort(r), {devicePath});

    auto scsiDevice = std::make_shared<scsi::Device>();
    scsiDevice->DeviceHandle = std::string(kEnclosureHandle);
    scsiDevice->Pages = std::make_shared<ses::Pages>();
    auto enc = std::make_shared<enclosure::SesEnclosure>();
    enc->SCSIEnclosureDevice = scsiDevice;
    // The member shares ownership of the enclosure, so the page data read below stays reachable
    // for the route handlers after this loop ends.
    member->SesEnclosure = enc;
    ses::Pages& pages = *scsiDevice->Pages;

    // The transport is selected before the read on the next line, which depends on it.
    ses::Implementation.store(ses::Socket);
    const Error readErr = pages.GetSesSupportedPages(&p.exs, {});
    std::vector<std::string> details;
    cim::SystemStateN state = cim::SystemStateInServiceN;
    // A failed read does not stop the build. The device still appears, with its state marked not
    // available and the socket message as its first detail.
    if (readErr) {
      state = cim::SystemStateNotAvailableN;
      details.emplace_back(kSocketDetail);
    }
    const Identity ident = ReadIdentity(pages, static_cast<bool>(readErr));

    device::DevicePtr dv = device::New({}, {});
    dv->ownDescription = "Fabric Enclosure Device instance.";
    dv->ownTitle = "Fabric Enclosure Device instance.";
    dv->HTTPInformationSchema = instanceHTTPInformationSchema();
    dv->Self = self;
    dv->SystemType = global::NewSystemType(global::SystemTypeChassisN);
    dv->Name = osx::OSHostname(p.exs);
    dv->offered.Name = true;
    dv->offered.Reboot = true;
    dv->offered.FactoryReset = true;
    dv->offered.FirmwareActivate = true;
    dv->ID = id;
    dv->Model = ident.model;
    dv->Manufacturer = ident.manufacturer;
    dv->SerialNumber = ident.serial;
    dv->Capabilities = cim::NewCapabilities({cim::NewCapability(29), cim::NewCapability(31)});
    dv->OperatingSystem =
        cim::NewOperatingSystem(httpx::JoinURLAndURI(self, {"OperatingSystem"}), "Vendor Firmware", ident.firmware,
                                "Dedicated", true);
    dv->OperatingSystem->HTTPInformationSchema = operatingSystemHTTPInformationSchema();
    dv->Status = cim::NewStatus(state, ident.health);
    dv->IPAddresses = device::NewIPAddresses(global::HostIPCopy());
    // The part names are handed over in list order before Fill sets any of them, so the order of
    // MakeParts matters here.
    dv->Order(component::base::Names(Parts()));
    if (!summary) dv->IndicatorLED = cim::NewIndicatorLed(IndicatorState(pages), false);
    // Build holds references to the document, the request and the enclosure, so it must not
    // outlive this loop pass.
    Build b{.dv = *dv, .r = r, .self = self, .enc = *enc, .registerRoutes = registerRoutes};
    component::base::Fill(Parts(), b, summary);
    // Has to follow Fill, since it looks up the collections that Fill has set on the document.
    if (!summary) AppendUnhealthyElements(*dv, details);
    // Keeps Details from being empty: a healthy device, or a summary after a good read, reports
    // the single entry "None".
    if (details.empty()) details.emplace_back("None");
    dv->Status->Details = std::move(details);
    // The enclosure member points to the same status record as the device, so a later change
    // through one shows in the other.
    member->Base->Status = dv->Status;
    out.push_back(std::move(dv));
  }
  return out;
}

// getFabricEnclosures fills ctx twice over: it stores the enclosure collection through the
// reference and returns the devices, which are moved into Devices here.
Context NewContext(http::Request& r, bool registerRoutes) {
  Context ctx;
  ctx.Devices = device::NewDevices();
  ctx.Devices->ownDescription = "Array of Chassis Devices";
  ctx.Devices->ownTitle = "Chassis Devices";
  ctx.Devices->HTTPInformationSchema = collectionHTTPInformationSchema();
  ctx.Devices->Self = httpx::JoinURLAndURI(httpx::ProtocolHostPort(r), {kDevicesURI});
  for (auto& dv : getFabricEnclosures(r, ctx, registerRoutes)) ctx.Devices->Members.push_back(std::move(dv));
  return ctx;
}

// The service and its runner are stored for each device type, but other types return before an ID
// or parts exist, leaving DeviceID() and Parts() empty.
void DoInit(const component::base::Service& svc) {
  Package& p = pkg();
  p.svc = svc;
  const logx::ExecSource& exs = *svc.runner;
  p.exs = exs;
  if (svc.deviceType != global::DeviceSaranthBMCBladeN) return;
  network::port::DoInit(exs);
  p.deviceID = getFabricEnclosuresID(exs).first;
  p.instanceURI = httpx::JoinURIs({kDevicesURI, p.deviceID});
  // Needs the device ID set above: building the clock part calls ClockLink(), which puts the ID
  // into a link that its route handler keeps.
  p.parts = MakeParts();
  ses::Implementation.store(ses::Socket);
}

// Call after DoInit, since DevicesTree() copies the device ID and builds its sub-routes from
// Parts().
void RegisterRoutes() { component::base::RegisterTree(DevicesTree(), pkg().svc); }

}  // namespace veltrane::chassis
