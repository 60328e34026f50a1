/*
 * Holds what the storage package is given at start-up and works out which enclosure a request
 * means. DoInit stores the settings, chooses the device's ID and builds the device tree once so
 * that its routes get registered. After that each request builds its own context, whose enclosure
 * list must be filled before an ID can be matched against it. Matching compares the ID from the
 * URI, with a suffix for a chosen slot, to each enclosure's ID, and may read missing pages from
 * the hardware. The tool paths are the one part of the shared state that changes under a lock.
 */
#include "storage/storage.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <mutex>
#include <thread>

#include "component/base/tree.h"
#include "global/context.h"
#include "global/devicetype.h"
#include "global/uri.h"
#include "informationStructure/informationstructure.h"
#include "component/base/resource.h"
#include "global/settings.h"
#include "libs/auth/gate.h"
#include "libs/logx/log.h"
#include "component/base/call.h"
#include "libs/netx/httpx/requestlog.h"
#include "libs/netx/httpx/transfer.h"
#include "medium/media.h"
#include "platform/json/record.h"
#include "libs/netx/httpx/route.h"
#include "libs/netx/httpx/writer.h"
#include "element/controller/bundle.h"
#include "zoneset/zoneset.h"
#include "libs/netx/httpx/uri.h"
#include "libs/osx/hostfacts.h"
#include "libs/osx/hostname.h"

namespace veltrane::storage {

namespace {


constexpr uint64_t kAssociationTargetPort = 1;
constexpr uint64_t kDesignatorNAA = 3;
constexpr uint64_t kNAAIEEERegistered = 5;

// What the storage package keeps: what DoInit was given (set before the
// servers start, only read afterwards) and the paths of the two helper
// tools, which may be replaced while it runs.
struct Package {
  component::base::Service treeService;
  logx::ExecSource execSource;
  bool showPerformance = false;
  // Stays empty unless DoInit runs for one of the three device types that call getTMQDeviceID.
  std::string tmqDeviceID;

  std::mutex toolMutex;
  std::string deviceIDTool = "/usr/bin/get_device_id";  // guarded by toolMutex
  std::string logBundleTool = "/usr/bin/prepare_logs";  // guarded by toolMutex
};
Package& pkg() {
  // Never deleted, so references handed out by Svc() and ExecSource() stay valid, also for the
  // detached build thread while the process exits.
  static auto* p = new Package();
  return *p;
}

// A missing item becomes the largest value, which equals none of the constants above, so an absent
// field can't pass for a match as a 0 might.
uint64_t valueOf(const scsi::spc::ItemRef& i) { return i ? i->Uint64() : UINT64_MAX; }

}  // namespace

const component::base::Service& Svc() { return pkg().treeService; }
const logx::ExecSource& ExecSource() { return pkg().execSource; }

// The pointer is borrowed from Devices and lives no longer than that member. It is null for an
// empty collection.
device::Device* Context::First() const {
  return Devices && !Devices->Members.empty() ? Devices->Members.front().get() : nullptr;
}

// Needs a runner and settings in svc, as both are dereferenced. The other packages get the exec
// source before the tree is built, because that build can already reach them.
void DoInit(const component::base::Service& svc) {
  pkg().treeService = svc;
  const logx::ExecSource& exs = *svc.runner;
  pkg().execSource = exs;
  pkg().showPerformance = svc.settings->performance;
  zoneset::DoInit(exs);
  medium::SetExecSource(exs);
  element::controller::SetExecSource(exs);
  std::string deviceID;
  // Clearing first keeps an ID from an earlier call from surviving a change of device type.
  pkg().tmqDeviceID.clear();
  switch (svc.deviceType) {
    case global::DeviceComputeN:
      deviceID = netx::httpx::MakeID(global::Ctx().host.OSMachineID.empty() ? osx::OSHostname(exs) : global::Ctx().host.OSMachineID);
      break;
    case global::DeviceZantheProxyN:
    case global::DeviceTIRNN:
      // There is no host name fallback here, unlike the compute node's case above.
      deviceID = global::Ctx().host.OSMachineID;
      break;
    case global::DeviceZantheEMIN:
    case global::DeviceTollenCrestN:
    case global::DeviceSaranthStorageBladeN:
      pkg().tmqDeviceID = getTMQDeviceID(exs).first;
      deviceID = pkg().tmqDeviceID;
      break;
    default:
      // Other types have stored their settings by now but build no tree.
      return;
  }
  // One build of the tree with route registration: the sub-resources it
  // reaches register their routes. Only the compute node's build reads
  // anything (the drive and enclosure inventory, through a row of host
  // tools): it runs beside the rest of start-up and the servers, and
  // requests under the tree wait for the routes it adds.
  std::string target = netx::httpx::JoinURIs({kDevicesURI, deviceID, "Full"});
  if (svc.deviceType != global::DeviceComputeN) {
    http::Request r = http::Request::Make("GET", target);
    (void)NewContext(r, true);
    return;
  }
  // Created before the thread starts, so the hold is in place when DoInit returns, however late
  // the thread gets to run.
  auto hold = std::make_shared<netx::httpx::RouteHold>(kDevicesURI);
  // Builds the tree beside start-up; requests for it wait on `hold`, not
  // on the thread, which ends when the build has registered its routes.
  std::thread([hold, target = std::move(target)] {
    // An exception leaving the thread's function would end the process. Catching it also lets
    // Release run after a failed build, so waiting requests go on.
    try {
      // The path names the host. When no enclosure has that ID, getSesDevices builds all of them,
      // and the ID and "Full" select the full form. The summary form skips the parts, and with
      // them their routes.
      http::Request r = http::Request::Make("GET", target);
      (void)NewContext(r, true);
    } catch (const std::exception& e) {
      logx::Error.Printf("Storage tree start-up build failed: %s", e.what());
    }
    hold->Release();
  }).detach();
}

// Gives an empty but non-null collection. It leaves sesEncs unset, so no enclosure can be matched
// against this context yet.
Context CollectionContext(const http::Request& r) {
  Context ctx;
  ctx.Devices = device::NewDevices();
  ctx.Devices->ownDescription = "Storage Devices collection.";
  ctx.Devices->ownTitle = "Storage Devices";
  ctx.Devices->HTTPInformationSchema = collectionHTTPInformationSchema();
  ctx.Devices->Self = netx::httpx::JoinURLAndURI(netx::httpx::ProtocolHostPort(r), {kDevicesURI});
  return ctx;
}

// DoInit passes true for registerRoutes, while the context of a served request passes false.
Context NewContext(http::Request& r, bool registerRoutes) {
  Context ctx = CollectionContext(r);
  // Only the compute node has enclosures attached; the other types list
  // none of their own.
  if (pkg().treeService.deviceType == global::DeviceComputeN) {
    ctx.Devices->Members = getSesDevices(r, ctx, registerRoutes);
  }
  return ctx;
}

// Returns the first enclosure whose ID equals the request's, or null. A "-A" or "-B" is dropped
// before comparing when the enclosure's own data confirms that module. For "abc" with SlotNumber=1
// the candidate is "abc-A", and it becomes "abc" if element 1 carries the connected SAS address.
// As a side effect inBandController is reset and perhaps set.
std::shared_ptr<enclosure::SesEnclosure> requestedSesEnclosure(http::Request& r, Context& ctx) {
  if (!ctx.sesEncs) return nullptr;
  ctx.inBandController.clear();
  const std::string reqID = component::base::RouteOf(r, kDevicesURI).reqID;
  const bool multiTenant = reqID.find("-A") != std::string::npos || reqID.find("-B") != std::string::npos;
  for (const auto& enc : *ctx.sesEncs) {
    if (!enc || !enc->SCSIEnclosureDevice) continue;
    scsi::Device& dev = *enc->SCSIEnclosureDevice;
    // The ID comes from the enclosure's pages, so one without an ID gets pages 0x00 and 0x01 read
    // now. This must precede taking p2 below, since it replaces the page set.
    if (enc->ID().empty()) {
      auto pages = std::make_shared<scsi::ses::Pages>();
      pages->DeviceHandle = dev.DeviceHandle;
      (void)pages->GetSesSupportedPages(&pkg().execSource, {0x00, 0x01});
      dev.Pages = std::move(pages);
    }
    // Made afresh for each enclosure, because the cut below may have shortened it for the one
    // before.
    std::string candidate = slotNumberCheck(r, reqID);
    // The enclosure's own SAS address names the I/O module the host is
    // connected through; the inventory reads no VPD pages of the enclosure.
    auto sasAddress = [&] {
      // Runs only once a suffix needs checking, as it can mean reading the device. The result
      // stays on the device for later use in this request.
      if (!dev.StandardInquiry) dev.StandardInquiry = scsi::spc::NewStandardInquiry(pkg().execSource, dev.DeviceHandle);
      if (!dev.StandardInquiry->VPDPages || !dev.StandardInquiry->VPDPages->StandardInquiryVPD83)
        dev.StandardInquiry->GetVPDPages(pkg().execSource, dev.DeviceHandle, {0x80, 0x83});
      return getSASAddress(dev.StandardInquiry.get());
    };
    const scsi::ses::Page02* p2 = dev.Pages ? dev.Pages->Page02.get() : nullptr;
    // Entry 0 is the overall element, so the modules start at index 1. A missing page or entry
    // gives an empty text, which matches nothing.
    auto esceDescription = [&](size_t i) -> std::string_view {
      return p2 && p2->ElementEsces.size() > i ? std::string_view(p2->ElementEsces[i].GetDescription())
                                               : std::string_view();
    };
    auto cut = [&] { candidate.resize(candidate.size() - 2); };
    if (candidate.find("-A") != std::string::npos) {
      // An ID that carries the suffix itself is checked by the module's name, while a suffix from
      // SlotNumber is checked by the connected address.
      if (multiTenant) {
        if (esceDescription(1).find("IOMA") != std::string_view::npos) cut();
      } else if (p2 && p2->ElementEsces.size() > 1) {
        const std::string sas = sasAddress();
        // An empty address would be found in every description, so it has to be ruled out first.
        if (!sas.empty() && esceDescription(1).find(sas) != std::string_view::npos) {
          ctx.inBandController = "IOMA";
          cut();
        }
      }
    }
    if (candidate.find("-B") != std::string::npos) {
      // With the suffix in the ID, element 1 is tested for B just as for A. With SlotNumber, B is
      // element 2.
      if (multiTenant) {
        if (esceDescription(1).find("IOMB") != std::string_view::npos) cut();
      } else if (p2 && p2->ElementEsces.size() > 2) {
        const std::string sas = sasAddress();
        if (!sas.empty() && esceDescription(2).find(sas) != std::string_view::npos) {
          ctx.inBandController = "IOMB";
          cut();
        }
      }
    }
    const std::string id = enc->ID();
    // An enclosure still without an ID must not match, or a request with no ID could select it.
    // MakeID brings the ID into the form used in URIs.
    if (!id.empty() && candidate == netx::httpx::MakeID(id)) return enc;
  }
  return nullptr;
}

// This is a full match, not a plain lookup: it can read pages and it resets ctx.inBandController.
bool reqDeviceIDIsID(http::Request& r, Context& ctx) {
  if (component::base::RouteOf(r, kDevicesURI).reqID.empty()) return false;
  // The fabric's storage blades are never listed here: only enclosures.
  return requestedSesEnclosure(r, ctx) != nullptr;
}

// The device returned is never null, so callers have to look at the error. With returnError false,
// a body that can't be read or parsed gives no error and no response, just the device as far as it
// was filled.
std::pair<device::DevicePtr, Error> getReqDevice(component::base::Call& c, bool returnError,
                                                 const device::Device* current) {
  auto dv = std::make_shared<device::Device>();
  if (current) dv->LinkKindsOf(*current);
  std::string body;
  if (Error err = netx::httpx::GetBodyFromRequest(c.w, c.r, body)) {
    if (returnError) {
      logx::Error.Print("Body was nil, or error getting body, on PUT/POST");
      return {dv, err};
    }
    // Drops whatever was read before the failure, so a partial body is not parsed.
    body.clear();
  }
  if (Error err = json::Unmarshal(body, *dv)) {
    if (!returnError) return {dv, Error()};
    const std::string msg = "Error calling Unmarshal (invalid JSON) on body for Device:" + netx::httpx::BodyEcho(body);
    logx::Error.Print(msg);
    // The response is written here, and the error returned tells the caller not to write another.
    netx::httpx::Page400HandlerFuncWithMessage(c.w, c.r, msg);
    return {dv, err};
  }
  return {dv, Error()};
}

void SetLogBundleTool(std::string path) {
  std::lock_guard lock(pkg().toolMutex);
  pkg().logBundleTool = std::move(path);
}

std::string LogBundleTool() {
  std::lock_guard lock(pkg().toolMutex);
  // The copy is made while the lock is held, so the caller's string is unaffected when
  // SetLogBundleTool replaces the path.
  return pkg().logBundleTool;
}

std::string TMQDeviceID() { return pkg().tmqDeviceID; }
bool ShowPerformance() { return pkg().showPerformance; }

void SetDeviceIDTool(std::string path) {
  std::lock_guard lock(pkg().toolMutex);
  pkg().deviceIDTool = std::move(path);
}

std::string DeviceIDTool() {
  std::lock_guard lock(pkg().toolMutex);
  return pkg().deviceIDTool;
}

// Tries the tool, then the machine ID, then the host name, and takes the first that is not empty.
// The returned error is always empty: failures are just logged.
std::pair<std::string, Error> getTMQDeviceID(const logx::ExecSource& execSource) {
  const std::string tool = DeviceIDTool();
  std::string out;
  // Two device types skip the tool and start with the machine ID.
  if (global::DeviceType != global::DeviceZantheEMIN && global::DeviceType != global::DeviceTollenCrestN) {
    std::error_code ec;
    if (!std::filesystem::exists(tool, ec)) {
      // When the file is simply absent, exists() returns false with no error code, so the text is
      // supplied here.
      logx::Error.Printf("error locating %s, error %+v", tool,
                         ec ? ec.message() : std::string("no such file or directory"));
    } else {
      std::string errOut;
      auto [o, err] = execSource.LoggedExec({tool}, {.stderrOut = &errOut});
      if (err.ReturnCode != 0 || o.empty())
        logx::Error.Printf("error calling %s, error %+v", tool, errOut.empty() ? err.Stderr : errOut);
      out = std::move(o);  // also from a tool that failed, when it printed one
    }
  }
  if (out.empty() && !global::Ctx().host.OSMachineID.empty()) {
    logx::Error.Printf("ID could not be got using %+v, reverting to OSMachineID", tool);
    out = global::Ctx().host.OSMachineID;
  }
  if (out.empty()) {
    logx::Error.Printf("ID could not be got using %+v, reverting to OSHostname", tool);
    out = osx::OSHostname(execSource);
  }
  return {netx::httpx::MakeID(out), Error()};
}

// Turns a slot number into an ID suffix: "abc" with SlotNumber=1 gives "abc-A", with 2 "abc-B",
// and other values add nothing. The exact spelling "SlotNumber" must be present with a value,
// though the loop then accepts any letter case.
std::string slotNumberCheck(const http::Request& r, std::string reqID) {
  const auto& q = r.Query();
  auto exact = q.find("SlotNumber");
  if (exact == q.end() || exact->second.empty() || exact->second.front().empty()) return reqID;
  for (const auto& [key, values] : q) {
    std::string lower = key;
    // The unsigned char parameter matters, since tolower is undefined for negative char values.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower != "slotnumber" || values.empty()) continue;
    if (values.front() == "1") reqID += "-A";
    if (values.front() == "2") reqID += "-B";
  }
  return reqID;
}

// Gives the NAA address of the target port, or "" when there is none. If several designators
// qualify, the last one wins.
std::string getSASAddress(const scsi::spc::StandardInquiry* inquiry) {
  if (!inquiry || !inquiry->VPDPages || !inquiry->VPDPages->StandardInquiryVPD83) return {};
  std::string sas;
  for (const auto& d : inquiry->VPDPages->StandardInquiryVPD83->DesignationDescriptors) {
    if (valueOf(d.Association) == kAssociationTargetPort && valueOf(d.DesignatorType) == kDesignatorNAA &&
        valueOf(d.Naa) == kNAAIEEERegistered && d.NaaSpecificData) {
      sas = d.NaaSpecificData->Hex();
      // Upper case, because requestedSesEnclosure searches for it in element descriptions with a
      // case-sensitive find. ConnectedAddress uses lower case instead, so the two results can't be
      // compared directly.
      std::transform(sas.begin(), sas.end(), sas.begin(), [](unsigned char c) { return std::toupper(c); });
    }
  }
  return sas;
}

// True just for the plain collection: an ID or "Full" in the path selects the full form, which
// reads more pages.
bool returnSummary(http::Request& r) {
  component::base::Route u = component::base::RouteOf(r, kDevicesURI);
  return u.reqID.empty() && !u.full;
}

std::string cntxtDevicePath(const http::Request& r) {
  return r.rawQuery.empty() ? r.path : r.path + "?" + r.rawQuery;
}

std::shared_ptr<schema::HTTPInformationSchema> collectionHTTPInformationSchema() { return component::base::ReadOnlyMethods(); }

std::shared_ptr<schema::HTTPInformationSchema> instanceHTTPInformationSchema() {
  // Built once and shared by each device, so a change made through one pointer would show in all
  // of them. The lists are positional, in the order of the methods named at the line ends.
  static const auto m = schema::NewHTTPInformationSchema(
      {403, 405, 429}, {}, {200, 304, 401, 403, 404, 429}, {}, {200, 401, 403, 404, 429}, {},  // DELETE GET HEAD
      {200, 403, 404, 429}, {}, {403, 405, 429}, {},                                            // OPTIONS POST
      {200, 202, 400, 401, 403, 404, 409, 412, 428, 429}, {});                                  // PUT
  return m;
}

}  // namespace veltrane::storage
