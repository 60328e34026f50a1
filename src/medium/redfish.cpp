/*
 * Sends a locate or power action to one drive of a proxied enclosure. The two public functions
 * turn a numeric state into an action name and a JSON body, and DriveAction posts them to a URL
 * built from the request's address, the storage ID and the drive ID. A reply that reports failure
 * is only logged, so answering the client is left to the caller.
 */
#include "medium/redfish.h"

#include "global/escredentials.h"
#include "global/settings.h"
#include "libs/logx/log.h"
#include "component/base/call.h"
#include "libs/redfishclient/redfishclient.h"

namespace veltrane::medium {

namespace {

// Sends one drive action; `logPrefix` heads the warning of a refusal.
bool DriveAction(component::base::Call& c, std::string_view storageID, std::string_view driveID,
                 std::string_view action, const char* body, const char* logPrefix) {
  // Nothing is sent or written for other requests, so false can mean "not applicable" as well as
  // "refused".
  if (!c.facts.proxied || c.r.method != "PUT") return false;
  // Stays false if a failure leaves the lambda before the reply is judged.
  bool ok = false;
  redfishclient::RedfishGuard(c.w, c.r, [&] {
    const std::string address = redfishclient::RedfishAddress(c.r);
    logx::Debug.Printf("ipAddress: %+v", address);
    logx::Debug.Print("Build Drive URI...");
    const std::string url = redfishclient::RedfishURL(
        address, {"Systems", "Self", "Storage", storageID, "Drives", driveID, "Actions", action});
    redfishclient::RedfishReply rep =
        redfishclient::setRedfishRetryingPost(global::RedfishCredentials(), url, address, body);
    ok = !rep.Failed();
    if (!ok) logx::Warning.Printf("%s: Drive %s: %v", logPrefix, driveID, rep.Reason());
  });
  return ok;
}

}  // namespace

bool setRedfishDriveIndicatorLED(component::base::Call& c, std::string_view storageID, std::string_view driveID,
                                 int64_t ledState) {
  // Any state but 2 switches the LED off: 0, 1 and 3 all send "Off".
  return DriveAction(c, storageID, driveID, "Drive.Locate",
                     ledState == 2 ? R"({"LocateState": "On"})" : R"({"LocateState": "Off"})", "Locator LED");
}

bool SetRedfishDrivePowerState(component::base::Call& c, std::string_view storageID, std::string_view driveID,
                               int64_t powerState) {
  return DriveAction(c, storageID, driveID, "Drive.Power",
                     powerState == 2 ? R"({"PowerState": "On"})" : R"({"PowerState": "Off"})", "PowerState");
}

}  // namespace veltrane::medium
