/*
 * Changes a module of a proxied enclosure through its Redfish service. Both actions refuse
 * anything but a proxied PUT, then make the remote call in a lambda under the guard and carry its
 * outcome out through a captured local.
 */
#include "element/controller/redfish.h"

#include "global/escredentials.h"
#include "global/settings.h"
#include "libs/logx/log.h"
#include "component/base/call.h"
#include "libs/redfishclient/redfishclient.h"

namespace veltrane::element::controller {

namespace {

bool ProxiedPut(const component::base::Call& c) { return c.facts.proxied && c.r.method == "PUT"; }

}  // namespace

bool setRedfishIOMIndicatorLED(component::base::Call& c, std::string_view moduleID, int64_t ledState) {
  if (!ProxiedPut(c)) return false;
  // Stays false when a failure escapes the lambda before the assignment, so the caller sees the
  // change as not made.
  bool ok = false;
  redfishclient::RedfishGuard(c.w, c.r, [&] {
    ok = redfishclient::SetRedfishChassisLocate(global::RedfishCredentials(), c.r, moduleID, ledState, "IOM");
  });
  return ok;
}

Error setRedfishControllerReboot(component::base::Call& c, std::string_view moduleID) {
  if (!ProxiedPut(c)) {
    constexpr const char* kInvalid = "Controller: Invalid Device Type or Invalid Method";
    logx::Warning.Print(kInvalid);
    return Error(kInvalid);
  }
  Error result;
  const bool guarded = redfishclient::RedfishGuard(c.w, c.r, [&] {
    const std::string address = redfishclient::RedfishAddress(c.r);
    logx::Debug.Print("Build Enclosure Chassis URI...");
    const std::string url = redfishclient::RedfishURL(address, {"Chassis", moduleID, "Actions", "Chassis.Reset"});
    redfishclient::RedfishReply rep =
        redfishclient::setRedfishRetryingPost(global::RedfishCredentials(), url, address, "");
    if (!rep.Failed()) return;
    const std::string reason = rep.Reason();
    logx::Warning.Printf("Enclosure: %+v", reason);
    result = Error("Enclosure: " + reason);
  });
  // An escaped failure leaves the result empty, which the caller would read as a successful reset,
  // so the guard's own verdict is turned into an error.
  if (!guarded) return Error("Enclosure: the reset failed");
  return result;
}

}  // namespace veltrane::element::controller
