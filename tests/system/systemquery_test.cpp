// "/System/Query/" and "/Devices/" on the dispatcher (past the gate): the
// checks before anything is probed, a peer that stalls, the file rotation,
// the stored query of the search engine and the appended one.
#include "global/context.h"
#include "libs/netx/httpx/route.h"
#include "system/systemquery.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "../global/files_fixture.h"
#include "global/deployment.h"
#include "global/devicetype.h"
#include "global/escredentials.h"
#include "global/paths.h"
#include "global/settings.h"
#include "libs/auth/gate.h"
#include "libs/es/es.h"
#include "libs/netx/httpx/collect.h"
#include "system/discovery.h"
#include "system/routes.h"
#include "platform/fmt/fmt.h"
#include "platform/httpclient/httpclient.h"
#include "support/bridgepeers.h"
#include "support/failingalloc.h"
#include "support/hostilepeer.h"
#include "support/namespaces.h"
#include "support/peer.h"
#include "support/tempdir.h"

namespace veltrane {
namespace systemquery_test {

using nlohmann::json;

class SystemQueryTest : public testing::ServiceFilesTest {
 protected:
  void SetUp() override {
    ServiceFilesTest::SetUp();
    global::DeviceType = global::DeviceTIRNN;
    global::Settings& settings = global::Ctx().settings;
    switches_ = {settings.varnexService, settings.redfishService, settings.oblnService};
    settings.varnexService = settings.redfishService = settings.oblnService = false;
    component::base::SetAdminCheck([](const std::string& u) { return u == "admin"; });
  }
  void TearDown() override {
    component::base::SetAdminCheck(nullptr);
    global::Ctx().settings.varnexService = switches_[0];
    global::Ctx().settings.redfishService = switches_[1];
    global::Ctx().settings.oblnService = switches_[2];
    global::Elastic.reset();
    ServiceFilesTest::TearDown();
  }
  static http::ResponseWriter Serve(const component::base::Resource& res, const std::string& method,
                                    const std::string& target, const std::string& ifNoneMatch = "",
                                    const std::string& user = "admin", std::function<bool()> clientGone = {}) {
    http::Request r = http::Request::Make(method, target);
    r.host = "access.example";
    if (!ifNoneMatch.empty()) r.header.Set("If-None-Match", ifNoneMatch);
    if (clientGone) r.SetClientGone(std::move(clientGone));
    http::ResponseWriter w;
    component::base::Call c(w, r, user);
    component::base::Serve(res, c);
    return w;
  }
  testing::SavedDiscoverySettings saved_;
  std::array<bool, 3> switches_{};
};

TEST_F(SystemQueryTest, RefusalsBeforeAnythingIsProbed) {
  struct Case {
    std::string method, target;
    int status;
    std::string message;
  } cases[] = {
      {"GET", "/System/Query/?Dynamic=maybe", 400, "Invalid value, Dynamic must be true or false"},
      {"PUT", "/System/Query/", 405, "Method not allowed. Allowed methods: GET,HEAD,OPTIONS"},
      {"DELETE", "/Devices/", 405, "Method not allowed. Allowed methods: GET,HEAD,OPTIONS"},
      {"GET", "/System/Query/?Netmask=10.0.0.0/15", 400, "Netmask"},
      {"GET", "/System/Query/?Netmask=10.0.0.0/17&Netmask=10.1.0.0/17&Netmask=10.2.0.0/32", 400, "Netmask"},
      {"GET", "/System/Query/?Netmask=nonsense", 400, "Netmask"},
      {"GET", "/System/Query/?Threads=0", 400, "Threads must be from 1 to 128"},
      {"GET", "/System/Query/?Threads=129", 400, "Threads"},
      {"GET", "/System/Query/?QueryTimeout=3601", 400, "QueryTimeout must be from 1 to 3600"},
      {"GET", "/System/Query/?DiscoveryTimeout=x", 400, "DiscoveryTimeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const auto& res = c.target.starts_with("/Devices/") ? system::DevicesResource() : system::QueriesResource();
    http::ResponseWriter w = Serve(res, c.method, c.target);
    EXPECT_EQ(w.Status(), c.status);
    EXPECT_NE(w.Body().find(c.message), std::string::npos) << w.Body();
  }
  EXPECT_FALSE(std::filesystem::exists(global::Ctx().paths.systemQuery));
  EXPECT_EQ(Log().find("getSystemQuery"), std::string::npos);

  // Twice "Dynamic" counts as absent; HEAD answers before anything is read.
  EXPECT_EQ(Serve(system::QueriesResource(), "GET", "/System/Query/?Dynamic=maybe&Dynamic=true").Status(), 200);
  http::ResponseWriter head = Serve(system::QueriesResource(), "HEAD", "/System/Query/");
  EXPECT_EQ(head.Status(), 200);
  EXPECT_EQ(head.Body(), "");
}

TEST_F(SystemQueryTest, StalledPeerFilesAndNotModified) {
  testing::TempDir dir;
  const bool made = testing::InOwnNamespaces(CLONE_NEWNET, [&] {
    ASSERT_TRUE(testing::MakeBridge({"10.231.0.1/24"}));
    ASSERT_TRUE(testing::MakeCertificate(dir.path()));
    auto argv = testing::InPeerNamespace(dir.path() / "peer.pid", {"10.231.0.5/24"});
    const std::vector<std::string> program = {"/usr/bin/python3", testing::PeerScript("fake_web_host.py"), "--cert",
                                              (dir.path() / "cert.pem").string(), "--key",
                                              (dir.path() / "key.pem").string(), "--server", "Veltrane API",
                                              "--get-delay", "4"};
    argv.insert(argv.end(), program.begin(), program.end());
    testing::NsChild peer(argv, dir.path() / "peer.out");
    ASSERT_TRUE(testing::Attach(dir.path() / "peer.pid", "vpeer"));
    ASSERT_TRUE(testing::WaitForText(dir.path() / "peer.out", "PORT 443"));

    Write(global::Ctx().paths.informationStructure,
          R"({"Discovery":{"DiscoveryTimeout":2,"QueryTimeout":1,"Threads":8}})");
    {
      std::unique_lock lock(global::Ctx().settings.lock);
      global::Ctx().servers.httpPort = 80;
      global::Ctx().servers.httpsPort.reset();
    }
    testing::SetNetmasks({{"10.231.0.5/32", true}});
    global::Ctx().settings.varnexService = true;

    http::ResponseWriter first = Serve(system::QueriesResource(), "GET", "/System/Query/");
    ASSERT_EQ(first.Status(), 200) << first.Body();
    const json doc = json::parse(first.Body());
    ASSERT_EQ(doc["Members"].size(), 1u) << doc.dump();
    const json& dv = doc["Members"][0]["Devices"]["Members"][0];
    EXPECT_EQ(dv["ID"], "10_231_0_5");
    EXPECT_EQ(dv["Status"]["State"]["ID"], 17);
    EXPECT_EQ(dv["Status"]["Details"], json::array({"Client.Timeout exceeded while awaiting headers"}));
    EXPECT_EQ(doc["Members"][0]["Self"], "http://10.231.0.5:80/Query/");
    EXPECT_EQ(doc["Self"], "http://access.example:80/System/Query/");
    EXPECT_EQ(Read(global::Ctx().paths.systemQuery), first.Body());
    EXPECT_EQ(Read(global::Ctx().paths.previousSystemQuery), "");

    http::ResponseWriter second =
        Serve(system::QueriesResource(), "GET", "/System/Query/", std::string(first.Header().Get("ETag")));
    EXPECT_EQ(second.Status(), 304);
    EXPECT_EQ(Read(global::Ctx().paths.previousSystemQuery), first.Body());
    EXPECT_EQ(Mode(global::Ctx().paths.systemQuery), 0644);
  });
  if (!made) GTEST_SKIP() << "cannot make network namespaces";
}

TEST_F(SystemQueryTest, StoredQueryOrScanAndAppend) {
  const auto now = std::chrono::system_clock::now();
  const std::string recent = es::TimestampRFC3339Nano(now - std::chrono::minutes(10)),
                    old = es::TimestampRFC3339Nano(now - std::chrono::hours(2));
  Write(dir / "seed.json", json{{"indices",
                                 {{"metric-collection",
                                   {{"old", {{"@timestamp", old}, {"DocumentType", "system-query"},
                                             {"Members", {{{"Self", "http://old.example:80/Query/"}}}}}},
                                    {"new", {{"@timestamp", recent}, {"DocumentType", "system-query"},
                                             {"Members", {{{"Self", "http://stored.example:80/Query/"}}}}}}}}}},
                                {"aliases", {{"metric-collection-alias", "metric-collection"}}}}
                               .dump());
  testing::PeerProcess engine({testing::PeerScript("fake_search_engine.py"), "--data", dir / "seed.json"});
  ASSERT_NE(engine.port(), 0);
  std::shared_ptr<const es::ElasticSearch> conn;
  ASSERT_FALSE(es::New({engine.url()}, "u", "p", conn));
  global::Elastic = conn;
  global::Ctx().settings.varnexService = true;
  {
    std::unique_lock lock(global::Ctx().settings.lock);
    global::Ctx().servers.httpPort = 80;
    global::Ctx().settings.hostIPs = {};
  }
  testing::SetNetmasks({});

  auto appended = [&] {
    httpclient::Result res = httpclient::Do({.url = engine.url() + "/_fake/requests"}, {});
    int n = 0;
    for (const auto& r : json::parse(res.body))
      if (r.value("method", "") == "POST" && r.value("path", "").find("_doc") != std::string::npos &&
          r.value("body", "").find(R"("DocumentType":"system-query")") != std::string::npos)
        ++n;
    return n;
  };

  http::ResponseWriter stored = Serve(system::QueriesResource(), "GET", "/System/Query/");
  ASSERT_EQ(stored.Status(), 200);
  const json doc = json::parse(stored.Body());
  EXPECT_EQ(doc["Members"], json::parse(R"([{"Self":"http://stored.example:80/Query/"}])"));
  EXPECT_EQ(doc["Self"], "http://access.example:80/System/Query/");
  EXPECT_EQ(Log().find("Fetching dynamically"), std::string::npos);
  EXPECT_EQ(appended(), 0);

  http::ResponseWriter scanned = Serve(system::QueriesResource(), "GET", "/System/Query/?Dynamic=T");
  ASSERT_EQ(scanned.Status(), 200);
  EXPECT_NE(Log().find("Fetching dynamically"), std::string::npos);
  EXPECT_EQ(appended(), 1);
}


TEST_F(SystemQueryTest, ReadersOnlyRead) {
  component::base::SetAdminCheck([](const std::string& u) { return u == "admin"; });
  // The system routes' gate, as registered; the header gate has let the user through.
  for (const auto& route : system::Routes()) {
    if (route.path != "/System/Query/" && route.path != "/Devices/") continue;
    http::Handler h = auth::Wrap(route.serve, [](const std::string& u) { return component::base::IsAdmin(u); });
    ASSERT_TRUE(h);
    for (const std::string method : {"POST", "PUT", "DELETE", "GET"}) {
      SCOPED_TRACE(std::string(route.path) + " " + method);
      http::Request r = http::Request::Make(method, std::string(route.path) + "?Dynamic=maybe");
      r.host = "access.example";
      netx::httpx::Admission& call = netx::httpx::AdmissionOf(r);
      call.passed = true;
      call.user = "reader";
      http::ResponseWriter w;
      h(w, r);
      // A change is refused before the handler; a read reaches it.
      EXPECT_EQ(w.Status(), method == "GET" ? (route.path == "/Devices/" ? 200 : 400) : 403) << w.Body();
    }
  }
  component::base::SetAdminCheck(nullptr);
}

// A live scan is an administrator's; a reader gets a stored result or
// none, whatever ranges, time-outs and workers it names (they mean nothing
// without a scan).
TEST_F(SystemQueryTest, LiveScansAreAnAdministratorsRequest) {
  {
    std::unique_lock lock(global::Ctx().settings.lock);
    global::Ctx().servers.httpPort = 80;
    global::Ctx().settings.hostIPs = {};
  }
  testing::SetNetmasks({});
  global::Ctx().settings.varnexService = true;
  for (const std::string target : {"/System/Query/?Dynamic=true", "/System/Query/?Dynamic=1&Netmask=127.0.0.1/32"}) {
    SCOPED_TRACE(target);
    http::ResponseWriter w = Serve(system::QueriesResource(), "GET", target, "", "reader");
    EXPECT_EQ(w.Status(), 403);
    EXPECT_NE(w.Body().find("needs an administrator"), std::string::npos) << w.Body();
  }
  Write(global::Ctx().paths.systemQuery, R"({"Members":[{"Self":"http://file.example:80/Query/"}]})");
  for (const std::string target :
       {"/System/Query/?Netmask=10.0.0.0/30", "/System/Query/?Dynamic=false&Threads=1",
        "/System/Query/?DiscoveryTimeout=30", "/System/Query/?QueryTimeout=0", "/System/Query/?Netmask=nonsense"}) {
    SCOPED_TRACE(target);
    http::ResponseWriter w = Serve(system::QueriesResource(), "GET", target, "", "reader");
    EXPECT_EQ(w.Status(), 200) << w.Body();
    EXPECT_EQ(json::parse(w.Body())["Members"][0]["Self"], "http://file.example:80/Query/");
  }
  std::filesystem::remove(global::Ctx().paths.systemQuery);
  EXPECT_FALSE(std::filesystem::exists(global::Ctx().paths.systemQuery));
  EXPECT_EQ(Log().find("getSystemQuery"), std::string::npos);
}

// A reader changes nothing: it gets the stored result, the search engine's
// or the one the last GET left in the file, or 503 when there is none; it
// never scans, probes, rotates the files or appends to the engine.
TEST_F(SystemQueryTest, ReadersGetTheStoredResultOrNone) {
  {
    std::unique_lock lock(global::Ctx().settings.lock);
    global::Ctx().servers.httpPort = 80;
    global::Ctx().settings.hostIPs = {};
  }
  testing::SetNetmasks({{"127.0.0.1/32", true}});
  global::Ctx().settings.varnexService = true;
  const std::string& current = global::Ctx().paths.systemQuery;
  const std::string& previous = global::Ctx().paths.previousSystemQuery;
  auto read = [&](const std::string& ifNoneMatch = "") {
    return Serve(system::QueriesResource(), "GET", "/System/Query/", ifNoneMatch, "reader");
  };

  // No engine, no file: nothing is stored yet.
  http::ResponseWriter none = read();
  EXPECT_EQ(none.Status(), 503);
  EXPECT_EQ(json::parse(none.Body())["Response"]["Message"], "No system query is stored yet.");
  EXPECT_EQ(json::parse(none.Body())["Response"]["HTTPStatusDescription"], "503 - Service Unavailable");

  // The file the last GET left, as it is, under this request's Self.
  const std::string stored = R"({"Self":"http://elsewhere:80/System/Query/","Members":[{"Self":"http://file.example:80/Query/"}]})";
  Write(current, stored);
  http::ResponseWriter fromFile = read();
  ASSERT_EQ(fromFile.Status(), 200) << fromFile.Body();
  EXPECT_EQ(json::parse(fromFile.Body()),
            json::parse(R"({"Self":"http://access.example:80/System/Query/","Members":[{"Self":"http://file.example:80/Query/"}]})"));
  EXPECT_EQ(read(std::string(fromFile.Header().Get("ETag"))).Status(), 304);

  // A file that does not decode holds no result.
  Write(current, R"({"Members":"nonsense"})");
  EXPECT_EQ(read().Status(), 503);

  // An engine with a result of the last hour: the engine's; one without:
  // the file's.
  const auto now = std::chrono::system_clock::now();
  Write(dir / "seed.json",
        json{{"indices",
              {{"metric-collection",
                {{"old", {{"@timestamp", es::TimestampRFC3339Nano(now - std::chrono::hours(2))},
                          {"DocumentType", "system-query"},
                          {"Members", {{{"Self", "http://old.example:80/Query/"}}}}}}}}}},
             {"aliases", {{"metric-collection-alias", "metric-collection"}}}}
            .dump());
  {
    testing::PeerProcess engine({testing::PeerScript("fake_search_engine.py"), "--data", dir / "seed.json"});
    ASSERT_NE(engine.port(), 0);
    std::shared_ptr<const es::ElasticSearch> conn;
    ASSERT_FALSE(es::New({engine.url()}, "u", "p", conn));
    global::Elastic = conn;
    Write(current, stored);
    http::ResponseWriter stale = read();
    ASSERT_EQ(stale.Status(), 200) << stale.Body();
    EXPECT_EQ(json::parse(stale.Body())["Members"][0]["Self"], "http://file.example:80/Query/");
    httpclient::Request insert{.method = "POST", .url = engine.url() + "/metric-collection-alias/_doc",
                               .body = json{{"@timestamp", es::TimestampRFC3339Nano(now - std::chrono::minutes(5))},
                                            {"DocumentType", "system-query"},
                                            {"Members", {{{"Self", "http://engine.example:80/Query/"}}}}}
                                           .dump()};
    insert.header.Set("Content-Type", "application/json");
    ASSERT_FALSE(httpclient::Do(insert, {}).err);
    http::ResponseWriter recent = read();
    ASSERT_EQ(recent.Status(), 200) << recent.Body();
    EXPECT_EQ(json::parse(recent.Body())["Members"][0]["Self"], "http://engine.example:80/Query/");
    // Readers at once share one search of the engine and its answer.
    auto searches = [&] {
      int n = 0;
      for (const auto& r : json::parse(httpclient::Do({.url = engine.url() + "/_fake/requests"}, {}).body))
        if (r.value("path", "").find("_search") != std::string::npos) ++n;
      return n;
    };
    const int before = searches();
    std::vector<http::ResponseWriter> many(8);
    {
      std::vector<std::jthread> readers;
      for (auto& w : many) readers.emplace_back([&] { w = read(); });
    }
    for (const auto& w : many) EXPECT_EQ(w.Body(), recent.Body());
    EXPECT_LE(searches(), before + 1);
    int appended = 0;
    for (const auto& r : json::parse(httpclient::Do({.url = engine.url() + "/_fake/requests"}, {}).body))
      if (r.value("method", "") == "POST" && r.value("path", "").find("_doc") != std::string::npos) ++appended;
    EXPECT_EQ(appended, 1);  // the test's own
  }
  global::Elastic.reset();

  // Nothing was scanned or written by any of these reads.
  EXPECT_EQ(Log().find("Fetching dynamically"), std::string::npos);
  EXPECT_EQ(Log().find("getSystemQuery"), std::string::npos);
  EXPECT_EQ(Read(current), stored);
  EXPECT_FALSE(std::filesystem::exists(previous));

  // The administrator's plain GET still scans when nothing is stored, and
  // rotates the files.
  std::filesystem::remove(current);
  EXPECT_EQ(Serve(system::QueriesResource(), "GET", "/System/Query/").Status(), 200);
  EXPECT_NE(Log().find("Fetching dynamically"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(current));
  EXPECT_TRUE(std::filesystem::exists(previous));
}

// Readers of systemquery.json share one parse per change of the file; a
// file that is there but cannot be read is never "no system query".
TEST_F(SystemQueryTest, ReadersShareOneReadOfTheStoredFile) {
  testing::DebugLog log;
  const std::string& current = global::Ctx().paths.systemQuery;
  auto members = [](std::size_t n) {
    std::string text = R"({"Members":[)";
    for (std::size_t i = 0; i < n; ++i) text += i ? ",{}" : "{}";
    return text + "]}";
  };
  auto read = [&] { return Serve(system::QueriesResource(), "GET", "/System/Query/", "", "reader"); };
  auto reads = [&](const std::string& line) {
    std::size_t n = 0;
    for (auto at = log.Text().find(line); at != std::string::npos; at = log.Text().find(line, at + 1)) ++n;
    return n;
  };

  // The worst shape at the bound (the object, its member name, the list and
  // its members' values), read by 16
  // readers at once: one parse, one answer.
  Write(current, members(system::kStoredQueryValues - 3));
  std::vector<http::ResponseWriter> answers(16);
  {
    std::vector<std::jthread> readers;
    for (auto& w : answers) readers.emplace_back([&] { w = read(); });
  }
  for (const auto& w : answers) {
    ASSERT_EQ(w.Status(), 200) << w.Body().substr(0, 200);
    EXPECT_EQ(w.Body(), answers[0].Body());
  }
  EXPECT_EQ(json::parse(answers[0].Body())["Members"].size(), system::kStoredQueryValues - 3);
  EXPECT_EQ(reads("The stored system query was read"), 1u);
  // A change of the file is read once more.
  Write(current, members(3));
  EXPECT_EQ(json::parse(read().Body())["Members"].size(), 3u);
  EXPECT_EQ(read().Status(), 200);
  EXPECT_EQ(reads("The stored system query was read: 3 members"), 1u);

  struct Case {
    std::string text;
    std::string message;
  } refused[] = {
      {members(system::kStoredQueryValues), "holds more than 524288 JSON values"},
      {R"({"Members":[{}],"Pad":")" + std::string(system::kStoredQueryBytes, 'x') + R"("})", "larger than 16777216 bytes"},
      {R"({"Members":"nonsense"})", "holds no system query document"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.message);
    Write(current, c.text);
    http::ResponseWriter w = read();
    EXPECT_EQ(w.Status(), 503);
    const std::string message = json::parse(w.Body())["Response"]["Message"];
    EXPECT_NE(message.find("The stored system query cannot be read"), std::string::npos) << message;
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
    EXPECT_NE(log.Text().find(c.message), std::string::npos);
  }
  std::filesystem::remove(current);
  EXPECT_EQ(json::parse(read().Body())["Response"]["Message"], "No system query is stored yet.");
}

// A read of the stored file that runs out of memory, wherever it does,
// ends its own request: the next reader reads the file, never told that
// none is stored or that it cannot be read.
TEST_F(SystemQueryTest, ReadOutOfMemoryEndsOnlyItsRequest) {
  const std::string& current = global::Ctx().paths.systemQuery;
  auto read = [&] { return Serve(system::QueriesResource(), "GET", "/System/Query/", "", "reader"); };
  bool failedOnce = false;
  for (long allowed = 0; allowed < 20000; ++allowed) {
    // Another version of the file each time: every attempt reads it.
    Write(current, R"({"Members":[{"Self":"http://file.example:80/Query/"})" + std::string(allowed % 2 ? ",{}" : "") +
                       "]}");
    http::ResponseWriter w;
    bool threw = false;
    try {
      testing::FailingAllocations fail(allowed);
      w = read();
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    if (!threw && w.Status() == 200) break;
    failedOnce = true;
    http::ResponseWriter next = read();
    ASSERT_EQ(next.Status(), 200) << "after a failure at allocation " << allowed << ": " << next.Body();
  }
  EXPECT_TRUE(failedOnce);
}

// A scan stops taking peers' documents before its result passes the bound
// of the stored query, by bytes or by values; it keeps what fits, names the
// others in the answer and the log, and its readers read the result back.
TEST_F(SystemQueryTest, ScanAtTheBoundOfTheStoredQuery) {
  testing::TempDir dir;
  const bool made = testing::InOwnNamespaces(CLONE_NEWNET, [&] {
    ASSERT_EQ(testing::Sh("ip link set lo up"), 0);
    // Every loopback address of this namespace answers as an instance.
    testing::PeerProcess peers(
        {testing::PeerScript("hostile_peer.py"), "--host", "0.0.0.0", "--port", "8080", "--server", "Veltrane API"});
    ASSERT_EQ(peers.port(), 8080);
    global::Ctx().servers.httpPort = 8080;
    global::Ctx().settings.varnexService = true;
    // Documents without a Self, each kept as it is: one of ~960 KB of text,
    // and one of ~37 KB holding 12,000 values.
    auto document = [](const json& details) {
      json doc = json::parse(R"({"Devices":{"Members":[{"ID":"d1","Self":"/Compute/Devices/d1/","Status":{}}]}})");
      doc["Devices"]["Members"][0]["Status"]["Details"] = details;
      return doc;
    };
    const json big = document({std::string(960000, 'x')}), crowded = document(std::vector<std::string>(12000));
    struct Case {
      std::string name, range;
      json doc;
      std::size_t addresses;
    } cases[] = {{"bytes", "127.0.4.0/27", big, 32}, {"values", "127.0.5.0/26", crowded, 64}};
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      testing::DebugLog log;
      ASSERT_FALSE(httpclient::Do({.method = "POST", .url = "http://127.0.0.1:8080/_hostile/modes",
                                   .body = json{{"/Query/DataAndSchema/", {{"mode", "json"}, {"json", c.doc}}}}
                                               .dump()},
                                  {.timeout = std::chrono::seconds(10)})
                       .err);
      http::ResponseWriter scan = Serve(system::QueriesResource(), "GET",
                                        "/System/Query/?Dynamic=true&Threads=16&Netmask=" + c.range);
      ASSERT_EQ(scan.Status(), 200) << scan.Body().substr(0, 300);
      EXPECT_LE(scan.Body().size(), system::kStoredQueryBytes);
      EXPECT_LE(nlohmann::json::parse(scan.Body()).size(), 3u);
      const json doc = json::parse(scan.Body());
      ASSERT_TRUE(doc.contains("Members")) << scan.Body().substr(0, 300) << log.Text().substr(0, 4000);
      const std::size_t kept = doc["Members"].size(), left = doc.value("PeersLeftOut", json::array()).size();
      EXPECT_GT(kept, 10u);
      EXPECT_GT(left, 10u);
      EXPECT_EQ(kept + left, c.addresses) << log.Text().substr(0, 3000);
      for (const auto& url : doc.value("PeersLeftOut", json::array())) {
        EXPECT_NE(log.Text().find("queriesHandlerFunc left out the document of \"" + url.get<std::string>() + "\""),
                  std::string::npos)
            << url;
      }
      EXPECT_NE(log.Text().find(fmt::Sprintf("left out the documents of %d peers", static_cast<int64_t>(left))),
                std::string::npos);
      // The stored result reads back whole.
      http::ResponseWriter reader = Serve(system::QueriesResource(), "GET", "/System/Query/", "", "reader");
      ASSERT_EQ(reader.Status(), 200) << reader.Body().substr(0, 300);
      EXPECT_EQ(json::parse(reader.Body()), doc);
      EXPECT_EQ(netx::httpx::DiscoveryBudget().Used(), 0u);
    }
  });
  if (!made) GTEST_SKIP() << "cannot make network namespaces";
}

// A scan ends at its deadline (also while it waits for another scan's lock)
// or when its client leaves, and then stores nothing.
TEST_F(SystemQueryTest, ScanEndsAtItsDeadlineOrWhenTheClientLeaves) {
  setenv("VELTRANE_SYSTEM_QUERY_DEADLINE_SECONDS", "1", 1);
  ASSERT_FALSE(global::LoadDeploymentSettings(dir.path()));
  unsetenv("VELTRANE_SYSTEM_QUERY_DEADLINE_SECONDS");
  ASSERT_EQ(global::SystemQueryDeadline(), std::chrono::seconds(1));

  // A peer that takes the connection and never answers the probe.
  testing::SilentListener silent;
  ASSERT_NE(silent.port(), 0);
  {
    std::unique_lock lock(global::Ctx().settings.lock);
    global::Ctx().servers.httpPort = silent.port();
    global::Ctx().servers.httpsPort.reset();
  }
  testing::SetNetmasks({});
  global::Ctx().settings.varnexService = true;
  const std::string target = "/System/Query/?Dynamic=true&Netmask=127.0.0.1/32&DiscoveryTimeout=600";

  // Another read of the process that gives up waiting for room meanwhile
  // (its budget held by others) says nothing of this scan's own reads.
  testing::HostilePeer other;
  other.Modes({{"/doc", {{"mode", "huge"}, {"bytes", 16 << 10}}}});
  auto otherGivesUp = [&] {
    veltrane::json::Budget small(64 << 10);
    veltrane::json::Hold taken(small);
    ASSERT_TRUE(taken.Take(60 << 10));
    veltrane::json::Hold hold(small);
    std::stop_source own;
    httpclient::Result r =
        netx::httpx::ReadHeld({.method = "GET", .url = other.url() + "/doc"}, {.timeout = std::chrono::seconds(10)},
                              hold, false, own.get_token(), std::chrono::steady_clock::now() + std::chrono::milliseconds(300));
    EXPECT_TRUE(netx::httpx::DiscoveryBudgetWaited(r.err)) << r.err.Message();
  };

  struct Case {
    std::string name;
    bool lockHeld;
    bool clientLeaves;
    bool othersGiveUp;
    int status;
  } cases[] = {
      {"deadline during the probe", false, false, false, 504},
      {"deadline waiting for another scan", true, false, false, 504},
      {"client leaves during the probe", false, true, false, 503},
      {"deadline while another read gives up waiting", false, false, true, 504},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::jthread giveUp;
    if (c.othersGiveUp) giveUp = std::jthread(otherGivesUp);
    std::unique_lock held(system::ScanMutex(), std::defer_lock);
    if (c.lockHeld) held.lock();
    std::function<bool()> gone;
    if (c.clientLeaves) {
      const auto leaves = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
      gone = [leaves] { return std::chrono::steady_clock::now() >= leaves; };
    }
    http::ResponseWriter w = Serve(system::QueriesResource(), "GET", target, "", "admin", gone);
    EXPECT_EQ(w.Status(), c.status) << w.Body();
    if (c.status == 504) { EXPECT_NE(w.Body().find("within its limit of 1 seconds"), std::string::npos) << w.Body(); }
  }
  EXPECT_FALSE(std::filesystem::exists(global::Ctx().paths.systemQuery));
  EXPECT_FALSE(std::filesystem::exists(global::Ctx().paths.previousSystemQuery));
  ASSERT_FALSE(global::LoadDeploymentSettings(dir.path()));
}

// An ordinary enclosure among five whose answers stall, each announcing a
// document of a size its kind may have, and which together hold the budget
// of the discovery reads (made small here): the ordinary one's read waits
// for room and is listed once the others' reads end; when the scan's
// deadline comes first, the administrator is told to try again (503 with
// Retry-After), never answered without the device.
TEST_F(SystemQueryTest, ReadsWaitForRoomInTheBudgetWithinTheDeadline) {
  testing::TempDir dir;
  veltrane::json::Budget& budget = netx::httpx::DiscoveryBudget();
  const std::size_t total = budget.Total();
  budget.SetTotal(256 << 10);
  struct Restore {
    veltrane::json::Budget& b;
    std::size_t total;
    ~Restore() { b.SetTotal(total); }
  } restore{budget, total};
  const bool made = testing::InOwnNamespaces(CLONE_NEWNET, [&] {
    ASSERT_EQ(testing::Sh("ip link set lo up"), 0);
    ASSERT_TRUE(testing::MakeCertificate(dir.path()));
    httpclient::SetCAFile("");
    httpclient::SetPinDirectory((dir.path() / "pins").string());
    const json powered = {{"X-Powered-By", "Express"}};
    const json chassis = {{"Links", {{"Storage", {{{"@odata.id", "/redfish/v1/Storage/EnclosureABC"}}}}}},
                          {"SerialNumber", "SN1"}, {"Status", {{"Health", "OK"}, {"State", "Enabled"}}}};
    std::vector<std::unique_ptr<testing::PeerProcess>> peers;
    for (int last = 10; last <= 15; ++last) {
      const std::string address = "127.0.0." + std::to_string(last);
      peers.push_back(std::make_unique<testing::PeerProcess>(std::vector<std::string>{
          testing::PeerScript("hostile_peer.py"), "--host", address, "--port", "443", "--cert",
          (dir.path() / "cert.pem").string(), "--key", (dir.path() / "key.pem").string()}));
      ASSERT_EQ(peers.back()->port(), 443) << address;
      // The ordinary enclosure answers a moment later: the others hold the
      // budget by then.
      const json mode = last == 10 ? json{{"mode", "json"}, {"json", chassis}, {"delay", 1}, {"headers", powered}}
                                   : json{{"mode", "stall"}, {"bytes", 100 << 10}, {"headers", powered}};
      const json modes = {{"/redfish/v1/Chassis/Enclosure*", mode}};
      ASSERT_FALSE(httpclient::Do({.method = "POST", .url = "https://" + address + "/_hostile/modes",
                                   .body = modes.dump()},
                                  {.timeout = std::chrono::seconds(10)})
                       .err);
    }
    global::Ctx().settings.redfishService = true;
    global::Ctx().servers.httpPort = 8080;
    {
      SCOPED_TRACE("the stalled reads end first");
      http::ResponseWriter w =
          Serve(system::QueriesResource(), "GET", "/System/Query/?Dynamic=true&Netmask=127.0.0.8/29&QueryTimeout=3");
      ASSERT_EQ(w.Status(), 200) << w.Body();
      const json doc = json::parse(w.Body());
      std::vector<std::string> ids;
      for (const auto& m : doc["Members"]) ids.push_back(m["Devices"]["Members"][0].value("ID", ""));
      EXPECT_EQ(ids, std::vector<std::string>{"enclosureabc"});
    }
    {
      SCOPED_TRACE("the scan's deadline comes first");
      setenv("VELTRANE_SYSTEM_QUERY_DEADLINE_SECONDS", "3", 1);
      ASSERT_FALSE(global::LoadDeploymentSettings(dir.path().string()));
      unsetenv("VELTRANE_SYSTEM_QUERY_DEADLINE_SECONDS");
      http::ResponseWriter w =
          Serve(system::QueriesResource(), "GET", "/System/Query/?Dynamic=true&Netmask=127.0.0.8/29&QueryTimeout=30");
      ASSERT_FALSE(global::LoadDeploymentSettings(dir.path().string()));
      EXPECT_EQ(w.Status(), 503) << w.Body();
      EXPECT_EQ(w.Header().Get("Retry-After"), "5");
    }
    EXPECT_EQ(netx::httpx::DiscoveryBudget().Used(), 0u);
  });
  if (!made) GTEST_SKIP() << "cannot make network namespaces";
}

// A range where every address passes the probe and then answers each read
// with megabytes (announced and stalled, or streamed without end) costs
// what a harmless range does: each answer is refused from its header or
// first bytes with a warning naming its address, gives no entry, and never
// holds the budget; so an administrator's query of a healthy enclosure,
// which waits for that scan's lock, is answered with it, and neither waits
// for the hostile scan's deadline.
TEST_F(SystemQueryTest, HostileRangeCostsWhatAHarmlessOneDoes) {
  testing::TempDir dir;
  const bool made = testing::InOwnNamespaces(CLONE_NEWNET, [&] {
    ASSERT_EQ(testing::Sh("ip link set lo up"), 0);
    ASSERT_TRUE(testing::MakeBridge({"10.231.0.1/24"}));
    ASSERT_TRUE(testing::MakeCertificate(dir.path()));
    httpclient::SetCAFile("");
    httpclient::SetPinDirectory((dir.path() / "pins").string());
    const std::vector<std::string> tls = {"--port", "443", "--cert", (dir.path() / "cert.pem").string(), "--key",
                                          (dir.path() / "key.pem").string()};
    const json powered = {{"X-Powered-By", "Express"}};
    // Every loopback address of this namespace reaches the hostile peer.
    std::vector<std::string> hostileArgs = {testing::PeerScript("hostile_peer.py"), "--host", "0.0.0.0"};
    hostileArgs.insert(hostileArgs.end(), tls.begin(), tls.end());
    testing::PeerProcess hostile(hostileArgs);
    ASSERT_EQ(hostile.port(), 443);
    const json hostileModes = {
        {"/redfish/v1/Chassis/Enclosure*", {{"mode", "stall"}, {"bytes", 8 << 20}, {"headers", powered}}},
        {"/redfish/v1/*", {{"mode", "endless"}, {"headers", powered}}}};
    ASSERT_FALSE(httpclient::Do({.method = "POST", .url = "https://127.0.0.1/_hostile/modes",
                                 .body = hostileModes.dump()},
                                {.timeout = std::chrono::seconds(10)})
                     .err);
    // The healthy enclosure, in a namespace of its own behind a bridge.
    auto argv = testing::InPeerNamespace(dir.path() / "peer.pid", {"10.231.0.5/24"});
    argv.insert(argv.end(), {"/usr/bin/python3", testing::PeerScript("hostile_peer.py"), "--host", "10.231.0.5"});
    argv.insert(argv.end(), tls.begin(), tls.end());
    testing::NsChild healthy(argv, dir.path() / "peer.out");
    ASSERT_TRUE(testing::Attach(dir.path() / "peer.pid", "vpeer"));
    ASSERT_TRUE(testing::WaitForText(dir.path() / "peer.out", "PORT 443"));
    const json chassis = {{"Links", {{"Storage", {{{"@odata.id", "/redfish/v1/Storage/EnclosureABC"}}}}}},
                          {"SerialNumber", "SN1"}, {"Status", {{"Health", "OK"}, {"State", "Enabled"}}}};
    const json healthyModes = {{"/redfish/v1/Chassis/Enclosure*", {{"mode", "json"}, {"json", chassis}, {"headers", powered}}}};
    ASSERT_FALSE(httpclient::Do({.method = "POST", .url = "https://10.231.0.5/_hostile/modes",
                                 .body = healthyModes.dump()},
                                {.timeout = std::chrono::seconds(10)})
                     .err);

    // A deadline the stalled answers would reach (each read waits as long
    // as its query time-out allows), so that a scan kept waiting shows.
    setenv("VELTRANE_SYSTEM_QUERY_DEADLINE_SECONDS", "90", 1);
    ASSERT_FALSE(global::LoadDeploymentSettings(dir.path().string()));
    unsetenv("VELTRANE_SYSTEM_QUERY_DEADLINE_SECONDS");
    global::Ctx().settings.redfishService = true;
    global::Ctx().servers.httpPort = 8080;
    auto ids = [](const http::ResponseWriter& w) {
      std::vector<std::string> out;
      if (w.Status() != 200) return out;
      const json doc = json::parse(w.Body());
      for (const auto& m : doc.value("Members", json::array()))
        out.push_back(m.at("Devices").at("Members").at(0).value("ID", ""));
      return out;
    };

    http::ResponseWriter hostileScan, healthyScan;
    {
      std::jthread first([&] {
        hostileScan = Serve(system::QueriesResource(), "GET",
                            "/System/Query/?Dynamic=true&Netmask=127.0.4.0/26&QueryTimeout=80&Threads=128");
      });
      // The second query starts once the first is reading the range.
      for (int i = 0; i < 600; ++i) {
        httpclient::Result c = httpclient::Do({.url = "https://127.0.0.1/_hostile/count"},
                                              {.timeout = std::chrono::seconds(10)});
        if (!c.err && json::parse(c.body, nullptr, false).value("requests", 0) > 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      healthyScan = Serve(system::QueriesResource(), "GET",
                          "/System/Query/?Dynamic=true&Netmask=10.231.0.5/32&QueryTimeout=80");
    }
    EXPECT_EQ(hostileScan.Status(), 200) << hostileScan.Body();
    EXPECT_EQ(ids(hostileScan), std::vector<std::string>{});
    EXPECT_EQ(healthyScan.Status(), 200) << healthyScan.Body();
    EXPECT_EQ(ids(healthyScan), std::vector<std::string>{"enclosureabc"});
    for (const std::string address : {"127.0.4.1", "127.0.4.62"}) {
      EXPECT_NE(Log().find("The answer of https://" + address + ":443/redfish/v1/Chassis/Enclosure/ is larger than"),
                std::string::npos)
          << address;
      EXPECT_NE(Log().find("The answer of https://" + address + ":443/redfish/v1/Chassis/IOModuleAFRU/ is larger than"),
                std::string::npos)
          << address;
    }
    EXPECT_EQ(Log().find("waited for room"), std::string::npos);
    EXPECT_EQ(netx::httpx::DiscoveryBudget().Used(), 0u);
    ASSERT_FALSE(global::LoadDeploymentSettings(dir.path().string()));
  });
  if (!made) GTEST_SKIP() << "cannot make network namespaces";
}

}  // namespace systemquery_test
}  // namespace veltrane
