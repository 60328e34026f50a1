// The running service against a hostile enclosure: a proxied read of a huge
// or endless document is refused at the service's document limit, answers
// that parse into large trees at the request's budget, and the service's own
// peak memory stays bounded; the deployment's settings move the read's
// deadline and member cap.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "support/hostilepeer.h"
#include "support/rawhttp.h"
#include "support/service.h"

namespace veltrane::redfish::bounds_service_test {
namespace {

using Json = nlohmann::json;
constexpr const char* kPassword = "bounds-test-secret-A1";
constexpr const char* kAuth = "Authorization: Basic YWRtaW46Ym91bmRzLXRlc3Qtc2VjcmV0LUEx\r\n";  // admin:bounds-test-secret-A1
constexpr const char* kReader = "Authorization: Basic cmVhZGVyOkFhMSFhYWFh\r\n";            // reader:Aa1!aaaa

const std::string kStorage = "/redfish/v1/Systems/Self/Storage/abc";
const std::string kAccounts = "/redfish/v1/AccountService/Accounts/";

// The documents of an enclosure whose chassis names device "abc-A", then
// `changes`.
Json Enclosure(const Json& changes) {
  const std::string v = "/redfish/v1/";
  const Json docs = {
      {v, {{"Id", "RootService"}}},
      {v + "UpdateService/FirmwareInventory/IOModuleA_OOBM", {{"Version", "4.1.0"}}},
      {v + "Chassis/Enclosure/",
       {{"Links", {{"Storage", {{{"@odata.id", "/redfish/v1/Storage/ABC"}}}}}},
        {"SerialNumber", "S-A"},
        {"Actions", {{"Oem", {{"TMQ", Json::object()}}}}},
        {"Oem", {{"TMQ", {{"CoverSensor", "OK"}}}}},
        {"Status", {{"Health", "OK"}, {"State", "Enabled"}}}}},
      {v + "AccountService/", Json::object()},
  };
  Json modes;
  for (const auto& [path, doc] : docs.items()) modes[path] = {{"mode", "json"}, {"json", doc}};
  modes.update(changes);
  return modes;
}

// The service as an access server whose discovery netmask holds the
// enclosure's address, with `env` set while it starts.
struct Service {
  Service(const testing::HostilePeer& peer, const std::vector<std::pair<std::string, std::string>>& env = {}) {
    std::ofstream(install / "supportfiles/informationstructure.json")
        << Json{{"HTTPSPort", https},
                {"Discovery", {{"Netmasks", {{{"Netmask", peer.address() + "/32"}, {"Enabled", true}}}}}}}
               .dump();
    setenv("VELTRANE_ADMIN_PASSWORD", kPassword, 1);
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    run.emplace(install, std::vector<std::string>{"-device", "tirn", "-httpport", std::to_string(http), "-httpsport",
                                                  std::to_string(https), "-varnex=false", "-redfish=false",
                                                  "-obln=false"});
    unsetenv("VELTRANE_ADMIN_PASSWORD");
    for (const auto& [name, value] : env) unsetenv(name.c_str());
    listening = testing::WaitListening(http, 60);
  }
  std::string Send(const std::string& method, const std::string& path, const char* auth,
                   const std::string& body = {}) const {
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(http) + "\r\n" + auth;
    if (!body.empty())
      req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    return testing::Exchange(http, req + "\r\n" + body);
  }
  std::string Get(const std::string& device, const testing::HostilePeer& peer, const char* auth = kAuth) const {
    return Send("GET", "/Storage/Devices/" + device + "?IPAddress=" + peer.address(), auth);
  }
  // A ReadOnly account ("reader") of the service.
  bool AddReader() const {
    const std::string all = Send("GET", "/Compute/Devices/", kAuth);
    const Json list = Json::parse(testing::BodyOf(all), nullptr, false);
    if (!list.is_object() || !list.contains("Members") || list["Members"].empty()) return false;
    const std::string accounts = "/Compute/Devices/" + list["Members"][0].value("ID", "") + "/Accounts/";
    return testing::Status(Send("POST", accounts, kAuth,
                                R"({"UserID":"reader","Role":{"ID":1},"BasicAuthentication":{"UserPassword":"Aa1!aaaa"}})")) ==
           201;
  }

  testing::ServiceInstall install;
  const int http = testing::FreePort();
  const int https = testing::FreePort();
  std::optional<testing::ServiceRun> run;
  bool listening = false;
};

std::string MessageOf(const std::string& answer) {
  const Json body = Json::parse(testing::BodyOf(answer), nullptr, false);
  return body.is_object() && body.contains("Response") ? body["Response"].value("Message", "") : answer;
}

TEST(EnclosureBoundsService, HugeDocumentsLeaveTheServiceSmall) {
  testing::HostilePeer peer(testing::HostilePeer::kServicePort);
  Service svc(peer);
  ASSERT_TRUE(svc.listening) << svc.run->Output();
  ASSERT_TRUE(svc.AddReader()) << svc.run->Output();
  const std::string pid = std::to_string(svc.run->Pid());

  const std::string at = "Invalid answer from the enclosure at " + peer.address() + ": ";
  const std::string large = at + "a document larger than 8388608 bytes.";
  const std::string spent = at + "its answers to one request take more than 33554432 bytes read and parsed.";
  // A document of "{}" elements just under the size limit: some 2.7 million
  // values, a tree of over 200 MB.
  const Json crowded = {{"mode", "crowded"}, {"bytes", 7900 << 10}};
  const Json root = {{"mode", "json"}, {"json", {{"Id", "RootService"}}}};
  struct Case {
    const char* what;
    std::string device;
    Json modes;
    std::string message;
  } cases[] = {
      {"a service root of 400 MB", "E1/", {{"/redfish/v1/", {{"mode", "huge"}, {"bytes", 400 << 20}}}}, large},
      {"documents without end", "E1/", {{"/redfish/v1/", root}, {"/redfish/v1/*", {{"mode", "endless"}}}}, large},
      {"a crowded chassis", "abc-A/", Enclosure({{"/redfish/v1/Chassis/Enclosure/", crowded}}), spent},
      {"64 crowded drives", "abc-A/Media/",
       Enclosure({{kStorage, {{"mode", "links"}, {"count", 64}, {"prefix", kStorage + "/Drives/"}}},
                  {kStorage + "/Drives/*", crowded}}),
       spent},
      {"40 crowded accounts", "abc-A/Accounts/",
       Enclosure({{kAccounts, {{"mode", "links"}, {"count", 40}, {"prefix", kAccounts}}}, {kAccounts + "*", crowded}}),
       spent},
      {"20,000 accounts", "abc-A/Accounts/",
       Enclosure({{kAccounts, {{"mode", "links"}, {"count", 20000}, {"prefix", kAccounts}}}}),
       at + "it lists 20000 accounts, more than the 1024 read."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    peer.Reset();
    peer.Modes(c.modes);
    // A reader's GET: every read of the enclosure is one a reader may cause.
    const std::string answer = svc.Get(c.device, peer, kReader);
    EXPECT_EQ(testing::Status(answer), 502) << answer << svc.run->Output();
    EXPECT_EQ(MessageOf(answer), c.message);
    // No member read goes on after the budget is spent.
    EXPECT_LT(peer.Count()["requests"].get<int>(), 40);
    EXPECT_EQ(peer.WaitIdle(), 0);
  }
  const long peak = testing::PeakRSS(pid);
  EXPECT_GT(peak, 0) << "the service's peak memory cannot be read";
  EXPECT_LT(peak, testing::kPeakRSSBound);

  // Drives of the usual size are all read, within the budget.
  const Json drive = {{"Id", "1"}, {"Name", "Drive"}, {"Status", {{"State", "Enabled"}, {"Health", "OK"}}}};
  peer.Reset();
  peer.Modes(Enclosure({{kStorage, {{"mode", "links"}, {"count", 200}, {"prefix", kStorage + "/Drives/"}}},
                        {kStorage + "/Drives/*", {{"mode", "json"}, {"json", drive}}}}));
  const std::string answer = svc.Get("abc-A/Media/", peer, kReader);
  ASSERT_EQ(testing::Status(answer), 200) << answer;
  EXPECT_EQ(Json::parse(testing::BodyOf(answer))["Members"].size(), 200u);
}

// The read's deadline and member cap come from the deployment's settings
// (here their environment variables): a slow enclosure is waited for as
// long as the setting says, a longer list read when the cap allows it.
TEST(EnclosureBoundsService, SettingsMoveTheDeadlineAndTheMemberCap) {
  testing::HostilePeer peer(testing::HostilePeer::kServicePort);
  const std::string at = "the enclosure at " + peer.address();
  auto drives = [&](int count, double delay) {
    const Json drive = {{"Id", "1"}, {"Name", "Drive"}, {"Status", {{"State", "Enabled"}}}};
    return Enclosure({{kStorage, {{"mode", "links"}, {"count", count}, {"prefix", kStorage + "/Drives/"}}},
                      {kStorage + "/Drives/*", {{"mode", "json"}, {"json", drive}, {"delay", delay}}}});
  };
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> env;
    Json modes;
    int status;
    std::string message;  // of a refusal
  } cases[] = {
      {"drives slower than the deadline", {{"VELTRANE_REDFISH_READ_DEADLINE_SECONDS", "1"}}, drives(2, 2), 504,
       "The enclosure at " + peer.address() + " did not answer within 1 seconds."},
      {"the same drives within a longer one", {{"VELTRANE_REDFISH_READ_DEADLINE_SECONDS", "8"}}, drives(2, 2), 200},
      {"more drives than the cap", {{"VELTRANE_REDFISH_MEMBER_LIMIT", "10"}}, drives(20, 0), 502,
       "Invalid answer from " + at + ": it lists 20 drives, more than the 10 read."},
      {"as many under a cap above them", {{"VELTRANE_REDFISH_MEMBER_LIMIT", "30"}}, drives(20, 0), 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Service svc(peer, c.env);
    ASSERT_TRUE(svc.listening) << svc.run->Output();
    peer.Reset();
    peer.Modes(c.modes);
    const std::string answer = svc.Get("abc-A/Media/", peer);
    ASSERT_EQ(testing::Status(answer), c.status) << answer << svc.run->Output();
    if (c.status != 200) {
      EXPECT_EQ(MessageOf(answer), c.message);
    }
    EXPECT_EQ(peer.WaitIdle(), 0);
  }
}

}  // namespace
}  // namespace veltrane::redfish::bounds_service_test
