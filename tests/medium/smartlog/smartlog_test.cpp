// The readers against stand-ins of sg_inq, sg_raw, sg_modes and sg_logs
// that log their arguments.
#include "medium/smartlog/smartlog.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "medium/smartlog/ata/ata.h"
#include "medium/smartlog/nvme/nvme.h"
#include "support/faketools.h"
#include "support/paths.h"

namespace veltrane::medium::smartlog {
namespace {

const std::string kFixtures = std::string(VELTRANE_SOURCE_DIR) + "/tests/fixtures/smartlog/";

// Puts bytes into a file in the fakes' directory and returns its path for use in a script. Binary
// mode keeps newline bytes unchanged, and the unnamed stream closes at the end of its statement,
// so the file is complete before a tool reads it. Writing the same name again replaces the
// content.
std::string Write(const testing::FakeTools& tools, const std::string& name, const std::string& bytes) {
  const std::string path = tools.Dir() + "/" + name;
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

TEST(SmartLogDispatch, ProtocolPicksTheReader) {
  // ATA wins over SCSI when both words appear, in either order. "NVM" without the e picks no
  // reader.
  struct Case {
    std::string inquiry;
    std::string firstCommand;  // the reader's first command, "" for none
  } cases[] = {
      {"Protocol: ATA over SCSI", "sg_raw /dev/sg3 0xa1"},
      {"SCSI ... ATA", "sg_raw /dev/sg3 0xa1"},
      {"SCSI", "sg_modes /dev/sg3 -p 0x1c"},
      {"NVMe controller", "sg_raw -b -r 0x200 /dev/sg3 02 00"},
      {"NVM Varnex Vessa24", ""},
      {"USB", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.inquiry);
    testing::FakeTools tools;
    tools.Add("sg_inq", "echo '" + c.inquiry + "'");
    // The reader tools exit 1 at once, so a reader gets no further than its first command and the
    // log holds the inquiry plus one call.
    for (const char* t : {"sg_raw", "sg_modes", "sg_logs"}) tools.Add(t, "", 1);
    Result r = SmartLog("/dev/sg3", logx::ExecSource{}, false);
    auto calls = tools.Calls();
    // Ends the test if nothing ran, because calls[0] below would be out of range.
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0], "sg_inq /dev/sg3 -e");
    // An unknown protocol is an answer, not an error: code 0 and a document that says unsupported.
    if (c.firstCommand.empty()) {
      EXPECT_EQ(calls.size(), 1u);
      EXPECT_EQ(r.Document.value_or(""), R"({"SmartStatus":{"Supported":false}})");
      EXPECT_EQ(r.Err.ReturnCode, 0);
    } else {
      ASSERT_EQ(calls.size(), 2u);
      // A prefix is enough to tell the readers apart; the tests of each reader compare the full
      // commands.
      EXPECT_EQ(calls[1].substr(0, c.firstCommand.size()), c.firstCommand);
      EXPECT_FALSE(r.Document);  // the stand-in failed
      EXPECT_EQ(r.Err.ReturnCode, 1);
    }
  }
}

TEST(SmartLogDispatch, FailuresAndForeignHandles) {
  testing::FakeTools tools;
  tools.Add("sg_inq", "echo 'no such device' >&2", 2);
  Result r = SmartLog("/dev/sg9", logx::ExecSource{});
  EXPECT_FALSE(r.Document);
  // The exit code of the inquiry is passed on unchanged.
  EXPECT_EQ(r.Err.ReturnCode, 2);

  // Mostly near misses of a good handle: a missing number, a namespace suffix (n1), a second word,
  // a trailing newline. The dispatcher and both readers have to refuse them on their own.
  for (const char* h : {"/dev/sg1;x", "/dev/sg1 /dev/sg2", "/dev/sda", "/dev/sg", "/dev/nvme0n1", "../dev/sg1",
                        "/dev/sg1\n", "$(reboot)"}) {
    SCOPED_TRACE(h);
    tools.ClearCalls();
    // The braced list makes all three calls before the loop body first runs; the call log is
    // checked once after them.
    for (Result res : {SmartLog(h, logx::ExecSource{}), ata::AtaSmartData(h, logx::ExecSource{}),
                       nvme::NvmeSmartData(h, logx::ExecSource{})}) {
      EXPECT_FALSE(res.Document);
      EXPECT_NE(res.Err.ReturnCode, 0);
    }
    EXPECT_TRUE(tools.Calls().empty());
  }
  EXPECT_TRUE(ValidHandle("/dev/nvme12"));
  EXPECT_TRUE(ValidHandle("/dev/sg0"));
}

// sg_raw for the three SMART commands: RETURN STATUS answers with sense
// text on standard error and the recovered-error exit.
void AddAtaRaw(testing::FakeTools& tools, const std::string& data, const std::string& thr,
               const std::string& sense, int dataRc = 0) {
  // The feature byte tells the commands apart: 0xda for status, 0xd0 for data, 0xd1 for
  // thresholds. The spaces in the patterns make it match as a whole argument. The data branch
  // prints first and then exits with dataRc, so a failure can come with output.
  tools.Add("sg_raw",
            "case \"$*\" in\n"
            "  *' 0xda '*) cat '" + sense + "' >&2; exit 21;;\n"
            "  *' 0xd0 '*) cat '" + data + "'; exit " + std::to_string(dataRc) + ";;\n"
            "  *' 0xd1 '*) cat '" + thr + "';;\n"
            "esac");
}

TEST(AtaRead, SendsTheThreeCommandsAndDecodes) {
  testing::FakeTools tools;
  std::string block(512, '\0');
  // Slot 0 starts at byte 2 with its ID, and its raw bytes start at 7, which makes byte 10 raw
  // byte 3.
  block[2] = 9;
  block[7] = 25;      // power-on hours
  block[10] = '\n';   // binary bytes survive the runner
  block[511] = '\n';
  AddAtaRaw(tools, Write(tools, "data.bin", block), Write(tools, "thr.bin", std::string(512, '\0')),
            kFixtures + "sense_fail.txt");

  Result r = ata::AtaSmartData("/dev/sg2", logx::ExecSource{});
  ASSERT_TRUE(r.Document);
  // The exit 21 of the status command does not surface here: its sense text is the answer, and the
  // read goes on to the data.
  EXPECT_EQ(r.Err.ReturnCode, 0);
  // Each command is 12 bytes long and ends in these same eight. The two reads ask for 0x200 = 512
  // bytes, one block; the status command has no data to fetch.
  const std::string tail = " 0x00 0x00 0x4f 0xc2 0x00 0xb0 0x00 0x00";
  EXPECT_EQ(tools.Calls(), (std::vector<std::string>{
                               "sg_raw /dev/sg2 0xa1 0x06 0x20 0xda" + tail,
                               "sg_raw -b -r 0x200 /dev/sg2 0xa1 0x08 0x0e 0xd0" + tail,
                               "sg_raw -b -r 0x200 /dev/sg2 0xa1 0x08 0x0e 0xd1" + tail,
                           }));
  const auto j = nlohmann::json::parse(*r.Document);
  EXPECT_EQ(j["SmartStatus"]["Passed"], false);
  // The hours leave out raw byte 3: 25 gives one day and one hour, although the 10 in that byte
  // makes the full raw value 167772185.
  EXPECT_EQ(j["PowerOnTime"]["Duration"], "P1DT1H0M0S");
  EXPECT_EQ(j["SmartAttributes"]["Attributes"][0]["Raw"]["Value"], 25 + (10 << 24));
  // The time is taken at the read, so the test can just ask for a value past late 2023.
  EXPECT_GT(j["Timestamp"]["EpochTime"].get<int64_t>(), 1700000000);

  tools.ClearCalls();
  // Adding sg_raw again replaces the first script. Empty threshold output with exit 0 is accepted
  // and still gives a document.
  AddAtaRaw(tools, Write(tools, "data.bin", block), Write(tools, "thr.bin", ""), kFixtures + "sense_pass.txt");
  r = ata::AtaSmartData("/dev/sg2", logx::ExecSource{});
  ASSERT_TRUE(r.Document);
  EXPECT_EQ(nlohmann::json::parse(*r.Document)["SmartStatus"]["Passed"], true);
}

TEST(AtaRead, AFailingCommandEndsTheRead) {
  testing::FakeTools tools;
  // The status command succeeds here, then the data command exits 5.
  AddAtaRaw(tools, Write(tools, "data.bin", ""), Write(tools, "thr.bin", ""), kFixtures + "sense_pass.txt", 5);
  Result r = ata::AtaSmartData("/dev/sg2", logx::ExecSource{});
  EXPECT_FALSE(r.Document);
  EXPECT_EQ(r.Err.ReturnCode, 5);
  EXPECT_EQ(tools.Calls().size(), 2u);  // thresholds never asked for

  // RETURN STATUS failing for real (not the recovered-error answer).
  tools.ClearCalls();
  // Exit 2 ends the read at the first command, where 21 lets it go on.
  tools.Add("sg_raw", "echo 'illegal request' >&2", 2);
  r = ata::AtaSmartData("/dev/sg2", logx::ExecSource{});
  EXPECT_FALSE(r.Document);
  EXPECT_EQ(r.Err.ReturnCode, 2);
  EXPECT_EQ(tools.Calls().size(), 1u);
}

TEST(NvmeRead, SendsGetLogPageAndDecodes) {
  testing::FakeTools tools;
  std::string page(512, '\0');
  // Bit 3 of byte 0 is the read-only warning; bytes 1 and 2 hold 0x013A = 314 kelvin, or 41
  // degrees Celsius.
  page[0] = 0x08;
  page[1] = 0x3A;
  page[2] = 0x01;
  tools.Add("sg_raw", "cat '" + Write(tools, "page.bin", page) + "'");
  Result r = nvme::NvmeSmartData("/dev/nvme0", logx::ExecSource{});
  ASSERT_TRUE(r.Document);
  // Builds the 64-byte command as hex text, eight bytes here and 56 in the loop. Byte 40 is the
  // log page, 02. Byte 42 is the length in four-byte words, less one: 0x7f is 127, thus 128 words
  // or 512 bytes, the same as -r 0x200.
  std::string sqe = "02 00 00 00 ff ff ff ff";
  for (int i = 8; i < 64; ++i) sqe += i == 40 ? " 02" : i == 42 ? " 7f" : " 00";
  EXPECT_EQ(tools.Calls(), (std::vector<std::string>{"sg_raw -b -r 0x200 /dev/nvme0 " + sqe}));
  const auto j = nlohmann::json::parse(*r.Document);
  EXPECT_EQ(j["SmartStatus"]["Passed"], false);
  EXPECT_EQ(j["SmartStatus"]["CriticalWarningType"]["MediaInReadOnlyMode"], true);
  EXPECT_EQ(j["Temperature"]["CurrentReading"], 41);

  tools.Add("sg_raw", "", 3);
  r = nvme::NvmeSmartData("/dev/nvme0", logx::ExecSource{});
  EXPECT_FALSE(r.Document);
  EXPECT_EQ(r.Err.ReturnCode, 3);
}

}  // namespace
}  // namespace veltrane::medium::smartlog

namespace veltrane::medium::smartlog {
namespace {

TEST(SmartLogForms, TimestampAndDurations) {
  const Timestamp t = MakeTimestamp(1719911107);
  // The day of the month is not padded, whereas asctime would put two spaces before the 2.
  EXPECT_EQ(t.DateTime, "Tue Jul 2 09:05:07 2024 UTC");
  EXPECT_EQ(t.EpochTime, 1719911107);
  EXPECT_EQ(MakeTimestamp(1734739200).DateTime, "Sat Dec 21 00:00:00 2024 UTC");
  // 12345 minutes are 8 days (11520), 13 hours (780) and 45 minutes.
  EXPECT_EQ(PowerOnMinutes(12345).Duration, "P8DT13H45M0S");
  EXPECT_EQ(PowerOnHours(10000).Duration, "P416DT16H0M0S");
}

}  // namespace
}  // namespace veltrane::medium::smartlog
