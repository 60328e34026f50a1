/*
 * Drives ServeLocation with requests as a device resource would hand them on and compares both the
 * answers and the locations file. Serve builds a fresh request, writer and Call each time, so only
 * the stored locations carry over from one request to the next. PUT and DELETE need the tag of the
 * current document, which is why the tests fetch it with Tag right before each change.
 */
#include "component/base/location.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../../global/files_fixture.h"
#include "global/context.h"
#include "libs/cim/location.h"
#include "libs/netx/httpx/etag.h"

namespace veltrane::component::base {
namespace location_test {
namespace {

using http::Request;
using http::ResponseWriter;
using nlohmann::json;

constexpr const char* kSelf = "http://10.0.0.1:80/Compute/Devices/D1/Location/";
constexpr const char* kPath = "/Compute/Devices/D1/Location/";

class LocationResourceTest : public testing::ServiceFilesTest {
 protected:
  void SetUp() override {
    ServiceFilesTest::SetUp();
    // The file has to hold an empty object before LoadLocations runs, so that each test starts
    // without an entry for D1.
    Write(global::Ctx().paths.locations, "{}");
    ASSERT_FALSE(cim::LoadLocations());
  }
  // One request as a device resource hands it on.
  static ResponseWriter Serve(const std::string& method, const std::string& body = {},
                              const std::string& ifMatch = {}, const std::string& target = kPath,
                              const std::string& documentation = {}) {
    Request r = Request::Make(method, target, body);
    if (!ifMatch.empty()) r.header.Set("If-Match", ifMatch);
    if (!documentation.empty()) r.header.Set("Documentation", documentation);
    ResponseWriter w;
    Call c(w, r, "admin");
    ServeLocation(c, "D1", kSelf);
    return w;
  }
  // Runs a whole GET, so the tag belongs to the stored state at that moment; after a PUT that
  // changes the entry, an earlier tag no longer fits. The string is copied while the temporary
  // writer still exists.
  static std::string Tag() { return Serve("GET").Header().Get("Etag").data(); }
  std::string File() const { return Read(global::Ctx().paths.locations); }
};

TEST_F(LocationResourceTest, GetAndHeadWithoutEntryShowSelfOnly) {
  ResponseWriter w = Serve("GET");
  EXPECT_EQ(w.Status(), 200);
  const std::string expected = std::string(R"({"Self":")") + kSelf + R"("})";
  EXPECT_EQ(w.Body(), expected);
  EXPECT_EQ(w.Header().Get("Etag"), netx::httpx::MakeEtag(expected));

  ResponseWriter head = Serve("HEAD");
  EXPECT_EQ(head.Status(), 200);
  EXPECT_EQ(head.Body(), "");
  // The writer keeps the length of the GET body although a HEAD answer has none.
  EXPECT_EQ(head.BodyLength(), expected.size());
  EXPECT_EQ(head.Header().Get("Etag"), netx::httpx::MakeEtag(expected));
}

TEST_F(LocationResourceTest, PutReplacesWholeAndDeleteClears) {
  // A missing If-Match gives 428 and one that does not match gives 412; neither touches the file.
  EXPECT_EQ(Serve("PUT", R"({"City":"Y"})").Status(), 428);
  EXPECT_EQ(Serve("PUT", R"({"City":"Y"})", "stale").Status(), 412);
  EXPECT_EQ(File(), "{}");

  ASSERT_EQ(Serve("PUT", R"({"City":"Y","State":"Z"})", Tag()).Status(), 200);
  // The record is replaced, not merged, so State from the first PUT is gone. The key city is
  // matched without regard to case and stored as City, while Unknown is dropped.
  ResponseWriter w = Serve("PUT", R"({"city":"X","Unknown":"u"})", Tag());
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Body(), R"({"City":"X"})");
  EXPECT_EQ(json::parse(File()), json::parse(R"({"D1":{"City":"X"}})"));
  EXPECT_EQ(json::parse(Serve("GET").Body()), json({{"Self", kSelf}, {"City", "X"}}));

  EXPECT_EQ(Serve("DELETE").Status(), 428);
  EXPECT_EQ(Serve("DELETE", {}, Tag()).Status(), 204);
  EXPECT_EQ(File(), "{}");
  // Deleting again (no entry) is fine too.
  EXPECT_EQ(Serve("DELETE", {}, Tag()).Status(), 204);
}

TEST_F(LocationResourceTest, BodyChecks) {
  // The limit is 256 characters: 257 is refused and 256 is stored. It applies to unknown keys too,
  // so Other with 300 characters is refused even though a short unknown key is merely dropped. A
  // null body counts as an empty record, whereas an empty body is an error.
  struct {
    std::string body;
    int status;
    std::string message;
  } cases[] = {
      {R"({"City":")" + std::string(257, 'c') + R"("})", 400,
       "Location.City : Entry greater than 256 characters; Length: 257"},
      {R"({"Other":")" + std::string(300, 'o') + R"("})", 400, "Location.Other : Entry greater"},
      {R"({"City":")" + std::string(256, 'c') + R"("})", 200, ""},
      {"not json", 400, "not json"},
      {"", 400, ""},
      {R"({"City":5})", 400, ""},
      {"null", 200, ""},
  };
  for (const auto& c : cases) {
    // Read anew for each case, because the accepted 256-character City changes the file that the
    // later refusals must leave alone. The tag is fetched per case for the same reason.
    const std::string before = File();
    ResponseWriter w = Serve("PUT", c.body, Tag());
    EXPECT_EQ(w.Status(), c.status) << c.body.substr(0, 20);
    if (!c.message.empty()) {
      EXPECT_NE(w.Body().find(c.message), std::string::npos) << w.Body();
    }
    if (c.status != 200) {
      EXPECT_EQ(File(), before) << c.body.substr(0, 20);
    }
  }
  // The null body stored an empty record.
  EXPECT_EQ(json::parse(File()), json::parse(R"({"D1":{}})"));
}

TEST_F(LocationResourceTest, SlashRedirectMethodsAndOptions) {
  // The redirect adds the missing slash before the query and keeps the query.
  ResponseWriter w = Serve("GET", {}, {}, "/Compute/Devices/D1/Location?x=1");
  EXPECT_EQ(w.Status(), 301);
  EXPECT_EQ(w.Header().Get("Location"), "/Compute/Devices/D1/Location/?x=1");

  w = Serve("POST");
  EXPECT_EQ(w.Status(), 405);
  EXPECT_EQ(w.Header().Get("Allow"), "GET,PUT,DELETE,HEAD,OPTIONS");

  w = Serve("OPTIONS");
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Body(), "");
  EXPECT_EQ(w.Header().Get("Allow"), "GET,PUT,DELETE,HEAD,OPTIONS");

  w = Serve("OPTIONS", {}, {}, kPath, "Info");
  EXPECT_NE(w.Body().find("Resource:    Location Resource"), std::string::npos);
  EXPECT_EQ(w.Header().Get("Content-Type"), "text/plain");
  w = Serve("OPTIONS", {}, {}, kPath, "Schema");
  EXPECT_NE(w.Body().find("Rack name or number"), std::string::npos) << w.Body().substr(0, 300);
}

}  // namespace
}  // namespace location_test
}  // namespace veltrane::component::base
