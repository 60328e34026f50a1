#include "global/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <re2/re2.h>

#include "global/deployment.h"
#include "libs/netx/httpx/route.h"
#include "libs/schema/passes.h"
#include "platform/file/file.h"
#include "platform/http/http.h"
#include "support/tempdir.h"

namespace veltrane::global {
namespace {

TEST(SettingsTest, SystemTypeRecord) {
  // The documentation as published (filled in from the description).
  auto two = NewSystemType(2);
  schema::Fill(*two);
  EXPECT_NE(json::Marshal(*two).find(R"("ID":2,"IDSchema":{"SchemaDescription":"Device type numeric value.",)"
                                                  R"("SchemaEnum":[0,1,2,3,4,5],)"),
            std::string::npos);
  auto t = NewSystemType(7);
  EXPECT_EQ(t->ID, 7);
  EXPECT_EQ(t->Name, "");
  EXPECT_EQ(json::MarshalData(*t), R"({"ID":7,"Name":""})");
  schema::Fill(*t);
  std::string s = json::Marshal(*t);
  EXPECT_EQ(s.rfind(R"({"SchemaDescription":"Device type.","SchemaReadOnly":true,"SchemaTitle":"Type",)"
                    R"("SchemaType":"object","ID":7,"IDSchema":{)",
                    0),
            0u)
      << s;
  EXPECT_NE(s.find(R"("SchemaEnum":["Unknown","Compute","Storage","Network","Memory","Chassis"])"), std::string::npos);
}

TEST(SettingsTest, TimestampIsUTCWhateverTZ) {
  setenv("TZ", "America/New_York", 1);
  tzset();
  EXPECT_EQ(FormatTimestamp(1709647629), "05-Mar-2024 14:07:09 UTC");
  std::string now = GetTimestamp();
  unsetenv("TZ");
  tzset();
  EXPECT_TRUE(RE2::FullMatch(now, R"(\d\d-[A-Z][a-z]{2}-\d{4} \d\d:\d\d:\d\d UTC)")) << now;
}

TEST(SettingsTest, UUIDGenerator) {
  auto [a, ea] = UUIDGenerator();
  auto [b, eb] = UUIDGenerator();
  ASSERT_FALSE(ea || eb);
  EXPECT_TRUE(RE2::FullMatch(a, "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")) << a;
  EXPECT_NE(a, b);
}

TEST(SettingsTest, RequestChecks) {
  EXPECT_TRUE(collectionQueryRequestCheck("/Storage/Devices/x/Controllers/?E6LOG=1"));
  EXPECT_FALSE(collectionQueryRequestCheck("/Storage/Devices/x/Controllers/"));
}

TEST(SettingsTest, TablesAndTexts) {
  EXPECT_EQ(SaranthForwardHTTPIPToPortMap.at("169.254.0.100"), "9000");
  EXPECT_EQ(SaranthForwardHTTPIPToPortMap.at("169.254.0.19"), "9010");
  EXPECT_EQ(SaranthForwardHTTPSIPToPortMap.at("169.254.0.10"), "9441");
  EXPECT_EQ(SaranthForwardHTTPSIPToPortMap.size(), 11u);
  EXPECT_EQ(CLIAuthenticationDescription, "Veltrane API user authentication types; 'basic', 'digest', 'jwt'");
  EXPECT_EQ(GenerateStatusMessage("Done", "host1", "ok", 200, 0, 100),
            "Done: host1, ok, StatusCode:200, ErrorCode:0, PercentComplete:100");
  RE2 filter(IEEEOrgFilter);
  ASSERT_TRUE(filter.ok());
  EXPECT_TRUE(RE2::PartialMatch("DELL Inc.", filter));
  EXPECT_FALSE(RE2::PartialMatch("Dellwood", filter));
}

TEST(SettingsTest, CustomerFwVersion) {
  testing::TempDir dir;
  std::ofstream(dir / "v") << "  1.2.3\n";
  EXPECT_EQ(CustomerFwVersion(dir / "v"), "1.2.3");
  EXPECT_FALSE(CustomerFwVersion(dir / "missing"));
}

TEST(SettingsTest, DeploymentSettingsGeneratedStoredAndOverridden) {
  testing::TempDir dir;
  ASSERT_FALSE(LoadDeploymentSettings(dir.path()));
  std::string path = dir / "deployment.json";
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  DeploymentSettings first = Deployment();
  EXPECT_EQ(first.AdminPassword.size(), 20u);
  EXPECT_EQ(first.JWTKey.size(), 48u);  // Base64 of 36 bytes
  EXPECT_EQ(first.PeerCredential, "");

  // Stored values are kept; the environment wins over the file.
  setenv("VELTRANE_PEER_CREDENTIAL", "cGVlcjpwdw==", 1);
  setenv("VELTRANE_REDFISH_ENCLOSURE_MODEL_PATTERNS", R"(["^A1","^B2"])", 1);
  ASSERT_FALSE(LoadDeploymentSettings(dir.path()));
  unsetenv("VELTRANE_PEER_CREDENTIAL");
  unsetenv("VELTRANE_REDFISH_ENCLOSURE_MODEL_PATTERNS");
  EXPECT_EQ(Deployment().AdminPassword, first.AdminPassword);
  EXPECT_EQ(Deployment().JWTKey, first.JWTKey);
  EXPECT_EQ(Deployment().PeerCredential, "cGVlcjpwdw==");
  EXPECT_EQ(Deployment().RedfishEnclosureModelPatterns, (std::vector<std::string>{"^A1", "^B2"}));

  // A damaged file is an error and stays as it is.
  ASSERT_FALSE(file::WriteAtomic(path, "{broken", 0600));
  EXPECT_TRUE(LoadDeploymentSettings(dir.path()));
  std::string text;
  ASSERT_FALSE(file::Read(path, text));
  EXPECT_EQ(text, "{broken");
}

}  // namespace
}  // namespace veltrane::global
