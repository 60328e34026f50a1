/*
 * Checks how NVMe controllers are listed, split into drives and management endpoints, merged by
 * serial number and identified. Some tests get their devices from New(host.runner), where NvmeHost
 * supplies the command output and records the command lines, so Calls() shows which reads were
 * made or spared. The merge and serial tests build devices in memory through WithSerial and run
 * nothing.
 */
#include "libs/nvme/devices.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "libs/nvme/nvme_fixture.h"

namespace veltrane::nvme {
namespace {

using testing::NvmeHost;

std::vector<std::string> Handles(const Devices& d) {
  std::vector<std::string> h;
  for (const auto& dev : d.List) h.push_back(dev->DeviceHandle);
  return h;
}

TEST(NvmeDevices, ListingKeepsControllerNodesOnly) {
  NvmeHost host;
  // Only whole controller names stay; the padded one is trimmed first.
  host.Listing({"/dev/nvme0", "/dev/nvme0n1", "/dev/nvme0n1p1", "/dev/nvme1", "/dev/nvme-fabrics", "  /dev/nvme10  ",
                "ls: cannot access"});
  auto devs = New(host.runner);
  EXPECT_EQ(Handles(*devs), (std::vector<std::string>{"/dev/nvme0", "/dev/nvme1", "/dev/nvme10"}));
  // The shell expands the pattern (on a host without NVMe nodes it stays).
  ASSERT_EQ(host.Calls().size(), 1u);
  EXPECT_EQ(host.Calls()[0].rfind("ls -1 /dev/nvme", 0), 0u) << host.Calls()[0];
  for (const auto& d : devs->List) EXPECT_FALSE(d->IdentifyController);

  // A failed listing is an empty list, not an error.
  host.Listing({}, 2);
  EXPECT_TRUE(New(host.runner)->List.empty());
}

TEST(NvmeDevices, DevicesOnlyMovesManagementEndpointsOut) {
  NvmeHost host;
  host.Listing({"/dev/nvme0", "/dev/nvme1", "/dev/nvme2"});
  host.IdCtrl("nvme0", {"SN=text:D0", "OACS=hex:0600"});  // includes the bit of 4: a drive
  // OACS is given as bytes in storage order, low byte first: 0400 is 4, 0600 is 6 and 0004 is
  // 1024. Only the value 4 by itself makes an endpoint.
  host.IdCtrl("nvme1", {"SN=text:E1", "OACS=hex:0400"});
  host.IdCtrl("nvme2", {"SN=text:D2", "OACS=hex:0004"});  // 1024
  auto devs = New(host.runner);
  // nvme2 gets its data beforehand, so DevicesOnly need not read it; ClearCalls drops this read
  // and the listing from the record.
  devs->List[2]->IdentifyController = NewIdentifyController(host.runner, "/dev/nvme2");
  host.tools.ClearCalls();

  // Endpoints are returned in a new list and taken out of devs, so nvme2 moves up to index 1.
  auto endpoints = devs->DevicesOnly(host.runner);
  EXPECT_EQ(Handles(*endpoints), (std::vector<std::string>{"/dev/nvme1"}));
  EXPECT_EQ(Handles(*devs), (std::vector<std::string>{"/dev/nvme0", "/dev/nvme2"}));
  EXPECT_EQ(devs->List[1]->IdentifyController->OACS.Uint64(), 1024u);
  // Only the devices without data were read (in parallel: in any order).
  auto calls = host.Calls();
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{"nvme id-ctrl -b /dev/nvme0", "nvme id-ctrl -b /dev/nvme1"}));

  auto none = devs->DevicesOnly(host.runner);
  EXPECT_TRUE(none->List.empty());
  EXPECT_EQ(devs->List.size(), 2u);
}

// Builds a device from raw Identify data with the serial number at bytes 4 to 23. snField must be
// 20 bytes, as another length would shift what follows; an empty one means no Identify data at
// all, which differs from a blank serial.
std::shared_ptr<Device> WithSerial(const std::string& handle, const std::string& snField,
                                   std::vector<std::string> namespaces) {
  auto d = std::make_shared<Device>();
  d->DeviceHandle = handle;
  std::string data(4096, '\0');
  if (!snField.empty()) data.replace(4, 20, snField);
  d->IdentifyController = DecodeIdentifyController(handle, snField.empty() ? std::string() : data);
  for (auto& n : namespaces) {
    auto ns = std::make_shared<Namespace>();
    ns->DeviceHandle = n;
    d->Namespaces.push_back(ns);
  }
  return d;
}

std::vector<std::string> NamespaceHandles(const Device& d) {
  std::vector<std::string> h;
  for (const auto& n : d.Namespaces) h.push_back(n->DeviceHandle);
  return h;
}

TEST(NvmeDevices, DuplicatesMergeBySerialButNeverWithoutOne) {
  const std::string s1 = "S1" + std::string(18, ' '), s2 = "S2" + std::string(18, ' ');
  const std::string blanks(20, ' ');
  Devices d;
  d.List = {WithSerial("/dev/nvme0", s1, {"/dev/nvme0n1"}), WithSerial("/dev/nvme1", s1, {"/dev/nvme1n1"}),
            WithSerial("/dev/nvme2", s2, {"/dev/nvme2n1"}), WithSerial("/dev/nvme3", "", {"/dev/nvme3n1"}),
            WithSerial("/dev/nvme4", "", {"/dev/nvme4n1"}), WithSerial("/dev/nvme5", blanks, {"/dev/nvme5n1"}),
            WithSerial("/dev/nvme6", blanks, {"/dev/nvme6n1"})};

  // Keys keep their padding. Devices 3 to 6 are absent: neither missing data nor 20 blanks counts
  // as a serial, or unrelated drives would merge.
  EXPECT_EQ(d.MapSnToIndicies(), (std::map<std::string, std::vector<int>>{{s1, {0, 1}}, {s2, {2}}}));
  d.ConsolidateDuplicates();
  EXPECT_EQ(Handles(d), (std::vector<std::string>{"/dev/nvme0", "/dev/nvme2", "/dev/nvme3", "/dev/nvme4",
                                                  "/dev/nvme5", "/dev/nvme6"}));
  // The first device of a serial stays and takes over the namespaces of the one removed.
  EXPECT_EQ(NamespaceHandles(*d.List[0]), (std::vector<std::string>{"/dev/nvme0n1", "/dev/nvme1n1"}));
  for (std::size_t i = 1; i < d.List.size(); ++i) EXPECT_EQ(d.List[i]->Namespaces.size(), 1u) << i;
}

TEST(NvmeDevices, SerialNumberAndID) {
  struct Case {
    std::string field;  // the 20 bytes of SN ("" = no data)
    std::string serial, id;
  };
  std::string twenty20, twenty00;
  for (int i = 0; i < 20; ++i) {
    twenty20 += i ? "_20" : "20";
    twenty00 += i ? "_00" : "00";
  }
  const std::string padded = "AB12 34" + std::string(13, ' ');
  // SerialNumber keeps the padding, while ID trims it and turns the inner blank into an
  // underscore. For all blanks or unprintable bytes ID gives the 20 bytes in hex instead.
  const Case cases[] = {
      {std::string(20, ' '), std::string(20, ' '), twenty20},
      {std::string(20, '\0'), "", twenty00},
      {padded, padded, "AB12_34"},
      {std::string("\x01\x02") + std::string(18, 'A'), "", "01_02_41_41_41_41_41_41_41_41_41_41_41_41_41_41_41_41_41_41"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    auto d = WithSerial("/dev/nvme0", c.field, {});
    EXPECT_EQ(d->SerialNumber(), c.serial) << c.id;
    EXPECT_EQ(d->ID(), c.id);
  }
  Device bare;
  EXPECT_EQ(bare.ID(), "");
  EXPECT_EQ(bare.SerialNumber(), "");
  EXPECT_EQ(bare.Capacity(), "0");
}

TEST(NvmeDevices, CapacityIsTheWholeSixteenByteCount) {
  // The count is little-endian from byte 280, so its byte 15 weighs 2^(8*15). The sum exceeds 64
  // bits, hence the decimal string.
  std::string data(4096, '\0');
  data[280] = 0x01;        // 1
  data[280 + 15] = 0x01;   // + 2^120
  auto id = DecodeIdentifyController("/dev/nvme0", data);
  Device d;
  d.IdentifyController = id;
  EXPECT_EQ(d.Capacity(), "1329227995784915872903807060280344577");
}

TEST(NvmeDevices, CliAppInstalledRunsTheToolsVersion) {
  NvmeHost host;
  EXPECT_TRUE(CliAppInstalled(host.runner).Ok());
  EXPECT_EQ(host.Calls(), (std::vector<std::string>{"nvme --version"}));

  // Makes the version command fail. It is unset before the check so that later tests in this
  // process don't inherit it.
  setenv("NVME_VERSION_RC", "1", 1);
  Error err = CliAppInstalled(host.runner);
  unsetenv("NVME_VERSION_RC");
  EXPECT_EQ(err.Message(),
            "The nvme cli app is not installed or not on the path.Unexpected behavior, including app crashes, may "
            "result.");
}

TEST(NvmeDevices, HandlesOutsideTheDevicePatternAreNeverRun) {
  NvmeHost host;
  // A handle becomes part of a command line, so these must stop before the runner; the caller
  // still gets an object with empty fields.
  for (std::string bad : {"/dev/nvme0; touch x", "-h", "/dev/nvme0n1p1", "/dev/sg0", "/dev/nvme"}) {
    auto id = NewIdentifyController(host.runner, bad);
    ASSERT_TRUE(id);
    EXPECT_FALSE(id->SN.HasValue()) << bad;
  }
  EXPECT_TRUE(host.Calls().empty());
}

}  // namespace
}  // namespace veltrane::nvme
