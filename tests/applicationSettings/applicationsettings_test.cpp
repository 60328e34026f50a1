#include "applicationSettings/applicationsettings.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <fstream>

#include "../global/files_fixture.h"
#include "global/context.h"
#include "global/paths.h"
#include "libs/netx/httpx/etag.h"

namespace veltrane::applicationSettings {
namespace {

using nlohmann::json;

constexpr const char* kPath = "/Compute/Devices/d1/ApplicationSettings/";

class AppSettings : public testing::ServiceFilesTest {
 protected:
  static http::ResponseWriter Serve(const std::string& method, const std::string& body = {},
                                    std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::Request r = http::Request::Make(method, kPath, body);
    r.host = "127.0.0.1:8443";
    for (auto& [k, v] : headers) r.header.Add(k, v);
    http::ResponseWriter w;
    component::base::Call c(w, r, "admin");
    Handler(c);
    return w;
  }
  static std::string Tag() { return netx::httpx::MakeEtag(Serve("GET").Body()); }
  static http::ResponseWriter Put(const std::string& body) { return Serve("PUT", body, {{"If-Match", Tag()}}); }
  static std::string Message(const http::ResponseWriter& w) { return json::parse(w.Body())["Response"]["Message"]; }
  std::string Stored() const { return Read(global::Ctx().paths.applicationSettings); }
};

TEST_F(AppSettings, WithoutAFileOneEmptyNode) {
  http::ResponseWriter w = Serve("GET");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  EXPECT_EQ(w.Body(), R"({"Self":"http://127.0.0.1:8443/Compute/Devices/d1/ApplicationSettings/",)"
                      R"("Name":"Orbeline Data Center","Version":"2.0.0","ClusterSettings":{"Nodes":[{}]}})");
  EXPECT_EQ(Serve("POST").Status(), 405);
  EXPECT_EQ(Serve("PUT", "{}").Status(), 428);
  EXPECT_EQ(Serve("PUT", "{}", {{"If-Match", "stale"}}).Status(), 412);
}

// What the PUT accepts up to the bound its readers keep (16 MiB) is stored
// and read back whole, past the old 1 MiB; a PUT whose document would pass
// the bound (text the writer escapes six-fold) answers 507 naming the file
// and the bound; a stored file that cannot be read is never saved over.
TEST_F(AppSettings, TheBoundItsReadersKeepAndAnUnreadableFile) {
  const std::string user(3u << 20, 'u');
  ASSERT_EQ(Put(R"({"ClusterSettings":{"Nodes":[{"IPAddress":"10.0.0.1","Username":")" + user +
                R"(","Password":"p"}]}})")
                .Status(),
            200);
  const std::string stored = Stored();
  EXPECT_GT(stored.size(), 3u << 20);
  json got = json::parse(Serve("GET").Body());
  EXPECT_EQ(got["ClusterSettings"]["Nodes"][0]["Username"], user);

  http::ResponseWriter w = Put(R"({"ClusterSettings":{"Nodes":[{"IPAddress":"10.0.0.1","Username":")" +
                               std::string(3u << 20, '<') + R"(","Password":"p"}]}})");
  EXPECT_EQ(w.Status(), 507) << w.Body().substr(0, 200);
  EXPECT_EQ(Message(w), "applicationsettings.json would be larger than 16777216 bytes; nothing was changed");
  EXPECT_EQ(Stored(), stored);

  const std::string cut = stored.substr(0, 100);
  std::ofstream(global::Ctx().paths.applicationSettings, std::ios::trunc) << cut;
  w = Put("{}");
  EXPECT_EQ(w.Status(), 503) << w.Body();
  EXPECT_EQ(Message(w), "The stored application settings cannot be read (applicationsettings.json is no JSON "
                        "document). Nothing was changed.");
  EXPECT_EQ(Stored(), cut);
}

TEST_F(AppSettings, PasswordsAreMaskedAndKeptThroughTheMask) {
  ASSERT_EQ(Put(R"({"ClusterSettings":{"Nodes":[{"IPAddress":"10.0.0.1","Username":"u","Password":"s3cret"},)"
                R"({"IPAddress":"10.0.0.2","Username":"v"}]}})")
                .Status(),
            200);
  EXPECT_EQ(Mode(global::Ctx().paths.applicationSettings), 0600);
  auto got = json::parse(Serve("GET").Body());
  EXPECT_EQ(got["ClusterSettings"]["Nodes"][0]["Password"], "*******");
  EXPECT_FALSE(got["ClusterSettings"]["Nodes"][1].contains("Password"));
  EXPECT_EQ(Serve("GET").Body().find("s3cret"), std::string::npos);

  // The mask keeps the stored password of the node with that address.
  ASSERT_EQ(Put(R"({"ClusterSettings":{"Nodes":[{"IPAddress":"10.0.0.1","Username":"w","Password":"*******"}]}})")
                .Status(),
            200);
  auto stored = json::parse(Stored());
  EXPECT_EQ(stored["ClusterSettings"]["Nodes"][0]["Password"], "s3cret");
  EXPECT_EQ(stored["ClusterSettings"]["Nodes"][0]["Username"], "w");
  EXPECT_EQ(stored["ClusterSettings"]["Nodes"].size(), 1u);
  // Without ClusterSettings the stored nodes stay.
  ASSERT_EQ(Put("{}").Status(), 200);
  EXPECT_EQ(json::parse(Stored())["ClusterSettings"]["Nodes"][0]["Password"], "s3cret");
}

TEST_F(AppSettings, RefusedBodiesLeaveTheFileAndAreNotEchoed) {
  ASSERT_EQ(Put(R"({"ClusterSettings":{"Nodes":[{"IPAddress":"10.0.0.1","Username":"u","Password":"p"}]}})").Status(),
            200);
  const std::string before = Stored();
  struct Case {
    std::string body, message;
  } cases[] = {
      {R"({"ClusterSettings":{"Nodes":[{"IPAddress":"a"},{"IPAddress":"b","Username":"u"}]}})",
       "Invalid or Missing Username entry"},
      {R"({"ClusterSettings":{"Nodes":[{"Username":"u"}]}})", "Invalid or Missing IP Address entry"},
      {R"({"ClusterSettings":{"Nodes":[{"Password":"topsecret")",
       "Error calling Unmarshal (invalid JSON) on body for ApplicationSettings:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    http::ResponseWriter w = Put(c.body);
    EXPECT_EQ(w.Status(), 400);
    EXPECT_EQ(Message(w), c.message);
    EXPECT_EQ(Stored(), before);
  }
  EXPECT_EQ(Log().find("topsecret"), std::string::npos);
}

TEST_F(AppSettings, StoredNodesAsTheyAre) {
  Write(global::Ctx().paths.applicationSettings,
        R"({"ClusterSettings":{"Nodes":[{"IPAddress":"a"},{"IPAddress":"b","Username":"u"}]}})");
  auto got = json::parse(Serve("GET").Body());
  EXPECT_EQ(got["ClusterSettings"]["Nodes"], json::parse(R"([{"IPAddress":"a"},null])"));
  Write(global::Ctx().paths.applicationSettings, "{not json");
  EXPECT_EQ(json::parse(Serve("GET").Body())["ClusterSettings"], json::object());

  EXPECT_EQ(NodeURL("10.0.0.5"), "http://10.0.0.5:9200");
  EXPECT_EQ(NodeURL("https://es.local:9201"), "https://es.local:9201");
  EXPECT_EQ(NodeURL("fd00::5"), "http://[fd00::5]:9200");
  EXPECT_EQ(NodeURL("[fd00::5]"), "http://[fd00::5]:9200");
}

}  // namespace
}  // namespace veltrane::applicationSettings
