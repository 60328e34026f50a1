// SMART data of NVMe drives: the controller's SMART / Health Information
// log page, read with one Get Log Page admin command through sg_raw.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "libs/logx/exec.h"
#include "medium/smartlog/reading.h"
#include "platform/json/record.h"

namespace veltrane::medium::smartlog::nvme {

// One flag for each of the bits 0x01 to 0x20 of the page's first byte. The members run from the
// highest bit down, the reverse of the order in which the decoder tests them.
struct CriticalWarningType {
  bool PersistentMemoryRegionFailed = false;
  bool VolatileMemoryBackupDeviceFailed = false;
  bool MediaInReadOnlyMode = false;
  bool ReliabilityDegradedFromMediaErrors = false;
  bool TemperatureAboveThreshold = false;
  bool AvailableSpareCapacityBelowThreshold = false;
  static constexpr auto JSONFields() {
    using R = CriticalWarningType;
    // Describe is given just the fields named here, so a new member needs its own entry.
    return json::Describe(JSON_FIELD(R, PersistentMemoryRegionFailed), JSON_FIELD(R, VolatileMemoryBackupDeviceFailed),
                          JSON_FIELD(R, MediaInReadOnlyMode), JSON_FIELD(R, ReliabilityDegradedFromMediaErrors),
                          JSON_FIELD(R, TemperatureAboveThreshold),
                          JSON_FIELD(R, AvailableSpareCapacityBelowThreshold));
  }
};

struct SmartStatus {
  // Stays false until a page is decoded, so a fresh record does not count as a pass.
  bool Passed = false;
  // The type is qualified because the member has the same name: unqualified, that name would
  // change its meaning within the struct, which C++ does not allow. The other records here do the
  // same.
  nvme::CriticalWarningType CriticalWarningType;
  static constexpr auto JSONFields() {
    return json::Describe(JSON_FIELD(SmartStatus, Passed), JSON_FIELD(SmartStatus, CriticalWarningType));
  }
};

struct Temperature {
  // Degrees Celsius, the same number as SmartHealthInformationLog.Temperature.
  int64_t CurrentReading = 0;
  static constexpr auto JSONFields() { return json::Describe(JSON_FIELD(Temperature, CurrentReading)); }
};

struct EnduranceGroupCriticalWarningSummary {
  // The undivided byte at offset 6. The flags below cover its bits 0x08, 0x04 and 0x01: a byte of
  // 0x05 sets the reliability and spare capacity flags.
  int64_t Summary = 0;
  bool MediaInReadOnlyMode = false;
  bool ReliabilityDegradedFromMediaErrors = false;
  bool AvailableSpareCapacityBelowThreshold = false;
  static constexpr auto JSONFields() {
    using R = EnduranceGroupCriticalWarningSummary;
    return json::Describe(JSON_FIELD(R, Summary), JSON_FIELD(R, MediaInReadOnlyMode),
                          JSON_FIELD(R, ReliabilityDegradedFromMediaErrors),
                          JSON_FIELD(R, AvailableSpareCapacityBelowThreshold));
  }
};

// The log page as numbers, with the temperatures already in Celsius. CriticalWarning, Temperature,
// PowerCycles and PowerOnHours also feed the summary fields of SmartData; the decoder reads each
// of them once and stores it in both places, and a change must keep the two in step.
struct SmartHealthInformationLog {
  int64_t CriticalWarning = 0;
  int64_t Temperature = 0;
  // This and the next two are single unsigned bytes, so they range from 0 to 255; nothing caps
  // them at 100.
  int64_t AvailableSpare = 0;
  int64_t AvailableSpareThreshold = 0;
  int64_t PercentageUsed = 0;
  nvme::EnduranceGroupCriticalWarningSummary EnduranceGroupCriticalWarningSummary;
  // From here to NumberErrorLogEntries the page has 16-byte counters, of which an int64_t keeps
  // the low 64 bits. They are stored as the drive counts them, with no change of unit.
  int64_t DataUnitsRead = 0;
  int64_t DataUnitsWritten = 0;
  int64_t HostReadCommands = 0;
  int64_t HostWriteCommands = 0;
  int64_t ControllerBusyTime = 0;
  int64_t PowerCycles = 0;
  // Whole hours. SmartData.PowerOnTime carries the same count broken down: 1000 hours are 41 days
  // and 16 hours.
  int64_t PowerOnHours = 0;
  int64_t UnsafeShutdowns = 0;
  int64_t MediaAndDataIntegrityErrors = 0;
  int64_t NumberErrorLogEntries = 0;
  // The two times here and the four thermal transition fields at the end are 4-byte values, so
  // they fit an int64_t without loss.
  int64_t WarningCompositeTemperatureTime = 0;
  int64_t CriticalCompositeTemperatureTime = 0;
  int64_t TemperatureSensor1 = 0;
  int64_t TemperatureSensor2 = 0;
  int64_t TemperatureSensor3 = 0;
  int64_t ThermalTemperature1TransitionCount = 0;
  int64_t ThermalTemperature2TransitionCount = 0;
  int64_t ThermalTemperature1TotalTime = 0;
  int64_t ThermalTemperature2TotalTime = 0;
  static constexpr auto JSONFields() {
    using R = SmartHealthInformationLog;
    return json::Describe(
        JSON_FIELD(R, CriticalWarning), JSON_FIELD(R, Temperature), JSON_FIELD(R, AvailableSpare),
        JSON_FIELD(R, AvailableSpareThreshold), JSON_FIELD(R, PercentageUsed),
        JSON_FIELD(R, EnduranceGroupCriticalWarningSummary), JSON_FIELD(R, DataUnitsRead),
        JSON_FIELD(R, DataUnitsWritten), JSON_FIELD(R, HostReadCommands), JSON_FIELD(R, HostWriteCommands),
        JSON_FIELD(R, ControllerBusyTime), JSON_FIELD(R, PowerCycles), JSON_FIELD(R, PowerOnHours),
        JSON_FIELD(R, UnsafeShutdowns), JSON_FIELD(R, MediaAndDataIntegrityErrors),
        JSON_FIELD(R, NumberErrorLogEntries), JSON_FIELD(R, WarningCompositeTemperatureTime),
        JSON_FIELD(R, CriticalCompositeTemperatureTime), JSON_FIELD(R, TemperatureSensor1),
        JSON_FIELD(R, TemperatureSensor2), JSON_FIELD(R, TemperatureSensor3),
        JSON_FIELD(R, ThermalTemperature1TransitionCount), JSON_FIELD(R, ThermalTemperature2TransitionCount),
        JSON_FIELD(R, ThermalTemperature1TotalTime), JSON_FIELD(R, ThermalTemperature2TotalTime));
  }
};

// The document that gets marshalled. Decode fills all of it but Timestamp, which NvmeSmartData
// sets afterwards; a record straight from Decode has an empty DateTime and an EpochTime of 0.
struct SmartData {
  nvme::SmartStatus SmartStatus;
  smartlog::Timestamp Timestamp;
  smartlog::PowerOnTime PowerOnTime;
  int64_t PowerCycleCount = 0;
  nvme::Temperature Temperature;
  nvme::SmartHealthInformationLog SmartHealthInformationLog;
  static constexpr auto JSONFields() {
    return json::Describe(JSON_FIELD(SmartData, SmartStatus), JSON_FIELD(SmartData, Timestamp),
                          JSON_FIELD(SmartData, PowerOnTime), JSON_FIELD(SmartData, PowerCycleCount),
                          JSON_FIELD(SmartData, Temperature), JSON_FIELD(SmartData, SmartHealthInformationLog));
  }
};

// Reads and decodes the drive's SMART / Health Information log page.
Result NvmeSmartData(std::string_view handle, const logx::ExecSource& runner);

// Output is to be used only when Err.ReturnCode is 0. It holds raw bytes, zeros included, so its
// length comes from size() and not from a terminator.
struct CommandOutput {
  std::string Output;
  logx::CmdError Err;
};
// The log page (binary), or empty text and the failing outcome.
CommandOutput sgRawSmartCommand(std::string_view handle, const logx::ExecSource& runner);

// Decoding, exposed for tests and benchmarks (no timestamp).
SmartData Decode(std::string_view page);
// A little-endian field of the page: 0 when the page ends before it; a
// 16-byte counter gives its low 64 bits.
int64_t getValue(std::string_view page, uint16_t offset, uint16_t width);

}  // namespace veltrane::medium::smartlog::nvme
