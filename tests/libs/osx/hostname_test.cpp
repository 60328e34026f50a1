#include "libs/osx/hostname.h"

#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "libs/logx/log.h"
#include "libs/osx/power.h"
#include "support/faketools.h"
#include "support/namespaces.h"
#include "support/tempdir.h"

namespace veltrane::osx {
namespace hostname_test {
namespace {

using testing::ReadFile;
using testing::Sh;

// The kernel answers for the caller's UTS namespace, so this gives the changed name inside the
// lambda and the machine's own after it. Passing one byte less than the zeroed buffer keeps the
// text terminated even when a long name is cut.
std::string Hostname() {
  char buf[256] = {};
  gethostname(buf, sizeof buf - 1);
  return buf;
}

// Labels may have 63 characters, so two of them joined by a dot pass, while 64 fail even in the
// middle of a name. Dash and dot are allowed inside a name but not first. The row ending in a
// newline catches a pattern whose end anchor would let one through.
TEST(ValidateHostname, Rules) {
  const std::string label63(63, 'a'), label64(64, 'b');
  struct Case {
    std::string name;
    std::string message;  // empty: valid
  } cases[] = {
      {"db2", ""},
      {"db2.example.com", ""},
      {label63 + "." + label63, ""},
      {"", "hostname is empty. \n"},
      {"-db", "hostname started with invalid character, requested hostname:-db"},
      {".db", "hostname started with invalid character, requested hostname:.db"},
      {"db_2", "hostname included characters other than:[^a-zA-Z0-9-\\.], requested hostname:db_2"},
      {"db 2", "hostname included characters other than:[^a-zA-Z0-9-\\.], requested hostname:db 2"},
      {"db\n", "hostname included characters other than:[^a-zA-Z0-9-\\.], requested hostname:db\n"},
      {"a." + label64 + ".c", "hostname segment too long:" + label64 + ", requested hostname:a." + label64 + ".c"},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidateHostname(c.name).Message(), c.message) << c.name;
}

// A shell line that puts, in the current mount namespace, a tmpfs over /etc
// whose entries link to the real ones, so that files made beside /etc/hosts
// never reach the machine's /etc. /etc/hosts and /etc/hostname are left as
// empty files to bind-mount over.
std::string PrivateEtc(const testing::TempDir& dir) {
  // The bind mount keeps the real /etc reachable after the tmpfs covers it. The second pattern
  // adds the dot files, and the -e test drops a pattern that matched nothing. Because the steps
  // are chained with &&, rm is not reached when a mount fails; otherwise it removes links on the
  // tmpfs, not the files behind them.
  const std::string orig = dir / "etc";
  return "mkdir '" + orig + "' && mount --bind /etc '" + orig + "' && mount -t tmpfs tmpfs /etc && "
         "{ for f in '" + orig + "'/* '" + orig + "'/.[!.]*; do [ ! -e \"$f\" ] || ln -s \"$f\" /etc/; done; } && "
         "[ -L /etc/hosts ] && rm /etc/hosts /etc/hostname && touch /etc/hosts /etc/hostname";
}

// In UTS, mount and network namespaces of its own, with /etc/hostname and
// /etc/hosts bind-mounted from temporary files as in a container.
TEST(SetOSHostname, ChangesRunningNameAndFilesInOwnNamespaces) {
  testing::TempDir dir;
  const std::string hosts = dir / "hosts", hostname = dir / "hostname";
  // db1 stands here as a label of a longer name and as a name of its own, both to be replaced.
  // db1-bmc, db10 and db1x merely contain it and must stay, as must the comments, the tab and the
  // double blank.
  std::ofstream(hosts) << "127.0.0.1\tlocalhost\n"
                          "127.0.1.1 db1.lab.example db1 db1-bmc\n"
                          "10.0.0.1 db1 db1  # db1 is the database\n"
                          "10.0.0.10 db10 db1x.example.com\n"
                          "# db1 retired\n";
  std::ofstream(hostname) << "db1\n";
  logx::ExecSource runner;

  Error changed, refused, unwritable;
  std::string nameAfter, nameAfterFailure, viaRunner, reverse;
  // Stays -1 until the shell has run, so 0 means that the preparation succeeded.
  int rc = -1;
  bool made = testing::InOwnNamespaces(CLONE_NEWUTS | CLONE_NEWNS | CLONE_NEWNET, [&] {
    // PrivateEtc has to come before the two bind mounts, since it makes the empty files they
    // cover. A new network namespace starts with lo down.
    rc = Sh("ip link set lo up && hostname db1 && " + PrivateEtc(dir) + " && mount --bind '" + hosts +
            "' /etc/hosts && mount --bind '" + hostname + "' /etc/hostname");
    // Without the private /etc the calls below would work on the machine's own files.
    if (rc != 0) return;
    viaRunner = OSHostname(runner);
    changed = SetOSHostname(runner, "db2");
    nameAfter = Hostname();
    // Asked after the change, so the answer has to come from the rewritten hosts file.
    reverse = LookupHostNameFromIPAddress("10.0.0.1");
    // The underscore fails validation, and db2 has to stay in place.
    refused = SetOSHostname(runner, "db_3");
    // /etc/hostname read-only: the running name goes back.
    Sh("mount -o remount,bind,ro /etc/hostname");
    unwritable = SetOSHostname(runner, "db4");
    nameAfterFailure = Hostname();
  });
  if (!made) GTEST_SKIP() << "cannot make namespaces";
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(viaRunner, "db1");
  EXPECT_FALSE(changed) << changed.Message();
  EXPECT_EQ(nameAfter, "db2");
  EXPECT_EQ(ReadFile(hostname), "db2\n");
  EXPECT_EQ(ReadFile(hosts),
            "127.0.0.1\tlocalhost\n"
            "127.0.1.1 db2.lab.example db2 db1-bmc\n"
            "10.0.0.1 db2 db2  # db1 is the database\n"
            "10.0.0.10 db10 db1x.example.com\n"
            "# db1 retired\n");
  EXPECT_EQ(reverse, "db2");
  EXPECT_TRUE(refused);
  EXPECT_TRUE(unwritable);
  // Going back means db2, the name in force before the failed change, not the db1 of the start.
  EXPECT_EQ(nameAfterFailure, "db2");
  EXPECT_EQ(ReadFile(hostname), "db2\n");
  EXPECT_NE(Hostname(), "db2");  // the machine's own name never changed
}

TEST(FindIP, FiltersAndDeduplicatesAddressesOfOwnNamespace) {
  std::vector<std::string> all, v4, ofVa, defaults, none;
  Error allErr, noneErr, badErr;
  int rc = -1;
  bool made = testing::InOwnNamespaces(CLONE_NEWNET, [&] {
    // A veth pair gives two interfaces without hardware. Both ends stay down, so no fe80::
    // addresses join the exact list checked below, and nodad makes fd00::1 usable without
    // duplicate address detection.
    rc = Sh("ip link set lo up && ip link add va type veth peer name vb && "
            "ip addr add 10.9.0.1/24 dev va && ip addr add fd00::1/64 dev va nodad && "
            "ip addr add 10.9.0.2/24 dev vb && ip addr add 10.9.0.99/32 dev va && "
            "ip addr add 10.9.0.99/32 dev vb");
    if (rc != 0) return;
    std::tie(all, allErr) = FindIP("", "");
    v4 = FindIP("^10\\.", "").first;
    ofVa = FindIP("", "^va$").first;
    // Patterns that match any address and any interface must give the same list as empty ones.
    defaults = FindIP("[a-fA-F0-9:\\.]*", ".*").first;
    std::tie(none, noneErr) = FindIP("^192\\.", "");
    // An unclosed group is no valid pattern and has to come back as an Error, not as an exception
    // out of the lambda.
    badErr = FindIP("(", "").second;
  });
  if (!made) GTEST_SKIP() << "cannot make a network namespace";
  ASSERT_EQ(rc, 0);
  ASSERT_FALSE(allErr);
  ASSERT_FALSE(all.empty());
  // Loopback has to come first; the order of the others is left open, hence the sorted
  // comparisons.
  EXPECT_EQ(all[0], "127.0.0.1");
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  // 10.9.0.99 stands on both interfaces and is listed once.
  EXPECT_EQ(sorted(all), (std::vector<std::string>{"10.9.0.1", "10.9.0.2", "10.9.0.99", "127.0.0.1", "::1", "fd00::1"}));
  EXPECT_EQ(sorted(v4), (std::vector<std::string>{"10.9.0.1", "10.9.0.2", "10.9.0.99"}));
  EXPECT_EQ(std::count(ofVa.begin(), ofVa.end(), "10.9.0.2"), 0);
  EXPECT_EQ(std::count(ofVa.begin(), ofVa.end(), "fd00::1"), 1);
  EXPECT_EQ(sorted(defaults), sorted(all));
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(noneErr.Message(), "No valid IP address found for host matching:^192\\. ");
  EXPECT_TRUE(badErr);
}

TEST(LookupIPAddressFromHostname, SecondAddressLineOfNslookup) {
  testing::FakeTools tools;
  tools.Add("nslookup",
            "printf 'Server:\\t\\t127.0.0.53\\nAddress:\\t127.0.0.53#53\\n\\nNon-authoritative answer:\\n"
            "Name:\\tdb2.example.com\\nAddress: 192.0.2.7\\nName:\\tdb2.example.com\\nAddress: 2001:db8::7\\n\\n'");
  logx::ExecSource runner;
  EXPECT_EQ(LookupIPAddressFromHostname(runner, "db2.example.com"), "192.0.2.7");
  EXPECT_EQ(LookupIPAddressFromHostname(runner, "db2; touch /tmp/x"), "");
  EXPECT_EQ(LookupIPAddressFromHostname(runner, "$(id)"), "");
  // Three lookups but one recorded call: names with shell characters are turned away before
  // nslookup runs.
  EXPECT_EQ(tools.Calls(), std::vector<std::string>{"nslookup db2.example.com"});
  tools.Add("nslookup", "echo ';; connection timed out'", 1);
  // awk ends the pipe: nslookup's own failure shows as an empty answer.
  EXPECT_EQ(LookupIPAddressFromHostname(runner, "db3"), "");
}

TEST(LookupHostNameFromIPAddress, NotAnAddress) {
  EXPECT_EQ(LookupHostNameFromIPAddress("not-an-address"), "");
}

TEST(Shutdown, CommandLineAndScheduleOnEitherStream) {
  testing::FakeTools tools;
  logx::ExecSource runner;
  // systemd announces the schedule on standard error.
  tools.Add("shutdown", "echo \"Shutdown scheduled for Mon 2025-01-06 10:05:00 UTC, use 'shutdown -c' to cancel.\" >&2");
  // An Error tests true when something failed, so EXPECT_FALSE means success. A delay of 0 leaves
  // the time argument out: the two calls become "shutdown -r 5" and "shutdown -P".
  EXPECT_FALSE(Shutdown(runner, true, 5));
  EXPECT_FALSE(Shutdown(runner, false, 0));
  EXPECT_EQ(tools.Calls(), (std::vector<std::string>{"shutdown -r 5", "shutdown -P"}));

  // The announcement now comes on standard output and in capitals, and has to count all the same.
  tools.Add("shutdown", "echo 'Reboot SCHEDULED'");
  EXPECT_FALSE(Shutdown(runner, true, 0));

  // Status 0 without an announcement counts as a failure.
  tools.Add("shutdown", "");
  Error quiet = Shutdown(runner, true, 0);
  ASSERT_TRUE(quiet);
  EXPECT_EQ(quiet.Message(), "shutdown did not report a schedule");

  // With a failing status the message joins that status and the text from standard error.
  tools.Add("shutdown", "echo 'Failed to talk to init daemon.' >&2", 1);
  Error failed = Shutdown(runner, false, 2);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed.Message(), "exit status 1: Failed to talk to init daemon.");
}

}  // namespace
}  // namespace hostname_test
}  // namespace veltrane::osx
