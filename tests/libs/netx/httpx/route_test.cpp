/*
 * Exercises the route registry, the response helpers and the audit records written with the
 * answers. Most requests are built in memory and go straight to ServeRoutes or a page helper, with
 * a ResponseWriter catching the result; the last test sends real ones through a server. The
 * registry, the Init switch and the audit log outlive a single test, so tests register their own
 * prefixes, compare counts with an earlier reading and put the switch back.
 */
#include "libs/netx/httpx/route.h"

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "libs/logx/audit.h"
#include "libs/netx/httpx/writer.h"
#include "platform/http/server.h"
#include "support/rawhttp.h"
#include "support/tempdir.h"

namespace veltrane::netx::httpx {
namespace route_test {
namespace {

using http::Request;
using http::ResponseWriter;

// The handler answers with its own tag, so a response body tells which route was chosen.
Handler Tag(std::string tag) {
  return [tag](ResponseWriter& w, Request&) { w.Write(tag); };
}

// Runs one request through the shared registry without a socket and hands back the writer for
// inspection.
ResponseWriter Serve(const std::string& method, const std::string& target) {
  Request r = Request::Make(method, target);
  ResponseWriter w;
  ServeRoutes(w, r);
  return w;
}

TEST(RouteRegistry, NormalisesOnceWithLowerCaseCopy) {
  // Other tests register routes in the same process, so only the growth from here is meaningful.
  size_t before = RegisteredRouteCount();
  RegisterRoute("RtA", Tag("a"), true);
  // Slashes are added before the lookup, so this is the same route as the line above. The count
  // stays at one more, and the requests below still get "a": the first handler wins.
  RegisterRoute("/RtA/", Tag("second"), true);
  EXPECT_EQ(RegisteredRouteCount(), before + 1);
  EXPECT_TRUE(RouteRegistered("/RtA/"));
  EXPECT_TRUE(RouteRegistered("/rta/"));
  // A path that is already lower case counts once, just as a mixed-case path and its lower-case
  // copy count as one.
  RegisterRoute("/rtq/", Tag("q"), true);
  EXPECT_EQ(RegisteredRouteCount(), before + 2);
  EXPECT_EQ(Serve("GET", "/rta/x").Body(), "a");
  EXPECT_EQ(Serve("GET", "/RtA/").Body(), "a");
}

// The longest registered prefix wins. A path that lacks the final slash of a route, or holds
// doubled slashes or dot segments, is redirected to its clean form with the query kept. Only the
// registered spelling and its all-lower-case copy match: /rtb/devices/D1 is served, while
// /RTB/Devices/ is a 404.
TEST(RouteRegistry, LongestPrefixRedirectsAndUnknownPaths) {
  RegisterRoute("/RtB/", Tag("tree"), true);
  RegisterRoute("/RtB/Devices/", Tag("devices"), true);
  struct {
    std::string target;
    int status;
    std::string body, location;
  } cases[] = {
      {"/RtB/Devices/D1/Fans/", 200, "devices", ""},
      {"/RtB/Devices/", 200, "devices", ""},
      {"/RtB/Other/", 200, "tree", ""},
      {"/RtB/Devices", 301, "", "/RtB/Devices/"},
      {"/RtB/Devices?x=1", 301, "", "/RtB/Devices/?x=1"},
      {"/RtB//Devices/./D1/", 301, "", "/RtB/Devices/D1/"},
      {"/RtB/Devices/../Other", 301, "", "/RtB/Other"},
      {"/rtb/devices/D1", 200, "devices", ""},
      {"/RTB/Devices/", 404, "404 page not found\n", ""},
      {"/nowhere", 404, "404 page not found\n", ""},
  };
  for (const auto& c : cases) {
    ResponseWriter w = Serve("GET", c.target);
    EXPECT_EQ(w.Status(), c.status) << c.target;
    // The redirect rows leave the body column empty because only their status and Location are
    // pinned.
    if (c.status != 301) { EXPECT_EQ(w.Body(), c.body) << c.target; }
    EXPECT_EQ(w.Header().Get("Location"), c.location) << c.target;
  }
}

// Sends 20000 distinct paths, half under a known prefix and half under none. If lookups stored
// what they were asked for, clients could grow the registry without limit.
TEST(RouteRegistry, DoesNotGrowWithRequestPaths) {
  RegisterRoute("/RtC/", Tag("c"), true);
  size_t before = RegisteredRouteCount();
  for (int i = 0; i < 10000; ++i) {
    Serve("GET", "/RtC/Devices/unknown" + std::to_string(i) + "/");
    Serve("GET", "/unknown" + std::to_string(i));
  }
  EXPECT_EQ(RegisteredRouteCount(), before);
}

// A request under a held prefix is routed only after the hold ends, and
// so reaches a route registered meanwhile; other paths are not held.
TEST(RouteRegistry, HeldPrefixWaitsForTheRoutesOfItsTask) {
  RegisterRoute("/RtD/Devices/", Tag("devices"), true);
  RegisterRoute("/RtD/Other/", Tag("other"), true);
  // Held by pointer so that the test can release it early and destroy it later, as two separate
  // steps.
  auto hold = std::make_unique<RouteHold>("/RtD/Devices/");
  std::promise<std::string> deep, bare;
  auto deepDone = deep.get_future(), bareDone = bare.get_future();
  // Asks in lower case, so the hold has to cover the lower-case copy of the prefix as well.
  std::thread a([&] { deep.set_value(Serve("GET", "/rtd/devices/e1/fans/").Body()); });
  // The path without its final slash is held too, although its answer will only be a redirect.
  std::thread b([&] { bare.set_value(std::to_string(Serve("GET", "/RtD/Devices").Status())); });
  // Not held: answered while the hold lasts.
  EXPECT_EQ(Serve("GET", "/RtD/Other/").Body(), "other");
  // A hold covers whole path segments: Devicesx merely begins with the same letters and is
  // answered at once. The 404 also needs /RtD/ itself to be unregistered, which is true only until
  // ThroughTheServer registers it further down.
  EXPECT_EQ(Serve("GET", "/RtD/Devicesx/").Status(), 404);
  EXPECT_FALSE(RouteGated("/RtD/Other/"));
  // The first wait gives both threads 100 ms in which to answer wrongly, so the second check needs
  // no time of its own.
  EXPECT_EQ(deepDone.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  EXPECT_EQ(bareDone.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  // Registered while the request is waiting. Had the route been chosen before the wait, the answer
  // would be "devices" instead of "fans".
  RegisterRoute("/RtD/Devices/E1/Fans/", Tag("fans"), true);
  hold->Release();
  hold->Release();  // a second release changes nothing
  // get() blocks until the thread has set its value, so the release alone decides when the test
  // goes on.
  EXPECT_EQ(deepDone.get(), "fans");
  EXPECT_EQ(bareDone.get(), "301");
  a.join();
  b.join();
  // Destroying a hold that was already released must leave the prefix open, which the next request
  // shows.
  hold.reset();
  EXPECT_EQ(Serve("GET", "/RtD/Devices/E1/").Body(), "devices");
}

TEST(FormatGenericMessage, ExactBytesAndEscaping) {
  // An empty application part is written as an empty string, so the body stays valid JSON. Status
  // 429 has no description text.
  EXPECT_EQ(FormatGenericMessage(429, "", ""),
            R"({"Response": { "HTTPStatusCode": 429, "HTTPStatusDescription":"", "Message": "", )"
            R"("ApplicationSpecificResponse": ""}})");
  EXPECT_EQ(FormatGenericMessage(404, "no such", R"({"a": 1})"),
            R"({"Response": { "HTTPStatusCode": 404, "HTTPStatusDescription":"404 - Resource Does Not Exist", )"
            R"("Message": "no such", "ApplicationSpecificResponse": {"a": 1}}})");
  // In these rows the application part is embedded as JSON only when it is a complete object
  // starting at its first character. An array, an object after a blank and broken JSON come back
  // as plain strings, which is why their wanted values are strings.
  struct {
    std::string msg, asr;
    nlohmann::json wantAsr;
  } cases[] = {
      {"say \"hi\"\nnow", "[1]", "[1]"},
      {"a\\b", " {\"x\":1}", " {\"x\":1}"},
      {"<&>", "{broken", "{broken"},
      {"", "{\"k\":\"v\"}", {{"k", "v"}}},
  };
  for (const auto& c : cases) {
    std::string body = FormatGenericMessage(400, c.msg, c.asr);
    // The assertion ends the test on malformed output, before parse would throw.
    ASSERT_TRUE(nlohmann::json::accept(body)) << body;
    auto j = nlohmann::json::parse(body)["Response"];
    EXPECT_EQ(j["Message"], c.msg);
    EXPECT_EQ(j["ApplicationSpecificResponse"], c.wantAsr);
    EXPECT_EQ(j["HTTPStatusDescription"], "400 - Bad Request");
  }
}

// An empty doc leaves the Documentation header out altogether, rather than setting it to an empty
// value.
Request WithOrigin(std::string method, bool origin, std::string doc = "") {
  Request r = Request::Make(std::move(method), "/x/");
  if (origin) r.header.Set("Origin", "https://gui");
  if (!doc.empty()) r.header.Set("Documentation", doc);
  return r;
}

TEST(AddHeaders, ContentTypeCorsAndAllow) {
  std::vector<std::string> allow = {"GET", "PUT", "OPTIONS"};
  // The Documentation value is compared with case: "Info" gives text/plain, "info" does not. Allow
  // appears for OPTIONS only, and the methods and max-age headers need an Origin as well. PATCH,
  // which is not in the allow list, gets no cross-origin headers even with an Origin.
  struct {
    Request r;
    std::string type, expose, allowH, methods, maxAge;
    bool allowOrigin;
  } cases[] = {
      {WithOrigin("OPTIONS", false, "Info"), "text/plain", "", "GET,PUT,OPTIONS", "", "", false},
      {WithOrigin("OPTIONS", true, "info"), "application/json", "ETag", "GET,PUT,OPTIONS", "GET,PUT,OPTIONS", "3600",
       true},
      {WithOrigin("OPTIONS", false, "Schema"), "application/json", "", "GET,PUT,OPTIONS", "", "", false},
      {WithOrigin("GET", true), "application/json", "ETag", "", "", "", true},
      {WithOrigin("PUT", true), "application/json", "Location", "", "", "", true},
      {WithOrigin("PATCH", true), "application/json", "", "", "", "", false},
  };
  for (auto& c : cases) {
    ResponseWriter w;
    AddHeaders(w, c.r, allow);
    const auto& h = w.Header();
    std::string what = c.r.method;
    EXPECT_EQ(h.Get("Content-Type"), c.type) << what;
    EXPECT_EQ(h.Get("Access-Control-Expose-Headers"), c.expose) << what;
    EXPECT_EQ(h.Get("Allow"), c.allowH) << what;
    EXPECT_EQ(h.Get("Access-Control-Allow-Methods"), c.methods) << what;
    EXPECT_EQ(h.Get("Access-Control-Max-Age"), c.maxAge) << what;
    // The origin and headers permissions must appear together or not at all, so one column serves
    // both.
    EXPECT_EQ(h.Has("Access-Control-Allow-Origin"), c.allowOrigin) << what;
    EXPECT_EQ(h.Has("Access-Control-Allow-Headers"), c.allowOrigin) << what;
  }
}

TEST(Writer, StatusHelpersContentTypesAndHead) {
  Request get = Request::Make("GET", "/x/");
  {
    ResponseWriter w;
    // No AddHeaders ran on this writer, so the page falls back to text/html; the 204 further down
    // keeps the JSON type set before it.
    Page403HandlerFunc(w, get);
    EXPECT_EQ(w.Status(), 403);
    EXPECT_EQ(w.Header().Get("Content-Type"), "text/html");
    EXPECT_EQ(w.Body(), "");
  }
  {
    ResponseWriter w;
    Page301HandlerFuncWithBody(w, get, "/x/y/");
    EXPECT_EQ(w.Header().Get("Location"), "/x/y/");
    EXPECT_EQ(w.Header().Get("Content-Type"), "application/json");
    EXPECT_EQ(w.Body(), "<a href=\"/x/y/\">Moved Permanently</a>.");
  }
  {
    ResponseWriter w;
    AddHeaders(w, get, {"GET"});
    Page204HandlerFunc(w, get);
    EXPECT_EQ(w.Header().Get("Content-Type"), "application/json");
  }
  {
    ResponseWriter w;
    // The list of methods is appended directly to the message, so the caller supplies the blank at
    // its end.
    Page405HandlerFuncWithMessage(w, get, "No PUT here. ", "", {"GET", "HEAD"});
    EXPECT_EQ(w.Status(), 405);
    EXPECT_EQ(w.Header().Get("Allow"), "GET,HEAD");
    auto j = nlohmann::json::parse(w.Body());
    EXPECT_EQ(j["Response"]["Message"], "No PUT here. Method not allowed. Allowed methods: GET,HEAD");
  }
  {
    Request head = Request::Make("HEAD", "/x/");
    ResponseWriter w;
    // A HEAD request gets the status of the page but none of its body.
    Page404HandlerFuncWithMessage(w, head, "gone");
    EXPECT_EQ(w.Status(), 404);
    EXPECT_EQ(w.Body(), "");
  }
  // The switch acts through AddHeaders: the second writer, which never passes through it, keeps
  // its Date.
  Init(true);
  {
    ResponseWriter w;
    AddHeaders(w, get, {"GET"});
    EXPECT_TRUE(w.DateOmitted());
    ResponseWriter bare;
    Page403HandlerFunc(bare, get);
    EXPECT_FALSE(bare.DateOmitted());
  }
  // Switched back because the setting would otherwise carry over to later tests in this process.
  Init(false);
  ResponseWriter w;
  AddHeaders(w, get, {"GET"});
  EXPECT_FALSE(w.DateOmitted());
}

TEST(Writer, AuditsChangesAndRefusedReads) {
  veltrane::testing::TempDir dir;
  logx::SetAuditLogPath(dir / "CircularAuditLog.txt");
  logx::OpenAuditLog();
  // Answers one request as the given user; an empty name makes it a request nobody signed in for.
  auto answer = [](std::string method, int code, std::string user = "admin") {
    Request r = Request::Make(method, "/Storage/Devices/D1/", "{\"Name\":\"n\"}");
    r.remoteAddr = "10.0.0.9:4444";
    r.remoteIP = "10.0.0.9";
    AdmissionOf(r).user = user;
    ResponseWriter w;
    GenericHandlerFunc(w, r, code, "{}");
  };
  // Neither a read that finds nothing nor a HEAD refused with 401 leaves a record.
  answer("GET", 404);
  answer("HEAD", 401);
  std::string none = logx::AuditLog().ReadNonZero();
  EXPECT_EQ(none.find("|path:"), std::string::npos) << none;
  answer("PUT", 404);
  answer("GET", 401);
  std::string got = logx::AuditLog().ReadNonZero();
  EXPECT_NE(got.find("|addr:[10.0.0.9:4444]|type:Request|method:PUT"), std::string::npos) << got;
  EXPECT_NE(got.find("{\"Name\":\"n\"}"), std::string::npos) << got;
  EXPECT_NE(got.find("|type:Response|status code:404"), std::string::npos) << got;
  EXPECT_NE(got.find("|type:Response|status code:401"), std::string::npos) << got;
  // Three lines are the PUT's request, its response and the response to the refused GET. A record
  // of the GET's request would make a fourth.
  EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 3) << got;

  // Answers to requests nobody signed in for are recorded at the bounded
  // rate of refusals, without their bodies: a flood of them leaves the
  // signed-in users' records in the ring.
  // Reads that leave no record (the doorbell's) take none of that rate.
  logx::ResetRefusalsForTest();
  // These run first on purpose: if they used up the refusal rate, no record of the PUTs would be
  // left for the last check to find.
  for (int i = 0; i < 5; ++i) answer("GET", 200, "");
  for (int i = 0; i < 50; ++i) answer("PUT", 404, "");
  // Cuts off the text read before, leaving only what the flood added.
  const std::string flood = logx::AuditLog().ReadNonZero().substr(got.size());
  // Recorded in full, fifty changes would give a hundred lines, a request and a response for each.
  EXPECT_LE(std::count(flood.begin(), flood.end(), '\n'), 2) << flood;
  EXPECT_EQ(flood.find("{\"Name\""), std::string::npos) << flood;
  EXPECT_NE(flood.find("|type:Response|status code:404"), std::string::npos) << flood;
}

TEST(Writer, ThroughTheServer) {
  RegisterRoute("/RtD/", [](ResponseWriter& w, Request& r) {
    AddHeaders(w, r, {"GET"});
    // Returning here ends the handler, so the 400 below is not written on top of the 429.
    if (r.path == "/RtD/busy/") return Page429HandlerFuncWithMessage(w, r);
    Page400HandlerFuncWithMessage(w, r, "bad \"quote\"", "");
  }, true);
  // Start returns an error object, so false means that the server is listening; Port then tells
  // where.
  http::Server s({}, ServeRoutes);
  ASSERT_FALSE(s.Start());
  auto busy = veltrane::testing::Curl({"-i", "http://127.0.0.1:" + std::to_string(s.Port()) + "/RtD/busy/"});
  EXPECT_NE(busy.out.find("HTTP/1.1 429 Too Many Requests\r\n"), std::string::npos) << busy.out;
  EXPECT_NE(busy.out.find("Connection: close\r\n"), std::string::npos);
  // The same bytes that the formatter returns must reach the client, with the empty description of
  // 429.
  EXPECT_EQ(veltrane::testing::BodyOf(busy.out), FormatGenericMessage(429, "", ""));
  auto bad = veltrane::testing::Curl({"-i", "http://127.0.0.1:" + std::to_string(s.Port()) + "/RtD/x"});
  EXPECT_NE(bad.out.find("Connection: close\r\n"), std::string::npos);
  std::string body = veltrane::testing::BodyOf(bad.out);
  ASSERT_TRUE(nlohmann::json::accept(body)) << body;
  EXPECT_EQ(nlohmann::json::parse(body)["Response"]["Message"], "bad \"quote\"");
}

}  // namespace
}  // namespace route_test
}  // namespace veltrane::netx::httpx
