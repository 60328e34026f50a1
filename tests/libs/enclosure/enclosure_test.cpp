#include "libs/enclosure/enclosure.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "libs/enclosure/inventory_host.h"

namespace veltrane::enclosure {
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

TEST(Enclosure, InventoryOfTheFixtureHost) {
  testing::InventoryHost host;
  auto encs = New(host.runner);
  ASSERT_EQ(encs->size(), 2u);

  // The NVMe management endpoint first: its own SCSI record carrying the
  // controller's serial number; it has no pages, so no ID and no drives.
  const SesEnclosure& ep = *(*encs)[0];
  EXPECT_EQ(ep.SCSIEnclosureDevice->DeviceHandle, "/dev/nvme0");
  EXPECT_EQ(ep.SCSIEnclosureDevice->SerialNumber(), "ENDPOINT0           ");
  EXPECT_EQ(ep.ID(), "");
  EXPECT_TRUE(ep.AttachedNvmeDevices.empty());
  EXPECT_TRUE(ep.TotalBytes.IsZero());
  const std::string epJSON = json::Marshal(ep);
  EXPECT_NE(epJSON.find(R"("AttachedNvmeDevices":null,"AttachedSCSIDevices":null,"TotalBytes":0})"),
            std::string::npos)
      << epJSON;

  // The enclosure: both handles of the SAS drive, the NVMe drive of slot 3;
  // the SAS drive counted once: 8 x 512 + 1000204886016 bytes.
  const SesEnclosure& enc = *(*encs)[1];
  EXPECT_EQ(enc.ID(), "5a0b0c0d0e0f1011");
  EXPECT_EQ(Handles(enc.AttachedSCSIDevices), (std::vector<std::string>{"/dev/sg1", "/dev/sg2"}));
  EXPECT_EQ(Handles(enc.AttachedNvmeDevices), (std::vector<std::string>{"/dev/nvme1"}));
  EXPECT_EQ(enc.TotalBytes.String(), "1000204890112");
  const std::string encJSON = json::Marshal(enc);
  EXPECT_NE(encJSON.find(R"("TotalBytes":1000204890112})"), std::string::npos);
  EXPECT_NE(encJSON.find(R"("Pages":{"Page00")"), std::string::npos);

  // Every drive's capacity was read, no endpoint's; each page once.
  const auto calls = host.Calls();
  auto count = [&](const std::string& prefix) {
    return std::count_if(calls.begin(), calls.end(), [&](const std::string& c) { return c.rfind(prefix, 0) == 0; });
  };
  EXPECT_EQ(count("sg_raw"), 3);
  EXPECT_EQ(count("sg_raw -b -r 32 /dev/sg0"), 0);
  for (const char* p : {"0", "1", "2", "7", "10"})
    EXPECT_EQ(count(std::string("sg_ses -p ") + p + " -rr /dev/sg0"), 1) << p;
}

// Drives matched against a hand-made slot page.
std::shared_ptr<scsi::Device> SasDrive(const std::string& handle, const std::string& sasHex, uint64_t lastLba) {
  auto d = std::make_shared<scsi::Device>();
  d->DeviceHandle = handle;
  d->StandardInquiry = std::make_unique<scsi::spc::StandardInquiry>();
  if (lastLba) d->ReadCapacity = scsi::ReadCapacity{lastLba, 512};
  if (sasHex.empty()) return d;
  std::string page = {0, static_cast<char>(0x83), 0, 12, 0x61, static_cast<char>(0x93), 0, 8};
  for (std::size_t i = 0; i < sasHex.size(); i += 2) page.push_back(static_cast<char>(std::stoi(sasHex.substr(i, 2), nullptr, 16)));
  d->StandardInquiry->VPDPages = std::make_unique<scsi::spc::VPDPages>();
  d->StandardInquiry->VPDPages->StandardInquiryVPD83 = std::make_unique<scsi::spc::StandardInquiryVPD83>();
  d->StandardInquiry->VPDPages->StandardInquiryVPD83->Parse(page);
  return d;
}

std::shared_ptr<nvme::Device> NvmeDrive(const std::string& handle, const std::string& serial, const std::string& capHex) {
  auto d = std::make_shared<nvme::Device>();
  d->DeviceHandle = handle;
  std::string data(4096, '\0');
  for (std::size_t i = 0; i < 20; ++i) data[4 + i] = i < serial.size() ? serial[i] : ' ';
  for (std::size_t i = 0; i < capHex.size() / 2; ++i)
    data[280 + i] = static_cast<char>(std::stoi(capHex.substr(i * 2, 2), nullptr, 16));
  d->IdentifyController = nvme::DecodeIdentifyController(handle, data);
  return d;
}

SesEnclosure WithSlots(const std::vector<std::string>& sasBytes, const std::vector<std::string>& serials) {
  SesEnclosure enc;
  enc.SCSIEnclosureDevice = std::make_shared<scsi::Device>();
  enc.SCSIEnclosureDevice->DeviceHandle = "/dev/sg9";
  enc.SCSIEnclosureDevice->Pages = std::make_shared<scsi::ses::Pages>();
  auto& page = *(enc.SCSIEnclosureDevice->Pages->Page0A = std::make_unique<scsi::ses::Page0A>());
  for (const auto& b : sasBytes) {
    auto& slot = page.AdditionalArrayDeviceSlots.emplace_back();
    slot.PhyOrPortDescriptors.emplace();
    if (b.empty()) continue;
    auto& phy = slot.PhyOrPortDescriptors->emplace_back();
    std::string raw;
    for (std::size_t i = 0; i < b.size(); i += 3) raw.push_back(static_cast<char>(std::stoi(b.substr(i, 2), nullptr, 16)));
    phy.SASAddress = abd::Item(0, 8).NewBE();
    phy.SASAddress->LoadData(raw);
  }
  for (const auto& sn : serials) {
    auto& slot = page.AdditionalArrayDeviceSlots.emplace_back();
    slot.SerialNumber = abd::Item(0, static_cast<uint16_t>(sn.size()));
    slot.SerialNumber->LoadData(sn);
  }
  return enc;
}

TEST(Enclosure, SlotMatching) {
  // Slot 0: the SAS drive's port (read from the drive in upper case too);
  // slot 1: no phys (never matches a drive without an address); slots 2, 3:
  // NVMe serial numbers.
  SesEnclosure enc = WithSlots({"50 00 c5 00 00 aa 00 01", ""}, {"  SN-1  ", "SN_2"});
  scsi::Devices scsi({SasDrive("/dev/sg1", "5000C50000AA0001", 7), SasDrive("/dev/sg2", "5000c50000aa0001", 7),
                      SasDrive("/dev/sg3", "5000c50000aa0002", 7), SasDrive("/dev/sg4", "", 0)});
  nvme::Devices nvmeDrives;
  nvmeDrives.List = {NvmeDrive("/dev/nvme1", "SN-1", "0000000000000000" "01"),  // 2^64
                     NvmeDrive("/dev/nvme2", "SN-1", "0000000000000000" "01"),  // the same drive again
                     NvmeDrive("/dev/nvme3", "SN/2", "0010"),                   // MakeID gives SN_2 too
                     NvmeDrive("/dev/nvme4", "sn_2", "0010"),                   // case counts
                     NvmeDrive("/dev/nvme5", "", "0010")};
  nvmeDrives.List.push_back(std::make_shared<nvme::Device>());  // no Identify data: never attached
  Attach(enc, nvmeDrives, scsi);
  EXPECT_EQ(Handles(enc.AttachedSCSIDevices), (std::vector<std::string>{"/dev/sg1", "/dev/sg2"}));
  EXPECT_EQ(Handles(enc.AttachedNvmeDevices), (std::vector<std::string>{"/dev/nvme1", "/dev/nvme2", "/dev/nvme3"}));
  // 2^64 once for the NVMe serial, 4096 once for the SAS address, 4096 for
  // nvme3: a plain number above 2^64.
  EXPECT_EQ(enc.TotalBytes.String(), "18446744073709559808");
  EXPECT_NE(json::Marshal(enc).find("\"TotalBytes\":18446744073709559808}"), std::string::npos);

  auto keys = SlotKeys(*enc.SCSIEnclosureDevice->Pages->Page0A);
  EXPECT_EQ(keys, (std::vector<std::string>{"50 00 c5 00 00 aa 00 01", "", "SN-1", "SN_2"}));

  // An endpoint without page 0x0A attaches nothing.
  SesEnclosure bare;
  bare.SCSIEnclosureDevice = std::make_shared<scsi::Device>();
  Attach(bare, nvmeDrives, scsi);
  EXPECT_TRUE(bare.AttachedSCSIDevices.empty());
  EXPECT_TRUE(bare.TotalBytes.IsZero());
}

}  // namespace
}  // namespace veltrane::enclosure
