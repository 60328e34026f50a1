// The network scan and the peer queries: address helpers, the merge of
// duplicate documents, the resource-manager header tests, and the scan and
// queries run against peers on a bridge inside network namespaces of the
// test's own.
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
#include "support/namespaces.h"
#include "support/peer.h"
#include "support/service.h"
#include "support/tempdir.h"

namespace veltrane {
namespace discovery_test {

namespace fs = std::filesystem;
using nlohmann::json;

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

  std::map<std::string, std::string> m{{"fd00::5", "https://[fd00::5]:443/Query/"}};
  std::vector<std::string> out;
  system::ipExtractor("http://[fd00::5]:80/Query/DataAndSchema/", m, out);
  EXPECT_EQ(out, std::vector<std::string>{"https://[fd00::5]:443/Query/"});
}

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

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

size_t Count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

// Log lines at debug level go to a file of the test's for its length.
class LogFile {
 public:
  LogFile() { logx::SetLogging(path(), "debug", 200'000'000); }
  ~LogFile() { logx::SetLogging("", "info", 20'000'000); }
  fs::path path() const { return dir_.path() / "service.log"; }
  std::string Text() const { return ReadAll(path()); }

 private:
  testing::TempDir dir_;
};

std::shared_ptr<system::Query> Doc(const std::string& self, std::vector<std::string> ids) {
  auto q = std::make_shared<system::Query>();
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

TEST(DiscoveryMerge, OneDocumentPerSelf) {
  LogFile log;
  auto withoutDevices = std::make_shared<system::Query>();
  withoutDevices->Self = "http://p:80/Query/";
  auto kept = system::aggregateDuplicateQueries({Doc("http://p:80/Query/", {"a", "a", "b"}),
                                                 Doc("http://p:80/Query/", {"c"}), nullptr, withoutDevices,
                                                 Doc("http://p:80/Query/", {"d"}), Doc("", {"x"}), Doc("", {"y"})});
  ASSERT_EQ(kept.size(), 3u);
  std::multiset<std::string> firsts;
  for (const auto& q : kept) firsts.insert(*q->Devices->Members.front()->ID);
  EXPECT_EQ(firsts, (std::multiset<std::string>{"a", "x", "y"}));
  for (const auto& q : kept) {
    if (q->Self) EXPECT_EQ(q->Devices->Members.size(), 2u);  // "a" merged within its document
  }
  EXPECT_EQ(Count(log.Text(), "Removing duplicate query, id:http://p:80/Query/"), 2u);
}

// ---------------------------------------------------------------------------
// Peers on a bridge (10.231.0.0/24, 169.254.0.0/24) in the test's namespace;
// each peer in a namespace of its own, joined by a veth pair.

// The wrapper that runs a program in a new network namespace once the
// test has given it its end ("e0") of a veth pair with `addresses`.
std::vector<std::string> InPeerNamespace(const fs::path& pidFile, const std::vector<std::string>& addresses) {
  std::string script = "echo $$ > '" + pidFile.string() +
                       "'; i=0; until ip link show e0 >/dev/null 2>&1; do sleep 0.02; i=$((i+1)); "
                       "[ $i -gt 500 ] && exit 1; done; ip link set lo up && ip link set e0 up";
  for (const auto& a : addresses) script += " && ip addr add " + a + " dev e0";
  script += " && exec \"$0\" \"$@\"";
  return {"unshare", "-n", "sh", "-c", script};
}

// Gives the process that wrote `pidFile` its end of a new veth pair on br0.
bool Attach(const fs::path& pidFile, const std::string& hostEnd) {
  for (int i = 0; i < 500 && ReadAll(pidFile).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::string pid = ReadAll(pidFile);
  if (pid.empty()) return false;
  return testing::Sh("ip link add " + hostEnd + " type veth peer name e0 netns " + pid.substr(0, pid.find('\n')) +
                     " && ip link set " + hostEnd + " master br0 && ip link set " + hostEnd + " up") == 0;
}

// A program in a namespace of its own, ended when the object goes.
class NsChild {
 public:
  NsChild(std::vector<std::string> argv, const fs::path& out) {
    pid_ = fork();
    if (pid_ == 0) {
      FILE* f = fopen(out.c_str(), "w");
      if (f) {
        dup2(fileno(f), 1);
        dup2(fileno(f), 2);
      }
      std::vector<char*> a;
      for (auto& s : argv) a.push_back(s.data());
      a.push_back(nullptr);
      execvp(a[0], a.data());
      _exit(127);
    }
  }
  ~NsChild() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  NsChild(const NsChild&) = delete;
  NsChild& operator=(const NsChild&) = delete;

 private:
  pid_t pid_ = -1;
};

// The shared settings a test changes, put back afterwards.
struct SavedSettings {
  global::DeviceTypeN type = global::DeviceType;
  std::optional<int> http = global::HTTPPort, https = global::HTTPSPort;
  std::vector<std::shared_ptr<global::NetMaskInfo>> netmask = global::Netmask;
  std::vector<std::string> ips = global::HostIPs, hidden = global::HostHiddenIPs;
  std::string istruct = global::PersistInformationStructureFilePath;
  std::string ca = httpclient::CAFile(), pins = httpclient::PinDirectory();
  ~SavedSettings() {
    global::DeviceType = type;
    std::unique_lock lock(global::SettingsLock);
    global::HTTPPort = http;
    global::HTTPSPort = https;
    global::Netmask = netmask;
    global::HostIPs = ips;
    global::HostHiddenIPs = hidden;
    global::UrlList = {};
    global::PersistInformationStructureFilePath = istruct;
    httpclient::SetCAFile(ca);
    httpclient::SetPinDirectory(pins);
    system::SetConnectTimeoutForTest(std::chrono::seconds(5));
  }
};

void SetNetmasks(std::vector<std::pair<std::string, bool>> ranges) {
  std::vector<std::shared_ptr<global::NetMaskInfo>> list;
  for (auto& [cidr, on] : ranges) {
    auto n = std::make_shared<global::NetMaskInfo>();
    n->Netmask = cidr;
    n->Enabled = on;
    list.push_back(n);
  }
  std::unique_lock lock(global::SettingsLock);
  global::Netmask = list;
}

std::vector<std::string> List(std::shared_ptr<std::vector<std::string>> global::URLList::*which) {
  std::shared_lock lock(global::SettingsLock);
  auto l = global::UrlList.*which;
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
    out.insert(line.substr(at, line.find_first_of(" ,", at) - at));
  }
  return out;
}

TEST(DiscoveryNetwork, ScanQueriesAndPortForwards) {
  SavedSettings saved;
  testing::TempDir dir;
  testing::ServiceInstall install;
  const bool made = testing::InOwnNamespaces(CLONE_NEWNET, [&] {
    ASSERT_EQ(testing::Sh("ip link set lo up && ip link add br0 type bridge && ip link set br0 up && "
                          "ip addr add 10.231.0.1/24 dev br0 && ip addr add 169.254.0.1/24 dev br0 && "
                          // answers nothing: connection tests to it run into their time-out
                          "ip neigh add 10.231.0.6 lladdr 02:00:00:00:00:06 dev br0 nud permanent"),
              0);
    const fs::path cert = dir.path() / "cert.pem", key = dir.path() / "key.pem";
    ASSERT_EQ(testing::Sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                          "-subj /CN=fake -keyout '" + key.string() + "' -out '" + cert.string() + "' 2>/dev/null"),
              0);

    // A second instance of the service at .2 (and at a blade's internal address).
    auto prefix = InPeerNamespace(dir.path() / "instance.pid", {"10.231.0.2/24", "169.254.0.12/24"});
    testing::ServiceRun instance(install, {"-httpport", "80", "-httpsport", "443", "-varnex=false", "-redfish=false",
                                           "-obln=false"},
                                 prefix);
    ASSERT_TRUE(Attach(dir.path() / "instance.pid", "vinst"));
    ASSERT_TRUE(instance.WaitFor("connection options:")) << instance.Output();

    // The resource manager's host at .3 (no Server header), a web server at .5.
    const std::string fake = testing::PeerScript("fake_web_host.py");
    auto web = [&](const std::string& tag, const std::string& addr, std::vector<std::string> extra) {
      auto argv = InPeerNamespace(dir.path() / (tag + ".pid"), {addr});
      for (std::string a : {std::string("/usr/bin/python3"), fake, std::string("--cert"), cert.string(),
                            std::string("--key"), key.string()})
        argv.push_back(a);
      argv.insert(argv.end(), extra.begin(), extra.end());
      auto child = std::make_unique<NsChild>(argv, dir.path() / (tag + ".out"));
      EXPECT_TRUE(Attach(dir.path() / (tag + ".pid"), "v" + tag));
      return child;
    };
    auto obln = web("obln", "10.231.0.3/24", {"--no-server", "--title", "Quorvane Orbeline \xE2\x80\x93 Standard"});
    auto nginx = web("nginx", "10.231.0.5/24", {"--server", "nginx/1.20.1"});
    for (const std::string tag : {"obln", "nginx"}) {
      for (int i = 0; i < 250 && ReadAll(dir.path() / (tag + ".out")).find("PORT") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ASSERT_NE(ReadAll(dir.path() / (tag + ".out")).find("PORT 443"), std::string::npos) << tag;
    }

    global::DeviceType = global::DeviceTIRNN;
    {
      std::unique_lock lock(global::SettingsLock);
      global::HTTPPort = 80;
      global::HTTPSPort = 443;
      global::HostIPs = {};
      global::HostHiddenIPs = {};
      global::PersistInformationStructureFilePath = (dir.path() / "none.json").string();
    }
    httpclient::SetCAFile("");
    httpclient::SetPinDirectory((dir.path() / "pins").string());
    system::SetConnectTimeoutForTest(std::chrono::milliseconds(1500));
    SetNetmasks({{"10.231.0.0/29", true}});

    {
      SCOPED_TRACE("scan");
      LogFile log;
      http::Request r = http::Request::Make("GET", "/System/Query/");
      r.host = "10.231.0.1";
      system::ipNetMaskRangeGen(r);
      const std::string text = log.Text();
      EXPECT_NE(text.find("Total number of IPs that are scanned : 8"), std::string::npos) << text;
      EXPECT_NE(text.find("10.231.0.6 not responding i/o timeout"), std::string::npos) << text;
      EXPECT_EQ(List(&global::URLList::URLVarnexList),
                std::vector<std::string>{"http://10.231.0.2:80/Query/DataAndSchema/"});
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
      EXPECT_EQ(dv["Model"], "Orbeline Standard Edition");
      EXPECT_EQ(dv["ID"], "10.231.0.3");
      EXPECT_EQ(dv["OperatingSystem"]["OSType"]["Name"], "Winnt") << dv["OperatingSystem"].dump();
      EXPECT_EQ(host["Self"], "https://10.231.0.3:443/#/");

      auto peers = system::getSystemQuery(r);
      ASSERT_EQ(peers.size(), 1u);
      EXPECT_FALSE(peers[0].Err) << peers[0].Err.Message();
      EXPECT_EQ(json::parse(peers[0].Byte)["Self"], "http://10.231.0.2:80/Query/");
    }
    {
      SCOPED_TRACE("Netmask parameter over enabled ranges");
      LogFile log;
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
      SCOPED_TRACE("Netmask parameters over the bound");
      LogFile log;
      http::Request r = http::Request::Make("GET", "/System/Query/?Netmask=10.0.0.0/16&Netmask=10.231.0.2/32");
      r.host = "10.231.0.1";
      EXPECT_TRUE(system::getSystemQuery(r).empty());
      EXPECT_EQ(ProbedURLs(log.Text()), std::set<std::string>{});
    }
    {
      SCOPED_TRACE("management blade");
      global::DeviceType = global::DeviceSaranthBMCBladeN;
      SetNetmasks({});
      LogFile log;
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
  });
  if (!made) GTEST_SKIP() << "cannot make network namespaces";
}

}  // namespace discovery_test
}  // namespace veltrane
