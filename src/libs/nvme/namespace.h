// One namespace of an NVMe controller, as its controller's device record
// holds it. The namespace reader fills it from the host's block devices and
// the controller's Identify Namespace data.
#pragma once

#include <cstdint>
#include <string>

#include "platform/json/record.h"

namespace veltrane::nvme {

struct Namespace {
  int64_t Capacity = 0;      // bytes; 0 when the host does not present it
  std::string DeviceHandle;  // block-device path, /dev/nvme0n1

  static constexpr auto JSONFields() {
    using R = Namespace;
    return json::Describe(JSON_FIELD(R, Capacity, json::Optional), JSON_FIELD(R, DeviceHandle, json::Optional));
  }
};

}  // namespace veltrane::nvme
