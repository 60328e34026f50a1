// SMART data of SCSI drives: whether failure prediction is enabled (the
// Informational Exceptions Control mode page), then the values the drive's
// log pages report, picked out of sg_logs' text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "libs/logx/exec.h"
#include "medium/smartlog/reading.h"
#include "platform/json/record.h"

namespace veltrane::medium::smartlog::scsi {

inline constexpr std::string_view sgModesCmd = "sg_modes";
inline constexpr std::string_view sgLogsCmd = "sg_logs";
inline constexpr std::string_view smartStatusEnabled = "0x1c";
// The mode page text that marks failure prediction as enabled.
inline constexpr std::string_view iecEnabled = "9c 0a 10";
inline constexpr std::string_view writeErrorCounterPage = "0x02";
inline constexpr std::string_view readErrorCounterPage = "0x03";
inline constexpr std::string_view verifyErrorCounterPage = "0x05";

struct SmartStatus {
  bool Enabled = false;
  bool Passed = false;
  bool Supported = false;
  static constexpr auto JSONFields() {
    return json::Describe(JSON_FIELD(SmartStatus, Enabled), JSON_FIELD(SmartStatus, Passed),
                          JSON_FIELD(SmartStatus, Supported));
  }
};

struct Temperature {
  int64_t CurrentReading = 0;
  int64_t PeakReading = 0;
  int64_t CriticalThreshold = 0;
  static constexpr auto JSONFields() {
    return json::Describe(JSON_FIELD(Temperature, CurrentReading),
                          JSON_FIELD(Temperature, PeakReading, json::Optional),
                          JSON_FIELD(Temperature, CriticalThreshold));
  }
};

struct ManufactureDate {
  std::string Year;
  std::string Week;
  static constexpr auto JSONFields() {
    return json::Describe(JSON_FIELD(ManufactureDate, Year), JSON_FIELD(ManufactureDate, Week));
  }
};

struct Cycles {
  int64_t StartStop = 0;
  int64_t LoadUnload = 0;
  static constexpr auto JSONFields() {
    return json::Describe(JSON_FIELD(Cycles, StartStop), JSON_FIELD(Cycles, LoadUnload));
  }
};

struct DataTransfers {
  int64_t TotalReadCommands = 0;
  int64_t TotalWriteCommands = 0;
  int64_t TotalLogicalBlocksReceived = 0;
  int64_t TotalLogicalBlocksTransmitted = 0;
  static constexpr auto JSONFields() {
    using R = DataTransfers;
    return json::Describe(JSON_FIELD(R, TotalReadCommands), JSON_FIELD(R, TotalWriteCommands),
                          JSON_FIELD(R, TotalLogicalBlocksReceived), JSON_FIELD(R, TotalLogicalBlocksTransmitted));
  }
};

struct ErrorCounters {
  int64_t ErrorsCorrectedByECCFFast = 0;
  int64_t ErrorsCorrectedByECCDelayed = 0;
  int64_t ErrorsCorrectedByRereadsRewrites = 0;
  int64_t TotalErrorsCorrected = 0;
  int64_t CorrectionAlgorithmInvocations = 0;
  int64_t BytesProcessed = 0;
  int64_t TotalUncorrectedErrors = 0;
  static constexpr auto JSONFields() {
    using R = ErrorCounters;
    return json::Describe(JSON_FIELD(R, ErrorsCorrectedByECCFFast), JSON_FIELD(R, ErrorsCorrectedByECCDelayed),
                          JSON_FIELD(R, ErrorsCorrectedByRereadsRewrites), JSON_FIELD(R, TotalErrorsCorrected),
                          JSON_FIELD(R, CorrectionAlgorithmInvocations), JSON_FIELD(R, BytesProcessed),
                          JSON_FIELD(R, TotalUncorrectedErrors));
  }
};

struct ErrorCounterLog {
  ErrorCounters Read;
  ErrorCounters Write;
  ErrorCounters Verify;
  static constexpr auto JSONFields() {
    return json::Describe(JSON_FIELD(ErrorCounterLog, Read), JSON_FIELD(ErrorCounterLog, Write),
                          JSON_FIELD(ErrorCounterLog, Verify));
  }
};

struct SmartData {
  scsi::SmartStatus SmartStatus;
  smartlog::Timestamp Timestamp;
  scsi::Temperature Temperature;
  smartlog::PowerOnTime PowerOnTime;
  scsi::ManufactureDate ManufactureDate;
  scsi::Cycles Cycles;
  int64_t GrownDefectList = 0;
  int64_t NonMediumErrorCount = 0;
  scsi::DataTransfers DataTransfers;
  scsi::ErrorCounterLog ErrorCounterLog;
  static constexpr auto JSONFields() {
    return json::Describe(JSON_FIELD(SmartData, SmartStatus), JSON_FIELD(SmartData, Timestamp),
                          JSON_FIELD(SmartData, Temperature), JSON_FIELD(SmartData, PowerOnTime),
                          JSON_FIELD(SmartData, ManufactureDate), JSON_FIELD(SmartData, Cycles),
                          JSON_FIELD(SmartData, GrownDefectList, json::Optional),
                          JSON_FIELD(SmartData, NonMediumErrorCount), JSON_FIELD(SmartData, DataTransfers),
                          JSON_FIELD(SmartData, ErrorCounterLog));
  }
};

// Reads the drive's mode page 1Ch and, when failure prediction is on, its
// log pages.
Result ScsiSmartData(std::string_view handle, const logx::ExecSource& runner);

struct CommandOutput {
  std::string Output;
  logx::CmdError Err;
};
// Runs `tool` on the drive for one page ("-p page") or all pages ("-a"
// when page is empty); text output, or empty text and the failing outcome.
CommandOutput sgCommand(std::string_view tool, std::string_view page, std::string_view handle,
                        const logx::ExecSource& runner);

// Decoding, exposed for tests: the output of all log pages (true when it
// held both the current and the threshold temperature), and of one error
// counter page (its code selects Read, Write or Verify).
bool buildSmartLogData(SmartData& d, std::string_view allPages);
void buildSmartLogDataPageCode(SmartData& d, std::string_view pageOutput, std::string_view pageCode);

}  // namespace veltrane::medium::smartlog::scsi
