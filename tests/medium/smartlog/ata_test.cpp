/*
 * Checks how the ATA decoder turns a SMART data block, a threshold block and the sense text of the
 * status command into one record. No drive or tool is involved: the tests fill 512-byte blocks
 * through Block, hand the bytes to buildSmartLogData and compare fields, looking attributes up by
 * ID with Find. Cut-off and empty blocks go the same way, to pin that missing bytes leave defaults
 * instead of failing. The last two tests push the record through json::Marshal, since a null list
 * and the order of keys show up in the text alone.
 */
#include "medium/smartlog/ata/ata.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/json/record.h"
#include "support/paths.h"
#include "support/tempdir.h"

namespace veltrane::medium::smartlog::ata {
namespace {

// A SMART data or threshold block built field by field.
struct Block {
  // Starts as zeros, so a slot has ID 0 and counts as empty until a test writes it.
  std::string bytes = std::string(512, '\0');
  // Writes upward from offset `at` without a bounds check; the caller keeps at + b.size() within
  // 512.
  void Set(std::size_t at, std::initializer_list<uint8_t> b) {
    for (uint8_t v : b) bytes[at++] = static_cast<char>(v);
  }
  // Attribute slot n: ID, flag byte, value, worst and raw bytes.
  void Entry(int n, uint8_t id, uint8_t flags, uint8_t value, uint8_t worst, std::initializer_list<uint8_t> raw) {
    // The table follows the two revision bytes, 12 bytes to a slot: slot 2 begins at 26, slot 29
    // at 350 and ends at 361, just before the status byte at 362.
    const std::size_t at = 2 + 12 * static_cast<std::size_t>(n);
    Set(at, {id, flags, 0, value, worst});
    // Raw bytes start five bytes into the slot, which leaves room for seven; an eighth would land
    // in the next slot's ID.
    Set(at + 5, raw);
  }
};

// Returns the first attribute with this ID, or null both when the list is unset and when nothing
// matches. The pointer leads into d, so d must outlive it.
const Attribute* Find(const SmartData& d, int64_t id) {
  if (!d.SmartAttributes.Attributes) return nullptr;
  for (const auto& a : *d.SmartAttributes.Attributes)
    if (a.ID == id) return &a;
  return nullptr;
}

TEST(AtaDecode, AttributesAndTheFieldsTheyFill) {
  Block data, thr;
  data.Entry(0, 9, 0x32, 100, 100, {0x10, 0x27});
  data.Entry(2, 190, 0x22, 63, 55, {0x25, 0x00, 0x14, 0x2D});  // slot 1 left empty
  // Three little-endian words, 1, 3 and 2; the expected text "1 (2 3)" prints the third word
  // before the second.
  data.Entry(3, 175, 0x0B, 100, 100, {0x01, 0x00, 0x03, 0x00, 0x02, 0x00});
  data.Entry(4, 12, 0xC0, 100, 100, {0x78, 0x56, 0x34, 0x12});
  // 0x0F0028 is 983080 and is printed as one plain number, unlike 190, whose bytes 37, 20 and 45
  // become a reading with its minimum and maximum.
  data.Entry(5, 194, 0x00, 40, 30, {0x28, 0x00, 0x0F});
  data.Entry(6, 255, 0x03, 1, 1, {1});
  data.Entry(7, 100, 0x03, 1, 1, {1});  // not in the name table
  // All seven raw bytes set give 2^56 - 1 = 72057594037927935, so the full width is read and
  // nothing is taken as a sign.
  data.Entry(29, 5, 0x33, 100, 100, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
  // Same slot number as the data entry for 190: the ID first, the limit of 45 right after it.
  thr.Set(2 + 12 * 2, {190, 45});

  const SmartData d = buildSmartLogData(data.bytes, thr.bytes, "");
  ASSERT_TRUE(d.SmartAttributes.Attributes);
  // Eight slots were written, and dropping IDs 255 and 100 leaves six. The zero slot 1 is skipped
  // without ending the walk, or the later entries would be lost.
  EXPECT_EQ(d.SmartAttributes.Attributes->size(), 6u);

  // The flag text has a column for each of bits 0 to 5, with a dash where the bit is clear, and a
  // seventh that shows + for higher bits, else a space. 0x32 has bits 1, 4 and 5 set and gives
  // "-O--CK ".
  struct Case {
    int64_t id;
    std::string name, raw, flags;
  } cases[] = {
      {9, "Power_On_Hours", "10000", "-O--CK "},
      {190, "Temperature_Case", "37 (Min/Max 20/45)", "-O---K "},
      {175, "Power_Loss_Cap_Test", "1 (2 3)", "PO-R-- "},
      {12, "Power_Cycle_Count", "305419896", "------+"},
      {194, "Temperature_Internal", "983080", "------ "},
      {5, "Reallocated_Sector_Count", "72057594037927935", "PO--CK "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const Attribute* a = Find(d, c.id);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->Name, c.name);
    EXPECT_EQ(a->Raw.String, c.raw);
    EXPECT_EQ(a->Flags.String, c.flags);
  }
  const Attribute* t = Find(d, 190);
  EXPECT_EQ(t->Value, 63);
  EXPECT_EQ(t->Worst, 55);
  EXPECT_EQ(t->Thresh, 45);
  EXPECT_EQ(t->Raw.Value, 0x2D140025);
  const Attribute* f = Find(d, 175);
  EXPECT_TRUE(f->Flags.Prefailure && f->Flags.UpdatedOnline && f->Flags.ErrorRate);
  EXPECT_FALSE(f->Flags.Performance || f->Flags.EventCount || f->Flags.AutoKeep);

  // 10000 hours are 416 days (9984 hours) plus 16 hours; days are not carried into months.
  EXPECT_EQ(d.PowerOnTime.Duration, "P416DT16H0M0S");
  EXPECT_EQ(d.PowerOnTime.Days, 416);
  EXPECT_EQ(d.PowerOnTime.Hours, 16);
  EXPECT_EQ(d.PowerCycleCount, 0x12345678);
  // The 40 belongs to attribute 194, not to 190, whose raw reading is 37.
  EXPECT_EQ(d.Temperature.CurrentReading, 40);
}

TEST(AtaDecode, StatusAndCapabilityBytes) {
  // Bit 7 of the off-line byte matters for the name: 0x03 is in progress while 0x83 is reserved.
  // The self-test name follows the high four bits, so 0xF9 is in progress whatever the 9 says.
  struct Case {
    uint8_t offline;
    std::string offlineName;
    uint8_t selfTest;
    std::string selfTestName;
  } cases[] = {
      {0x83, "In a Reserved state", 0xF9, "Self-test routine in progress"},
      {0x82, "Off-line activity completed without error", 0x00,
       "Previous self-test routine completed - no error or not ever run"},
      {0xC0, "In a Vendor Specific state", 0x40, "Previous self-test test element failed \u2013 source is not known"},
      {0x03, "Off-line activity in progress", 0x90, "Reserved"},
      {0x01, "In a Reserved state", 0x21, "Self-test routine interrupted by host - hardware or software reset"},
  };
  for (const auto& c : cases) {
    // The cast makes a failure print a number instead of a raw character.
    SCOPED_TRACE(static_cast<int>(c.offline));
    Block data;
    data.Set(362, {c.offline, c.selfTest});
    const SmartData d = buildSmartLogData(data.bytes, data.bytes, "");
    EXPECT_EQ(d.SmartInfo.OfflineDataCollection.Status.ID, c.offline);
    EXPECT_EQ(d.SmartInfo.OfflineDataCollection.Status.Name, c.offlineName);
    EXPECT_EQ(d.SmartInfo.SelfTest.Status.ID, c.selfTest);
    EXPECT_EQ(d.SmartInfo.SelfTest.Status.Name, c.selfTestName);
  }

  Block data;
  data.Set(0, {0x10, 0x00});
  // Consecutive bytes from 364: 0x2C 0x01 is 300 seconds, low byte first; 0x5B sits at 367, the
  // capability word 3 at 368, error logging at 370, next step 7 at 371 and the polling times 2,
  // 255 and 5 at 372 to 374. The word at 375 is 0x010C = 268.
  data.Set(364, {0x2C, 0x01, 0x00, 0x5B, 0x03, 0x00, 0x01, 0x07, 0x02, 0xFF, 0x05, 0x0C, 0x01});
  const SmartData d = buildSmartLogData(data.bytes, data.bytes, "");
  const auto& i = d.SmartInfo;
  EXPECT_EQ(d.SmartAttributes.Revision, 16);
  EXPECT_EQ(i.OfflineDataCollection.CompletionSeconds, 300);
  // 0x5B is 0101 1011; the clear bits 2 and 5 give the two false fields below.
  EXPECT_EQ(i.OfflineDataCapabilities.ID, 0x5B);
  EXPECT_TRUE(i.OfflineDataCapabilities.ExecOfflineImmediateSupported);
  EXPECT_TRUE(i.OfflineDataCapabilities.AutoOfflineCommandSupported);
  EXPECT_FALSE(i.OfflineDataCapabilities.OfflineIsAbortedUponNewCmd);
  EXPECT_TRUE(i.OfflineDataCapabilities.SelectiveSelfTestSupported);
  EXPECT_FALSE(i.OfflineDataCapabilities.ConveyanceSelfTestSupported);
  EXPECT_EQ(i.SmartCapabilities.ID, 3);
  EXPECT_TRUE(i.SmartCapabilities.AutoSaveCapable && i.SmartCapabilities.AutoSavePriorToPowerModeChange);
  EXPECT_TRUE(i.ErrorLoggingCapabilities.DeviceErrorLoggingSupported);
  EXPECT_EQ(i.SelfTest.NextStep, 7);
  EXPECT_EQ(i.SelfTest.PollingMinutes.Short, 2);
  EXPECT_EQ(i.SelfTest.PollingMinutes.Extended, 268);  // 255 points at the word at 375
  EXPECT_EQ(i.SelfTest.PollingMinutes.Conveyance, 5);
}

TEST(AtaDecode, PassedFromTheStatusSenseText) {
  const std::string dir = std::string(VELTRANE_SOURCE_DIR) + "/tests/fixtures/smartlog/";
  // Failing takes both marker bytes, 2c and f4, in the LBA. Half a marker, or no text at all,
  // counts as passed.
  struct Case {
    std::string status;
    bool passed;
  } cases[] = {
      {testing::ReadFile(dir + "sense_fail.txt"), false},
      {testing::ReadFile(dir + "sense_pass.txt"), true},
      {"lba=0x002c00", true},
      {"lba=0x00f400", true},
      {"", true},
  };
  Block data;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(buildSmartLogData(data.bytes, data.bytes, c.status).SmartStatus.Passed, c.passed);
  }
  // Makes sure the failing fixture holds the full marker, so the two half-marker cases stay true
  // counterparts to it.
  EXPECT_NE(cases[0].status.find("lba=0x2cf400"), std::string::npos);
}

TEST(AtaDecode, ShortBlocksNeverFail) {
  Block full;
  full.Entry(0, 9, 0x32, 100, 100, {25});
  full.Entry(1, 12, 0x32, 100, 100, {7});
  full.Set(362, {0x82, 0xF9});

  // Ends inside the second entry: the first is kept, nothing after the walk.
  SmartData d = buildSmartLogData(full.bytes.substr(0, 20), "", "");
  ASSERT_TRUE(d.SmartAttributes.Attributes);
  // Slot 1 spans bytes 14 to 25, so a block of 20 bytes cuts it, and half an entry is not
  // reported.
  EXPECT_EQ(d.SmartAttributes.Attributes->size(), 1u);
  EXPECT_EQ((*d.SmartAttributes.Attributes)[0].Thresh, 0);
  EXPECT_EQ(d.PowerOnTime.Duration, "P1DT1H0M0S");
  EXPECT_EQ(d.SmartInfo.OfflineDataCollection.Status.Name, "");

  // All entries, but the status bytes only in part.
  d = buildSmartLogData(full.bytes.substr(0, 363), full.bytes.substr(0, 10), "");
  EXPECT_EQ(d.SmartAttributes.Attributes->size(), 2u);
  // 363 bytes include offset 362 but not 363: the off-line status is read while the self-test
  // status 0xF9 stays 0.
  EXPECT_EQ(d.SmartInfo.OfflineDataCollection.Status.ID, 0x82);
  EXPECT_EQ(d.SmartInfo.SelfTest.Status.ID, 0);
  EXPECT_EQ(d.SmartInfo.SelfTest.PollingMinutes.Extended, 0);

  d = buildSmartLogData("", "", "");
  // The list is unset, not empty, which is the case Find checks for first.
  EXPECT_FALSE(d.SmartAttributes.Attributes);
}

TEST(AtaDecode, NoKnownAttributeWritesNull) {
  Block data;
  data.Entry(0, 0, 0, 0, 0, {});
  data.Entry(1, 255, 3, 1, 1, {9});
  data.Set(362, {0x82});
  SmartData d = buildSmartLogData(data.bytes, data.bytes, "");
  const auto j = nlohmann::json::parse(json::Marshal(d));
  // A list that never got an entry is written as null rather than [], while the status bytes are
  // decoded all the same.
  EXPECT_TRUE(j["SmartAttributes"]["Attributes"].is_null());
  EXPECT_EQ(j["SmartInfo"]["OfflineDataCollection"]["Status"]["ID"], 0x82);
}

TEST(AtaDecode, DocumentKeysInOrder) {
  Block data;
  data.Entry(0, 1, 0, 1, 1, {});
  // ordered_json keeps keys as written; plain json would sort them and hide a changed order. ID 1
  // has to be a known attribute, or there would be no element 0 to inspect below.
  const auto j = nlohmann::ordered_json::parse(json::Marshal(buildSmartLogData(data.bytes, data.bytes, "")));
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"SmartStatus", "Timestamp", "PowerOnTime", "PowerCycleCount",
                                            "Temperature", "SmartInfo", "SmartAttributes"}));
  std::vector<std::string> attr;
  for (const auto& [k, v] : j["SmartAttributes"]["Attributes"][0].items()) attr.push_back(k);
  EXPECT_EQ(attr, (std::vector<std::string>{"ID", "Name", "Value", "Worst", "Thresh", "WhenFailed", "Flags", "Raw"}));
}

}  // namespace
}  // namespace veltrane::medium::smartlog::ata
