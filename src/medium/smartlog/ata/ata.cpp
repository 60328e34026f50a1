/*
 * Reads a drive's ATA SMART data through sg_raw and decodes it into a SmartData record returned as
 * JSON. AtaSmartData issues three commands in turn, for the status, the data block and the
 * thresholds, and gives up at the first that fails. buildSmartLogData then walks the attribute
 * entries of the data block beside those of the threshold block and reads the fixed fields that
 * follow them. Multi-byte numbers in both blocks are little-endian.
 */
#include "medium/smartlog/ata/ata.h"

#include <array>

#include "libs/logx/log.h"
#include "platform/fmt/fmt.h"

namespace veltrane::medium::smartlog::ata {

namespace {

// sg_raw's exit status for a command the device completed with a recovered
// error: how the answer to a command sent with CK_COND comes back.
constexpr int kRecoveredError = 21;

// Size of one entry in both the data and the threshold block, and the step between entries. In a
// data entry byte 0 is the ID, byte 1 the flags, byte 3 the value, byte 4 the worst value and
// bytes 5 to 11 the raw value; in a threshold entry byte 1 is the threshold.
constexpr std::size_t kEntrySize = 12;

// Indexed directly by attribute ID; 256 slots cover every uint8_t, so lookups need no range check.
// IDs not set here keep an empty name, and buildSmartLogData leaves such entries out of its
// result, so adding a name also makes that attribute appear.
constexpr auto kNames = [] {
  std::array<std::string_view, 256> n{};
  n[1] = "Read_Error_Rate";
  n[2] = "Throughput_Performance";
  n[3] = "Spin-Up_Time";
  n[4] = "Start_Stop_Count";
  n[5] = "Reallocated_Sector_Count";
  n[6] = "Read_Channel_Margin";
  n[7] = "Seek_Error_Rate";
  n[8] = "Seek_Time_Performance";
  n[9] = "Power_On_Hours";
  n[10] = "Calibration_Retry_Count";
  n[11] = "Spin_Retry_Count";
  n[12] = "Power_Cycle_Count";
  n[13] = "Soft_Read_Error_Rate";
  n[22] = "Current_Helium_Level";
  n[23] = "Helium_Condition_Lower";
  n[24] = "Helium_Condition_Upper";
  n[170] = "Available_Reservd_Space";
  n[171] = "Program_Fail_Count";
  n[172] = "Erase_Fail_Count";
  n[174] = "Unsafe_Shutdown_Count";
  n[175] = "Power_Loss_Cap_Test";
  n[176] = "Erase_Fail_Count";
  n[177] = "Wear_Range_Delta";
  n[178] = "Used_Reserved_Block_Count";
  n[179] = "Used_Reserved_Block_Count_Total";
  n[180] = "Unused_ReservedBlock_Count_Total";
  n[181] = "Program_Fail_Count_Total_or_Non-4K_Aligned_Access_Count";
  n[182] = "Erase_Fail_Count";
  n[183] = "SATA_Downshift_Count";
  n[184] = "End-to-End_Error";
  n[185] = "Head_Stability";
  n[186] = "Induced_Op-Vibration_Detection";
  n[187] = "Reported_Uncorrect";
  n[188] = "Command_Timeout";
  n[189] = "High_Fly_Writes";
  n[190] = "Temperature_Case";
  n[191] = "G-sense_Error_Rate";
  n[192] = "Unsafe_Shutdown_Count";
  n[193] = "Load_Cycle_Count";
  n[194] = "Temperature_Internal";
  n[195] = "Hardware_ECC_Recovered";
  n[196] = "Reallocation_Event_Count";
  n[197] = "Current_Pending_Sector";
  n[198] = "(Offline)_Uncorrectable_Sector_Count";
  n[199] = "CRC_Error_Count";
  n[200] = "Multi-Zone_Error_Rate";
  n[201] = "Soft_Read_Error_Rate";
  n[202] = "Data_Address_Mark_Errors";
  n[203] = "Run_Out_Cancel";
  n[204] = "Soft_ECC_Correction";
  n[205] = "Thermal_Asperity_Rate";
  n[206] = "Flying_Height";
  n[207] = "Spin_High_Current";
  n[208] = "Spin_Buzz";
  n[209] = "Offline_Seek_Performance";
  n[210] = "Vibration_During_Write";
  n[211] = "Vibration_During_Write";
  n[212] = "Shock_During_Write";
  n[220] = "Disk_Shift";
  n[221] = "G-Sense_Error_Rate";
  n[222] = "Loaded_Hours";
  n[223] = "Load_Unload_Retry_Count";
  n[224] = "Load_Friction";
  n[225] = "Host_Writes_32MiB for INTEL";
  n[226] = "Workld_Media_Wear_Indic";
  n[227] = "Workld_Host_Reads_Perc";
  n[228] = "Workload_Minutes";
  n[230] = "GMR_Head_Amplitude_HDDs_or_Drive_Life_Protection_Status_SSDs";
  n[231] = "Life_Left";
  n[232] = "Available_Reservd_Space";
  n[233] = "Media_Wearout_Indicator";
  n[234] = "Thermal_Throttle";
  n[235] = "Good_Block_Count_and_System(Free)_Block_Count";
  n[240] = "Head_Flying_Hours";
  n[241] = "Host_Writes_32MiB";
  n[242] = "Host_Reads_32MiB";
  n[243] = "Total_LBAs_Written_Expanded";
  n[244] = "Total_LBAs_Read_Expanded";
  n[245] = "Remaining_Rated_Write_Endurance";
  n[246] = "Cumulative_Host_Sectors_Written";
  n[247] = "Host_Program_Page_Count";
  n[248] = "Background_Program_Page_Count";
  n[249] = "NAND_Writes_(1GiB)";
  n[250] = "Read_Error_Retry_Rate";
  n[251] = "Minimum_Spares_Remaining";
  n[252] = "Newly_Added_Bad_Flash_Block";
  n[254] = "Free_Fall_Protection";
  return n;
}();

// Byte i of a loaded entry, 0 past its end.
uint8_t Byte(const abd::Item& it, std::size_t i) {
  auto v = it.Value();
  return i < v.size() ? v[i] : 0;
}
// Little-endian number of the entry bytes [from, from + n).
uint64_t LE(const abd::Item& it, std::size_t from, std::size_t n) {
  // Goes from the last byte down to the first, so the first ends up least significant: bytes 34h
  // 12h give 1234h, or 4660. More than 8 bytes would push the highest ones out of the result; the
  // callers here ask for at most 7.
  uint64_t v = 0;
  for (std::size_t k = n; k-- > 0;) v = v << 8 | Byte(it, from + k);
  return v;
}

// Bit 7 is masked off before the lookup, so 82h reads the same as 02h. Code 3 is the exception, as
// it means "in progress" only without that bit: 03h is in progress, 83h is reserved. Masked codes
// from 64 up are vendor specific, and 1 and 7 to 63 are reserved.
std::string_view OfflineStatusName(uint8_t b) {
  switch (b & 0x7F) {
    case 0: return "Off-line activity was never started";
    case 2: return "Off-line activity completed without error";
    case 3: return b == 3 ? "Off-line activity in progress" : "In a Reserved state";
    case 4: return "Off-line activity suspended by command from host";
    case 5: return "Off-line activity aborted by command from host";
    case 6: return "Off-line activity aborted by device with a fatal error";
    default: return (b & 0x7F) >= 64 ? "In a Vendor Specific state" : "In a Reserved state";
  }
}

// The result is in the high nibble; the low one, which counts the tenths still to run, is ignored.
// F9h therefore gives entry 15, "in progress". The shift leaves 0 to 15, which the 16 entries
// cover exactly.
std::string_view SelfTestStatusName(uint8_t b) {
  static constexpr std::string_view kNamesByNibble[16] = {
      "Previous self-test routine completed - no error or not ever run",
      "Self-test routine was aborted by the host",
      "Self-test routine interrupted by host - hardware or software reset",
      "Fatal error or unknown test error occurred unable to complete",
      "Previous self-test test element failed \u2013 source is not known",
      "Previous self-test electrical element failed",
      "Previous self-test servo element failed",
      "Previous self-test read element failed",
      "Previous self-test test element failed - handling damage",
      "Reserved", "Reserved", "Reserved", "Reserved", "Reserved", "Reserved",
      "Self-test routine in progress",
  };
  return kNamesByNibble[b >> 4];
}

// Each of the low six bits puts its letter at its own position, and a clear bit leaves a dash. The
// seventh character is "+" when bit 6 or 7 is set and a space otherwise, so the width never
// changes: 33h gives "PO--CK" and a space.
std::string FlagString(uint8_t f) {
  std::string s = "------ ";
  static constexpr char kLetters[] = "POSRCK";
  for (int bit = 0; bit < 6; ++bit)
    if (f & (1u << bit)) s[static_cast<std::size_t>(bit)] = kLetters[bit];
  if (f & 0xC0) s[6] = '+';
  return s;
}

void Warn(std::string_view what, const logx::CmdError& err) {
  logx::Warning.Printf("%s: %s", what, ErrorText(err));
}

}  // namespace

// Empty for an ID without a name. The view points at a string literal, so it stays valid for the
// whole run.
std::string_view AttributeName(uint8_t id) { return kNames[id]; }

// Reads `width` bytes at byte `offset` of a block as one unsigned little-endian number: offset 368
// with width 2 takes byte 368 as the low half and byte 369 as the high half.
int64_t getValue(std::string_view block, uint16_t offset, uint16_t width) {
  abd::Item it = abd::Item(offset, width).NewLE();
  it.LoadData(block);
  return static_cast<int64_t>(it.Uint64());
}

// Decodes one entry together with the threshold entry the caller has paired with it; the two IDs
// are not compared. Name is left for the caller to fill. A threshold entry that holds no data
// gives a Thresh of 0, because Byte reads 0 past the end.
Attribute buildATASmartAttribute(const abd::Item& entry, const abd::Item& threshold) {
  Attribute a;
  const uint8_t id = Byte(entry, 0);
  a.ID = id;
  a.Value = Byte(entry, 3);
  a.Worst = Byte(entry, 4);
  a.Thresh = Byte(threshold, 1);

  const uint8_t f = Byte(entry, 1);
  a.Flags.Value = f;
  a.Flags.String = FlagString(f);
  a.Flags.Prefailure = f & 0x01;
  a.Flags.UpdatedOnline = f & 0x02;
  a.Flags.Performance = f & 0x04;
  a.Flags.ErrorRate = f & 0x08;
  a.Flags.EventCount = f & 0x10;
  a.Flags.AutoKeep = f & 0x20;

  // The raw value: entry bytes 5 to 11, least significant first.
  constexpr std::size_t kRaw = 5;
  // Seven bytes are at most 56 bits, so the signed result cannot turn negative. The text below
  // usually repeats this number, but 175 and 190 pack several readings into the raw bytes and are
  // split up: for 190, bytes 5, 7 and 8 holding 35, 20 and 41 give "35 (Min/Max 20/41)".
  a.Raw.Value = static_cast<int64_t>(LE(entry, kRaw, 7));
  if (id == 175)
    a.Raw.String = fmt::Sprintf("%d (%d %d)", LE(entry, kRaw, 2), LE(entry, kRaw + 4, 2), LE(entry, kRaw + 2, 2));
  else if (id == 190)
    a.Raw.String = fmt::Sprintf("%d (Min/Max %d/%d)", Byte(entry, kRaw), Byte(entry, kRaw + 2), Byte(entry, kRaw + 3));
  else
    a.Raw.String = fmt::Sprintf("%d", a.Raw.Value);
  return a;
}

// Takes the two binary blocks and the sense text of the status command, as sgRawSmartCommand
// returns them.
SmartData buildSmartLogData(std::string_view data, std::string_view thresholds, std::string_view status) {
  SmartData d;
  // The drive answers a failing RETURN STATUS with F4h 2Ch in the LBA
  // mid/high registers (C2h 4Fh when it passes).
  d.SmartStatus.Passed = !(status.find("2c") != std::string_view::npos && status.find("f4") != std::string_view::npos);

  std::vector<Attribute> attrs;
  // The first two bytes hold the revision, so entries sit at 2, 14, 26 and so on. The same offset
  // is used in the threshold block, which pairs the two tables by position.
  for (uint16_t pos = 2; pos < endOfAttributes; pos += kEntrySize) {
    abd::Item entry = abd::Item(pos, kEntrySize).NewLE();
    entry.LoadData(data);
    // A block that ends before (or inside) this entry ends the decode.
    if (!entry.HasValue() || entry.Length < kEntrySize) {
      // Returns with the verdict and the attributes decoded so far; the revision and the fields
      // from offset 362 on keep their defaults. With an empty block only the verdict is set.
      if (!attrs.empty()) d.SmartAttributes.Attributes = std::move(attrs);
      return d;
    }
    abd::Item threshold = abd::Item(pos, kEntrySize).NewLE();
    threshold.LoadData(thresholds);

    const uint8_t id = Byte(entry, 0);
    std::string_view name = kNames[id];
    // Skips the entry but not the rest of the table, so an unused slot with ID 0 may lie between
    // used ones.
    if (name.empty()) continue;
    // These summary fields take only the low raw bytes, while the attribute itself keeps all
    // seven. For ID 9, bytes 10h 27h give 2710h, or 10000 hours, whatever the higher bytes hold.
    switch (id) {
      case 9: d.PowerOnTime = PowerOnHours(static_cast<int64_t>(LE(entry, 5, 2))); break;
      case 12: d.PowerCycleCount = static_cast<int64_t>(LE(entry, 5, 4)); break;
      case 194: d.Temperature.CurrentReading = Byte(entry, 5); break;
      default: break;
    }
    Attribute a = buildATASmartAttribute(entry, threshold);
    a.Name = name;
    attrs.push_back(std::move(a));
  }
  if (!attrs.empty()) d.SmartAttributes.Attributes = std::move(attrs);

  d.SmartAttributes.Revision = getValue(data, 0, 2);

  auto& info = d.SmartInfo;
  const auto offline = static_cast<uint8_t>(getValue(data, 362, 1));
  info.OfflineDataCollection.Status = {offline, std::string(OfflineStatusName(offline))};
  info.OfflineDataCollection.CompletionSeconds = getValue(data, 364, 2);

  const auto selfTest = static_cast<uint8_t>(getValue(data, 363, 1));
  info.SelfTest.Status = {selfTest, std::string(SelfTestStatusName(selfTest))};

  const auto cap = static_cast<uint8_t>(getValue(data, 367, 1));
  auto& oc = info.OfflineDataCapabilities;
  oc.ID = cap;
  oc.ExecOfflineImmediateSupported = cap & 0x01;
  oc.AutoOfflineCommandSupported = cap & 0x02;
  oc.OfflineIsAbortedUponNewCmd = cap & 0x04;
  oc.OfflineSurfaceScanSupported = cap & 0x08;
  oc.SelfTestsSupported = cap & 0x10;
  oc.ConveyanceSelfTestSupported = cap & 0x20;
  oc.SelectiveSelfTestSupported = cap & 0x40;

  const int64_t smartCap = getValue(data, 368, 2);
  info.SmartCapabilities.ID = smartCap;
  info.SmartCapabilities.AutoSavePriorToPowerModeChange = smartCap & 0x01;
  info.SmartCapabilities.AutoSaveCapable = smartCap & 0x02;

  const int64_t errLog = getValue(data, 370, 1);
  info.ErrorLoggingCapabilities.ID = errLog;
  info.ErrorLoggingCapabilities.DeviceErrorLoggingSupported = errLog & 0x01;

  info.SelfTest.NextStep = getValue(data, 371, 1);
  info.SelfTest.PollingMinutes.Short = getValue(data, 372, 1);
  const int64_t extended = getValue(data, 373, 1);
  // The one-byte field cannot express more than 254 minutes; 255 says that the time is in the two
  // bytes at 375 instead. There 2Ch 01h give 300 minutes, while a plain 120 is used as it is.
  info.SelfTest.PollingMinutes.Extended = extended > 254 ? getValue(data, 375, 2) : extended;
  info.SelfTest.PollingMinutes.Conveyance = getValue(data, 374, 1);
  return d;
}

// `feature` selects the SMART sub-command and also the form of the answer: sense text from stderr
// for the status, the binary block from stdout for the others. On failure the output is empty and
// Err tells why.
CommandOutput sgRawSmartCommand(std::string_view feature, std::string_view handle, const logx::ExecSource& runner) {
  // Checked before the handle becomes an argument of a command run under sudo; a rejected handle
  // starts no process.
  if (!ValidHandle(handle)) {
    CommandOutput bad{{}, InvalidHandle(handle)};
    logx::Warning.Printf("Calling device error: %s", ErrorText(bad.Err));
    return bad;
  }
  const bool status = feature == readSmartStatus;
  std::vector<std::string> args{"sudo", "sg_raw"};
  if (status) {
    // Non-data (protocol 3) with CK_COND, so that the drive's registers,
    // which carry the verdict, come back as sense data.
    args.insert(args.end(), {std::string(handle), "0xa1", "0x06", "0x20"});
  } else {
    // PIO data-in of one 512-byte block, length in the COUNT field.
    args.insert(args.end(), {"-b", "-r", "0x200", std::string(handle), "0xa1", "0x08", "0x0e"});
  }
  // Completes the 12-byte ATA PASS-THROUGH command begun above, so the order is fixed. B0h is the
  // SMART command, and 4Fh C2h in LBA mid and high is the signature a drive requires before it
  // accepts one.
  args.insert(args.end(), {std::string(feature), "0x00", "0x00", "0x4f", "0xc2", "0x00", "0xb0", "0x00", "0x00"});

  std::string sense;
  logx::ExecOptions opt{.raw = !status, .stderrOut = status ? &sense : nullptr};
  logx::CmdResult res = runner.LoggedExec(args, opt);
  // Clears the error for the status command alone, where this exit code accompanies the requested
  // registers. For a data read the same code still counts as a failure.
  if (status && res.Err.ReturnCode == kRecoveredError) res.Err = {};
  if (res.Err.ReturnCode != 0) {
    logx::Warning.Printf("Calling device error: %s", ErrorText(res.Err));
    return {{}, std::move(res.Err)};
  }
  if (status) return {std::move(sense), std::move(res.Err)};
  return {std::move(res.Output), std::move(res.Err)};
}

// A failure of any of the three commands gives no JSON, only that command's error, so a caller
// never gets a partly read record.
Result AtaSmartData(std::string_view handle, const logx::ExecSource& runner) {
  CommandOutput status = sgRawSmartCommand(readSmartStatus, handle, runner);
  if (status.Err.ReturnCode != 0) {
    Warn("Retrieving ATA Smart STATUS error", status.Err);
    return {std::nullopt, std::move(status.Err)};
  }
  CommandOutput data = sgRawSmartCommand(readSmartData, handle, runner);
  if (data.Err.ReturnCode != 0) {
    Warn("Retrieving ATA Smart READ DATA error", data.Err);
    return {std::nullopt, std::move(data.Err)};
  }
  CommandOutput thresholds = sgRawSmartCommand(readSmartThresholds, handle, runner);
  if (thresholds.Err.ReturnCode != 0) {
    Warn("Retrieving ATA Smart THRESHOLD DATA error", thresholds.Err);
    return {std::nullopt, std::move(thresholds.Err)};
  }
  SmartData d = buildSmartLogData(data.Output, thresholds.Output, status.Output);
  // Stamped after the decode, just before the record is written out as JSON.
  d.Timestamp = Now();
  return {json::Marshal(d), std::move(status.Err)};
}

}  // namespace veltrane::medium::smartlog::ata
