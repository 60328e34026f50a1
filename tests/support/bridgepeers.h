// Test helper: peers on a bridge of the test's own. The test runs in a
// network namespace of its own (testing::InOwnNamespaces) holding the bridge
// br0; each peer runs in a namespace of its own, joined to br0 by a veth pair.
//
//   auto argv = testing::InPeerNamespace(dir / "p.pid", {"10.231.0.3/24"});
//   argv.push_back("/usr/bin/python3"); ...
//   testing::NsChild peer(argv, dir / "p.out");
//   ASSERT_TRUE(testing::Attach(dir / "p.pid", "vp"));
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "global/context.h"
#include "global/devicetype.h"
#include "libs/logx/log.h"
#include "support/tempdir.h"
#include "global/paths.h"
#include "global/servers.h"
#include "global/settings.h"
#include "platform/httpclient/httpclient.h"
#include "support/namespaces.h"
#include "system/discovery.h"

namespace veltrane::testing {

inline std::string ReadText(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Log lines at debug level go to a file of the test's while the object lives.
class DebugLog {
 public:
  DebugLog() { logx::SetLogging(path(), "debug", 200'000'000); }
  ~DebugLog() { logx::SetLogging("", "info", 20'000'000); }
  std::filesystem::path path() const { return dir_.path() / "service.log"; }
  std::string Text() const { return ReadText(path()); }

 private:
  TempDir dir_;
};

// The wrapper that runs a program in a new network namespace once the
// test has given it its end ("e0") of a veth pair with `addresses`.
inline std::vector<std::string> InPeerNamespace(const std::filesystem::path& pidFile, const std::vector<std::string>& addresses) {
  std::string script = "echo $$ > '" + pidFile.string() +
                       "'; i=0; until ip link show e0 >/dev/null 2>&1; do sleep 0.02; i=$((i+1)); "
                       "[ $i -gt 500 ] && exit 1; done; ip link set lo up && ip link set e0 up";
  for (const auto& a : addresses) script += " && ip addr add " + a + " dev e0";
  script += " && exec \"$0\" \"$@\"";
  return {"unshare", "-n", "sh", "-c", script};
}

// Gives the process that wrote `pidFile` its end of a new veth pair on br0.
inline bool Attach(const std::filesystem::path& pidFile, const std::string& hostEnd) {
  for (int i = 0; i < 500 && ReadText(pidFile).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::string pid = ReadText(pidFile);
  if (pid.empty()) return false;
  return testing::Sh("ip link add " + hostEnd + " type veth peer name e0 netns " + pid.substr(0, pid.find('\n')) +
                     " && ip link set " + hostEnd + " master br0 && ip link set " + hostEnd + " up") == 0;
}

// A program in a namespace of its own, ended when the object goes.
class NsChild {
 public:
  NsChild(std::vector<std::string> argv, const std::filesystem::path& out) {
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

// The bridge br0 with the test's own addresses (up, with loopback).
inline bool MakeBridge(const std::vector<std::string>& addresses) {
  std::string line = "ip link set lo up && ip link add br0 type bridge && ip link set br0 up";
  for (const auto& a : addresses) line += " && ip addr add " + a + " dev br0";
  return Sh(line) == 0;
}

// An openssl-made self-signed pair, cert.pem and key.pem in `dir`.
inline bool MakeCertificate(const std::filesystem::path& dir) {
  return Sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=fake "
            "-keyout '" + (dir / "key.pem").string() + "' -out '" + (dir / "cert.pem").string() + "' 2>/dev/null") == 0;
}

// Waits (at most 5 s) until the file holds `text`.
inline bool WaitForText(const std::filesystem::path& file, const std::string& text) {
  for (int i = 0; i < 250; ++i) {
    if (ReadText(file).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The shared settings a test changes, put back afterwards.
struct SavedDiscoverySettings {
  global::DeviceTypeN type = global::DeviceType;
  std::optional<int> http = global::Ctx().servers.httpPort, https = global::Ctx().servers.httpsPort;
  std::vector<std::shared_ptr<global::NetMaskInfo>> netmask = global::Ctx().settings.netmasks;
  std::vector<std::string> ips = global::Ctx().settings.hostIPs, hidden = global::Ctx().settings.hostHiddenIPs;
  std::string istruct = global::Ctx().paths.informationStructure;
  std::string ca = httpclient::CAFile(), pins = httpclient::PinDirectory();
  ~SavedDiscoverySettings() {
    global::DeviceType = type;
    std::unique_lock lock(global::Ctx().settings.lock);
    global::Ctx().servers.httpPort = http;
    global::Ctx().servers.httpsPort = https;
    global::Ctx().settings.netmasks = netmask;
    global::Ctx().settings.hostIPs = ips;
    global::Ctx().settings.hostHiddenIPs = hidden;
    global::Ctx().settings.urlList = {};
    global::Ctx().paths.informationStructure = istruct;
    httpclient::SetCAFile(ca);
    httpclient::SetPinDirectory(pins);
    system::SetConnectTimeoutForTest(std::chrono::seconds(5));
  }
};

inline void SetNetmasks(std::vector<std::pair<std::string, bool>> ranges) {
  std::vector<std::shared_ptr<global::NetMaskInfo>> list;
  for (auto& [cidr, on] : ranges) {
    auto n = std::make_shared<global::NetMaskInfo>();
    n->Netmask = cidr;
    n->Enabled = on;
    list.push_back(n);
  }
  std::unique_lock lock(global::Ctx().settings.lock);
  global::Ctx().settings.netmasks = list;
}

}  // namespace veltrane::testing
