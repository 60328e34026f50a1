/*
 * Checks the interface queries for speed, link state, carrier, gateway and DHCP, first on real
 * veth links in namespaces of their own and then with fake tools standing in for the system's
 * commands. In the first test the answers are collected in locals inside the namespaces and
 * compared only after leaving them. The fake-tool tests also compare the recorded command lines,
 * which shows the source that was asked and in what order. The DHCP tests share a fixture that
 * points the library's global paths into a temporary directory and restores them afterwards.
 */
#include "libs/osx/netif.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "libs/osx/hostfacts.h"
#include "support/faketools.h"
#include "support/namespaces.h"
#include "support/tempdir.h"

namespace veltrane::osx {
namespace netif_test {
namespace {

using testing::Sh;

// A veth pair vx1/vx1p and a second pair vx10/vx10p, both up, with default
// routes on vx10 (first) and vx1; vx1 then joins a bridge.
TEST(NetworkInterfaceFacts, RealLinksOfOwnNamespace) {
  logx::ExecSource runner;
  // Numbers and flags start at a value the checks below reject, so a query that never ran cannot
  // pass: speed starts at -1 and must end at 10'000'000'000, loUp starts true and must end false.
  int64_t speed = -1, loSpeed = -1, missingSpeed = -1;
  bool up = false, carrier = false, loUp = true, downUp = true, downCarrier = true, missingCarrier = true,
       bridgedUp = false;
  std::string gw1, gw10, gw6, gwLo;
  int rc = -1;
  // sysfs lists the links of the network namespace it was mounted from, so /sys/class/net needs a
  // mount of its own to show these; the private mount namespace keeps such a mount away from the
  // host.
  bool made = testing::InOwnNamespaces(CLONE_NEWNET | CLONE_NEWNS, [&] {
    // One && chain, so the first failing step sets rc. The loop needs its own exit 1 because a
    // shell loop returns only its last command's status. Differing metrics let two IPv4 default
    // routes coexist, and nodad makes the IPv6 address usable at once instead of after duplicate
    // detection.
    rc = Sh("ip link set lo up && ip link add vx1 type veth peer name vx1p && "
            "ip link add vx10 type veth peer name vx10p && "
            "for l in vx1 vx1p vx10 vx10p; do ip link set $l up || exit 1; done && "
            "ip addr add 10.1.0.1/24 dev vx1 && ip addr add 10.10.0.1/24 dev vx10 && "
            "ip addr add fd00:10::1/64 dev vx10 nodad && "
            "ip route add default via 10.10.0.254 dev vx10 metric 100 && "
            "ip route add default via 10.1.0.254 dev vx1 metric 200 && "
            "ip -6 route add default via fd00:10::fe dev vx10");
    // Leaves the lambda only; the ASSERT on rc after the namespaces reports the failed setup.
    if (rc != 0) return;
    speed = NetworkSpeed(runner, "vx1", false);
    up = NetworkLinkStatus(runner, "vx1");
    carrier = NetworkCablePresent(runner, "vx1");
    loUp = NetworkLinkStatus(runner, "lo");  // state UNKNOWN
    loSpeed = NetworkSpeed(runner, "lo", false);
    missingSpeed = NetworkSpeed(runner, "nosuch0", false);
    missingCarrier = NetworkCablePresent(runner, "nosuch0");
    gw1 = IPGateway(runner, "vx1", "inet", "");
    gw10 = IPGateway(runner, "vx10", "inet", "");
    gw6 = IPGateway(runner, "vx10", "inet6", "");
    gwLo = IPGateway(runner, "lo", "inet", "");
    // Taking the peer down removes the carrier from vx10, which itself stays set up. The link
    // status must therefore follow the operational state and not the administrative flag.
    Sh("ip link set vx10p down");
    downUp = NetworkLinkStatus(runner, "vx10");
    downCarrier = NetworkCablePresent(runner, "vx10");
    // With a master the state word moves two words on.
    Sh("(ip link add br9 type bridge || true) && ip link set br9 up && ip link set vx1 master br9");
    bridgedUp = NetworkLinkStatus(runner, "vx1");
  });
  if (!made) GTEST_SKIP() << "cannot make namespaces";
  ASSERT_EQ(rc, 0);
  // veth reports 10000 Mb/s, and 10000 * 1'000'000 gives the value in bits per second.
  EXPECT_EQ(speed, 10'000'000'000);
  EXPECT_TRUE(up);
  EXPECT_TRUE(carrier);
  EXPECT_FALSE(loUp);
  // The kernel gives no speed for lo, and nosuch0 has no speed file; both come back as 0.
  EXPECT_EQ(loSpeed, 0);
  EXPECT_EQ(missingSpeed, 0);
  EXPECT_FALSE(missingCarrier);
  EXPECT_EQ(gw1, "10.1.0.254");  // not vx10's route, although "vx10" holds "vx1"
  EXPECT_EQ(gw10, "10.10.0.254");
  EXPECT_EQ(gw6, "fd00:10::fe");
  EXPECT_EQ(gwLo, "");
  EXPECT_FALSE(downUp);
  EXPECT_FALSE(downCarrier);
  EXPECT_TRUE(bridgedUp);
}

// The fakes would answer with plausible values, so a name that got past the check would show in a
// result or in the recorded calls.
TEST(NetworkInterfaceFacts, NamesThatAreNotInterfaceNamesRunNothing) {
  testing::FakeTools tools;
  tools.Add("grep", "echo 1");
  tools.Add("ip", "echo UP");
  logx::ExecSource runner;
  // An interface name holds at most 15 characters, since the kernel's 16 bytes include the
  // terminator; the last entry has 16.
  for (const char* bad : {"", "eth0;id", "../../etc", "eth0 eth1", "a$(id)", "sixteen-chars-xx"}) {
    EXPECT_EQ(NetworkSpeed(runner, bad, false), 0) << bad;
    EXPECT_FALSE(NetworkLinkStatus(runner, bad)) << bad;
    EXPECT_FALSE(NetworkCablePresent(runner, bad)) << bad;
    EXPECT_EQ(IPGateway(runner, bad, "inet", ""), "") << bad;
    // IsDhcp returns an error beside its answer, so a bad name can be told from a plain no.
    EXPECT_TRUE(IsDhcp(runner, bad, "inet", HostFacts()).second) << bad;
  }
  EXPECT_TRUE(tools.Calls().empty());
}

TEST(NetworkSpeed, SwitchPortWithoutSpeedFileUsesPortEntry) {
  testing::FakeTools tools;
  // The port entry is piped through grep as well, so other arguments must reach the real program.
  // Its absolute path keeps the fake from calling itself.
  tools.Add("grep", R"(
case "$*" in
  ". /sys/class/net/Ethernet0/speed") exit 2 ;;
  ". /sys/class/net/Ethernet4/speed") echo -1; exit 0 ;;
  *) exec /bin/grep "$@" ;;
esac)");
  // The JSON is spread over lines because the pipe picks the speed by line.
  tools.Add("redis-dump", R"(printf '{\n  "PORT|Ethernet0": {\n    "value": {\n      "speed": "100000",\n      "tpid": "0x8100"\n    }\n  }\n}\n')");
  logx::ExecSource runner;
  // The speed file cannot be read (exit 2), so the port entry answers: 100000 * 1'000'000.
  EXPECT_EQ(NetworkSpeed(runner, "Ethernet0", true), 100'000'000'000);
  // A speed of -1 is still a successful read: it is scaled like the others and redis-dump is not
  // asked.
  EXPECT_EQ(NetworkSpeed(runner, "Ethernet4", true), -1'000'000);
  EXPECT_EQ(NetworkSpeed(runner, "Ethernet0", false), 0);
  std::vector<std::string> calls;  // the pass-through grep of the pipe left out
  for (const auto& c : tools.Calls())
    if (c != "grep speed") calls.push_back(c);
  // Off the switch the kernel's file is read without a tool.
  EXPECT_EQ(calls, (std::vector<std::string>{"grep . /sys/class/net/Ethernet0/speed",
                                                      "redis-dump -d 4 -k PORT|Ethernet0 -y",
                                                      "grep . /sys/class/net/Ethernet4/speed"}));
}

class IsDhcpSources : public ::testing::Test {
 protected:
  // Neither path exists yet, so a test starts with no interfaces file and no netplan directory and
  // creates just the source it wants asked.
  void SetUp() override {
    savedInterfaces_ = NetworkInterfacesFilePath;
    savedNetplan_ = NetplanDirectory;
    NetworkInterfacesFilePath = dir_ / "interfaces";
    NetplanDirectory = dir_ / "netplan";
    savedFacts_ = host_.GetOSFacts();
  }
  // gtest runs this after a failed assertion too, so the global paths do not stay pointed at this
  // test's directory.
  void TearDown() override {
    NetworkInterfacesFilePath = savedInterfaces_;
    NetplanDirectory = savedNetplan_;
    host_.SetOSFacts(savedFacts_);
  }
  testing::TempDir dir_;
  std::string savedInterfaces_, savedNetplan_;
  OSFacts savedFacts_;
  HostFacts host_;
  logx::ExecSource runner_;
};

TEST_F(IsDhcpSources, FirstSourceThatCanTellDecides) {
  testing::FakeTools tools;
  // The priority line begins like the autoconnect line and comes before it, and the manual method
  // would suggest no DHCP; the expected yes comes from autoconnect alone.
  tools.Add("nmcli", "echo 'connection.id: wired'; echo 'connection.autoconnect-priority: 0'; "
                     "echo 'connection.autoconnect: yes'; echo 'ipv4.method: manual'");

  // Any DHCP stanza in /etc/network/interfaces answers for every interface.
  std::ofstream(dir_ / "interfaces") << "auto eth0\niface eth0 inet dhcp\n";
  auto [any, anyErr] = IsDhcp(runner_, "eth5", "inet", host_);
  EXPECT_TRUE(any);
  EXPECT_FALSE(anyErr);
  std::ofstream(dir_ / "interfaces", std::ios::trunc) << "iface eth0 inet static\n";
  // A file without a DHCP stanza also decides. The answer is no, and nmcli, which would have led
  // to yes, is not run.
  EXPECT_FALSE(IsDhcp(runner_, "eth0", "inet", host_).first);
  // The file must go, or it would keep answering ahead of netplan.
  std::filesystem::remove(dir_ / "interfaces");

  // Netplan: the first file (in name order) that holds the name answers,
  // also when the name stands inside a longer one.
  std::filesystem::create_directories(dir_ / "netplan/sub.yaml");
  // Asking for eth1 finds "eth1" inside eth10 here and gives true, before 02-b.yaml with its false
  // is reached. The directory sub.yaml is named like a netplan file, and the search for eno1 has
  // to get past it.
  std::ofstream(dir_ / "netplan/01-a.yaml") << "ethernets:\n  eth10:\n    dhcp4: true\n";
  std::ofstream(dir_ / "netplan/02-b.yaml") << "ethernets:\n  eth1:\n    dhcp4: false\n";
  EXPECT_TRUE(IsDhcp(runner_, "eth1", "inet", host_).first);
  EXPECT_TRUE(tools.Calls().empty());

  // No netplan file names it: NetworkManager's autoconnect answers.
  auto [viaNmcli, err] = IsDhcp(runner_, "eno1", "inet", host_);
  EXPECT_TRUE(viaNmcli);
  EXPECT_FALSE(err);
  EXPECT_EQ(tools.Calls(), std::vector<std::string>{"nmcli connection show eno1"});
}

TEST_F(IsDhcpSources, NoSourceCanTell) {
  testing::FakeTools tools;
  tools.Add("nmcli", "echo 'Error: eno1 - no such connection profile.' >&2", 10);
  // The OSVersion text selects the last source: with Debian there is none left, so nmcli's exit
  // status 10 becomes the error.
  host_.SetOSFacts({.OSName = "Linux", .OSVersion = "Debian GNU/Linux 12 (bookworm) 6.1.0", .OSDescription = ""});
  auto [dhcp, err] = IsDhcp(runner_, "eno1", "inet", host_);
  EXPECT_FALSE(dhcp);
  EXPECT_EQ(err.Message(), "IsDhcp returned an error:exit status 10");

  // On CentOS and RHEL the ifcfg file answers.
  host_.SetOSFacts({.OSName = "Linux", .OSVersion = "CentOS Linux 7 (Core) 3.10.0", .OSDescription = ""});
  // nmcli still exits with 10, so the yes can come only from what cat prints.
  tools.Add("cat", "echo 'BOOTPROTO=dhcp'");
  auto [centos, centosErr] = IsDhcp(runner_, "eno1", "inet", host_);
  EXPECT_TRUE(centos);
  EXPECT_FALSE(centosErr);
  tools.Add("cat", "exit 1");
  auto [none, catErr] = IsDhcp(runner_, "eno1", "inet", host_);
  EXPECT_FALSE(none);
  // The failed read of the ifcfg file is reported without the prefix that nmcli's failure gets.
  EXPECT_EQ(catErr.Message(), "exit status 1");
}

}  // namespace
}  // namespace netif_test
}  // namespace veltrane::osx
