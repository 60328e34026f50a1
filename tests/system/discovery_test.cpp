// The network scan and the peer queries: address helpers, the merge of
// duplicate documents, the resource-manager header tests, and the scan and
// queries run against peers on a bridge inside network namespaces of the
// test's own.
#include "global/context.h"
#include "system/discovery.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "global/devicetype.h"
#include "global/paths.h"
#include "global/servers.h"
#include "global/settings.h"
#include "libs/logx/log.h"
#include "platform/httpclient/httpclient.h"
#include "peers/fake_storage_stack.h"
#include "support/bridgepeers.h"
#include "support/namespaces.h"
#include "support/peer.h"
#include "support/service.h"
#include "support/tempdir.h"

namespace veltrane {
namespace discovery_test {

namespace fs = std::filesystem;
using nlohmann::json;

// HostOfURL drops the brackets of an IPv6 host and HostPort puts them back, so a bare address is
// the common form between the two. The last case has no scheme, just a name and a port.
TEST(DiscoveryAddresses, HostsAndPortsOfBothFamilies) {
  struct Case {
    std::string url, host;
  } cases[] = {
      {"http://10.0.0.5:80/Query/DataAndSchema/", "10.0.0.5"},
      {"https://[fd00::5]:443/Query/", "fd00::5"},
      {"https://10.0.0.5:443/#/", "10.0.0.5"},
      {"caller.example:9003", "caller.example"},
  };
  for (const auto& c : cases) EXPECT_EQ(system::HostOfURL(c.url), c.host) << c.url;
  EXPECT_EQ(system::HostPort("10.0.0.5", "80"), "10.0.0.5:80");
  EXPECT_EQ(system::HostPort("fd00::5", "443"), "[fd00::5]:443");

  // The map is keyed by the bare address, without scheme, brackets or port. The lookup therefore
  // goes from an http URL on port 80 to the https URL on port 443 of the same host.
  std::map<std::string, std::string> m{{"fd00::5", "https://[fd00::5]:443/Query/"}};
  std::vector<std::string> out;
  system::ipExtractor("http://[fd00::5]:80/Query/DataAndSchema/", m, out);
  EXPECT_EQ(out, std::vector<std::string>{"https://[fd00::5]:443/Query/"});
}

// Both functions get the same header value but decide separately. "Microsoft-IIS/10.0" passes as a
// host and yet gives "Linux", while the shorter "IIS" gives "Winnt". A trailing word, as in
// "Microsoft-IIS/10.0 extra", is enough to fail the host test.
TEST(DiscoveryOBLN, ServerHeaderAndOSType) {
  struct Case {
    std::string server;
    bool host;
    std::string os;
  } cases[] = {
      {"", true, "Winnt"},  // the value is looked for inside the fixed text
      {"IIS", true, "Winnt"},
      {"Apache OpenSSL/1.1.1k", true, "Linux"},
      {"Apache/2.4.37 (centos)", true, "Linux"},
      {"Apache/2.4.37", false, "Linux"},
      {"Microsoft-IIS/10.0", true, "Linux"},
      {"Microsoft-IIS/10.0 extra", false, "Linux"},
      {"Oracle-ILOM-Web-Server/1.0", true, "Linux"},
      {"nginx/1.20.1", false, "Linux"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(system::OBLNServerHeader(c.server), c.host) << c.server;
    EXPECT_EQ(system::OBLNOSType(c.server), c.os) << c.server;
  }
}

// The search resumes one character after the last hit, so overlapping hits count too: "aa" occurs
// twice in "aaa".
size_t Count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

// Builds a query document with one device per id. Repeated ids are kept as separate devices, which
// is what the merge within a document needs as input.
std::shared_ptr<system::Query> Doc(const std::string& self, std::vector<std::string> ids) {
  auto q = std::make_shared<system::Query>();
  // An empty `self` leaves the member unset instead of storing an empty text, so the document
  // counts as having no Self.
  if (!self.empty()) q->Self = self;
  q->Devices = device::NewDevices();
  for (const auto& id : ids) {
    auto d = std::make_shared<device::Device>();
    d->ID = id;
    d->Self = self + id;
    q->Devices->Members.push_back(d);
  }
  return q;
}

// Eight entries go in and three come out: the first document of p, and the two without a Self,
// which are not taken for duplicates of each other. The null entry, the one without devices and
// the one with an empty device list are dropped.
TEST(DiscoveryMerge, OneDocumentPerSelf) {
  testing::DebugLog log;
  auto withoutDevices = std::make_shared<system::Query>();
  withoutDevices->Self = "http://p:80/Query/";
  auto kept = system::aggregateDuplicateQueries({Doc("http://p:80/Query/", {"a", "a", "b"}),
                                                 Doc("http://q:80/Query/", {}),  // lists no device
                                                 Doc("http://p:80/Query/", {"c"}), nullptr, withoutDevices,
                                                 Doc("http://p:80/Query/", {"d"}), Doc("", {"x"}), Doc("", {"y"})});
  ASSERT_EQ(kept.size(), 3u);
  // A multiset leaves the order of the result open. The "a" in it shows that the first document of
  // p was kept, not the later ones that hold "c" and "d".
  std::multiset<std::string> firsts;
  for (const auto& q : kept) firsts.insert(*q->Devices->Members.front()->ID);
  EXPECT_EQ(firsts, (std::multiset<std::string>{"a", "x", "y"}));
  for (const auto& q : kept) {
    if (q->Self) { EXPECT_EQ(q->Devices->Members.size(), 2u); }  // "a" merged within its document
  }
  // The two lines belong to the documents with "c" and "d". `withoutDevices` has the same Self but
  // is not reported as a duplicate.
  EXPECT_EQ(Count(log.Text(), "Removing duplicate query, id:\"http://p:80/Query/\""), 2u);
}

// ---------------------------------------------------------------------------
// Peers on a bridge (10.231.0.0/24, 169.254.0.0/24) in the test's namespace;
// each peer in a namespace of its own, joined by a veth pair.

std::vector<std::string> List(std::shared_ptr<std::vector<std::string>> global::URLList::*which) {
  // The scan replaces these lists, so the pointer is read and its content copied while the lock is
  // held.
  std::shared_lock lock(global::Ctx().settings.lock);
  auto l = global::Ctx().settings.urlList.*which;
  // A list that was never set shows up as "<absent>", so a test can tell it from a list that is
  // set but empty.
  return l ? *l : std::vector<std::string>{"<absent>"};
}

// The URLs named by getSystemQuery's probe lines of a log text.
std::set<std::string> ProbedURLs(const std::string& log) {
  std::set<std::string> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find("getSystemQuery") == std::string::npos) continue;
    auto at = line.find("http://");
    if (at == std::string::npos) continue;
    // The URL ends at the first space or comma. If neither follows, find_first_of returns npos and
    // substr cuts the huge length down to the end of the line.
    out.insert(line.substr(at, line.find_first_of(" ,", at) - at));
  }
  return out;
}

// One network serves five blocks in turn: the scan and the queries that read its lists, two
// requests with Netmask parameters, and two blade types that reach peers through forwarded ports.
// The blocks share the global settings, so their order matters: the later ones change the device
// type and the netmasks.
TEST(DiscoveryNetwork, ScanQueriesAndPortForwards) {
  testing::SavedDiscoverySettings saved;
  testing::TempDir dir;
  testing::ServiceInstall install;
  const bool made = testing::InOwnNamespaces(CLONE_NEWNET, [&] {
    // The first address is in the range that is scanned, the second in the one that holds the
    // blades' internal addresses.
    ASSERT_TRUE(testing::MakeBridge({"10.231.0.1/24", "169.254.0.1/24"}));
    // Answers nothing: connection tests to it run into their time-out.
    ASSERT_EQ(testing::Sh("ip neigh add 10.231.0.6 lladdr 02:00:00:00:00:06 dev br0 nud permanent"), 0);
    ASSERT_TRUE(testing::MakeCertificate(dir.path()));
    const fs::path cert = dir.path() / "cert.pem", key = dir.path() / "key.pem";

    // A second instance of the service at .2 (and at a blade's internal address).
    auto prefix = testing::InPeerNamespace(dir.path() / "instance.pid", {"10.231.0.2/24", "169.254.0.12/24"});
    testing::ServiceRun instance(install, {"-httpport", "80", "-httpsport", "443", "-varnex=false", "-redfish=false",
                                           "-obln=false"},
                                 prefix);
    // Attach comes after the start because the pid file it is given is the one named in the prefix
    // the instance runs with.
    ASSERT_TRUE(testing::Attach(dir.path() / "instance.pid", "vinst"));
    ASSERT_TRUE(instance.WaitFor("connection options:")) << instance.Output();

    // The resource manager's host at .3 (no Server header), a web server at .5.
    const std::string fake = testing::PeerScript("fake_web_host.py");
    // Starts a fake web host in a namespace of its own and joins it to the bridge. The caller owns
    // the child and must hold it as long as the host is needed. The check inside is an EXPECT
    // because ASSERT cannot be used in a function that returns a value.
    auto web = [&](const std::string& tag, const std::string& addr, std::vector<std::string> extra) {
      auto argv = testing::InPeerNamespace(dir.path() / (tag + ".pid"), {addr});
      for (std::string a : {std::string("/usr/bin/python3"), fake, std::string("--cert"), cert.string(),
                            std::string("--key"), key.string()})
        argv.push_back(a);
      argv.insert(argv.end(), extra.begin(), extra.end());
      auto child = std::make_unique<testing::NsChild>(argv, dir.path() / (tag + ".out"));
      EXPECT_TRUE(testing::Attach(dir.path() / (tag + ".pid"), "v" + tag));
      return child;
    };
    // Without a Server header this host falls under the empty value of the header test: accepted,
    // with OS type "Winnt". The nginx value is refused there, so the second host must stay out of
    // the list.
    auto obln = web("obln", "10.231.0.3/24", {"--no-server", "--title", "Quorvane Orbeline \xE2\x80\x93 Standard"});
    auto nginx = web("nginx", "10.231.0.5/24", {"--server", "nginx/1.20.1"});
    for (const std::string tag : {"obln", "nginx"})
      ASSERT_TRUE(testing::WaitForText(dir.path() / (tag + ".out"), "PORT 443")) << tag;

    global::DeviceType = global::DeviceTIRNN;
    {
      std::unique_lock lock(global::Ctx().settings.lock);
      global::Ctx().servers.httpPort = 80;
      global::Ctx().servers.httpsPort = 443;
      global::Ctx().settings.hostIPs = {};
      global::Ctx().settings.hostHiddenIPs = {};
      global::Ctx().paths.informationStructure = (dir.path() / "none.json").string();
    }
    httpclient::SetCAFile("");
    httpclient::SetPinDirectory((dir.path() / "pins").string());
    system::SetConnectTimeoutForTest(std::chrono::milliseconds(1500));
    // A /29 covers the eight addresses .0 to .7, and the scan counts them all, its first and last
    // included. This host, the three peers and the silent address lie within it.
    testing::SetNetmasks({{"10.231.0.0/29", true}});

    {
      SCOPED_TRACE("scan");
      testing::DebugLog log;
      http::Request r = http::Request::Make("GET", "/System/Query/");
      r.host = "10.231.0.1";
      system::ipNetMaskRangeGen(r);
      // Taken before the queries below run, so the checks on `text` see the scan's lines alone.
      const std::string text = log.Text();
      EXPECT_NE(text.find("Total number of IPs that are scanned : 8"), std::string::npos) << text;
      EXPECT_NE(text.find("10.231.0.6 not responding i/o timeout"), std::string::npos) << text;
      EXPECT_EQ(List(&global::URLList::URLVarnexList),
                std::vector<std::string>{"http://10.231.0.2:80/Query/DataAndSchema/"});
      // The instance at .2 was already recognised, so it is not asked for Redfish. The web server
      // at .5 is asked but does not qualify, which leaves a list that is set and empty.
      EXPECT_EQ(text.find("10.231.0.2:443/redfish"), std::string::npos) << text;
      EXPECT_NE(text.find("10.231.0.5:443/redfish"), std::string::npos) << text;
      EXPECT_EQ(List(&global::URLList::URLRedFishList), std::vector<std::string>{});
      EXPECT_EQ(List(&global::URLList::URLOBLNList), std::vector<std::string>{"https://10.231.0.3:443/#/"});

      // The queries read the scan's lists.
      auto hosts = system::getSystemQueryOBLN(r);
      ASSERT_EQ(hosts.size(), 1u);
      EXPECT_EQ(hosts[0].URL, "https://10.231.0.3:443/#/");
      const json host = json::parse(hosts[0].Byte);
      const json& dv = host["Devices"]["Members"][0];
      // The model is made from the page title "Quorvane Orbeline – Standard".
      EXPECT_EQ(dv["Model"], "Orbeline Standard Edition");
      EXPECT_EQ(dv["ID"], "10.231.0.3");
      EXPECT_EQ(dv["Name"], "10.231.0.3") << "no reverse name: the whole address";
      EXPECT_EQ(dv["OperatingSystem"]["OSType"]["Name"], "Winnt") << dv["OperatingSystem"].dump();
      EXPECT_EQ(host["Self"], "https://10.231.0.3:443/#/");

      auto peers = system::getSystemQuery(r);
      ASSERT_EQ(peers.size(), 1u);
      EXPECT_FALSE(peers[0].Err) << peers[0].Err.Message();
      EXPECT_EQ(json::parse(peers[0].Byte)["Self"], "http://10.231.0.2:80/Query/");
    }
    {
      // The /30 covers .4 to .7, and just these four are probed. The instance at .2 is left out
      // although the scan's list still names it: the parameter takes the place of the list.
      SCOPED_TRACE("Netmask parameter over enabled ranges");
      testing::DebugLog log;
      http::Request r = http::Request::Make("GET", "/System/Query/?Netmask=10.231.0.4/30");
      r.host = "10.231.0.1";
      EXPECT_TRUE(system::getSystemQuery(r).empty());
      EXPECT_EQ(ProbedURLs(log.Text()),
                (std::set<std::string>{"http://10.231.0.4:80/Query/DataAndSchema/",
                                       "http://10.231.0.5:80/Query/DataAndSchema/",
                                       "http://10.231.0.6:80/Query/DataAndSchema/",
                                       "http://10.231.0.7:80/Query/DataAndSchema/"}))
          << log.Text();
    }
    {
      // A /16 has 65536 addresses. The /32 beside it is small and would reach the instance, but it
      // is not probed either: the refusal covers the whole request.
      SCOPED_TRACE("Netmask parameters over the bound");
      testing::DebugLog log;
      http::Request r = http::Request::Make("GET", "/System/Query/?Netmask=10.0.0.0/16&Netmask=10.231.0.2/32");
      r.host = "10.231.0.1";
      EXPECT_TRUE(system::getSystemQuery(r).empty());
      EXPECT_EQ(ProbedURLs(log.Text()), std::set<std::string>{});
    }
    {
      SCOPED_TRACE("management blade");
      global::DeviceType = global::DeviceSaranthBMCBladeN;
      // With no netmasks left, the answer has to come through the blade's internal addresses.
      testing::SetNetmasks({});
      testing::DebugLog log;
      http::Request r = http::Request::Make("GET", "/System/Query/");
      r.host = "caller.example";
      auto answers = system::getSystemQuery(r);
      const std::string text = log.Text();
      EXPECT_NE(text.find("Skipping port 9000, which is the port for this device."), std::string::npos) << text;
      EXPECT_EQ(text.find("169.254.0.100:80"), std::string::npos);
      ASSERT_EQ(answers.size(), 1u) << text;
      EXPECT_EQ(answers[0].URL, "http://caller.example:9003/Query/DataAndSchema/");
      EXPECT_EQ(json::parse(answers[0].Byte)["Self"], "http://caller.example:9003/Query/");
      EXPECT_EQ(answers[0].Byte.find("169.254.0.12"), std::string::npos);
    }
    {
      SCOPED_TRACE("storage blade in slot 1");
      global::DeviceType = global::DeviceSaranthStorageBladeN;
      // The stack's one scripted reply reports slot 1, from which the blade finds that port 9002
      // is its own and must be skipped.
      testing::FakeStorageStack stack(
          json::array({{{"reply", {{"jsonrpc", "2.0"}, {"id", 1}, {"result", {{"slot_number", 1}}}}}}}));
      ASSERT_TRUE(stack.Started());
      testing::DebugLog log;
      http::Request r = http::Request::Make("GET", "/System/Query/");
      r.host = "caller.example";
      auto answers = system::getSystemQuery(r);
      const std::string text = log.Text();
      EXPECT_NE(text.find("Skipping port 9002, which is the port for this device."), std::string::npos) << text;
      EXPECT_EQ(text.find("Skipping port 9000"), std::string::npos);
      ASSERT_EQ(answers.size(), 1u) << text;
      EXPECT_EQ(answers[0].URL, "http://caller.example:9003/Query/DataAndSchema/");
    }
  });
  // An ASSERT that fails in the body leaves the lambda alone, so this line is about the namespaces
  // and not about the checks.
  if (!made) GTEST_SKIP() << "cannot make network namespaces";
}

}  // namespace discovery_test
}  // namespace veltrane
