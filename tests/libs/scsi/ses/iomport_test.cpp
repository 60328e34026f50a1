/*
 * Runs the IO module port readers and the writer against a replacement tool found first in PATH.
 * SetUp writes two canned mode pages and passes their paths, with that of a call log, in
 * environment variables that the child process inherits. The tests then compare parsed addresses,
 * the exact command lines in the log, and the error text for chosen exit codes.
 */
#include "libs/scsi/ses/iomport.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "libs/logx/log.h"
#include "support/paths.h"
#include "support/tempdir.h"

namespace veltrane::scsi::ses {
namespace iomport_test {
namespace {

const std::string kStandIn = std::string(VELTRANE_SOURCE_DIR) + "/tests/peers/sgwrmode";

// The mode page as the tool prints it: a heading, the line with the page
// code, then one line per module.
constexpr char kPage[] =
    "    mode page 0x23,0x01\n"
    "  e3 01 00 2c 01 00 00 00 01 00 00 00\n"
    "  ff ff ff 00 0a 00 00 01 00 00 00 00\n"
    "  ff ff 00 00 c0 a8 zz 01 00 00 00 00\n"
    "  00 00 00 00 00 00 00 00 00 00 00 00\n";
// The capital E3 differs from kPage, so the contents built by the writer show that the first four
// bytes are copied as printed from this page.
constexpr char kPageDbd[] =
    "  E3 01 00 2c 00 00 00 00\n"
    "  ff ff ff 00 0a 00 00 01\n"
    "  ff ff 00 00 c0 a8 00 01\n";

class IOMPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    oldPath_ = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (kStandIn + ":" + oldPath_).c_str(), 1);
    // The temporary stream closes at the end of the statement, so the page is written out before
    // the tool is started.
    std::ofstream(dir_ / "page") << kPage;
    std::ofstream(dir_ / "dbd") << kPageDbd;
    setenv("SGWRMODE_PAGE", (dir_ / "page").c_str(), 1);
    setenv("SGWRMODE_PAGE_DBD", (dir_ / "dbd").c_str(), 1);
    setenv("SGWRMODE_LOG", (dir_ / "calls").c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", oldPath_.c_str(), 1);
    // Exit codes set inside a test are cleared as well, or the next test in this process would
    // start with a failing tool.
    for (const char* v : {"SGWRMODE_PAGE", "SGWRMODE_PAGE_DBD", "SGWRMODE_LOG", "SGWRMODE_READ_RC",
                          "SGWRMODE_WRITE_RC"})
      unsetenv(v);
  }
  std::vector<std::string> Calls() const {
    std::vector<std::string> out;
    std::istringstream in(testing::ReadFile(dir_ / "calls"));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

  testing::TempDir dir_;
  std::string oldPath_;
  logx::ExecSource runner_;
};

TEST_F(IOMPortTest, Readers) {
  // The result is dereferenced unchecked, here and after a failed read below, so a reader must
  // return an object with an ID even when it knows nothing.
  EXPECT_EQ(*GetAddressOrigin(0, &runner_, "/dev/sg3")->ID, 65536);
  EXPECT_EQ(*GetAddressOrigin(1, &runner_, "/dev/sg3")->ID, 3);
  EXPECT_EQ(*GetAddressOrigin(2, &runner_, "/dev/sg3")->ID, 3);
  EXPECT_EQ(*GetAddressOrigin(3, &runner_, "/dev/sg3")->ID, 0);
  EXPECT_EQ(GetIPGateway(0, &runner_, "/dev/sg3"), "10.0.0.1");
  EXPECT_EQ(GetIPGateway(1, &runner_, "/dev/sg3"), "192.168.0.1");  // "zz" is no hex: 0
  // Index 2 is read with --dbd, so this address comes from kPageDbd, which has a real 00 in place
  // of zz.
  EXPECT_EQ(GetIPGateway(2, &runner_, "/dev/sg3"), GetIPGateway(1, &runner_, "/dev/sg3"));
  EXPECT_EQ(GetIPGateway(3, &runner_, "/dev/sg3"), "");
  EXPECT_EQ(GetIPMask(0, &runner_, "/dev/sg3"), "255.255.255.0");
  EXPECT_EQ(GetIPMask(2, &runner_, "/dev/sg3"), "255.255.0.0");
  EXPECT_EQ(Calls()[0], "/dev/sg3 --page=0x23,0x01");
  EXPECT_EQ(Calls().back(), "/dev/sg3 --dbd --page=0x23,0x01");

  setenv("SGWRMODE_READ_RC", "1", 1);
  EXPECT_EQ(*GetAddressOrigin(0, &runner_, "/dev/sg3")->ID, 0);
  EXPECT_EQ(GetIPMask(0, &runner_, "/dev/sg3"), "");
  // A handle that is no device path never reaches the tool.
  unsetenv("SGWRMODE_READ_RC");
  // An equal call count shows that nothing was started; the empty string alone could also mean a
  // failed read.
  const std::size_t before = Calls().size();
  EXPECT_EQ(GetIPGateway(0, &runner_, "/dev/sg3 --contents=00"), "");
  EXPECT_EQ(Calls().size(), before);
}

TEST_F(IOMPortTest, Writer) {
  const std::string zeros16 = ",00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00";
  struct Case {
    std::string iomID;
    ConfigNetworkInputs in;
    std::string contents;
  };
  // Contents are the four copied bytes, the module code and three zeros, origin 00 for Static or
  // 01 for DHCP and three zeros, then address, mask and gateway. For DHCP, 9 bytes plus 16 and 45
  // / 3 = 15 zeros make 40, the same as 24 + 16 for Static.
  const std::vector<Case> cases = {
      {"IOModuleAFRU",
       {.ipv4AO = "Static", .ipv4Address = "10.0.0.5", .ipv4Netmask = "255.255.255.0", .ipv4Gateway = "10.0.0.1"},
       "E3,01,00,2c,01,00,00,00,00,00,00,00,0a,00,00,05,ff,ff,ff,00,0a,00,00,01" + zeros16},
      {"IOModuleB", {.ipv4AO = "Static", .ipv4Address = "10.0.0.5", .ipv4Netmask = "255.0.0.0"},
       "E3,01,00,2c,02,00,00,00,00,00,00,00,0a,00,00,05,ff,00,00,00,00,00,00,00" + zeros16},
      {"IOModuleA", {.ipv4AO = "DHCP"}, "E3,01,00,2c,01,00,00,00,01" + zeros16 + zeros16.substr(0, 45)},
      {"Other", {.ipv4AO = "DHCP"}, "E3,01,00,2c,,00,00,00,01" + zeros16 + zeros16.substr(0, 45)},
      {"IOModuleA", {.ipv6AO = "Static"}, ""},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(dir_ / "calls");
    EXPECT_FALSE(SetSESNetworkConfiguration(c.iomID, &runner_, "/dev/sg3", c.in)) << c.iomID;
    const auto calls = Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], "/dev/sg3 --dbd --page=0x23,0x01");
    EXPECT_EQ(calls[1], "/dev/sg3 --dbd --page=0x23,0x01 --contents=" + c.contents) << c.iomID;
  }
  EXPECT_EQ(std::get<0>(getIpInfo({.ipv4Address = "10.0.0.5"})), "0a,00,00,05");

  const ConfigNetworkInputs dhcp{.ipv4AO = "DHCP"};
  // Exit code 32 has its own message; 4 gives the general one. Reads still succeed here, so the
  // error stems from the write.
  setenv("SGWRMODE_WRITE_RC", "32", 1);
  EXPECT_EQ(SetSESNetworkConfiguration("IOModuleA", &runner_, "/dev/sg3", dhcp).Message(),
            "sg_utils version should be 1.47. err: 32");
  setenv("SGWRMODE_WRITE_RC", "4", 1);
  EXPECT_EQ(SetSESNetworkConfiguration("IOModuleA", &runner_, "/dev/sg3", dhcp).Message(),
            "Updating SES Port configuration failed: err: 4");
  std::filesystem::remove(dir_ / "calls");
  // The write code is still 4, yet the message names the read: the first failure ends the call.
  setenv("SGWRMODE_READ_RC", "2", 1);
  EXPECT_EQ(SetSESNetworkConfiguration("IOModuleA", &runner_, "/dev/sg3", dhcp).Message(),
            "Getting SES Port configuration preamble failed: err: 2");
  EXPECT_EQ(Calls().size(), 1u);  // no write after a failed read
}

}  // namespace
}  // namespace iomport_test
}  // namespace veltrane::scsi::ses
