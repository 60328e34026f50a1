/*
 * Checks the bandwidth, traffic and version queries for a SONiC switch against fake redis-dump,
 * portstat and show commands. GetPerformance writes a text file at logx::statsPaths.netSource, and
 * the logx sampler turns that file into ring records; one test runs both in turn, so writer and
 * reader must agree on the line format. The fixture moves that global path into a temporary
 * directory and restores it afterwards. The other tests cover failing commands and unusable
 * answers, after which earlier data must still stand.
 */
#include "libs/osx/switchstats.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "libs/logx/circularlog.h"
#include "libs/logx/stats.h"
#include "libs/osx/hostfacts.h"
#include "support/faketools.h"
#include "support/paths.h"
#include "support/tempdir.h"

namespace veltrane::osx {
namespace switchstats_test {
namespace {

using testing::ReadFile;

const std::string kFixtures = std::string(VELTRANE_SOURCE_DIR) + "/tests/fixtures/osx";

// redis-dump answers from the fixtures by key; portstat by port.
class Switch : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fourth argument is the key, as in "-d 4 -k KEY -y". The quoted patterns match their
    // asterisk literally, so the key must arrive unexpanded, and an unknown key fails with 3.
    // QUEUE_MAP lets a test replace the queue map alone.
    tools_.Add("redis-dump", R"(f=')" + kFixtures + R"('
case "$4" in
  'PORT|Ethernet*') cat "$f/redis-ports.json" ;;
  COUNTERS_PORT_NAME_MAP) cat "$f/redis-counters-port-name-map.json" ;;
  COUNTERS_QUEUE_NAME_MAP) cat "${QUEUE_MAP:-$f/redis-counters-queue-name-map.json}" ;;
  'COUNTERS:oid:0x15*') cat "$f/redis-counters.json" ;;
  *) exit 3 ;;
esac)");
    tools_.Add("portstat", R"(
case "$4" in
  Ethernet0) cat ')" + kFixtures + R"(/portstat-Ethernet0.json' ;;
  *) echo '{}' ;;
esac)");
    savedSource_ = logx::statsPaths.netSource;
    // The proc directory is not created here, because the first write has to do that.
    logx::statsPaths.netSource = dir_ / "proc/netstats";
    savedFacts_ = host_.GetOSFacts();
  }
  void TearDown() override {
    logx::statsPaths.netSource = savedSource_;
    host_.SetOSFacts(savedFacts_);
    // Cleared here as well, since a failed assertion could skip the test's own unsetenv and pass
    // the map on to later tests.
    unsetenv("QUEUE_MAP");
  }

  testing::TempDir dir_;
  testing::FakeTools tools_;
  logx::ExecSource runner_;
  std::string savedSource_;
  OSFacts savedFacts_;
  HostFacts host_;
};

TEST_F(Switch, BandwidthTotalsPortsAndTheirLoad) {
  // Ethernet0 100 Gb/s at 10 % in and 30 % out; Ethernet4 not in portstat's answer.
  EXPECT_EQ(GetBandwidth(runner_), std::make_pair(int64_t{200'000'000'000}, int64_t{180'000'000'000}));
  EXPECT_EQ(tools_.Calls(), (std::vector<std::string>{"redis-dump -d 4 -k PORT|Ethernet* -y",
                                                       "portstat -r -j -i Ethernet0", "portstat -r -j -i Ethernet4"}));

  // Covers two ways of having no figures: an empty object for Ethernet0 and a failed command for
  // Ethernet4. The second number is then 0 and not the total, while the first still comes from the
  // port table.
  tools_.Add("portstat", "case \"$4\" in Ethernet0) echo '{}';; *) exit 1;; esac");
  EXPECT_EQ(GetBandwidth(runner_), std::make_pair(int64_t{200'000'000'000}, int64_t{0}));

  // Without the port table there are no ports to add up, so both numbers are 0.
  tools_.Add("redis-dump", "", 1);
  EXPECT_EQ(GetBandwidth(runner_), std::make_pair(int64_t{0}, int64_t{0}));
}

TEST_F(Switch, PerformanceWritesFifteenFieldLinesTheSamplerReads) {
  // Makes sure that the directory found later was created by GetPerformance.
  ASSERT_FALSE(std::filesystem::exists(dir_ / "proc"));
  ASSERT_TRUE(GetPerformance(runner_));
  // Ports in byte order; Ethernet4 has its own queues, not Ethernet40's;
  // Ethernet8 has none and its line keeps empty fields.
  EXPECT_EQ(ReadFile(dir_ / "proc/netstats"),
            "0 0 Ethernet0 10 1000 0 1 0 0 20 2000 0 2 0 0\n"
            "0 1 Ethernet4 40 4000 0 4 0 0 47 4700 0 7 0 0\n"
            "0 2 Ethernet40 400 40000 0 40 0 0 470 47000 0 47 0 0\n"
            "0 3 Ethernet8   0  0 0   0  0 0\n");

  auto ring = logx::NewCircularLog(dir_ / "net.bin", logx::NetStats::kSize, 8);
  logx::NetStatsPass(ring, logx::statsPaths.netSource, 5, false);
  // The file has four lines; the one for Ethernet8, with its empty fields, gives no record. Slots
  // count from 0, so three records end in slot 2.
  EXPECT_EQ(ring.LastEntry().first, 2u);  // three records, the last in slot 2
  // Slot 1 is the second line, "0 1 Ethernet4 40 4000 0 4 0 0 47 4700 0 7 0 0": index, name, then
  // packets, bytes and drops received, and the same three sent, with zeros between them.
  auto e4 = logx::ReadNetStatsLog(ring, 1).first;
  EXPECT_EQ(e4.DeviceHandle, "Ethernet4");
  EXPECT_EQ(e4.BusMin, 1);
  EXPECT_EQ(e4.ReceivePacketsTransferred, 40u);
  EXPECT_EQ(e4.ReceiveBytesTransferred, 4000u);
  EXPECT_EQ(e4.ReceiveDropped, 4u);
  EXPECT_EQ(e4.TransmitPacketsTransferred, 47u);
  EXPECT_EQ(e4.TransmitBytesTransferred, 4700u);
  EXPECT_EQ(e4.TransmitDropped, 7u);
}

TEST_F(Switch, PerformanceLeavesTheFileWhenAReadFails) {
  std::filesystem::create_directories(dir_ / "proc");
  std::ofstream(dir_ / "proc/netstats") << "old\n";
  std::ofstream(dir_ / "empty.json") << "{}\n";
  // The command succeeds here but its map is empty, which must count as a failed read just like
  // the exit status 1 further down.
  setenv("QUEUE_MAP", (dir_ / "empty.json").c_str(), 1);
  EXPECT_FALSE(GetPerformance(runner_));
  unsetenv("QUEUE_MAP");
  tools_.Add("redis-dump", "", 1);
  EXPECT_FALSE(GetPerformance(runner_));
  // The old text survives both failures, so the file may be replaced only once the reads have
  // succeeded.
  EXPECT_EQ(ReadFile(dir_ / "proc/netstats"), "old\n");

}

TEST_F(Switch, PerformanceFailsCleanlyWhenTheFileCannotBeWritten) {
  // A regular file in the directory's place makes the write fail even for root, whom permission
  // bits would not stop.
  std::ofstream(dir_ / "blocker") << "a file where the directory should be\n";
  logx::statsPaths.netSource = dir_ / "blocker/netstats";
  EXPECT_FALSE(GetPerformance(runner_));
}

TEST_F(Switch, SonicVersionReplacesOperatingSystemFacts) {
  host_.SetOSFacts({.OSName = "Linux", .OSVersion = "Debian GNU/Linux 11 (bullseye) 5.10.0", .OSDescription = ""});
  // The software version line is the one used: "SONiC.master.130-0c1ef2a1" is cut to
  // "130-0c1ef2a1" and gets "SONiC " in front. The OS version 11 is not taken.
  tools_.Add("show", "echo 'SONiC Software Version: SONiC.master.130-0c1ef2a1'; echo 'SONiC OS Version: 11'; "
                     "echo 'Distribution: Debian 11.6'");
  GetSonicOS(runner_, host_);
  OSFacts f = host_.GetOSFacts();
  EXPECT_EQ(f.OSName, "SONiC");
  EXPECT_EQ(f.OSVersion, "SONiC 130-0c1ef2a1");
  EXPECT_EQ(f.OSDescription, "SONiC: Software for Open Networking in the Cloud - Network Switch OS");

  // A failed command, a version without dots and a line without a colon must each leave the facts
  // as they were.
  for (const char* broken : {"exit 1", "echo 'SONiC Software Version: unknown'", "echo 'SONiC without a colon'"}) {
    host_.SetOSFacts({.OSName = "Linux", .OSVersion = "v", .OSDescription = ""});
    tools_.Add("show", broken);
    GetSonicOS(runner_, host_);
    EXPECT_EQ(host_.GetOSFacts().OSName, "Linux") << broken;
  }
}

}  // namespace
}  // namespace switchstats_test
}  // namespace veltrane::osx
