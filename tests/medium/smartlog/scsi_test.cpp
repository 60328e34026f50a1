/*
 * Checks the SCSI reader at two levels. The ScsiDecode tests hand sg_logs text straight to the two
 * parsers, one for the all-pages text and one for a single error counter page, and compare the
 * record. The ScsiRead tests run ScsiSmartData against fake sg_modes and sg_logs scripts, set up
 * by Drive in most cases, and look at the JSON, the return code and the logged calls. That pins
 * the sequence: mode page, all-pages text, then read, write and verify counters, with the first
 * failure ending it.
 */
#include "medium/smartlog/scsi/scsi.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/faketools.h"
#include "support/paths.h"
#include "support/tempdir.h"

namespace veltrane::medium::smartlog::scsi {
namespace {

// sg_logs text recorded from the fixture pages (make_fixtures.py).
const std::string kFixtures = std::string(VELTRANE_SOURCE_DIR) + "/tests/fixtures/smartlog/";
// The third byte of the page is 0x10 here; the test with prediction off has 0x08 in that place.
const std::string kModeEnabled =
    ">> Informational exceptions control (SPC + SBC) [0x1c], page_control: current\n"
    "    00     9c 0a 10 03 00 00 00 00  00 00 00 00\n";

TEST(ScsiDecode, AllPagesText) {
  SmartData d;
  // The result is true for this text, which yields a current and a threshold temperature, and
  // false for the second text, which yields neither.
  EXPECT_TRUE(buildSmartLogData(d, testing::ReadFile(kFixtures + "sg_logs_all.txt")));
  EXPECT_EQ(d.Temperature.CurrentReading, 35);
  EXPECT_EQ(d.Temperature.CriticalThreshold, 68);
  EXPECT_EQ(d.ManufactureDate.Year, "2019");
  EXPECT_EQ(d.ManufactureDate.Week, "23");
  EXPECT_EQ(d.Cycles.StartStop, 300);
  EXPECT_EQ(d.Cycles.LoadUnload, 80);
  EXPECT_EQ(d.NonMediumErrorCount, 7);
  // 8 * 1440 + 13 * 60 + 45 makes 12345 minutes in total.
  EXPECT_EQ(d.PowerOnTime.Duration, "P8DT13H45M0S");
  EXPECT_EQ(d.PowerOnTime.Minutes, 45);
  // The counters of the error pages are not taken from this text.
  EXPECT_EQ(d.ErrorCounterLog.Read.BytesProcessed, 0);

  SmartData e;
  // Mixes in a repeated key, values that are not numbers, a key in the wrong case and a date
  // without its week. None of them stops the lines around it from being read.
  EXPECT_FALSE(buildSmartLogData(e,
                                 "  GList Size = 12\n"
                                 "  Max Drive Temp (Celsius) = 51\n"
                                 "  number of read commands = 10\n"
                                 "  number of write commands = 20\n"
                                 "  number of logical blocks received = 30\n"
                                 "  number of logical blocks transmitted = 40\n"
                                 "  GList Size = 13\n"
                                 "  Non-medium error count = <not available>\n"
                                 "  current temperature = 99\n"
                                 "  Date of manufacture, year: 2020\n"
                                 "  Accumulated power on minutes: many\n"));
  EXPECT_EQ(e.GrownDefectList, 13);  // the last line wins
  EXPECT_EQ(e.Temperature.PeakReading, 51);
  EXPECT_EQ(e.Temperature.CurrentReading, 0);  // keys keep their case
  EXPECT_EQ(e.DataTransfers.TotalReadCommands, 10);
  EXPECT_EQ(e.DataTransfers.TotalWriteCommands, 20);
  EXPECT_EQ(e.DataTransfers.TotalLogicalBlocksReceived, 30);
  EXPECT_EQ(e.DataTransfers.TotalLogicalBlocksTransmitted, 40);
  // "<not available>" is no number and leaves 0, as "many" does for the power-on minutes.
  EXPECT_EQ(e.NonMediumErrorCount, 0);
  EXPECT_EQ(e.ManufactureDate.Year, "2020");
  EXPECT_EQ(e.ManufactureDate.Week, "");
  EXPECT_EQ(e.PowerOnTime.Duration, "P0DT0H0M0S");
}

TEST(ScsiDecode, ErrorCounterPageGoesToItsRecord) {
  const std::string write = testing::ReadFile(kFixtures + "sg_logs_writeerrors.txt");
  SmartData d;
  // The page code argument, not the text, decides which of the three records is filled.
  buildSmartLogDataPageCode(d, write, writeErrorCounterPage);
  const ErrorCounters& w = d.ErrorCounterLog.Write;
  // The expected counters differ from one another, so two swapped fields would show.
  EXPECT_EQ(w.ErrorsCorrectedByECCFFast, 11);
  EXPECT_EQ(w.ErrorsCorrectedByECCDelayed, 12);
  EXPECT_EQ(w.ErrorsCorrectedByRereadsRewrites, 13);
  EXPECT_EQ(w.TotalErrorsCorrected, 14);
  EXPECT_EQ(w.CorrectionAlgorithmInvocations, 15);
  EXPECT_EQ(w.BytesProcessed, 4096);
  EXPECT_EQ(w.TotalUncorrectedErrors, 3);
  EXPECT_EQ(d.ErrorCounterLog.Read.BytesProcessed, 0);
  EXPECT_EQ(d.ErrorCounterLog.Verify.BytesProcessed, 0);

  SmartData other;
  // This code is none of the three error pages, so the record stays untouched. Comparing the JSON
  // with that of a fresh record covers all marshalled fields at once.
  buildSmartLogDataPageCode(other, write, "0x06");
  EXPECT_EQ(nlohmann::json::parse(json::Marshal(other)), nlohmann::json::parse(json::Marshal(SmartData{})));
}

// Installs both fake tools for one test. The texts are pasted between single quotes in a shell
// script, so they must not contain a single quote themselves; printf '%s' then prints them as they
// are, percent signs included.
struct Drive {
  testing::FakeTools tools;
  // sg_modes prints `mode`; sg_logs prints the file for its page, or the
  // all-pages text; `failPage` makes that page's read fail.
  Drive(const std::string& mode, const std::string& all, const std::string& failPage = "") {
    tools.Add("sg_modes", "printf '%s' '" + mode + "'");
    // The shell takes the first matching branch, so the failing page has to come before the page
    // branches. With failPage empty the pattern wants the arguments to end in "-p ", which no call
    // here does.
    tools.Add("sg_logs",
              "case \"$*\" in\n"
              "  *'-p " + failPage + "') exit 4;;\n"
              "  *-a) printf '%s' '" + all + "';;\n"
              "  *'-p 0x03') cat '" + kFixtures + "sg_logs_readerrors.txt';;\n"
              "  *'-p 0x02') cat '" + kFixtures + "sg_logs_writeerrors.txt';;\n"
              "  *'-p 0x05') cat '" + kFixtures + "sg_logs_verifyerrors.txt';;\n"
              "esac");
  }
};

TEST(ScsiRead, PredictionOffGivesADocumentWithoutLogs) {
  Drive drive("    00     9c 0a 08 03 00 00 00 00  00 00 00 00\n", "");
  Result r = ScsiSmartData("/dev/sg4", logx::ExecSource{});
  ASSERT_TRUE(r.Document);
  EXPECT_EQ(r.Err.ReturnCode, 0);
  // With prediction off the mode page is the one thing read; sg_logs is not started.
  EXPECT_EQ(drive.tools.Calls(), (std::vector<std::string>{"sg_modes /dev/sg4 -p 0x1c"}));
  const auto j = nlohmann::json::parse(*r.Document);
  EXPECT_EQ(j["SmartStatus"], nlohmann::json::parse(R"({"Enabled":false,"Passed":false,"Supported":false})"));
  // These two fields are left out of the JSON, while the error counters are written even at 0.
  // contains is used because operator[] on a const object needs the key to exist.
  EXPECT_FALSE(j["Temperature"].contains("PeakReading"));
  EXPECT_FALSE(j.contains("GrownDefectList"));
  EXPECT_EQ(j["ErrorCounterLog"]["Read"]["TotalErrorsCorrected"], 0);
}

TEST(ScsiRead, TemperatureDecidesPassed) {
  // The current temperature must stay below the threshold: 68 against 68 already fails. The unit
  // after the number does not disturb the parsing.
  struct Case {
    std::string all;
    bool passed;
  } cases[] = {
      {"Current temperature = 35 C\nThreshold temperature = 68 C\n", true},
      {"Current temperature = 68 C\nThreshold temperature = 68 C\n", false},
      {"Current temperature = 70 C\nThreshold temperature = 68 C\n", false},
      {"Non-medium error count = 0\n", true},  // nothing to judge by
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.all);
    Drive drive(kModeEnabled, c.all);
    Result r = ScsiSmartData("/dev/sg4", logx::ExecSource{});
    ASSERT_TRUE(r.Document);
    const auto j = nlohmann::json::parse(*r.Document);
    EXPECT_EQ(j["SmartStatus"]["Passed"], c.passed);
    EXPECT_EQ(j["SmartStatus"]["Enabled"], true);
    // Three different byte counts show that each page reached its own record.
    EXPECT_EQ(j["ErrorCounterLog"]["Read"]["BytesProcessed"], 65536);
    EXPECT_EQ(j["ErrorCounterLog"]["Write"]["BytesProcessed"], 4096);
    EXPECT_EQ(j["ErrorCounterLog"]["Verify"]["BytesProcessed"], 8192);
    // The read page 0x03 is asked for before the write page 0x02, so the calls do not follow the
    // numbers of the pages.
    EXPECT_EQ(drive.tools.Calls(), (std::vector<std::string>{
                                       "sg_modes /dev/sg4 -p 0x1c", "sg_logs /dev/sg4 -a",
                                       "sg_logs /dev/sg4 -p 0x03", "sg_logs /dev/sg4 -p 0x02",
                                       "sg_logs /dev/sg4 -p 0x05"}));
  }
}

TEST(ScsiRead, AFailingPageEndsTheRead) {
  // The steps up to the read counters succeed, then the write page exits 4. That code is handed
  // on, and no partial document comes back.
  Drive drive(kModeEnabled, "", "0x02");
  Result r = ScsiSmartData("/dev/sg4", logx::ExecSource{});
  EXPECT_FALSE(r.Document);
  EXPECT_EQ(r.Err.ReturnCode, 4);
  // The verify page is not requested after the failure.
  EXPECT_EQ(drive.tools.Calls().back(), "sg_logs /dev/sg4 -p 0x02");

  // From here the calls reach this second set of fakes, whose sg_modes exits 9 without output.
  testing::FakeTools tools;
  tools.Add("sg_modes", "", 9);
  r = ScsiSmartData("/dev/sg4", logx::ExecSource{});
  EXPECT_FALSE(r.Document);
  EXPECT_EQ(r.Err.ReturnCode, 9);
  // A handle with an extra argument is refused before a tool runs: the count stays at the one
  // sg_modes call made above.
  r = ScsiSmartData("/dev/sg4 -a", logx::ExecSource{});
  EXPECT_FALSE(r.Document);
  EXPECT_EQ(tools.Calls().size(), 1u);
}

}  // namespace
}  // namespace veltrane::medium::smartlog::scsi
