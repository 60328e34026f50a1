// The memory appliance's device tree of the real executable, with stand-ins
// for the host tools.
#include <openssl/evp.h>
#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "global/tlspair.h"
#include "support/faketools.h"
#include "support/hostfiles.h"
#include "support/rawhttp.h"
#include "support/service.h"

namespace veltrane {
namespace {

using testing::BodyOf;
using testing::FreePort;
using testing::Header;
using testing::Status;
using Json = nlohmann::json;

constexpr const char* kMemoryPassword = "memory-test-secret-A1";
// admin:memory-test-secret-A1
constexpr const char* kMemoryAuth = "Authorization: Basic YWRtaW46bWVtb3J5LXRlc3Qtc2VjcmV0LUEx\r\n";

std::string MD5Hex(const std::string& s) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), d, &n, EVP_md5(), nullptr);
  std::string out;
  char hex[3];
  for (unsigned int i = 0; i < n; ++i) {
    std::snprintf(hex, sizeof hex, "%02x", d[i]);
    out += hex;
  }
  return out;
}

class MemoryTree : public ::testing::Test {
 protected:
  void SetUp() override {
    tools_.Add("hostname", "echo mem-3");
    host_.Set("/etc/machine-id", "feedfacefeedfacefeedfacefeedface\n");
    tools_.Add("cat", "case \"$1\" in /proc/uptime) echo '86400.25 10.00';; *) exec /bin/cat \"$@\";; esac");
    for (const char* t : {"dmidecode", "lsblk", "ls", "nvme", "sg_inq", "sg_scan", "sg_map", "sg_readcap", "lscpu",
                          "mpstat"})
      tools_.Add(t, "");
    setenv("VELTRANE_ADMIN_PASSWORD", kMemoryPassword, 1);
    // An LDAP certificate and the service's TLS pair to list.
    std::ofstream(install_ / "supportfiles/ldapcert.pem") << "LDAP ROOT\n";
    std::string cert, key;
    ASSERT_FALSE(global::GenerateTLSPair(cert, key));
    std::ofstream(install_ / "cert.pem") << cert;
    std::ofstream(install_ / "key.pem") << key;
    http_ = FreePort();
    run_ = std::make_unique<testing::ServiceRun>(
        install_, std::vector<std::string>{"-device", "memory", "-httpport", std::to_string(http_), "-httpsport",
                                           std::to_string(FreePort()), "-varnex=false", "-redfish=false",
                                           "-obln=false"},
        host_.Prefix());
    ASSERT_TRUE(testing::WaitListening(http_, 60)) << run_->Output();
  }
  void TearDown() override {
    run_.reset();
    unsetenv("VELTRANE_ADMIN_PASSWORD");
  }
  std::string Req(const std::string& method, const std::string& path, const std::string& extra = {}) {
    return testing::Exchange(http_, method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(http_) +
                                        "\r\n" + kMemoryAuth + extra + "\r\n");
  }
  std::string Get(const std::string& path) { return Req("GET", path); }
  static std::string Message(const std::string& answer) {
    Json j = Json::parse(BodyOf(answer), nullptr, false);
    return j.is_object() ? j["Response"]["Message"].get<std::string>() : answer;
  }
  static const std::string& Device() {
    static const std::string d = "/Memory/Devices/feedfacefeedfacefeedfacefeedface/";
    return d;
  }

  testing::FakeTools tools_;
  testing::ServiceInstall install_;
  testing::HostFiles host_;
  std::unique_ptr<testing::ServiceRun> run_;
  int http_ = 0;
};

TEST_F(MemoryTree, TheAppliancesFormsAndTags) {
  std::string all = Get("/Memory/Devices/");
  ASSERT_EQ(Status(all), 200) << all << run_->Output();
  EXPECT_EQ(Header(all, "Etag"), MD5Hex(BodyOf(all)));
  Json doc = Json::parse(BodyOf(all));
  ASSERT_EQ(doc["Members"].size(), 1u);
  const Json& m = doc["Members"][0];
  EXPECT_EQ(m["ID"], "feedfacefeedfacefeedfacefeedface");
  EXPECT_EQ(m["Name"], "mem-3");
  EXPECT_EQ(m["Model"], "Acme DM1000");
  EXPECT_EQ(m["Manufacturer"], "Acme");
  EXPECT_EQ(m["SerialNumber"], "1317010011");
  EXPECT_EQ(m["TotalCapacity"], 1099511627776LL);
  EXPECT_EQ(m["OperatingSystem"]["Name"], "Vendor Firmware");
  EXPECT_EQ(m["OperatingSystem"]["Version"], "13.02.20");
  EXPECT_EQ(m["SystemType"]["ID"], 4);
  std::vector<int> caps;
  for (const auto& c : m["Capabilities"]["Members"]) caps.push_back(c["ID"]);
  EXPECT_EQ(caps, (std::vector<int>{14, 47401}));
  for (const char* absent : {"Location", "InformationStructure", "Accounts", "Files", "Telemetry", "Processors"})
    EXPECT_FALSE(m.contains(absent)) << absent;

  std::string one = Get(Device());
  ASSERT_EQ(Status(one), 200) << one;
  EXPECT_EQ(Header(one, "Etag"), MD5Hex(BodyOf(one)));
  Json instance = Json::parse(BodyOf(one));
  for (const char* present : {"Location", "InformationStructure", "Accounts", "Files", "SystemClock"})
    EXPECT_TRUE(instance.contains(present)) << present;
  // Links only: the collection by its link, without its upload targets.
  EXPECT_EQ(instance["Files"], Json({{"Self", instance["Self"].get<std::string>() + "Files/"}})) << instance["Files"];
  Json full = Json::parse(BodyOf(Get(Device() + "Full/")));
  EXPECT_FALSE(full["Files"]["Members"].empty());
  EXPECT_EQ(Status(Req("GET", Device(), "If-None-Match: " + Header(one, "Etag") + "\r\n")), 304);

  // The tree reads only.
  for (const std::string& path : {std::string("/Memory/Devices/"), Device()}) {
    std::string put = Req("PUT", path, "If-Match: " + Header(one, "Etag") + "\r\nContent-Length: 2\r\n\r\n{}");
    EXPECT_EQ(Status(put), 405) << path;
    EXPECT_EQ(Header(put, "Allow"), "GET,HEAD,OPTIONS") << put;
  }
}

TEST_F(MemoryTree, RoutesUnderTheDevice) {
  struct Case {
    std::string path;
    int status;
    std::string message;  // "" = not checked
    std::string method = "GET";
    std::string type;  // Content-Type, "" = not checked
  } cases[] = {
      {"/Memory/Devices/other/", 400, "Invalid device ID."},
      {Device() + "Unknown/", 400, "Invalid device ID."},
      {Device() + "Jobs/", 404, "Memory default route, no valid ID or component found in URI."},
      {Device() + "Telemetry/", 404, "Memory default route, no valid ID or component found in URI."},
      {Device() + "Performance/", 404, "Performance URI requested, but feature not enabled."},
      {Device() + "Location/", 200, ""},
      {Device() + "operatingsystem/", 200, ""},
      {Device() + "Accounts/", 200, ""},
      {Device() + "InformationStructure/", 200, ""},
      {Device() + "Files/key_pem/", 403, "Retrieving File is forbidden, file:key_pem"},
      {Device() + "Files/Auditlog/", 404, "Files is nil or Files has no instances."},
      {Device() + "Files/auditlog/", 200, "", "HEAD", "text/plain"},
      {Device() + "Modules/x/", 404, "Modules is nil or Modules has no instances."},
  };
  for (const Case& c : cases) {
    std::string answer = Req(c.method, c.path);
    EXPECT_EQ(Status(answer), c.status) << c.method << " " << c.path << ": " << answer;
    if (!c.type.empty()) {
      EXPECT_EQ(Header(answer, "Content-Type"), c.type) << c.path;
    }
    if (!c.message.empty()) {
      EXPECT_EQ(Message(answer), c.message) << c.path;
    }
  }
  Json files = Json::parse(BodyOf(Get(Device() + "Files/")));
  std::vector<std::string> ids;
  for (const auto& m : files["Members"]) ids.push_back(m["ID"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"auditlog", "ldapcert_pem", "cert_pem", "key_pem"})) << files.dump();
  // The appliance's clock shows the time since boot only.
  std::string clock = Get(Device() + "SystemClock/");
  ASSERT_EQ(Status(clock), 200) << clock;
  Json c = Json::parse(BodyOf(clock));
  std::vector<std::string> keys;
  for (const auto& [k, v] : c.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"Self", "Uptime"}));
  EXPECT_EQ(c["Uptime"]["Duration"], "P1DT0H0M0S");
  // The modules: an empty collection, tagged; read-only.
  std::string modules = Get(Device() + "Modules/");
  ASSERT_EQ(Status(modules), 200) << modules;
  Json mj = Json::parse(BodyOf(modules));
  EXPECT_EQ(mj.size(), 1u) << mj.dump();
  EXPECT_EQ(mj["Self"], "http://127.0.0.1:" + std::to_string(http_) + Device() + "Modules/");
  const std::string tag = testing::Header(modules, "Etag");
  ASSERT_FALSE(tag.empty());
  EXPECT_EQ(Status(Req("GET", Device() + "Modules/", "If-None-Match: " + tag + "\r\n")), 304);
  std::string put = Req("PUT", Device() + "Modules/", "Content-Length: 0\r\n");
  EXPECT_EQ(Status(put), 405);
  EXPECT_EQ(testing::Header(put, "Allow"), "GET,HEAD,OPTIONS");
  // The operating system's documentation comes without asking for it.
  std::string os = Req("OPTIONS", Device() + "OperatingSystem/");
  EXPECT_EQ(Status(os), 200);
  EXPECT_FALSE(BodyOf(os).empty());
}

}  // namespace
}  // namespace veltrane
