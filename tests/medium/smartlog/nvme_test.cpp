/*
 * Checks the decoder of the NVMe health log page against pages built byte by byte. Each test
 * writes little-endian values at fixed offsets of a Page, passes the bytes to Decode and compares
 * the record; nothing is sent to a device. Together they cover the warning bits, the place and
 * width of fields, and pages that end early.
 */
#include "medium/smartlog/nvme/nvme.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

namespace veltrane::medium::smartlog::nvme {
namespace {

// A 512-byte page of zeros. Set returns the page itself, so writes chain and a one-off page can be
// built inside a call: the temporary lives until the full expression around Decode has ended.
struct Page {
  std::string bytes = std::string(512, '\0');
  Page& Set(std::size_t at, std::initializer_list<uint8_t> b) {
    for (uint8_t v : b) bytes[at++] = static_cast<char>(v);
    return *this;
  }
};

TEST(NvmeDecode, CriticalWarningBits) {
  // Passed asks for the whole byte to be zero. 0x40 and 0x80 match none of the six named flags and
  // fail all the same; 0x3F sets bits 0 to 5 and with them all six.
  struct Case {
    uint8_t warning;
    bool passed;
    bool spare, temp, reliability, readOnly, backup, pmr;
  } cases[] = {
      {0x00, true, false, false, false, false, false, false},
      {0x08, false, false, false, false, true, false, false},
      {0x40, false, false, false, false, false, false, false},
      {0x80, false, false, false, false, false, false, false},
      {0x3F, false, true, true, true, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.warning));
    const SmartData d = Decode(Page().Set(0, {c.warning}).bytes);
    const auto& t = d.SmartStatus.CriticalWarningType;
    EXPECT_EQ(d.SmartStatus.Passed, c.passed);
    EXPECT_EQ(d.SmartHealthInformationLog.CriticalWarning, c.warning);
    EXPECT_EQ(t.AvailableSpareCapacityBelowThreshold, c.spare);
    EXPECT_EQ(t.TemperatureAboveThreshold, c.temp);
    EXPECT_EQ(t.ReliabilityDegradedFromMediaErrors, c.reliability);
    EXPECT_EQ(t.MediaInReadOnlyMode, c.readOnly);
    EXPECT_EQ(t.VolatileMemoryBackupDeviceFailed, c.backup);
    EXPECT_EQ(t.PersistentMemoryRegionFailed, c.pmr);
  }
}

TEST(NvmeDecode, FieldsOfThePage) {
  Page p;
  // Bytes 1 and 2 form 0x013A = 314 kelvin, and 314 - 273 gives 41 degrees Celsius. The four
  // one-byte fields follow at 3 to 6.
  p.Set(1, {0x3A, 0x01, 100, 10, 3, 0x08});
  p.Set(32, {0x01, 0x02});                                                   // data units read
  // The counter is 16 bytes wide but kept in 64 bits: 0x01 is its byte 7, the highest one kept,
  // and 0xFF is byte 8.
  p.Set(80, {0, 0, 0, 0, 0, 0, 0, 0x01, 0xFF});                              // high bytes dropped
  p.Set(112, {0x07}).Set(128, {25}).Set(144, {2}).Set(176, {9});
  // Two four-byte times, 16 at 192 and 32 at 196, then two-byte sensor readings in kelvin from
  // 200: 0x012C = 300 gives 27, and a zero gives -273.
  p.Set(192, {0x10, 0, 0, 0, 0x20}).Set(200, {0x2C, 0x01, 0, 0, 0x3A, 0x01});
  p.Set(216, {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4});
  const SmartData d = Decode(p.bytes);
  const auto& l = d.SmartHealthInformationLog;
  EXPECT_EQ(d.Temperature.CurrentReading, 41);
  EXPECT_EQ(l.Temperature, 41);
  EXPECT_EQ(l.AvailableSpare, 100);
  EXPECT_EQ(l.AvailableSpareThreshold, 10);
  EXPECT_EQ(l.PercentageUsed, 3);
  EXPECT_EQ(l.EnduranceGroupCriticalWarningSummary.Summary, 8);
  EXPECT_TRUE(l.EnduranceGroupCriticalWarningSummary.MediaInReadOnlyMode);
  EXPECT_FALSE(l.EnduranceGroupCriticalWarningSummary.ReliabilityDegradedFromMediaErrors);
  EXPECT_FALSE(l.EnduranceGroupCriticalWarningSummary.AvailableSpareCapacityBelowThreshold);
  EXPECT_EQ(l.DataUnitsRead, 0x0201);
  EXPECT_EQ(l.HostWriteCommands, static_cast<int64_t>(0x0100000000000000ULL));
  EXPECT_EQ(d.PowerCycleCount, 7);
  EXPECT_EQ(l.PowerCycles, 7);
  EXPECT_EQ(l.PowerOnHours, 25);
  EXPECT_EQ(d.PowerOnTime.Duration, "P1DT1H0M0S");
  EXPECT_EQ(d.PowerOnTime.Days, 1);
  EXPECT_EQ(d.PowerOnTime.Hours, 1);
  EXPECT_EQ(l.UnsafeShutdowns, 2);
  EXPECT_EQ(l.NumberErrorLogEntries, 9);
  EXPECT_EQ(l.WarningCompositeTemperatureTime, 16);
  EXPECT_EQ(l.CriticalCompositeTemperatureTime, 32);
  EXPECT_EQ(l.TemperatureSensor1, 27);
  EXPECT_EQ(l.TemperatureSensor2, -273);  // not implemented by the controller
  EXPECT_EQ(l.TemperatureSensor3, 41);
  EXPECT_EQ(l.ThermalTemperature1TransitionCount, 1);
  EXPECT_EQ(l.ThermalTemperature2TransitionCount, 2);
  EXPECT_EQ(l.ThermalTemperature1TotalTime, 3);
  EXPECT_EQ(l.ThermalTemperature2TotalTime, 4);

  // Bit 1 of the endurance group byte must not raise the reliability flag.
  EXPECT_FALSE(Decode(Page().Set(6, {0x02}).bytes).SmartHealthInformationLog.EnduranceGroupCriticalWarningSummary
                   .ReliabilityDegradedFromMediaErrors);
}

TEST(NvmeDecode, ShortPagesGiveZero) {
  Page p;
  p.Set(0, {0x00, 0x3A, 0x01}).Set(128, {25, 1});
  // The low byte 0x3A = 58 is left and the missing high byte reads as zero, hence -215.
  SmartData d = Decode(p.bytes.substr(0, 2));  // ends inside the temperature
  EXPECT_EQ(d.Temperature.CurrentReading, 58 - 273);
  EXPECT_EQ(d.PowerOnTime.Duration, "P0DT0H0M0S");
  // Keeps byte 128 and drops the 1 at 129; with both, the hours would be 0x0119 = 281.
  d = Decode(p.bytes.substr(0, 129));  // one byte of power-on hours
  EXPECT_EQ(d.SmartHealthInformationLog.PowerOnHours, 25);
  EXPECT_EQ(d.SmartHealthInformationLog.TemperatureSensor1, -273);
  // No bytes decode like zeros: no warning bit means passed, and 0 kelvin becomes -273.
  d = Decode("");
  EXPECT_TRUE(d.SmartStatus.Passed);
  EXPECT_EQ(d.Temperature.CurrentReading, -273);
}

}  // namespace
}  // namespace veltrane::medium::smartlog::nvme
