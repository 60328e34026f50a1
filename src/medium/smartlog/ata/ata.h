// SMART data of ATA drives behind a SCSI/ATA translation layer: three SMART
// commands sent as ATA PASS-THROUGH (12) through sg_raw, the 512-byte data
// and threshold blocks decoded into one document.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/abd/item.h"
#include "libs/logx/exec.h"
#include "medium/smartlog/reading.h"
#include "platform/json/record.h"

namespace veltrane::medium::smartlog::ata {

// SMART feature codes, as they go into the command line.
inline constexpr std::string_view readSmartData = "0xd0";
inline constexpr std::string_view readSmartThresholds = "0xd1";
inline constexpr std::string_view readSmartStatus = "0xda";
// Where the attribute table of the data block ends.
inline constexpr uint16_t endOfAttributes = 362;

struct SmartStatus {
  bool Passed = false;
  static constexpr auto JSONFields() { return json::Describe(JSON_FIELD(SmartStatus, Passed)); }
};

struct Temperature {
  int64_t CurrentReading = 0;
  static constexpr auto JSONFields() { return json::Describe(JSON_FIELD(Temperature, CurrentReading)); }
};

struct StatusName {
  int64_t ID = 0;
  std::string Name;
  static constexpr auto JSONFields() {
    return json::Describe(JSON_FIELD(StatusName, ID), JSON_FIELD(StatusName, Name));
  }
};

struct OfflineDataCollection {
  StatusName Status;
  int64_t CompletionSeconds = 0;
  static constexpr auto JSONFields() {
    return json::Describe(JSON_FIELD(OfflineDataCollection, Status),
                          JSON_FIELD(OfflineDataCollection, CompletionSeconds));
  }
};

struct OfflineDataCapabilities {
  int64_t ID = 0;
  bool ExecOfflineImmediateSupported = false;
  bool AutoOfflineCommandSupported = false;
  bool OfflineIsAbortedUponNewCmd = false;
  bool OfflineSurfaceScanSupported = false;
  bool SelfTestsSupported = false;
  bool ConveyanceSelfTestSupported = false;
  bool SelectiveSelfTestSupported = false;
  static constexpr auto JSONFields() {
    using R = OfflineDataCapabilities;
    return json::Describe(JSON_FIELD(R, ID), JSON_FIELD(R, ExecOfflineImmediateSupported),
                          JSON_FIELD(R, AutoOfflineCommandSupported), JSON_FIELD(R, OfflineIsAbortedUponNewCmd),
                          JSON_FIELD(R, OfflineSurfaceScanSupported), JSON_FIELD(R, SelfTestsSupported),
                          JSON_FIELD(R, ConveyanceSelfTestSupported), JSON_FIELD(R, SelectiveSelfTestSupported));
  }
};

struct SmartCapabilities {
  int64_t ID = 0;
  bool AutoSaveCapable = false;
  bool AutoSavePriorToPowerModeChange = false;
  static constexpr auto JSONFields() {
    return json::Describe(JSON_FIELD(SmartCapabilities, ID), JSON_FIELD(SmartCapabilities, AutoSaveCapable),
                          JSON_FIELD(SmartCapabilities, AutoSavePriorToPowerModeChange));
  }
};

struct ErrorLoggingCapabilities {
  int64_t ID = 0;
  bool DeviceErrorLoggingSupported = false;
  static constexpr auto JSONFields() {
    return json::Describe(JSON_FIELD(ErrorLoggingCapabilities, ID),
                          JSON_FIELD(ErrorLoggingCapabilities, DeviceErrorLoggingSupported));
  }
};

struct PollingMinutes {
  int64_t Short = 0;
  int64_t Extended = 0;
  int64_t Conveyance = 0;
  static constexpr auto JSONFields() {
    return json::Describe(JSON_FIELD(PollingMinutes, Short), JSON_FIELD(PollingMinutes, Extended),
                          JSON_FIELD(PollingMinutes, Conveyance));
  }
};

struct SelfTest {
  StatusName Status;
  int64_t NextStep = 0;
  ata::PollingMinutes PollingMinutes;
  static constexpr auto JSONFields() {
    return json::Describe(JSON_FIELD(SelfTest, Status), JSON_FIELD(SelfTest, NextStep),
                          JSON_FIELD(SelfTest, PollingMinutes));
  }
};

struct SmartInfo {
  ata::OfflineDataCollection OfflineDataCollection;
  ata::OfflineDataCapabilities OfflineDataCapabilities;
  ata::SmartCapabilities SmartCapabilities;
  ata::ErrorLoggingCapabilities ErrorLoggingCapabilities;
  ata::SelfTest SelfTest;
  static constexpr auto JSONFields() {
    return json::Describe(JSON_FIELD(SmartInfo, OfflineDataCollection), JSON_FIELD(SmartInfo, OfflineDataCapabilities),
                          JSON_FIELD(SmartInfo, SmartCapabilities), JSON_FIELD(SmartInfo, ErrorLoggingCapabilities),
                          JSON_FIELD(SmartInfo, SelfTest));
  }
};

struct Flags {
  int64_t Value = 0;
  std::string String;
  bool Prefailure = false;
  bool UpdatedOnline = false;
  bool Performance = false;
  bool ErrorRate = false;
  bool EventCount = false;
  bool AutoKeep = false;
  static constexpr auto JSONFields() {
    return json::Describe(JSON_FIELD(Flags, Value), JSON_FIELD(Flags, String), JSON_FIELD(Flags, Prefailure),
                          JSON_FIELD(Flags, UpdatedOnline), JSON_FIELD(Flags, Performance),
                          JSON_FIELD(Flags, ErrorRate), JSON_FIELD(Flags, EventCount), JSON_FIELD(Flags, AutoKeep));
  }
};

struct Raw {
  int64_t Value = 0;
  std::string String;
  static constexpr auto JSONFields() { return json::Describe(JSON_FIELD(Raw, Value), JSON_FIELD(Raw, String)); }
};

struct Attribute {
  int64_t ID = 0;
  std::string Name;
  int64_t Value = 0;  // normalised current value
  int64_t Worst = 0;
  int64_t Thresh = 0;
  std::string WhenFailed;  // never filled
  ata::Flags Flags;
  ata::Raw Raw;
  static constexpr auto JSONFields() {
    return json::Describe(JSON_FIELD(Attribute, ID), JSON_FIELD(Attribute, Name), JSON_FIELD(Attribute, Value),
                          JSON_FIELD(Attribute, Worst), JSON_FIELD(Attribute, Thresh),
                          JSON_FIELD(Attribute, WhenFailed), JSON_FIELD(Attribute, Flags),
                          JSON_FIELD(Attribute, Raw));
  }
};

struct SmartAttributes {
  int64_t Revision = 0;
  // null in JSON when no attribute was recognised
  std::optional<std::vector<Attribute>> Attributes;
  static constexpr auto JSONFields() {
    return json::Describe(JSON_FIELD(SmartAttributes, Revision), JSON_FIELD(SmartAttributes, Attributes));
  }
};

struct SmartData {
  ata::SmartStatus SmartStatus;
  smartlog::Timestamp Timestamp;
  smartlog::PowerOnTime PowerOnTime;
  int64_t PowerCycleCount = 0;
  ata::Temperature Temperature;
  ata::SmartInfo SmartInfo;
  ata::SmartAttributes SmartAttributes;
  static constexpr auto JSONFields() {
    return json::Describe(JSON_FIELD(SmartData, SmartStatus), JSON_FIELD(SmartData, Timestamp),
                          JSON_FIELD(SmartData, PowerOnTime), JSON_FIELD(SmartData, PowerCycleCount),
                          JSON_FIELD(SmartData, Temperature), JSON_FIELD(SmartData, SmartInfo),
                          JSON_FIELD(SmartData, SmartAttributes));
  }
};

// Reads the drive's SMART data: RETURN STATUS, READ DATA, READ THRESHOLDS.
Result AtaSmartData(std::string_view handle, const logx::ExecSource& runner);

// One SMART command. READ DATA and READ THRESHOLDS give the 512-byte block
// read; RETURN STATUS is sent as a non-data command that asks for the ATA
// registers back, and gives the sense text sg_raw writes on standard error.
// Empty text and the failing outcome on failure.
struct CommandOutput {
  std::string Output;
  logx::CmdError Err;
};
CommandOutput sgRawSmartCommand(std::string_view feature, std::string_view handle, const logx::ExecSource& runner);

// Decoding, exposed for tests and benchmarks. `status` is the text of the
// RETURN STATUS command.
SmartData buildSmartLogData(std::string_view data, std::string_view thresholds, std::string_view status);
// One attribute from its 12-byte data entry and threshold entry; no name.
Attribute buildATASmartAttribute(const abd::Item& entry, const abd::Item& threshold);
// The name of an attribute ID; empty for IDs the table does not know.
std::string_view AttributeName(uint8_t id);
// A little-endian field of the block as a number; 0 where the block ends.
int64_t getValue(std::string_view block, uint16_t offset, uint16_t width);

}  // namespace veltrane::medium::smartlog::ata
