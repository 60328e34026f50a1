// A proxied enclosure's Files: its logs downloaded as text, and the
// telemetry bundle of this service's telemetry and the three logs.
#include "global/context.h"
#include "redfish/enclosure_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "global/scratch.h"
#include "support/tempdir.h"
#include "telemetry/telemetry.h"

namespace veltrane::redfish {
namespace {

using namespace testfix;

class EnclosureFiles : public EnclosureRead {
 protected:
  void SetUp() override {
    EnclosureRead::SetUp();
    saved_ = telemetry::GetTelemetry;
    telemetry::GetTelemetry = [this](http::Request& r) {
      ++calls_;
      return std::string(R"([{"ID": "abc-A", "Path": ")") + r.path + "\"}]";
    };
    for (const char* log : {"datamgr.log", "sep_interface.log", "messages"})
      enc_.Faults({{std::string("/logs?log=") + log, {{"status", 200}, {"text", std::string("log of ") + log + "\n"}}}});
  }
  void TearDown() override {
    telemetry::GetTelemetry = saved_;
    EnclosureRead::TearDown();
  }
  std::function<std::string(http::Request&)> saved_;
  std::atomic<int> calls_{0};
};

TEST_F(EnclosureFiles, ListingAndLogs) {
  Answer list = Get("abc-A/Files/");
  ASSERT_EQ(list.status, 200) << list.body;
  const Json listed = list.json();
  std::vector<std::string> ids;
  for (const auto& m : listed["Members"]) ids.push_back(m["ID"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"datamgr.log", "sep_interface.log", "messages", "telemetry"})) << list.body;
  EXPECT_EQ(list.json()["Members"][2]["Self"],
            "http://127.0.0.1:8080/Storage/Devices/abc-A/Files/messages?IPAddress=" + enc_.address());
  EXPECT_FALSE(list.json().contains("Schema"));

  Answer log = Get("abc-A/Files/messages");
  ASSERT_EQ(log.status, 200) << log.body;
  EXPECT_EQ(log.body, "log of messages\n");
  EXPECT_EQ(log.contentType, "text/plain");
  enc_.Faults({{"/logs?log=x", {{"status", 404}, {"text", "no"}}}});
  Answer missing = Get("abc-A/Files/x");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json()["Response"]["Message"], "File Not Found: x");

  enc_.Reset();
  enc_.Documents(Healthy());
  Answer head = Send("HEAD", "abc-A/Files/telemetry");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.contentType, "application/x-gzip");
  EXPECT_EQ(calls_, 0);
  // The files are only read: a change is refused before the enclosure is asked.
  for (const char* path : {"abc-A/Files/", "abc-A/Files/messages", "abc-A/Files/telemetry"})
    EXPECT_EQ(Send("DELETE", path).status, 405) << path;
  for (const auto& p : enc_.Paths()) EXPECT_FALSE(p.starts_with("/logs")) << p;
}

TEST_F(EnclosureFiles, TelemetryBundle) {
  const std::string before = global::FileStamp();
  Answer a = Send("GET", "abc-A/Files/telemetry", {},
                  {{"Referer", "https://h/Storage/Devices/abc-A/Files/telemetry?IPAddress=x"}});
  const std::string after = global::FileStamp();
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.contentType, "application/x-gzip");
  EXPECT_TRUE(a.disposition.find("telemetry_storage_abc-A_" + before + ".tgz") != std::string::npos ||
              a.disposition.find("telemetry_storage_abc-A_" + after + ".tgz") != std::string::npos)
      << a.disposition;
  EXPECT_EQ(calls_, 1);

  testing::TempDir out;
  std::ofstream(out / "b.tgz", std::ios::binary) << a.body;
  ASSERT_EQ(std::system(("tar -xzf '" + (out / "b.tgz") + "' -C '" + out.path().string() + "'").c_str()), 0);
  std::ostringstream names;
  FILE* p = popen(("tar -tzf '" + (out / "b.tgz") + "'").c_str(), "r");
  for (int c; (c = fgetc(p)) != EOF;) names << static_cast<char>(c);
  pclose(p);
  EXPECT_EQ(names.str(), "telemetry.json\ndatamgr.log\nsep_interface.log\nmessages\n");
  Json doc = Json::parse(ServiceFilesTest::Read(out / "telemetry.json"));
  EXPECT_EQ(doc["Self"], "https://h/Storage/Devices/abc-A/Telemetry/telemetry?IPAddress=x ");
  EXPECT_EQ(doc["Members"][0]["ID"], "abc-A");
  EXPECT_EQ(ServiceFilesTest::Read(out / "messages"), "log of messages\n");
  // Nothing of the bundle is left behind.
  for (const auto& e : std::filesystem::directory_iterator(global::Ctx().paths.scratch))
    EXPECT_FALSE(e.path().filename().string().starts_with("telemetry_storage_")) << e.path();
}

}  // namespace
}  // namespace veltrane::redfish
