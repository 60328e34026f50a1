/*
 * Tests how a record of optional settings becomes a systemd-networkd .network file and is read
 * back. String and BytesToInterface are checked on text alone. The fixture tests go through real
 * files: CreateOrUpdate checks the values, merges them into a file that is already there and drops
 * other files with the same Name, while NewInterfaces reads the directory back. That directory is
 * a process-wide variable, so the fixture swaps it for a temporary one and restores it afterwards.
 * ServiceRestart runs against a fake systemctl.
 */
#include "libs/netx/networkd/networkd.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "libs/logx/log.h"
#include "support/faketools.h"
#include "support/tempdir.h"

namespace veltrane::netx::networkd {
namespace {

using testing::ReadFile;

// The log goes to a second temporary directory, so that it never shows up among the names Files()
// returns.
class NetworkdDir : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = NetworkdFileDirectory;
    NetworkdFileDirectory = dir_.path().string();
    // Debug level keeps the INFO and WARNING lines that the tests search for in Log().
    logx::SetLogging(logDir_ / "log", "debug", 1 << 30);
  }
  void TearDown() override {
    NetworkdFileDirectory = old_;
    logx::SetLogging("", "error", 1 << 30);
  }
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // code under test reads it.
  void Write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name) << text; }
  std::string Read(const std::string& name) { return ReadFile(dir_ / name); }
  std::string Log() { return ReadFile(logDir_ / "log"); }
  std::vector<std::string> Files() {
    std::vector<std::string> out;
    // The iterator gives entries in no fixed order; the sort below makes the list comparable with
    // a literal one.
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  testing::TempDir dir_, logDir_;
  std::string old_;
  logx::ExecSource runner_;
};

TEST(InterfaceString, SectionsFollowPresenceAndValues) {
  struct Case {
    const char* what;
    Interface in;
    const char* text;
  };
  // An unset field writes nothing, but an empty one need not: an empty DHCP still gives "DHCP=",
  // an empty DNS gives no line. UseDomains opens its [DHCP] section for the exact text "true", not
  // for "True". The checks after the loop pick cases 0 and 4 by index, so new cases belong at the
  // end.
  const std::vector<Case> cases = {
      {"dhcp port", {.Name = "eth0", .DHCP = "ipv4"}, "[Match]\nName=eth0\n\n[Network]\nDHCP=ipv4\n"},
      {"UseDomains true", {.UseDomains = "true", .Name = "eth0"},
       "[Match]\nName=eth0\n\n[DHCP]\nUseDomains=true\n\n[Network]\n"},
      {"UseDomains True", {.UseDomains = "True", .Name = "eth0"}, "[Match]\nName=eth0\n\n[Network]\n"},
      {"empty DHCP and DNS, no Name", {.DHCP = "", .DNS = ""}, "[Match]\n\n[Network]\nDHCP=\n"},
      {"static",
       {.Name = "eth1", .DHCP = "no", .DNS = "192.0.2.53 2001:db8::53", .Domains = "example.com",
        .Address = "192.0.2.10/24", .Gateway = "192.0.2.1", .MTUBytes = "9000"},
       "[Match]\nName=eth1\n\n[Network]\nDHCP=no\nDNS=192.0.2.53 2001:db8::53\nDomains=example.com\n\n"
       "[Address]\nAddress=192.0.2.10/24\n\n[Route]\nGateway=192.0.2.1\n\n[Link]\nMTUBytes=9000\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.in.String(), c.text) << c.what;
  // The ID is the address, not the name: case 0 has the name eth0 but no address, and its ID is
  // empty.
  EXPECT_EQ(cases[4].in.ID(), "192.0.2.10/24");
  EXPECT_EQ(cases[0].in.ID(), "");
}

TEST(BytesToInterface, KeysAnyCaseLastWinsSectionsIgnored) {
  auto [i, err] = BytesToInterface(
      "# comment\n[Match]\nName=eth0\n[Network]\ndns=192.0.2.53\nAddress=192.0.2.1/24\nDHCP=\n"
      "Unknown=1\n[Address]\nAddress=192.0.2.2/24\nName =ignored\n");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(i->Name, "eth0");
  EXPECT_EQ(i->DNS, "192.0.2.53");
  EXPECT_EQ(i->Address, "192.0.2.2/24");
  EXPECT_EQ(i->DHCP, "");  // present, empty
  EXPECT_FALSE(i->Gateway.has_value());
  EXPECT_FALSE(i->UseDomains.has_value());
}

TEST(BytesToInterface, MalformedFiles) {
  // A second equals sign makes the line an error rather than part of the value.
  auto [a, errA] = BytesToInterface("[Address]\nAddress=192.0.2.1/24=x\n");
  EXPECT_EQ(errA.Message(), "Error parsing interface key/value pair:Address=192.0.2.1/24=x");
  // Lines end at the line feed alone, so the carriage return stays in the value. The pairs pass
  // through JSON text, where a raw control character is not allowed.
  auto [b, errB] = BytesToInterface("[Match]\r\nName=eth0\r\n");
  EXPECT_EQ(errB.Message(), "Error calling Unmarshal for interface key/value pairs:{\"Name\":\"eth0\r\"}");
  // The literal holds a backslash and the letter n, not a line feed, so the parser sees one line
  // and must still fail.
  auto [c, errC] = BytesToInterface("DNS=a\\nb\n");
  EXPECT_TRUE(errC);
}

TEST_F(NetworkdDir, ListingSkipsOtherEntriesAndUnreadableFiles) {
  Write("10-eth0.network", "[Match]\nName=eth0\n[Network]\nDHCP=yes\n");
  Write("x.NETWORK", "[Match]\nName=eth9\n");
  Write("notes.txt", "Name=eth8\n");
  std::filesystem::create_directory(dir_ / "x.network");
  // A link to a directory has the right suffix and can be opened, yet reading it fails even for
  // root, whom permission bits would not stop.
  std::filesystem::create_directory_symlink(dir_ / "x.network", dir_ / "30-dir.network");  // read fails

  // The suffix match is case-sensitive, so x.NETWORK is left out. The unreadable entry costs a
  // warning in the log, not the whole listing.
  auto [list, err] = NewInterfaces();
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]->Filename, "10-eth0.network");
  EXPECT_EQ(list[0]->DHCP, "yes");
  EXPECT_NE(Log().find("WARNING: "), std::string::npos);
  EXPECT_NE(Log().find("Error reading network interfaces file:30-dir.network, err:"), std::string::npos);

  // Unlike an unreadable file, a malformed one fails the whole call: the list is empty although
  // 10-eth0.network is still good.
  Write("20-bad.network", "Address=192.0.2.1/24=x\n");
  auto [none, bad] = NewInterfaces();
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(bad.Message(), "Error parsing interface key/value pair:Address=192.0.2.1/24=x");

  NetworkdFileDirectory = dir_ / "missing";
  auto [gone, missing] = NewInterfaces();
  EXPECT_TRUE(missing);
  EXPECT_NE(Log().find("Could not access networkd file path, err:"), std::string::npos);
}

TEST_F(NetworkdDir, CreateOrUpdateWritesAndRemovesDuplicates) {
  Write("20-eth0.network", "[Match]\nName=eth0\n");
  Write("30-eth1.network", "[Match]\nName=eth1\n");
  Write("40-none.network", "[Network]\nDHCP=yes\n");
  Interface port{.Filename = "10-eth0.network", .Name = "eth0", .DHCP = std::string(DhcpIPv4)};
  // Writing 10-eth0.network removes 20-eth0.network, which has the same Name. The file for eth1
  // stays, and so does the one with no Name, which must not count as a match.
  ASSERT_FALSE(port.CreateOrUpdate(runner_));
  EXPECT_EQ(Read("10-eth0.network"), "[Match]\nName=eth0\n\n[Network]\nDHCP=ipv4\n");
  struct stat st {};
  ASSERT_EQ(stat((dir_ / "10-eth0.network").c_str(), &st), 0);
  // The mask 07777 takes in the set-id and sticky bits too, so the mode must be exactly 0644.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(Files(), (std::vector<std::string>{"10-eth0.network", "30-eth1.network", "40-none.network"}));
  EXPECT_NE(Log().find("INFO: "), std::string::npos);
  EXPECT_NE(Log().find("Removing interface file:20-eth0.network"), std::string::npos);

  auto [list, err] = NewInterfaces();
  ASSERT_FALSE(err);
  // With the duplicate gone, one file claims eth0 and the map has a single answer. A name that no
  // file has gives an empty alias.
  auto m = NameToFileMap(list);
  EXPECT_EQ(m["eth0"], "10-eth0.network");
  EXPECT_EQ(AliasFromInterfaceName(list, "eth0"), "eth0");
  EXPECT_EQ(AliasFromInterfaceName(list, "eth7"), "");
}

TEST_F(NetworkdDir, CreateOrUpdateRefusesNamesAndValues) {
  struct Case {
    const char* what;
    Interface in;
    const char* message;  // empty: only that it fails
  };
  const std::vector<Case> cases = {
      {"no file name", {.Name = "eth0"}, "CreateOrUpdate interface requested, but filename was empty"},
      {"directory", {.Filename = "a/b.network"}, "New interface requested, but directory was included, filename:a/b.network"},
      {"parent", {.Filename = "../x.network"}, "New interface requested, but directory was included, filename:../x.network"},
      {"DNS line feed", {.Filename = "10-eth0.network", .DNS = "192.0.2.53\nAddress=10.0.0.1/8"},
       "Invalid DNS value for interface file 10-eth0.network:\"192.0.2.53\\nAddress=10.0.0.1/8\""},
      {"name with blank", {.Filename = "10-eth0.network", .Name = "eth0 eth1"}, ""},
      {"name glob", {.Filename = "10-eth0.network", .Name = "eth*"}, ""},
      {"quote", {.Filename = "10-eth0.network", .Domains = "a\"b"}, ""},
      {"backslash", {.Filename = "10-eth0.network", .Domains = "a\\b"}, ""},
      {"equals", {.Filename = "10-eth0.network", .DHCP = "yes=no"}, ""},
      {"address", {.Filename = "10-eth0.network", .Address = "192.0.2.300/24"}, ""},
      {"prefix", {.Filename = "10-eth0.network", .Address = "192.0.2.3/33"}, ""},
      {"gateway with prefix", {.Filename = "10-eth0.network", .Gateway = "192.0.2.1/24"}, ""},
      {"DNS not an address", {.Filename = "10-eth0.network", .DNS = "ns1.example.com"}, ""},
      {"MTU", {.Filename = "10-eth0.network", .MTUBytes = "9000 "}, ""},
  };
  for (const auto& c : cases) {
    Error err = c.in.CreateOrUpdate(runner_);
    ASSERT_TRUE(err) << c.what;
    if (*c.message) {
      EXPECT_EQ(err.Message(), c.message) << c.what;
    }
  }
  // Nothing was created by any case, so the checks come before the first write.
  EXPECT_TRUE(Files().empty());

  // The counterpart to the refusals: a dot in the name, two DNS servers split by a blank, the "~."
  // domain and IPv6 addresses must pass.
  Interface ok{.Filename = "10-eth0.network", .Name = "eth0.100", .DNS = "192.0.2.53 2001:db8::53",
               .Domains = "~. example.com", .Address = "2001:db8::10/64", .Gateway = "2001:db8::1",
               .MTUBytes = "1500"};
  EXPECT_FALSE(ok.CreateOrUpdate(runner_));
}

TEST_F(NetworkdDir, RewriteKeepsWhatTheRecordDoesNotModel) {
  Write("10-eth0.network",
        "# written by the installer\n"
        "[Match]\nName=eth0\nDriver=e1000\n\n"
        "[Network]\nDHCP=yes\nAddress=192.0.2.5/24\nLinkLocalAddressing=no\n\n"
        "[DHCPv4]\nRouteMetric=10\n\n"
        "[Route]\nGateway=192.0.2.1\n\n"
        "[Route]\nDestination=10.0.0.0/8\nGateway=192.0.2.254\n\n"
        "[Link]\nMTUBytes=1500\nRequiredForOnline=no\n");
  // DHCP is replaced where it stands. The old Address under [Network] and the [Route] holding just
  // a Gateway go, and the new values get sections of their own. The route with a Destination is
  // not the record's and keeps its gateway.
  Interface port{.Filename = "10-eth0.network", .Name = "eth0", .DHCP = "no", .Address = "192.0.2.6/24",
                 .Gateway = "192.0.2.2"};
  ASSERT_FALSE(port.CreateOrUpdate(runner_));
  EXPECT_EQ(Read("10-eth0.network"),
            "# written by the installer\n"
            "[Match]\nName=eth0\nDriver=e1000\n\n"
            "[Network]\nDHCP=no\nLinkLocalAddressing=no\n\n"
            "[DHCPv4]\nRouteMetric=10\n\n"
            "[Route]\nDestination=10.0.0.0/8\nGateway=192.0.2.254\n\n"
            "[Address]\nAddress=192.0.2.6/24\n\n"
            "[Route]\nGateway=192.0.2.2\n\n"
            "[Link]\nRequiredForOnline=no\n");
  // Read back, the record's own values win.
  auto [back, err] = BytesToInterface(Read("10-eth0.network"));
  ASSERT_FALSE(err);
  EXPECT_EQ(back->Gateway, "192.0.2.2");
  EXPECT_EQ(back->Address, "192.0.2.6/24");
  // The record leaves the MTU unset, so the old 1500 was removed, while RequiredForOnline in the
  // same section stayed.
  EXPECT_FALSE(back->MTUBytes.has_value());
}

TEST(ServiceRestart, ErrorTextIsTheCommandsErrorText) {
  testing::FakeTools tools;
  logx::ExecSource runner;
  Interface iface{.Name = "eth0"};
  tools.Add("systemctl", "", 0);
  EXPECT_FALSE(iface.ServiceRestart(runner));
  // The command restarts the whole service; the record's name plays no part in it.
  EXPECT_EQ(tools.Calls(), std::vector<std::string>{"systemctl restart systemd-networkd.service"});
  // The second Add replaces the first answer. The error carries the exit status 4, not the
  // "failed" written to standard error.
  tools.Add("systemctl", "echo failed >&2", 4);
  EXPECT_EQ(iface.ServiceRestart(runner).Message(), "exit status 4");
}

}  // namespace
}  // namespace veltrane::netx::networkd
