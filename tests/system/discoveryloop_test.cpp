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
#include "libs/schema/document.h"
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

// A frequency of zero or less gives 0, and a positive multiple is kept as it is. Otherwise the
// multiple is the number of whole periods in the 1440 minutes of a day: 1440 / 2 = 720, and 1440 /
// 7 = 205 with the rest dropped.
TEST(DiscoveryLoop, FullInventoryMultiple) {
  struct Case {
    int64_t frequency, multiple, want;
  } cases[] = {{0, 5, 0}, {-3, 5, 0}, {2, 5, 5}, {2, 0, 720}, {7, 0, 205}, {7, -1, 205}, {1, 1, 1}};
  for (const auto& c : cases)
    EXPECT_EQ(system::FullInventoryMultiple(c.frequency, c.multiple), c.want) << c.frequency << " " << c.multiple;
}

// Each case runs the end of one tick with a period of 2 minutes. An inventory starts when the
// query was late, when the tick count reaches the multiple, or when a delayed state meets a result
// with members. A failed store starts none, though the tick still counts.
TEST(DiscoveryLoop, EndOfTickStartsInventories) {
  struct Case {
    std::string name;
    // The braces give the tick count, the delay flag, the first-delay flag and the multiple. With
    // {4, false, true, 5} the fifth tick reaches the multiple, so the count goes back to 0.
    system::LoopState before;
    bool stored;
    size_t members;
    // The limit is a full minute beyond the period: 3:00 is late with period 2, and 2:59 is not.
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
  // A copy, because EndOfTick changes the state it is given and the result is read from
  // `c.before`.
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
  // Returning false ends the loop. The wait is recorded before the limit is checked, so the
  // refused wait is in `waits` too: a limit of 3 leaves four entries. The stop token is ignored
  // here.
  bool WaitUntil(Clock::time_point t, std::stop_token) override {
    waits.push_back(t == Clock::time_point::max() ? -1 : (t - start_) / 1s);
    if (static_cast<int>(waits.size()) > limit_ || t == Clock::time_point::max()) return false;
    // A time already past leaves the clock where it is, so it cannot run backwards after Spend.
    now_ = std::max(now_, t);
    return true;
  }
  // Stands for the duration of a tick: called from within one, it makes later due times lie in the
  // past.
  void Spend(Clock::duration d) { now_ += d; }
  long Seconds() const { return (now_ - start_) / 1s; }
  std::vector<long> waits;  // seconds after the start; -1 for ever

 private:
  int limit_;
  // `now_` is initialised from `start_`, so `start_` has to stay declared before it.
  Clock::time_point start_ = Clock::time_point{} + 1000h, now_ = start_;
};

TEST(DiscoveryLoop, Schedule) {
  {
    SCOPED_TRACE("frequency 0 never ticks");
    TestClock clock(10);
    int ticks = 0;
    system::RunLoop(clock, 0, [&] { ++ticks; }, {});
    EXPECT_EQ(ticks, 0);
    // The loop asks once to wait for ever, which this clock refuses, and RunLoop returns.
    EXPECT_EQ(clock.waits, std::vector<long>{-1});
  }
  {
    SCOPED_TRACE("a period longer than the clock counts never ticks (the loop is stopped should it tick)");
    // 200000000 minutes are 1.2e19 nanoseconds, more than the 9.2e18 that a signed 64-bit count
    // can hold. Both values must end in a wait for ever and not in an overflowed time that is
    // already due.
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
      // The second tick runs from 240 to 540 and so passes the due times 360 and 480. One of them
      // is made up for at 540 without a wait, and the other is lost.
      if (at.size() == 2) clock.Spend(5min);
      if (at.size() == 3) throw std::runtime_error("a failing tick");  // the loop goes on
    }, {});
    // After the tick at 540 the schedule is back on multiples of the period, at 600, not at 540 +
    // 120. The clock grants the waits for 120, 240 and 600 and refuses the one for 720, which is
    // why four ticks have three granted waits.
    EXPECT_EQ(at, (std::vector<long>{120, 240, 540, 600}));
    EXPECT_EQ(clock.waits, (std::vector<long>{120, 240, 600, 720}));
  }
}

// The counter is shared by the whole process, so the test needs it at 0 on entry and has to leave
// it at 0 for the others.
TEST(DiscoveryLoop, TenSlotsAtMost) {
  ASSERT_EQ(system::FullCounter(), 0);
  // A return of true means that no slot was free. The eleventh call gets it and does not count up.
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(system::increaseFullCounter());
  EXPECT_TRUE(system::increaseFullCounter());
  EXPECT_EQ(system::FullCounter(), 10);
  // A full inventory finds no slot and leaves the counter as it is.
  auto g = std::make_shared<system::Gathered>();
  // The document comes first and the URL that answered second, as in FromPeer.
  g->members.push_back({"{}", "http://10.0.0.5:80/Query/DataAndSchema/"});
  system::fullInvFunc(g, {});
  EXPECT_EQ(system::FullCounter(), 10);
  // One release more than there are slots taken: the counter stops at 0 and does not go negative.
  for (int i = 0; i < 11; ++i) system::decreaseFullCounter();
  EXPECT_EQ(system::FullCounter(), 0);
}

// In the calls below type 1 goes with links under /Compute/ and type 2 with links under /Storage/.
// The capabilities decide together with the type whether a full document is fetched.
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

// The member of a result that `source` answered, holding `devices`.
system::StoredMember FromPeer(const std::string& source, const std::string& self,
                              std::vector<std::shared_ptr<device::Device>> devices) {
  // `source` is the URL that really answered, and `self` is what the document says of itself. They
  // are separate so that a test can let a document name a place other than its sender.
  auto q = std::make_shared<system::Query>();
  q->Self = self;
  q->Devices = device::NewDevices();
  q->Devices->Members = std::move(devices);
  return {schema::Document(q).Data(), source};
}

// A device link is followed only to the origin of the peer whose document
// named it, never to this host's own addresses; the credential goes only
// with such a request, over TLS.
TEST(DiscoveryLoop, FullInventoryFollowsLinksToTheirSenderOnly) {
  testing::TempDir dir;
  const bool made = testing::InOwnNamespaces(CLONE_NEWNET, [&] {
    // This host is 10.232.0.1; the peer that sends is 10.232.0.5, another
    // address of the range 10.232.0.9.
    ASSERT_EQ(testing::Sh("ip link set lo up && ip addr add 10.232.0.1/32 dev lo && ip addr add 10.232.0.5/32 dev lo "
                          "&& ip addr add 10.232.0.9/32 dev lo"),
              0);
    ASSERT_TRUE(testing::MakeCertificate(dir.path()));
    setenv("VELTRANE_PEER_CREDENTIAL", "cGVlcjpwZWVycHc=", 1);  // peer:peerpw
    ASSERT_FALSE(global::LoadDeploymentSettings(dir.path().string()));
    // The setting is needed just for the load above. Removing it here keeps it out of the
    // environment of the peers started below.
    unsetenv("VELTRANE_PEER_CREDENTIAL");
    httpclient::SetCAFile("");
    httpclient::SetPinDirectory((dir.path() / "pins").string());
    {
      std::unique_lock lock(global::Ctx().settings.lock);
      global::Ctx().settings.hostIPs = {"10.232.0.1"};
    }
    const std::vector<std::string> tls = {"--cert", dir.path() / "cert.pem", "--key", dir.path() / "key.pem"};
    // Starts a document peer. Several of them share an address, so they are told apart by port,
    // and every link below is built from the port the peer reports.
    auto peer = [&](const std::string& host, bool secure, bool credential) {
      std::vector<std::string> argv = {testing::PeerScript("full_documents.py"), "--host", host};
      if (secure) argv.insert(argv.end(), tls.begin(), tls.end());
      if (credential) argv.insert(argv.end(), {"--credential", "peer:peerpw"});
      return std::make_unique<testing::PeerProcess>(argv);
    };
    // The sender over TLS (the credential needed) and in plain HTTP; the
    // others answer anyone, so a request that reached them would be stored.
    auto sender = peer("10.232.0.5", true, true), plainSender = peer("10.232.0.5", false, false),
         own = peer("10.232.0.1", true, false), loopback = peer("127.0.0.1", true, false),
         other = peer("10.232.0.9", true, false);
    // The ports go into the links, so a peer without one would make the checks on refused links
    // meaningless.
    for (const auto* p : {sender.get(), plainSender.get(), own.get(), loopback.get(), other.get()})
      ASSERT_NE(p->port(), 0);
    testing::PeerProcess engine({testing::PeerScript("fake_search_engine.py")});
    std::shared_ptr<const es::ElasticSearch> conn;
    ASSERT_FALSE(es::New({engine.url()}, "u", "p", conn));
    global::Elastic = conn;

    auto origin = [](const std::string& scheme, const std::string& host, const testing::PeerProcess& p) {
      return scheme + "://" + host + ":" + std::to_string(p.port());
    };
    const std::string s = origin("https", "10.232.0.5", *sender), p = origin("http", "10.232.0.5", *plainSender),
                      h = origin("https", "10.232.0.1", *own), l = origin("https", "127.0.0.1", *loopback),
                      o = origin("https", "10.232.0.9", *other);
    // Of these links just c1 and s2 lead to a stored document. "as" and "px" are on the sender's
    // origin but are skipped for their capabilities, d2 gets a 404, and the others point away from
    // their sender or to this host.
    auto result = std::make_shared<system::Gathered>();
    result->members = {
        FromPeer(s + "/Query/DataAndSchema/", s + "/Query/",
                 {Dev(s + "/Compute/Devices/c1/", "c1", 1, {2}), Dev(s + "/Compute/Devices/as/", "as", 1, {9}),
                  Dev(s + "/Compute/Devices/px/", "px", 1, {47104}), Dev(s + "/missing/d2/", "d2", 2, {3}),
                  // Elsewhere than the sender: this host, its loopback, another
                  // address of the range, the sender's address on another port,
                  // and a link whose authority names the sender before an "@".
                  Dev(h + "/Compute/Devices/h1/", "h1", 1, {2}), Dev(l + "/Compute/Devices/l1/", "l1", 1, {2}),
                  Dev(o + "/Compute/Devices/o1/", "o1", 1, {2}),
                  Dev(origin("https", "10.232.0.5", *own) + "/Compute/Devices/p1/", "p1", 1, {2}),
                  Dev("https://10.232.0.5:" + std::to_string(sender->port()) + "@127.0.0.1:" +
                          std::to_string(loopback->port()) + "/Compute/Devices/u1/",
                      "u1", 1, {2})}),
        FromPeer(p + "/Query/DataAndSchema/", p + "/Query/", {Dev(p + "/Storage/Devices/s2/", "s2", 2, {3})}),
        // A proxied enclosure on the sender's origin whose address is this
        // host's loopback or another address of the range.
        FromPeer(s + "/Query/DataAndSchema/", s + "/Storage/Devices/x1?IPAddress=127.0.0.1:" + std::to_string(loopback->port()),
                 {Dev(s + "/Storage/Devices/x1/", "x1", 2, {3})}),
        FromPeer(s + "/Query/DataAndSchema/", s + "/Storage/Devices/x2?IPAddress=10.232.0.9",
                 {Dev(s + "/Storage/Devices/x2/", "x2", 2, {3})}),
        // A peer on this host's own address: nothing of it is followed.
        FromPeer(h + "/Query/DataAndSchema/", h + "/Query/", {Dev(h + "/Storage/Devices/s3/", "s3", 2, {3})}),
    };
    testing::DebugLog log;
    // Runs to its end before it returns: the slot is free again and the requests can be read
    // without waiting.
    system::fullInvFunc(result, {});
    EXPECT_EQ(system::FullCounter(), 0);

    // The engine fake lists the requests it received. Just the POSTs are stored documents, so the
    // rest is left out of the count.
    httpclient::Result res = httpclient::Do({.url = engine.url() + "/_fake/requests"}, {});
    std::vector<json> stored;
    for (const auto& r : json::parse(res.body))
      if (r.value("method", "") == "POST") stored.push_back(json::parse(r.value("body", "{}")));
    // The sender asks for the credential; the 404 and the two skipped devices
    // store nothing.
    ASSERT_EQ(stored.size(), 2u) << res.body;
    EXPECT_EQ(stored[0]["Self"], "http://10.232.0.5:" + std::to_string(sender->port()) + "/Compute/Devices/c1/Full");
    EXPECT_EQ(stored[0]["DocumentType"], "varnex-full");
    EXPECT_EQ(stored[1]["Self"], "http://10.232.0.5:" + std::to_string(plainSender->port()) + "/Storage/Devices/s2/Full");
    // "p1" has the sender's address but another port, so an origin is more than its host. In the
    // "u1" link the part before the "@" is user information, and the real host is 127.0.0.1. "s3"
    // is on the origin of its own sender and is still refused, because that sender is this host.
    for (const std::string device : {"h1", "l1", "o1", "p1", "u1", "s3"})
      EXPECT_NE(log.Text().find("/Devices/" + device + "/Full\": it is not on the origin"), std::string::npos) << device;
    // These two links are on the right origin, so they pass the first check. They fail on the
    // IPAddress parameter, which comes from the document's Self and names an enclosure that is not
    // at 10.232.0.5.
    for (const std::string& link : {"x1Full?IPAddress=127.0.0.1:" + std::to_string(loopback->port()),
                                   std::string("x2Full?IPAddress=10.232.0.9")})
      EXPECT_NE(log.Text().find(link + "\": its enclosure is not the address of the peer"), std::string::npos) << link;
    // The connection is global and would outlive the engine process, which ends with this body.
    global::Elastic.reset();
  });
  if (!made) GTEST_SKIP() << "cannot make network namespaces";
}

// The POST bodies the search-engine fake received, as JSON.
std::vector<json> Posted(const testing::PeerProcess& engine) {
  // Asks the engine anew at each call, so it can be used to poll while an inventory is still
  // running.
  httpclient::Result res = httpclient::Do({.url = engine.url() + "/_fake/requests"}, {});
  std::vector<json> out;
  for (const auto& r : json::parse(res.body, nullptr, false))
    if (r.value("method", "") == "POST") out.push_back(json::parse(r.value("body", "{}"), nullptr, false));
  return out;
}

// Runs one real tick from end to end: the query of a peer over HTTPS, the store of the result, and
// the full inventory it starts, which fetches and stores a device's full document with the
// credential.
TEST(DiscoveryLoop, TickOverHTTPSStoresAndInventories) {
  testing::SavedDiscoverySettings saved;
  testing::TempDir dir;
  setenv("VELTRANE_PEER_CREDENTIAL", "cGVlcjpwZWVycHc=", 1);  // peer:peerpw
  ASSERT_FALSE(global::LoadDeploymentSettings(dir.path().string()));
  unsetenv("VELTRANE_PEER_CREDENTIAL");
  // Gives the engine an index and its alias from the start. The file has to exist before the
  // engine is started with --data.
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
    // Nothing accepts on this socket. The kernel completes the connections up to the backlog,
    // which is enough for a connection test to succeed.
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
    // The peer's interface is there after Attach, and the port is in use once the text appears.
    // The tick must not start before both.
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
    // A /32 limits the scan to the one address of the instance.
    testing::SetNetmasks({{"10.231.0.2/32", true}});
    global::Settings& settings = global::Ctx().settings;
    // Kept to be put back at the end, since the tick is to look for one kind of peer and the
    // settings are global.
    const bool varnex = settings.varnexService, redfish = settings.redfishService, obln = settings.oblnService;
    global::Ctx().settings.varnexService = true;
    global::Ctx().settings.redfishService = global::Ctx().settings.oblnService = false;

    testing::DebugLog log;
    system::LoopState s;
    // With a multiple of 1 the first tick already reaches it, so the count goes from 0 to 1 and
    // back to 0, and an inventory starts.
    s.multiple = 1;
    system::DiscoveryTick(s);
    EXPECT_EQ(s.ticks, 0);  // the multiple reached: an inventory started

    std::vector<json> posted;
    // The inventory goes on after the tick has returned, so its document is awaited, for up to 150
    // × 100 ms = 15 s.
    for (int i = 0; i < 150; ++i) {
      posted = Posted(engine);
      if (posted.size() >= 2) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(posted.size(), 2u) << log.Text();
    // The order is fixed: the result of the query is stored first, because an inventory starts
    // only after a successful store.
    EXPECT_EQ(posted[0]["DocumentType"], "system-query");
    EXPECT_EQ(posted[0]["Self"], "https://10.231.0.1:443/System/Query/");
    // The peer's own Self has the https scheme and port 443, which shows that it was reached over
    // TLS.
    EXPECT_EQ(posted[0]["Members"][0]["Self"], "https://10.231.0.2:443/Query/");
    EXPECT_EQ(posted[1]["DocumentType"], "varnex-full");
    EXPECT_EQ(posted[1]["Name"], "full document");
    const std::string requests = testing::ReadText(dir.path() / "instance.log");
    // The fake logs each request with its authorization, so the exact line proves both the path
    // and the header that was sent.
    EXPECT_NE(requests.find(R"({"method": "GET", "path": "/Compute/Devices/c1/Full", "authorization": "Basic cGVlcjpwZWVycHc="})"),
              std::string::npos)
        << requests;
    // Nothing but the full document carries the credential.
    EXPECT_EQ(testing::ReadText(dir.path() / "instance.log").find(R"("path": "/Query/DataAndSchema/", "authorization": "Basic)"),
              std::string::npos);
    // The slot is given back after the document has been posted, so the counter may still be 1
    // when the second POST is seen. The wait of up to 5 s also lets the inventory finish before
    // the connection is dropped below.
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
