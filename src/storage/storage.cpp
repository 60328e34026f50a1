#include "storage/storage.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <mutex>

#include "global/devicetype.h"
#include "global/uri.h"
#include "informationStructure/informationstructure.h"
#include "libs/logx/log.h"
#include "libs/netx/httpx/route.h"
#include "libs/netx/httpx/writer.h"
#include "storage/zoneset/zoneset.h"
#include "libs/netx/httpx/uri.h"
#include "libs/osx/hostfacts.h"
#include "libs/osx/hostname.h"

namespace veltrane::storage {

namespace {

std::mutex toolMutex;
std::string& toolPath() {
  static std::string p = "/usr/bin/get_device_id";
  return p;
}

constexpr uint64_t kAssociationTargetPort = 1;
constexpr uint64_t kDesignatorNAA = 3;
constexpr uint64_t kNAAIEEERegistered = 5;

// Set once by DoInit, before the servers start; only read afterwards.
logx::ExecSource execSource;
bool showPerformance = false;
std::string tmqDeviceID;

uint64_t valueOf(const scsi::spc::ItemRef& i) { return i ? i->Uint64() : UINT64_MAX; }

}  // namespace

void DoInit(const logx::ExecSource& exs, bool performance) {
  execSource = exs;
  showPerformance = performance;
  zoneset::DoInit(exs);
  switch (global::DeviceType) {
    case global::DeviceZantheEMIN:
    case global::DeviceTollenCrestN:
    case global::DeviceSaranthStorageBladeN:
      tmqDeviceID = getTMQDeviceID(exs).first;
      break;
    default:
      tmqDeviceID.clear();
      break;
  }
}

void RegisterRoutes() {
  netx::httpx::RegisterRoute("/Storage/", [](http::ResponseWriter& w, http::Request& r) {
    netx::httpx::Page403HandlerFunc(w, r);
  }, true);
  informationStructure::RegisterRoutes(netx::httpx::JoinURIs({kDevicesURI, std::string_view(tmqDeviceID)}));
}

std::string TMQDeviceID() { return tmqDeviceID; }
bool ShowPerformance() { return showPerformance; }

void SetDeviceIDTool(std::string path) {
  std::lock_guard lock(toolMutex);
  toolPath() = std::move(path);
}

std::string DeviceIDTool() {
  std::lock_guard lock(toolMutex);
  return toolPath();
}

std::pair<std::string, Error> getTMQDeviceID(const logx::ExecSource& execSource) {
  const std::string tool = DeviceIDTool();
  std::string out;
  if (global::DeviceType != global::DeviceZantheEMIN && global::DeviceType != global::DeviceTollenCrestN) {
    std::error_code ec;
    if (!std::filesystem::exists(tool, ec)) {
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
  if (out.empty() && !osx::OSMachineID.empty()) {
    logx::Error.Printf("ID could not be got using %+v, reverting to OSMachineID", tool);
    out = osx::OSMachineID;
  }
  if (out.empty()) {
    logx::Error.Printf("ID could not be got using %+v, reverting to OSHostname", tool);
    out = osx::OSHostname(execSource);
  }
  return {netx::httpx::MakeID(out), Error()};
}

std::string slotNumberCheck(const http::Request& r, std::string reqID) {
  const auto& q = r.Query();
  auto exact = q.find("SlotNumber");
  if (exact == q.end() || exact->second.empty() || exact->second.front().empty()) return reqID;
  for (const auto& [key, values] : q) {
    std::string lower = key;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower != "slotnumber" || values.empty()) continue;
    if (values.front() == "1") reqID += "-A";
    if (values.front() == "2") reqID += "-B";
  }
  return reqID;
}

std::string getSASAddress(const scsi::spc::StandardInquiry* inquiry) {
  if (!inquiry || !inquiry->VPDPages || !inquiry->VPDPages->StandardInquiryVPD83) return {};
  std::string sas;
  for (const auto& d : inquiry->VPDPages->StandardInquiryVPD83->DesignationDescriptors) {
    if (valueOf(d.Association) == kAssociationTargetPort && valueOf(d.DesignatorType) == kDesignatorNAA &&
        valueOf(d.Naa) == kNAAIEEERegistered && d.NaaSpecificData) {
      sas = d.NaaSpecificData->Hex();
      std::transform(sas.begin(), sas.end(), sas.begin(), [](unsigned char c) { return std::toupper(c); });
    }
  }
  return sas;
}

bool returnSummary(http::Request& r) {
  global::URIComponents u = global::URIComponentInfo(r, kDevicesURI);
  return u.reqID.empty() && !u.full;
}

std::string cntxtDevicePath(const http::Request& r) {
  return r.rawQuery.empty() ? r.path : r.path + "?" + r.rawQuery;
}

std::shared_ptr<schema::HTTPInformationSchema> collectionHTTPInformationSchema() {
  static const auto m = schema::NewHTTPInformationSchema(
      {403, 405, 429}, {}, {200, 304, 401, 403, 404, 429}, {}, {200, 401, 403, 404, 429}, {},  // DELETE GET HEAD
      {200, 403, 404, 429}, {}, {403, 405, 429}, {}, {403, 405, 429}, {});                      // OPTIONS POST PUT
  return m;
}

std::shared_ptr<schema::HTTPInformationSchema> instanceHTTPInformationSchema() {
  static const auto m = schema::NewHTTPInformationSchema(
      {403, 405, 429}, {}, {200, 304, 401, 403, 404, 429}, {}, {200, 401, 403, 404, 429}, {},  // DELETE GET HEAD
      {200, 403, 404, 429}, {}, {403, 405, 429}, {},                                            // OPTIONS POST
      {200, 202, 400, 401, 403, 404, 409, 412, 428, 429}, {});                                  // PUT
  return m;
}

}  // namespace veltrane::storage
