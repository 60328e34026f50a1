// The route registry and the one request router of the service. Routes
// are normalised ("/a/b/"), answer every path that begins with them (the
// longest wins) and are never removed. The router answers by itself a path
// that is not in clean form and a registered route named without its "/"
// (301), and a path no route begins (404).
//
//   httpx::RegisterRoute("/Storage/Devices/", DevicesHandler, true);
//   http::Server s({...}, httpx::ServeRoutes);   // or wrapped by the gate
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/http.h"

namespace veltrane::netx::httpx {

using Handler = http::Handler;

// The handler of a route behind the request gate (the gate's Wrap makes
// them). The server's header gate checks the requests of such routes
// before their bodies are read.
struct GatedHandler {
  Handler inner;
  void operator()(http::ResponseWriter& w, http::Request& r) const { inner(w, r); }
};

// What the gate decided about a request, kept in the request's mark from
// the header gate to the end of the request: the header gate (or the route's
// own sign-in) records the user, the audit log names them, and the resource
// frame hangs its facts of the request here once it made them.
struct Admission {
  // The header gate let the request through, for `user`.
  bool passed = false;
  // The authenticated user ("" before the gate or the route signed them in).
  std::string user;
  // The user's role as the gate decided it (local account or directory):
  // whether they are an administrator. Unset before a sign-in.
  std::optional<bool> admin;
  // The frame's facts of the request (made once, right behind the gate).
  std::shared_ptr<const void> facts;
};
Admission& AdmissionOf(http::Request& r);
// The authenticated user recorded so far ("" when none).
const std::string& AdmittedUser(const http::Request& r);
// The role the gate decided for the request's user (unset when none was).
std::optional<bool> AdmittedAdmin(const http::Request& r);

// Uploads: the routes that take a multipart form, and how large a body each
// takes. A pattern is a path of segments, "*" standing for any one segment
// and a last "**" for any rest (none included); segments match without
// regard to case. Registered at start-up, before requests come.
//   httpx::RegisterUpload("/*/Devices/*/Files/**", "POST", 64 << 10);
void RegisterUpload(std::string_view pattern, std::string_view method, uint64_t limit);
// The body limit of a multipart form sent to this request's path and
// method: 0 when the route takes no upload.
uint64_t UploadLimit(const http::Request& r);
// The first "IPAddress" query value of the request ("" when none): the
// address of the enclosure a request proxies to.
const std::string& QueryAddress(const http::Request& r);

// Registers `hf` for JoinURIs(route) and, when asked (every caller asks),
// for its lower-case form. A route already registered is ignored. An
// empty handler is a programming error and ends the process.
void RegisterRoute(std::string_view route, Handler hf, bool registerLowerCase);

// Routes that a start-up task registers while the servers already run:
// from construction until Release (or destruction), a request whose path
// lies under `prefix` (in any letter case) waits before the router or the
// header gate looks its route up, so that it finds the routes the task
// adds.
//
//   auto hold = std::make_shared<httpx::RouteHold>("/Storage/Devices/");
//   std::thread([hold] { BuildAndRegister(); hold->Release(); }).detach();
class RouteHold {
 public:
  explicit RouteHold(std::string_view prefix);
  ~RouteHold();
  RouteHold(const RouteHold&) = delete;
  RouteHold& operator=(const RouteHold&) = delete;
  void Release();

 private:
  std::string prefix_;
  bool held_ = true;
};

// Entries of the registry (the routes as registered, without their
// lower-case copies).
size_t RegisteredRouteCount();
// Whether the router answers `route` (normalised form, either copy).
bool RouteRegistered(std::string_view route);

// Whether the router hands a request for `path` to a GatedHandler (false
// for a path it answers itself: not clean, a route without its "/", none).
bool RouteGated(std::string_view path);

// For http::ServerOptions::onPanic: logs a failure that escaped a handler
// at error level as "Panic: %s\nStack:%s ".
void LogPanic(std::string_view what, std::string_view stack);

// `s` with <, >, &, " and ' written as HTML character references.
std::string HTMLEscape(std::string_view s);

// The router: hands the request to the handler of the longest route that
// begins its path.
void ServeRoutes(http::ResponseWriter& w, http::Request& r);

}  // namespace veltrane::netx::httpx
