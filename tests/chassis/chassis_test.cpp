// The chassis tree of the real executable on the enclosure management blade:
// the enclosure manager is a fake on the service's socket, the blade's
// device programs are stand-ins (on PATH, or over /usr/bin and /opt inside
// a mount namespace of the test's own).
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/faketools.h"
#include "support/paths.h"
#include "support/peer.h"
#include "support/process.h"
#include "support/rawhttp.h"
#include "support/service.h"
#include "support/tempdir.h"

namespace veltrane {
namespace {

namespace fs = std::filesystem;
using testing::BodyOf;
using testing::FreePort;
using testing::Header;
using testing::Status;
using Json = nlohmann::json;

constexpr const char* kPassword = "chassis-test-secret-A1";
// admin:chassis-test-secret-A1
constexpr const char* kAdmin = "Authorization: Basic YWRtaW46Y2hhc3Npcy10ZXN0LXNlY3JldC1BMQ==\r\n";
// reader:Aa1!aaaa
constexpr const char* kReader = "Authorization: Basic cmVhZGVyOkFhMSFhYWFh\r\n";

const std::string kDevices = "/Chassis/Devices/";
const std::string kDevice = "/Chassis/Devices/abc_1/";
const fs::path kFixtures = fs::path(VELTRANE_SOURCE_DIR) / "tests/fixtures/chassis";

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Base64(const std::string& bytes) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t v = uint8_t(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= uint8_t(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) v |= uint8_t(bytes[i + 2]);
    out += k[v >> 18];
    out += k[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? k[(v >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? k[v & 63] : '=';
  }
  return out;
}

class ChassisTree : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0 || testing::RunProgram({"/usr/bin/unshare", "-m", "true"}).exitCode != 0)
      GTEST_SKIP() << "needs a mount namespace";
    for (const char* page : {"page00.bin", "page01.bin", "page02.bin", "page07.bin"})
      fs::copy_file(kFixtures / page, state_ / page);
    // The device programs under /usr/bin: the identity tool names the
    // device "abc 1", the log tool prepares a bundle in the state directory.
    fs::create_directory(usrbin_ / "bin");
    if (identityTool_) Script(usrbin_ / "bin/get_device_id", "echo 'abc 1'");
    std::ofstream(state_ / "machine-id") << kMachineID << "\n";
    Script(usrbin_ / "bin/prepare_logs",
           "[ -e '" + state_ / "logs-fail" + "' ] && exit 3\n"
           "[ -e '" + state_ / "logs-link" + "' ] && { ln -sf '" + state_ / "private" + "' '" +
               state_ / "link_logs.tar" + "'; echo '" + state_ / "link_logs.tar" + "'; exit 0; }\n"
           "printf 'bundle bytes' > '" + state_ / "bmc_logs.tar" + "'\n"
           "echo '" + state_ / "bmc_logs.tar" + "'");
    tools_.Add("hostname", "echo blade-1");
    tools_.Add("pop", "");
    tools_.Add("remote_debug", "");
    for (const char* t : {"lsblk", "ls", "nvme", "sg_inq", "sg_scan", "sg_map", "sg_readcap", "ip", "ifconfig"})
      tools_.Add(t, "");
    manager_ = std::make_unique<testing::PeerProcess>(std::vector<std::string>{
        std::string(VELTRANE_SOURCE_DIR) + "/tests/peers/fake_enclosure_manager.py", install_ / "localhost:44441", state_.path().string()});
    ASSERT_NE(manager_->port(), 0);

    setenv("VELTRANE_ADMIN_PASSWORD", kPassword, 1);
    http_ = FreePort();
    const std::string mounts = "mount -t tmpfs none /opt && mkdir /opt/tmq && mount -t overlay overlay -o lowerdir=" +
                               usrbin_ / "bin" + ":/usr/bin /usr/bin && mount --bind '" + state_ / "machine-id" +
                               "' /etc/machine-id && exec \"$0\" \"$@\"";
    run_ = std::make_unique<testing::ServiceRun>(
        install_,
        std::vector<std::string>{"-device", "saranth_bmc_blade", "-loglevel", "debug", "-httpport",
                                 std::to_string(http_), "-httpsport", std::to_string(FreePort()), "-varnex=false",
                                 "-redfish=false", "-obln=false"},
        std::vector<std::string>{"unshare", "-m", "sh", "-c", mounts});
    ASSERT_TRUE(testing::WaitListening(http_, 60)) << run_->Output();
  }
  void TearDown() override {
    run_.reset();
    manager_.reset();
    unsetenv("VELTRANE_ADMIN_PASSWORD");
  }

  static void Script(const fs::path& p, const std::string& body) {
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    chmod(p.c_str(), 0755);
  }
  std::string Req(const std::string& method, const std::string& path, const std::string& extra = {},
                  const std::string& body = {}, const std::string& auth = kAdmin) {
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(http_) + "\r\n" +
                      auth + extra;
    if (!body.empty() || method == "PUT" || method == "POST")
      req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    return testing::Exchange(http_, req + "\r\n" + body);
  }
  std::string Get(const std::string& path) { return Req("GET", path); }
  Json Doc(const std::string& path) {
    const std::string answer = Get(path);
    EXPECT_EQ(Status(answer), 200) << path << "\n" << answer;
    return Json::parse(BodyOf(answer), nullptr, false);
  }
  static std::string Message(const std::string& answer) {
    Json j = Json::parse(BodyOf(answer), nullptr, false);
    return j.is_object() ? j["Response"]["Message"].get<std::string>() : BodyOf(answer);
  }
  std::string IfMatch(const std::string& path) { return "If-Match: " + Header(Get(path), "Etag") + "\r\n"; }
  // The requests the manager received, as "EE DATAHEX" lines.
  std::vector<std::string> ManagerRequests(const std::string& prefix) const {
    std::vector<std::string> out;
    std::istringstream in(Slurp(state_ / "requests"));
    for (std::string l; std::getline(in, l);)
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }
  void ClearManagerRequests() const { fs::remove(state_ / "requests"); }
  void Mark(const std::string& name) const { std::ofstream(state_ / name) << "1"; }
  void Unmark(const std::string& name) const { fs::remove(state_ / name); }

  static constexpr const char* kMachineID = "5e1f00dd5e1f00dd5e1f00dd5e1f00dd";
  bool identityTool_ = true;  // /usr/bin/get_device_id names the device
  testing::TempDir state_;
  testing::TempDir usrbin_;
  testing::FakeTools tools_;
  testing::ServiceInstall install_;
  std::unique_ptr<testing::PeerProcess> manager_;
  std::unique_ptr<testing::ServiceRun> run_;
  int http_ = 0;
};

// Without its identity tool the blade is named by its machine ID, not by
// its host name (which a rename changes).
class ChassisTreeWithoutIdentityTool : public ChassisTree {
 protected:
  ChassisTreeWithoutIdentityTool() { identityTool_ = false; }
};

TEST_F(ChassisTreeWithoutIdentityTool, DeviceIsNamedByTheMachineID) {
  Json all = Doc(kDevices);
  ASSERT_EQ(all["Members"].size(), 1u) << all.dump();
  EXPECT_EQ(all["Members"][0]["ID"], kMachineID);
  EXPECT_EQ(Status(Get(kDevices + std::string(kMachineID) + "/")), 200);
}

TEST_F(ChassisTree, DeviceDocumentFromTheManagersPages) {
  Json all = Doc(kDevices);
  ASSERT_EQ(all["Members"].size(), 1u) << all.dump();
  const Json& summary = all["Members"][0];
  EXPECT_EQ(summary["ID"], "abc_1");
  EXPECT_EQ(summary["Name"], "blade-1");
  EXPECT_FALSE(summary.contains("Location"));
  EXPECT_FALSE(summary.contains("IndicatorLED"));
  EXPECT_FALSE(summary.contains("Jobs"));

  Json full = Doc(kDevice + "Full/");
  EXPECT_EQ(full["Self"], "http://127.0.0.1:" + std::to_string(http_) + kDevice);
  EXPECT_EQ(full["SystemType"]["ID"], 5);
  // The descriptor text's serial number, vendor and product replace the
  // configuration page's.
  EXPECT_EQ(full["Model"], "BMC-7200");
  EXPECT_EQ(full["Manufacturer"], "VELTRANE");
  EXPECT_EQ(full["SerialNumber"], "SN0042");
  EXPECT_EQ(full["OperatingSystem"]["Version"], "0207");
  EXPECT_EQ(full["OperatingSystem"]["Name"], "Vendor Firmware");
  EXPECT_EQ(full["Status"]["State"]["ID"], 16);
  EXPECT_EQ(full["Status"]["Health"][0]["ID"], 5);
  EXPECT_EQ(full["IndicatorLED"]["ID"], 2);
  EXPECT_EQ(full["Capabilities"]["Members"][1]["ID"], 31);
  EXPECT_FALSE(full.contains("Format"));
  EXPECT_FALSE(full.contains("Sanitize"));
  EXPECT_TRUE(full.contains("Jobs"));
  EXPECT_TRUE(full.contains("Files"));
  for (const char* sub : {"Fans", "PowerSupplies", "Slots", "Sensors"})
    EXPECT_EQ(full[sub]["Self"], "http://127.0.0.1:" + std::to_string(http_) + kDevice + sub + "/") << sub;
  Json sensors = Doc(kDevice + "Sensors/");
  ASSERT_EQ(sensors["Members"].size(), 1u) << sensors.dump();
  EXPECT_EQ(sensors["Members"][0]["CurrentReading"], 25);
  EXPECT_EQ(Doc(kDevice + "Slots/")["Members"].size(), 2u);
  EXPECT_EQ(full["SystemClock"]["Self"], "http://127.0.0.1:" + std::to_string(http_) + kDevice + "SystemClock/");
  EXPECT_TRUE(Doc(kDevice + "SystemClock/").contains("Uptime"));
  // "Full" wins over what follows it.
  EXPECT_EQ(Doc(kDevice + "Full/Fans/")["ID"], "abc_1");

  // Routes: another ID, a name outside the tree, collections never built,
  // and the device's own sub-collections registered at start-up.
  std::string other = Get("/Chassis/Devices/xyz/Fans/");
  EXPECT_EQ(Status(other), 400);
  EXPECT_EQ(Message(other), "Invalid device ID.");
  std::string nope = Get(kDevice + "Nope/");
  EXPECT_EQ(Status(nope), 404);
  EXPECT_EQ(Message(nope), "Chassis default route, no valid ID or component found in URI.");
  std::string connectors = Get(kDevice + "connectors/");
  EXPECT_EQ(Status(connectors), 404);
  EXPECT_EQ(Message(connectors), "Connectors is nil or Connectors has no instances.");
  EXPECT_EQ(Status(Get("/Chassis/")), 403);
  EXPECT_EQ(Status(Get(kDevice + "Jobs/")), 200);
  EXPECT_EQ(Status(Get(kDevice + "Accounts/")), 200);

  // The tag is the digest of the form with the schema parts.
  std::string answer = Get(kDevice);
  const std::string tag = Header(answer, "Etag");
  EXPECT_FALSE(tag.empty());
  EXPECT_EQ(Status(Req("GET", kDevice, "If-None-Match: " + tag + "\r\n")), 304);
  std::string head = Req("HEAD", kDevice);
  EXPECT_EQ(Status(head), 200);
  EXPECT_EQ(Header(head, "Etag"), "");
  EXPECT_EQ(Header(Req("PUT", kDevices, "", "{}"), "Allow"), "GET,HEAD,OPTIONS");
  EXPECT_EQ(Status(Req("PUT", kDevices, "", "{}")), 405);
}

TEST_F(ChassisTree, IdentifyIndicatorAndPopCommand) {
  ClearManagerRequests();
  std::string lit = Req("PUT", kDevice, IfMatch(kDevice), R"({"IndicatorLED":{"ID":2}})");
  ASSERT_EQ(Status(lit), 202) << lit;
  EXPECT_EQ(Header(lit, "Location"), "http://127.0.0.1:" + std::to_string(http_) + kDevice);
  // The whole status page went back with SELECT and IDENT set on the
  // overall enclosure element (page bytes 36 and 37; the data begins with
  // the write request 0x51).
  std::vector<std::string> writes = ManagerRequests("01 51");
  ASSERT_EQ(writes.size(), 1u);
  const std::string page = writes[0].substr(3);
  ASSERT_EQ(page.substr(2, 2), "02");
  const int b36 = std::stoi(page.substr(2 + 36 * 2, 2), nullptr, 16);
  const int b37 = std::stoi(page.substr(2 + 37 * 2, 2), nullptr, 16);
  EXPECT_EQ(b36 & 0x80, 0x80) << page;
  EXPECT_EQ(b37 & 0x80, 0x80) << page;

  // An indicator state other than Lit and Off changes nothing.
  ClearManagerRequests();
  EXPECT_EQ(Status(Req("PUT", kDevice, IfMatch(kDevice), R"({"IndicatorLED":{"ID":3}})")), 202);
  EXPECT_TRUE(ManagerRequests("01 51").empty());
  std::string none = Req("PUT", kDevice, IfMatch(kDevice), "{}");
  EXPECT_EQ(Status(none), 400);
  EXPECT_EQ(Message(none), "No valid inputs found causing action.");
  EXPECT_EQ(Status(Req("PUT", kDevice, "", R"({"IndicatorLED":{"ID":2}})")), 428);

  // "pop" in any letter case, one value 0 or 1, an administrator's only.
  ASSERT_EQ(Status(Req("POST", kDevice + "Accounts/", "",
                       R"({"UserID":"reader","Role":{"ID":1},"BasicAuthentication":{"UserPassword":"Aa1!aaaa"}})")),
            201);
  tools_.ClearCalls();
  EXPECT_EQ(Status(Req("GET", kDevices + "?pop=1", "", "", kReader)), 403);
  EXPECT_EQ(Status(Req("GET", kDevices, "", "", kReader)), 200);
  EXPECT_EQ(Status(Get(kDevices + "?POP=1")), 200);
  EXPECT_EQ(Status(Get(kDevices + "?pop=2")), 200);
  EXPECT_EQ(Status(Get(kDevices + "?pop=0&pop=1")), 200);
  std::vector<std::string> pops;
  for (const auto& c : tools_.Calls())
    if (c.rfind("pop", 0) == 0) pops.push_back(c);
  EXPECT_EQ(pops, std::vector<std::string>{"pop 1"});
}

TEST_F(ChassisTree, PhysicalBistLogsAndTheOtherSubResources) {
  Json physical = Doc(kDevice + "Physical/");
  EXPECT_EQ(physical["SesEnclosure"]["SCSIEnclosureDevice"]["DeviceHandle"], "enc_bmc");
  EXPECT_EQ(physical["SesEnclosure"]["SCSIEnclosureDevice"]["Pages"]["Page02"]["Data"],
            Base64(Slurp(kFixtures / "page02.bin")));
  EXPECT_EQ(physical["ID"], "abc_1");

  // Page 02 goes first, then 05; a failed 02 stops there.
  const std::string p2 = Base64(Slurp(kFixtures / "page02.bin"));
  const std::string p5 = Base64(std::string("\x05\x00\x00\x04\x00\x00\x00\x03", 8));
  const std::string both = R"({"SCSIEnclosureDevice":{"DeviceHandle":"/dev/sg9","Pages":{"Page02":{"Data":")" + p2 +
                           R"("},"Page05":{"Data":")" + p5 + R"("}}}})";
  ClearManagerRequests();
  EXPECT_EQ(Status(Req("PUT", kDevice + "Physical/", "", both)), 200);
  std::vector<std::string> writes = ManagerRequests("01 51");
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].substr(3, 6), "510200");
  EXPECT_EQ(writes[1].substr(3, 6), "510500");
  Mark("fail-51-02");
  ClearManagerRequests();
  std::string failed = Req("PUT", kDevice + "Physical/", "", both);
  EXPECT_EQ(Status(failed), 400);
  EXPECT_EQ(Message(failed).rfind("Error calling sesPages.PutPage, error:", 0), 0u) << failed;
  EXPECT_EQ(ManagerRequests("01 51").size(), 1u);
  Unmark("fail-51-02");
  ClearManagerRequests();
  EXPECT_EQ(Status(Req("PUT", kDevice + "Physical/", "", "{}")), 200);
  EXPECT_TRUE(ManagerRequests("01 51").empty());
  EXPECT_EQ(Status(Req("OPTIONS", kDevice + "Physical/")), 405);

  // Self-test commands: the manager's reply as text; administrators only.
  std::string bist = Get(kDevice + "BIST/?command=x");
  EXPECT_EQ(Status(bist), 200);
  EXPECT_EQ(BodyOf(bist), "result of x");
  EXPECT_EQ(Header(bist, "Content-Type"), "text/plain");
  std::string nocmd = Get(kDevice + "bist/");
  EXPECT_EQ(Status(nocmd), 400);
  EXPECT_EQ(Message(nocmd), "BIST stdout: , error: Invalid BIST command received.");

  // The log bundle is sent, then removed; a failing tool answers 500.
  std::string logs = Get(kDevice + "Logs/");
  EXPECT_EQ(Status(logs), 200);
  EXPECT_EQ(BodyOf(logs), "bundle bytes");
  EXPECT_EQ(Header(logs, "Content-Disposition"), "attachment; filename=bmc_logs.tar");
  EXPECT_FALSE(fs::exists(state_ / "bmc_logs.tar"));
  Mark("logs-fail");
  EXPECT_EQ(Status(Get(kDevice + "Logs/")), 500);
  Unmark("logs-fail");
  // A bundle path that is a link is not followed, and the answer names no path.
  std::ofstream(state_ / "private") << "private bytes";
  Mark("logs-link");
  std::string linked = Get(kDevice + "Logs/");
  EXPECT_EQ(Status(linked), 500) << linked;
  EXPECT_EQ(linked.find("private bytes"), std::string::npos) << linked;
  EXPECT_EQ(linked.find(state_.path().string()), std::string::npos) << linked;
  Unmark("logs-link");

  // OperatingSystem and Support.
  Json os = Doc(kDevice + "operatingsystem/");
  EXPECT_EQ(os["Version"], "0207");
  EXPECT_EQ(Header(Req("DELETE", kDevice + "OperatingSystem/"), "Allow"), "GET,POST,HEAD,OPTIONS");
  EXPECT_EQ(Doc(kDevice + "Support/")["RemoteDebug"], true);
  EXPECT_EQ(Status(Req("PUT", kDevice + "Support/", "", "{}")), 405);
}

TEST_F(ChassisTree, ManagerDown) {
  Mark("down");
  Json full = Doc(kDevice + "Full/");
  EXPECT_EQ(full["Status"]["State"]["ID"], 1);
  EXPECT_EQ(full["Status"]["Health"][0]["ID"], 65537);
  EXPECT_EQ(full["Status"]["Details"],
            Json::array({"Error with socket call; enclosure manager likely not running"}));
  EXPECT_EQ(full["IndicatorLED"]["ID"], 4);
  EXPECT_EQ(full["Model"], "");
  EXPECT_EQ(full["Manufacturer"], "");
  EXPECT_EQ(full["SerialNumber"], "");
  EXPECT_FALSE(full.contains("Fans"));
  // No status page: nothing to write the identify request into.
  EXPECT_EQ(Status(Req("PUT", kDevice, IfMatch(kDevice), R"({"IndicatorLED":{"ID":2}})")), 503);
}

}  // namespace
}  // namespace veltrane
