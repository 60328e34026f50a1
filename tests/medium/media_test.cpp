/*
 * Feeds hand-made NVMe and SCSI devices to New and checks the members that come out. The helpers
 * build raw identify, INQUIRY and VPD bytes and pass them through the real decoders, so a value
 * takes the same route as data read from a drive. The device type is a global that decides whether
 * paths are merged, and the disk type of SCSI drives depends on sg_logs; the fixture fakes the
 * tool and restores the global. A table test of the name derivation comes last.
 */
#include "medium/media.h"

#include <gtest/gtest.h>

#include "global/devicetype.h"
#include "libs/logx/log.h"
#include "support/faketools.h"
#include "support/tempdir.h"

namespace veltrane::medium {
namespace {

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

// Returns a static object, so each call overwrites the one before and two results cannot be used
// side by side. The host is set because the links in the members start with it.
http::Request& Request(const std::string& target) {
  static http::Request r;
  r = http::Request::Make("GET", target);
  r.host = "10.0.0.5:8080";
  return r;
}

// An NVMe drive with one namespace and the partitions given (UUIDs).
std::shared_ptr<nvme::Device> Nvme(const std::string& handle, const std::string& serial,
                                   const std::vector<std::string>& partitions, int nsfeat = 0,
                                   const std::string& capacityLE = "00e0") {
  auto d = std::make_shared<nvme::Device>();
  d->DeviceHandle = handle;
  std::string data(4096, '\0');
  // The serial number fills bytes 4 to 23, padded with blanks. They must not survive decoding,
  // since the tests expect the plain ID S1.
  for (std::size_t i = 0; i < 20; ++i) data[4 + i] = i < serial.size() ? serial[i] : ' ';
  data.replace(24, 9, "VND MODEL");
  data.replace(64, 3, "1.0");
  // Two hex digits make one byte, lowest byte first, from offset 280 (TNVMCAP). The default "00e0"
  // is 0xe000, or 57344 bytes.
  for (std::size_t i = 0; i < capacityLE.size() / 2; ++i)
    data[280 + i] = static_cast<char>(std::stoi(capacityLE.substr(2 * i, 2), nullptr, 16));
  d->IdentifyController = nvme::DecodeIdentifyController(handle, data);
  auto ns = std::make_shared<nvme::Namespace>();
  ns->DeviceHandle = handle + "n1";
  std::string nsData(4096, '\0');
  // Byte 24 is NSFEAT, which the disk type depends on; the rest of the namespace data stays zero.
  nsData[24] = static_cast<char>(nsfeat);
  ns->IdentifyNamespace = nvme::DecodeIdentifyNamespace(ns->DeviceHandle, nsData);
  for (const auto& u : partitions) {
    auto p = std::make_shared<nvme::Partition>();
    p->UUID = u;
    ns->Partitions.push_back(p);
  }
  d->Namespaces.push_back(ns);
  return d;
}

// A SCSI device with the INQUIRY data given, its SAS target port and unit
// serial number.
std::shared_ptr<scsi::Device> Scsi(const std::string& handle, int pdt, const std::string& vendor,
                                   const std::string& product, const std::string& sasHex, const std::string& serial) {
  auto d = std::make_shared<scsi::Device>();
  d->DeviceHandle = handle;
  d->AlternateHandle = "/dev/sdz";
  auto inq = std::make_shared<scsi::spc::StandardInquiry>();
  // Blanks pad the fixed-width text fields: vendor at 8 (8 characters), product at 16 (16) and
  // revision at 32 (4). A longer argument would run into the next field. Byte 4 counts the bytes
  // after it: 36 - 5 = 31.
  std::string page(36, ' ');
  page[0] = static_cast<char>(pdt);
  page[1] = page[2] = page[3] = 0;
  page[4] = 31;
  page[5] = page[6] = page[7] = 0;
  page.replace(8, vendor.size(), vendor);
  page.replace(16, product.size(), product);
  page.replace(32, 4, "0001");
  scsi::spc::ParseStandardInquiry(*inq, page);
  inq->VPDPages = std::make_unique<scsi::spc::VPDPages>();
  if (!sasHex.empty()) {
    // One descriptor with a four-byte head and an eight-byte address, hence the page length of 12.
    // 0x61 marks a SAS identifier in binary, 0x93 an NAA address of the target port. sasHex needs
    // 16 digits; when it is empty the page is left out, as for a drive without a SAS address.
    std::string vpd = Bytes({0, 0x83, 0, 12, 0x61, 0x93, 0, 8});
    for (std::size_t i = 0; i < 16; i += 2) vpd.push_back(static_cast<char>(std::stoi(sasHex.substr(i, 2), nullptr, 16)));
    inq->VPDPages->StandardInquiryVPD83 = std::make_unique<scsi::spc::StandardInquiryVPD83>();
    inq->VPDPages->StandardInquiryVPD83->Parse(vpd);
  }
  if (!serial.empty()) {
    inq->VPDPages->StandardInquiryVPD80 = std::make_unique<scsi::spc::StandardInquiryVPD80>();
    inq->VPDPages->StandardInquiryVPD80->Parse(Bytes({0, 0x80, 0, static_cast<int>(serial.size())}) + serial);
  }
  d->StandardInquiry = inq;
  return d;
}

class MediaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // sg_logs answers 0 (solid state) for sg1 and sg5, 1 for the others.
    tools_.Add("sg_logs", R"(case "$1" in /dev/sg1|/dev/sg5) exit 0 ;; *) exit 1 ;; esac)");
    SetExecSource(runner_);
    // The log goes to a file so that a test can search it for the missing-slot message.
    logx::SetLogging(dir_ / "log", "info", 1 << 30);
    // Tests assign the global device type freely; TearDown puts this value back.
    saved_ = global::DeviceType;
  }
  void TearDown() override {
    global::DeviceType = saved_;
    // Takes the log off the file in dir_ while that directory still exists, as members are
    // destroyed after TearDown.
    logx::SetLogging("", "error", 1 << 30);
  }
  std::vector<std::string> SgLogsCalls() const {
    std::vector<std::string> out;
    for (const auto& c : tools_.Calls())
      if (c.rfind("sg_logs", 0) == 0) out.push_back(c);
    return out;
  }

  testing::FakeTools tools_;
  testing::TempDir dir_;
  logx::ExecSource runner_;
  global::DeviceTypeN saved_{};
};

const Medium& ByID(const Media& m, const std::string& id) {
  for (const auto& x : m.Members)
    if (x->Base->ID == id) return *x;
  // ADD_FAILURE does not end the test, so a reference must still be returned; the static object
  // outlives the call.
  static Medium none;
  ADD_FAILURE() << "no member " << id;
  return none;
}

TEST_F(MediaTest, PathsOfOneNvmeDrive) {
  global::DeviceType = global::DeviceComputeN;
  das::Das compute;
  // Two controllers with the same serial number are two paths to one drive. On a compute device
  // they become one member: it lists the volumes of both, is named after the first path and does
  // not report multiple paths.
  compute.AttachedNvmeDevices.List = {Nvme("/dev/nvme0", "S1", {"u-1"}), Nvme("/dev/nvme1", "S1", {"u-2"}, 1)};
  auto one = New(Request("/Compute/Devices/C1/Media/"), nullptr, &compute);
  ASSERT_EQ(one->Members.size(), 1u);
  const Medium& m = *one->Members[0];
  EXPECT_EQ(m.Base->ID, "S1");
  EXPECT_EQ(m.MultiplePathsDetected, false);
  EXPECT_EQ(m.volumeIDs, (std::vector<std::string>{"u-1", "u-2"}));
  EXPECT_EQ(m.DiskType->ID, 2);  // the second path's namespace reports NSFEAT 01
  EXPECT_EQ(m.Protocol->ID, 65537);
  EXPECT_EQ(*m.Volumes, "http://10.0.0.5:8080/Compute/Devices/C1/Volumes/?Media=S1");
  EXPECT_EQ(m.Base->Name, "/dev/nvme0");

  // Elsewhere the paths stay two members; the second is numbered and has
  // no associations.
  global::DeviceType = global::DeviceSaranthStorageBladeN;
  das::Das storage;
  storage.AttachedNvmeDevices.List = {Nvme("/dev/nvme0", "S1", {"u-1"}), Nvme("/dev/nvme1", "S1", {"u-2"})};
  auto two = New(Request("/Storage/Devices/D1/Media/"), nullptr, &storage);
  ASSERT_EQ(two->Members.size(), 2u);
  EXPECT_EQ(ByID(*two, "S1").MultiplePathsDetected, true);
  const Medium& second = ByID(*two, "S1_002");
  EXPECT_EQ(second.MultiplePathsDetected, true);
  EXPECT_FALSE(second.Associations);
  EXPECT_EQ(second.Base->Name, "/dev/nvme1");
  // With NSFEAT zero on both paths the type is 3, where the merged drive above got 2.
  EXPECT_EQ(ByID(*two, "S1").DiskType->ID, 3);
}

TEST_F(MediaTest, ScsiDrivesKindsAndDiskTypes) {
  global::DeviceType = global::DeviceComputeN;
  das::Das d;
  // The product field holds two words, and Model is expected to keep just the second, MODEL123.
  d.AttachedSCSIDevices.push_back(Scsi("/dev/sg1", 0, "ATA", "VND MODEL123", "5000c50000aa0001", "SN1"));
  d.AttachedSCSIDevices.push_back(Scsi("/dev/sg2", 0, "VELTR", "DISK", "5000c50000aa0002", "SN2"));
  d.AttachedSCSIDevices.push_back(Scsi("/dev/sg3", 5, "VELTR", "DVD", "", ""));
  d.AttachedSCSIDevices.push_back(Scsi("/dev/sg4", 0, "VELTR", "USB STICK", "", "SN4"));
  // The ID is the SAS address where there is one, otherwise the serial number, otherwise Unknown:
  // sg2, sg4 and sg3 show the three cases.
  auto media = New(Request("/Compute/Devices/C1/Media/"), nullptr, &d);

  const Medium& ata = ByID(*media, "5000c50000aa0001");
  EXPECT_EQ(ata.Model, "MODEL123");
  EXPECT_EQ(ata.Protocol->ID, 47);
  // sg_logs exits with 0 for sg1, which gives type 3; for sg2 it exits with 1, which gives type 2.
  EXPECT_EQ(ata.DiskType->ID, 3);
  EXPECT_EQ(ata.DurableName, "5000c50000aa0001");
  EXPECT_EQ(ata.SerialNumber, "SN1");
  EXPECT_EQ(ata.AlternateDeviceHandle, "/dev/sdz");
  EXPECT_EQ(ByID(*media, "5000c50000aa0002").DiskType->ID, 2);
  EXPECT_EQ(ByID(*media, "5000c50000aa0002").Protocol->ID, 65536);
  EXPECT_EQ(ByID(*media, "SN4").Protocol->ID, 15);

  // The optical drive: no associations, named by its handle, SATA without
  // an address or serial number, and no sg_logs run for it.
  const Medium& dvd = ByID(*media, "Unknown");
  EXPECT_EQ(dvd.DiskType->ID, 5);
  EXPECT_EQ(dvd.Protocol->ID, 47);
  EXPECT_FALSE(dvd.Associations);
  EXPECT_EQ(dvd.Base->Name, "/dev/sg3");
  EXPECT_EQ(SgLogsCalls(), (std::vector<std::string>{"sg_logs /dev/sg1 -p 0x11", "sg_logs /dev/sg2 -p 0x11",
                                                     "sg_logs /dev/sg4 -p 0x11"}));

  // A GET of one drive reads the disk type of that drive only.
  tools_.ClearCalls();
  das::Das again;
  for (const auto& x : d.AttachedSCSIDevices) again.AttachedSCSIDevices.push_back(x);
  auto single = New(Request("/Compute/Devices/C1/Media/5000c50000aa0002/"), nullptr, &again);
  ASSERT_EQ(single->Members.size(), 1u);
  EXPECT_EQ(single->Members[0]->DiskType->ID, 2);
  EXPECT_EQ(SgLogsCalls(), (std::vector<std::string>{"sg_logs /dev/sg2 -p 0x11"}));
}

TEST_F(MediaTest, EnclosureSlotsNamesOrderAndCapacity) {
  enclosure::SesEnclosure enc;
  enc.SCSIEnclosureDevice = std::make_shared<scsi::Device>();
  auto& pages = *(enc.SCSIEnclosureDevice->Pages = std::make_shared<scsi::ses::Pages>());
  pages.Page02 = std::make_unique<scsi::ses::Page02>();
  // The overall element describes the group and is no bay. It must not use up the single Page0A
  // descriptor below, which belongs to "Slot 05".
  for (const char* name : {"Slots", "Slot 05"}) {
    auto& e = pages.Page02->ElementArrayDeviceSlots.emplace_back();
    e.Description = name;
    e.Overall = std::string(name) == "Slots";
    uint16_t at = 0;
    e.init(at, Bytes({0x01, 0, 0, 0}));
  }
  pages.Page0A = std::make_unique<scsi::ses::Page0A>();
  auto& slot = pages.Page0A->AdditionalArrayDeviceSlots.emplace_back();
  // The SAS address links slot and drive: this phy carries the address given to sg5 below, which
  // puts that drive in the slot. phy refers into a vector, so append nothing to it while the
  // reference is in use.
  auto& phy = slot.PhyOrPortDescriptors.emplace().emplace_back();
  phy.SASAddress = abd::Item(0, 8);
  phy.SASAddress->LoadData(Bytes({0x50, 0x00, 0xc5, 0x00, 0x00, 0xaa, 0x00, 0x05}));
  enc.AttachedSCSIDevices.push_back(Scsi("/dev/sg5", 0, "VELTR", "DISK", "5000c50000aa0005", "SN5"));
  // TNVMCAP 2^64 + 1.
  enc.AttachedNvmeDevices.List = {Nvme("/dev/nvme3", "A-NVME", {}, 0, "0100000000000000" "01")};

  das::Das none;
  auto media = New(Request("/Storage/Devices/D1/Enclosures/E1/Media/"), &enc, &none);
  EXPECT_EQ(none.AttachedSCSIDevices.size(), 1u);  // the enclosure's drives were appended
  const Medium& sas = ByID(*media, "5000c50000aa0005");
  EXPECT_EQ(sas.Associations->at("Slots"), std::vector<std::string>{"Slot_05"});
  // The blank of the description is an underscore in the slot ID and in the link, and a blank
  // again in the name.
  EXPECT_EQ(sas.Base->Name, "Slot 05");
  EXPECT_EQ(*sas.Slots, "http://10.0.0.5:8080/Storage/Devices/D1/Enclosures/E1/Slots/Slot_05/");
  EXPECT_FALSE(sas.Base->IndicatorLED);
  EXPECT_NE(testing::ReadFile(dir_ / "log").find("No slot found for device ID:A-NVME"), std::string::npos);

  // Sorting is a step of its own and has to come before marshalling, as the order is checked in
  // the text.
  media->SortMembers();
  const std::string body = json::MarshalData(*media);
  EXPECT_LT(body.find("\"ID\":\"5000c50000aa0005\""), body.find("\"ID\":\"A-NVME\""));
  // The comma fixes the end of the number, so extra digits or a fraction would fail.
  EXPECT_NE(body.find("\"Capacity\":18446744073709551617,"), std::string::npos) << body;
  for (const char* never : {"PredictedLifeLeftPercent", "BlockSize", "SASAddress", "Allocations", "Sensors"})
    EXPECT_EQ(body.find(std::string("\"") + never + "\""), std::string::npos) << never;
}

// The first two pieces between underscores are joined with a blank and a third is ignored, so
// Drive_Slot_12 gives "Drive Slot". Without an underscore, or without any slot, the name is empty.
TEST(MediumName, FromSlotIDs) {
  struct Case {
    std::vector<std::string> slots;
    std::string name;
  } cases[] = {{{"Slot_05"}, "Slot 05"}, {{"Drive_Slot_12"}, "Drive Slot"}, {{"Slot5"}, ""}, {{}, ""}};
  for (const auto& c : cases) EXPECT_EQ(getMediumName(c.slots), c.name);
}

}  // namespace
}  // namespace veltrane::medium
