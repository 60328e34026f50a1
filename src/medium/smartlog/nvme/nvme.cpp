/*
 * Turns an NVMe drive's health log page into a JSON document. NvmeSmartData runs sg_raw through
 * sgRawSmartCommand, hands the bytes to Decode, then adds the time and marshals the record. Decode
 * fills one SmartData through helpers that each write fields of their own, so their order does not
 * matter. Every field is fetched by byte offset and width through getValue. A refused handle or a
 * failing command ends the read with no document.
 */
#include "medium/smartlog/nvme/nvme.h"

#include "libs/abd/item.h"
#include "libs/logx/log.h"

namespace veltrane::medium::smartlog::nvme {

namespace {

constexpr int64_t kKelvin = 273;

// Passed needs the whole byte to be 0, so a bit without a field of its own also clears it. A byte
// of 0x09 (0x01 + 0x08) sets the spare capacity and read-only flags and leaves Passed false.
void buildSmartStatusCriticalWarningTypes(std::string_view page, SmartData& d) {
  const int64_t w = getValue(page, 0, 1);
  d.SmartHealthInformationLog.CriticalWarning = w;
  d.SmartStatus.Passed = w == 0;
  auto& t = d.SmartStatus.CriticalWarningType;
  t.AvailableSpareCapacityBelowThreshold = w & 0x01;
  t.TemperatureAboveThreshold = w & 0x02;
  t.ReliabilityDegradedFromMediaErrors = w & 0x04;
  t.MediaInReadOnlyMode = w & 0x08;
  t.VolatileMemoryBackupDeviceFailed = w & 0x10;
  t.PersistentMemoryRegionFailed = w & 0x20;
}

void buildSmartTemperatureInfo(std::string_view page, SmartData& d) {
  // The page holds whole kelvins: 310 becomes 37 degrees Celsius.
  const int64_t c = getValue(page, 1, 2) - kKelvin;
  d.Temperature.CurrentReading = c;
  d.SmartHealthInformationLog.Temperature = c;
}

void buildSmartPowerOnTime(std::string_view page, SmartData& d) {
  const int64_t hours = getValue(page, 128, 16);
  d.SmartHealthInformationLog.PowerOnHours = hours;
  d.PowerOnTime = PowerOnHours(hours);
}

void buildSmartHealthInformationLog(std::string_view page, SmartData& d) {
  auto& l = d.SmartHealthInformationLog;
  l.AvailableSpare = getValue(page, 3, 1);
  l.AvailableSpareThreshold = getValue(page, 4, 1);
  l.PercentageUsed = getValue(page, 5, 1);
  // Bit 0x02 has no field here; it can be seen only in Summary.
  const int64_t s = getValue(page, 6, 1);
  l.EnduranceGroupCriticalWarningSummary.Summary = s;
  l.EnduranceGroupCriticalWarningSummary.AvailableSpareCapacityBelowThreshold = s & 0x01;
  l.EnduranceGroupCriticalWarningSummary.ReliabilityDegradedFromMediaErrors = s & 0x04;
  l.EnduranceGroupCriticalWarningSummary.MediaInReadOnlyMode = s & 0x08;
  l.DataUnitsRead = getValue(page, 32, 16);
  l.DataUnitsWritten = getValue(page, 48, 16);
  l.HostReadCommands = getValue(page, 64, 16);
  l.HostWriteCommands = getValue(page, 80, 16);
  l.ControllerBusyTime = getValue(page, 96, 16);
  l.UnsafeShutdowns = getValue(page, 144, 16);
  l.MediaAndDataIntegrityErrors = getValue(page, 160, 16);
  l.NumberErrorLogEntries = getValue(page, 176, 16);
  l.WarningCompositeTemperatureTime = getValue(page, 192, 4);
  l.CriticalCompositeTemperatureTime = getValue(page, 196, 4);
  // Sensors are 2 bytes apart and converted like the main temperature. Bytes 206 to 215 are not
  // read, which is why the next offset is 216.
  l.TemperatureSensor1 = getValue(page, 200, 2) - kKelvin;
  l.TemperatureSensor2 = getValue(page, 202, 2) - kKelvin;
  l.TemperatureSensor3 = getValue(page, 204, 2) - kKelvin;
  l.ThermalTemperature1TransitionCount = getValue(page, 216, 4);
  l.ThermalTemperature2TransitionCount = getValue(page, 220, 4);
  l.ThermalTemperature1TotalTime = getValue(page, 224, 4);
  l.ThermalTemperature2TotalTime = getValue(page, 228, 4);
}

}  // namespace

// Little-endian order puts the low bytes first, so shortening the width keeps the low part: width
// 16 at offset 128 reads bytes 128 to 135. A value of 2^63 or more turns negative in the cast.
int64_t getValue(std::string_view page, uint16_t offset, uint16_t width) {
  // Only the low 8 bytes of a wider counter are read.
  abd::Item it = abd::Item(offset, width > 8 ? 8 : width).NewLE();
  it.LoadData(page);
  return static_cast<int64_t>(it.Uint64());
}

SmartData Decode(std::string_view page) {
  SmartData d;
  buildSmartStatusCriticalWarningTypes(page, d);
  buildSmartTemperatureInfo(page, d);
  buildSmartPowerOnTime(page, d);
  const int64_t cycles = getValue(page, 112, 16);
  d.PowerCycleCount = cycles;
  d.SmartHealthInformationLog.PowerCycles = cycles;
  buildSmartHealthInformationLog(page, d);
  return d;
}

CommandOutput sgRawSmartCommand(std::string_view handle, const logx::ExecSource& runner) {
  if (!ValidHandle(handle)) {
    CommandOutput bad{{}, InvalidHandle(handle)};
    logx::Warning.Printf("Calling device error: %s", ErrorText(bad.Err));
    return bad;
  }
  // The 0x200 (512) byte reply length has to agree with the 7f at command byte 42: that count is
  // zero-based, so 127 means 128 dwords of 4 bytes.
  std::vector<std::string> args{"sudo", "sg_raw", "-b", "-r", "0x200", std::string(handle)};
  args.reserve(args.size() + 64);
  // Get Log Page (02h) of the SMART / Health Information log (LID 02h) for
  // the controller as a whole (NSID FFFFFFFFh), 128 dwords from offset 0.
  for (int i = 0; i < 64; ++i) {
    // Each command byte is an argument of its own, in hex without a prefix; bytes not picked out
    // below stay zero.
    const char* b = "00";
    if (i == 0 || i == 40)
      b = "02";
    else if (i >= 4 && i <= 7)
      b = "ff";
    else if (i == 42)
      b = "7f";
    args.emplace_back(b);
  }
  logx::CmdResult res = runner.LoggedExec(args, {.raw = true});
  if (res.Err.ReturnCode != 0) {
    logx::Warning.Printf("Calling device error: %s", ErrorText(res.Err));
    return {{}, std::move(res.Err)};
  }
  return {std::move(res.Output), std::move(res.Err)};
}

Result NvmeSmartData(std::string_view handle, const logx::ExecSource& runner) {
  CommandOutput page = sgRawSmartCommand(handle, runner);
  if (page.Err.ReturnCode != 0) {
    logx::Warning.Printf("Retrieving NVMe Smart Log error: %s", ErrorText(page.Err));
    return {std::nullopt, std::move(page.Err)};
  }
  SmartData d = Decode(page.Output);
  // Set here because Decode does not read the clock, so the same page always decodes to the same
  // record.
  d.Timestamp = Now();
  return {json::Marshal(d), std::move(page.Err)};
}

}  // namespace veltrane::medium::smartlog::nvme
