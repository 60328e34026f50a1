// Actions sent to Redfish-proxied enclosures. Every action is one POST (or
// PATCH) to "https://" + the enclosure address + a Redfish path, with the
// device's credential: the account the caller's store keeps for the address,
// else the default credential. A reply carrying a non-null "error" member is
// tried once more with the default credential. A stored or default
// credential goes only to an address the service knows as a device (an IP
// literal inside one of the given netmasks, or one the store holds): any
// other address fails the action and nothing is sent.
//
// The client reads no settings of its own: the caller hands it the
// credentials and netmasks in force with each action.
//
//   const redfishclient::Credentials creds = global::RedfishCredentials();
//   std::string address = redfishclient::RedfishAddress(r);   // "IPAddress" query, one "/" cut
//   std::string url = redfishclient::RedfishURL(address, {"Chassis", id, "Actions", "Chassis.Locate"});
//   redfishclient::RedfishReply rep =
//       redfishclient::setRedfishPostRequest(creds, url, address, R"({"LocateState": "On"})");
//   if (rep.Failed()) logx::Warning.Printf("%s: %v", id, rep.Reason());
//
// Element actions run under a guard that answers 500 for a failure that
// escapes them (an "error" member that is no object, for one):
//
//   bool ok = false;
//   if (!redfishclient::RedfishGuard(
//           w, r, [&] { ok = redfishclient::SetRedfishChassisLocate(creds, r, id, 2, "Fan"); }))
//     return;  // answered 500
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error/error.h"
#include "platform/http/http.h"

namespace veltrane::redfishclient {

// What the client may use for one action.
struct Credentials {
  // The default credential: the Base64 text of "user:password" ("": none).
  std::string defaultCredential;
  // The netmasks whose addresses are known devices ("10.1.0.0/16", or one
  // address); only enabled ones.
  std::vector<std::string> netmasks;
  // The account the caller's store keeps for an address (user ID,
  // password), two empty texts when it keeps none; empty without a store.
  std::function<std::pair<std::string, std::string>(const std::string& address)> storedAccount;
};

// The enclosure address of a proxied request: its "IPAddress" query value
// with one trailing "/" removed ("" when there is none).
std::string RedfishAddress(http::Request& r);

// Whether `address` is an IP literal, optionally followed by ":" and a port
// (an IPv6 literal then in brackets): "10.0.0.5", "10.0.0.5:8443",
// "fd00::5", "[fd00::5]:443".
bool IsIPAddress(std::string_view address);

// Whether `address` (IsIPAddress) is a known device: inside one of the
// netmasks of `creds`, or held by its store.
bool KnownDevice(const Credentials& creds, std::string_view address);

// "https://" + address + "/redfish/v1/" + the segments, each percent-encoded
// (everything but letters, digits, "-", ".", "_" and "~"), joined by "/".
// An IPv6 address without a port is put in brackets.
std::string RedfishURL(std::string_view address, std::initializer_list<std::string_view> segments);
// One path segment percent-encoded as above.
std::string PathSegment(std::string_view segment);

// The outcome of one action.
struct RedfishReply {
  // The last reply's body as a JSON object; an empty object when the body
  // was empty or no object.
  nlohmann::json body = nlohmann::json::object();
  // The last reply's HTTP status; 0 when no reply came.
  int status = 0;
  // Why no reply came: the address was refused, or the transport failed.
  Error err;
  // Whether a request went out at all.
  bool sent = false;

  // A non-null "error" member.
  bool HasError() const;
  // The action was not carried out: nothing sent, no reply, a status
  // outside 2xx, or an "error" member.
  bool Failed() const;
  // The "message" member of the "error" object ("" without one). An
  // "error" member that is no object throws std::runtime_error.
  std::string ErrorMessage() const;
  // The reason of a failure as text: the error message, the transport or
  // refusal text, or the status.
  std::string Reason() const;
};

// POSTs `body` (a JSON text, or empty) to `url` for the enclosure at
// `address` (the host part of the URL). One worker, 20 seconds per attempt,
// "Connection: close"; after a reply with a non-null "error", exactly one
// more attempt with the default credential.
RedfishReply setRedfishPostRequest(const Credentials& creds, const std::string& url, const std::string& address,
                                   const std::string& body);
// The same with another method (PATCH for address settings).
RedfishReply setRedfishRequest(const Credentials& creds, std::string_view method, const std::string& url,
                               const std::string& address, const std::string& body);

// The locate action of a chassis member (controller module, fan, power
// supply): POSTs {"LocateState": "On"} for `ledState` 2, else
// {"LocateState": "Off"}, to "/redfish/v1/Chassis/<id>/Actions/Chassis.Locate"
// of the request's enclosure. True when the enclosure took it; a failure
// is logged at warning level as "<id>: <reason>". `what` names the element
// in the debug log ("Build <what> URI...").
bool SetRedfishChassisLocate(const Credentials& creds, http::Request& r, std::string_view id, int64_t ledState,
                             std::string_view what);

// Runs `action`; a failure escaping it is logged with the stack ("Panic:
// ...") and answered 500 with the common error body, and false is returned:
// the caller then writes nothing more for the request.
bool RedfishGuard(http::ResponseWriter& w, const http::Request& r, const std::function<void()>& action);

}  // namespace veltrane::redfishclient
