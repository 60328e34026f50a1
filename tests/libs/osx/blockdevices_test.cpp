#include "libs/osx/blockdevices.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "libs/logx/log.h"
#include "support/process.h"
#include "support/faketools.h"
#include "support/tempdir.h"

namespace veltrane::osx {
namespace blockdevices_test {
namespace {

using testing::ReadFile;

class BlockDevicesTest : public ::testing::Test {
 protected:
  // Debug level lets warnings reach the file as well as errors; a check that no WARNING was logged
  // would otherwise prove nothing.
  void SetUp() override { logx::SetLogging(dir_ / "log", "debug", 1 << 30); }
  // TearDown runs before dir_ is destroyed, so by then the logger no longer names a file in it.
  void TearDown() override { logx::SetLogging("", "error", 1 << 30); }
  std::string Log() const { return ReadFile(dir_ / "log"); }

  testing::TempDir dir_;
  logx::ExecSource runner_;
};

// A file system smaller than its partition sets the capacity, and used space is taken off: 100 -
// 40 = 60. With FSSIZE 200 on a partition of 120 the partition's size stands, and 130 used still
// leaves 120, not a negative number. An empty SIZE gives 0 silently, while an empty ROTA is logged
// and gives true.
TEST_F(BlockDevicesTest, ParsesLines) {
  struct Case {
    const char* line;
    const char* name;
    int64_t capacity;
    int64_t remaining;
    bool rota;
    const char* error;  // logged at error level, "" = nothing
  };
  const Case cases[] = {
      {R"(NAME="sda" MOUNTPOINT="" SIZE="120" UUID="" FSTYPE="" ROTA="1" FSSIZE="" FSUSED="")", "/dev/sda", 120, 120,
       true, ""},
      // The file system is smaller than the partition that holds it.
      {R"(NAME="sda1" MOUNTPOINT="/data" SIZE="120" UUID="u1" FSTYPE="ext4" ROTA="0" FSSIZE="100" FSUSED="40")",
       "/dev/sda1", 100, 60, false, ""},
      {R"(NAME="sda2" MOUNTPOINT="/x" SIZE="120" UUID="u2" FSTYPE="xfs" ROTA="0" FSSIZE="200" FSUSED="130")",
       "/dev/sda2", 120, 120, false, ""},
      {R"(NAME="sda3" MOUNTPOINT="" SIZE="120" UUID="" FSTYPE="" ROTA="0" FSSIZE="0" FSUSED="-5")", "/dev/sda3", 120,
       120, false, ""},
      {R"(NAME="sda4" MOUNTPOINT="" SIZE="120" UUID="" FSTYPE="" ROTA="0" FSUSED="lots")", "/dev/sda4", 120, 120,
       false, ""},
      {R"(NAME="/DEV/mapper/vg-root" MOUNTPOINT="" SIZE="" UUID="" FSTYPE="" ROTA="0")", "/DEV/mapper/vg-root", 0, 0,
       false, ""},
      {R"(NAME="sdb" MOUNTPOINT="" SIZE="12abc" UUID="" FSTYPE="" ROTA="1" FSSIZE="10" FSUSED="1")", "/dev/sdb", 0, 0,
       true, "Error in BlockDevices getting SIZE, field value:12abc, err:parsing \"12abc\": invalid syntax"},
      {R"(NAME="sdc" MOUNTPOINT="" SIZE="10" UUID="" FSTYPE="" ROTA="")", "/dev/sdc", 10, 10, true,
       "Error in BlockDevices getting ROTA, field value:, err:parsing \"\": invalid syntax"},
      // A value holding "=" ends there; a later key replaces an earlier one.
      {R"(NAME="sdd" MOUNTPOINT="/m" SIZE="1" SIZE="10" UUID="ab=cd" FSTYPE="vfat" ROTA="0")", "/dev/sdd", 10, 10,
       false, ""},
      // Text outside the pairs, a key run into lower case, an empty key and
      // a value that never closes: only whole pairs count.
      {R"(junk SIZE=7 lowNAME="sde" MOUNTPOINT="" UUID="" FSTYPE="" ROTA="0" ="x" SIZE="9)", "/dev/sde", 0, 0, false,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // An ERROR left by an earlier row would fail the rows that expect none, so the file is removed
    // and logging is set up anew for each row.
    std::filesystem::remove(dir_ / "log");
    logx::SetLogging(dir_ / "log", "debug", 1 << 30);
    auto devs = ParseBlockDevices(c.line);
    ASSERT_EQ(devs.size(), 1u);
    EXPECT_EQ(devs[0].Name, c.name);
    EXPECT_EQ(devs[0].Capacity, c.capacity);
    EXPECT_EQ(devs[0].RemainingCapacity, c.remaining);
    EXPECT_EQ(devs[0].Rota, c.rota);
    if (*c.error)
      EXPECT_NE(Log().find(c.error), std::string::npos) << Log();
    else
      EXPECT_EQ(Log().find("ERROR"), std::string::npos) << Log();
  }
  // The indexes used from here on are positions in the table: 1 is the sda1 line, 8 the sdd line.
  // A row inserted above them would move these checks to another line.
  auto d = ParseBlockDevices(cases[1].line)[0];
  EXPECT_EQ(d.MountPoint, "/data");
  EXPECT_EQ(d.UUID, "u1");
  EXPECT_EQ(d.FsType, "ext4");
  EXPECT_EQ(ParseBlockDevices(cases[8].line)[0].UUID, "ab");
}

// A key with an empty value counts as present, a missing key does not: sda lacks FSTYPE and sdc
// lacks MOUNTPOINT, so sdb alone is returned. The log must hold two complaints, which shows that
// the blank lines are passed over without one.
TEST_F(BlockDevicesTest, LinesWithoutTheNeededKeysAreLeftOut) {
  auto devs = ParseBlockDevices(
      "\n"
      R"(NAME="sda" MOUNTPOINT="" SIZE="1" UUID="" ROTA="0")"
      "\n\n"
      R"(NAME="sdb" MOUNTPOINT="" SIZE="2" UUID="" FSTYPE="" ROTA="0")"
      "\n"
      R"(NAME="sdc" SIZE="3" UUID="" FSTYPE="" ROTA="0")"
      "\n");
  ASSERT_EQ(devs.size(), 1u);
  EXPECT_EQ(devs[0].Name, "/dev/sdb");
  const std::string log = Log();
  std::size_t n = 0;
  // Each search resumes one character past the last hit; the assignment in the condition keeps
  // that position for the increment.
  for (std::size_t at = 0; (at = log.find("BlockDevices did not find expected fields in map.", at)) != std::string::npos;
       ++at)
    ++n;
  EXPECT_EQ(n, 2u) << log;
}

TEST_F(BlockDevicesTest, OlderLsblkWithoutFileSystemSizes) {
  testing::FakeTools tools;
  tools.Add("lsblk", R"(case "$2" in *fssize*) echo "lsblk: unknown column: fssize" >&2; exit 1;; esac
echo 'NAME="sda" MOUNTPOINT="" SIZE="4000" UUID="" FSTYPE="" ROTA="1"'
echo 'NAME="sda1" MOUNTPOINT="/" SIZE="3000" UUID="u" FSTYPE="ext4" ROTA="1"')");
  auto devs = BlockDevices(runner_);
  ASSERT_EQ(devs.size(), 2u);
  EXPECT_EQ(devs[1].Name, "/dev/sda1");
  EXPECT_EQ(devs[1].Capacity, 3000);
  // Without file system sizes nothing is known to be used, so the whole 3000 remains.
  EXPECT_EQ(devs[1].RemainingCapacity, 3000);
  EXPECT_EQ(tools.Calls(), (std::vector<std::string>{"lsblk -abPo name,mountpoint,size,uuid,fstype,rota,fssize,fsused",
                                                      "lsblk -abPo name,mountpoint,size,uuid,fstype,rota"}));
  // The refused first form is no cause for a warning as long as the second one works.
  EXPECT_EQ(Log().find("WARNING"), std::string::npos);

  // Both forms fail: nothing, and the warning carries the second failure.
  tools.Add("lsblk", R"(case "$2" in *fssize*) exit 1;; esac; exit 32)");
  EXPECT_TRUE(BlockDevices(runner_).empty());
  EXPECT_NE(Log().find("BlockDevices returned an error:exit status 32"), std::string::npos) << Log();
  // Empty output counts as failure too.
  tools.Add("lsblk", "exit 0");
  EXPECT_TRUE(BlockDevices(runner_).empty());
}

// The last clean listing's devices are kept: a changed listing is parsed
// anew, and one with errors logs them on every call.
TEST_F(BlockDevicesTest, KeptParseFollowsTheListing) {
  testing::FakeTools tools;
  tools.Add("lsblk", R"(echo 'NAME="sda" MOUNTPOINT="" SIZE="4000" UUID="" FSTYPE="" ROTA="1" FSSIZE="" FSUSED=""')");
  ASSERT_EQ(BlockDevices(runner_).size(), 1u);
  auto again = BlockDevices(runner_);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].Capacity, 4000);

  // A stale result would still have one device. For sdb the file system's 60 replaces the
  // partition's 80, and 10 used leave 50.
  tools.Add("lsblk", R"(echo 'NAME="sda" MOUNTPOINT="" SIZE="4000" UUID="" FSTYPE="" ROTA="1" FSSIZE="" FSUSED=""'
echo 'NAME="sdb" MOUNTPOINT="/b" SIZE="80" UUID="u" FSTYPE="xfs" ROTA="0" FSSIZE="60" FSUSED="10"')");
  auto two = BlockDevices(runner_);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1].Name, "/dev/sdb");
  EXPECT_EQ(two[1].RemainingCapacity, 50);

  // SIZE="x" still yields a device but logs an error, so this result must not be kept: if it were,
  // the second call would return it silently.
  tools.Add("lsblk", R"(echo 'NAME="sdc" MOUNTPOINT="" SIZE="x" UUID="" FSTYPE="" ROTA="1"')");
  for (int i = 0; i < 2; ++i) EXPECT_EQ(BlockDevices(runner_).size(), 1u);
  const std::string log = Log();
  const std::string_view error = "Error in BlockDevices getting SIZE, field value:x";
  const size_t first = log.find(error);
  ASSERT_NE(first, std::string::npos) << log;
  // The second hit stands for the second call's own entry.
  EXPECT_NE(log.find(error, first + 1), std::string::npos) << log;
}

// Detaches the loop device at the end of the test.
struct LoopDevice {
  // Empty until a device is attached, which makes the destructor do nothing.
  std::string path;
  ~LoopDevice() {
    if (!path.empty()) testing::RunProgram({"/usr/sbin/losetup", "-d", path});
  }
};

// The machine's own lsblk, with a loop device of a known size when one can
// be attached.
TEST_F(BlockDevicesTest, RealLsblk) {
  if (!std::filesystem::exists("/usr/bin/lsblk")) GTEST_SKIP() << "no lsblk";
  LoopDevice loop;
  const std::string image = dir_ / "disk.img";
  std::ofstream(image).close();
  // 3 << 20 is 3 * 1048576 = 3145728 bytes, the capacity expected of the loop device.
  std::filesystem::resize_file(image, 3 << 20);
  if (std::filesystem::exists("/usr/sbin/losetup")) {
    // Picks the first unused loop device, attaches the image and prints the device's path, which
    // is kept without its newline. When attaching is refused, path stays empty and there is
    // nothing to detach.
    auto r = testing::RunProgram({"/usr/sbin/losetup", "-f", "--show", image});
    if (r.exitCode == 0) loop.path = r.out.substr(0, r.out.find('\n'));
  }

  auto devs = BlockDevices(runner_);
  for (const auto& d : devs) EXPECT_NE(d.Name.find("/dev/"), std::string::npos) << d.Name;
  if (loop.path.empty()) {
    std::cout << "no loop device could be attached; checked the listed devices only\n";
    return;
  }
  auto it = std::find_if(devs.begin(), devs.end(), [&](const BlockDevice& d) { return d.Name == loop.path; });
  ASSERT_NE(it, devs.end()) << loop.path;
  EXPECT_EQ(it->Capacity, 3 << 20);
  // The image holds no file system, so no used space is taken off.
  EXPECT_EQ(it->RemainingCapacity, 3 << 20);
  EXPECT_EQ(it->MountPoint, "");
}

}  // namespace
}  // namespace blockdevices_test
}  // namespace veltrane::osx
