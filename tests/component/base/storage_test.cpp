#include "component/base/storage.h"

#include <gtest/gtest.h>

#include "libs/enclosure/inventory_host.h"
#include "libs/logx/log.h"
#include "support/tempdir.h"

namespace veltrane::component::base {
namespace {

struct Member {
  std::string id;
  int source;
  int64_t health;
  int64_t led;  // -1: none
  bool operator==(const Member&) const = default;
};
void PrintTo(const Member& m, std::ostream* os) {
  *os << "{" << m.id << " " << m.source << " " << m.health << " " << m.led << "}";
}

std::vector<Member> Members(const Bases& b) {
  std::vector<Member> out;
  for (const auto& m : b.Selected) {
    int64_t health = m->Status && m->Status->Health.size() == 1 ? m->Status->Health[0]->ID.value_or(-2) : -3;
    out.push_back({m->ID.value_or(""), m->SourceIndex, health, m->IndicatorLED ? m->IndicatorLED->ActivationState->ID.value_or(-2) : -1});
  }
  return out;
}

http::Request& Request(const std::string& target) {
  static http::Request r;
  r = http::Request::Make("GET", target);
  r.host = "10.0.0.5:8080";
  return r;
}

scsi::ses::ElementFan Fan(const std::string& name, int status, bool ident) {
  scsi::ses::ElementFan f;
  const std::string bytes = {static_cast<char>(status), static_cast<char>(ident ? 0x80 : 0), 0, 0};
  uint16_t at = 0;
  f.init(at, bytes);
  f.Description = name;
  return f;
}

TEST(SesElementBases, MembersFromTheElements) {
  const std::vector<scsi::ses::ElementFan> fans = {Fan("Fans", 1, false), Fan("Fan1", 1, true), Fan("Fan2", 12, false),
                                                   Fan("Fan1", 3, false)};
  auto b = NewSesElement(Request("/Storage/Devices/D1/Fans/"), "Fans", Elements(fans), {}, false);
  EXPECT_EQ(Members(*b), (std::vector<Member>{{"Fan1", 1, 5, 2}, {"Fan2", 2, 0, 4}, {"Fan1_002", 3, 10, 4}}));
  EXPECT_EQ(*b->Selected[0]->Self, "http://10.0.0.5:8080/Storage/Devices/D1/Fans/Fan1/");
  EXPECT_EQ(b->Selected[0]->Status->State->ID, 16);
  EXPECT_EQ(b->associations.at("Fan1").at("type"), std::vector<std::string>{"fan"});
  EXPECT_TRUE(b->Selected[0]->IndicatorLED->ActivationState->idWritable);

  // A member asked for by ID keeps its position in the element list.
  auto one = NewSesElement(Request("/Storage/Devices/D1/Fans/Fan2/"), "Fans", Elements(fans), {}, false);
  EXPECT_EQ(Members(*one), (std::vector<Member>{{"Fan2", 2, 0, 4}}));

  for (const auto& only : {std::vector<scsi::ses::ElementFan>{Fan("Fans", 1, false)},
                           std::vector<scsi::ses::ElementFan>{}})
    EXPECT_TRUE(NewSesElement(Request("/Storage/Devices/D1/Fans/"), "Fans", Elements(only), {}, false)->Selected.empty());
}

class StorageBases : public ::testing::Test {
 protected:
  void SetUp() override { logx::SetLogging(dir_ / "log", "info", 1 << 30); }
  void TearDown() override { logx::SetLogging("", "error", 1 << 30); }
  std::string Log() const { return testing::ReadFile(dir_ / "log"); }
  testing::TempDir dir_;
};

TEST_F(StorageBases, DrivesTakeTheirSlots) {
  testing::InventoryHost host;
  auto encs = enclosure::New(host.runner);
  auto das = das::New(host.runner);
  ASSERT_EQ(encs->size(), 2u);
  const enclosure::SesEnclosure& enc = *(*encs)[1];
  http::Request& r = Request("/Storage/Devices/D1/Media/");

  // nvme1 sits in slot 3: the fifth array-device-slot element (critical,
  // identify set). sg1 in slot 1 is OK; its second handle is numbered and
  // finds no slot, nor do the direct drives.
  auto b = NewStorage(r, "Media", &enc, das.get(), {}, {}, false);
  EXPECT_EQ(Members(*b), (std::vector<Member>{{"NVMEDRIVE01", 0, 25, 2},
                                              {"DIRECTNVME2", 1, 0, -1},
                                              {"5000c50000aa0001", 2, 5, 4},
                                              {"5000c50000aa0001_002", 3, 0, -1},
                                              {"5000c50000bb0002", 4, 0, -1}}));
  EXPECT_NE(Log().find("No slot found for device ID:5000c50000aa0001_002"), std::string::npos);
  EXPECT_TRUE(b->Selected[0]->IndicatorLED->ActivationState->idWritable);

  // Without an enclosure every drive is OK and has no LED.
  auto plain = NewStorage(r, "Media", nullptr, das.get(), {}, {}, false);
  for (const auto& m : Members(*plain))
    EXPECT_EQ(std::make_pair(m.health, m.led), std::make_pair(int64_t{5}, int64_t{-1})) << m.id;

  // An enclosure whose pages could not be read (the NVMe endpoint here), or
  // that lacks them, places nobody.
  auto unread = NewStorage(r, "Media", (*encs)[0].get(), das.get(), {}, {}, false);
  for (const auto& m : Members(*unread))
    EXPECT_EQ(std::make_pair(m.health, m.led), std::make_pair(int64_t{0}, int64_t{-1})) << m.id;
  EXPECT_EQ(Log().find("media.New called without proper Pages."), std::string::npos);
  enclosure::SesEnclosure lacking;
  lacking.SCSIEnclosureDevice = enc.SCSIEnclosureDevice;
  lacking.SCSIEnclosureDevice->Pages->Page02.reset();
  auto bare = NewStorage(r, "Media", &lacking, das.get(), {}, {}, false);
  for (const auto& m : Members(*bare))
    EXPECT_EQ(std::make_pair(m.health, m.led), std::make_pair(int64_t{0}, int64_t{-1})) << m.id;
  EXPECT_NE(Log().find("media.New called without proper Pages."), std::string::npos);

  // Without an inventory there are no members.
  EXPECT_TRUE(NewStorage(r, "Media", &enc, nullptr, {}, {}, false)->Selected.empty());
}

TEST_F(StorageBases, IdsOfDrivesWithoutData) {
  das::Das media;
  media.AttachedNvmeDevices.List = {std::make_shared<nvme::Device>()};  // no Identify data: no member
  for (int i = 0; i < 2; ++i) media.AttachedSCSIDevices.push_back(std::make_shared<scsi::Device>());
  auto b = NewStorage(Request("/Compute/Devices/C1/Media/"), "Media", nullptr, &media, {}, {}, false);
  EXPECT_EQ(Members(*b), (std::vector<Member>{{"Unknown", 0, 5, -1}, {"Unknown_002", 1, 5, -1}}));
}

}  // namespace
}  // namespace veltrane::component::base
