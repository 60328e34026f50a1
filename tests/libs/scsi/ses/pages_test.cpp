#include "libs/scsi/ses/pages.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "libs/logx/log.h"
#include "peers/fake_enclosure_manager.h"
#include "platform/json/record.h"
#include "support/paths.h"
#include "support/tempdir.h"

namespace veltrane::scsi::ses {
namespace pages_test {
namespace {

const std::string kFixtures = std::string(VELTRANE_SOURCE_DIR) + "/tests/fixtures/ses";
const std::string kStandIn = std::string(VELTRANE_SOURCE_DIR) + "/tests/peers/sgses";

// getline drops the line feed and a final one adds no empty entry, so the size equals the number
// of logged lines. Empty text gives an empty vector, which is how a test proves that no command
// ran.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Takes ints so that values above 0x7F, such as 0xAB, can be listed without a narrowing error.
// Zero bytes are kept, which a plain string literal would not manage.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

// Runs the sg_ses stand-in first on PATH, with its call log and the service
// log in a temporary directory.
class SesPagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    oldPath_ = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (kStandIn + ":" + oldPath_).c_str(), 1);
    setenv("SGSES_FIXTURES", kFixtures.c_str(), 1);
    setenv("SGSES_LOG", (dir_ / "calls").c_str(), 1);
    // A value inherited from the environment would make pages fail in tests that never asked for
    // it.
    unsetenv("SGSES_FAIL");
    logx::SetLogging(dir_ / "log", "debug", 1 << 30);
  }
  void TearDown() override {
    // The environment outlives the fixture object, so a changed PATH would reach the next test in
    // the same process. SGSES_FIXTURES and SGSES_LOG may stay, since SetUp() overwrites both.
    setenv("PATH", oldPath_.c_str(), 1);
    unsetenv("SGSES_FAIL");
    logx::SetLogging("", "error", 1 << 30);
    // Tests set this global to Socket or even to an invalid number; without the reset the next
    // sg_ses test would use the wrong transport.
    Implementation = SgUtils;
  }
  // Reads the whole log again on each call. Entries pile up over a test, so later checks have to
  // skip those already seen.
  std::vector<std::string> Calls() const { return Lines(testing::ReadFile(dir_ / "calls")); }
  std::string Log() const { return testing::ReadFile(dir_ / "log"); }

  // Pages written into the test's own fixture directory for device "sg9".
  void WritePages(const std::map<int, std::string>& pages) {
    std::filesystem::create_directories(dir_ / "pages/sg9");
    // Code 0x07 becomes pages/sg9/page07.bin. A second call overwrites the pages it names and
    // leaves the others, so a test can swap the status page and keep its configuration.
    for (const auto& [code, bytes] : pages) {
      char name[32];
      std::snprintf(name, sizeof name, "pages/sg9/page%02x.bin", code);
      // The temporary stream is flushed and closed at the end of this statement, so the file is
      // complete before a command reads it.
      std::ofstream(dir_ / name, std::ios::binary) << bytes;
    }
    setenv("SGSES_FIXTURES", (dir_ / "pages").c_str(), 1);
  }

  testing::TempDir dir_;
  std::string oldPath_;
  // Handed by address to the page readers, which run sg_ses through it. The socket tests pass
  // nullptr instead, since no process is started there.
  logx::ExecSource runner_;
};

// A template over the list type, because every element kind has its own struct; all it needs is a
// Description member.
std::vector<std::string> Names(const auto& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.Description);
  return out;
}

TEST_F(SesPagesTest, EmptyPageListReadsEachSupportedPageOnce) {
  Pages p;
  p.DeviceHandle = "/dev/sg5";
  // An Error converts to true when it holds a failure, so EXPECT_FALSE means the read succeeded.
  // The log shows page numbers in decimal, so 10 is page 0x0A. Page 7 is read ahead of page 2
  // because the status elements take their names from it.
  EXPECT_FALSE(p.GetSesSupportedPages(&runner_, {}));
  EXPECT_EQ(Calls(), (std::vector<std::string>{"-p 0 -rr /dev/sg5", "-p 1 -rr /dev/sg5", "-p 7 -rr /dev/sg5",
                                               "-p 2 -rr /dev/sg5", "-p 10 -rr /dev/sg5"}));
  ASSERT_TRUE(p.Page00 && p.Page01 && p.Page02 && p.Page07 && p.Page0A);
  EXPECT_FALSE(p.Page03 || p.Page04 || p.Page05);
  // Every byte of every page arrives, the help text's final line feed too.
  EXPECT_EQ(*p.Page02->Data, testing::ReadFile(kFixtures + "/sg5/page02.bin"));

  // A list of pages still reads page 0x00 first; present pages are skipped.
  Pages q;
  q.DeviceHandle = "/dev/sg5";
  // Page 0x01 is listed twice but logged once: by the second mention it is already present.
  EXPECT_FALSE(q.GetSesSupportedPages(&runner_, {0x01, 0x03, 0x07, 0x01}));
  EXPECT_EQ(q.Page03->PrimarySubenclosureHelpText->StringBytes().substr(0, 2), "54");
  EXPECT_EQ(q.Page03->Data->back(), '\n');
  auto calls = Calls();
  // The first five entries belong to p, whose reads share this log, so the comparison starts
  // behind them.
  EXPECT_EQ(std::vector<std::string>(calls.begin() + 5, calls.end()),
            (std::vector<std::string>{"-p 0 -rr /dev/sg5", "-p 1 -rr /dev/sg5", "-p 3 -rr /dev/sg5",
                                      "-p 7 -rr /dev/sg5"}));
}

TEST_F(SesPagesTest, ConfigurationOfTwoSubenclosures) {
  Pages p;
  p.DeviceHandle = "/dev/sg5";
  ASSERT_FALSE(p.GetPage01(&runner_));
  const Page01& c = *p.Page01;
  ASSERT_EQ(c.EnclosureDescriptors.size(), 2u);
  // The primary descriptor is 48 bytes (8 vendor-specific), the secondary
  // one 40 and right behind it; the headers follow at 96.
  EXPECT_EQ(c.EnclosureDescriptors[0].VendorSpecificEnclosureInformation->String(), "VSEI0001");
  EXPECT_FALSE(c.EnclosureDescriptors[1].VendorSpecificEnclosureInformation);
  EXPECT_EQ(c.EnclosureDescriptors[1].SubenclosureIdentifier->Uint64(), 1u);
  EXPECT_EQ(c.EnclosureDescriptors[0].EnclosureLogicalIdentifier->Hex(), "5000c50012345678");
  ASSERT_EQ(c.TypeDescriptorHeaders.size(), 13u);
  // The offset counts from the start of the page: 4 bytes of header and 4 of generation code, then
  // 48 and 40 bytes of enclosure descriptors, 8 + 48 + 40 = 96.
  EXPECT_EQ(c.TypeDescriptorHeaders[0].ElementType.Offset, 96);
  EXPECT_EQ(c.TypeDescriptorHeaders[11].SubenclosureIdentifier.Uint64(), 1u);
  EXPECT_EQ(c.TypeDescriptorHeaders[11].Description, "Power Supply");
  EXPECT_EQ(c.TypeDescriptorHeaders[7].Description, "Slots");

  EXPECT_EQ(c.ElementTypeDescriptorIndex(SesElementCodeEnclosure).first, 4u);
  EXPECT_FALSE(c.ElementTypeDescriptorIndex(SesElementCodeEnclosure).second);
  // Power supplies appear in headers 0 and 11, one for each subenclosure; the search stops at the
  // first.
  EXPECT_EQ(c.ElementTypeDescriptorIndex(SesElementCodePowerSupply).first, 0u);  // the first of two
  // A type that is not found gives index 0 along with the error. Since 0 is also a valid index, a
  // caller has to test the error before using it.
  auto [index, err] = c.ElementTypeDescriptorIndex(SesElementCodeNic);
  EXPECT_EQ(index, 0u);
  EXPECT_EQ(err.Message(), "No TypeDescriptorHeaders for elementType:128");
}

TEST_F(SesPagesTest, StatusOfTwoSubenclosuresKeepsEveryElement) {
  Pages p;
  p.DeviceHandle = "/dev/sg5";
  ASSERT_FALSE(p.GetPage02(&runner_));
  const Page02& s = *p.Page02;
  EXPECT_EQ(s.Crit->Uint64(), 1u);
  // Both subenclosures' power supplies, named unique within the type.
  EXPECT_EQ(Names(s.ElementPowerSupplies),
            (std::vector<std::string>{"PSU", "PSU_01", "PSU_02", "PSU_03", "PSU_04", "PSU_05"}));
  EXPECT_TRUE(s.ElementPowerSupplies[0].Overall);
  EXPECT_TRUE(s.ElementPowerSupplies[3].Overall);
  EXPECT_FALSE(s.ElementPowerSupplies[4].Overall);
  EXPECT_EQ(s.ElementPowerSupplies[5].DcFail.Uint64(), 1u);  // the secondary's second supply: 04 00 00 01
  EXPECT_EQ(Names(s.ElementArrayDeviceSlots),
            (std::vector<std::string>{"Slots", "Slot_00", "Slot_01", "Slot_02", "Slots_01", "Slot_00_01",
                                      "Slot_01_01"}));
  EXPECT_EQ(s.ElementArrayDeviceSlots[6].GetElementStatusCode(), EscNoAccessAllowed);

  EXPECT_EQ(Names(s.ElementFans), (std::vector<std::string>{"Fans", "Fan_1", "Fan_2"}));
  // The speed spans two bytes, high one first: 05 2c is 5 * 256 + 44 = 1324. The text form checked
  // below shows the same two bytes.
  EXPECT_EQ(s.ElementFans[1].ActualFanSpeed.Uint64(), 1324u);
  EXPECT_EQ(Names(s.ElementEnclosures), (std::vector<std::string>{"Enclosure", "Enclosure_01"}));
  EXPECT_EQ(s.ElementTemperatureSensors[1].Temperature.Uint64(), 45u);
  EXPECT_EQ(s.ElementSASConnectors[2].NumberOfPciePhys, 1);
  EXPECT_EQ(s.ElementSASExpanders[1].GetIdent(), 1u);
  // The door type has no individual elements, yet its overall element is still made, so the list
  // holds one entry.
  EXPECT_EQ(s.ElementDoors.size(), 1u);
  EXPECT_TRUE(s.ElementNics.empty());

  // The text form: Items on one line, reserved fields and empty lists left out.
  const std::string text = s.String();
  EXPECT_NE(text.find(R"("ActualFanSpeed": {"Value": "BSw=","StringBytes": "05 2c"})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("Description": "Fan_1")"), std::string::npos);
  EXPECT_EQ(text.find("Reserved01"), std::string::npos);
  EXPECT_EQ(text.find("ElementNic"), std::string::npos);

  // Elementer gives one common interface to elements of different structs, so voltage and current
  // sensors can share a vector. GetType() then tells them apart.
  std::vector<Elementer> sensors(s.ElementVoltageSensors.begin(), s.ElementVoltageSensors.end());
  sensors.insert(sensors.end(), s.ElementCurrentSensors.begin(), s.ElementCurrentSensors.end());
  EXPECT_EQ(sensors[1].GetType(), "voltagesensor");
  EXPECT_EQ(sensors[3].GetType(), "currentsensor");
  EXPECT_EQ(sensors[3].GetDescription(), "12V_Current");
}

TEST_F(SesPagesTest, FailedDescriptorPageNamesBySuffixAlone) {
  setenv("SGSES_FAIL", "7", 1);
  Pages p;
  p.DeviceHandle = "/dev/sg5";
  // The call returns the error of page 0x07 and still fills page 0x02. An error here therefore
  // does not mean that the status is missing; just the names are lost, leaving the bare suffixes
  // that keep entries distinct.
  Error err = p.GetPage02(&runner_);
  EXPECT_EQ(err.Message(),
            "getSesPageData returned an error; deviceHandle:/dev/sg5, error:exit status 3");
  EXPECT_EQ(Names(p.Page02->ElementFans), (std::vector<std::string>{"", "_01", "_02"}));
  EXPECT_EQ(p.Page02->ElementFans[1].ActualFanSpeed.Uint64(), 1324u);
  EXPECT_NE(Log().find("getSesPageData returned an error; deviceHandle:/dev/sg5"), std::string::npos);
}

TEST_F(SesPagesTest, FailedConfigurationLeavesNoElementLists) {
  setenv("SGSES_FAIL", "1", 1);
  Pages p;
  p.DeviceHandle = "/dev/sg5";
  Error err = p.GetSesSupportedPages(&runner_, {});
  // Page 0x01's failure, once from each reader that needed it... the readers
  // after the first find the page present.
  EXPECT_EQ(err.Message(), "getSesPageData returned an error; deviceHandle:/dev/sg5, error:exit status 3");
  // A failed read still leaves a page object in place, so the pointer can be followed. Without
  // type headers nothing says how many elements there are, and the lists of pages 0x02 and 0x07
  // stay empty although their bytes arrived.
  EXPECT_TRUE(p.Page01->TypeDescriptorHeaders.empty());
  EXPECT_TRUE(p.Page07->ElementDescriptorByTypeDescriptor.empty());
  EXPECT_TRUE(p.Page02->ElementPowerSupplies.empty());
  EXPECT_EQ(p.Page02->PageCode->Uint64(), 2u);  // page 0x02 itself was read
  // The configuration's lists are written all the same, as null.
  const std::string text = p.Page01->String();
  for (const char* key : {"EnclosureDescriptors", "TypeDescriptorHeaders", "TypeDescriptorTexts"})
    EXPECT_NE(text.find("\"" + std::string(key) + "\": null"), std::string::npos) << text;
}

TEST_F(SesPagesTest, UnknownTypesAndShortPages) {
  // Configuration: one subenclosure, PSU x1, an unknown type 26 x2, fan x1.
  std::string cfg = Bytes({0x01, 0x00, 0x00, 0});
  // The body opens with the generation code, 1. The enclosure descriptor that follows announces
  // three type headers and 36 more bytes of its own.
  std::string body = Bytes({0, 0, 0, 1});
  body += Bytes({0x11, 0, 3, 36});
  body += std::string(36, 'x');
  // Four bytes for each type header, starting with the element type and the number of individual
  // elements. The body ends up 4 + 4 + 36 + 12 = 56 bytes long, which is patched into cfg[3] once
  // it is known.
  body += Bytes({2, 1, 0, 0, 26, 2, 0, 0, 3, 1, 0, 0});
  cfg += body;
  cfg[3] = static_cast<char>(body.size());
  std::string status = Bytes({0x02, 0, 0, 28, 0, 0, 0, 1});
  status += Bytes({1, 0, 0, 0, 1, 0x80, 0, 0});        // PSU overall, PSU 1 (ident)
  status += Bytes({1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0});  // type 26: three elements
  status += Bytes({1, 0, 0, 0, 3, 0x01, 0x00, 0x20});  // fan overall, fan: speed 256, requested on
  WritePages({{0x01, cfg}, {0x02, status}, {0x07, Bytes({0x07, 0, 0, 4, 0, 0, 0, 1})}});

  Pages p;
  p.DeviceHandle = "/dev/sg9";
  EXPECT_FALSE(p.GetPage02(&runner_));
  EXPECT_EQ(p.Page02->ElementPowerSupplies.size(), 2u);
  ASSERT_EQ(p.Page02->ElementFans.size(), 2u);
  EXPECT_EQ(p.Page02->ElementFans[1].ActualFanSpeed.Uint64(), 256u);
  EXPECT_EQ(p.Page02->ElementFans[1].GetElementStatusCode(), 3u);
  // Elements start at 8; the two PSU entries end at 16, the three of type 26 at 28, and the
  // overall fan fills 28 to 31. Offset 32 proves that unknown elements are stepped over at full
  // size; otherwise the fans would be read from the wrong bytes.
  EXPECT_EQ(p.Page02->ElementFans[1].ElementStatusCode.Offset, 32);
  std::size_t warnings = 0;
  for (const auto& l : Lines(Log())) warnings += l.find("SesPage02 processing unknown element type:26") != std::string::npos;
  // One warning for each skipped element: the overall one and the two individual ones.
  EXPECT_EQ(warnings, 3u);
  // Page 0x07 ended after its header: every descriptor made, each empty.
  ASSERT_EQ(p.Page07->ElementDescriptorByTypeDescriptor.size(), 3u);
  EXPECT_EQ(p.Page07->ElementDescriptorByTypeDescriptor[1].ElementDescriptor.size(), 2u);
  // Both indexes count from 0 and lie outside their range here, type 3 of three and element 2 of
  // two, which gives null rather than a failure.
  EXPECT_EQ(p.Page07->GetElementDescriptorByTypeDescriptor(3, 0), nullptr);
  EXPECT_EQ(p.Page07->GetElementDescriptorByTypeDescriptor(1, 2), nullptr);
  EXPECT_NE(p.Page07->GetElementDescriptorByTypeDescriptor(1, 1), nullptr);

  // A status page cut inside the second PSU: the fields past its end have
  // no value, the elements are all still made.
  WritePages({{0x02, status.substr(0, 14)}});
  Pages q;
  q.DeviceHandle = "/dev/sg9";
  EXPECT_FALSE(q.GetPage02(&runner_));
  // The 14 bytes are 8 of header and generation code, 4 of the overall PSU and the first 2 of PSU
  // 1. The second of these, 0x80, carries the ident bit, so that field survives the cut.
  EXPECT_EQ(q.Page02->ElementPowerSupplies[1].GetIdent(), 1u);
  EXPECT_EQ(q.Page02->ElementFans[1].ActualFanSpeed.HasValue(), false);
  // A field without a value reads as code 0, whose name is "Unsupported". Callers that must tell a
  // cut page from a real 0 need HasValue().
  EXPECT_EQ(q.Page02->ElementFans[1].ElementStatusCode.String(), "Unsupported");
}

TEST_F(SesPagesTest, DescriptorTexts) {
  Pages p;
  p.DeviceHandle = "/dev/sg5";
  ASSERT_FALSE(p.GetPage07(&runner_));
  const Page07& d = *p.Page07;
  // DescriptorString() counts the overall text as element 0, so "Fan 1" is element 1.
  // GetElementDescriptorByTypeDescriptor() counts individual elements alone, from 0. The two must
  // not share an index without shifting it by one.
  EXPECT_EQ(d.DescriptorString(4, 0, false), "Enclosure");  // "  Enclosure  "
  // The last argument asks for blanks to become underscores, the form used in element names.
  EXPECT_EQ(d.DescriptorString(1, 1, true), "Fan_1");
  EXPECT_EQ(d.DescriptorString(1, 1, false), "Fan 1");
  EXPECT_EQ(d.DescriptorString(10, 0, false), "Door");
  EXPECT_EQ(d.DescriptorString(10, 1, false), "");
  // Headers run from 0 to 12, so type 13 does not exist; the answer is empty text, as for an
  // element past the end.
  EXPECT_EQ(d.DescriptorString(13, 0, false), "");
  EXPECT_EQ(d.GetElementDescriptorByTypeDescriptor(10, 0), nullptr);  // no individual elements
  EXPECT_EQ(d.GetElementDescriptorByTypeDescriptor(3, 1)->Descriptor->String(), "IOM B");
}

// The real sg_ses, when installed, decodes the same fixtures.
std::string RealSgSes() {
  std::istringstream path(getenv("PATH") ? getenv("PATH") : "");
  for (std::string dir; std::getline(path, dir, ':');) {
    if (dir == kStandIn) continue;
    std::string f = dir + "/sg_ses";
    if (access(f.c_str(), X_OK) == 0) return f;
  }
  return {};
}

std::string RunLine(const std::string& line) {
  // Runs the line through the shell and returns its standard output; callers add 2>&1 when they
  // want the error text too. The exit status is dropped, and a command that cannot be started
  // gives empty text.
  std::string out;
  FILE* f = popen(line.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  pclose(f);
  return out;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // tolower() is undefined for negative values other than EOF, and char may be signed, hence the
  // detour through unsigned char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Element status codes in page order: the lists hold each type's elements
// in the order of its type headers.
std::vector<uint64_t> CodesInPageOrder(const Pages& p) {
  // Holds, for each type, the next unread position in its list. When a second header of the same
  // type comes, reading goes on where the first stopped: power supplies 0 to 2, then 3 to 5.
  std::map<uint64_t, std::size_t> next;
  std::vector<uint64_t> out;
  // at() throws if a list is shorter than the headers demand, which gtest reports as a failure
  // instead of reading past the end.
  auto take = [&](const auto& list, uint64_t code) { out.push_back(list.at(next[code]++).GetElementStatusCode()); };
  const Page02& s = *p.Page02;
  for (const auto& h : p.Page01->TypeDescriptorHeaders) {
    const uint64_t c = h.ElementType.Uint64();
    // The bound is inclusive because the header's number leaves out the overall element: 2
    // possible elements make 3 entries.
    for (uint64_t j = 0; j <= h.NumberOfPossibleElements.Uint64(); ++j) {
      switch (c) {
        case SesElementCodePowerSupply: take(s.ElementPowerSupplies, c); break;
        case SesElementCodeFan: take(s.ElementFans, c); break;
        case SesElementCodeTemperatureSensor: take(s.ElementTemperatureSensors, c); break;
        case SesElementCodeDoor: take(s.ElementDoors, c); break;
        case SesElementCodeEsce: take(s.ElementEsces, c); break;
        case SesElementCodeEnclosure: take(s.ElementEnclosures, c); break;
        case SesElementCodeVoltageSensor: take(s.ElementVoltageSensors, c); break;
        case SesElementCodeCurrentSensor: take(s.ElementCurrentSensors, c); break;
        case SesElementCodeArrayDeviceSlot: take(s.ElementArrayDeviceSlots, c); break;
        case SesElementCodeSASExpander: take(s.ElementSASExpanders, c); break;
        case SesElementCodeSASConnector: take(s.ElementSASConnectors, c); break;
        default: ADD_FAILURE() << "type " << c << " not in the fixtures";
      }
    }
  }
  return out;
}

TEST_F(SesPagesTest, StatusCodesAgreeWithSgSes) {
  const std::string sgses = RealSgSes();
  if (sgses.empty()) GTEST_SKIP() << "sg_ses is not installed";
  for (const char* dev : {"sg5", "sg7"}) {
    SCOPED_TRACE(dev);
    Pages p;
    p.DeviceHandle = std::string("/dev/") + dev;
    ASSERT_FALSE(p.GetSesSupportedPages(&runner_, {}));
    std::vector<std::string> theirs;
    const std::string out =
        RunLine(sgses + " --data=@" + kFixtures + "/" + dev + "/all.hex --status -p 2 2>&1");
    for (const auto& l : Lines(out)) {
      const auto at = l.find("status: ");
      if (at != std::string::npos) theirs.push_back(Lower(l.substr(at + 8)));
    }
    const auto ours = CodesInPageOrder(p);
    // Has to be fatal, since the loop below indexes both vectors by the same i.
    ASSERT_EQ(theirs.size(), ours.size()) << out;
    for (std::size_t i = 0; i < ours.size(); ++i) {
      const std::string name = Lower(ElementStatusCodeText(ours[i]));
      // Reserved codes have no name on our side, while sg_ses prints a text beginning with
      // "reserved"; rfind at position 0 tests for that prefix.
      if (name.empty()) {
        EXPECT_EQ(theirs[i].rfind("reserved", 0), 0u) << i << ": " << theirs[i];
      } else {
        EXPECT_EQ(theirs[i], name) << i;
      }
    }
  }
}

TEST_F(SesPagesTest, HundredAndTwoSlots) {
  Pages p;
  p.DeviceHandle = "/dev/sg7";
  ASSERT_FALSE(p.GetSesSupportedPages(&runner_, {0x01, 0x02, 0x07, 0x0A}));
  const auto& slots = p.Page02->ElementArrayDeviceSlots;
  // 102 slots and the overall element. Entry 0 is the overall one, so slot n sits at index n + 1
  // and "Slot_101" at 102.
  ASSERT_EQ(slots.size(), 103u);
  EXPECT_EQ(slots[1].Description, "Slot_00");
  EXPECT_EQ(slots[102].Description, "Slot_101");
  EXPECT_EQ(slots[4].GetIdent(), 1u);
  EXPECT_EQ(slots[17].GetElementStatusCode(), EscNotInstalled);
  EXPECT_EQ(p.Page02->ElementFans[4].ActualFanSpeed.Uint64(), 0x430u);
  EXPECT_EQ(p.Page0A->Data->size(), testing::ReadFile(kFixtures + "/sg7/page0a.bin").size());
}

// A device whose node exists keeps its make-up pages (configuration, names)
// while the status pages carry the generation code they were read under.
TEST_F(SesPagesTest, MakeUpPagesAreKeptWhileTheGenerationStays) {
  // The process id keeps simultaneous runs apart. An ordinary file under /dev/shm has a handle
  // that passes as a device path, yet needs no device.
  const std::string name = "veltrane-ses-" + std::to_string(::getpid());
  const std::string node = "/dev/shm/" + name;
  auto makeNode = [&] {
    // Removing first gives a new file; opening the old one for writing would merely truncate it,
    // and the node would remain the same.
    std::filesystem::remove(node);
    std::ofstream(node) << "";
  };
  makeNode();
  // One subenclosure with `fans` fans, under generation `gen`.
  auto pages = [&](int fans, int gen) {
    std::string body = Bytes({0, 0, 0, gen});
    body += Bytes({0x11, 0, 1, 36});
    body += std::string(36, 'x');
    body += Bytes({3, fans, 0, 0});
    std::string cfg = Bytes({0x01, 0, 0, static_cast<int>(body.size())}) + body;
    // The length byte counts what follows the 4-byte header: the generation code and 4 bytes for
    // each entry, the overall one included. One fan gives 4 + 4 * 2 = 12.
    std::string status = Bytes({0x02, 0, 0, 4 + 4 * (fans + 1), 0, 0, 0, gen});
    for (int i = 0; i <= fans; ++i) status += Bytes({1, 0, 0, 0x20});
    const std::filesystem::path at = std::filesystem::path(dir_ / "kept") / name;
    std::filesystem::create_directories(at);
    std::ofstream(at / "page01.bin", std::ios::binary) << cfg;
    std::ofstream(at / "page02.bin", std::ios::binary) << status;
    std::ofstream(at / "page07.bin", std::ios::binary) << Bytes({0x07, 0, 0, 4, 0, 0, 0, gen});
    setenv("SGSES_FIXTURES", (dir_ / "kept").c_str(), 1);
  };
  size_t seen = 0;
  auto readStatus = [&](size_t wantFans) {
    // A new Pages object for each read, so whatever spares a command was kept outside the object.
    // The lambda returns just the calls made since the last one, cut before " -rr" so that the
    // handle need not be spelled out.
    Pages p;
    p.DeviceHandle = node;
    EXPECT_FALSE(p.GetPage02(&runner_));
    EXPECT_EQ(p.Page02->ElementFans.size(), wantFans);
    auto calls = Calls();
    std::vector<std::string> mine(calls.begin() + seen, calls.end());
    seen = calls.size();
    for (auto& c : mine) c = c.substr(0, c.find(" -rr"));
    return mine;
  };
  using Sent = std::vector<std::string>;
  pages(1, 1);
  EXPECT_EQ(readStatus(2), (Sent{"-p 1", "-p 7", "-p 2"}));
  EXPECT_EQ(readStatus(2), (Sent{"-p 2"})) << "kept";
  // The enclosure's make-up changed: the status page tells, and the
  // configuration is read again before the status is laid out by it.
  pages(2, 2);
  // The status is fetched once, under generation 2, and is not asked for again after the
  // configuration and names are refreshed. Three entries are two fans and the overall one.
  EXPECT_EQ(readStatus(3), (Sent{"-p 2", "-p 1", "-p 7"}));
  EXPECT_EQ(readStatus(3), (Sent{"-p 2"}));
  // A control page sent, or a node made anew, reads everything again.
  Pages control;
  control.Page02 = std::make_unique<Page02>();
  control.Page02->Data.emplace(Bytes({0x02, 0, 0, 4, 0x80, 0, 0, 0}));
  EXPECT_FALSE(control.PutPage(2, node, &runner_).Failed());
  // Steps over the log lines written for the control page, so the next readStatus() returns its
  // own calls alone.
  seen = Calls().size();
  EXPECT_EQ(readStatus(3), (Sent{"-p 1", "-p 7", "-p 2"}));
  // File times advance in coarse kernel ticks; without the pause the new node could carry the same
  // times as the removed one.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  makeNode();
  EXPECT_EQ(readStatus(3), (Sent{"-p 1", "-p 7", "-p 2"}));
  // Without a node nothing is kept.
  std::filesystem::remove(node);
  EXPECT_EQ(readStatus(3), (Sent{"-p 1", "-p 7", "-p 2"}));
  EXPECT_EQ(readStatus(3), (Sent{"-p 1", "-p 7", "-p 2"}));
}

// ---------------------------------------------------------------------------
// Control pages

TEST_F(SesPagesTest, ControlPageThroughSgSes) {
  Pages p;
  p.Page02 = std::make_unique<Page02>();
  // The first 4 bytes are the page header and are not passed on: sg_ses gets the page number as an
  // option and the remaining 8 bytes as hex text on its standard input.
  p.Page02->Data.emplace(Bytes({0x02, 0, 0, 8, 0x80, 0x01, 0x02, 0x03, 0x04, 0x05, 0xAB, 0xFF}));
  EXPECT_FALSE(p.PutPage(2, "/dev/sg5", &runner_).Failed());
  EXPECT_EQ(Calls(), (std::vector<std::string>{"-p 2 --control --data=- /dev/sg5", "80 01 02 03 04 05 ab ff", "--"}));

  // A long page goes whole: 1000 bytes behind the header are 63 lines.
  p.Page05 = std::make_unique<Page05>();
  // All bytes are 0x11, the header's length field too, which would claim 0x1111 bytes. What is
  // sent follows the size of Data: 62 lines of 16 bytes and one of 8 make 1000.
  p.Page05->Data.emplace(std::string(1004, '\x11'));
  EXPECT_FALSE(p.PutPage(5, "/dev/sg5", &runner_).Failed());
  auto calls = Calls();
  // Three lines from the first page, then the command, 63 data lines and the closing "--". The
  // data fills entries 4 to 66.
  ASSERT_EQ(calls.size(), 3u + 1 + 63 + 1);
  EXPECT_EQ(calls[3], "-p 5 --control --data=- /dev/sg5");
  EXPECT_EQ(calls[4], "11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11");
  EXPECT_EQ(calls[66], "11 11 11 11 11 11 11 11");
}

TEST_F(SesPagesTest, RefusedControlPagesRunNothing) {
  Pages p;
  p.Page02 = std::make_unique<Page02>();
  p.Page02->Data.emplace(Bytes({0x02, 0, 0}));
  p.Page05 = std::make_unique<Page05>();
  // Exactly a bare header, so the length is not what gets page 5 refused; the cases using it test
  // the handle alone.
  p.Page05->Data.emplace(Bytes({0x05, 0, 0, 0}));
  struct Case {
    int page;
    std::string handle;
    std::string message;
  };
  // The handles cover a shell separator, a leading dash that a tool would take for an option, and
  // a path that climbs out of /dev.
  const Case cases[] = {
      {3, "/dev/sg5", "SES PutPage requested for unsupported page: 3."},
      {2, "/dev/sg5", "less than its header"},
      {5, "/dev/sg5; reboot", "is not a device path"},
      {5, "-rf", "is not a device path"},
      {5, "/dev/../etc/passwd", "is not a device path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.handle + " " + std::to_string(c.page));
    auto cerr = p.PutPage(c.page, c.handle, &runner_);
    EXPECT_EQ(cerr.ReturnCode, 1);
    EXPECT_NE(cerr.Stderr.find(c.message), std::string::npos) << cerr.Stderr;
  }
  Pages r;
  r.DeviceHandle = "/dev/sg5 -p 3";
  auto [page, cerr] = r.getSesPageData(2, &runner_);
  EXPECT_EQ(cerr.ReturnCode, 1);
  EXPECT_TRUE(page.empty());
  EXPECT_TRUE(Calls().empty());

  // With an unknown transport both directions return code 1 and an empty Stderr; the reason is
  // found in the log alone.
  Implementation = 7;
  auto [none, invalid] = r.getSesPageData(2, &runner_);
  EXPECT_EQ(invalid.ReturnCode, 1);
  EXPECT_EQ(invalid.Stderr, "");
  EXPECT_EQ(p.PutPage(5, "/dev/sg5", &runner_).ReturnCode, 1);
  EXPECT_NE(Log().find("Implementation was set to invalid value"), std::string::npos);
}

// ---------------------------------------------------------------------------
// The enclosure manager

class SesSocketTest : public SesPagesTest {
 protected:
  void SetUp() override {
    SesPagesTest::SetUp();
    // A file path selects a Unix socket, whereas the default restored in TearDown() is a host and
    // port. The base SetUp() runs first, and the base TearDown() later resets Implementation.
    SetEnclosureManagerAddress(dir_ / "em.sock");
    Implementation = Socket;
  }
  void TearDown() override {
    SetEnclosureManagerAddress("localhost:44441");
    SesPagesTest::TearDown();
  }
};

TEST_F(SesSocketTest, RequestBytesAndMessageIDs) {
  testing::FakeEnclosureManager em(dir_ / "em.sock", kFixtures + "/sg5");
  ASSERT_TRUE(em.Listening());
  Pages p;
  // The counter is raised before use, so 0x0101 sends 0x0102. From 0xFFFE the next IDs are 0xFFFF,
  // then 0 after wrapping at 16 bits, and the control request below gets 1.
  SetMessageIDCounter(0x0101);
  auto [page, cerr] = p.getSesPageData(0x0A, nullptr);
  EXPECT_FALSE(cerr.Failed());
  EXPECT_EQ(page, testing::ReadFile(kFixtures + "/sg5/page0a.bin"));
  SetMessageIDCounter(0xFFFE);
  p.getSesPageData(1, nullptr);
  p.getSesPageData(1, nullptr);

  p.Page02 = std::make_unique<Page02>();
  p.Page02->Data.emplace(Bytes({0x02, 0, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_FALSE(p.PutPage(2, "", nullptr).Failed());

  auto req = em.Requests();
  ASSERT_EQ(req.size(), 4u);
  EXPECT_EQ(req[0], Bytes({1, 1, 1, 2, 0, 0, 0, 2, 0x50, 0x0A}));
  EXPECT_EQ(req[1].substr(2, 2), Bytes({0xFF, 0xFF}));
  EXPECT_EQ(req[2].substr(2, 2), Bytes({0, 0}));
  // Bytes 2 and 3 are the message ID and the next four the length: 13 is the 0x51 byte and 12 page
  // bytes. Unlike the sg_ses route, the page's own header is sent along.
  EXPECT_EQ(req[3], Bytes({1, 1, 0, 1, 0, 0, 0, 13, 0x51, 0x02, 0, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_NE(Log().find("SES bytes:\n"), std::string::npos);
}

TEST_F(SesSocketTest, SamePagesAsThroughSgSes) {
  Implementation = SgUtils;
  Pages tool;
  tool.DeviceHandle = "/dev/sg7";
  // The sg_ses result is the reference. Comparing the text forms below covers every printed field
  // of both objects at once.
  ASSERT_FALSE(tool.GetSesSupportedPages(&runner_, {}));

  Implementation = Socket;
  testing::FakeEnclosureManager em(dir_ / "em.sock", kFixtures + "/sg7");
  Pages sock;
  ASSERT_FALSE(sock.GetSesSupportedPages(nullptr, {}));
  EXPECT_EQ(em.Requests().size(), 5u);
  EXPECT_EQ(sock.Page00->String(), tool.Page00->String());
  EXPECT_EQ(sock.Page01->String(), tool.Page01->String());
  EXPECT_EQ(sock.Page02->String(), tool.Page02->String());
  EXPECT_EQ(sock.Page07->String(), tool.Page07->String());
  EXPECT_EQ(sock.Page0A->String(), tool.Page0A->String());
  EXPECT_EQ(sock.Page02->ElementArrayDeviceSlots.size(), 103u);
}

TEST_F(SesSocketTest, Failures) {
  Pages p;
  {
    // Nobody listens.
    auto [page, cerr] = p.getSesPageData(2, nullptr);
    EXPECT_TRUE(page.empty());
    EXPECT_EQ(cerr.ReturnCode, 1);
    EXPECT_FALSE(cerr.Stderr.empty());
    EXPECT_NE(p.GetPage00(nullptr).Message().find("getSesPageData returned an error; deviceHandle:, error:"),
              std::string::npos);
  }
  testing::FakeEnclosureManager em(dir_ / "em.sock", kFixtures + "/sg7");
  em.SetStatus(5);
  auto [page, cerr] = p.getSesPageData(1, nullptr);
  // A non-zero status does not discard the data: the page is returned together with the failure.
  // ReturnCode is 1 and not the status, which appears in the message.
  EXPECT_EQ(page, testing::ReadFile(kFixtures + "/sg7/page01.bin"));
  EXPECT_EQ(cerr.ReturnCode, 1);
  EXPECT_NE(cerr.Stderr.find("non-zero status:5"), std::string::npos) << cerr.Stderr;
}

}  // namespace
}  // namespace pages_test
}  // namespace veltrane::scsi::ses
