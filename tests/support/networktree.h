// Test fixture: the real executable as a network switch ("-device network")
// in namespaces of the test's own. The test's thread moves to a fresh
// network namespace (loopback and a veth link "Ethernet0" with
// address 10.9.0.1/24); the service runs
// in it with a mount namespace of its own (sysfs mounted afresh, so that it
// sees that namespace's links) and a UTS namespace (its host name is its
// own). Stand-ins first on PATH log their arguments: `redis-dump` answers
// each -k pattern from the text Dump() gave for it ("{}" for any other),
// `show`, `portstat`, `sensors`, `hostname` and `shutdown` answer fixed texts.
//
//   TEST_F(NetworkTreeTest, Something) {
//     Dump("FAN_INFO*", R"({"FAN_INFO|fan1":{"value":{"speed":"40"}}})");
//     ASSERT_NO_FATAL_FAILURE(Start());
//     std::string a = Get(Device() + "Fans/");
//   }
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/faketools.h"
#include "support/hostfiles.h"
#include "support/process.h"
#include "support/rawhttp.h"
#include "support/service.h"
#include "support/tempdir.h"

namespace veltrane::testing {

class NetworkTreeTest : public ::testing::Test {
 protected:
  static constexpr const char* kMachineID = "5e1f00dd5e1f00dd5e1f00dd5e1f00dd";

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs namespaces";
    hostNet_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (hostNet_ < 0 || unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "needs a network namespace";
    ASSERT_EQ(RunProgram({"/usr/sbin/ip", "link", "set", "lo", "up"}).exitCode, 0);
    ASSERT_EQ(RunProgram({"/usr/sbin/ip", "link", "add", "Ethernet0", "type", "veth", "peer", "name", "peer0"}).exitCode,
              0);
    ASSERT_EQ(RunProgram({"/usr/sbin/ip", "addr", "add", "10.9.0.1/24", "dev", "Ethernet0"}).exitCode, 0);
    ASSERT_EQ(RunProgram({"/usr/sbin/ip", "link", "set", "Ethernet0", "up"}).exitCode, 0);
    const std::string dumps = dumps_.path().string();
    tools_.Add("sudo", "exec \"$@\"");
    tools_.Add("redis-dump",
               "k=; while [ $# -gt 0 ]; do [ \"$1\" = -k ] && k=\"$2\"; shift; done\n"
               "f='" + dumps + "/'$(printf %s \"$k\" | od -An -tx1 | tr -d ' \\n')\n"
               "[ -f \"$f.fail\" ] && { echo 'dump failed' >&2; exit 1; }\n"
               "[ -f \"$f\" ] && /bin/cat \"$f\" || echo '{}'");
    tools_.Add("show", "echo 'SONiC Software Version: SONiC.202311.42-test'");
    tools_.Add("portstat", "echo '{\"Ethernet0\":{\"RX_UTIL\":\"10%\",\"TX_UTIL\":\"30%\"}}'");
    tools_.Add("sensors", "echo '{}'");
    tools_.Add("shutdown", "");
    tools_.Add("hostname", "echo sw-1");
    host_.Set("/etc/machine-id", std::string(kMachineID) + "\n");
    tools_.Add("cat", "case \"$1\" in /proc/uptime) echo '86400.37 12.00';; *) exec /bin/cat \"$@\";; esac");
    for (const char* t : {"dmidecode", "lsblk", "ls", "nvme", "sg_inq", "sg_scan", "sg_map", "sg_readcap", "lscpu",
                          "mpstat", "nmcli"})
      tools_.Add(t, "");
  }
  void TearDown() override {
    run_.reset();
    unsetenv("VELTRANE_ADMIN_PASSWORD");
    if (hostNet_ >= 0) {
      setns(hostNet_, CLONE_NEWNET);
      close(hostNet_);
    }
  }

  // What the state database dump answers for key pattern `key`; `fails`:
  // it exits 1 instead.
  void Dump(const std::string& key, const std::string& text, bool fails = false) {
    std::string name;
    static const char* hex = "0123456789abcdef";
    for (unsigned char ch : key) {
      name += hex[ch >> 4];
      name += hex[ch & 15];
    }
    const std::string file = dumps_.path().string() + "/" + name;
    std::ofstream(file, std::ios::trunc) << text;
    if (fails) {
      std::ofstream(file + ".fail");
    } else {
      ::unlink((file + ".fail").c_str());
    }
  }

  void Start(const std::vector<std::string>& flags = {}) {
    setenv("VELTRANE_ADMIN_PASSWORD", "network-test-secret-A1", 1);
    http_ = FreePort();
    std::vector<std::string> args{"-device", "network", "-httpport", std::to_string(http_), "-httpsport",
                                  std::to_string(FreePort()), "-varnex=false", "-redfish=false", "-obln=false"};
    args.insert(args.end(), flags.begin(), flags.end());
    run_ = std::make_unique<ServiceRun>(
        install_, args,
        host_.Prefix({"unshare", "-m", "-u", "sh", "-c", "mount -t sysfs sysfs /sys && exec \"$0\" \"$@\""}));
    ASSERT_TRUE(WaitListening(http_, 60)) << run_->Output();
    // The doorbell's facts are read once after listening, and its first
    // answer comes after that read: what a test counts later is its own.
    (void)Req("GET", "/Query/");
  }

  std::string Req(const std::string& method, const std::string& path, const std::string& extra = {},
                  const std::string& body = {}) {
    // admin:network-test-secret-A1
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(http_) +
                      "\r\nAuthorization: Basic YWRtaW46bmV0d29yay10ZXN0LXNlY3JldC1BMQ==\r\n" + extra;
    if (!body.empty())
      req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    int fd = DialLocal(http_);
    if (fd < 0) return {};
    SendAll(fd, req);
    std::string out;
    char buf[65536];
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, 60000) > 0) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, size_t(n));
    }
    close(fd);
    return out;
  }
  std::string Get(const std::string& path) { return Req("GET", path); }
  static std::string Message(const std::string& answer) {
    auto doc = nlohmann::json::parse(BodyOf(answer), nullptr, false);
    return doc.is_object() && doc.contains("Response") ? doc["Response"].value("Message", "") : "";
  }
  static std::string Device() { return std::string("/Network/Devices/") + kMachineID + "/"; }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(http_) + path; }

  FakeTools tools_;
  TempDir dumps_;
  ServiceInstall install_;
  HostFiles host_;
  std::unique_ptr<ServiceRun> run_;
  int http_ = 0;
  int hostNet_ = -1;
};

}  // namespace veltrane::testing
