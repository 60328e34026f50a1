#include "element/controller/redfish.h"

#include "global/settings.h"
#include "libs/logx/log.h"
#include "libs/netx/httpx/redfish.h"

namespace veltrane::element::controller {

namespace httpx = netx::httpx;

namespace {

bool ProxiedPut(http::Request& r) { return global::IsRedfishDevice(r) && r.method == "PUT"; }

}  // namespace

bool setRedfishIOMIndicatorLED(http::ResponseWriter& w, http::Request& r, std::string_view moduleID,
                               int64_t ledState) {
  if (!ProxiedPut(r)) return false;
  bool ok = false;
  httpx::RedfishGuard(w, r, [&] { ok = httpx::SetRedfishChassisLocate(r, moduleID, ledState, "IOM"); });
  return ok;
}

Error setRedfishControllerReboot(http::ResponseWriter& w, http::Request& r, std::string_view moduleID) {
  if (!ProxiedPut(r)) {
    constexpr const char* kInvalid = "Controller: Invalid Device Type or Invalid Method";
    logx::Warning.Print(kInvalid);
    return Error(kInvalid);
  }
  Error result;
  const bool guarded = httpx::RedfishGuard(w, r, [&] {
    const std::string address = httpx::RedfishAddress(r);
    logx::Debug.Print("Build Enclosure Chassis URI...");
    const std::string url = httpx::RedfishURL(address, {"Chassis", moduleID, "Actions", "Chassis.Reset"});
    httpx::RedfishReply rep = httpx::setRedfishPostRequest(r, url, address, "");
    if (!rep.Failed()) return;
    const std::string reason = rep.Reason();
    logx::Warning.Printf("Enclosure: %+v", reason);
    result = Error("Enclosure: " + reason);
  });
  if (!guarded) return Error("Enclosure: the reset failed");
  return result;
}

}  // namespace veltrane::element::controller
