/*
 * Checks how the performance document is built from a ring of disk samples. The fixture writes a
 * fixed disk listing and points the process-wide source path at it; a test then runs DiskStatsPass
 * to put one record per disk into a ring, installs that ring with DoInit and builds the document
 * with New. Device type, source path and installed ring are global state, so they must be set
 * before New, and the fixture resets them after each test.
 */
#include "performance/performance.h"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "component/base/base.h"
#include "global/devicetype.h"
#include "libs/logx/circularlog.h"
#include "libs/logx/stats.h"
#include "medium/media.h"
#include "support/tempdir.h"
#include "volume/volume.h"

namespace veltrane::performance {
namespace {

constexpr const char* kDevice = "http://192.0.2.1:8080/Compute/Devices/C1/";

class PerformanceDoc : public ::testing::Test {
 protected:
  void SetUp() override {
    savedType_ = global::DeviceType;
    savedSource_ = logx::statsPaths.diskSource;
    global::DeviceType = global::DeviceComputeN;
    // Three disks, as the kernel lists them.
    logx::statsPaths.diskSource = dir_ / "diskstats";
    // The stream is a temporary, closed at the end of this statement, so the whole listing is in
    // the file before a pass reads it.
    std::ofstream(logx::statsPaths.diskSource) << "   8       0 sda 1 2 3 4 5 6 7 8 9 10 11\n"
                                                "   8      16 sdb 21 22 23 24 25 26 27 28 29 30 31\n"
                                                "   8      32 sdc 41 42 43 44 45 46 47 48 49 50 51\n";
  }
  void TearDown() override {
    global::DeviceType = savedType_;
    logx::statsPaths.diskSource = savedSource_;
    // Leaves no ring installed, so a later test cannot pick up samples from a ring whose temp
    // directory is gone.
    DoInit(nullptr, std::nullopt, std::nullopt);
  }
  static std::vector<std::string> Handles(const Performance& p) {
    std::vector<std::string> out;
    for (const auto& d : p.DiskStats) out.push_back(d.DeviceHandle);
    return out;
  }

  testing::TempDir dir_;
  global::DeviceTypeN savedType_;
  std::string savedSource_;
};

TEST_F(PerformanceDoc, NewestPassNewestFirstLinkedToItsOwners) {
  // Four slots: the second pass wraps, its records in slots 3, 0 and 1.
  const logx::CircularLog ring = logx::NewCircularLog(dir_ / "disk.bin", logx::DiskStats::kSize, 4);
  logx::DiskStatsPass(ring, logx::statsPaths.diskSource, 1000, false);
  logx::DiskStatsPass(ring, logx::statsPaths.diskSource, 2000, false);
  DoInit(nullptr, ring, std::nullopt);

  medium::Media media;
  auto drive = std::make_shared<medium::Medium>();
  drive->Base = std::make_shared<component::base::Base>();
  drive->Base->Self = std::string(kDevice) + "Media/D1/";
  drive->Base->ID = "D1";
  drive->DeviceHandle = "/dev/nvme0n1";
  // Only this alternate handle names a sampled disk; nvme0n1 is not in the listing, so the link
  // found for sdb shows that the second handle is matched too.
  drive->alternateHandle = "/dev/sdb";
  media.Members.push_back(drive);
  volume::Volumes volumes;
  auto vol = std::make_shared<volume::Volume>();
  vol->Base = std::make_shared<component::base::Base>();
  vol->Base->Self = std::string(kDevice) + "Volumes/ab_cd/";
  vol->DeviceHandle = "/dev/sdc";
  vol->UUID = "ab:cd";
  volumes.Members.push_back(vol);

  auto p = New(&media, nullptr, &volumes, kDevice, false);
  EXPECT_EQ(p->Self, std::string(kDevice) + "Performance/");
  // Slot 1 holds the last record written, so the order is sdc, sdb, sda, the reverse of the
  // listing. This asserts rather than expects because the lines below index all three entries.
  ASSERT_EQ(Handles(*p), (std::vector<std::string>{"/dev/sdc", "/dev/sdb", "/dev/sda"}));
  // The first pass's sdc record, stamped 1000, still sits in slot 2 and must not show up.
  for (const auto& d : p->DiskStats) EXPECT_EQ(d.UnixNano, 2000);
  EXPECT_EQ(p->DiskStats[1].Self, std::string(kDevice) + "Media/D1/");
  EXPECT_EQ(p->DiskStats[1].DeviceID, "D1");
  // 21 is the first counter after the name in sdb's row.
  EXPECT_EQ(p->DiskStats[1].ReadsComplete, 21u);
  EXPECT_EQ(p->DiskStats[0].Self, std::string(kDevice) + "Volumes/ab_cd/");
  EXPECT_EQ(p->DiskStats[0].DeviceID, "ab_cd");
  EXPECT_TRUE(p->DiskStats[2].Self.empty());
  EXPECT_TRUE(p->DiskStats[2].DeviceID.empty());

  // The links-only form keeps the link.
  p->LinksOnly();
  EXPECT_TRUE(p->DiskStats.empty());
  EXPECT_TRUE(p->Self.has_value());
}

TEST_F(PerformanceDoc, OnlyTheLinkWithoutUsableSamples) {
  const logx::CircularLog ring = logx::NewCircularLog(dir_ / "disk.bin", logx::DiskStats::kSize, 30);
  logx::DiskStatsPass(ring, logx::statsPaths.diskSource, 1000, false);
  struct Case {
    const char* what;
    global::DeviceTypeN type;
    bool withRing, filter;
  } cases[] = {
      {"no ring", global::DeviceComputeN, false, false},
      {"filtered", global::DeviceComputeN, true, true},
      {"memory appliance", global::DeviceMemoryN, true, false},
  };
  // Each row differs from the working setup at the end of the test in one condition only, so an
  // empty list can be put down to that condition.
  for (const Case& c : cases) {
    global::DeviceType = c.type;
    DoInit(nullptr, c.withRing ? std::optional(ring) : std::nullopt, std::nullopt);
    auto p = New(nullptr, nullptr, nullptr, kDevice, c.filter);
    EXPECT_EQ(p->Self, std::string(kDevice) + "Performance/") << c.what;
    EXPECT_TRUE(p->DiskStats.empty()) << c.what;
  }
  // With the ring and no filter the one pass is there.
  global::DeviceType = global::DeviceComputeN;
  DoInit(nullptr, ring, std::nullopt);
  EXPECT_EQ(Handles(*New(nullptr, nullptr, nullptr, kDevice, false)),
            (std::vector<std::string>{"/dev/sdc", "/dev/sdb", "/dev/sda"}));
}

}  // namespace
}  // namespace veltrane::performance
