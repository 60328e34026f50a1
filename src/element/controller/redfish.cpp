#include "element/controller/redfish.h"

#include "global/escredentials.h"
#include "global/settings.h"
#include "libs/logx/log.h"
#include "component/base/call.h"
#include "libs/redfishclient/redfishclient.h"

namespace veltrane::element::controller {

namespace {

bool ProxiedPut(http::Request& r) { return component::base::FactsOf(r).proxied && r.method == "PUT"; }

}  // namespace

bool setRedfishIOMIndicatorLED(http::ResponseWriter& w, http::Request& r, std::string_view moduleID,
                               int64_t ledState) {
  if (!ProxiedPut(r)) return false;
  bool ok = false;
  redfishclient::RedfishGuard(w, r, [&] {
    ok = redfishclient::SetRedfishChassisLocate(global::RedfishCredentials(), r, moduleID, ledState, "IOM");
  });
  return ok;
}

Error setRedfishControllerReboot(http::ResponseWriter& w, http::Request& r, std::string_view moduleID) {
  if (!ProxiedPut(r)) {
    constexpr const char* kInvalid = "Controller: Invalid Device Type or Invalid Method";
    logx::Warning.Print(kInvalid);
    return Error(kInvalid);
  }
  Error result;
  const bool guarded = redfishclient::RedfishGuard(w, r, [&] {
    const std::string address = redfishclient::RedfishAddress(r);
    logx::Debug.Print("Build Enclosure Chassis URI...");
    const std::string url = redfishclient::RedfishURL(address, {"Chassis", moduleID, "Actions", "Chassis.Reset"});
    redfishclient::RedfishReply rep =
        redfishclient::setRedfishPostRequest(global::RedfishCredentials(), url, address, "");
    if (!rep.Failed()) return;
    const std::string reason = rep.Reason();
    logx::Warning.Printf("Enclosure: %+v", reason);
    result = Error("Enclosure: " + reason);
  });
  if (!guarded) return Error("Enclosure: the reset failed");
  return result;
}

}  // namespace veltrane::element::controller
