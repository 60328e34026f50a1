/*
 * Checks both directions of the global DeviceType: SetDeviceType stores the number for a device
 * name there, and GetDeviceType turns the stored number into a word. The first two tests share
 * that global, so they set it before each call. The last one pins the help text for the device
 * parameter.
 */
#include "global/devicetype.h"

#include <gtest/gtest.h>

namespace veltrane::global {
namespace {

TEST(DeviceTypeTest, SetDeviceTypeMatchesNamesInAnyCase) {
  const std::pair<std::string, int> ok[] = {
      {"TIRN", 17}, {"Tirn_Access_Server", 17}, {"VESSA24", 9}, {"unsupported", 0},
      {"compute", 1}, {"tirn_proxy", 1}, {"compute_gpu", 2}, {"k5300", 11}, {"h7200", 13},
  };
  for (const auto& [name, type] : ok) {
    DeviceType = DeviceMemoryN;
    EXPECT_FALSE(SetDeviceType(name)) << name;
    EXPECT_EQ(DeviceType, type) << name;
  }
  // Digits are no name, although 17 is the number for TIRN, and "tirn " with its trailing space
  // shows that the input is not trimmed.
  for (const char* bad : {"", "17", "fpga", "tirn "}) {
    DeviceType = DeviceMemoryN;
    EXPECT_EQ(SetDeviceType(bad).Message(), "Device type not found.") << bad;
    // A rejected name must leave the earlier type in place.
    EXPECT_EQ(DeviceType, DeviceMemoryN);
  }
}

TEST(DeviceTypeTest, GetDeviceTypeWord) {
  const std::tuple<DeviceTypeN, bool, std::string> cases[] = {
      {DeviceSaranthBMCBladeN, false, "Chassis"}, {DeviceSaranthStorageBladeN, false, "Storage"},
      {DeviceTIRNN, false, "Compute"},            {DeviceTIRNN, true, "Storage"},
      {DeviceNetworkN, false, "Network"},         {DeviceMemoryN, false, "Memory"},
      {DeviceZantheEMIN, false, "Compute"},       {DeviceTollenCrestN, true, "Compute"},
  };
  for (const auto& [type, redfish, word] : cases) {
    DeviceType = type;
    EXPECT_EQ(GetDeviceType(redfish), word) << type;
  }
  DeviceType = DeviceUnsupportedN;
}

TEST(DeviceTypeTest, HelpTextEndsWithSeparator) {
  EXPECT_EQ(CLIDeviceParameterDescription,
            "Name of device. Supported devices: unsupported, compute, gpu, dpu, tpu, network, vessa24_proxy, "
            "vessa24, memory, k5300, g7100, h7200, tirn, ");
}

}  // namespace
}  // namespace veltrane::global
