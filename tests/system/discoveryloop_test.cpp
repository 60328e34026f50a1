// The discovery loop: its schedule on a clock of the test's, the decisions
// at the end of a tick, the full-inventory slots, and the full inventory of
// an instance's devices against a document peer and the search-engine fake.
#include "global/context.h"
#include "system/discoveryloop.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <thread>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <vector>

#include "global/deployment.h"
#include "global/escredentials.h"
#include "global/settings.h"
#include "libs/cim/records.h"
#include "libs/es/es.h"
#include "platform/httpclient/httpclient.h"
#include "support/bridgepeers.h"
#include "support/namespaces.h"
#include "support/peer.h"
#include "support/tempdir.h"

namespace veltrane {
namespace discoveryloop_test {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

TEST(DiscoveryLoop, FullInventoryMultiple) {
  struct Case {
    int64_t frequency, multiple, want;
  } cases[] = {{0, 5, 0}, {-3, 5, 0}, {2, 5, 5}, {2, 0, 720}, {7, 0, 205}, {7, -1, 205}, {1, 1, 1}};
  for (const auto& c : cases)
    EXPECT_EQ(system::FullInventoryMultiple(c.frequency, c.multiple), c.want) << c.frequency << " " << c.multiple;
}

TEST(DiscoveryLoop, EndOfTickStartsInventories) {
  struct Case {
    std::string name;
    system::LoopState before;
    bool stored;
    size_t members;
    Clock::duration elapsed;
    int want;               // inventories started
    system::LoopState after;
  } cases[] = {
      {"a 3:00 query with period 2", {0, false, true, 5}, true, 1, 3min, 1, {1, true, true, 5}},
      {"2:59 is not late", {0, false, true, 5}, true, 1, 2min + 59s, 0, {1, false, true, 5}},
      {"65 minutes", {0, false, true, 5}, true, 0, 65min, 1, {1, true, true, 5}},
      {"the multiple reached", {4, false, true, 5}, true, 0, 10s, 1, {0, false, true, 5}},
      {"a failed store starts none", {4, true, true, 5}, false, 3, 3min, 0, {5, true, true, 5}},
      {"delayed with members", {0, true, true, 5}, true, 2, 3min, 1, {1, true, false, 5}},
      {"delayed without members", {0, true, true, 5}, true, 0, 10s, 0, {1, false, true, 5}},
      {"delayed, the first delay used up", {0, true, false, 5}, true, 2, 3min, 1, {1, true, false, 5}},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    int started = 0;
    system::EndOfTick(c.before, c.stored, c.members, c.elapsed, 2, [&] { ++started; });
    EXPECT_EQ(started, c.want);
    EXPECT_EQ(c.before.ticks, c.after.ticks);
    EXPECT_EQ(c.before.delay, c.after.delay);
    EXPECT_EQ(c.before.firstDelay, c.after.firstDelay);
  }
}

// A clock that moves only when the loop waits (to the time it waits for)
// or when a tick takes time; it stops the loop after `limit` waits.
class TestClock : public system::LoopClock {
 public:
  explicit TestClock(int limit) : limit_(limit) {}
  Clock::time_point Now() override { return now_; }
  bool WaitUntil(Clock::time_point t, std::stop_token) override {
    waits.push_back(t == Clock::time_point::max() ? -1 : (t - start_) / 1s);
    if (static_cast<int>(waits.size()) > limit_ || t == Clock::time_point::max()) return false;
    now_ = std::max(now_, t);
    return true;
  }
  void Spend(Clock::duration d) { now_ += d; }
  long Seconds() const { return (now_ - start_) / 1s; }
  std::vector<long> waits;  // seconds after the start; -1 for ever

 private:
  int limit_;
  Clock::time_point start_ = Clock::time_point{} + 1000h, now_ = start_;
};

TEST(DiscoveryLoop, Schedule) {
  {
    SCOPED_TRACE("frequency 0 never ticks");
    TestClock clock(10);
    int ticks = 0;
    system::RunLoop(clock, 0, [&] { ++ticks; }, {});
    EXPECT_EQ(ticks, 0);
    EXPECT_EQ(clock.waits, std::vector<long>{-1});
  }
  {
    SCOPED_TRACE("a period longer than the clock counts never ticks (the loop is stopped should it tick)");
    for (int64_t frequency : {int64_t{200000000}, INT64_MAX}) {
      TestClock clock(10);
      std::stop_source stop;
      int ticks = 0;
      system::RunLoop(clock, frequency, [&] { ++ticks; stop.request_stop(); }, stop.get_token());
      EXPECT_EQ(ticks, 0) << frequency;
      EXPECT_EQ(clock.waits, std::vector<long>{-1}) << frequency;
    }
  }
  {
    SCOPED_TRACE("period 2; a tick of 5 minutes is followed by one at once, the missed one dropped");
    TestClock clock(3);
    std::vector<long> at;
    system::RunLoop(clock, 2, [&] {
      at.push_back(clock.Seconds());
      if (at.size() == 2) clock.Spend(5min);
      if (at.size() == 3) throw std::runtime_error("a failing tick");  // the loop goes on
    }, {});
    EXPECT_EQ(at, (std::vector<long>{120, 240, 540, 600}));
    EXPECT_EQ(clock.waits, (std::vector<long>{120, 240, 600, 720}));
  }
}

TEST(DiscoveryLoop, TenSlotsAtMost) {
  ASSERT_EQ(system::FullCounter(), 0);
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(system::increaseFullCounter());
  EXPECT_TRUE(system::increaseFullCounter());
  EXPECT_EQ(system::FullCounter(), 10);
  // A full inventory finds no slot and leaves the counter as it is.
  auto c = std::make_shared<system::Container>();
  c->Members.push_back(std::make_shared<system::Query>());
  system::fullInvFunc(c, {}, {});
  EXPECT_EQ(system::FullCounter(), 10);
  for (int i = 0; i < 11; ++i) system::decreaseFullCounter();
  EXPECT_EQ(system::FullCounter(), 0);
}

std::shared_ptr<device::Device> Dev(const std::string& self, const std::string& id, int64_t type,
                                    std::vector<int64_t> caps) {
  auto d = std::make_shared<device::Device>();
  d->Self = self;
  d->ID = id;
  d->SystemType = global::NewSystemType(type);
  std::vector<std::shared_ptr<cim::Capability>> members;
  for (auto c : caps) members.push_back(cim::NewCapability(c));
  d->Capabilities = cim::NewCapabilities(members);
  return d;
}

TEST(DiscoveryLoop, FullInventoryOfAnInstance) {
  testing::TempDir dir;
  ASSERT_TRUE(testing::MakeCertificate(dir.path()));
  setenv("VELTRANE_PEER_CREDENTIAL", "cGVlcjpwZWVycHc=", 1);  // peer:peerpw
  ASSERT_FALSE(global::LoadDeploymentSettings(dir.path().string()));
  unsetenv("VELTRANE_PEER_CREDENTIAL");
  std::string savedPins = httpclient::PinDirectory();
  httpclient::SetPinDirectory((dir.path() / "pins").string());

  testing::PeerProcess secure({testing::PeerScript("full_documents.py"), "--cert", dir.path() / "cert.pem", "--key",
                               dir.path() / "key.pem", "--credential", "peer:peerpw"});
  testing::PeerProcess plain({testing::PeerScript("full_documents.py"), "--credential", "peer:peerpw"});
  testing::PeerProcess openPeer({testing::PeerScript("full_documents.py")});
  testing::PeerProcess engine({testing::PeerScript("fake_search_engine.py")});
  ASSERT_NE(secure.port(), 0);
  ASSERT_NE(plain.port(), 0);
  std::shared_ptr<const es::ElasticSearch> conn;
  ASSERT_FALSE(es::New({engine.url()}, "u", "p", conn));
  global::Elastic = conn;

  const std::string s = secure.url("https"), p = plain.url(), o = openPeer.url();
  auto instance = std::make_shared<system::Query>();
  instance->Self = s + "/Query/";
  instance->Devices = device::NewDevices();
  instance->Devices->Members = {Dev(s + "/Compute/Devices/c1/", "c1", 1, {2}),
                                Dev(s + "/Compute/Devices/as/", "as", 1, {9}),
                                Dev(s + "/Compute/Devices/px/", "px", 1, {47104}),
                                Dev(s + "/missing/d2/", "d2", 2, {3})};
  auto unconfirmed = std::make_shared<system::Query>();
  unconfirmed->Self = p + "/Query/";
  unconfirmed->Devices = device::NewDevices();
  unconfirmed->Devices->Members = {Dev(p + "/Storage/Devices/s1/", "s1", 2, {3})};
  auto open = std::make_shared<system::Query>();  // reached over plain HTTP, needs no credential
  open->Self = o + "/Query/";
  open->Devices = device::NewDevices();
  open->Devices->Members = {Dev(o + "/Storage/Devices/s2/", "s2", 2, {3})};
  auto container = std::make_shared<system::Container>();
  container->Members = {instance, unconfirmed, open};

  // The credential goes to confirmed origins over TLS only.
  system::fullInvFunc(container, {},
                      {s + "/Query/DataAndSchema/", p + "/Query/DataAndSchema/", o + "/Query/DataAndSchema/"});
  EXPECT_EQ(system::FullCounter(), 0);

  httpclient::Result res = httpclient::Do({.url = engine.url() + "/_fake/requests"}, {});
  std::vector<json> stored;
  for (const auto& r : json::parse(res.body))
    if (r.value("method", "") == "POST") stored.push_back(json::parse(r.value("body", "{}")));
  // A 401, a 404 and the two skipped devices store nothing.
  ASSERT_EQ(stored.size(), 2u) << res.body;
  EXPECT_EQ(stored[0]["Self"], "http://127.0.0.1:" + std::to_string(secure.port()) + "/Compute/Devices/c1/Full");
  EXPECT_EQ(stored[0]["DocumentType"], "varnex-full");
  EXPECT_EQ(stored[1]["Self"], "http://127.0.0.1:" + std::to_string(openPeer.port()) + "/Storage/Devices/s2/Full");
  global::Elastic.reset();
  httpclient::SetPinDirectory(savedPins);
}


// The POST bodies the search-engine fake received, as JSON.
std::vector<json> Posted(const testing::PeerProcess& engine) {
  httpclient::Result res = httpclient::Do({.url = engine.url() + "/_fake/requests"}, {});
  std::vector<json> out;
  for (const auto& r : json::parse(res.body, nullptr, false))
    if (r.value("method", "") == "POST") out.push_back(json::parse(r.value("body", "{}"), nullptr, false));
  return out;
}

TEST(DiscoveryLoop, TickOverHTTPSStoresAndInventories) {
  testing::SavedDiscoverySettings saved;
  testing::TempDir dir;
  setenv("VELTRANE_PEER_CREDENTIAL", "cGVlcjpwZWVycHc=", 1);  // peer:peerpw
  ASSERT_FALSE(global::LoadDeploymentSettings(dir.path().string()));
  unsetenv("VELTRANE_PEER_CREDENTIAL");
  std::ofstream(dir.path() / "seed.json")
      << R"({"indices": {"metric-collection": {}}, "aliases": {"metric-collection-alias": "metric-collection"}})";

  const bool made = testing::InOwnNamespaces(CLONE_NEWNET, [&] {
    ASSERT_TRUE(testing::MakeBridge({"10.231.0.1/24"}));
    ASSERT_TRUE(testing::MakeCertificate(dir.path()));
    // This service's own HTTPS port, where the tick finds its own address.
    const int own = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(443);
    ASSERT_EQ(bind(own, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(own, 16), 0);

    testing::PeerProcess engine({testing::PeerScript("fake_search_engine.py"), "--data", dir.path() / "seed.json"});
    ASSERT_NE(engine.port(), 0);
    std::shared_ptr<const es::ElasticSearch> conn;
    ASSERT_FALSE(es::New({engine.url()}, "u", "p", conn));
    global::Elastic = conn;

    auto argv = testing::InPeerNamespace(dir.path() / "instance.pid", {"10.231.0.2/24"});
    const std::vector<std::string> program = {
        "/usr/bin/python3", testing::PeerScript("fake_instance.py"), "--host", "0.0.0.0", "--port", "443", "--cert",
        (dir.path() / "cert.pem").string(), "--key", (dir.path() / "key.pem").string(), "--credential",
        "peer:peerpw", "--log", (dir.path() / "instance.log").string()};
    argv.insert(argv.end(), program.begin(), program.end());
    testing::NsChild instance(argv, dir.path() / "instance.out");
    ASSERT_TRUE(testing::Attach(dir.path() / "instance.pid", "vinst"));
    ASSERT_TRUE(testing::WaitForText(dir.path() / "instance.out", "PORT 443"));

    global::DeviceType = global::DeviceTIRNN;
    {
      std::unique_lock lock(global::Ctx().settings.lock);
      global::Ctx().servers.httpPort = 80;
      global::Ctx().servers.httpsPort = 443;
      global::Ctx().settings.hostIPs = {"10.231.0.1"};
      global::Ctx().paths.informationStructure = (dir.path() / "none.json").string();
    }
    httpclient::SetCAFile("");
    httpclient::SetPinDirectory((dir.path() / "pins").string());
    testing::SetNetmasks({{"10.231.0.2/32", true}});
    global::Settings& settings = global::Ctx().settings;
    const bool varnex = settings.varnexService, redfish = settings.redfishService, obln = settings.oblnService;
    global::Ctx().settings.varnexService = true;
    global::Ctx().settings.redfishService = global::Ctx().settings.oblnService = false;

    testing::DebugLog log;
    system::LoopState s;
    s.multiple = 1;
    system::DiscoveryTick(s);
    EXPECT_EQ(s.ticks, 0);  // the multiple reached: an inventory started

    std::vector<json> posted;
    for (int i = 0; i < 150; ++i) {
      posted = Posted(engine);
      if (posted.size() >= 2) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(posted.size(), 2u) << log.Text();
    EXPECT_EQ(posted[0]["DocumentType"], "system-query");
    EXPECT_EQ(posted[0]["Self"], "https://10.231.0.1:443/System/Query/");
    EXPECT_EQ(posted[0]["Members"][0]["Self"], "https://10.231.0.2:443/Query/");
    EXPECT_EQ(posted[1]["DocumentType"], "varnex-full");
    EXPECT_EQ(posted[1]["Name"], "full document");
    const std::string requests = testing::ReadText(dir.path() / "instance.log");
    EXPECT_NE(requests.find(R"({"method": "GET", "path": "/Compute/Devices/c1/Full", "authorization": "Basic cGVlcjpwZWVycHc="})"),
              std::string::npos)
        << requests;
    // Nothing but the full document carries the credential.
    EXPECT_EQ(testing::ReadText(dir.path() / "instance.log").find(R"("path": "/Query/DataAndSchema/", "authorization": "Basic)"),
              std::string::npos);
    for (int i = 0; i < 50 && system::FullCounter() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(system::FullCounter(), 0);
    close(own);
    global::Elastic.reset();
    global::Ctx().settings.varnexService = varnex;
    global::Ctx().settings.redfishService = redfish;
    global::Ctx().settings.oblnService = obln;
  });
  if (!made) GTEST_SKIP() << "cannot make network namespaces";
}

}  // namespace discoveryloop_test
}  // namespace veltrane
