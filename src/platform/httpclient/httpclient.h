// Outgoing HTTP and HTTPS: the one place where the service talks to peers.
//
// Every exchange uses a connection of its own (nothing is reused), never a
// proxy from the environment, HTTP/1.1, and only the http and https schemes;
// a redirect is answered to the caller, never followed.
// TLS peers are checked against the configured CA file when one is set;
// otherwise the peer's public key is pinned per address (host and port) on
// first contact and every later contact must present the same key.
//
//   httpclient::Request req{.method = "GET", .url = "https://10.0.0.5/redfish/v1/"};
//   req.header.Set("Authorization", httpclient::BasicAuth(user, pwd));
//   httpclient::Result r = httpclient::Do(req, {.timeout = std::chrono::seconds(20)});
//   if (r.err) ...; else use r.response->statusCode and r.body
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error/error.h"

namespace veltrane::httpclient {

// Header fields in the order they were added; names compare without regard
// to letter case.
class Headers {
 public:
  void Add(std::string name, std::string value);
  // Replaces every field of that name by one.
  void Set(std::string name, std::string value);
  void Del(std::string_view name);
  // The first value of that name, or the empty text.
  const std::string& Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// A prepared request. The caller sets every header it needs (authorisation
// included); a body is sent whenever it is not empty, or for POST, PUT and
// PATCH.
struct Request {
  std::string method = "GET";
  std::string url;
  Headers header{};
  std::string body{};
};

struct Response {
  int statusCode = 0;
  std::string status;  // "404 Not Found"
  std::string proto;   // "HTTP/1.1"
  Headers header{};
};

struct Options {
  // The whole exchange: connect, send, wait for the answer, read the body.
  // Zero sets no limit on the exchange; connecting is then limited to
  // kDefaultConnectTimeout and a transfer that stalls for kStallTimeout ends.
  std::chrono::milliseconds timeout{0};
  // Sends "Connection: close".
  bool closeConnection = true;
  // Cancels the exchange when a stop is requested.
  std::stop_token cancel{};
  // The most body bytes taken; past it the transfer ends with an error
  // (TooLarge). Zero takes the process default (DefaultBodyLimit).
  std::size_t maxBody = 0;
  // When set, the body goes here piece by piece instead of into
  // Result::body (still counted against maxBody); an error from it ends the
  // transfer with that error.
  std::function<Error(std::string_view piece)> sink{};
  // When set, called once with the length the answer's header announces
  // (within maxBody) before its body comes, so that its storage can be
  // made ready at once; an error from it ends the transfer with that error.
  std::function<Error(std::size_t length)> announced{};
};

inline constexpr std::chrono::seconds kDefaultConnectTimeout{60};
inline constexpr std::chrono::seconds kStallTimeout{60};

// The outcome of one exchange.
struct Result {
  // The whole body; what was read when reading failed; empty without a response.
  std::string body{};
  // Absent when the exchange failed before a complete response header arrived.
  std::shared_ptr<const Response> response;
  // None on success, whatever the status; else the transport, TLS, time
  // limit or body-read error.
  Error err;
};

Result Do(const Request& req, const Options& opts);

// The body limit of an exchange that sets none: a document's worth.
inline constexpr std::size_t kDefaultBodyLimit = std::size_t{8} << 20;
// The process-wide body limit (kDefaultBodyLimit until set; tests set a
// small one).
std::size_t DefaultBodyLimit();
void SetDefaultBodyLimit(std::size_t bytes);
// Whether an exchange failed because the answer was larger than its limit;
// the error's text then holds kTooLarge.
inline constexpr std::string_view kTooLarge = "the answer is larger than the limit of";
bool TooLarge(const Error& err);

// "Basic " and the Base64 form of user ":" password.
std::string BasicAuth(std::string_view user, std::string_view password);

// One mail over SMTP, sent as a whole message to one recipient. Port 465
// speaks TLS from the start; any other port starts in plain text and moves
// to TLS when the server offers STARTTLS. The client greets as "localhost"
// and, when the server asks for it, signs in by CRAM-MD5 when offered, else
// PLAIN, else LOGIN; PLAIN and LOGIN only over TLS or to the local host.
// TLS peers are checked like those of Do (CA file, else the pinned key).
// A transfer whose connection broke is tried once more on a new one.
struct Mail {
  std::string server;
  int port = 25;
  std::string username, password;
  std::string from, to;  // envelope addresses
  std::string message;   // the whole message, header and body, CRLF lines
  std::chrono::milliseconds connectTimeout{10000};
  std::chrono::milliseconds sendTimeout{10000};
};
Error SendMail(const Mail& m);

// The transfer library and its release, as in "libcurl/7.88.1".
std::string LibraryVersion();

// TLS trust, set at start-up before the first request.
// A CA file checks every TLS peer (chain and host name) against it; the empty
// text (the default) selects key pinning.
void SetCAFile(std::string path);
std::string CAFile();
// The directory of the key pins, one file per peer address (created 0700 when
// missing); start-up sets it in the persistent directory, so a peer's key
// stays pinned across restarts. Until it is set, pins are kept in memory for
// the process.
void SetPinDirectory(std::string dir);
std::string PinDirectory();
// Whether an exchange failed because the peer's TLS key differs from the
// one pinned for its address (nothing was sent); the error's text then
// holds kKeyMismatch.
inline constexpr std::string_view kKeyMismatch = "differs from the key pinned on first contact";
bool KeyMismatch(const Error& err);
// The pin file of one peer address; deleting it lets the next contact pin
// the peer's key afresh. Empty while pins are kept in memory.
std::string PinFilePath(std::string_view host, int port);

}  // namespace veltrane::httpclient
