/*
 * Checks the commands sent to an enclosure and the decoding that supports them, with a script in
 * place of sg_ses and a fake manager on a socket. A control test first reads page 0x02, lets the
 * code under test change one element and then compares the logged arguments and standard input
 * with the bytes it expects. Other tests cover the health value, vendor string commands, threshold
 * and descriptor pages, and the self-test passed on from an HTTP request. The choice between
 * sg_ses and the socket is a global setting, which the fixture puts back after each test.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "libs/cim/records.h"
#include "libs/logx/log.h"
#include "libs/scsi/ses/pages.h"
#include "peers/fake_enclosure_manager.h"
#include "platform/http/http.h"
#include "support/paths.h"
#include "support/tempdir.h"

namespace veltrane::scsi::ses {
namespace control_test {
namespace {

const std::string kFixtures = std::string(VELTRANE_SOURCE_DIR) + "/tests/fixtures/ses";
const std::string kStandIn = std::string(VELTRANE_SOURCE_DIR) + "/tests/peers/sgses";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

// A page: code, byte 1, the length of `body`, `body`.
std::string Page(int code, const std::string& body, int byte1 = 0) {
  return Bytes({code, byte1, static_cast<int>(body.size() >> 8), static_cast<int>(body.size() & 0xFF)}) + body;
}

// A configuration page of one subenclosure with the given element types
// (type code, possible elements), no type texts.
std::string Configuration(const std::vector<std::pair<int, int>>& types) {
  std::string body = Bytes({0, 0, 0, 7});                              // generation
  body += Bytes({0x11, 0, static_cast<int>(types.size()), 36});        // enclosure descriptor
  // These texts and the eight bytes before them add up to the 36 given above: 8 + 8 + 16 + 4.
  body += std::string(8, '\x50') + "VENDOR  " + "PRODUCT         " + "0001";
  for (auto [type, n] : types) body += Bytes({type, n, 0, 0});
  return Page(0x01, body);
}

// An element descriptor page naming the elements of each type (overall
// element first).
std::string Descriptors(const std::vector<std::vector<std::string>>& groups) {
  std::string body = Bytes({0, 0, 0, 7});
  for (const auto& g : groups)
    for (const auto& name : g) body += Bytes({0, 0, 0, static_cast<int>(name.size())}) + name;
  return Page(0x07, body);
}

// Runs the sg_ses stand-in first on PATH; the call log and service log live
// in a temporary directory.
class SesControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    oldPath_ = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (kStandIn + ":" + oldPath_).c_str(), 1);
    setenv("SGSES_FIXTURES", kFixtures.c_str(), 1);
    setenv("SGSES_LOG", (dir_ / "calls").c_str(), 1);
    logx::SetLogging(dir_ / "log", "debug", 1 << 30);
  }
  void TearDown() override {
    setenv("PATH", oldPath_.c_str(), 1);
    unsetenv("SGSES_STRING_RC");
    logx::SetLogging("", "error", 1 << 30);
    // SelfTestPassthrough switches both of these, and a later test would otherwise send its
    // commands to a socket that is gone.
    Implementation = SgUtils;
    SetEnclosureManagerAddress("localhost:44441");
  }
  std::vector<std::string> Calls() const { return Lines(testing::ReadFile(dir_ / "calls")); }
  std::string Log() const { return testing::ReadFile(dir_ / "log"); }
  void WritePages(const std::map<int, std::string>& pages) {
    std::filesystem::create_directories(dir_ / "pages/sg9");
    for (const auto& [code, bytes] : pages) {
      char name[32];
      std::snprintf(name, sizeof name, "pages/sg9/page%02x.bin", code);
      std::ofstream(dir_ / name, std::ios::binary) << bytes;
    }
    setenv("SGSES_FIXTURES", (dir_ / "pages").c_str(), 1);
  }
  // Reading page 0x02 runs sg_ses too, so the call log is deleted afterwards and Calls reports
  // just what the test itself sends. The caller owns the result and must keep it alive while using
  // elements taken from it.
  std::unique_ptr<Pages> Read(const std::string& handle) {
    auto p = std::make_unique<Pages>();
    p->DeviceHandle = handle;
    EXPECT_FALSE(p->GetPage02(&runner_));
    std::filesystem::remove(dir_ / "calls");
    return p;
  }

  testing::TempDir dir_;
  std::string oldPath_;
  logx::ExecSource runner_;
};

// In these tests state 2 switches the identify light on and 4 switches it off, while 3 is refused
// as unsupported.
cim::IndicatorLed Led(int64_t state) {
  cim::IndicatorLed led;
  led.ActivationState = cim::NewActivationState(state, false);
  return led;
}

// The standard input sg_ses gets for a control page: the bytes behind the
// header, 16 a line.
std::vector<std::string> ControlLines(const std::string& page) {
  std::vector<std::string> out;
  std::string line;
  for (std::size_t i = 4; i < page.size(); ++i) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%02x", static_cast<uint8_t>(page[i]));
    line += (line.empty() ? "" : " ") + std::string(hex);
    // A line ends after 16 bytes or at the end of the page, so a body of 20 bytes gives lines of
    // 16 and 4 and a body of 32 leaves no empty third line.
    if ((i - 4) % 16 == 15 || i + 1 == page.size()) {
      out.push_back(line);
      line.clear();
    }
  }
  return out;
}

TEST_F(SesControlTest, IdentifyIndicatorSendsTheWholePageWithOneControlElement) {
  const std::string asRead = testing::ReadFile(kFixtures + "/sg5/page02.bin");
  struct Case {
    int64_t state;
    std::string element;
  };
  for (const Case& c : {Case{2, Bytes({0x81, 0x80, 0, 0})}, Case{4, Bytes({0x81, 0, 0, 0})}}) {
    // A fresh read for each state starts from the same bytes, so the second case doesn't build on
    // what the first one changed.
    auto p = Read("/dev/sg5");
    ElementTemperatureSensor& temp = p->Page02->ElementTemperatureSensors[1];
    // The offset counts from the start of the page, header included, which is why it can index the
    // raw file directly.
    const std::size_t e = temp.Select.Offset;
    ASSERT_EQ(asRead.substr(e, 4), Bytes({0x01, 0x00, 0x2D, 0x00}));
    logx::CmdError cerr = p->IndicatorLEDControl(temp, Led(c.state), "/dev/sg5", &runner_);
    EXPECT_FALSE(cerr.Failed()) << cerr.Stderr;

    // Just four bytes may differ from the page as read. In the element, 0x01 becomes 0x81 because
    // the select bit 0x80 is added, the second byte carries the identify request, 0x80 or 0, and
    // the temperature 0x2D is cleared since a control element doesn't send a reading back.
    std::string sent = asRead;
    sent.replace(e, 4, c.element);
    std::vector<std::string> want = {"-p 2 --control --data=- /dev/sg5"};
    for (const auto& l : ControlLines(sent)) want.push_back(l);
    want.push_back("--");
    EXPECT_EQ(Calls(), want) << "state " << c.state;
  }
}

TEST_F(SesControlTest, RefusedControlsSendNothing) {
  auto p = Read("/dev/sg5");
  ElementTemperatureSensor& temp = p->Page02->ElementTemperatureSensors[1];
  // A copy, not a reference, so the comparison below shows that a refused control leaves the page
  // in memory unchanged as well.
  const std::string before = *p->Page02->Data;
  const uint8_t two[2] = {1, 2};

  logx::CmdError blink = p->IndicatorLEDControl(temp, Led(3), "/dev/sg5", &runner_);
  EXPECT_EQ(blink.ReturnCode, ReturnCodeUnsupported);
  EXPECT_EQ(p->IndicatorLEDControl(temp, cim::IndicatorLed{}, "/dev/sg5", &runner_).ReturnCode,
            ReturnCodeUnsupported);
  ElementDoor& door = p->Page02->ElementDoors[0];  // no identify field
  EXPECT_EQ(p->IndicatorLEDControl(door, Led(2), "/dev/sg5", &runner_).ReturnCode, ReturnCodeUnsupported);
  // The item's length has to match the data: two bytes are offered for a field that doesn't take
  // two.
  EXPECT_TRUE(p->ModifyPage02Item(temp, *temp.Ident, "/dev/sg5", two, &runner_).Failed());  // wrong length
  EXPECT_TRUE(p->IndicatorLEDControl(temp, Led(2), "", &runner_).Failed());
  EXPECT_TRUE(p->IndicatorLEDControl(temp, Led(2), "/dev/sg5; reboot", &runner_).Failed());
  EXPECT_TRUE(p->IndicatorLEDControl(temp, Led(2), "/dev/sg5", nullptr).Failed());
  EXPECT_EQ(*p->Page02->Data, before);

  // This object has not read page 0x02, so there is no page to change and send, even though the
  // element itself holds data from another one.
  Pages unread;
  ElementTemperatureSensor elsewhere = temp;
  EXPECT_TRUE(unread.IndicatorLEDControl(elsewhere, Led(2), "/dev/sg5", &runner_).Failed());
  // Read deleted the log, and the script would create it on its first run, so a missing file means
  // that none of the calls above reached sg_ses.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "calls"));
}

// When several flags are set the worst one decides: 0x03 has unrecoverable and critical and gives
// 30, 0x06 has critical and non-critical and gives 25, 0x0C has non-critical and information and
// gives 10. Information or invalid operation alone counts as healthy, 5, like no flag. Without a
// page the result is 0.
TEST_F(SesControlTest, HealthFromSummaryFlags) {
  for (auto [flags, health] : std::vector<std::pair<int, int64_t>>{
           {0x03, 30}, {0x06, 25}, {0x0C, 10}, {0x08, 5}, {0x10, 5}, {0x00, 5}}) {
    const std::string page = Page(0x02, Bytes({0, 0, 0, 7}), flags);
    Page02 p;
    // Ties a field to one bit of the page's byte 1 and loads it from the page built above, which
    // sets up the flags without running sg_ses.
    auto flag = [&](ItemRef& slot, uint8_t mask) {
      slot.emplace(abd::Item(1, 1, {mask}).NewBE());
      slot->LoadData(page);
    };
    flag(p.Unrecov, 0x01);
    flag(p.Crit, 0x02);
    flag(p.NonCrit, 0x04);
    flag(p.Info, 0x08);
    flag(p.Invop, 0x10);
    EXPECT_EQ(p.EnclosureStatusAsCimHealth(), health) << flags;
  }
  EXPECT_EQ(EnclosureStatusAsCimHealth(nullptr), 0);
}

TEST_F(SesControlTest, VendorStringCommands) {
  Pages p;
  EXPECT_FALSE(p.PowerModeEnclosure("/dev/sg5", &runner_, 4).Failed());
  EXPECT_FALSE(p.PowerModeEnclosure("/dev/sg5", &runner_, 2).Failed());
  EXPECT_FALSE(p.RebootEnclosure("/dev/sg5", &runner_).Failed());
  EXPECT_FALSE(p.RebootIOM("/dev/sg5", &runner_, "ESCE_IOMB_01").Failed());
  EXPECT_FALSE(p.RebootIOM("/dev/sg5", &runner_, "ESCE_IOMB+ESCE_IOMA").Failed());
  EXPECT_EQ(p.RebootIOM("/dev/sg5", &runner_, "PSU_01").ReturnCode, ReturnCodeUnsupported);
  EXPECT_TRUE(p.RebootEnclosure("sg5", &runner_).Failed());
  // Seven calls leave five lines because the power supply name and the handle without /dev/ are
  // refused before sending. Power mode 4 sends 03 and mode 2 sends 02, the same bytes as a reboot
  // of the enclosure. For a module the third byte is 01 and the last selects it: 01 for IOMB, but
  // 00 for the name that holds both IOMB and IOMA.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"/dev/sg5 -p4 --control --data=03,00,00,00",
                                               "/dev/sg5 -p4 --control --data=02,00,00,00",
                                               "/dev/sg5 -p4 --control --data=02,00,00,00",
                                               "/dev/sg5 -p4 --control --data=02,00,01,01",
                                               "/dev/sg5 -p4 --control --data=02,00,01,00"}));
  // The exit status of the tool is passed on unchanged as the return code.
  setenv("SGSES_STRING_RC", "7", 1);
  EXPECT_EQ(p.RebootEnclosure("/dev/sg5", &runner_).ReturnCode, 7);
}

TEST_F(SesControlTest, StringAndThresholdPages) {
  std::string thresholds = Bytes({0, 0, 0, 7});
  // Each byte holds its own offset in the page, since 4 header bytes and 4 generation bytes come
  // before the first 8. A value therefore tells where it was read from.
  for (int i = 8; i < 32; ++i) thresholds.push_back(static_cast<char>(i));
  WritePages({{0x00, Page(0x00, Bytes({0x00, 0x01, 0x04, 0x05}))},
              {0x01, Configuration({{0x04, 1}, {0x12, 3}})},
              {0x04, Page(0x04, "0123456789AB", 0x09)},
              {0x05, Page(0x05, thresholds, 0x10)}});
  Pages p;
  p.DeviceHandle = "/dev/sg9";
  EXPECT_FALSE(p.GetSesSupportedPages(&runner_, {0x04, 0x05}));
  EXPECT_EQ(p.Page04->PrimarySubenclosureStringIOData->String(), "0123456789AB");
  EXPECT_EQ(p.Page04->Oblsolete->Uint64(), 9u);
  bool infoLine = false;
  for (const auto& l : Lines(Log()))
    infoLine = infoLine || (l.starts_with("INFO: ") && l.ends_with("Calling GetPage04 for /dev/sg9"));
  EXPECT_TRUE(infoLine) << Log();

  const Page05& t = *p.Page05;
  // Every type has an overall descriptor ahead of its elements, 4 bytes each. Type 0 takes 8 to 11
  // and 12 to 15; type 1 takes 16 to 19 and then three elements, the last at 28 to 31.
  ASSERT_EQ(t.ThresholdDescriptorByTypeDescriptor.size(), 2u);
  EXPECT_EQ(t.ThresholdDescriptorByTypeDescriptor[1].OverallDescriptor.HighCriticalThreshold->Uint64(), 16u);
  auto bytesAt = [](const ThresholdDescriptor* d) {
    return d ? std::vector<uint64_t>{d->HighCriticalThreshold->Uint64(), d->HighWarningThreshold->Uint64(),
                                     d->LowWarningThreshold->Uint64(), d->LowCriticalThreshold->Uint64()}
             : std::vector<uint64_t>{};
  };
  EXPECT_EQ(bytesAt(t.GetThresholdDescriptorByTypeDescriptor(0, 0)), (std::vector<uint64_t>{12, 13, 14, 15}));
  EXPECT_EQ(bytesAt(t.GetThresholdDescriptorByTypeDescriptor(1, 2)), (std::vector<uint64_t>{28, 29, 30, 31}));
  // Type 0 has a single element. Index 1 gives null rather than running on into the descriptors of
  // type 1, and a type past the end gives null as well.
  EXPECT_EQ(t.GetThresholdDescriptorByTypeDescriptor(0, 1), nullptr);
  EXPECT_EQ(t.GetThresholdDescriptorByTypeDescriptor(2, 0), nullptr);
  EXPECT_EQ(GetThresholdDescriptorByTypeDescriptor(nullptr, 0, 0), nullptr);
  EXPECT_EQ(t.String().find("Reserved01"), std::string::npos);
}

TEST_F(SesControlTest, DescriptorTextFields) {
  struct Case {
    std::string text;
    std::optional<std::map<std::string, std::string>> want;
    std::string err;
  };
  // The text is split at commas and its first part, the name, is skipped. Empty parts are ignored,
  // but the others must split at the equals sign into exactly two, so both l10sn and a=b=c fail
  // and give no map. A text with just a name is no failure and gives an empty map.
  const std::vector<Case> cases = {
      {" ENCL A,l10sn=SN123,vid=V,pid=P ",
       std::map<std::string, std::string>{{"l10sn", "SN123"}, {"vid", "V"}, {"pid", "P"}}, ""},
      {"ENCL A", std::map<std::string, std::string>{}, ""},
      {"ENCL A,,vid=V,", std::map<std::string, std::string>{{"vid", "V"}}, ""},
      {"ENCL A,l10sn", std::nullopt, "Key value pair did not have correct format, kv:[l10sn]"},
      {"ENCL A,a=b=c", std::nullopt, "Key value pair did not have correct format, kv:[a b c]"},
  };
  for (const auto& c : cases) {
    WritePages({{0x01, Configuration({{0x0E, 1}})}, {0x07, Descriptors({{"Enclosure", c.text}})}});
    Pages p;
    p.DeviceHandle = "/dev/sg9";
    ASSERT_FALSE(p.GetPage07(&runner_));
    auto [map, err] = p.TmqDescriptorParsing(SesElementCodeEnclosure, 0);
    EXPECT_EQ(map, c.want) << c.text;
    EXPECT_EQ(err.Message(), c.err) << c.text;
    if (c.err.empty()) {
      // An element index past the end gives no map and no error, whereas a type that the
      // configuration lacks is reported as an error. Callers have to check both parts of the
      // result.
      auto [none, noErr] = p.TmqDescriptorParsing(SesElementCodeEnclosure, 1);
      EXPECT_FALSE(none.has_value());
      EXPECT_FALSE(noErr);
      auto [missing, typeErr] = p.TmqDescriptorParsing(SesElementCodeFan, 0);
      EXPECT_FALSE(missing.has_value());
      EXPECT_EQ(typeErr.Message(), "No TypeDescriptorHeaders for elementType:3");
    }
  }
}

TEST_F(SesControlTest, SelfTestPassthrough) {
  testing::FakeEnclosureManager em(dir_ / "em.sock", kFixtures + "/sg5");
  ASSERT_TRUE(em.Listening());
  SetEnclosureManagerAddress(dir_ / "em.sock");
  Pages p;

  // Over sg_ses nothing is sent.
  auto [out0, sgutils] = p.BistCommand(http::Request::Make("GET", "/bist?command=selftest"));
  EXPECT_EQ(sgutils.ReturnCode, 1);

  // From here on commands go to the fake manager, whose address was set above.
  Implementation = Socket;
  auto [out, cerr] = p.BistCommand(http::Request::Make("GET", "/bist?command=selftest"));
  EXPECT_FALSE(cerr.Failed()) << cerr.Stderr;
  EXPECT_EQ(out, "result of selftest");
  // Exactly one command parameter is accepted. Two, none or another name are rejected before
  // sending, which is why the fake has seen a single request.
  for (const char* target : {"/bist?command=a&command=b", "/bist", "/bist?cmd=x"}) {
    auto [none, invalid] = p.BistCommand(http::Request::Make("GET", target));
    EXPECT_EQ(invalid.Stderr, "Invalid BIST command received.") << target;
    EXPECT_EQ(invalid.ReturnCode, 1);
  }
  auto req = em.Requests();
  ASSERT_EQ(req.size(), 1u);
  // The request starts with 1 and 0xB0; the two bytes after that are not compared. Then comes the
  // length as 4 big-endian bytes, 8 for "selftest", and the command text itself.
  EXPECT_EQ(req[0].substr(0, 2), Bytes({1, 0xB0}));
  EXPECT_EQ(req[0].substr(4), Bytes({0, 0, 0, 8}) + "selftest");

  // A status other than 0 from the manager becomes return code 1, not 3, and the output is still
  // handed back with it.
  em.SetStatus(3);
  auto [failed, status] = p.BistCommand(http::Request::Make("GET", "/bist?command=x"));
  EXPECT_EQ(status.ReturnCode, 1);
  EXPECT_EQ(failed, "result of x");
}

}  // namespace
}  // namespace control_test
}  // namespace veltrane::scsi::ses
