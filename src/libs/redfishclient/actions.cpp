/*
 * Turns a client's request about an enclosure into one Redfish call and reports how it went. The
 * entry points first check the client's method and address through ForEnclosure and return without
 * sending on a mismatch; otherwise they pick the Redfish method, path and body and hand them to
 * Act. Act builds the URL, sends under RedfishGuard and turns a failed reply into an Error that
 * starts with "Enclosure: " or "Account: ". The writer is used here only when the guard catches an
 * exception, so the normal answers are left to the caller.
 */
#include "libs/redfishclient/actions.h"

#include <nlohmann/json.hpp>

#include "libs/logx/log.h"
#include "platform/json/dump.h"

namespace veltrane::redfishclient {

namespace {

constexpr std::string_view kWrongRequest = "Enclosure: Invalid Device Type or Invalid Method";
constexpr std::string_view kWrongAccountRequest = "Account: Invalid Device Type or Invalid Method";

// The method tested is the client's, not the one sent on: a reboot arrives as PUT and leaves as
// POST, an account change arrives as PUT and leaves as PATCH.
bool ForEnclosure(http::Request& r, std::string_view method) { return !RedfishAddress(r).empty() && r.method == method; }

// Sends one action; the failure's text behind `prefix`, or none. A fault in
// the reply is answered 500 and reported as a failure.
Error Act(const Credentials& creds, http::ResponseWriter& w, http::Request& r, std::string_view method,
          std::initializer_list<std::string_view> path, const std::string& body, std::string_view prefix,
          RedfishReply* out = nullptr) {
  // The address is needed beside the URL because setRedfishRequest looks up the device's
  // credential by it.
  const std::string address = RedfishAddress(r);
  const std::string url = RedfishURL(address, path);
  RedfishReply rep;
  std::string reason;
  bool failed = false;
  // ErrorMessage throws when the "error" member is not an object, so reading the reason belongs
  // inside the guard as much as the sending does. After a caught exception `out` is left as it
  // was.
  if (!RedfishGuard(w, r, [&] {
        rep = setRedfishRequest(creds, method, url, address, body);
        failed = rep.Failed();
        // An "error" without a message would leave nothing behind the prefix, so the text becomes
        // "Enclosure: <nil>". Without an "error" member Reason supplies the transport failure or,
        // for example, "the enclosure answered status 503".
        if (failed) reason = rep.HasError() ? (rep.ErrorMessage().empty() ? "<nil>" : rep.ErrorMessage()) : rep.Reason();
      }))
    return Error(std::string(prefix) + "internal fault");
  // Copied before the failure test, so the account calls hand back the enclosure's reply even when
  // it refused.
  if (out) *out = rep;
  if (!failed) return {};
  logx::Warning.Printf("%s%v", prefix, reason);
  return Error(std::string(prefix) + reason);
}

}  // namespace

bool SetRedfishEnclosureIndicatorLED(const Credentials& creds, http::ResponseWriter& w, http::Request& r,
                                     int64_t ledState) {
  // Another state, such as 3, ends here without a request and without a log line.
  if (!ForEnclosure(r, "PUT") || (ledState != 2 && ledState != 4)) return false;
  logx::Debug.Print("Build Enclosure Chassis URI...");
  const std::string body = ledState == 2 ? R"({"LocateState": "On"})" : R"({"LocateState": "Off"})";
  // Act's Error is true on failure, hence the negation; the reason itself survives only in the
  // log.
  return !Act(creds, w, r, "POST", {"Chassis", "Enclosure", "Actions", "Chassis.Locate"}, body, "Enclosure: ");
}

Error SetRedfishEnclosureReboot(const Credentials& creds, http::ResponseWriter& w, http::Request& r) {
  if (!ForEnclosure(r, "PUT")) {
    logx::Warning.Print(std::string(kWrongRequest));
    return Error(std::string(kWrongRequest));
  }
  logx::Debug.Print("Build Enclosure Chassis URI...");
  return Act(creds, w, r, "POST", {"Chassis", "Enclosure", "Actions", "Chassis.Reset"}, "", "Enclosure: ");
}

Error SetRedfishEnclosurePowerState(const Credentials& creds, http::ResponseWriter& w, http::Request& r,
                                    int64_t powerState) {
  if (!ForEnclosure(r, "PUT")) {
    logx::Warning.Print(std::string(kWrongRequest));
    return Error(std::string(kWrongRequest));
  }
  logx::Debug.Print("Build Enclosure Chassis URI...");
  const std::string body = powerState == 2 ? R"({"PowerMode": "Normal"})" : R"({"PowerMode": "Low"})";
  return Act(creds, w, r, "POST", {"Chassis", "Enclosure", "Actions", "Chassis.PowerMode"}, body, "Enclosure: ");
}

Error SetRedfishEnclosureFWUpdate(const Credentials& creds, http::ResponseWriter& w, http::Request& r,
                                  const std::string& imageURI) {
  if (!ForEnclosure(r, "POST")) {
    logx::Warning.Print(std::string(kWrongRequest));
    return Error(std::string(kWrongRequest));
  }
  logx::Debug.Print("Build Enclosure UpdateService URI...");
  // Built as a JSON value rather than joined text, so quotes and backslashes in the URI are
  // escaped.
  const std::string body = json::Dump(nlohmann::json{{"ImageURI", imageURI}});
  return Act(creds, w, r, "POST", {"UpdateService", "Actions", "UpdateService.SimpleUpdate"}, body, "Enclosure: ");
}

Error SetRedfishEnclosureFWActivate(const Credentials& creds, http::ResponseWriter& w, http::Request& r) {
  if (!ForEnclosure(r, "PUT")) {
    logx::Warning.Print(std::string(kWrongRequest));
    return Error(std::string(kWrongRequest));
  }
  logx::Debug.Print("Build Enclosure UpdateService URI...");
  return Act(creds, w, r, "POST", {"UpdateService", "Actions", "UpdateService.FWActivate"}, "", "Enclosure: ");
}

std::pair<Error, RedfishReply> SetRedfishAccountCreate(const Credentials& creds, http::ResponseWriter& w,
                                                       http::Request& r, const std::string& body) {
  if (!ForEnclosure(r, "POST")) {
    logx::Warning.Print(std::string(kWrongAccountRequest));
    return {Error(std::string(kWrongAccountRequest)), {}};
  }
  logx::Debug.Print("Build Account URI...");
  RedfishReply rep;
  // The empty last segment makes RedfishURL end in a slash:
  // ".../redfish/v1/AccountService/Accounts/".
  Error err = Act(creds, w, r, "POST", {"AccountService", "Accounts", ""}, body, "Account: ", &rep);
  return {err, rep};
}

std::pair<Error, RedfishReply> SetRedfishAccountModify(const Credentials& creds, http::ResponseWriter& w,
                                                       http::Request& r, const std::string& remoteID,
                                                       const std::string& body) {
  // An empty ID would make the path that of the accounts collection, so it is refused before the
  // URL is built.
  if (!ForEnclosure(r, "PUT") || remoteID.empty()) {
    logx::Warning.Print(std::string(kWrongAccountRequest));
    return {Error(std::string(kWrongAccountRequest)), {}};
  }
  logx::Debug.Print("Build Account URI...");
  RedfishReply rep;
  Error err = Act(creds, w, r, "PATCH", {"AccountService", "Accounts", remoteID}, body, "Account: ", &rep);
  return {err, rep};
}

Error SetRedfishAccountDelete(const Credentials& creds, http::ResponseWriter& w, http::Request& r,
                              const std::string& remoteID) {
  // Without the ID test the DELETE would be addressed to the collection instead of one account.
  if (!ForEnclosure(r, "DELETE") || remoteID.empty()) {
    logx::Warning.Print(std::string(kWrongAccountRequest));
    return Error(std::string(kWrongAccountRequest));
  }
  logx::Debug.Print("Build Account URI...");
  return Act(creds, w, r, "DELETE", {"AccountService", "Accounts", remoteID}, "", "Account: ");
}

}  // namespace veltrane::redfishclient
