/*
 * Feeds hand-built and stored enclosure pages through a script in place of sg_ses and checks how
 * the additional element status page, 0x0A, is decoded. Small builders make the configuration and
 * descriptor pages whose types and names the decoder needs to assign each entry to a slot or
 * expander, and WritePages stores them where the script looks. Tests then read through a Pages
 * object and check its fields, the lookups by serial number or SAS address, and the printed form.
 * The stored pages are found by device name, so the handle has to match the directory that was
 * filled.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "libs/logx/log.h"
#include "libs/scsi/ses/pages.h"
#include "support/paths.h"
#include "support/tempdir.h"

namespace veltrane::scsi::ses {
namespace additional_test {
namespace {

const std::string kFixtures = std::string(VELTRANE_SOURCE_DIR) + "/tests/fixtures/ses";
const std::string kStandIn = std::string(VELTRANE_SOURCE_DIR) + "/tests/peers/sgses";

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}
std::string Page(int code, const std::string& body) {
  // The length is big-endian and leaves out the 4 header bytes: a body of 300 bytes is written as
  // 1, 44.
  return Bytes({code, 0, static_cast<int>(body.size() >> 8), static_cast<int>(body.size() & 0xFF)}) + body;
}
std::string Configuration(const std::vector<std::pair<int, int>>& types) {
  // 36 is the size of the enclosure descriptor behind its first 4 bytes: 8 of 0x50, 8 of vendor,
  // 16 of product and 4 of revision. Changing one of these texts means changing the number.
  std::string body = Bytes({0, 0, 0, 7, 0x11, 0, static_cast<int>(types.size()), 36});
  body += std::string(8, '\x50') + "VENDOR  " + "PRODUCT         " + "0001";
  for (auto [type, n] : types) body += Bytes({type, n, 0, 0});
  return Page(0x01, body);
}
std::string Descriptors(const std::vector<std::vector<std::string>>& groups) {
  std::string body = Bytes({0, 0, 0, 7});
  for (const auto& g : groups)
    for (const auto& name : g) body += Bytes({0, 0, 0, static_cast<int>(name.size())}) + name;
  return Page(0x07, body);
}
// A descriptor: byte 0, then its length byte, then `rest`.
std::string Descriptor(int byte0, const std::string& rest) {
  return Bytes({byte0, static_cast<int>(rest.size())}) + rest;
}
std::string SASPhy(int byte0, int byte3, const std::string& sasAddress) {
  // A phy takes 28 bytes, so the fill bytes matter for the position of the next field. The
  // caller's address follows eight bytes of 0x11, which makes a mix-up of the two addresses
  // visible.
  return Bytes({byte0, 0, 0, byte3}) + std::string(8, '\x11') + sasAddress + Bytes({9}) + std::string(7, '\0');
}

class SesAdditionalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    oldPath_ = getenv("PATH") ? getenv("PATH") : "";
    // The script's directory goes in front so that its sg_ses is found before an installed one,
    // while the rest of the path stays usable.
    setenv("PATH", (kStandIn + ":" + oldPath_).c_str(), 1);
    setenv("SGSES_FIXTURES", kFixtures.c_str(), 1);
    unsetenv("SGSES_LOG");
    unsetenv("SGSES_FAIL");
    logx::SetLogging(dir_ / "log", "debug", 1 << 30);
  }
  void TearDown() override {
    setenv("PATH", oldPath_.c_str(), 1);
    unsetenv("SGSES_FAIL");
    logx::SetLogging("", "error", 1 << 30);
  }
  // Pages go to pages/sg9, named for example page0a.bin, so the test has to use the handle
  // /dev/sg9. A page that isn't written makes the read of it fail, as
  // FailedReadAfterGoodConfiguration uses.
  void WritePages(const std::map<int, std::string>& pages) {
    std::filesystem::create_directories(dir_ / "pages/sg9");
    for (const auto& [code, bytes] : pages) {
      char name[32];
      std::snprintf(name, sizeof name, "pages/sg9/page%02x.bin", code);
      std::ofstream(dir_ / name, std::ios::binary) << bytes;
    }
    setenv("SGSES_FIXTURES", (dir_ / "pages").c_str(), 1);
  }
  std::string Log() const { return testing::ReadFile(dir_ / "log"); }

  testing::TempDir dir_;
  std::string oldPath_;
  logx::ExecSource runner_;
};

TEST_F(SesAdditionalTest, SlotsExpandersAndLookups) {
  const std::string sas = Bytes({0x5F, 0xFF, 0xFF, 0xF0, 0x12, 0x34, 0x56, 0xA1});
  std::string serial = "SN 42";
  // The serial number fills 20 bytes and the model 40, padded with blanks; a shorter text would
  // shift the fields behind it.
  serial.resize(20, ' ');
  std::string model = "MODEL";
  model.resize(40, ' ');
  std::string aes = Bytes({0, 0, 0, 7});
  // Array device slots: SAS with the element index, PCI Express, SAS
  // without the index and no phys, fibre channel.
  aes += Descriptor(0x16, Bytes({0, 0, 1, 0, 0, 5}) + SASPhy(0x10, 0x80, sas));
  // The vendor bytes 0x14 0x4D are expected as 0x144D. In 0x41 0x0A the bit 0x40 isn't part of the
  // slot number, which leaves 0x10A, or 266.
  aes += Descriptor(0x1B, Bytes({0, 1, 1, 0, 0, 6, 0, 0, 0x14, 0x4D}) + serial + model +
                              Bytes({0x07, 0, 3, 0, 0x41, 0x0A, 0x01, 0x2A}));
  aes += Descriptor(0x06, Bytes({0, 0}));
  aes += Descriptor(0x10, Bytes({0, 3}));
  // The expander: two phys behind its SAS address; the stated length covers
  // two more bytes than the layout, which are skipped.
  aes += Descriptor(0x16, Bytes({0, 0, 2, 0x40, 0, 0}) + std::string(8, '\x22') + Bytes({1, 2, 3, 4, 0xEE, 0xEE}));
  // Entries in page 0x0A are handed out in the order of the types here: four to the slots, the
  // fifth to the expander. None is left for the controller electronics.
  WritePages({{0x01, Configuration({{0x17, 4}, {0x18, 1}, {0x07, 1}})},
              {0x07, Descriptors({{"Slots", "Slot 00", "Slot 01", "Slot 02", "Slot 03"},
                                  {"Expanders", "Expander A"},
                                  {"ESCE", "IOM A"}})},
              {0x0A, Page(0x0A, aes)}});
  Pages p;
  p.DeviceHandle = "/dev/sg9";
  ASSERT_FALSE(p.GetPage0A(&runner_));
  const Page0A& a = *p.Page0A;
  ASSERT_EQ(a.AdditionalArrayDeviceSlots.size(), 4u);
  const auto& s0 = a.AdditionalArrayDeviceSlots[0];
  EXPECT_EQ(s0.Description, "Slot_00");
  EXPECT_EQ(s0.DeviceSlotNumber->Uint64(), 5u);
  EXPECT_EQ(s0.ElementIndex->Uint64(), 0u);
  const auto& phy = (*s0.PhyOrPortDescriptors)[0];
  EXPECT_EQ(phy.DeviceType->Uint64(), 1u);
  EXPECT_EQ(phy.SataPortSelector->Uint64(), 1u);
  EXPECT_EQ(phy.SataDevice->Uint64(), 0u);
  EXPECT_EQ(phy.PhyIdentifier->Uint64(), 9u);

  const auto& s1 = a.AdditionalArrayDeviceSlots[1];
  EXPECT_EQ(s1.PcieVendorID->Uint64(), 0x144Du);
  EXPECT_EQ((*s1.PhyOrPortDescriptors)[0].PhysicalSlotNumber->Uint64(), 266u);
  EXPECT_EQ((*s1.PhyOrPortDescriptors)[0].ControllerID->Uint64(), 3u);

  const auto& s2 = a.AdditionalArrayDeviceSlots[2];
  EXPECT_EQ(s2.NumberOfPhyDescriptors->Uint64(), 0u);
  // Without bit 0x10 in its first byte an entry has no element index and no slot number, so the
  // field is unset rather than 0.
  EXPECT_FALSE(s2.DeviceSlotNumber);
  EXPECT_NE(Log().find("Mirthane currently does not support AdditionalDeviceSlot with fibre channel"),
            std::string::npos);

  ASSERT_EQ(a.AdditionalExpanders.size(), 1u);
  const auto& x = a.AdditionalExpanders[0];
  EXPECT_EQ(x.SASAddress->Hex(), "2222222222222222");
  ASSERT_EQ(x.ExpanderPhys.size(), 2u);
  EXPECT_EQ(x.ExpanderPhys[1].OtherElementIndex.Uint64(), 4u);
  // The walk ended with the page: the controller electronics got nothing.
  EXPECT_TRUE(a.AdditionalEsces.empty());

  // The search ignores case and covers serial numbers and addresses alike. The flag decides
  // whether padding is trimmed, and the address of the expander isn't found because it belongs to
  // no slot.
  EXPECT_EQ(a.ArrayDeviceSlotIndexForSnOrSASAddress("5FFFFFF0123456A1", true), 0);
  EXPECT_EQ(a.ArrayDeviceSlotIndexForSnOrSASAddress("sn 42", true), 1);
  EXPECT_EQ(a.ArrayDeviceSlotIndexForSnOrSASAddress("sn 42", false), -1);  // the blanks count
  EXPECT_EQ(a.ArrayDeviceSlotIndexForSnOrSASAddress("2222222222222222", true), -1);
  // The pair holds the serial number first and the address second, with the one the slot doesn't
  // have left empty. An index past the end gives two empty strings, and the serial number keeps
  // its padding.
  EXPECT_EQ(a.SerialNumberOrSASAddress(0), std::make_pair(std::string(), std::string("5ffffff0123456a1")));
  EXPECT_EQ(a.SerialNumberOrSASAddress(1), std::make_pair(serial, std::string()));
  EXPECT_EQ(a.SerialNumberOrSASAddress(9), std::make_pair(std::string(), std::string()));
  EXPECT_EQ(Page0A{}.ArrayDeviceSlotIndexForSnOrSASAddress("5FFFFFF0123456A1", true), -1);

  const std::string text = a.String();
  // A slot with zero phys prints an empty list, while the fibre channel slot, whose descriptors
  // aren't decoded, prints null.
  EXPECT_NE(text.find(R"("PhyOrPortDescriptors": [])"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("PhyOrPortDescriptors": null)"), std::string::npos);
  EXPECT_NE(text.find(R"("ProtocolIdentifier": {"Value": "Bg==","String": "SAS Serial SCSI Protocol","StringBytes": "06"})"),
            std::string::npos);
  EXPECT_EQ(text.find("Reserved"), std::string::npos);
  EXPECT_EQ(text.find("AdditionalEsces"), std::string::npos);
}

TEST_F(SesAdditionalTest, FailedReadAfterGoodConfiguration) {
  WritePages({{0x01, Configuration({{0x17, 1}})}, {0x07, Descriptors({{"Slots", "Slot 00"}})}});
  Pages p;
  p.DeviceHandle = "/dev/sg9";
  Error err = p.GetPage0A(&runner_);
  EXPECT_EQ(err.Message(), ". getSesPageData returned an error; deviceHandle:/dev/sg9, error:exit status 5");
  // The page object exists even after a failed read, so callers may look into it and find no
  // slots.
  EXPECT_TRUE(p.Page0A->AdditionalArrayDeviceSlots.empty());
  EXPECT_NE(p.Page0A->String().find("\"PageCode\": {\n    \"Value\": null\n  }"), std::string::npos)
      << p.Page0A->String();
}

TEST_F(SesAdditionalTest, HundredAndTwoSlots) {
  Pages p;
  p.DeviceHandle = "/dev/sg7";
  ASSERT_FALSE(p.GetSesSupportedPages(&runner_, {}));
  const Page0A& a = *p.Page0A;
  ASSERT_EQ(a.AdditionalArrayDeviceSlots.size(), 102u);
  EXPECT_EQ(a.AdditionalArrayDeviceSlots[57].Description, "Slot_57");
  // Addresses in this fixture end in 0x1000 plus the slot number: 57 is 0x39 and 101 is 0x65.
  EXPECT_EQ(a.ArrayDeviceSlotIndexForSnOrSASAddress("5000C50000001039", true), 57);
  EXPECT_EQ(a.SerialNumberOrSASAddress(101).second, "5000c50000001065");
}

}  // namespace
}  // namespace additional_test
}  // namespace veltrane::scsi::ses
