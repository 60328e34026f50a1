/*
 * Exercises the list of SCSI generic devices from discovery to merged result, mostly with scripts
 * in place of the system's tools. New builds the list from ls and sg_map, DevicesOnly splits it by
 * INQUIRY type, GetReadCapacities and GetPartitions add sizes, and ConsolidateDuplicates joins
 * paths to one drive. The fixture keeps a directory of answers for each device node, which the
 * scripts read, and tests check both the resulting objects and the log or the recorded calls.
 * Logging, environment variables and the scan limit belong to the whole process, so tests that
 * change them set them again at the end.
 */
#include "libs/scsi/devices.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <glob.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "libs/logx/log.h"
#include "libs/scsi/ses/pages.h"
#include "support/faketools.h"
#include "support/paths.h"
#include "support/tempdir.h"

namespace veltrane::scsi {
namespace {

using testing::ReadFile;

const std::string kFixtures = std::string(VELTRANE_SOURCE_DIR) + "/tests/fixtures/scsi";
const std::string kSgInq = std::string(VELTRANE_SOURCE_DIR) + "/tests/peers/sginq";

// The fixture devices: sg1 is an enclosure services device, sg2 a disk.
constexpr const char* kEnclosure = "sg1";
constexpr const char* kDisk = "sg2";

// Taking ints lets values such as 0x80 be listed without a narrowing error, and push_back keeps
// zero bytes, at which a string built from a plain literal would end.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

// READ CAPACITY data: last block 7 of 512 bytes, padded to 32 bytes.
const std::string kCapacity4096 = Bytes({0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 2, 0}) + std::string(20, '\0');

// Devices served by stand-ins of sg_inq, sg_raw, sg_map and ls: each device
// node /dev/sgN is a directory of pages in a temporary directory.
class ScsiDevicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("SGINQ_FIXTURES", fix_.path().c_str(), 1);
    setenv("SGINQ_LOG", (fix_ / "sginq.calls").c_str(), 1);
    tools_.AddScript("sg_inq", kSgInq + "/sg_inq");
    // The device path is the fourth argument, after -b -r 32. For /dev/sg0 the script strips it to
    // sg0 and prints sg0/rc.bin from the fixture directory; with no such file it exits with 5,
    // which is how a test makes the command fail.
    tools_.Add("sg_raw", "f='" + fix_.path().string() + R"('/"${4##*/}"/rc.bin
[ -f "$f" ] || exit 5
exec /bin/cat "$f")");
    logx::SetLogging(dir_ / "log", "debug", 1 << 30);
  }
  // Runs before the members are destroyed, so logging is turned away from the temporary directory
  // first. Later tests in the same process would otherwise inherit the log target and both
  // variables.
  void TearDown() override {
    logx::SetLogging("", "error", 1 << 30);
    unsetenv("SGINQ_FIXTURES");
    unsetenv("SGINQ_LOG");
  }

  // Device node `name` answers like fixture device `like`; `capacity` is
  // its READ CAPACITY answer (none: the command fails).
  std::shared_ptr<Device> Dev(const std::string& name, const std::string& like, const std::string& capacity = "") {
    std::filesystem::create_directories(fix_.path() / name);
    // Overwriting lets a test set up the same node name more than once, for instance first as a
    // disk and then as an enclosure.
    for (const auto& e : std::filesystem::directory_iterator(kFixtures + "/" + like))
      std::filesystem::copy_file(e.path(), fix_.path() / name / e.path().filename(),
                                 std::filesystem::copy_options::overwrite_existing);
    // With an empty capacity an rc.bin from an earlier call under the same name stays where it is,
    // so a test that reuses a name has to remove the directory first, as ReadCapacity does.
    if (!capacity.empty()) std::ofstream(fix_ / (name + "/rc.bin"), std::ios::binary) << capacity;
    auto d = std::make_shared<Device>();
    // Just the handle is set. INQUIRY data and capacity stay absent until an operation under test
    // reads them through the scripts.
    d->DeviceHandle = "/dev/" + name;
    return d;
  }
  // Gives the arguments of each sg_inq call, one entry per call, in the order the calls were
  // logged. Devices may be read side by side, so a caller that compares the list sorts it first.
  std::vector<std::string> SgInqCalls() const {
    std::vector<std::string> out;
    std::istringstream in(ReadFile(fix_ / "sginq.calls"));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  std::string Log() const { return ReadFile(dir_ / "log"); }
  // Needed between the cases of a table: a message left by an earlier case could satisfy a search,
  // or break a check that no warning was logged. Logging is set again after the removal so that it
  // starts over on the same path.
  void ClearLog() {
    std::filesystem::remove(dir_ / "log");
    logx::SetLogging(dir_ / "log", "debug", 1 << 30);
  }

  testing::FakeTools tools_;
  testing::TempDir fix_;
  testing::TempDir dir_;
  logx::ExecSource runner_;
};

// Writes a device with an alternate handle as "/dev/sg0>/dev/sda" and one without as "/dev/sg0",
// so one comparison covers the order, the handles and the pairing.
std::vector<std::string> Handles(const Devices& devs) {
  std::vector<std::string> out;
  for (const auto& d : devs) out.push_back(d->DeviceHandle + (d->AlternateHandle.empty() ? "" : ">" + d->AlternateHandle));
  return out;
}

TEST_F(ScsiDevicesTest, NewListsGenericDevices) {
  struct Case {
    const char* name;
    std::string sgMap;  // stand-in bodies
    std::string ls;
    std::vector<std::string> devices;  // handle>alternate
    const char* warning;               // "" = none
  };
  const std::string twoNodes = "printf '/dev/sg0\\n/dev/sg1\\n'";
  // The list and its order come from ls, while sg_map just adds alternate handles, so a failing
  // sg_map still leaves both nodes. In the second case blanks around /dev/sg3 are trimmed from the
  // ls line, but the sg_map line that starts with a blank is ignored, so sg3 gets no alternate. An
  // ls that exits with 1, or with 2 and a "No such file" message for the pattern, counts as an
  // empty list without a warning.
  const Case cases[] = {
      {"paired and lone nodes", "printf '/dev/sg0  /dev/sda\\n/dev/sg1\\n'", twoNodes, {"/dev/sg0>/dev/sda", "/dev/sg1"},
       ""},
      {"only generic device lines are taken", "printf ' /dev/sg3 /dev/sdc\\n/dev/sg12\\t/dev/sdb\\n'",
       "printf '/dev/sg12\\n/dev/sgx\\n/dev/sg1a\\n  /dev/sg3  \\n\\n'", {"/dev/sg12>/dev/sdb", "/dev/sg3"}, ""},
      {"sg_map fails", "exit 1", twoNodes, {"/dev/sg0", "/dev/sg1"}, "GetPartitions sg_map returned an error:exit status 1"},
      {"listing exits 1", "exit 0", "exit 1", {}, ""},
      // No node at all: the shell hands ls the pattern, whatever ls exits with.
      {"no nodes", "exit 0", "echo \"ls: cannot access '/dev/sg*': No such file or directory\" >&2; exit 2", {}, ""},
      {"listing fails otherwise", "exit 0", "echo 'ls: cannot open directory' >&2; exit 2", {},
       "GetDevices returned an error:exit status 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClearLog();
    tools_.Add("sg_map", c.sgMap);
    tools_.Add("ls", c.ls);
    Devices devs = New(runner_);
    EXPECT_EQ(Handles(devs), c.devices);
    const std::string log = Log();
    // An empty warning demands more than the absence of one message: the log may then hold no
    // WARNING at all, whichever call wrote it.
    if (*c.warning)
      EXPECT_NE(log.find(c.warning), std::string::npos) << log;
    else
      EXPECT_EQ(log.find("WARNING"), std::string::npos) << log;
  }
}

// The machine's own sg_map and ls: without generic device nodes the list is
// empty and no listing failure is reported.
TEST_F(ScsiDevicesTest, RealToolsListThisMachine) {
  // Zeroed so that globfree has a valid structure to work on even when glob finds nothing. A
  // result other than 0, which includes no match, counts as no nodes.
  glob_t g{};
  const bool haveNodes = ::glob("/dev/sg[0-9]*", 0, nullptr, &g) == 0;
  const std::size_t nodes = haveNodes ? g.gl_pathc : 0;
  globfree(&g);
  Devices devs = New(runner_);
  EXPECT_EQ(devs.size(), nodes);
  if (nodes == 0) {
    EXPECT_EQ(Log().find("GetDevices returned an error"), std::string::npos) << Log();
  }
}

TEST_F(ScsiDevicesTest, DevicesOnlySplitsOffEnclosures) {
  // The enclosures come back as the result while the disks stay in devs, and both lists keep their
  // original order. The input alternates the two kinds so that a removal which skips the next
  // entry would show.
  Devices devs({Dev("sg0", kDisk), Dev("sg1", kEnclosure), Dev("sg2", kDisk), Dev("sg3", kEnclosure)});
  Devices ses = devs.DevicesOnly(runner_);
  EXPECT_EQ(Handles(ses), (std::vector<std::string>{"/dev/sg1", "/dev/sg3"}));
  EXPECT_EQ(Handles(devs), (std::vector<std::string>{"/dev/sg0", "/dev/sg2"}));
  EXPECT_NE(Log().find("Found SCSI Management Device (enclosure/controller):/dev/sg3"), std::string::npos);
  // Each INQUIRY is read once, also when a later operation needs it.
  devs.GetReadCapacities(runner_);
  // The inquiries may overlap, so their order in the log isn't fixed. Four lines for four devices
  // show that GetReadCapacities took the device type from the data DevicesOnly had already read.
  auto calls = SgInqCalls();
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{"-r /dev/sg0", "-r /dev/sg1", "-r /dev/sg2", "-r /dev/sg3"}));
}

TEST_F(ScsiDevicesTest, ReadCapacity) {
  struct Case {
    const char* name;
    const char* like;
    std::string answer;  // "" = the command fails
    // No value means the default types, which take the disk but not the enclosure. An empty list
    // allows no type at all, and {13} lets the enclosure through.
    DeviceTypes allowed;
    std::optional<std::pair<uint64_t, uint64_t>> read;
    const char* capacity;
    const char* message;
  };
  // Capacity is the last block plus one, times the block length: (7 + 1) * 512 = 4096. In the line
  // feed case the length bytes 1 and 0x0a make 266, so (1 + 1) * 266 = 532; dropping the last byte
  // as a line ending would change that. The short answer ends before the length, which then reads
  // as 0 and makes the capacity 0.
  const Case cases[] = {
      {"disk", kDisk, kCapacity4096, std::nullopt, std::make_pair(7, 512), "4096",
       "GetReadCapacity for dev: /dev/sg0, ReadCapacity:{ReturnedLogicalBlockAddress:7 BlockLengthInBytes:512}"},
      // Raw bytes: a last byte 0x0a is part of the block length.
      {"answer ends in a line feed", kDisk, Bytes({0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0x0a}), std::nullopt,
       std::make_pair(1, 266), "532", ""},
      {"short answer", kDisk, Bytes({0, 0, 0, 0, 0, 0, 0, 9}), std::nullopt, std::make_pair(9, 0), "0", ""},
      {"no type allowed", kDisk, kCapacity4096, std::vector<uint64_t>{}, std::nullopt, "0",
       "Not reading capacity, device not of correct type; deviceHandle:/dev/sg0"},
      {"enclosure", kEnclosure, kCapacity4096, std::nullopt, std::nullopt, "0",
       "Not reading capacity, device not of correct type; deviceHandle:/dev/sg0"},
      {"enclosure allowed", kEnclosure, kCapacity4096, std::vector<uint64_t>{13}, std::make_pair(7, 512), "4096", ""},
      {"command fails", kDisk, "", std::nullopt, std::nullopt, "0",
       "Error getting GetReadCapacity data (device did NOT indicated it supported SBC), device:/dev/sg0, error:exit "
       "status 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClearLog();
    // Removes the answer of the case before. Without this the failing case would find an old
    // rc.bin and succeed.
    std::filesystem::remove_all(fix_.path() / "sg0");
    auto d = Dev("sg0", c.like, c.answer);
    d->GetReadCapacity(runner_, c.allowed);
    if (c.read) {
      ASSERT_TRUE(d->ReadCapacity.has_value());
      EXPECT_EQ(d->ReadCapacity->ReturnedLogicalBlockAddress, c.read->first);
      EXPECT_EQ(d->ReadCapacity->BlockLengthInBytes, c.read->second);
    } else {
      // A refused or failed read must leave the value unset rather than filled with zeros;
      // Capacity still answers "0" then.
      EXPECT_FALSE(d->ReadCapacity.has_value());
    }
    EXPECT_EQ(d->Capacity(), c.capacity);
    if (*c.message) {
      EXPECT_NE(Log().find(c.message), std::string::npos) << Log();
    }
  }
  // The 32 bytes are asked for twice, as -r 32 for the tool and as 0x20 in the allocation length
  // of the 16-byte command, and the two have to agree.
  const auto calls = tools_.Calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(),
                      "sg_raw -b -r 32 /dev/sg0 0x9E 0x10 0x00 0x00 0x00 0x00 0x00 0x00 0x00 0x00 0x00 0x00 0x00 "
                      "0x20 0x00 0x00"),
            calls.end());
}

// The handle ends up in a command line, so one that carries more than a device path is refused
// with return code -1 before a tool is started. The empty call list proves the second part.
TEST_F(ScsiDevicesTest, CommandsGoOnlyToDevicePaths) {
  Device d;
  d.DeviceHandle = "/dev/sg0; touch /tmp/x";
  auto res = d.sgRaw("0x00", 8, runner_);
  EXPECT_EQ(res.Err.ReturnCode, -1);
  EXPECT_TRUE(tools_.Calls().empty());
}

TEST_F(ScsiDevicesTest, PartitionsOfBlockDevices) {
  auto encl = Dev("sg1", kEnclosure);
  encl->AlternateHandle = "/dev/sda";
  auto disk = Dev("sg2", kDisk);
  disk->AlternateHandle = "/dev/sdb";
  auto lone = Dev("sg3", kDisk);
  Devices devs({encl, disk, lone});
  // Partitions are matched by the alternate handle followed by digits. For /dev/sdb that takes
  // sdb1 and sdb12 but neither the whole disk sdb nor sdba1, which merely shares the prefix. The
  // entry sda1 would fit the enclosure's alternate handle, so its empty list shows that the type
  // check comes first.
  std::vector<osx::BlockDevice> blocks = {
      {"/dev/sda1", 10, "ext4", "", "ua", false, 10}, {"/dev/sdb", 999, "", "", "", false, 999},
      {"/dev/sdb1", 100, "ext4", "/data", "1b2c-3d", true, 60}, {"/dev/sdba1", 5, "", "", "", false, 5},
      {"/dev/sdb12", 200, "xfs", "", "u12", false, 200},
  };
  devs.GetPartitions(runner_, blocks, std::nullopt);
  EXPECT_TRUE(encl->Partitions.empty());
  EXPECT_TRUE(lone->Partitions.empty());
  ASSERT_EQ(disk->Partitions.size(), 2u);
  const Partition& p = disk->Partitions[0];
  EXPECT_EQ(p.DeviceHandle, "/dev/sdb1");
  EXPECT_EQ(p.Capacity, 100);
  EXPECT_EQ(p.RemainingCapacity, 60);
  EXPECT_EQ(p.MountPoint, "/data");
  EXPECT_EQ(p.ID(), "1b2c-3d");
  EXPECT_EQ(disk->Partitions[1].DeviceHandle, "/dev/sdb12");
  // With partitions present, the first one's size is the capacity: 100, not the sum of 300 and not
  // the 999 of the whole disk.
  EXPECT_EQ(disk->Capacity(), "100");
  const std::string log = Log();
  EXPECT_NE(log.find("GetPartitions skipping device not of correct type, deviceHandle:/dev/sg1, type:13"),
            std::string::npos);
  EXPECT_NE(log.find("Skipping gathering partition information, no alternate handle for device handle:/dev/sg3"),
            std::string::npos);

  const std::string json = disk->String();
  EXPECT_NE(json.find("\"AlternateHandle\": \"/dev/sdb\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"UUID\": \"1b2c-3d\""), std::string::npos) << json;
  EXPECT_EQ(json.find("ReadCapacity"), std::string::npos) << json;
}

// A device with INQUIRY data and, unless `serial` is empty, a unit serial
// number page.
std::shared_ptr<Device> WithSerial(const std::string& handle, const std::string& serial,
                                   std::vector<int64_t> partitions = {}) {
  auto d = std::make_shared<Device>();
  d->DeviceHandle = handle;
  d->StandardInquiry = std::make_shared<spc::StandardInquiry>();
  std::string inq(36, '\0');
  // The additional length counts the bytes after itself, so 31 + 5 gives the 36 bytes of the
  // answer.
  inq[4] = 31;
  spc::ParseStandardInquiry(*d->StandardInquiry, inq);
  if (!serial.empty()) {
    // Byte 1 is the page code and byte 3 the length of the serial number, which therefore has to
    // stay below 256 characters.
    std::string page = Bytes({0, 0x80, 0, static_cast<int>(serial.size())}) + serial;
    d->StandardInquiry->VPDPages = std::make_unique<spc::VPDPages>();
    d->StandardInquiry->VPDPages->StandardInquiryVPD80 = std::make_unique<spc::StandardInquiryVPD80>();
    d->StandardInquiry->VPDPages->StandardInquiryVPD80->Parse(page);
  }
  for (int64_t c : partitions) d->Partitions.push_back(Partition{.Capacity = c, .DeviceHandle = handle + "p" + std::to_string(c)});
  return d;
}

TEST(ScsiDevicesMerge, ConsolidateDuplicates) {
  struct Case {
    const char* name;
    std::vector<std::shared_ptr<Device>> devices;
    std::vector<std::string> left;
    std::vector<std::size_t> partitions;  // per device left
  };
  const Case cases[] = {
      {"two paths of one drive",
       {WithSerial("A", "X", {1}), WithSerial("B", "Y"), WithSerial("C", "X", {2})},
       {"A", "B"},
       {2, 0}},
      {"no serial numbers", {WithSerial("D", "", {1}), WithSerial("E", "", {2})}, {"D", "E"}, {1, 1}},
      {"blank serial numbers", {WithSerial("F", "    "), WithSerial("G", "    ")}, {"F", "G"}, {0, 0}},
      {"three paths", {WithSerial("H", "Z"), WithSerial("I", "Z", {3}), WithSerial("J", "Z", {4})}, {"H"}, {2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Devices devs(c.devices);
    devs.ConsolidateDuplicates();
    std::vector<std::string> left;
    std::vector<std::size_t> parts;
    for (const auto& d : devs) {
      left.push_back(d->DeviceHandle);
      parts.push_back(d->Partitions.size());
    }
    EXPECT_EQ(left, c.left);
    EXPECT_EQ(parts, c.partitions);
  }
  Devices devs({WithSerial("A", "X", {1}), WithSerial("B", "Y"), WithSerial("C", "X", {2})});
  devs.ConsolidateDuplicates();
  // Partitions taken over go behind the device's own, so index 1 is the one that came from C.
  EXPECT_EQ(devs[0]->Partitions[1].Capacity, 2);

  Devices mapped({WithSerial("A", "X"), WithSerial("B", ""), WithSerial("C", "X"), std::make_shared<Device>()});
  // A device without a serial number page and one without INQUIRY data both land under the empty
  // key, at their positions 1 and 3.
  EXPECT_EQ(mapped.MapSnToIndicies(), (std::map<std::string, std::vector<int>>{{"", {1, 3}}, {"X", {0, 2}}}));
  EXPECT_EQ(mapped.MapSnToHandles()["X"], (std::vector<std::string>{"A", "C"}));
}

TEST(ScsiDevice, DerivedValues) {
  auto d = WithSerial("/dev/sg0", "ZA1B2C3D", {100, 200});
  d->ReadCapacity = ReadCapacity{7, 512};
  // The first partition goes before ReadCapacity, even with a negative size as below; the 4096
  // appears once the partitions are gone.
  EXPECT_EQ(d->Capacity(), "100");
  d->Partitions = {Partition{.Capacity = -5}};
  EXPECT_EQ(d->Capacity(), "-5");
  d->Partitions.clear();
  EXPECT_EQ(d->Capacity(), "4096");
  // The last block plus one is 2^64 - 1, and doubling that modulo 2^64 gives 2^64 - 2.
  d->ReadCapacity = ReadCapacity{UINT64_MAX - 1, 2};  // wraps like the device's own arithmetic
  EXPECT_EQ(d->Capacity(), "18446744073709551614");
  EXPECT_EQ(d->SerialNumber(), "ZA1B2C3D");

  // A short INQUIRY answer (additional length below 27) has no product fields.
  std::string inq(24, '\0');
  // 19 + 5 makes the 24 bytes of this answer, which ends in the middle of the product field at
  // bytes 16 to 31 and before the revision at 32.
  inq[4] = 19;
  spc::ParseStandardInquiry(*d->StandardInquiry, inq);
  EXPECT_EQ(d->ModelNumber(), "");
  EXPECT_EQ(d->FirmwareVersion(), "");

  // The JSON form: members in their order, empty and absent ones left out.
  d->Pages = std::make_shared<ses::Pages>();
  // The handle of the pages is set to show that it doesn't appear in the JSON, whereas the page
  // without items appears as an empty object.
  d->Pages->DeviceHandle = "/dev/sg0";
  d->Pages->Page04 = std::make_unique<ses::Page04>();
  d->Partitions.clear();
  d->ReadCapacity = ReadCapacity{7, 512};
  d->StandardInquiry.reset();
  EXPECT_EQ(json::Marshal(*d), R"({"DeviceHandle":"/dev/sg0","Pages":{"Page04":{}},)"
                               R"("ReadCapacity":{"ReturnedLogicalBlockAddress":7,"BlockLengthInBytes":512}})");

  Device bare;
  EXPECT_EQ(bare.Capacity(), "0");
  EXPECT_EQ(bare.ID(), "");
  EXPECT_EQ(bare.SerialNumber(), "");
  EXPECT_EQ(bare.Manufacturer(), "");
}

// Per-device reads of one operation run side by side, at most the set
// number at once; the runner's record mode reads one device after another.
TEST_F(ScsiDevicesTest, ReadsDevicesSideBySide) {
  const std::string runs = dir_ / "runs";
  std::filesystem::create_directories(runs);
  // Each running script holds a directory named after its process id and logs how many such
  // directories exist, itself included. The sleep keeps it alive long enough for others to overlap
  // with it.
  tools_.Add("sg_raw", "mkdir '" + runs + R"('/$$
set -- ')" + runs + R"('/*; echo $# >>')" + (dir_ / "concurrency") + R"('
sleep 0.2; rmdir ')" + runs + "'/$$\nexit 5");
  // Gives the highest count logged since the last call and removes the file, so each measurement
  // covers one pass over the devices.
  auto peak = [&] {
    std::istringstream in(ReadFile(dir_ / "concurrency"));
    int most = 0;
    for (int n; in >> n;) most = std::max(most, n);
    std::filesystem::remove(dir_ / "concurrency");
    return most;
  };
  std::vector<std::shared_ptr<Device>> list;
  // Twelve devices exceed the limit of 4 set below; with four or fewer the upper bound could not
  // be broken.
  for (int i = 0; i < 12; ++i) list.push_back(Dev("sg" + std::to_string(i), kDisk));
  Devices devs(list);

  SetScanParallelism(4);
  devs.GetReadCapacities(runner_);
  EXPECT_GT(peak(), 1);
  devs.GetReadCapacities(runner_);
  EXPECT_LE(peak(), 4);

  logx::ExecSource recording;
  recording.ExecLogFile = dir_ / "exec.log";
  recording.ExecLogName = "ReadsDevicesSideBySide";
  logx::SetTestLog(true);
  devs.GetReadCapacities(recording);
  logx::SetTestLog(false);
  EXPECT_EQ(peak(), 1);
  // The limit outlives the test, and tests that run later would otherwise go on with 4.
  SetScanParallelism(8);
}

}  // namespace
}  // namespace veltrane::scsi
