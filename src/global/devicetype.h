// The device types one executable can run as, and the running type.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/error/error.h"

namespace veltrane::global {

enum DeviceTypeN : int {
  DeviceUnsupportedN = 0,
  DeviceComputeN = 1,
  DeviceComputeGPUN = 2,
  DeviceComputeFPGAUN = 3,
  DeviceVessa24ProxyN = 4,
  DeviceComputeDPUN = 5,
  DeviceComputeTPUN = 6,
  DeviceNetworkN = 7,
  DeviceZantheProxyN = 8,
  DeviceZantheEMIN = 9,
  DeviceMemoryN = 10,
  DeviceTollenCrestN = 11,
  DeviceSaranthStorageBladeN = 12,
  DeviceSaranthBMCBladeN = 13,
  DeviceH7200N = 14,
  DeviceG7100N = 15,
  DeviceK5300N = 16,
  DeviceTIRNN = 17,
  DeviceTIRNProxyN = 18,
};

// Accepted command-line names per type (lower case).
extern const std::map<DeviceTypeN, std::vector<std::string>> DeviceTypesCLIParameters;
// One display name per type, for help texts and log lines.
extern const std::map<DeviceTypeN, std::string> DeviceTypesCLIHelp;
// The usage text of the `device` flag.
extern const std::string CLIDeviceParameterDescription;

// The running device type; written once at start-up before any task starts.
extern DeviceTypeN DeviceType;

// Sets DeviceType from a command-line name in any letter case.
Error SetDeviceType(const std::string& name);

// The top-level word of the running type's resource tree. `isRedfishDevice`
// is the mark of the request being served.
std::string GetDeviceType(bool isRedfishDevice = false);

}  // namespace veltrane::global
