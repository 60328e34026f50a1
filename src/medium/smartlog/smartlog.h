// A drive's SMART data on demand: the drive's protocol, as sg_inq names
// it, picks the ATA, SCSI or NVMe reader; a drive none of them serves gets
// a document saying SMART is not supported.
#pragma once

#include <string_view>

#include "libs/logx/exec.h"
#include "medium/smartlog/reading.h"
#include "platform/json/record.h"

namespace veltrane::medium::smartlog {

struct SmartStatus {
  bool Supported = false;
  static constexpr auto JSONFields() { return json::Describe(JSON_FIELD(SmartStatus, Supported)); }
};

// The document of a drive without a reader: {"SmartStatus":{"Supported":false}}.
struct SmartData {
  smartlog::SmartStatus SmartStatus;
  static constexpr auto JSONFields() { return json::Describe(JSON_FIELD(SmartData, SmartStatus)); }
};

// Reads the SMART data of the drive at `handle` (a "/dev/sgN" or
// "/dev/nvmeN" node; anything else is a failed read and runs nothing).
// `deviceInfo` is not used.
Result SmartLog(std::string_view handle, const logx::ExecSource& runner, bool deviceInfo = false);

}  // namespace veltrane::medium::smartlog
