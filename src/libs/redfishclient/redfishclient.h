// Reads of and actions sent to Redfish-proxied enclosures. Every request is
// one GET, POST or PATCH to "https://" + the enclosure address + a Redfish
// path, with the device's credential: the account the caller's store keeps
// for the address, else the default credential. An element action (the
// retrying form) whose reply carries a non-null "error" member after the
// stored account's try is tried once more with the default credential; the
// enclosure's own actions and account changes are sent once. A stored or default credential
// goes only to an address the service knows as a device, on the port it is
// known on: on the service port 443 (or no port written), an IP literal
// inside one of the given netmasks, or an IP literal or host name the store
// holds; on any other port, only an address that the store holds with that
// very port ("10.0.0.5:8443"). Any other address fails the request and
// nothing is sent. TLS peers are checked by the transfer layer (CA file, or
// the key pinned on first contact).
//
// The client reads no settings of its own: the caller hands it the
// credentials and netmasks in force with each action.
//
//   const redfishclient::Credentials creds = global::RedfishCredentials();
//   std::string address = redfishclient::RedfishAddress(r);   // "IPAddress" query, one "/" cut
//   std::string url = redfishclient::RedfishURL(address, {"Chassis", id, "Actions", "Chassis.Locate"});
//   redfishclient::RedfishReply rep =
//       redfishclient::setRedfishRetryingPost(creds, url, address, R"({"LocateState": "On"})");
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

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stop_token>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error/error.h"
#include "platform/http/http.h"
#include "platform/json/budget.h"

namespace veltrane::redfishclient {

// The bounds of the reads made for one client request.
struct ReadLimits {
  // Every read and action made with one DeviceCred ends by then.
  std::chrono::milliseconds deadline{120000};
  // Members followed from one collection (drives, accounts).
  std::size_t maxMembers = 1024;
  // One document's body.
  std::size_t maxAnswerBytes = std::size_t{8} << 20;
  // What the answers read with one DeviceCred may cost together: every
  // body's bytes as they are read, and kValueBytes for each value of a
  // document parsed from one while the document is kept.
  std::size_t budgetBytes = std::size_t{32} << 20;
};
// What a parsed value costs the budget (the parser's tree, see json::Budget).
using json::kValueBytes;
// The limits in force for the process (the defaults above until set:
// start-up sets the deadline and the member cap from the deployment's
// settings; tests set small ones).
ReadLimits Limits();
void SetLimits(const ReadLimits& limits);

// The budget of one client request's reads (ReadLimits::budgetBytes),
// shared by the copies of its DeviceCred: the reads made on several threads
// draw on one budget.
using Budget = json::Budget;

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
  // Time limits of one read (GET) and of one action attempt.
  int readTimeoutSeconds = 300;
  int actionTimeoutSeconds = 20;
};

// The enclosure address of a proxied request: its "IPAddress" query value
// with one trailing "/" removed ("" when there is none).
std::string RedfishAddress(http::Request& r);

// Whether `address` is an IP literal, optionally followed by ":" and a port
// (an IPv6 literal then in brackets): "10.0.0.5", "10.0.0.5:8443",
// "fd00::5", "[fd00::5]:443".
bool IsIPAddress(std::string_view address);

// Whether `address` is a host name of letters, digits, "-" and "." (no
// leading or trailing "-" per label), optionally followed by ":" and a port.
bool IsHostName(std::string_view address);

// Whether `address` is a known device on the port it names (see above):
// without a port or on 443, an IP literal (IsIPAddress) inside one of the
// netmasks of `creds`, or an IP literal or host name (IsHostName) held by
// its store; on another port, an address its store holds with that port.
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
  // The last reply's "Location" header ("" without one).
  std::string location;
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

// GETs the document at `url` for the enclosure at `address` (the host part
// of the URL) with the read time limit: the reply as a JSON object, whatever
// its status; none when the address is not a known device (nothing sent),
// no reply came, or the body is empty, not JSON or no object.
std::optional<nlohmann::json> GetRedfishRequest(const Credentials& creds, const std::string& url,
                                                const std::string& address);

// The read credential of one enclosure, looked up once for a series of
// reads: whether the address is a known device, and the Authorization its
// reads carry (the stored account, else the default credential, else none).
struct DeviceCred {
  bool known = false;
  bool stored = false;  // the authorization is the stored account's
  std::string authorization;
  int readTimeoutSeconds = 300;
  // The bounds of the series: no request goes out after `deadline` and
  // none outlasts it; every request ends when `cancel` is stopped (the
  // client left); an answer larger than maxAnswerBytes fails, and so does
  // a read past the budget (none: no budget).
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  std::stop_token cancel{};
  std::size_t maxAnswerBytes = std::size_t{8} << 20;
  std::shared_ptr<Budget> budget;
};
// The credential with the bounds of Limits(): the deadline counted from now,
// a budget of its own.
DeviceCred DeviceCredFor(const Credentials& creds, const std::string& address);
// GetRedfishRequest with a credential looked up before; none for an unknown
// device. `failure`, when given, receives the transport or TLS error of a
// request that got no reply, an UnreadableJSON error for a reply that
// begins as JSON but cannot be read (malformed, or nested too deeply), or a
// BudgetSpent error. The document takes its part of the budget for good.
// `status`, when given, receives the reply's HTTP status (0 without one).
// A reply with a status outside 2xx is a failure whatever its body: its
// document is only its "error" member ({"error": ...}), or none without one.
std::optional<nlohmann::json> GetRedfishRequest(const DeviceCred& cred, const std::string& url,
                                                Error* failure = nullptr, int* status = nullptr);
// Whether `err` is the one of a reply that begins as JSON and cannot be read.
bool UnreadableJSON(const Error& err);
// Whether `err` is the one of a read past its credential's budget: the
// bytes of an answer, or the values of a document parsed from it.
bool BudgetSpent(const Error& err);
// GETs a text (an enclosure's log) with the credential and the action time
// limit: the body as it came and the HTTP status (0 without a reply).
std::pair<std::string, int> GetLogFileRequest(const DeviceCred& cred, const std::string& url, int timeoutSeconds = 20);
// GETs the documents at `urls` with `workers` requests at a time, each
// within `timeoutSeconds` and the credential's bounds, and hands each reply
// that is a JSON object to `each` with the index of its URL as soon as it is
// read: one call at a time, in the order the replies come, on the workers'
// threads. The document is freed, and its part of the budget given back,
// when `each` returns; a reply that is no JSON object (or none) is skipped.
// The batch stops at the first read past the credential's bounds (the
// deadline, a document's size, the budget, the client leaving) and at the
// first exception from `each`, which is thrown again here once every worker
// has ended. Returns the first transport error (a time limit, a cut answer,
// the budget); nothing is read for an unknown device.
Error GetRedfishRequests(const DeviceCred& cred, const std::vector<std::string>& urls, int timeoutSeconds,
                         int workers, const std::function<void(std::size_t index, nlohmann::json& doc)>& each);

// POSTs `body` (a JSON text, or empty) to `url` for the enclosure at
// `address` (the host part of the URL): one attempt with the device's
// credential, one worker, the action time limit, "Connection: close". The
// enclosure's own actions (reset, power, firmware, locate) and the account
// changes go this way: a refusal is final.
RedfishReply setRedfishPostRequest(const Credentials& creds, const std::string& url, const std::string& address,
                                   const std::string& body);
// The same with another method (PATCH, DELETE).
RedfishReply setRedfishRequest(const Credentials& creds, std::string_view method, const std::string& url,
                               const std::string& address, const std::string& body);
// The retrying form, for the element actions (drives, controller modules,
// fans, power supplies, zoning, port addresses): when the stored account
// went first and its reply has a non-null "error", exactly one more attempt
// with the default credential, whose reply is the answer.
RedfishReply setRedfishRetryingRequest(const Credentials& creds, std::string_view method, const std::string& url,
                                       const std::string& address, const std::string& body);
RedfishReply setRedfishRetryingPost(const Credentials& creds, const std::string& url, const std::string& address,
                                    const std::string& body);

// The locate action of a chassis member (controller module, fan, power
// supply): POSTs {"LocateState": "On"} for `ledState` 2, else
// {"LocateState": "Off"}, to "/redfish/v1/Chassis/<id>/Actions/Chassis.Locate"
// of the request's enclosure, in the retrying form. True when the enclosure
// took it; a failure is logged at warning level as "<id>: <reason>". `what` names the element
// in the debug log ("Build <what> URI...").
bool SetRedfishChassisLocate(const Credentials& creds, http::Request& r, std::string_view id, int64_t ledState,
                             std::string_view what);

// Runs `action`; a failure escaping it is logged with the stack ("Panic:
// ...") and answered 500 with the common error body, and false is returned:
// the caller then writes nothing more for the request.
bool RedfishGuard(http::ResponseWriter& w, const http::Request& r, const std::function<void()>& action);

}  // namespace veltrane::redfishclient
