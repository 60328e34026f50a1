// The example resource of the dispatcher's header, built as written there and
// served through the route registry behind the Basic gate.
#include "component/base/resource.h"

#include <openssl/sha.h>

#include <gtest/gtest.h>

#include "../../global/files_fixture.h"
#include "global/context.h"
#include "libs/auth/encoding.h"
#include "libs/auth/gate.h"
#include "libs/auth/passwordfile.h"
#include "libs/netx/httpx/etag.h"
#include "libs/netx/httpx/route.h"
#include "libs/netx/httpx/writer.h"

namespace veltrane::component {
namespace resource_test {
namespace {

namespace httpx = netx::httpx;

// ---- the example, as the header shows it ----
struct Greeting : schema::OptionsDocumentation {
  // Embedded, so its fields would stand beside Text in the object. GreetingDocument leaves it
  // unset, and a GET then shows Text alone.
  schema::SchemaPtr Schema;
  std::shared_ptr<schema::HTTPInformationSchema> HTTPInformationSchema;
  // Optional, so that PutGreeting can tell a body without Text from one whose text is empty; only
  // the former is refused there.
  SCHEMA_DOC(Text, std::optional<std::string>);
  std::string Info() override { return "Resource:    Greeting\n"; }
  static constexpr auto JSONFields() {
    return json::Describe(json::Own("A greeting.", "Greeting"), JSON_EMBED(Greeting, Schema),
                          JSON_NEVER(Greeting, HTTPInformationSchema),
                          JSON_DOC(Greeting, Text, "The text.", "Text", json::Optional | json::Writable));
  }
};
// Shared by the GET document, which reads it, and PutGreeting, which replaces it. SetUp puts it
// back to hello for each test.
std::string stored = "hello";

std::shared_ptr<schema::HTTPInformationSchema> GreetingMethods() {
  // Built on the first call and shared by later ones. The lists for DELETE and POST hold 405 and
  // no 200, in line with the tests that see both methods refused.
  static const auto m = schema::NewHTTPInformationSchema(
      {403, 405, 429}, {}, {200, 304, 401, 403, 429}, {}, {200, 401, 403, 429}, {},  // DELETE GET HEAD
      {200, 403, 429}, {}, {403, 405, 429}, {}, {200, 400, 401, 403, 412, 428, 429}, {});  // OPTIONS POST PUT
  return m;
}
base::Target GreetingTarget(http::Request&) { return {.methods = GreetingMethods(), .instance = "Greeting"}; }
schema::Document GreetingDocument(base::Call&) {
  // A new object per call, so documentation added to one answer does not show up in the next.
  auto g = std::make_shared<Greeting>();   // data only: OPTIONS adds the documentation
  g->Text = stored;
  return g;
}
void PutGreeting(base::Call& c) {            // If-Match already checked
  Greeting in;
  // Decode has already written the answer when it fails, so the function must return without
  // writing another. The name given here appears in the error message.
  if (!c.Decode(in, "Greeting")) return;     // 400 answered
  if (!in.Text) return c.BadRequest("Text is required.");
  // Reached only after both checks, so a refused body leaves the old text in place.
  stored = *in.Text;
  httpx::Page200HandlerFuncWithBody(c.w, c.r, std::nullopt);
}
void RegisterRoutes() {
  // Only PUT is listed, with the right it needs. GET, HEAD and OPTIONS are answered by the
  // dispatcher from the target and the document, for the viewer as well.
  base::Register("/Compute/Greeting/", {.target = GreetingTarget, .document = GreetingDocument,
                                        .methods = {{"PUT", base::Access::Admin, PutGreeting}}});
}
// ---- end of the example ----

std::string Sha1Base64(const std::string& s) {
  // The {SHA} form of a password file holds the Base64 of the raw 20-byte digest, not of its hex
  // text. The length is passed explicitly below because the digest may contain zero bytes.
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return auth::Base64Encode(std::string(reinterpret_cast<char*>(d), sizeof d), false);
}

// Sets up an administrator and an ordinary viewer behind the Basic gate. The gate and the admin
// check are process-wide, so TearDown clears both for the tests that follow.
class ResourceTest : public testing::ServiceFilesTest {
 protected:
  void SetUp() override {
    ServiceFilesTest::SetUp();
    // Written before DoInit, which is given a BasicAuth on this path.
    Write(global::Ctx().paths.htpasswd, "admin:{SHA}" + Sha1Base64("Adm1n!pw") + "\nviewer:{SHA}" +
                                        Sha1Base64("V1ewer!pw") + "\n");
    auth::ResetForTest();
    auth::DoInit(std::make_shared<auth::BasicAuth>(auth::DigestRealm, global::Ctx().paths.htpasswd),
                 std::make_shared<auth::DigestAuth>(auth::DigestRealm, global::Ctx().paths.htdigest),
                 auth::AuthenticationTypeBasic, "", std::nullopt, nullptr);
    base::SetAdminCheck([](const std::string& user) { return user == "admin"; });
    // Routes are registered for the whole process, not for one fixture object, so only the first
    // SetUp adds them.
    static bool registered = false;
    if (!registered) RegisterRoutes();
    registered = true;
    stored = "hello";
  }
  void TearDown() override {
    base::SetAdminCheck(nullptr);
    auth::ResetForTest();
    ServiceFilesTest::TearDown();
  }

  // Sends the request through the route registry, so the gate, the method table and the handler
  // all take part. An empty user sends no Authorization header, and a name other than admin is
  // paired with the viewer's password.
  static http::ResponseWriter Serve(const std::string& method, std::vector<std::pair<std::string, std::string>> headers,
                                    const std::string& user = "admin", const std::string& body = {}) {
    http::Request r = http::Request::Make(method, "/Compute/Greeting/", body);
    r.host = "127.0.0.1:8080";
    r.remoteIP = "127.0.0.1";
    r.remoteAddr = "127.0.0.1:5555";
    const std::string pw = user == "admin" ? "Adm1n!pw" : "V1ewer!pw";
    if (!user.empty()) r.header.Set("Authorization", "Basic " + auth::Base64Encode(user + ":" + pw, false));
    for (auto& [k, v] : headers) r.header.Add(k, v);
    http::ResponseWriter w;
    httpx::ServeRoutes(w, r);
    return w;
  }
  static std::string Message(const http::ResponseWriter& w) {
    const std::string& b = w.Body();
    // Returns the text between this marker, which is 12 characters long, and the start of the next
    // field. Searching for that whole field name instead of the next quote keeps quotes inside a
    // message. Without the marker the result is empty.
    const size_t at = b.find("\"Message\": \"");
    if (at == std::string::npos) return {};
    const size_t from = at + 12;
    return b.substr(from, b.find("\", \"ApplicationSpecificResponse\"") - from);
  }
};

TEST_F(ResourceTest, ReadsHeadAndOptionsForms) {
  http::ResponseWriter get = Serve("GET", {}, "viewer");
  ASSERT_EQ(get.Status(), 200) << get.Body();
  EXPECT_EQ(get.Body(), R"({"Text":"hello"})");
  EXPECT_EQ(get.Header().Get("Etag"), httpx::MakeEtag(get.Body()));
  // Asked as admin with the tag of the viewer's answer: the tag depends on the body, not on the
  // user.
  EXPECT_EQ(Serve("GET", {{"If-None-Match", httpx::MakeEtag(get.Body())}}).Status(), 304);

  // HEAD: the headers of the GET, its body's length, no body.
  http::ResponseWriter head = Serve("HEAD", {}, "viewer");
  EXPECT_EQ(head.Status(), 200);
  EXPECT_EQ(head.Body(), "");
  EXPECT_EQ(head.Header().Get("Content-Type"), "application/json");
  EXPECT_EQ(head.Header().Get("Etag"), get.Header().Get("Etag"));
  std::string raw;
  // Serialized as it would be sent, to show that Content-Length announces the length of the GET
  // body while nothing follows the blank line.
  http::SerializeResponse(raw, head, true);
  EXPECT_NE(raw.find("\r\nContent-Length: " + std::to_string(get.Body().size()) + "\r\n"), std::string::npos) << raw;
  EXPECT_EQ(raw.substr(raw.size() - 4), "\r\n\r\n");
  EXPECT_EQ(Serve("HEAD", {{"If-None-Match", httpx::MakeEtag(get.Body())}}).Status(), 304);

  // A pre-flight (no "Documentation"): the headers alone.
  http::ResponseWriter pre = Serve("OPTIONS", {{"Origin", "http://gui"}}, "viewer");
  EXPECT_EQ(pre.Status(), 200);
  EXPECT_EQ(pre.Body(), "");
  EXPECT_EQ(pre.Header().Get("Allow"), "GET,PUT,HEAD,OPTIONS");
  EXPECT_EQ(pre.Header().Get("Access-Control-Allow-Methods"), "GET,PUT,HEAD,OPTIONS");

  http::ResponseWriter info = Serve("OPTIONS", {{"Documentation", "Info"}}, "viewer");
  EXPECT_EQ(info.Status(), 200);
  EXPECT_EQ(info.Header().Get("Content-Type"), "text/plain");
  EXPECT_TRUE(info.Body().starts_with("Resource:    Greeting\n")) << info.Body();
  EXPECT_NE(info.Body().find("ALLOWED METHODS: GET, PUT, HEAD, OPTIONS"), std::string::npos) << info.Body();

  // Without credentials: documentation only, never the stored text.
  http::ResponseWriter schema = Serve("OPTIONS", {{"Documentation", "Schema"}}, "");
  // The title comes from the field description, so the schema is answered without a user; the
  // stored value must not appear in it.
  EXPECT_EQ(schema.Status(), 200);
  EXPECT_NE(schema.Body().find("\"Title\": \"Text\""), std::string::npos) << schema.Body();
  EXPECT_EQ(schema.Body().find("hello"), std::string::npos) << schema.Body();
}

TEST_F(ResourceTest, PutNeedsTheCurrentTagAndAnAdministrator) {
  const std::string body = R"({"text":"bonjour"})";
  // Computed from the exact GET body instead of being fetched, so a change in how Greeting is
  // written would make it stale.
  const std::string tag = httpx::MakeEtag(R"({"Text":"hello"})");
  // Each row breaks one condition and keeps the others good: no tag, a wrong tag, a user without
  // the right, invalid JSON, and JSON without Text.
  struct {
    std::string user;
    std::string ifMatch;
    std::string body;
    int status;
    std::string message;
  } cases[] = {
      {"admin", "", body, 428, ""},
      {"admin", "stale", body, 412, ""},
      {"viewer", tag, body, 403, "User viewer rejected, method:PUT, url:/Compute/Greeting/"},
      {"admin", tag, "{not json", 400, "Error calling Unmarshal (invalid JSON) on body for Greeting:{not json"},
      {"admin", tag, R"({"Other":1})", 400, "Text is required."},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> h;
    if (!c.ifMatch.empty()) h.emplace_back("If-Match", c.ifMatch);
    http::ResponseWriter w = Serve("PUT", h, c.user, c.body);
    EXPECT_EQ(w.Status(), c.status) << c.user << " " << c.ifMatch << " " << w.Body();
    if (!c.message.empty()) {
      EXPECT_EQ(Message(w), c.message);
    }
    // The unchanged text is also what keeps the tag valid from row to row and for the successful
    // PUT after the loop.
    EXPECT_EQ(stored, "hello");
  }
  // The key in the body is lower-case text, and it still fills Text.
  http::ResponseWriter ok = Serve("PUT", {{"If-Match", tag}}, "admin", body);
  EXPECT_EQ(ok.Status(), 200) << ok.Body();
  EXPECT_EQ(stored, "bonjour");
  EXPECT_EQ(Serve("GET", {}).Body(), R"({"Text":"bonjour"})");
}

TEST_F(ResourceTest, UnlistedMethodsAnswer405WithAllow) {
  // Sent as admin, so the refusal comes from the method and not from a missing right.
  for (const char* method : {"POST", "DELETE", "PATCH"}) {
    http::ResponseWriter w = Serve(method, {});
    EXPECT_EQ(w.Status(), 405) << method;
    EXPECT_EQ(w.Header().Get("Allow"), "GET,PUT,HEAD,OPTIONS") << method;
    EXPECT_EQ(Message(w), "Method not allowed. Allowed methods: GET,PUT,HEAD,OPTIONS") << method;
  }
}

// What the table decides beyond the example: a read kept for administrators,
// a change any signed-in user may make, a failure that escapes a function.
TEST_F(ResourceTest, PrivilegesPerMethodAndFailures) {
  // Static, so the lambda below can use it without a capture and it outlives this test along with
  // the registered route.
  static const auto methods = schema::NewHTTPInformationSchema(
      {403, 405, 429}, {}, {200, 403}, {}, {200}, {}, {200}, {}, {200, 403}, {}, {403, 405}, {});
  base::Register("/Compute/Secret/",
                 {.target = [](http::Request&) { return base::Target{.methods = methods, .instance = "Secret"}; },
                  .document = GreetingDocument,
                  .methods = {{"GET", base::Access::Admin, [](base::Call& c) {
                                 // A GET listed in the table replaces the usual read, so this
                                 // function writes the document itself.
                                 httpx::Page200HandlerFuncWithBody(c.w, c.r, c.doc.Data());
                               }},
                              {"POST", base::Access::Read, [](base::Call& c) {
                                 // The exception leaves the handler on purpose: the dispatcher has
                                 // to turn it into a 500 that carries its text.
                                 if (c.r.header.Has("Fail")) throw std::runtime_error("broken");
                                 // Answers with the user the gate recognised, which the test
                                 // compares with the name it signed in with.
                                 httpx::Page200HandlerFuncWithBody(c.w, c.r, c.user);
                               }}}});
  // The fixture's Serve has a fixed path, so this test needs its own sender for the second route.
  auto serve = [](const std::string& method, const std::string& user, bool fail = false) {
    http::Request r = http::Request::Make(method, "/Compute/Secret/");
    r.remoteIP = "127.0.0.1";
    r.remoteAddr = "127.0.0.1:5555";
    const std::string pw = user == "admin" ? "Adm1n!pw" : "V1ewer!pw";
    r.header.Set("Authorization", "Basic " + auth::Base64Encode(user + ":" + pw, false));
    if (fail) r.header.Set("Fail", "1");
    http::ResponseWriter w;
    httpx::ServeRoutes(w, r);
    return w;
  };
  EXPECT_EQ(serve("GET", "admin").Status(), 200);
  http::ResponseWriter refused = serve("GET", "viewer");
  EXPECT_EQ(refused.Status(), 403);
  EXPECT_EQ(Message(refused), "User viewer rejected, method:GET, url:/Compute/Secret/");
  http::ResponseWriter post = serve("POST", "viewer");
  EXPECT_EQ(post.Status(), 200);
  EXPECT_EQ(post.Body(), "viewer");
  http::ResponseWriter failed = serve("POST", "viewer", true);
  EXPECT_EQ(failed.Status(), 500);
  EXPECT_EQ(Message(failed), "Error recovering from panic, error:broken");
  // The count is back at zero even though one of the requests ended in an exception.
  EXPECT_EQ(auth::ActiveThreads(), 0u);
}

}  // namespace
}  // namespace resource_test
}  // namespace veltrane::component
