/*
 * Exercises the global settings helpers, from the device type record and timestamps to, at
 * greatest length, the deployment settings. Those follow one path: LoadDeploymentSettings reads
 * deployment.json from a directory and lays environment variables over it, Deployment() and
 * accessors such as GroupMemberLimit() return the result, and PrepareAdminPassword then supplies a
 * missing admin password and brings the file in line. The loaded settings, the environment and the
 * log are shared by the whole process, so the tests load before they look and reset variables and
 * logging afterwards.
 */
#include "global/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>
#include <re2/re2.h>

#include "global/deployment.h"
#include "libs/logx/log.h"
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
  // 7 lies outside the 0 to 5 of the schema's enumeration: the record keeps the number and gets an
  // empty name instead of failing.
  auto t = NewSystemType(7);
  EXPECT_EQ(t->ID, 7);
  EXPECT_EQ(t->Name, "");
  // MarshalData writes the plain values only, whereas Marshal further down also writes the schema
  // members that Fill has set.
  EXPECT_EQ(json::MarshalData(*t), R"({"ID":7,"Name":""})");
  schema::Fill(*t);
  std::string s = json::Marshal(*t);
  // rfind with position 0 can match only at the start, so this checks the prefix and with it the
  // order of the members.
  EXPECT_EQ(s.rfind(R"({"SchemaDescription":"Device type.","SchemaReadOnly":true,"SchemaTitle":"Type",)"
                    R"("SchemaType":"object","ID":7,"IDSchema":{)",
                    0),
            0u)
      << s;
  EXPECT_NE(s.find(R"("SchemaEnum":["Unknown","Compute","Storage","Network","Memory","Chassis"])"), std::string::npos);
}

TEST(SettingsTest, TimestampIsUTCWhateverTZ) {
  // A zone away from UTC exposes any use of local time: 1709647629 is 14:07:09 in UTC but 09:07:09
  // in New York on that day. tzset makes the C library take up the changed variable, here and
  // after it is removed.
  setenv("TZ", "America/New_York", 1);
  tzset();
  EXPECT_EQ(FormatTimestamp(1709647629), "05-Mar-2024 14:07:09 UTC");
  std::string now = GetTimestamp();
  unsetenv("TZ");
  tzset();
  // The current time cannot be compared with a fixed text, so only its form is checked. It was
  // taken while the New York zone was still set.
  EXPECT_TRUE(RE2::FullMatch(now, R"(\d\d-[A-Z][a-z]{2}-\d{4} \d\d:\d\d:\d\d UTC)")) << now;
}

TEST(SettingsTest, UUIDGenerator) {
  auto [a, ea] = UUIDGenerator();
  auto [b, eb] = UUIDGenerator();
  ASSERT_FALSE(ea || eb);
  // Only the grouping 8-4-4-4-12 in lowercase hex is required; the version and variant digits are
  // not checked.
  EXPECT_TRUE(RE2::FullMatch(a, "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")) << a;
  EXPECT_NE(a, b);
}

TEST(SettingsTest, RequestChecks) {
  // Both calls use the same path, so the differing answers come from the query string alone.
  EXPECT_TRUE(collectionQueryRequestCheck("/Storage/Devices/x/Controllers/?E6LOG=1"));
  EXPECT_FALSE(collectionQueryRequestCheck("/Storage/Devices/x/Controllers/"));
}

TEST(SettingsTest, TablesAndTexts) {
  EXPECT_EQ(SaranthForwardHTTPIPToPortMap.at("169.254.0.100"), "9000");
  EXPECT_EQ(SaranthForwardHTTPIPToPortMap.at("169.254.0.19"), "9010");
  EXPECT_EQ(SaranthForwardHTTPSIPToPortMap.at("169.254.0.10"), "9441");
  // The size catches an entry added to or dropped from the table, which the single lookups above
  // would miss.
  EXPECT_EQ(SaranthForwardHTTPSIPToPortMap.size(), 11u);
  EXPECT_EQ(CLIAuthenticationDescription, "Veltrane API user authentication types; 'basic', 'digest', 'jwt'");
  EXPECT_EQ(GenerateStatusMessage("Done", "host1", "ok", 200, 0, 100),
            "Done: host1, ok, StatusCode:200, ErrorCode:0, PercentComplete:100");
  RE2 filter(IEEEOrgFilter);
  // RE2 reports a bad pattern through ok() and does not throw, so this has to come before the
  // matches.
  ASSERT_TRUE(filter.ok());
  EXPECT_TRUE(RE2::PartialMatch("DELL Inc.", filter));
  // A longer word that merely begins with a vendor's name must not match, while the name as a word
  // of its own does, in capitals too.
  EXPECT_FALSE(RE2::PartialMatch("Dellwood", filter));
}

TEST(SettingsTest, CustomerFwVersion) {
  testing::TempDir dir;
  std::ofstream(dir / "v") << "  1.2.3\n";
  EXPECT_EQ(CustomerFwVersion(dir / "v"), "1.2.3");
  // A missing file gives a result that tests false, which is distinct from an empty version text.
  EXPECT_FALSE(CustomerFwVersion(dir / "missing"));
}

TEST(SettingsTest, DeploymentSettingsGeneratedStoredAndOverridden) {
  testing::TempDir dir;
  // The directory is empty, so this first load has to create deployment.json itself.
  ASSERT_FALSE(LoadDeploymentSettings(dir.path()));
  std::string path = dir / "deployment.json";
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The file holds secrets, so only its owner may read and write it. The mask drops the file type
  // bits from the mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The admin password is generated only when the account is made with it.
  EXPECT_EQ(Deployment().AdminPassword, "");
  std::string text;
  ASSERT_FALSE(file::Read(path, text));
  // The search is for the member's name, so even an entry with an empty password would fail here.
  EXPECT_EQ(text.find("AdminPassword"), std::string::npos) << text;
  ASSERT_FALSE(PrepareAdminPassword());
  DeploymentSettings first = Deployment();
  EXPECT_EQ(first.AdminPassword.size(), 20u);
  EXPECT_EQ(first.JWTKey.size(), 48u);  // Base64 of 36 bytes
  EXPECT_EQ(first.PeerCredential, "");
  ASSERT_FALSE(PrepareAdminPassword());
  EXPECT_EQ(Deployment().AdminPassword, first.AdminPassword) << "made once";

  // Stored values are kept; the environment wins over the file.
  setenv("VELTRANE_PEER_CREDENTIAL", "cGVlcjpwdw==", 1);
  // A list setting is passed in its variable as the text of a JSON array.
  setenv("VELTRANE_REDFISH_ENCLOSURE_MODEL_PATTERNS", R"(["^A1","^B2"])", 1);
  ASSERT_FALSE(LoadDeploymentSettings(dir.path()));
  // The variables go before the checks, so the values seen below were taken over during the load
  // and are not read from the environment again.
  unsetenv("VELTRANE_PEER_CREDENTIAL");
  unsetenv("VELTRANE_REDFISH_ENCLOSURE_MODEL_PATTERNS");
  EXPECT_EQ(Deployment().AdminPassword, first.AdminPassword);
  EXPECT_EQ(Deployment().JWTKey, first.JWTKey);
  EXPECT_EQ(Deployment().PeerCredential, "cGVlcjpwdw==");
  EXPECT_EQ(Deployment().RedfishEnclosureModelPatterns, (std::vector<std::string>{"^A1", "^B2"}));

  // A damaged file is an error naming the file and where it breaks, and
  // stays as it is; the environment applies.
  ASSERT_FALSE(file::WriteAtomic(path, "{broken", 0600));
  setenv("VELTRANE_PEER_CREDENTIAL", "cGVlcjpwdw==", 1);
  const Error damaged = LoadDeploymentSettings(dir.path());
  ASSERT_TRUE(damaged);
  EXPECT_NE(damaged.Message().find("decoding " + path + ": "), std::string::npos) << damaged.Message();
  EXPECT_NE(damaged.Message().find("line 1, column 2"), std::string::npos) << damaged.Message();
  unsetenv("VELTRANE_PEER_CREDENTIAL");
  EXPECT_EQ(Deployment().PeerCredential, "cGVlcjpwdw==");
  // Preparing the password succeeds even now, but it must not write the file: storing a password
  // would overwrite the damaged text and lose what can still be read in it.
  ASSERT_FALSE(PrepareAdminPassword());
  ASSERT_FALSE(file::Read(path, text));
  EXPECT_EQ(text, "{broken");
}

// When the admin account is made, deployment.json ends up holding the
// password it was made with, or none: never one that does not sign in.
TEST(SettingsTest, AdminPasswordInTheFileIsTheOneTheAccountIsMadeWith) {
  testing::TempDir dir;
  const std::string path = dir / "deployment.json", log = dir / "service.log";
  logx::SetLogging(log, "info", 20'000'000);
  const std::string key = R"("JWTKey": "a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2V5")";
  struct Case {
    const char* what;
    std::string file;
    const char* env;          // VELTRANE_ADMIN_PASSWORD, or null
    std::string used;         // "": a generated one
    bool kept;                // the file holds the password used
  } cases[] = {
      {"none anywhere: generated and stored", "{" + key + "}", nullptr, "", true},
      {"the file's", R"({"AdminPassword": "File-pw-1", )" + key + "}", nullptr, "File-pw-1", true},
      {"the variable's over the file's: the file's goes", R"({"AdminPassword": "File-pw-1", )" + key + "}", "Env-pw-2",
       "Env-pw-2", false},
      {"the variable's, the same in the file", R"({"AdminPassword": "Env-pw-2", )" + key + "}", "Env-pw-2", "Env-pw-2",
       true},
      {"the variable's, none in the file", "{" + key + "}", "Env-pw-2", "Env-pw-2", false},
  };
  // Each case writes its own file, then loads and prepares in the order used when the account is
  // made. In the third case the file has File-pw-1 and the variable Env-pw-2: the account gets
  // Env-pw-2, and File-pw-1 must vanish from the file, because it would no longer sign in.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(file::WriteAtomic(path, c.file, 0600));
    if (c.env) setenv("VELTRANE_ADMIN_PASSWORD", c.env, 1);
    ASSERT_FALSE(LoadDeploymentSettings(dir.path()));
    ASSERT_FALSE(PrepareAdminPassword());
    // The variable stays set through both calls and is removed before the next case, which may
    // count on its absence.
    unsetenv("VELTRANE_ADMIN_PASSWORD");
    const std::string used = Deployment().AdminPassword;
    if (c.used.empty())
      EXPECT_EQ(used.size(), 20u);
    else
      EXPECT_EQ(used, c.used);
    std::string text;
    ASSERT_FALSE(file::Read(path, text));
    // With exceptions turned off, a text that does not parse gives a discarded value, which the
    // is_object check below reports together with the text.
    const nlohmann::json stored = nlohmann::json::parse(text, nullptr, false);
    ASSERT_TRUE(stored.is_object()) << text;
    // A missing member reads as an empty text, so a password that is not kept may be absent from
    // the file or stored empty.
    EXPECT_EQ(stored.value("AdminPassword", ""), c.kept ? used : "") << text;
    // The key shows that rewriting the file for the password keeps the other entries.
    EXPECT_EQ(stored.value("JWTKey", ""), "a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2V5") << text;
    // The log names the file, never a password.
    ASSERT_FALSE(file::Read(log, text));
    // The log is not emptied between cases, so this text also holds the lines of the earlier ones.
    EXPECT_EQ(text.find(used), std::string::npos) << text;
    EXPECT_EQ(text.find("File-pw-1"), std::string::npos) << text;
    if (c.used.empty()) {
      EXPECT_NE(text.find("Generated deployment secrets stored in " + path), std::string::npos);
    }
  }
  // Logging leaves the file before dir goes out of scope.
  logx::SetLogging("", "info", 20'000'000);
}

// A value that does not parse is logged with the value used instead, and
// never costs the file's other entries.
TEST(SettingsTest, BadDeploymentValuesAreNamedAndTheRestKept) {
  testing::TempDir dir;
  const std::string path = dir / "deployment.json", log = dir / "service.log";
  logx::SetLogging(log, "info", 20'000'000);
  // Sound entries placed beside a bad one; the checks after the load look for them again.
  const std::string rest = R"("AdminPassword": "kept-pw", "JWTKey": "a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2V5", )"
                           R"("PeerCredential": "cGVlcjpwdw==", "RedfishMemberLimit": 9)";
  auto limit = [] { return std::to_string(ConnectionsPerSource()); };
  // As JSON text the list is compared whole, so a dropped, added or reordered entry shows.
  auto known = [] { return json::Marshal(nlohmann::json(Deployment().KnownEnclosures)); };
  // One bad setting for each row. An unreadable variable leaves the file's value (10 stays 10), a
  // negative number in the file gives way to the default (-3 becomes 1024), and a number past its
  // bound is cut to it (10000000000 becomes 86400, the seconds of a day). In a list only the bad
  // entry is dropped, and of a repeated key the last value counts, whatever its case: 5 then 6
  // gives 6.
  struct Case {
    const char* what;
    std::string file;  // "": none
    std::vector<std::pair<const char*, const char*>> env;
    // A function and not a value, because the setting can be read only after the row's own load.
    std::function<std::string()> used;
    std::string want, line;
  } cases[] = {
      {"a word for a number", R"({"ConnectionsPerSource": 10})", {{"VELTRANE_CONNECTIONS_PER_SOURCE", "abc"}}, limit,
       "10", R"(VELTRANE_CONNECTIONS_PER_SOURCE="abc" is no whole number; ConnectionsPerSource stays 10)"},
      {"a negative number", "", {{"VELTRANE_GROUP_MEMBER_LIMIT", "-5"}},
       [] { return std::to_string(GroupMemberLimit()); }, "1024",
       R"(VELTRANE_GROUP_MEMBER_LIMIT="-5" is no whole number; GroupMemberLimit stays 1024)"},
      {"a text for a number in the file", R"({"ConnectionsPerSource": "abc", )" + rest + "}", {}, limit, "64",
       "Entry \"ConnectionsPerSource\" of " + path + " is of the wrong type and ignored; ConnectionsPerSource is 64"},
      {"a negative number in the file", R"({"GroupMemberLimit": -3})", {},
       [] { return std::to_string(GroupMemberLimit()); }, "1024",
       "GroupMemberLimit -3 in " + path + " is below 0; the default 1024 is used"},
      {"a deadline past a day in the file", R"({"SystemQueryDeadlineSeconds": 10000000000})", {},
       [] { return std::to_string(SystemQueryDeadline().count()); }, "86400",
       "SystemQueryDeadlineSeconds 10000000000 in " + path + " is above 86400; 86400 is used"},
      {"a deadline past a day in the environment", "", {{"VELTRANE_REDFISH_READ_DEADLINE_SECONDS", "999999999999"}},
       [] { return std::to_string(RedfishReadDeadline().count()); }, "86400",
       "RedfishReadDeadlineSeconds 999999999999 in VELTRANE_REDFISH_READ_DEADLINE_SECONDS is above 86400; 86400 is "
       "used"},
      {"a count past its bound", R"({"ConnectionsPerSource": 5000000})", {}, limit, "65536",
       "ConnectionsPerSource 5000000 in " + path + " is above 65536; 65536 is used"},
      {"a number for the admin password", R"({"AdminPassword": 123456789, "PeerCredential": "cGVlcjpwdw=="})", {},
       [] { return std::to_string(Deployment().AdminPassword.size()) + " " + Deployment().PeerCredential; },
       "0 cGVlcjpwdw==",
       "Entry \"AdminPassword\" of " + path +
           " is of the wrong type and ignored; one is generated and stored when the admin account is made"},
      {"known enclosures in the file", R"({"KnownEnclosures": ["10.0.0.0/24", "enclosure-7", "fd00::5"]})", {}, known,
       R"(["10.0.0.0/24","fd00::5"])",
       "KnownEnclosures entry \"enclosure-7\" of " + path + " is no IP address or address block; left out"},
      {"known enclosures in the environment", "", {{"VELTRANE_KNOWN_ENCLOSURES", "127.0.0.2\n10.1.0.0/33"}}, known,
       R"(["127.0.0.2"])",
       R"(KnownEnclosures entry "10.1.0.0/33" of VELTRANE_KNOWN_ENCLOSURES is no IP address or address block; left out)"},
      {"a prefix with a sign", R"({"KnownEnclosures": ["10.2.0.0/-0", "10.3.0.0/24"]})", {}, known,
       R"(["10.3.0.0/24"])",
       "KnownEnclosures entry \"10.2.0.0/-0\" of " + path + " is no IP address or address block; left out"},
      {"a prefix with a leading zero", R"({"KnownEnclosures": ["10.2.0.0/024", "fd00::/00"]})", {}, known, "[]",
       "KnownEnclosures entry \"fd00::/00\" of " + path + " is no IP address or address block; left out"},
      {"a block wider than a scan", "", {{"VELTRANE_KNOWN_ENCLOSURES", "0.0.0.0/0\n10.4.0.0/16"}}, known,
       R"(["0.0.0.0/0","10.4.0.0/16"])",
       R"(KnownEnclosures entry "0.0.0.0/0" of VELTRANE_KNOWN_ENCLOSURES holds more than 65,536 addresses; device )"
       "credentials may go to any of them"},
      {"a misspelt key", R"({"KnownEnclosure": ["10.5.0.1"], "GroupMemberLimit": 7})", {},
       [] { return json::Marshal(nlohmann::json(Deployment().KnownEnclosures)) + std::to_string(GroupMemberLimit()); },
       "[]7", "Entry \"KnownEnclosure\" of " + path + " is no setting and is ignored"},
      {"a key given twice, in two cases", R"({"GroupMemberLimit": 5, "groupmemberlimit": 6})", {},
       [] { return std::to_string(GroupMemberLimit()); }, "6",
       "Entry \"groupmemberlimit\" of " + path +
           " is given 2 times (\"GroupMemberLimit\", \"groupmemberlimit\"); the last one is used"},
      {"a key given twice", R"({"SystemQueryDeadlineSeconds": 5, "SystemQueryDeadlineSeconds": 3})", {},
       [] { return std::to_string(SystemQueryDeadline().count()); }, "3",
       "Entry \"SystemQueryDeadlineSeconds\" of " + path +
           " is given 2 times (\"SystemQueryDeadlineSeconds\", \"SystemQueryDeadlineSeconds\"); the last one is used"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The load creates the file when there is none, so without this a row with an empty file text
    // would read what the row before it left.
    std::filesystem::remove(path);
    if (!c.file.empty()) {
      ASSERT_FALSE(file::WriteAtomic(path, c.file, 0600));
    }
    for (const auto& [name, value] : c.env) setenv(name, value, 1);
    // A bad value is no error of the load; only the log tells of it. A file that cannot be decoded
    // at all does fail, as the test of the damaged file shows.
    EXPECT_FALSE(LoadDeploymentSettings(dir.path()));
    for (const auto& [name, value] : c.env) unsetenv(name);
    // Read after the variables are gone, so the value comes from the loaded settings.
    EXPECT_EQ(c.used(), c.want);
    std::string text;
    ASSERT_FALSE(file::Read(log, text));
    // The newline pins the end of the message: "stays 10" must not be satisfied by a line ending
    // in "stays 1024".
    EXPECT_NE(text.find(c.line + "\n"), std::string::npos) << text;
    // The good entries of the file are still there.
    if (c.file.find("RedfishMemberLimit") != std::string::npos) {
      EXPECT_EQ(Deployment().AdminPassword, "kept-pw");
      EXPECT_EQ(Deployment().PeerCredential, "cGVlcjpwdw==");
      EXPECT_EQ(RedfishMemberLimit(), 9u);
    }
    // A wrong secret stays out of the log; what was generated for it
    // replaces it in the file, beside the other entries.
    if (c.file.find("123456789") != std::string::npos) {
      EXPECT_EQ(text.find("123456789"), std::string::npos);
      // The load ignored the number and left the password empty, so this call generates one of 20
      // characters and stores it over the wrong entry.
      ASSERT_FALSE(PrepareAdminPassword());
      EXPECT_EQ(Deployment().AdminPassword.size(), 20u);
      ASSERT_FALSE(file::Read(path, text));
      const nlohmann::json stored = nlohmann::json::parse(text, nullptr, false);
      EXPECT_EQ(stored.value("AdminPassword", ""), Deployment().AdminPassword) << text;
      EXPECT_EQ(stored.value("PeerCredential", ""), "cGVlcjpwdw==") << text;
    }
  }
  logx::SetLogging("", "info", 20'000'000);
}

}  // namespace
}  // namespace veltrane::global
