#include "libs/das/das.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "libs/enclosure/inventory_host.h"

namespace veltrane::das {
namespace {

std::vector<std::string> Handles(const scsi::Devices& d) {
  std::vector<std::string> h;
  for (const auto& dev : d) h.push_back(dev->DeviceHandle);
  return h;
}
std::vector<std::string> Handles(const nvme::Devices& d) {
  std::vector<std::string> h;
  for (const auto& dev : d.List) h.push_back(dev->DeviceHandle);
  return h;
}

TEST(Das, DrivesWithoutEndpointsAndTheirPathsMerged) {
  testing::InventoryHost host;
  auto das = New(host.runner);
  // Neither the NVMe management endpoint nor the enclosure-services device;
  // the drives in the enclosure's slots stay.
  EXPECT_EQ(Handles(das->AttachedNvmeDevices), (std::vector<std::string>{"/dev/nvme1", "/dev/nvme2"}));
  EXPECT_EQ(Handles(das->AttachedSCSIDevices), (std::vector<std::string>{"/dev/sg1", "/dev/sg2", "/dev/sg3"}));
  for (const auto& d : das->AttachedSCSIDevices) {
    ASSERT_TRUE(d->StandardInquiry);
    EXPECT_NE(d->SerialNumber(), "") << d->DeviceHandle;
  }
  EXPECT_EQ(das->AttachedSCSIDevices[0]->ID(), "5000c50000aa0001");
  EXPECT_EQ(das->AttachedNvmeDevices.List[0]->ID(), "NVMEDRIVE01");

  // The two handles of the SAS drive become one entry, the first.
  das->ConsolidateDuplicates();
  EXPECT_EQ(Handles(das->AttachedSCSIDevices), (std::vector<std::string>{"/dev/sg1", "/dev/sg3"}));
  EXPECT_EQ(das->AttachedNvmeDevices.List.size(), 2u);
}

// The host's drives are kept between requests, never past a renewal of the
// device identity reads (a minute at most, a firmware job's end).
TEST(Das, KeptDrivesAreRenewed) {
  testing::InventoryHost host;
  auto reads = [&] {
    host.tools.ClearCalls();
    ReadDrivesAhead(host.runner);
    return host.Calls().size();
  };
  // The renewal goes by a clock of the test's: only the test moves it.
  std::chrono::milliseconds now{1000};
  logx::SetDeviceIdentityClock(now);
  logx::SetDeviceIdentityRenewal(std::chrono::milliseconds(1500));
  logx::RenewDeviceIdentities();
  EXPECT_GT(reads(), 0u);
  logx::SetDeviceIdentityClock(now += std::chrono::milliseconds(1499));
  EXPECT_EQ(reads(), 0u) << "kept";
  logx::RenewDeviceIdentities();
  {
    // The doorbell's read of kept facts keeps nothing for the others (a
    // scope of its own number: the host's node watch stays untouched).
    logx::KeptFacts doorbell(logx::KeptFacts::Scope{~uint64_t{0}});
    ReadDrivesAhead(host.runner);
  }
  EXPECT_GT(reads(), 0u) << "renewed";
  logx::SetDeviceIdentityClock(now += std::chrono::milliseconds(1499));
  EXPECT_EQ(reads(), 0u) << "kept within the renewal time";
  logx::SetDeviceIdentityClock(now += std::chrono::milliseconds(1));
  EXPECT_GT(reads(), 0u) << "past the renewal time";
  logx::SetDeviceIdentityRenewal(logx::kDeviceIdentityRenewal);
  logx::SetDeviceIdentityClock(std::nullopt);
}

TEST(Das, JsonLeavesEmptyListsOut) {
  Das empty;
  EXPECT_EQ(json::Marshal(empty), "{}");
  empty.ConsolidateDuplicates();

  Das one;
  auto d = std::make_shared<scsi::Device>();
  d->DeviceHandle = "/dev/sg4";
  one.AttachedSCSIDevices.push_back(d);
  EXPECT_EQ(json::Marshal(one), R"({"AttachedSCSIDevices":[{"DeviceHandle":"/dev/sg4"}]})");

  // Devices without a serial number are never taken for paths of one drive.
  auto e = std::make_shared<scsi::Device>();
  e->DeviceHandle = "/dev/sg5";
  one.AttachedSCSIDevices.push_back(e);
  one.ConsolidateDuplicates();
  EXPECT_EQ(one.AttachedSCSIDevices.size(), 2u);
}

}  // namespace
}  // namespace veltrane::das
