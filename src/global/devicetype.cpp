/*
 * Turns a command-line name into the process-wide device type, and that type into the word that
 * heads its resource tree. SetDeviceType searches the table of accepted names and writes
 * DeviceType; GetDeviceType reads it on each call, so it answers "Compute" until a name has been
 * accepted. The usage text is built from the display names during static initialisation, before
 * any name is parsed.
 */
#include "global/devicetype.h"

#include <algorithm>
#include <cctype>

namespace veltrane::global {

// Names must be lower case here, since only the input is lowered before the comparison. A type
// without an entry, such as DeviceComputeFPGAUN, cannot be chosen by name.
const std::map<DeviceTypeN, std::vector<std::string>> DeviceTypesCLIParameters = {
    {DeviceUnsupportedN, {"unsupported"}},
    {DeviceComputeN, {"compute", "tirn_proxy", "compute_cpu"}},
    {DeviceComputeGPUN, {"gpu", "compute_gpu"}},
    {DeviceComputeDPUN, {"dpu", "compute_dpu"}},
    {DeviceComputeTPUN, {"tpu", "compute_tpu"}},
    {DeviceNetworkN, {"network"}},
    {DeviceZantheProxyN, {"zanthe_proxy", "vessa24_proxy"}},
    {DeviceZantheEMIN, {"zanthe_emi", "vessa24"}},
    {DeviceMemoryN, {"memory"}},
    {DeviceTollenCrestN, {"tollen_crest", "k5300"}},
    {DeviceSaranthStorageBladeN, {"saranth_storage_blade", "g7100"}},
    {DeviceSaranthBMCBladeN, {"saranth_bmc_blade", "h7200"}},
    {DeviceTIRNN, {"tirn_access_server", "tirn"}},
};

const std::map<DeviceTypeN, std::string> DeviceTypesCLIHelp = {
    {DeviceUnsupportedN, "unsupported"}, {DeviceComputeN, "compute"},
    {DeviceComputeGPUN, "gpu"},          {DeviceComputeDPUN, "dpu"},
    {DeviceComputeTPUN, "tpu"},          {DeviceNetworkN, "network"},
    {DeviceZantheProxyN, "vessa24_proxy"}, {DeviceZantheEMIN, "vessa24"},
    {DeviceMemoryN, "memory"},           {DeviceTollenCrestN, "k5300"},
    {DeviceSaranthStorageBladeN, "g7100"}, {DeviceSaranthBMCBladeN, "h7200"},
    {DeviceTIRNN, "tirn"},
};

namespace {
std::string BuildDeviceDescription() {
  std::string s = "Name of device. Supported devices: ";
  for (const auto& [type, name] : DeviceTypesCLIHelp) {
    s += name;
    s += ", ";
  }
  return s;
}
}  // namespace

// Must stay below DeviceTypesCLIHelp: objects in one source file are initialised in order of
// definition, and the builder reads that map.
const std::string CLIDeviceParameterDescription = BuildDeviceDescription();

DeviceTypeN DeviceType = DeviceUnsupportedN;

Error SetDeviceType(const std::string& name) {
  std::string lower(name);
  // The lambda takes unsigned char because std::tolower is undefined for negative values other
  // than EOF. "Compute_GPU" becomes "compute_gpu" and selects DeviceComputeGPUN.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& [type, names] : DeviceTypesCLIParameters) {
    if (std::find(names.begin(), names.end(), lower) != names.end()) {
      DeviceType = type;
      return {};
    }
  }
  // An unknown name leaves DeviceType as it was.
  return Error("Device type not found.");
}

std::string GetDeviceType(bool isRedfishDevice) {
  switch (DeviceType) {
    case DeviceSaranthBMCBladeN:
      return "Chassis";
    case DeviceSaranthStorageBladeN:
      return "Storage";
    case DeviceTIRNN:
      return isRedfishDevice ? "Storage" : "Compute";
    case DeviceNetworkN:
      return "Network";
    case DeviceMemoryN:
      return "Memory";
    // The GPU, DPU and TPU types land here, as does DeviceUnsupportedN.
    default:
      return "Compute";
  }
}

}  // namespace veltrane::global
