#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "libs/logx/log.h"
#include "libs/scsi/ses/pages.h"
#include "platform/json/record.h"
#include "support/paths.h"
#include "support/tempdir.h"

namespace veltrane::scsi::ses {
namespace page0a_test {
namespace {

const std::string kInventory = std::string(VELTRANE_SOURCE_DIR) + "/tests/fixtures/inventory";
const std::string kStandIn = std::string(VELTRANE_SOURCE_DIR) + "/tests/peers/sgses";

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

std::string Page(int code, const std::string& body) {
  return Bytes({code, 0, static_cast<int>(body.size() >> 8), static_cast<int>(body.size() & 0xFF)}) + body;
}

// A configuration page of one subenclosure with the given (type, count)
// headers, and its descriptor page naming element j of header i "E<i>_<j>".
std::map<int, std::string> Configuration(const std::vector<std::pair<int, int>>& types) {
  std::string cfg = Bytes({0, 0, 0, 1, 0x11, 0, static_cast<int>(types.size()), 36}) + std::string(36, 'x');
  std::string names = Bytes({0, 0, 0, 1});
  for (std::size_t i = 0; i < types.size(); ++i) {
    cfg += Bytes({types[i].first, types[i].second, 0, 0});
    for (int j = 0; j <= types[i].second; ++j) {
      const std::string n = "E" + std::to_string(i) + "_" + std::to_string(j);
      names += Bytes({0, 0, 0, static_cast<int>(n.size())}) + n;
    }
  }
  return {{0x01, Page(0x01, cfg)}, {0x07, Page(0x07, names)}};
}

class Page0ATest : public ::testing::Test {
 protected:
  void SetUp() override {
    oldPath_ = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (kStandIn + ":" + oldPath_).c_str(), 1);
    setenv("SGSES_FIXTURES", kInventory.c_str(), 1);
    unsetenv("SGSES_FAIL");
    logx::SetLogging(dir_ / "log", "debug", 1 << 30);
  }
  void TearDown() override {
    setenv("PATH", oldPath_.c_str(), 1);
    unsetenv("SGSES_FAIL");
    logx::SetLogging("", "error", 1 << 30);
  }
  // Pages of device "sg9" in the test's own directory.
  Pages Read(std::map<int, std::string> pages, const std::string& page0a) {
    pages[0x0A] = page0a;
    std::filesystem::create_directories(dir_ / "pages/sg9");
    for (const auto& [code, bytes] : pages) {
      char name[32];
      std::snprintf(name, sizeof name, "pages/sg9/page%02x.bin", code);
      std::ofstream(dir_ / name, std::ios::binary) << bytes;
    }
    setenv("SGSES_FIXTURES", (dir_ / "pages").c_str(), 1);
    Pages p;
    p.DeviceHandle = "/dev/sg9";
    err_ = p.GetPage0A(&runner_);
    return p;
  }

  testing::TempDir dir_;
  std::string oldPath_;
  logx::ExecSource runner_;
  Error err_;
};

uint64_t U(const ItemRef& i) { return i ? i->Uint64() : 999; }

TEST_F(Page0ATest, SlotsOfTheInventoryEnclosure) {
  Pages p;
  p.DeviceHandle = "/dev/sg0";
  ASSERT_FALSE(p.GetPage0A(&runner_));
  const Page0A& a = *p.Page0A;
  // The ESCE before the slots and the expander after them are stepped over.
  ASSERT_EQ(a.AdditionalArrayDeviceSlots.size(), 6u);
  EXPECT_TRUE(a.AdditionalDeviceSlots.empty());
  EXPECT_EQ(a.AdditionalArrayDeviceSlots[0].Description, "Slot_00");
  EXPECT_EQ(a.AdditionalArrayDeviceSlots[5].Description, "Slot_05");

  const AdditionalDeviceSlot& sas = a.AdditionalArrayDeviceSlots[1];
  EXPECT_EQ(U(sas.ElementIndex), 2u);
  EXPECT_EQ(U(sas.DeviceSlotNumber), 1u);
  EXPECT_EQ(std::string(sas.ProtocolIdentifier->String()), "SAS Serial SCSI Protocol");
  ASSERT_TRUE(sas.PhyOrPortDescriptors);
  EXPECT_EQ(sas.PhyOrPortDescriptors->size(), 2u);
  EXPECT_EQ(sas.FirstSASAddress(), "5000c50000aa0001");
  EXPECT_EQ(sas.FirstSASAddressBytes(), "50 00 c5 00 00 aa 00 01");
  EXPECT_EQ(U((*sas.PhyOrPortDescriptors)[0].DeviceType), 1u);

  const AdditionalDeviceSlot& pcie = a.AdditionalArrayDeviceSlots[3];
  ASSERT_TRUE(pcie.SerialNumber);
  EXPECT_EQ(U(pcie.DeviceSlotNumber), 3u);
  EXPECT_EQ(U(pcie.NumberOfPorts), 1u);
  EXPECT_EQ(U(pcie.PcieProtocolType), 1u);
  ASSERT_TRUE(pcie.PhyOrPortDescriptors);
  EXPECT_EQ(U((*pcie.PhyOrPortDescriptors)[0].BusNumber), 0x3Bu);
  EXPECT_EQ(U((*pcie.PhyOrPortDescriptors)[0].DeviceNumber), 1u);

  // Look-ups: any letter case, as IDs; a PCI Express slot by serial only.
  EXPECT_EQ(a.ArrayDeviceSlotIndexForSnOrSASAddress("5000C50000AA0001", true), 1);
  EXPECT_EQ(a.ArrayDeviceSlotIndexForSnOrSASAddress("5000c50000aa0009", true), 1);
  EXPECT_EQ(a.ArrayDeviceSlotIndexForSnOrSASAddress("nvmedrive01", true), 3);
  EXPECT_EQ(a.ArrayDeviceSlotIndexForSnOrSASAddress("nvmedrive01         ", false), 3);
  EXPECT_EQ(a.ArrayDeviceSlotIndexForSnOrSASAddress("NVMEDRIVE01", false), -1);  // the blanks count
  EXPECT_EQ(a.ArrayDeviceSlotIndexForSnOrSASAddress("5000c50000bb0002", true), -1);
  EXPECT_EQ(a.SerialNumberOrSASAddress(3), (std::pair<std::string, std::string>{"NVMEDRIVE01         ", ""}));
  EXPECT_EQ(a.SerialNumberOrSASAddress(1), (std::pair<std::string, std::string>{"", "5000c50000aa0001"}));
  EXPECT_EQ(a.SerialNumberOrSASAddress(0), (std::pair<std::string, std::string>{}));
  EXPECT_EQ(a.SerialNumberOrSASAddress(60), (std::pair<std::string, std::string>{}));

  // JSON: a slot without phys has an empty list; Description always there;
  // reserved fields never.
  const std::string json = json::Marshal(a);
  EXPECT_NE(json.find("\"PhyOrPortDescriptors\":[]"), std::string::npos);
  EXPECT_EQ(json.find("Reserved"), std::string::npos);
  EXPECT_EQ(json.find("\"AdditionalDeviceSlots\""), std::string::npos);
}

TEST_F(Page0ATest, DescriptorLayouts) {
  auto cfg = Configuration({{0x17, 3}, {0x01, 1}});
  std::string body = Bytes({0, 0, 0, 9});
  // Eip clear, SAS: count at byte 2, the phy at byte 4 (SATA port selector
  // set, SATA device clear); length 30 although the two phys announced need
  // 58 bytes: the next descriptor starts at 32 all the same.
  std::string phy = Bytes({0x10, 0, 0x08, 0x80}) + std::string(8, '\0') + Bytes({1, 2, 3, 4, 5, 6, 7, 8}) +
                    std::string(8, '\0');
  body += Bytes({0x06, 30, 2, 0x01}) + phy;
  // Eip set, PCI Express, port slot numbers 0x01 0x2A and 0x00 0xFF.
  std::string pcie = Bytes({0x1B, 0, 0, 7, 2, 0x20, 0, 9, 0, 0, 0x14, 0x4D});
  pcie += std::string("SERIAL").append(14, ' ') + std::string(40, 'M');
  pcie += Bytes({0x07, 0x12, 0x34, 0, 5, 0x0B, 0x01, 0x2A}) + Bytes({0, 0, 0, 0, 0, 0, 0x00, 0xFF});
  pcie[1] = static_cast<char>(pcie.size() - 2);
  body += pcie;
  // Fibre channel: header only, no descriptors (null in JSON).
  body += Bytes({0x10, 2, 0, 8});
  // The plain device slot type.
  body += Bytes({0x06, 6, 1, 0, 0, 0, 0, 0});
  Pages p = Read(cfg, Page(0x0A, body));
  ASSERT_FALSE(err_) << err_.Message();
  const auto& slots = p.Page0A->AdditionalArrayDeviceSlots;
  ASSERT_EQ(slots.size(), 3u);

  const auto& s0 = slots[0];
  EXPECT_EQ(U(s0.NumberOfPhyDescriptors), 2u);
  EXPECT_EQ(U(s0.NotAllPhys), 1u);
  EXPECT_FALSE(s0.DeviceSlotNumber);
  EXPECT_FALSE(s0.ElementIndex);
  const auto& phy0 = (*s0.PhyOrPortDescriptors)[0];
  EXPECT_EQ(U(phy0.DeviceType), 1u);
  EXPECT_EQ(U(phy0.SspInitiatorPort), 1u);
  EXPECT_EQ(U(phy0.SataPortSelector), 1u);
  EXPECT_EQ(U(phy0.SataDevice), 0u);
  EXPECT_EQ(phy0.SASAddress->Hex(), "0102030405060708");

  const auto& s1 = slots[1];
  EXPECT_EQ(U(s1.ElementIndex), 7u);
  EXPECT_EQ(U(s1.DeviceSlotNumber), 9u);
  EXPECT_EQ(std::string(s1.SerialNumber->String()).substr(0, 6), "SERIAL");
  ASSERT_EQ(s1.PhyOrPortDescriptors->size(), 2u);
  const auto& port = (*s1.PhyOrPortDescriptors)[0];
  EXPECT_EQ(U(port.PsnValid), 1u);
  EXPECT_EQ(U(port.ControllerID), 0x1234u);
  EXPECT_EQ(U(port.DeviceNumber), 1u);
  EXPECT_EQ(U(port.FunctionNumber), 3u);
  EXPECT_EQ(U(port.PhysicalSlotNumber), 266u);
  EXPECT_EQ(U((*s1.PhyOrPortDescriptors)[1].PhysicalSlotNumber), 31u);

  EXPECT_FALSE(slots[2].PhyOrPortDescriptors);
  EXPECT_NE(json::Marshal(slots[2]).find("\"PhyOrPortDescriptors\":null"), std::string::npos);
  EXPECT_NE(testing::ReadFile(dir_ / "log").find("does not support AdditionalDeviceSlot with fibre channel"),
            std::string::npos);
  ASSERT_EQ(p.Page0A->AdditionalDeviceSlots.size(), 1u);
  EXPECT_EQ(p.Page0A->AdditionalDeviceSlots[0].Description, "E1_1");
}

TEST_F(Page0ATest, WalkEndsAndFailures) {
  // Two headers of the array slot type (two subenclosures): both kept, in
  // order, as the status page keeps them.
  auto cfg = Configuration({{0x17, 1}, {0x17, 1}});
  std::string slot = Bytes({0x16, 6, 0, 0, 0, 0, 0, 0});
  Pages two = Read(cfg, Page(0x0A, Bytes({0, 0, 0, 1}) + slot + slot));
  ASSERT_EQ(two.Page0A->AdditionalArrayDeviceSlots.size(), 2u);
  EXPECT_EQ(two.Page0A->AdditionalArrayDeviceSlots[1].Description, "E1_1");

  // The cursor reaches the page's end before the second header: no more.
  Pages cut = Read(cfg, Page(0x0A, Bytes({0, 0, 0, 1}) + slot));
  EXPECT_EQ(cut.Page0A->AdditionalArrayDeviceSlots.size(), 1u);

  // A failed read: the error names it after ". ", the record has a header
  // without values and no lists.
  setenv("SGSES_FAIL", "10", 1);
  Pages failed = Read(cfg, "");
  ASSERT_TRUE(err_);
  EXPECT_EQ(err_.Message(),
            ". getSesPageData returned an error; deviceHandle:/dev/sg9, error:exit status 3");
  EXPECT_TRUE(failed.Page0A->AdditionalArrayDeviceSlots.empty());
  ASSERT_TRUE(failed.Page0A->PageCode);
  EXPECT_FALSE(failed.Page0A->PageCode->HasValue());
}

std::string RealSgSes() {
  for (const char* f : {"/usr/bin/sg_ses", "/usr/local/bin/sg_ses"})
    if (access(f, X_OK) == 0) return f;
  return {};
}

// sg3-utils decodes the same page: its first SAS address or serial number
// of every array device slot is the key we read.
TEST_F(Page0ATest, SlotAddressesAgreeWithSgSes) {
  const std::string sgses = RealSgSes();
  if (sgses.empty()) GTEST_SKIP() << "sg_ses is not installed";
  for (const char* dev : {"sg0"}) {
    Pages p;
    p.DeviceHandle = std::string("/dev/") + dev;
    ASSERT_FALSE(p.GetPage0A(&runner_));
    std::string out;
    FILE* f = popen((sgses + " --inhex=" + kInventory + "/" + dev + "/all.hex --status -p aes 2>&1").c_str(), "r");
    ASSERT_NE(f, nullptr);
    char buf[4096];
    for (std::size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    pclose(f);

    // Per array device slot: the first "SAS address: 0x..." or "serial number: ...".
    std::vector<std::string> theirs;
    bool inSlots = false, taken = false;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) {
      if (l.find("Element type:") != std::string::npos) inSlots = l.find("Array device slot") != std::string::npos;
      if (!inSlots) continue;
      if (l.find("Element index:") != std::string::npos) {
        theirs.emplace_back();
        taken = false;
      } else if (auto at = l.find(" SAS address: 0x"); at != std::string::npos && l.find("attached") == std::string::npos &&
                                                        !taken) {
        theirs.back() = std::string(16 - (l.size() - at - 16), '0') + l.substr(at + 16);
        taken = true;
      } else if (auto sn = l.find("serial number: "); sn != std::string::npos && !taken) {
        theirs.back() = l.substr(sn + 15);
        taken = true;
      }
    }
    const auto& slots = p.Page0A->AdditionalArrayDeviceSlots;
    ASSERT_EQ(theirs.size(), slots.size()) << out;
    for (std::size_t k = 0; k < slots.size(); ++k) {
      auto [sn, sas] = p.Page0A->SerialNumberOrSASAddress(k);
      EXPECT_EQ(sn.empty() ? sas : sn, theirs[k]) << k;
    }
  }
}

}  // namespace
}  // namespace page0a_test
}  // namespace veltrane::scsi::ses
