// What the SMART readers of the ATA, NVMe and SCSI drives share: the result
// pair, the device-handle check that guards every command, and the
// timestamp and power-on time forms of their documents.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "libs/logx/exec.h"
#include "platform/json/record.h"

namespace veltrane::medium::smartlog {

// A reader's outcome: the JSON document (absent on failure) and the outcome
// of the command that decided it. Callers attach the document only when
// Err.ReturnCode is 0.
struct Result {
  std::optional<std::string> Document;
  logx::CmdError Err;
};

// True for the device nodes the readers may be pointed at: "/dev/sg" or
// "/dev/nvme" followed by digits only. Nothing else ever reaches a command.
bool ValidHandle(std::string_view handle);
// The failed read of a handle that ValidHandle refuses (nothing was run).
logx::CmdError InvalidHandle(std::string_view handle);

// The outcome of a command with its field names, for warnings.
std::string ErrorText(const logx::CmdError& err);

struct Timestamp {
  std::string DateTime;  // "Tue Jul 2 09:05:07 2024 UTC"
  int64_t EpochTime = 0;
  static constexpr auto JSONFields() {
    return json::Describe(JSON_FIELD(Timestamp, DateTime), JSON_FIELD(Timestamp, EpochTime));
  }
};

// The moment `t` (seconds since the epoch) in the documents' form.
Timestamp MakeTimestamp(std::time_t t);
// The current moment.
Timestamp Now();

struct PowerOnTime {
  std::string Duration;  // "P%dDT%dH%dM%dS"
  int64_t Days = 0;
  int64_t Hours = 0;
  int64_t Minutes = 0;
  int64_t Seconds = 0;
  static constexpr auto JSONFields() {
    return json::Describe(JSON_FIELD(PowerOnTime, Duration), JSON_FIELD(PowerOnTime, Days),
                          JSON_FIELD(PowerOnTime, Hours), JSON_FIELD(PowerOnTime, Minutes),
                          JSON_FIELD(PowerOnTime, Seconds));
  }
};

// A duration of so many whole hours, or minutes, broken into days, hours,
// minutes and seconds.
PowerOnTime PowerOnHours(int64_t hours);
PowerOnTime PowerOnMinutes(int64_t minutes);

}  // namespace veltrane::medium::smartlog
