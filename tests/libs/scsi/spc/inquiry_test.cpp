#include "libs/scsi/spc/inquiry.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "libs/logx/log.h"
#include "libs/scsi/sgutils.h"
#include "support/paths.h"
#include "support/tempdir.h"

namespace veltrane::scsi::spc {
namespace {

const std::string kFixtures = std::string(VELTRANE_SOURCE_DIR) + "/tests/fixtures/scsi";
const std::string kStandIn = std::string(VELTRANE_SOURCE_DIR) + "/tests/peers/sginq";

std::string ReadFile(const std::string& path) {
  // A file that cannot be opened yields empty text, since nothing is inserted into the stream.
  // Calls() and Log() are therefore empty when nothing was written.
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Runs the sg_inq stand-in first on PATH, with its argument log and the
// service log in a temporary directory.
class SgInqTest : public ::testing::Test {
 protected:
  void SetUp() override {
    oldPath_ = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (kStandIn + ":" + oldPath_).c_str(), 1);
    setenv("SGINQ_FIXTURES", kFixtures.c_str(), 1);
    setenv("SGINQ_LOG", (dir_ / "calls").c_str(), 1);
    logx::SetLogging(dir_ / "log", "debug", 1 << 30);
  }
  void TearDown() override {
    // SgutilsInstalled replaces PATH altogether, and the environment is shared by all tests of the
    // process, so the saved value has to come back here.
    setenv("PATH", oldPath_.c_str(), 1);
    logx::SetLogging("", "error", 1 << 30);
  }
  std::vector<std::string> Calls() const { return Lines(ReadFile(dir_ / "calls")); }
  std::string Log() const { return ReadFile(dir_ / "log"); }

  testing::TempDir dir_;
  std::string oldPath_;
  logx::ExecSource runner_;
};

TEST_F(SgInqTest, EnclosureInquiry) {
  auto inq = NewStandardInquiry(runner_, "/dev/sg1");
  EXPECT_EQ(Calls(), std::vector<std::string>{"-r /dev/sg1"});
  // The raw page arrives whole, its final line feed included.
  EXPECT_EQ(inq->Data, ReadFile(kFixtures + "/sg1/inq.bin"));
  EXPECT_EQ(inq->Data.size(), 96u);
  EXPECT_TRUE(inq->SupportsSes());
  EXPECT_TRUE(inq->SupportsSCSI());
  // The second number is the highest SBC version named by the version descriptors, and 0 when
  // there is none.
  EXPECT_EQ(inq->SupportsSbc(), std::make_pair(0, 4));
  // Text fields keep their blank padding, so the vendor is compared at its full 8 characters.
  EXPECT_EQ(inq->T10VendorIdentification->String(), "ATA     ");
  EXPECT_EQ(inq->PeripheralDeviceType->String(), "Enclosure services device");
  // Value() leaves a bit field at its place in the byte, so a set flag shows as 0x80 or 0x08.
  // Uint64() shifts it down, and a set flag reads as 1.
  EXPECT_EQ(inq->Sccs->Value()[0], 0x80);
  EXPECT_EQ(inq->N3Pc->Value()[0], 0x08);
  EXPECT_EQ(inq->CmdQue->Uint64(), 1u);
  ASSERT_EQ(inq->VersionDescriptors.size(), 8u);
  EXPECT_EQ(inq->VersionDescriptors[1].String(), "SPC-4 (no version claimed)");
  EXPECT_EQ(inq->VersionDescriptors[7].String(), "");  // 0x1234 has no name

  const std::string text = inq->String();
  EXPECT_NE(text.find(R"("T10VendorIdentification": {"Value": "QVRBICAgICA=","String": "ATA     ","StringBytes": "41 54 41 20 20 20 20 20"})"),
            std::string::npos)
      << text;
  // Reserved and obsolete fields, and a page code that does not apply to standard data, are left
  // out of the text form.
  EXPECT_EQ(text.find("Reserved"), std::string::npos);
  EXPECT_EQ(text.find("Obsolete"), std::string::npos);
  EXPECT_EQ(text.find("PageCode"), std::string::npos);
}

TEST_F(SgInqTest, DiskInquiryKeepsTrailingCrLf) {
  auto inq = NewStandardInquiry(runner_, "/dev/sg2");
  // The last two of the 36 bytes are CR and LF and belong to the revision field. If the command's
  // output were trimmed like text, 34 bytes would remain. String() cuts the two characters, while
  // StringBytes() shows them.
  EXPECT_EQ(inq->Data.size(), 36u);
  EXPECT_EQ(inq->ProductRevisionLevel->StringBytes(), "31 30 0d 0a");
  EXPECT_EQ(inq->ProductRevisionLevel->String(), "10");
  // Version descriptors start at byte 58, well past the end of this page.
  EXPECT_TRUE(inq->VersionDescriptors.empty());
  EXPECT_FALSE(inq->SupportsSes());
  EXPECT_FALSE(inq->SupportsSCSI());
  EXPECT_EQ(inq->SupportsSbc(), std::make_pair(0, 0));
}

// Pages built in memory: layout rules by additional length and bytes.
std::string InquiryPage(int byte0, int byte6, int al, std::vector<uint16_t> versions = {}, int size = -1) {
  // The additional length counts the bytes behind byte 4, so a page is al + 5 bytes long: 31 gives
  // 36. An explicit size makes a page shorter than it claims to be.
  std::string p(size >= 0 ? size : al + 5, '\0');
  auto set = [&](std::size_t i, int v) {
    // Writes past the end are dropped, so the same calls serve pages too short to hold every
    // field.
    if (i < p.size()) p[i] = static_cast<char>(v);
  };
  set(0, byte0);
  set(4, al);
  set(5, 0x88);
  set(6, byte6);
  // Each descriptor takes two bytes from 58 on, high byte first: 0x0460 is stored as 04 60.
  for (std::size_t k = 0; k < versions.size(); ++k) {
    set(58 + 2 * k, versions[k] >> 8);
    set(59 + 2 * k, versions[k] & 0xFF);
  }
  return p;
}

TEST(StandardInquiryLayout, FieldsByAdditionalLength) {
  struct Case {
    const char* name;
    std::string page;
    bool revision;
    std::size_t versions;
  };
  const std::vector<uint16_t> eight(8, 0x0460);
  // The claimed length decides which fields exist. The revision ends at byte 35, so 31 includes it
  // and 30 does not. With 65 the page ends at byte 69, leaving 12 bytes or 6 descriptors from 58;
  // 69 makes room for 8, and 91 adds no more. In the last case 61 bytes arrive, yet all 8 are made
  // because the claim says so.
  std::vector<Case> cases = {
      {"36 bytes", InquiryPage(0, 0, 31), true, 0},
      {"AL 30", InquiryPage(0, 0, 30), false, 0},
      {"AL 65", InquiryPage(0, 0, 65, eight), true, 6},
      {"AL 69", InquiryPage(0, 0, 69, eight), true, 8},
      {"AL 91", InquiryPage(0, 0, 91, eight), true, 8},
      {"shorter than claimed", InquiryPage(0, 0, 69, eight, 61), true, 8},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandardInquiry inq;
    ParseStandardInquiry(inq, c.page);
    EXPECT_EQ(inq.ProductRevisionLevel.has_value(), c.revision);
    EXPECT_EQ(inq.VersionDescriptors.size(), c.versions);
  }
  // Cut by the end of the data: the descriptor at 58 keeps its two bytes,
  // the one at 60 keeps one, the later ones have none.
  StandardInquiry cut;
  ParseStandardInquiry(cut, InquiryPage(0, 0, 69, eight, 61));
  EXPECT_EQ(cut.VersionDescriptors[0].Value().size(), 2u);
  EXPECT_EQ(cut.VersionDescriptors[1].Value().size(), 1u);
  EXPECT_FALSE(cut.VersionDescriptors[2].HasValue());
}

TEST(StandardInquiryLayout, EmptyOutput) {
  StandardInquiry inq;
  ParseStandardInquiry(inq, "");
  // This field is made even without input, because the others depend on it. Those beyond the
  // length it gives are not made at all, which is why has_value() and HasValue() are tested
  // separately.
  EXPECT_TRUE(inq.AdditionalLength.has_value());
  EXPECT_FALSE(inq.AdditionalLength->HasValue());
  EXPECT_FALSE(inq.Sccs.has_value());
  EXPECT_FALSE(inq.T10VendorIdentification.has_value());
  EXPECT_TRUE(inq.VersionDescriptors.empty());
  // A missing value reads as 0, which is also the code for a disk. The type alone therefore does
  // not prove that a device answered.
  EXPECT_EQ(inq.PeripheralDeviceType->Uint64(), 0u);
  EXPECT_EQ(inq.PeripheralDeviceType->String(), "Direct access block device (e.g., magnetic disk)");
  EXPECT_FALSE(inq.SupportsSes());
  // The delimiter j is needed because the expected text contains a closing parenthesis followed by
  // a quote, which would end a plain raw string.
  const std::string unloaded = R"j("PeripheralDeviceType": {
    "Value": null,
    "String": "Direct access block device (e.g., magnetic disk)"
  })j";
  EXPECT_NE(inq.String().find(unloaded), std::string::npos) << inq.String();
}

TEST(StandardInquiryLayout, Questions) {
  struct Case {
    const char* name;
    std::string page;
    bool ses;
    int sbc;
  };
  // SES support needs both device type 0x0D and the EncServ bit, 0x40 in byte 6. With an
  // additional length of 1 the page ends at byte 5, so the bit cannot be there. For SBC the
  // highest version listed wins, and the first generation, 0x0180, counts as 0.
  std::vector<Case> cases = {
      {"enclosure with EncServ", InquiryPage(0x0D, 0x40, 31), true, 0},
      {"enclosure without EncServ", InquiryPage(0x0D, 0x00, 31), false, 0},
      {"disk with EncServ", InquiryPage(0x00, 0x40, 31), false, 0},
      {"enclosure, AL 1: no EncServ field", InquiryPage(0x0D, 0x40, 1), false, 0},
      {"SBC-3 and SBC-4", InquiryPage(0, 0, 69, {0x04C0, 0x0600}), false, 4},
      {"first SBC only", InquiryPage(0, 0, 69, {0x0180}), false, 0},
      {"SBC-2 standard", InquiryPage(0, 0, 69, {0x033D}), false, 2},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandardInquiry inq;
    ParseStandardInquiry(inq, c.page);
    EXPECT_EQ(inq.SupportsSes(), c.ses);
    EXPECT_EQ(inq.SupportsSbc(), std::make_pair(0, c.sbc));
  }
  // Type 25 has no name: String() is empty and its key is dropped from the text form, while the
  // raw value 0x19 is still printed.
  StandardInquiry t25;
  ParseStandardInquiry(t25, InquiryPage(25, 0, 31));
  EXPECT_EQ(t25.PeripheralDeviceType->String(), "");
  EXPECT_NE(t25.String().find(R"("PeripheralDeviceType": {"Value": "GQ==","StringBytes": "19"})"), std::string::npos);
}

TEST_F(SgInqTest, VPDPagesAreReadOnce) {
  auto inq = NewStandardInquiry(runner_, "/dev/sg1");
  inq->GetVPDPages(runner_, "/dev/sg1", {0x80, 0x83});
  // A repeated request runs nothing, as the pages are already present. Page 0x00 is read once,
  // ahead of the others, because it tells which pages the device has.
  inq->GetVPDPages(runner_, "/dev/sg1", {0x80, 0x83});
  EXPECT_EQ(Calls(), (std::vector<std::string>{"-r /dev/sg1", "--vpd -r -p 0x0 /dev/sg1",
                                               "--vpd -r -p 0x80 /dev/sg1", "--vpd -r -p 0x83 /dev/sg1"}));
  EXPECT_EQ(Log().find("no code support"), std::string::npos);
  // With a SAS address available it serves as the ID, in plain hex; the second half of
  // SASAddress() holds the same eight bytes separated by blanks.
  EXPECT_EQ(inq->SASOrSnAsID(), "5000c500a1b2c3d5");
  EXPECT_EQ(inq->SASAddress().second, "50 00 c5 00 a1 b2 c3 d5");
  EXPECT_EQ(inq->ProductSerialNumber(), "            ZA1B2C3D");
  // The page's final line feed is kept.
  EXPECT_EQ(inq->VPDPages->StandardInquiryVPD83->Data, ReadFile(kFixtures + "/sg1/vpd83.bin"));
  EXPECT_FALSE(inq->VPDPages->StandardInquiryVPD85);

  // An empty list reads what page 0x00 lists and names what it cannot read.
  inq->GetVPDPages(runner_, "/dev/sg1", {});
  EXPECT_EQ(Calls().back(), "--vpd -r -p 0x85 /dev/sg1");
  // Pages 0x80 and 0x83 are still held, so the empty list costs a single further command, for
  // 0x85. Page 0xb0 is listed by the device but has no parser, so it is logged and not requested.
  EXPECT_EQ(Calls().size(), 5u);
  EXPECT_NE(Log().find("VPD page supported by device, no code support; device:/dev/sg1, page:0xb0"),
            std::string::npos);
}

TEST_F(SgInqTest, SerialNumberWithoutPage83) {
  auto inq = NewStandardInquiry(runner_, "/dev/sg2");
  inq->GetVPDPages(runner_, "/dev/sg2", {0x80, 0x83});
  // Page 0x83 was asked for, but page 0x00 does not list it, so no command is spent on it.
  EXPECT_EQ(Calls().size(), 3u);  // inquiry, page 0x00, page 0x80
  EXPECT_EQ(inq->ProductSerialNumber(), "  S1Z0ABCD  ");
  EXPECT_EQ(inq->VPDPages->StandardInquiryVPD80->Data.size(), 17u);
  EXPECT_EQ(inq->SASAddress(), std::make_pair(std::string(), std::string()));
  // Without a SAS address the serial number takes over, trimmed of the blanks that
  // ProductSerialNumber() keeps.
  EXPECT_EQ(inq->SASOrSnAsID(), "S1Z0ABCD");
  // A page that was not read still has a record, which prints as an empty object, so callers can
  // follow the pointer.
  EXPECT_EQ(inq->VPDPages->StandardInquiryVPD83->String(), "{}");
}

TEST_F(SgInqTest, FailedReadsLeaveEmptyRecords) {
  auto inq = NewStandardInquiry(runner_, "/dev/sg9");
  // The command fails, but an inquiry object is returned all the same, with empty data and
  // negative answers.
  EXPECT_TRUE(inq->Data.empty());
  EXPECT_FALSE(inq->SupportsSes());
  inq->GetVPDPages(runner_, "/dev/sg9", {0x80, 0x83});
  EXPECT_EQ(Calls().size(), 2u);  // page 0x00 failed: nothing else is tried
  EXPECT_FALSE(inq->SupportsPage(0x80));
  EXPECT_EQ(inq->ProductSerialNumber(), "");
  EXPECT_EQ(inq->SASOrSnAsID(), "");
  EXPECT_EQ(inq->VPDPages->StandardInquiryVPD80->String(), "{}");
  EXPECT_NE(Log().find("GetVPD00 returned an error; deviceHandle:/dev/sg9, error:exit status 5"), std::string::npos);
}

TEST_F(SgInqTest, SgutilsInstalled) {
  EXPECT_FALSE(SgutilsInstalled(runner_));
  setenv("PATH", "/nonexistent", 1);
  Error err = SgutilsInstalled(runner_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "The sg_inq app is not installed or not on the path.Unexpected behavior, including app crashes, may result.");
}

TEST(VPD83Layout, DesignatorParts) {
  StandardInquiryVPD83 p;
  p.Parse(ReadFile(kFixtures + "/sg1/vpd83.bin"));
  const auto& d = p.DesignationDescriptors;
  ASSERT_EQ(d.size(), 8u);
  const std::string reserved = "Reserved";
  EXPECT_EQ(d[0].ProtocolIdentifier->String(), reserved);  // logical unit
  EXPECT_EQ(d[1].ProtocolIdentifier->String(), "SAS Serial SCSI Protocol");  // target port, PIV 1
  EXPECT_EQ(d[2].ProtocolIdentifier->String(), "SAS Serial SCSI Protocol");  // target device, PIV 1
  EXPECT_EQ(d[1].Association->String(),
            "The DESIGNATOR field is associated with the target port that received the command.");
  EXPECT_EQ(d[2].NaaSpecificData->Value().size(), 16u);
  EXPECT_FALSE(d[2].LocallyAdminsteredValue);
  // T10 vendor ID based, 24 bytes.
  EXPECT_EQ(d[3].T10VendorIdentification->String(), "VENDOR  ");
  // The first 8 bytes of the designator are the vendor and the other 16 the vendor's own part.
  EXPECT_EQ(d[3].VendorSpecific->String(), "0123456789abcdef");
  // EUI-64 based, 12 and 10 bytes.
  EXPECT_EQ(d[4].IEEEECompanyID->StringBytes(), "00 11 22");
  // Twelve bytes split into 3 for the company, 5 for the extension and 4 for the directory.
  EXPECT_EQ(d[4].VendorSpecificExtensionIdentifier->StringBytes(), "33 44 55 66 77");
  EXPECT_EQ(d[4].DirectoryID->StringBytes(), "88 99 aa bb");
  // Ten bytes match none of the EUI-64 forms, which have 8, 12 or 16, so no part is made rather
  // than a wrong split.
  EXPECT_FALSE(d[5].IEEEECompanyID || d[5].VendorSpecificExtensionIdentifier || d[5].DirectoryID);
  // NAA 3: the same bytes under two names.
  EXPECT_EQ(d[6].Naa->Uint64(), 3u);
  EXPECT_EQ(d[6].LocallyAdminsteredValue->StringBytes(), "30 00 c5 00 a1 b2 c3 d7");
  // Vendor specific: the designator under both names.
  EXPECT_EQ(d[7].VendorSpecific->String(), "vendor");
  const std::string text = p.String();
  const std::string both = R"("Designator": {"Value": "dmVuZG9yCg==","String": "vendor","StringBytes": "76 65 6e 64 6f 72 0a"},
      "VendorSpecific": {"Value": "dmVuZG9yCg==","String": "vendor","StringBytes": "76 65 6e 64 6f 72 0a"})";
  EXPECT_NE(text.find(both), std::string::npos) << text;
  EXPECT_EQ(text.find("Reserved0"), std::string::npos);

  // The logical unit's NAA 5 comes first; the target port's is the SAS address.
  StandardInquiry inq;
  inq.VPDPages = std::make_unique<VPDPages>();
  // A copy of the parsed page is enough for SASAddress(); no inquiry data or command is involved.
  inq.VPDPages->StandardInquiryVPD83 = std::make_unique<StandardInquiryVPD83>(p);
  EXPECT_EQ(inq.SASAddress().first, "5000c500a1b2c3d5");
}

TEST(VPD83Layout, LengthsAndCuts) {
  StandardInquiryVPD83 empty;
  // The length is given explicitly because the literal contains zero bytes, at which the plain
  // constructor would stop.
  empty.Parse(std::string("\x0d\x83\x00\x00", 4));
  EXPECT_TRUE(empty.DesignationDescriptors.empty());

  // The page claims a 16-byte designator but ends after 6 of them.
  StandardInquiryVPD83 cut;
  // The page length 0x14 is 20: 4 bytes of descriptor header and the 16 claimed. The data holds 4
  // + 4 + 6 = 14 bytes.
  cut.Parse(std::string("\x0d\x83\x00\x14\x01\x03\x00\x10\x60\x01\x02\x03\x04\x05", 14));
  ASSERT_EQ(cut.DesignationDescriptors.size(), 1u);
  EXPECT_EQ(cut.DesignationDescriptors[0].Designator->Value().size(), 6u);
  // The number is built from the six bytes that arrived, with no zeros added for the missing ten.
  EXPECT_EQ(cut.DesignationDescriptors[0].NaaSpecificData->Uint64(), 0x600102030405u);
}

TEST(VPD85Layout, ClaimedLengthBeyondData) {
  StandardInquiryVPD85 p;
  p.Parse(ReadFile(kFixtures + "/sg1/vpd85.bin"));
  const auto& d = p.NetworkServicesDescriptors;
  // The count follows the length the page claims, so two more descriptors are made behind the end
  // of the data. Their fields have no value and read as 0, which still has a name in both tables.
  ASSERT_EQ(d.size(), 4u);
  EXPECT_EQ(d[0].ServiceType->String(), "Storage Configuration Service");
  EXPECT_EQ(d[0].NetworkAddress->String(), "http://10.0.0.9/");
  EXPECT_EQ(d[1].Association->Uint64(), 1u);
  EXPECT_EQ(d[1].ServiceType->Uint64(), 9u);
  // Code 9 has no name, and the text form checked at the end leaves out its String key as well.
  EXPECT_EQ(d[1].ServiceType->String(), "");
  for (std::size_t i = 2; i < 4; ++i) {
    EXPECT_FALSE(d[i].Association->HasValue());
    EXPECT_EQ(d[i].Association->String(), "The DESIGNATOR field is associated with the addressed logical unit.");
    EXPECT_EQ(d[i].ServiceType->String(), "Unspecified");
  }
  EXPECT_NE(p.String().find(R"("ServiceType": {"Value": "CQ==","StringBytes": "09"})"), std::string::npos);
}

// --- sg3-utils decodes the same fixture files ------------------------------

class Oracle : public ::testing::Test {
 protected:
  // GTEST_SKIP in SetUp() also keeps the test body from running, so the tests may assume that both
  // tools exist.
  void SetUp() override {
    for (const char* p : {"/usr/bin/sg_inq", "/usr/bin/sg_vpd"})
      if (!std::filesystem::exists(p)) GTEST_SKIP() << p << " not installed";
  }
  static std::string Run(std::vector<std::string> args) {
    // Not through the stand-in: the real tools by their full paths.
    std::string cmd;
    // Single quotes keep the shell from splitting paths with blanks. This holds as long as no
    // argument contains a single quote itself.
    for (auto& a : args) cmd += "'" + a + "' ";
    std::string out;
    if (FILE* f = popen(cmd.c_str(), "r")) {
      char buf[4096];
      std::size_t n;
      while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
      pclose(f);
    }
    return out;
  }
  // The text after "label: " on the first line holding it.
  static std::string After(const std::string& out, const std::string& label) {
    for (const auto& l : Lines(out)) {
      auto at = l.find(label);
      if (at != std::string::npos) return l.substr(at + label.size());
    }
    // The marker shows up in the failed comparison and names the label. Where a number is
    // expected, std::stoul throws on it and the test fails as well.
    return "<missing " + label + ">";
  }
};

TEST_F(Oracle, StandardInquiry) {
  for (const char* dev : {"sg1", "sg2"}) {
    SCOPED_TRACE(dev);
    const std::string file = kFixtures + "/" + dev + "/inq.bin";
    StandardInquiry inq;
    ParseStandardInquiry(inq, ReadFile(file));
    const std::string out = Run({"/usr/bin/sg_inq", "--inhex=" + file, "--raw", "-d"});
    EXPECT_EQ(std::string(inq.T10VendorIdentification->String()), After(out, "Vendor identification: "));
    EXPECT_EQ(std::string(inq.ProductIdentification->String()), After(out, "Product identification: "));
    // sg3-utils prints the four bytes as they are; ours cuts CR and LF.
    std::string rev = After(out, "Product revision level: ");
    while (!rev.empty() && (rev.back() == '\r' || rev.back() == '\n')) rev.pop_back();
    EXPECT_EQ(std::string(inq.ProductRevisionLevel->String()), rev);
    EXPECT_EQ(inq.PeripheralDeviceType->Uint64(), std::stoul(After(out, "PDT=")));
    EXPECT_EQ(inq.EncServ->Uint64(), std::stoul(After(out, "EncServ=")));

    // Version descriptors: every name we have is the one sg3-utils prints.
    auto lines = Lines(out.substr(out.find("Version descriptors:") == std::string::npos
                                      ? out.size()
                                      : out.find("Version descriptors:")));
    std::vector<std::string> theirs;
    for (std::size_t i = 1; i < lines.size(); ++i)
      if (!lines[i].empty()) theirs.push_back(lines[i].substr(lines[i].find_first_not_of(' ')));
    // Zero descriptors are unused places and are passed over. A code without a name is written the
    // way the tool puts it, so 0x1234 becomes "[unrecognised version descriptor code: 0x1234]".
    std::vector<std::string> ours;
    for (const auto& d : inq.VersionDescriptors)
      if (d.Uint64() != 0)
        ours.push_back(d.String().empty() ? fmt::Sprintf("[unrecognised version descriptor code: 0x%x]", d.Uint64())
                                          : std::string(d.String()));
    EXPECT_EQ(ours, theirs);
  }
}

TEST_F(Oracle, SerialNumberAndDesignators) {
  const std::string f80 = kFixtures + "/sg1/vpd80.bin";
  StandardInquiryVPD80 p80;
  p80.Parse(ReadFile(f80));
  EXPECT_EQ(std::string(p80.ProductSerialNumber->String()),
            After(Run({"/usr/bin/sg_vpd", "--inhex=" + f80, "--raw"}), "Unit serial number: "));

  const std::string f83 = kFixtures + "/sg1/vpd83.bin";
  StandardInquiryVPD83 p83;
  p83.Parse(ReadFile(f83));
  const std::string out = Run({"/usr/bin/sg_inq", "--inhex=" + f83, "--raw", "-i"});
  // NAA designators in page order, as sg3-utils prints them: [0x...].
  std::vector<std::string> theirs, ours;
  // Remembers the type of the current designator until the next "designator_type:" line, so that
  // hex values of other kinds are not collected.
  bool naa = false;
  for (const auto& l : Lines(out)) {
    if (l.find("designator_type:") != std::string::npos) naa = l.find("designator_type: NAA") != std::string::npos;
    auto at = l.find("[0x");
    // Takes what lies between "[0x" and the bracket: in "[0x5000]" the bracket is at 7, and 7 - 0
    // - 3 = 4 characters remain.
    if (naa && at != std::string::npos) theirs.push_back(l.substr(at + 3, l.find(']') - at - 3));
  }
  for (const auto& d : p83.DesignationDescriptors)
    if (d.NaaSpecificData) ours.push_back(d.NaaSpecificData->Hex());
  EXPECT_EQ(ours, theirs);
  EXPECT_EQ(std::string(p83.DesignationDescriptors[3].T10VendorIdentification->String()), After(out, "vendor id: "));
  EXPECT_EQ(std::string(p83.DesignationDescriptors[3].VendorSpecific->String()), After(out, "vendor specific: "));
  // Descriptor count and the target port's transport.
  std::size_t count = 0;
  for (const auto& l : Lines(out))
    if (l.find("Designation descriptor number") != std::string::npos) ++count;
  // Comparing the totals also covers designators that are not NAA, which the list comparison above
  // passes over.
  EXPECT_EQ(count, p83.DesignationDescriptors.size());
}

}  // namespace
}  // namespace veltrane::scsi::spc
