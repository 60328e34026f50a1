// The asset inventory against the fake search engine: what a load makes of
// the data stream and the assets index, and the Assets resource's requests
// with credential probes of fake devices in a network namespace of the
// test's own.
#include "asset/asset.h"

#include <sched.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "asset/inventory.h"
#include "component/base/resource.h"
#include "global/context.h"
#include "global/escredentials.h"
#include "global/paths.h"
#include "libs/es/es.h"
#include "libs/logx/log.h"
#include "platform/httpclient/httpclient.h"
#include "support/namespaces.h"
#include "support/peer.h"
#include "support/rawhttp.h"
#include "support/service.h"
#include "support/tempdir.h"

namespace veltrane::asset {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

std::string Ago(std::chrono::minutes m) { return es::TimestampRFC3339Nano(std::chrono::system_clock::now() - m); }

Json Device(const std::string& id, std::chrono::minutes age, Json extra) {
  Json d = {{"ID", id},
            {"@timestamp", Ago(age)},
            {"DocumentType", "redfish-full"},
            {"Status", {{"State", {{"ID", 16}}}}},
            {"SystemType", {{"ID", 2}, {"Name", "Storage"}}}};
  for (auto& [k, v] : extra.items()) {
    if (v.is_null()) {
      d.erase(k);
    } else {
      d[k] = v;
    }
  }
  return d;
}

Json SystemQuery(std::chrono::minutes age, const std::vector<std::vector<std::string>>& members) {
  Json list = Json::array();
  for (const auto& ids : members) {
    Json devices = Json::array();
    for (const auto& id : ids) devices.push_back({{"ID", id}, {"Model", "M"}});
    list.push_back({{"Self", "http://127.0.0.1:80/Query/"}, {"Devices", {{"Members", devices}}}});
  }
  return {{"@timestamp", Ago(age)}, {"DocumentType", "system-query"}, {"Self", "x"}, {"Members", list}};
}

std::string Self(const std::string& id, const std::string& address) {
  return "https://127.0.0.1:8443/Storage/Devices/" + id + "/?IPAddress=" + address;
}

// The data stream: an older system query listing a device of its own, the
// newest one listing the rest; device documents of every kind the load
// tells apart. The assets index: a stored copy of one asset and a
// credential document under an address.
Json Seed() {
  Json stream = {
      {"sq-older", SystemQuery(50min, {{"old-only"}})},
      {"sq-newest", SystemQuery(5min, {{"127_0_0_2", "unauth", "stale"},
                                       {"noname", "cred", "evil", "q\"x", "127_0_0_3", "127_0_0_2"}})},
      {"d-old-only", Device("old-only", 4min, {{"Name", "old"}})},
      {"d2", Device("127_0_0_2", 3min, {{"Name", "encl-2"}, {"Self", Self("127_0_0_2", "127.0.0.2")}})},
      {"d2-older", Device("127_0_0_2", 20min, {{"Name", "older"}})},
      {"d-unauth", Device("unauth", 3min,
                          {{"Name", "x"}, {"Status", {{"State", {{"ID", 65545}}}}},
                           {"Self", Self("unauth", "127.0.0.4")}})},
      {"d-stale", Device("stale", 101min, {{"Name", "stale"}})},
      {"d-noname", Device("noname", 3min, {{"Name", nullptr}})},
      {"d-cred", Device("cred", 3min, {{"Name", "cred"}, {"SystemType", {{"ID", 5.7}}},
                                       {"Self", "http://10.9.9.9:80/Storage/Devices/cred/"}})},
      {"d-evil", Device("evil", 3min, {{"Name", "evil"}, {"Self", Self("evil", "127.0.0.2%40evil")}})},
      {"d-quote", Device("q\"x", 3min, {{"Name", "quoted"}})},
      {"d3", Device("127_0_0_3", 3min, {{"Name", "api"}, {"Self", "http://127.0.0.3:80/Query/"}})},
  };
  Json assets = {
      {"127_0_0_2",
       {{"ID", "127_0_0_2"}, {"Name", "renamed"},
        {"Accounts", {{{"UserID", "a"}, {"BasicAuthentication", {{"UserPassword", "old-secret"}}}}}}}},
      {"10_9_9_9", {{"Accounts", {{{"UserID", "grp"}, {"BasicAuthentication", {{"UserPassword", "grp-secret"}}}}}}}},
  };
  return {{"indices", {{"metric-collection", stream}, {"tirn-assets", assets}}},
          {"aliases", {{"metric-collection-alias", "metric-collection"}, {"tirn-assets-alias", "tirn-assets"}}}};
}

class AssetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    component::base::SetAdminCheck([](const std::string& u) { return u == "admin"; });
    httpclient::SetPinDirectory("");
    logx::SetLogging(dir / "service.log", "debug", 20'000'000);
    std::ofstream(dir / "seed.json") << Seed().dump();
    saved_ = global::Ctx().paths.assets;
    global::Ctx().paths.assets = dir / "assets.json";
    DoInit();
  }
  void TearDown() override {
    component::base::SetAdminCheck(nullptr);
    global::Elastic.reset();
    global::Ctx().paths.assets = saved_;
    logx::SetLogging("", "info", 20'000'000);
  }
  // Starts the fake engine and connects to it.
  void Engine() {
    engine_ = std::make_unique<testing::PeerProcess>(
        std::vector<std::string>{testing::PeerScript("fake_search_engine.py"), "--data", dir / "seed.json"});
    ASSERT_NE(engine_->port(), 0);
    std::shared_ptr<const es::ElasticSearch> conn;
    ASSERT_FALSE(es::New({engine_->url()}, "", "", conn));
    global::Elastic = conn;
  }
  Json Engine(const std::string& method, const std::string& path, const std::string& body = "") {
    auto res = httpclient::Do({.method = method, .url = engine_->url() + path, .body = body}, {.timeout = 5s});
    return Json::parse(res.body, nullptr, false);
  }
  // The stored document of an asset, or null.
  Json Stored(const std::string& id) {
    Json j = Engine("GET", "/tirn-assets/_doc/" + id);
    return j.value("found", false) ? j["_source"] : Json();
  }
  // "METHOD path" of every write the engine received so far.
  std::vector<std::string> Writes() {
    std::vector<std::string> out;
    for (const auto& r : Engine("GET", "/_fake/requests")) {
      const std::string path = r["path"];
      if (r["method"] != "GET" && (path.find("/_doc/") != std::string::npos || path.find("/_create/") != std::string::npos))
        out.push_back(r["method"].get<std::string>() + " " + path);
    }
    return out;
  }

  testing::TempDir dir;
  std::unique_ptr<testing::PeerProcess> engine_;
  std::string saved_;
};

TEST(AssetRecords, SubTypesAndCategories) {
  DoInit();
  struct Case {
    int64_t n, id;
    const char* name;
  };
  for (const Case& c : std::vector<Case>{{0, 0, "Unknown"}, {1, 1, "Enclosure"}, {11, 11, "Port"},
                                         {12, 0, "Unknown"}, {-1, 0, "Unknown"}}) {
    auto t = NewAssetSubType(c.n);
    EXPECT_EQ(t->ID, c.id) << c.n;
    EXPECT_EQ(t->Name, c.name) << c.n;
  }
  Json a = Json::parse(json::MarshalData(*NewAsset("k", "", "d", 9, 3, nullptr)));
  EXPECT_EQ(a, Json::parse(R"({"ID":"k","Name":"","Description":"d","Type":{"ID":9,"Name":""},
                               "SubType":{"ID":3,"Name":"PowerSupply"}})"));
}

TEST_F(AssetsTest, LoadTakesTheNewestDocumentsOfTheWindowAndTheStoredAccounts) {
  Engine();
  AssetsPtr inv = load({}, false, nullptr, true);
  std::set<std::string> ids;
  for (const auto& [id, a] : inv->Named) ids.insert(id);
  // Not: a device of an older system query, a full inventory 101 minutes
  // old, a document without a name.
  EXPECT_EQ(ids, (std::set<std::string>{"127_0_0_2", "127_0_0_3", "cred", "evil", "q\"x", "unauth"}));
  ASSERT_EQ(inv->Members.size(), 6u);

  Json encl = Json::parse(json::MarshalData(*inv->Named["127_0_0_2"]));
  EXPECT_EQ(encl["Name"], "encl-2");  // the newest document, not the stored name
  EXPECT_EQ(encl["Description"], "Full Device Asset Information");
  EXPECT_EQ(encl["SubType"], Json::parse(R"({"ID":1,"Name":"Enclosure"})"));
  EXPECT_EQ(encl["Type"]["ID"], 2);
  EXPECT_EQ(encl["Accounts"][0]["BasicAuthentication"]["UserPassword"], "old-secret");
  EXPECT_FALSE(encl["AssetInformation"].contains("@timestamp"));
  EXPECT_FALSE(encl["AssetInformation"].contains("DocumentType"));
  EXPECT_EQ(encl["AssetInformation"]["Name"], "encl-2");

  Json unauth = Json::parse(json::MarshalData(*inv->Named["unauth"]));
  EXPECT_EQ(unauth["Name"], "Unknown");
  EXPECT_EQ(unauth["Type"]["ID"], 0);
  EXPECT_EQ(unauth["SubType"], Json::parse(R"({"ID":0,"Name":"Unknown"})"));
  EXPECT_EQ(inv->Named["cred"]->Type->ID, 5);  // the fraction cut off
  EXPECT_EQ(inv->Named["q\"x"]->Name, "quoted");

  // Written back: the stored copy remade with its accounts, and a new asset
  // with the accounts of the document under its address.
  EXPECT_EQ(Stored("127_0_0_2")["Name"], "encl-2");
  EXPECT_EQ(Stored("127_0_0_2")["Accounts"][0]["UserID"], "a");
  EXPECT_EQ(Stored("cred")["Accounts"][0]["BasicAuthentication"]["UserPassword"], "grp-secret");
  EXPECT_EQ(Writes().size(), 6u);
  // A load that finds every copy as it would write it writes nothing.
  load({}, false, nullptr, true);
  EXPECT_EQ(Writes().size(), 6u);
}

// An answer whose keys come in other letter case reads as one in the
// service's own spelling: the device list of the system query as stored,
// the newest documents from an answer spelled otherwise.
TEST_F(AssetsTest, AnswersReadWithoutRegardToLetterCase) {
  Engine();
  Json answer = Json::parse(R"({"Took": 1, "HITS": {"Total": {"Value": 1, "relation": "eq"}, "Hits": []},
    "Aggregations": {"Get_The_Latest_Record_From_Each_Bucket": {"Buckets": [{"Key": "127_0_0_2", "Doc_Count": 1,
      "LATEST": {"Hits": {"Hits": [{"_Index": "metric-collection", "_ID": "x", "_Source": {
        "documenttype": "redfish-full", "id": "127_0_0_2", "NAME": "spelled-otherwise",
        "systemType": {"Id": 2, "Name": "Storage"}}}]}}}]}}})");
  answer["Aggregations"]["Get_The_Latest_Record_From_Each_Bucket"]["Buckets"][0]["LATEST"]["Hits"]["Hits"][0]
        ["_Source"]["@Timestamp"] = Ago(1min);
  // The first search (the system query) as stored, the second as above.
  Engine("POST", "/_fake/fault",
         Json{{"method", "POST"}, {"path", "/metric-collection-alias/_search"}, {"status", 200}, {"skip", 1},
              {"body", answer.dump()}}
             .dump());
  AssetsPtr inv = load({});
  Engine("POST", "/_fake/fault", "{}");
  ASSERT_EQ(inv->Members.size(), 1u);
  Json a = Json::parse(json::MarshalData(*inv->Members[0]));
  EXPECT_EQ(a["ID"], "127_0_0_2");
  EXPECT_EQ(a["Name"], "spelled-otherwise");
  EXPECT_EQ(a["Type"]["ID"], 2);
  EXPECT_EQ(a["SubType"]["ID"], 1);
  EXPECT_EQ(a["AssetInformation"], Json::parse(R"({"id":"127_0_0_2","NAME":"spelled-otherwise",
                                                   "systemType":{"Id":2,"Name":"Storage"}})"));
}

TEST_F(AssetsTest, NoSystemQueryInTheWindowGivesNoAssets) {
  Json seed = Seed();
  for (auto& [k, v] : seed["indices"]["metric-collection"].items())
    if (v["DocumentType"] == "system-query") v["@timestamp"] = Ago(101min);
  std::ofstream(dir / "seed.json") << seed.dump();
  Engine();
  EXPECT_TRUE(load({})->Named.empty());
}

// The requests of the resource, served in process inside a network
// namespace with the devices at 127.0.0.2 (HTTPS, Redfish) and 127.0.0.3
// (HTTPS without the Redfish header, the product API; a plain listener on 80).
class AssetsResource : public AssetsTest {
 protected:
  struct Answer {
    int status = 0;
    std::string tag;
    Json body;
    std::string raw;
    std::string retryAfter;
  };
  Answer Call(const std::string& method, const std::string& path, const std::string& body = "",
              const std::string& ifMatch = "") {
    http::Request r = http::Request::Make(method, "/Compute/Devices/D1/Assets/" + path, body);
    r.host = "127.0.0.1:8080";
    r.header.Set("Host", r.host);
    if (!ifMatch.empty()) r.header.Set("If-Match", ifMatch);
    http::ResponseWriter w;
    component::base::Call c(w, r, "admin");
    Handler(c);
    return {w.Status(), std::string(w.Header().Get("ETag")), Json::parse(w.Body(), nullptr, false), w.Body(),
            std::string(w.Header().Get("Retry-After"))};
  }
  static std::string Message(const Answer& a) { return a.body["Response"].value("Message", ""); }
  Answer Put(const std::string& id, const Json& body) {
    return Call("PUT", id + "/", body.dump(), Call("GET", id + "/").tag);
  }
  static Json Accounts(const std::string& user, const std::string& password) {
    return {{"Accounts", {{{"UserID", user}, {"BasicAuthentication", {{"UserPassword", password}}}}}}};
  }
  std::vector<Json> Probes(const std::string& log) {
    std::vector<Json> out;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
      Json j = Json::parse(line, nullptr, false);
      if (!j.is_discarded()) out.push_back(std::move(j));
    }
    return out;
  }
  // Runs `body` in a network namespace with loopback up, the engine and
  // both devices started in it.
  template <typename F>
  void WithDevices(F body) {
    bool made = testing::InOwnNamespaces(CLONE_NEWNET, [&] {
      ASSERT_EQ(testing::Sh("ip link set lo up"), 0);
      ASSERT_EQ(testing::Sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "
                            "/CN=127.0.0.2 -keyout '" + dir / "key.pem" + "' -out '" + dir / "cert.pem" +
                            "' 2>/dev/null"),
                0);
      Engine();
      testing::PeerProcess redfish({testing::PeerScript("probe_peer.py"), "--host", "127.0.0.2", "--port", "443",
                                    "--cert", dir / "cert.pem", "--key", dir / "key.pem", "--express", "--user", "u",
                                    "--password", "p-secret", "--delay", "1", "--log", dir / "redfish.log"});
      testing::PeerProcess api({testing::PeerScript("probe_peer.py"), "--host", "127.0.0.3", "--port", "443",
                                "--cert", dir / "cert.pem", "--key", dir / "key.pem", "--status", "404", "--log",
                                dir / "api.log"});
      // The product API's old plain port: no account may ever reach it.
      testing::PeerProcess plain({testing::PeerScript("probe_peer.py"), "--host", "127.0.0.3", "--port", "80",
                                  "--log", dir / "plain.log"});
      ASSERT_EQ(redfish.port(), 443);
      ASSERT_EQ(api.port(), 443);
      ASSERT_EQ(plain.port(), 80);
      body();
    });
    if (!made) GTEST_SKIP() << "cannot make a network namespace";
  }
};

TEST_F(AssetsResource, CredentialsAreProbedStoredAndNeverShown) {
  WithDevices([&] {
    Answer all = Call("GET", "");
    ASSERT_EQ(all.status, 200) << all.raw;
    std::vector<std::string> ids;
    for (const auto& m : all.body["Members"]) ids.push_back(m["ID"]);
    EXPECT_EQ(ids, (std::vector<std::string>{"127_0_0_2", "127_0_0_3", "cred", "evil", "q_x", "unauth"}));
    EXPECT_FALSE(all.body.contains("AssetMap"));
    EXPECT_EQ(all.body["Members"][0]["Self"], "http://127.0.0.1:8080/Compute/Devices/D1/Assets/127_0_0_2/");
    EXPECT_EQ(all.body["Members"][0]["Accounts"][0]["BasicAuthentication"]["UserPassword"], "*******");
    EXPECT_EQ(all.raw.find("secret"), std::string::npos);

    // A wrong pair: refused by the device, nothing stored.
    Answer wrong = Put("127_0_0_2", Accounts("u", "bad"));
    EXPECT_EQ(wrong.status, 401) << wrong.raw;
    EXPECT_EQ(Message(wrong), "Device credentials invalid, unauthorized access 127.0.0.2");
    EXPECT_EQ(global::GetCredForIPFromES("127.0.0.2"), (std::pair<std::string, std::string>{"a", "old-secret"}));

    // The right pair, with 20 reads running from the probe (which the
    // device answers after a second) past the save: their write-backs keep it.
    Json change = Accounts("u", "p-secret");
    change["Name"] = "by-put";
    change["Type"] = {{"Name", "no ID"}};  // changes nothing
    const std::string tag = Call("GET", "127_0_0_2/").tag;
    Answer put;
    std::thread putter([&] { put = Call("PUT", "127_0_0_2/", change.dump(), tag); });
    for (int i = 0; i < 500 && Probes(dir / "redfish.log").size() < 2; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::vector<std::thread> readers;
    for (int i = 0; i < 20; ++i) readers.emplace_back([&] { Call("GET", ""); });
    putter.join();
    for (auto& t : readers) t.join();
    ASSERT_EQ(put.status, 200) << put.raw;
    EXPECT_EQ(put.body["Name"], "by-put");
    EXPECT_EQ(put.body["Type"]["ID"], 2);
    EXPECT_EQ(put.body["Accounts"][0]["BasicAuthentication"]["UserPassword"], "*******");
    EXPECT_FALSE(put.body["LastModified"].get<std::string>().empty());
    std::vector<Json> probes = Probes(dir / "redfish.log");
    ASSERT_EQ(probes.size(), 2u);
    EXPECT_EQ(probes[1]["method"], "HEAD");
    EXPECT_EQ(probes[1]["path"], "/redfish/v1/Chassis/Enclosure/");
    EXPECT_EQ(probes[1]["authorization"], httpclient::BasicAuth("u", "p-secret"));
    EXPECT_EQ(global::GetCredForIPFromES("127.0.0.2"), (std::pair<std::string, std::string>{"u", "p-secret"}));
    struct stat st {};
    ASSERT_EQ(stat(global::Ctx().paths.assets.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The answer sent back unchanged probes with the stored password.
    Answer member = Call("GET", "127_0_0_2/");
    EXPECT_EQ(member.body["Accounts"][0]["BasicAuthentication"]["UserPassword"], "*******");
    Answer again = Call("PUT", "127_0_0_2/", member.raw, member.tag);
    EXPECT_EQ(again.status, 200) << again.raw;
    EXPECT_EQ(Probes(dir / "redfish.log").back()["authorization"], httpclient::BasicAuth("u", "p-secret"));
    EXPECT_EQ(global::GetCredForIPFromES("127.0.0.2").second, "p-secret");

    // No Redfish answer at 127.0.0.3: the product API's answer on the same
    // TLS service port counts; nothing goes over plain HTTP.
    Answer api = Put("127_0_0_3", Accounts("v", "q-secret"));
    EXPECT_EQ(api.status, 200) << api.raw;
    std::vector<Json> apiProbes = Probes(dir / "api.log");
    ASSERT_EQ(apiProbes.size(), 2u);
    EXPECT_EQ(apiProbes[0]["path"], "/redfish/v1/Chassis/Enclosure/");
    EXPECT_EQ(apiProbes[1]["path"], "/Query/InformationStructure/");
    EXPECT_EQ(apiProbes[1]["authorization"], httpclient::BasicAuth("v", "q-secret"));
    EXPECT_TRUE(Probes(dir / "plain.log").empty());
    EXPECT_EQ(global::GetCredForIPFromES("127.0.0.3").first, "v");

    // An address that is not a whole IPv4 literal is never probed.
    Answer evil = Put("evil", Accounts("u", "p-secret"));
    EXPECT_EQ(evil.status, 400) << evil.raw;
    EXPECT_EQ(Message(evil), "Not a valid IP Address: 127.0.0.2@evil");
    EXPECT_EQ(Probes(dir / "redfish.log").size(), 3u);
    EXPECT_TRUE(Stored("evil")["Accounts"].is_null());

    // Nobody at the address.
    Answer none = Put("unauth", Accounts("u", "p-secret"));
    EXPECT_EQ(none.status, 500) << none.raw;
    EXPECT_EQ(Message(none), "Server access to 127.0.0.4 failed");

    // The device document's copy is masked too.
    http::Request r = http::Request::Make("GET", "/Compute/Devices/D1/");
    AssetsPtr embedded = NewAssets(r, false);
    embedded->PublicOnly();
    EXPECT_EQ(json::Marshal(*embedded).find("secret"), std::string::npos);
  });
}

TEST_F(AssetsResource, RoutesFailuresAndDelete) {
  WithDevices([&] {
    EXPECT_EQ(Call("HEAD", "nope/").status, 200);
    Answer unknown = Call("GET", "nope/");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(Message(unknown), "Asset ID doesn't exist: nope");
    EXPECT_EQ(Message(Call("GET", "127_0_0_3/Jobs/5/")), "Invalid device ID, ID:127_0_0_3");
    EXPECT_EQ(Message(Call("GET", "127_0_0_3/Other/")), "Assets default route, no valid ID or component found in URI.");
    EXPECT_EQ(Call("GET", "127_0_0_3/FULL/").body, Call("GET", "127_0_0_3/").body);
    EXPECT_EQ(Call("POST", "", "{}").status, 405);
    EXPECT_EQ(Call("PUT", "", "{}").status, 405);

    const std::string tag = Call("GET", "127_0_0_3/").tag;
    struct Case {
      Json body;
      const char* message;
    };
    for (const Case& c : std::vector<Case>{
             {{{"Name", ""}}, "Invalid Name length; must be 1 to 64 characters."},
             {{{"Name", std::string(65, 'n')}}, "Invalid Name length; must be 1 to 64 characters."},
             {{{"Description", std::string(257, 'd')}}, "Invalid Asset Description length; must be 256 characters or less."},
         }) {
      Answer a = Call("PUT", "127_0_0_3/", c.body.dump(), tag);
      EXPECT_EQ(a.status, 400) << c.body;
      EXPECT_EQ(Message(a), c.message);
    }
    EXPECT_EQ(Call("PUT", "127_0_0_3/", R"({"Name":")" + std::string(64, 'n') + R"("})", tag).status, 200);
    EXPECT_EQ(Call("PUT", "127_0_0_3/", R"({"Name":"x"})").status, 428);
    EXPECT_EQ(Put("127_0_0_3", {{"SubType", {{"ID", 11}}}}).body["SubType"]["Name"], "Port");

    // A failed index write is a failure.
    Engine("POST", "/_fake/fault", R"({"method":"PUT","path":"/tirn-assets-alias/_doc/127_0_0_3","status":500})");
    Answer failed = Put("127_0_0_3", {{"Name", "z"}});
    EXPECT_EQ(failed.status, 500) << failed.raw;
    Engine("POST", "/_fake/fault", "{}");

    // DELETE is carried out although the member's methods leave it out.
    EXPECT_EQ(Call("DELETE", "127_0_0_3/").status, 428);
    Answer gone = Call("DELETE", "127_0_0_3/", "", Call("GET", "127_0_0_3/").tag);
    EXPECT_EQ(gone.status, 204) << gone.raw;
    EXPECT_TRUE(Stored("127_0_0_3").is_null());
    EXPECT_EQ(Call("DELETE", "nope/", "", "x").status, 404);
  });
}

// A change never writes what it did not read: while the stored copy of the
// asset (its accounts) cannot be read, a PUT without accounts answers 503
// and the stored accounts stay; once it can be read, the same PUT keeps them.
TEST_F(AssetsResource, AChangeWhoseStoredCopyCannotBeReadWritesNothing) {
  WithDevices([&] {
    const std::string tag = Call("GET", "127_0_0_2/").tag;
    const Json before = Stored("127_0_0_2");
    ASSERT_EQ(before["Accounts"][0]["UserID"], "a") << before;
    for (const Json& fault : {Json{{"status", 500}}, Json{{"status", 503}, {"body", "{}"}},
                              Json{{"status", 200}, {"body", "no JSON"}}}) {
      SCOPED_TRACE(fault.dump());
      Json f = fault;
      f["method"] = "GET";
      f["path"] = "/tirn-assets-alias/_doc/127_0_0_2";
      Engine("POST", "/_fake/fault", f.dump());
      Answer a = Call("PUT", "127_0_0_2/", R"({"Name":"n2"})", tag);
      Engine("POST", "/_fake/fault", "{}");
      EXPECT_EQ(a.status, 503) << a.raw;
      EXPECT_EQ(a.retryAfter, "1");
      EXPECT_EQ(Stored("127_0_0_2"), before);
    }
    Answer a = Put("127_0_0_2", {{"Name", "n2"}});
    ASSERT_EQ(a.status, 200) << a.raw;
    EXPECT_EQ(Stored("127_0_0_2")["Name"], "n2");
    EXPECT_EQ(Stored("127_0_0_2")["Accounts"], before["Accounts"]);
  });
}

// A store that cannot be read is no empty inventory: 503 when an answer of
// the search engine does not decode (a system query or an inventory of
// other types, nesting past the reader's limit) or the engine is gone, 502
// past the answer limit; the answer names the engine, never its address.
TEST_F(AssetsResource, AnUnreadableStoreIsNoEmptyInventory) {
  Engine();
  const std::string address = engine_->url().substr(std::string("http://").size());
  const std::string search = "/metric-collection-alias/_search";
  struct Case {
    const char* what;
    Json fault;
    int status;
    const char* message;
  };
  const std::string deep = "{\"hits\":" + std::string(600, '[') + std::string(600, ']') + "}";
  const std::string big = R"({"hits":{"hits":[]},"pad":")" + std::string(8192, 'x') + R"("})";
  for (const Case& c : std::vector<Case>{
           {"a system query of other types",
            {{"method", "POST"}, {"path", search}, {"status", 200},
             {"body", R"({"hits":{"hits":[{"_source":{"Members":"none"}}]}})"}},
            503, "the search engine's answer to the system query does not decode"},
           {"a system query nested too deep", {{"method", "POST"}, {"path", search}, {"status", 200}, {"body", deep}},
            503, "the search engine's answer to the system query does not decode"},
           {"an inventory of other types",
            {{"method", "POST"}, {"path", search}, {"status", 200}, {"skip", 1},
             {"body", R"({"aggregations":{"get_the_latest_record_from_each_bucket":{"buckets":"none"}}})"}},
            503, "the search engine's answer to the inventory search does not decode"},
           {"an answer past the limit", {{"method", "POST"}, {"path", search}, {"status", 200}, {"body", big}}, 502,
            "the search engine"},
       }) {
    SCOPED_TRACE(c.what);
    es::SetLimits({.maxAnswerBytes = 4096});
    Engine("POST", "/_fake/fault", c.fault.dump());
    Answer a = Call("GET", "");
    Engine("POST", "/_fake/fault", "{}");
    es::SetLimits({});
    EXPECT_EQ(a.status, c.status) << a.raw;
    EXPECT_NE(Message(a).find(c.message), std::string::npos) << a.raw;
    EXPECT_EQ(a.body["Response"]["HTTPStatusDescription"], c.status == 502 ? "502 - Bad Gateway" : "503 - Service Unavailable");
    EXPECT_EQ(a.raw.find(address), std::string::npos) << a.raw;
  }
  ASSERT_EQ(Call("GET", "").status, 200);

  // The engine gone: its address is not named.
  engine_.reset();
  Answer gone = Call("GET", "");
  EXPECT_EQ(gone.status, 503) << gone.raw;
  EXPECT_NE(Message(gone).find("of the search engine"), std::string::npos) << gone.raw;
  EXPECT_EQ(gone.raw.find(address), std::string::npos) << gone.raw;
  EXPECT_EQ(gone.raw.find("127.0.0.1"), std::string::npos) << gone.raw;
}

// The access server itself with a search engine: the device document embeds
// the inventory, and a reader sees no password in it or in the collection.
namespace assets_service {

using testing::BodyOf;
using testing::Status;

constexpr const char* kAdmin = "Authorization: Basic YWRtaW46YXNzZXRzLXRlc3Qtc2VjcmV0LUEx\r\n";  // admin:assets-test-secret-A1
constexpr const char* kReader = "Authorization: Basic cmVhZGVyOkFhMSFhYWFh\r\n";              // reader:Aa1!aaaa

std::string Request(int port, const std::string& method, const std::string& path, const char* auth,
                    const std::string& body = "") {
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + auth;
  req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return testing::Exchange(port, req);
}

TEST(AssetsService, ReaderSeesTheInventoryWithoutPasswords) {
  testing::TempDir dir;
  std::ofstream(dir / "seed.json") << Seed().dump();
  bool made = testing::InOwnNamespaces(CLONE_NEWNET, [&] {
    ASSERT_EQ(testing::Sh("ip link set lo up"), 0);
    testing::PeerProcess engine({testing::PeerScript("fake_search_engine.py"), "--host", "127.0.0.66", "--port",
                                 "9200", "--data", dir / "seed.json"});
    ASSERT_EQ(engine.port(), 9200);
    testing::ServiceInstall install;
    std::ofstream(install / "supportfiles/applicationsettings.json")
        << R"({"ClusterSettings":{"Nodes":[{"IPAddress":"127.0.0.66","Username":"elastic","Password":"pw"}]}})";
    setenv("VELTRANE_ADMIN_PASSWORD", "assets-test-secret-A1", 1);
    const int http = testing::FreePort(), https = testing::FreePort();
    testing::ServiceRun run(install, {"-device", "tirn", "-httpport", std::to_string(http), "-httpsport",
                                      std::to_string(https), "-varnex=false", "-redfish=false", "-obln=false"});
    unsetenv("VELTRANE_ADMIN_PASSWORD");
    ASSERT_TRUE(testing::WaitListening(http, 60)) << run.Output();
    const std::string all = Request(http, "GET", "/Compute/Devices/", kAdmin);
    ASSERT_EQ(Status(all), 200) << all << run.Output();
    const std::string device = "/Compute/Devices/" + Json::parse(BodyOf(all))["Members"][0]["ID"].get<std::string>() + "/";
    ASSERT_EQ(Status(Request(http, "POST", device + "Accounts/", kAdmin,
                             R"({"UserID":"reader","Role":{"ID":1},"BasicAuthentication":{"UserPassword":"Aa1!aaaa"}})")),
              201);

    // The instance form carries the link alone; the Full form the members.
    Json instance = Json::parse(BodyOf(Request(http, "GET", device, kReader)), nullptr, false);
    EXPECT_EQ(instance["Assets"], Json({{"Self", "http://127.0.0.1:" + std::to_string(http) + device + "Assets/"}}));
    const std::string full = Request(http, "GET", device + "Full", kReader);
    ASSERT_EQ(Status(full), 200) << full;
    const Json members = Json::parse(BodyOf(full))["Assets"]["Members"];
    ASSERT_EQ(members.size(), 6u) << BodyOf(full);
    EXPECT_EQ(members[0]["Accounts"][0]["BasicAuthentication"]["UserPassword"], "*******");
    EXPECT_EQ(full.find("secret"), std::string::npos);

    const std::string collection = Request(http, "GET", device + "Assets/", kReader);
    EXPECT_EQ(Status(collection), 200) << collection;
    EXPECT_EQ(collection.find("secret"), std::string::npos);
    // An asset without a stored copy shows the accounts stored under its
    // address all the same.
    EXPECT_NE(collection.find(R"("UserID":"grp")"), std::string::npos) << collection;
    EXPECT_EQ(Status(Request(http, "GET", device + "Assets/127_0_0_2/", kReader)), 200);
    EXPECT_EQ(Status(Request(http, "PUT", device + "Assets/127_0_0_2/", kReader, "{}")), 403);
    EXPECT_EQ(Status(Request(http, "GET", device + "Assets", kReader)), 301);

    // The reader's requests wrote nothing to the assets index; the
    // administrator's read answers the same and brings its copies up to date.
    auto writes = [&] {
      std::size_t n = 0;
      const auto res = httpclient::Do({.url = "http://127.0.0.66:9200/_fake/requests"}, {.timeout = 5s});
      const Json requests = Json::parse(res.body, nullptr, false);
      EXPECT_TRUE(requests.is_array()) << res.body;
      if (!requests.is_array()) return std::size_t{1000};
      for (const auto& r : requests) {
        const std::string path = r["path"];
        n += r["method"] != "GET" && path.starts_with("/tirn-assets-alias/") && path.find("/_search") == std::string::npos;
      }
      return n;
    };
    EXPECT_EQ(writes(), 0u);
    const std::string byAdmin = Request(http, "GET", device + "Assets/", kAdmin);
    EXPECT_EQ(BodyOf(byAdmin), BodyOf(collection));
    EXPECT_EQ(writes(), 6u);
  });
  if (!made) GTEST_SKIP() << "cannot make a network namespace";
}

}  // namespace assets_service

}  // namespace
}  // namespace veltrane::asset
