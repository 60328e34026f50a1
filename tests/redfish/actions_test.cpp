// A proxied enclosure's actions and accounts: the Redfish requests the
// service sends for a client's change, and the enclosure's own accounts as
// the device's Accounts collection.
#include "redfish/enclosure_fixture.h"

#include <gtest/gtest.h>

#include "global/escredentials.h"
#include "job/job.h"
#include "storage/devicejobs.h"
#include "support/jobs.h"
#include "tmq/redfish.h"
#include "job/jobs.h"
#include "libs/es/es.h"
#include "libs/logx/audit.h"
#include "libs/netx/httpx/etag.h"
#include "libs/redfishclient/actions.h"
#include "platform/httpclient/httpclient.h"

namespace veltrane::redfish {
namespace {

using namespace testfix;

class EnclosureActions : public EnclosureRead {
 protected:
  http::Request Request(const std::string& method) {
    http::Request r = http::Request::Make(method, "/Storage/Devices/abc-A/?IPAddress=" + enc_.address() + "/", "");
    r.host = "127.0.0.1:8080";
    return r;
  }
  // Waits (a minute at most) until the work of the jobs started has ended.
  static void WaitJobsEnded() {
    for (int i = 0; i < 6000 && testing::JobLauncher().Busy() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
};

TEST_F(EnclosureActions, ActionsSendTheirBodiesAndReportRefusals) {
  const redfishclient::Credentials creds = global::RedfishCredentials();
  http::ResponseWriter w;
  http::Request put = Request("PUT"), post = Request("POST"), get = Request("GET");

  EXPECT_TRUE(redfishclient::SetRedfishEnclosureIndicatorLED(creds, w, put, 2));
  EXPECT_FALSE(redfishclient::SetRedfishEnclosureIndicatorLED(creds, w, put, 3)) << "no such LED state";
  EXPECT_FALSE(redfishclient::SetRedfishEnclosureIndicatorLED(creds, w, get, 2));
  EXPECT_FALSE(redfishclient::SetRedfishEnclosurePowerState(creds, w, put, 2));
  EXPECT_FALSE(redfishclient::SetRedfishEnclosureFWUpdate(creds, w, post, "https://h/img\"x.bin"));
  EXPECT_FALSE(redfishclient::SetRedfishEnclosureFWActivate(creds, w, put));
  Error wrong = redfishclient::SetRedfishEnclosureReboot(creds, w, get);
  EXPECT_EQ(wrong.Message(), "Enclosure: Invalid Device Type or Invalid Method");

  Json reqs = enc_.Requests();
  ASSERT_EQ(reqs.size(), 4u) << reqs.dump();
  EXPECT_EQ(reqs[0]["path"], "/redfish/v1/Chassis/Enclosure/Actions/Chassis.Locate");
  EXPECT_EQ(reqs[0]["body"], R"({"LocateState": "On"})");
  EXPECT_EQ(reqs[0]["contentType"], "application/json");
  EXPECT_EQ(reqs[1]["path"], "/redfish/v1/Chassis/Enclosure/Actions/Chassis.PowerMode");
  EXPECT_EQ(reqs[1]["body"], R"({"PowerMode": "Normal"})");
  EXPECT_EQ(reqs[2]["path"], "/redfish/v1/UpdateService/Actions/UpdateService.SimpleUpdate");
  EXPECT_EQ(Json::parse(reqs[2]["body"].get<std::string>()), Json({{"ImageURI", "https://h/img\"x.bin"}}));
  EXPECT_EQ(reqs[3]["path"], "/redfish/v1/UpdateService/Actions/UpdateService.FWActivate");
  EXPECT_EQ(reqs[3]["body"], "");

  // The enclosure's refusal, with and without a message; no reply at all.
  enc_.Script(R"([{"status": 400, "json": {"error": {}}}, {"status": 400, "json": {"error": {"message": "busy"}}}])");
  EXPECT_EQ(redfishclient::SetRedfishEnclosureReboot(creds, w, put).Message(), "Enclosure: <nil>");
  EXPECT_EQ(redfishclient::SetRedfishEnclosureFWActivate(creds, w, put).Message(), "Enclosure: busy");
  enc_.Faults({{"/redfish/v1/Chassis/Enclosure/Actions/Chassis.Reset", {{"close", true}}}});
  EXPECT_TRUE(redfishclient::SetRedfishEnclosureReboot(creds, w, put)) << "no reply is no success";
  EXPECT_FALSE(w.WroteHeader());

  // A reply whose "error" is no object is a fault: 500, and nothing more.
  enc_.Script(R"([{"status": 400, "json": {"error": "bad"}}])");
  EXPECT_TRUE(redfishclient::SetRedfishEnclosureFWActivate(creds, w, put));
  EXPECT_EQ(w.Status(), 500);
}

TEST_F(EnclosureActions, AccountChanges) {
  const redfishclient::Credentials creds = global::RedfishCredentials();
  http::ResponseWriter w;
  http::Request post = Request("POST"), put = Request("PUT"), del = Request("DELETE");
  enc_.Script(R"([{"status": 201, "json": {}}])");
  auto [err, rep] = redfishclient::SetRedfishAccountCreate(creds, w, post, R"({"UserName": "u1"})");
  EXPECT_FALSE(err) << err.Message();
  enc_.Script(R"([{"status": 400, "json": {"error": {"message": "u1 already exists"}}}])");
  EXPECT_EQ(redfishclient::SetRedfishAccountCreate(creds, w, post, "{}").first.Message(), "Account: u1 already exists");
  EXPECT_FALSE(redfishclient::SetRedfishAccountModify(creds, w, put, "7", R"({"Password": "x"})").first);
  EXPECT_FALSE(redfishclient::SetRedfishAccountDelete(creds, w, del, "7"));
  EXPECT_TRUE(redfishclient::SetRedfishAccountDelete(creds, w, del, "")) << "no remote ID, nothing sent";
  EXPECT_TRUE(redfishclient::SetRedfishAccountDelete(creds, w, put, "7"));
  Json reqs = enc_.Requests();
  ASSERT_EQ(reqs.size(), 4u) << reqs.dump();
  EXPECT_EQ(reqs[0]["method"], "POST");
  EXPECT_EQ(reqs[0]["path"], "/redfish/v1/AccountService/Accounts/");
  EXPECT_EQ(reqs[2]["method"], "PATCH");
  EXPECT_EQ(reqs[2]["path"], "/redfish/v1/AccountService/Accounts/7");
  EXPECT_EQ(reqs[3]["method"], "DELETE");
  EXPECT_EQ(reqs[3]["body"], "");
}

TEST_F(EnclosureActions, TheEnclosuresAccounts) {
  const std::string accounts = "/redfish/v1/AccountService/Accounts/";
  auto member = [](const std::string& id) { return Json{{"@odata.id", "/redfish/v1/AccountService/Accounts/" + id}}; };
  enc_.Documents({{"/redfish/v1/AccountService/", {{"MinPasswordLength", 8}, {"MaxPasswordLength", 20}}},
                  {accounts, {{"Members", {member("3"), member("1"), member("2"), member("4"),
                                           Json{{"@odata.id", "/redfish/v1/Systems/Self"}}}}}},
                  {accounts + "3", {{"Id", "3"}, {"UserName", "ops"}, {"RoleId", "Administrator"}}},
                  {accounts + "1", {{"Id", "1"}, {"UserName", "view"}, {"RoleId", "Guest"}}},
                  {accounts + "2", {{"Response", {{"HTTPStatusCode", 404}, {"Message", "No such account"}}}}},
                  {accounts + "4", {{"error", {{"message", "locked"}}}}}});
  Json d = Get("abc-A/Full/").json();
  Json a = d["Accounts"];
  ASSERT_EQ(a["Members"].size(), 2u) << a.dump();
  EXPECT_EQ(a["Members"][0]["ID"], "ops");
  EXPECT_EQ(a["Members"][0]["RemoteID"], "3");
  EXPECT_EQ(a["Members"][0]["Role"]["ID"], 0);
  EXPECT_EQ(a["Members"][0]["Role"]["Name"], "Admin");
  EXPECT_EQ(a["Members"][0]["BasicAuthentication"]["UserPasswordSHA1Checksum"], "{HNJ}XlcosebPjuAqdtFouvhq");
  EXPECT_EQ(a["Members"][0]["Self"],
            "http://127.0.0.1:8080/Storage/Devices/abc-A/Accounts/ops/?IPAddress=" + enc_.address());
  EXPECT_FALSE(a["Members"][1].contains("Role"));
  EXPECT_EQ(a["PasswordValidations"]["Members"][0]["Pattern"], "^[\\S]{8,20}$");
  EXPECT_EQ(a["PasswordValidations"]["Members"][0]["Description"], "8 or more characters, but not more than 20");
  EXPECT_EQ(d["Status"]["Details"], Json::array({"Error : No such account", "Nil account : locked"}));
  for (const auto& p : enc_.Paths()) EXPECT_NE(p, "/redfish/v1/Systems/Self/Accounts") << "no link outside followed";

  // The Accounts route serves them.
  Answer listed = Get("abc-A/Accounts/");
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(listed.json()["Members"].size(), 2u);
  Answer one = Get("abc-A/Accounts/view/");
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(one.json()["RemoteID"], "1");
  EXPECT_EQ(Get("abc-A/Accounts/nobody/").status, 404);

  // Without Full the device carries the collection's link alone.
  Json plain = Get("abc-A/").json();
  EXPECT_FALSE(plain["Accounts"].contains("Members"));
  EXPECT_FALSE(plain["Accounts"].contains("PasswordValidations"));
}

}  // namespace
}  // namespace veltrane::redfish

namespace veltrane::redfish {
namespace {

TEST_F(EnclosureActions, DiscoveryInventory) {
  const std::string link = "http://127.0.0.1:8080/Storage/Devices/Unknown/Full/?IPAddress=" + enc_.address() + "/";
  RedfishEnclosureDiscovery(link);
  EXPECT_TRUE(enc_.Requests().empty()) << "without a search engine nothing is read";

  testing::PeerProcess es({testing::PeerScript("fake_search_engine.py")});
  ASSERT_NE(es.port(), 0);
  std::shared_ptr<const es::ElasticSearch> conn;
  ASSERT_FALSE(es::New({es.url()}, "", "", conn));
  global::Elastic = conn;
  auto inserts = [&] {
    Json out = Json::array();
    httpclient::Result res = httpclient::Do({.url = es.url() + "/_fake/requests"}, {});
    for (const auto& q : Json::parse(res.body))
      if (q.value("method", "") == "POST" && q.value("path", "").ends_with("/_doc"))
        out.push_back(Json::parse(q.value("body", "{}")));
    return out;
  };

  enc_.Faults({{kChassis, {{"status", 401}, {"json", {{"error", {{"message", "401 Unauthorized"}}}}}}}});
  RedfishEnclosureDiscovery(link);
  Json docs = inserts();
  ASSERT_EQ(docs.size(), 1u) << docs.dump();
  EXPECT_EQ(docs[0]["ID"], netx::httpx::MakeID(enc_.address()));
  EXPECT_EQ(docs[0]["DocumentType"], "redfish-full");
  EXPECT_EQ(docs[0]["Status"]["State"]["ID"], 65545);

  // An enclosure that answers is stored under its own ID.
  enc_.Reset();
  enc_.Documents(Healthy());
  RedfishEnclosureDiscovery(link);
  docs = inserts();
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(docs[1]["ID"], "abc-A");
  EXPECT_TRUE(docs[1].contains("Controllers"));
}

}  // namespace
}  // namespace veltrane::redfish

namespace veltrane::redfish {
namespace {

TEST_F(EnclosureActions, DevicePutRebootsTheEnclosure) {
  job::Devices().Reset();
  testing::InitDeviceJobs(host_->runner, {});
  storage::SetRebootCloseOutWait(std::chrono::milliseconds(50));
  auto put = [&](const std::string& body) {
    http::Request r =
        http::Request::Make("PUT", "/Storage/Devices/abc-A/?IPAddress=" + enc_.address(), body);
    r.host = "127.0.0.1:8080";
    r.remoteIP = "127.0.0.1";
    r.remoteAddr = "127.0.0.1:5555";
    r.header.Set("Authorization", "Basic " + auth::Base64Encode(std::string("admin:") + kPassword, false));
    http::ResponseWriter w;
    netx::httpx::ServeRoutes(w, r);
    return std::make_tuple(w.Status(), w.Body(), std::string(w.Header().Get("Location")));
  };
  // The enclosure refuses: 400, and no job is started.
  enc_.Faults({{"/redfish/v1/Chassis/Enclosure/Actions/Chassis.Reset",
                {{"status", 500}, {"json", {{"error", {{"message", "not now"}}}}}}}});
  const std::string savedAudit = logx::GetAuditLogPath();
  logx::SetAuditLogPath(dir / "audit.txt");
  logx::OpenAuditLog();
  auto [status, body, location] = put(R"({"Reboot": true})");
  EXPECT_EQ(status, 400);
  EXPECT_EQ(Json::parse(body)["Response"]["Message"], "Error setting Rebooting Enclosure, error:Enclosure: not now");
  EXPECT_FALSE(job::Devices().FindState("Reboot_abc-A"));
  // The refusal and the answer each leave a response record.
  const std::string audit = ServiceFilesTest::Read(dir / "audit.txt");
  size_t records = 0;
  for (size_t at = audit.find("status code:400"); at != std::string::npos; at = audit.find("status code:400", at + 1))
    ++records;
  EXPECT_EQ(records, 2u) << audit;
  logx::SetAuditLogPath(savedAudit);
  logx::OpenAuditLog();

  enc_.Reset();
  enc_.Documents(Healthy());
  std::tie(status, body, location) = put(R"({"Reboot": true})");
  EXPECT_EQ(status, 202) << body;
  EXPECT_EQ(location, "http://127.0.0.1:8080/Storage/Devices/abc-A/Jobs/Reboot_abc-A/?IPAddress=" + enc_.address());
  Json reqs = enc_.Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.back()["method"], "POST");
  EXPECT_EQ(reqs.back()["path"], "/redfish/v1/Chassis/Enclosure/Actions/Chassis.Reset");
  WaitJobsEnded();

  std::tie(status, body, location) = put(R"({"PowerState": {"ID": 2}})");
  EXPECT_EQ(status, 202) << body;
  EXPECT_EQ(enc_.Requests().back()["body"], R"({"PowerMode": "Normal"})");
  std::tie(status, body, location) = put(R"({"IndicatorLED": {"ID": 4}})");
  EXPECT_EQ(status, 200) << body;
  EXPECT_EQ(enc_.Requests().back()["body"], R"({"LocateState": "Off"})");
  job::Devices().Reset();
  storage::SetRebootCloseOutWait(std::chrono::seconds(90));
}

}  // namespace
}  // namespace veltrane::redfish

namespace veltrane::redfish {
namespace {

TEST_F(EnclosureActions, FirmwareUpdateTellsTheEnclosureWhereTheImageIs) {
  job::Devices().Reset();
  testing::InitDeviceJobs(host_->runner, {});
  tmq::SetRedfishWaits({.firstReading = std::chrono::milliseconds(10),
                        .updatePolls = std::chrono::milliseconds(10),
                        .activatePolls = std::chrono::milliseconds(10),
                        .interval = std::chrono::milliseconds(10),
                        .noReading = std::chrono::milliseconds(50)});
  // The enclosure's status ends the follower at once.
  enc_.Faults({{kFwStatus, {{"status", 200}, {"json", {{"error", {{"message", "gone"}}}}}}}});
  auto post = [&](const std::string& body) {
    http::Request r = http::Request::Make(
        "POST", "/Storage/Devices/abc-A/OperatingSystem/?IPAddress=" + enc_.address(), body);
    r.host = "127.0.0.1:8080";
    r.remoteIP = "127.0.0.1";
    r.remoteAddr = "127.0.0.1:5555";
    r.header.Set("Authorization", "Basic " + auth::Base64Encode(std::string("admin:") + kPassword, false));
    http::ResponseWriter w;
    netx::httpx::ServeRoutes(w, r);
    return std::make_tuple(w.Status(), w.Body(), std::string(w.Header().Get("Location")));
  };
  auto [status, body, location] = post(R"({"FirmwareFile": "https://h/img"})");
  EXPECT_EQ(status, 202) << body;
  EXPECT_EQ(location,
            "http://127.0.0.1:8080/Storage/Devices/abc-A/Jobs/FirmwareUpdate_abc-A/?IPAddress=" + enc_.address());
  Json sent = Json::array();
  for (const auto& q : enc_.Requests())
    if (q["method"] == "POST") sent.push_back(q);
  ASSERT_EQ(sent.size(), 1u) << sent.dump();
  EXPECT_EQ(sent[0]["path"], "/redfish/v1/UpdateService/Actions/UpdateService.SimpleUpdate");
  EXPECT_EQ(Json::parse(sent[0]["body"].get<std::string>()), Json({{"ImageURI", "https://h/img"}}));
  WaitJobsEnded();

  // Without an image nothing is sent and the earlier job file stays.
  const std::string jobFile = job::Devices().FindState("FirmwareUpdate_abc-A")->FilePath;
  ASSERT_TRUE(std::filesystem::exists(jobFile));
  for (const std::string& bad : {std::string("{}"), std::string(R"({"FirmwareFile": ""})")}) {
    std::tie(status, body, location) = post(bad);
    EXPECT_EQ(status, 400);
    EXPECT_EQ(Json::parse(body)["Response"]["Message"],
              "Error calling FW Update enclosure for FirmwareUpdate_abc-A, Invalid Parameter; missing FirmwareFile "
              "attribute");
  }
  EXPECT_TRUE(std::filesystem::exists(jobFile));
  job::Devices().Reset();
  tmq::SetRedfishWaits({});
}

}  // namespace
}  // namespace veltrane::redfish

namespace veltrane::redfish {
namespace {

TEST_F(EnclosureActions, AccessServerPatchesTheModulesInterface) {
  global::DeviceType = global::DeviceTIRNN;
  const std::string port = "00_c0_ff_00_00_0a_inet";
  auto put = [&](const std::string& body) {
    http::Request r =
        http::Request::Make("PUT", "/Storage/Devices/abc-A/Ports/" + port + "/?IPAddress=" + enc_.address(), body);
    r.host = "127.0.0.1:8080";
    r.remoteIP = "127.0.0.1";
    r.remoteAddr = "127.0.0.1:5555";
    r.header.Set("Authorization", "Basic " + auth::Base64Encode(std::string("admin:") + kPassword, false));
    http::ResponseWriter w;
    netx::httpx::ServeRoutes(w, r);
    return std::make_pair(w.Status(), w.Body());
  };
  enc_.Reset();
  enc_.Documents(Healthy());
  auto [status, body] = put(R"({"AddressOrigin":{"ID":4}})");
  EXPECT_EQ(status, 200) << body;
  Json patches = Json::array();
  for (const auto& q : enc_.Requests())
    if (q["method"] == "PATCH") patches.push_back(q);
  ASSERT_EQ(patches.size(), 1u) << enc_.Requests().dump();
  EXPECT_EQ(patches[0]["path"], "/redfish/v1/Systems/Self/EthernetInterfaces/IOModuleAFRU");
  EXPECT_EQ(patches[0]["body"],
            R"({"IPv4Addresses": [{"Address": "", "SubnetMask": "", "AddressOrigin": "DHCP", "Gateway": ""}]})");

  enc_.Reset();
  enc_.Documents(Healthy());
  std::tie(status, body) = put(R"({"AddressOrigin":{"ID":3},"IPv6Address":"fd00::5/64"})");
  EXPECT_EQ(status, 400) << body;
  std::tie(status, body) = put(R"({"AddressOrigin":{"ID":7}})");
  EXPECT_EQ(status, 400) << body;
  for (const auto& q : enc_.Requests()) EXPECT_NE(q["method"], "PATCH");

  std::tie(status, body) = put(R"({"AddressOrigin":{"ID":3},"IPv4Address":"10.0.0.9/24","IPv4Gateway":"10.0.0.1"})");
  EXPECT_EQ(status, 200) << body;
  EXPECT_EQ(enc_.Requests().back()["body"],
            R"({"IPv4Addresses": [{"Address": "10.0.0.9", "SubnetMask": "255.255.255.0", "AddressOrigin": "Static", "Gateway": "10.0.0.1"}]})");
}

}  // namespace
}  // namespace veltrane::redfish

namespace veltrane::redfish {
namespace {

class ProxiedAccounts : public EnclosureActions {
 protected:
  void SetUp() override {
    EnclosureActions::SetUp();
    const std::string accounts = "/redfish/v1/AccountService/Accounts/";
    enc_.Documents({{"/redfish/v1/AccountService/", {{"MinPasswordLength", 8}, {"MaxPasswordLength", 20}}},
                    {accounts, {{"Members", {{{"@odata.id", accounts + "3"}}, {{"@odata.id", accounts + "1"}}}}}},
                    {accounts + "3", {{"Id", "3"}, {"UserName", "ops"}, {"RoleId", "Administrator"}}},
                    {accounts + "1", {{"Id", "1"}, {"UserName", "view"}, {"RoleId", "ReadOnly"}}}});
  }
  Answer Post(const std::string& body) { return Send("POST", "abc-A/Accounts/", {}, {}, body); }
  std::string Message(const Answer& a) { return a.json()["Response"]["Message"]; }
  // The requests that changed something on the enclosure.
  Json Changes() {
    Json out = Json::array();
    for (const auto& q : enc_.Requests())
      if (q["method"] != "GET") out.push_back(q);
    return out;
  }
};

TEST_F(ProxiedAccounts, CreationIsCheckedBeforeAnythingIsSent) {
  const std::string longPassword(129, 'p');
  const struct {
    std::string body, message;
  } refused[] = {
      {R"({"UserID":"u1","BasicAuthentication":{"UserPassword":"Secr3t-pw"}})", "Missing Role ID"},
      {R"({"UserID":"u1","Role":{"ID":3},"BasicAuthentication":{"UserPassword":"Secr3t-pw"}})", "Invalid Role ID"},
      {R"({"UserID":"u1","Role":{"ID":-1},"BasicAuthentication":{"UserPassword":"Secr3t-pw"}})", "Invalid Role ID"},
      {R"({"Role":{"ID":1},"BasicAuthentication":{"UserPassword":"Secr3t-pw"}})", "Missing user ID entry."},
      {R"({"UserID":")" + std::string(65, 'u') + R"(","Role":{"ID":1}})",
       "Invalid user ID length; greater than 64 characters."},
      {R"({"UserID":"a__b","Role":{"ID":1}})",
       "Invalid user ID requested; included invalid characters not in [a-zA-Z0-9_-]"},
      {R"({"UserID":"_a","Role":{"ID":1}})",
       "Invalid user ID requested; included invalid characters not in [a-zA-Z0-9_-]"},
      {R"({"UserID":"a.b","Role":{"ID":1}})",
       "Invalid user ID requested; included invalid characters not in [a-zA-Z0-9_-]"},
      {R"({"UserID":")" + std::string(64, 'u') + R"(","Role":{"ID":1}})",
       "No password was provided for any authentication type."},
      {R"({"UserID":"u1","Role":{"ID":1},"BasicAuthentication":{"UserPassword":")" + longPassword + R"("}})",
       "Invalid password length; greater than 128 characters."},
      {R"({"UserID":"u1","Role":{"ID":1},"BasicAuthentication":{"UserPassword":"short"}})",
       "Password failed to match PasswordValidation."},
      {R"({"UserID":"u1","BasicAuthentication":{"UserPassword":)",
       "Error calling Unmarshal (invalid JSON) on body for Account:Body removed because it may contain a password. "
       "for /Storage/Devices/abc-A/Accounts/?IPAddress=" + enc_.address() + "/"},
  };
  for (const auto& c : refused) {
    Answer a = Post(c.body);
    EXPECT_EQ(a.status, 400) << c.body;
    EXPECT_EQ(Message(a), c.message) << c.body;
  }
  EXPECT_TRUE(Changes().empty()) << Changes().dump();
}

TEST_F(ProxiedAccounts, ChangesReachTheEnclosure) {
  // A create sends its three members in order; the enclosure's new ID makes the Location.
  enc_.Script(R"([{"status": 201, "json": {}, "headers": {"Location": "/redfish/v1/AccountService/Accounts/9"}},
                  {"status": 400, "json": {"error": {"message": "u2 already exists"}}},
                  {"status": 201, "json": {}, "headers": {"Location": "/redfish/v1/x"}}])");
  Answer created = Post(R"({"UserID":"u2","Role":{"ID":0},"BasicAuthentication":{"UserPassword":"Secr3t-pw"}})");
  EXPECT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(created.body, "");
  EXPECT_EQ(created.location,
            "http://127.0.0.1:8080/Storage/Devices/abc-A/Accounts/9/?IPAddress=" + enc_.address() + "/");
  Answer again = Post(R"({"UserID":"u2","Role":{"ID":2},"BasicAuthentication":{"UserPassword":"Secr3t-pw"}})");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(Message(again), "Account: u2 already exists");
  Answer shortLocation = Post(R"({"UserID":"u3","Role":{"ID":1},"BasicAuthentication":{"UserPassword":"Secr3t-pw"}})");
  EXPECT_EQ(shortLocation.status, 201);
  EXPECT_EQ(shortLocation.location, "http://127.0.0.1:8080/Storage/Devices/abc-A/Accounts/");
  Json sent = Changes();
  ASSERT_EQ(sent.size(), 3u) << sent.dump();
  EXPECT_EQ(sent[0]["path"], "/redfish/v1/AccountService/Accounts/");
  EXPECT_EQ(sent[0]["body"], R"({"UserName":"u2","Password":"Secr3t-pw","RoleId":"Administrator"})");
  EXPECT_EQ(Json::parse(sent[1]["body"].get<std::string>())["RoleId"], "Operator");
  EXPECT_EQ(Json::parse(sent[2]["body"].get<std::string>())["RoleId"], "ReadOnly");

  // A password change and a delete address the member's ID on the enclosure,
  // only with the current tag.
  const std::string tag = netx::httpx::MakeEtag(Get("abc-A/Accounts/view/").body);
  EXPECT_EQ(Send("PUT", "abc-A/Accounts/view/", {}, {}, R"({"BasicAuthentication":{"UserPassword":"N3w-pass"}})").status,
            428);
  EXPECT_EQ(Send("DELETE", "abc-A/Accounts/view/", {}, {{"If-Match", "stale"}}).status, 412);
  Answer changed =
      Send("PUT", "abc-A/Accounts/view/", {}, {{"If-Match", tag}}, R"({"BasicAuthentication":{"UserPassword":"N3w-pass"}})");
  EXPECT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(Send("DELETE", "abc-A/Accounts/view/", {}, {{"If-Match", tag}}).status, 204);
  sent = Changes();
  ASSERT_EQ(sent.size(), 5u) << sent.dump();
  EXPECT_EQ(sent[3]["method"], "PATCH");
  EXPECT_EQ(sent[3]["path"], "/redfish/v1/AccountService/Accounts/1");
  EXPECT_EQ(sent[3]["body"], R"({"Password":"N3w-pass"})");
  EXPECT_EQ(sent[4]["method"], "DELETE");
  EXPECT_EQ(sent[4]["path"], "/redfish/v1/AccountService/Accounts/1");

  // The collection is neither deleted nor given password rules; nothing more is sent.
  EXPECT_EQ(Send("DELETE", "abc-A/Accounts/").status, 405);
  const std::string collectionTag = netx::httpx::MakeEtag(Get("abc-A/Accounts/").body);
  Answer rules = Send("PUT", "abc-A/Accounts/", {}, {{"If-Match", collectionTag}},
                      R"({"PasswordValidations":{"Members":[]}})");
  EXPECT_EQ(rules.status, 405);
  EXPECT_EQ(Message(rules).rfind("PasswordValidations cannot be changed on this particular Device.", 0), 0u);
  Answer empty = Send("PUT", "abc-A/Accounts/", {}, {{"If-Match", collectionTag}}, "{}");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(Message(empty), "Invalid JSON PUT to Accounts, input:{}, error:<nil>.");
  EXPECT_EQ(Changes().size(), 5u);
  EXPECT_EQ(Send("HEAD", "abc-A/Accounts/").status, 200);
}

}  // namespace
}  // namespace veltrane::redfish

namespace veltrane::redfish {
namespace {

TEST_F(EnclosureActions, FirmwareActivationIsSentThenFollowed) {
  job::Devices().Reset();
  testing::InitDeviceJobs(host_->runner, {});
  tmq::SetRedfishWaits({.firstReading = std::chrono::milliseconds(10),
                        .updatePolls = std::chrono::milliseconds(10),
                        .activatePolls = std::chrono::milliseconds(10),
                        .interval = std::chrono::milliseconds(10),
                        .noReading = std::chrono::milliseconds(50)});
  const std::string action = "/redfish/v1/UpdateService/Actions/UpdateService.FWActivate";
  auto activate = [&] { return Send("PUT", "abc-A/", {}, {}, R"({"FirmwareActivate": true})"); };

  // The enclosure refuses: 400, and no job is left behind.
  enc_.Faults({{action, {{"status", 500}, {"json", {{"error", {{"message", "busy"}}}}}}}});
  Answer refused = activate();
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.json()["Response"]["Message"],
            "Error calling FW Activate to the enclosure for FirmwareActivate_abc-A, error: Enclosure: busy");
  EXPECT_FALSE(job::Devices().FindState("FirmwareActivate_abc-A"));

  enc_.Reset();
  enc_.Documents(Healthy());
  Answer accepted = activate();
  EXPECT_EQ(accepted.status, 202) << accepted.body;
  EXPECT_EQ(accepted.location,
            "http://127.0.0.1:8080/Storage/Devices/abc-A/Jobs/FirmwareActivate_abc-A/?IPAddress=" + enc_.address());
  int told = 0;
  for (const auto& q : enc_.Requests()) told += q["method"] == "POST" && q["path"] == action;
  EXPECT_EQ(told, 1);
  // The follower closes the job once the enclosure answers again.
  job::StatePtr st = job::Devices().FindState("FirmwareActivate_abc-A");
  ASSERT_TRUE(st);
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard lk(st->mu);
      if (st->Persisted.RC) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  {
    std::lock_guard lk(st->mu);
    EXPECT_EQ(st->Persisted.RC.value_or(-1), 0);
  }
  EXPECT_EQ(Send("PUT", "abc-A/", {}, {}, R"({"FirmwareActivate": false})").status, 400) << "false activates nothing";
  // The device is neither deleted nor documented beyond its usage text.
  Answer deleted = Send("DELETE", "abc-A/");
  EXPECT_EQ(deleted.status, 405) << deleted.body;
  Answer info = Send("OPTIONS", "abc-A/", {}, {{"Documentation", "Info"}});
  EXPECT_EQ(info.status, 200);
  EXPECT_EQ(info.body.find("\"Schema\""), std::string::npos) << info.body;
  EXPECT_EQ(info.body.rfind("Resource:", 0), 0u) << info.body;
  job::Devices().Reset();
  tmq::SetRedfishWaits({});
}

}  // namespace
}  // namespace veltrane::redfish
