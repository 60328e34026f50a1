/*
 * Checks how enclosure slots are read, documented and changed over HTTP. The read tests build an
 * enclosure from fixture pages, hand it to New with a request and inspect the members or their
 * JSON. The change test sends PUT requests through Serve and compares both the answer and the
 * sg_ses calls reported by Changes(). Those calls collect in one log, which has to be cleared
 * before a call can be attributed to a single request.
 */
#include "element/slot/slot.h"

#include <gtest/gtest.h>

#include "../element_fixture.h"

namespace veltrane::element::slot {
namespace {

using testing::ElementTest;

// Status code 5 gives 6 whatever DEVICE OFF says. For codes 1 and 2 the flag decides, turning 2
// into 6, while code 8 stays at 2 even with the flag set.
TEST(Slots, PowerStateOfTheElement) {
  struct {
    uint64_t code;
    bool deviceOff;
    int64_t want;
  } cases[] = {
      {5, false, 6}, {5, true, 6},  // not installed
      {1, false, 2}, {2, false, 2}, {8, false, 2},
      {1, true, 6},  {2, true, 6},  {8, true, 2},  // no access allowed
  };
  for (const auto& c : cases) EXPECT_EQ(PowerStateOf(c.code, c.deviceOff), c.want) << c.code << " " << c.deviceOff;
}

// A null result means that no member has this ID, so a caller unsure of the ID must test it before
// dereferencing.
std::shared_ptr<Slot> Member(const Slots& c, const std::string& id) {
  for (const auto& m : c.Members)
    if (m->Base->ID == id) return m;
  return nullptr;
}

// The 102-slot enclosure: every slot names a SAS drive in the additional
// status page; every 17th slot is not installed; slot 3 is identified.
TEST_F(ElementTest, SlotsOfTheEnclosure) {
  logx::ExecSource runner;
  auto enc = testing::FixtureEnclosure("/dev/sg7", runner);
  http::Request r = http::Request::Make("GET", "/Storage/Devices/E7/Slots/");
  // The host ends up in the Self and Medium links, so the JSON expected below depends on this
  // value.
  r.host = "10.0.0.5:8080";
  auto c = New(r, enc.get());
  ASSERT_EQ(c->Members.size(), 102u);
  EXPECT_EQ(c->Members[0]->Base->ID, "Slot_00");

  auto slot16 = Member(*c, "Slot_16");
  ASSERT_TRUE(slot16);
  // IDs count from zero, so Slot_16 is the 17th slot and the first one not installed, while its
  // neighbour Slot_15 is powered.
  EXPECT_EQ(slot16->Base->PowerState->ID, 6);
  EXPECT_EQ(Member(*c, "Slot_15")->Base->PowerState->ID, 2);
  EXPECT_EQ(Member(*c, "Slot_03")->Base->IndicatorLED->ActivationState->ID, 2);
  // The whole text is compared, so the order of the members and the absence of extra ones are
  // checked too.
  EXPECT_EQ(json::MarshalData(*Member(*c, "Slot_03")),
            R"({"Self":"http://10.0.0.5:8080/Storage/Devices/E7/Slots/Slot_03/","ID":"Slot_03",)"
            R"("IndicatorLED":{"ID":2,"Name":"Lit"},"PowerState":{"ID":2,"Name":"On"},)"
            R"("Status":{"State":{"ID":16,"Name":"In service"},"Health":[{"ID":5,"Name":"OK"}]},)"
            R"("Associations":{"Media":["5000c50000001003"],"Slots":["Slot_03"]},)"
            R"("Medium":"http://10.0.0.5:8080/Storage/Devices/E7/Media/5000c50000001003/"})");

  // The documentation: a writable LED and power state with the slot's states.
  schema::Fill(*c->Members[0]);
  const auto& power = *c->Members[0]->Base->PowerState;
  EXPECT_EQ(power.IDSchema->SchemaReadOnly, false);
  EXPECT_EQ(power.IDSchema->SchemaEnum, (std::vector<schema::EnumValue>{int64_t{0}, int64_t{2}, int64_t{6}, int64_t{4}}));
  EXPECT_EQ(c->Members[0]->Base->IndicatorLED->ActivationState->IDSchema->SchemaReadOnly, false);
  EXPECT_EQ(c->Members[0]->MediumSchema->SchemaDescription, "Links to associated Medium");
}

// The enclosure of two subenclosures has no drive identities: no links,
// only the slot's own association; the power states follow status code
// and DEVICE OFF.
TEST_F(ElementTest, SlotsWithoutDrives) {
  logx::ExecSource runner;
  auto enc = testing::FixtureEnclosure("/dev/sg5", runner);
  http::Request r = http::Request::Make("GET", "/Storage/Devices/E5/Slots/");
  auto c = New(r, enc.get());
  std::vector<std::pair<std::string, int64_t>> got;
  for (const auto& m : c->Members) {
    got.emplace_back(*m->Base->ID, *m->Base->PowerState->ID);
    EXPECT_FALSE(m->Medium);
    EXPECT_EQ(*m->Associations, (std::map<std::string, std::vector<std::string>>{{"Slots", {*m->Base->ID}}}));
  }
  EXPECT_EQ(got, (std::vector<std::pair<std::string, int64_t>>{
                     {"Slot_00", 6}, {"Slot_01", 2}, {"Slot_02", 2}, {"Slot_00_01", 2}, {"Slot_01_01", 2}}));
}

TEST_F(ElementTest, SlotChanges) {
  const std::string slot = "/Storage/Devices/ElemE7/Slots/Slot_05/";
  http::ResponseWriter got = Serve("GET", slot);
  ASSERT_EQ(got.Status(), 200) << got.Body();
  // One tag serves all the accepted PUTs below, so the changes of earlier rows must not invalidate
  // it.
  const std::string tag(got.Header().Get("Etag"));
  const std::string self = nlohmann::json::parse(got.Body())["Self"];
  // An LED change is answered with 202, a power change with 200. With both in one body the LED
  // command is the only one expected. LED ID 7 and power ID 4 are accepted but run no command.
  struct {
    std::string body;
    int status;
    std::string change;  // the sg_ses call, "" = none
    std::string message;
  } cases[] = {
      {R"({"IndicatorLED":{"ID":2}})", 202, "/dev/sg7 -I0,5 --set locate", ""},
      {R"({"IndicatorLED":{"ID":4}})", 202, "/dev/sg7 -I0,5 --clear locate", ""},
      {R"({"IndicatorLED":{"ID":7}})", 202, "", ""},
      {R"({"PowerState":{"ID":6}})", 200, "/dev/sg7 -I0,5 --set devoff", ""},
      {R"({"PowerState":{"ID":2}})", 200, "/dev/sg7 -I0,5 --clear devoff", ""},
      {R"({"PowerState":{"ID":4}})", 200, "", ""},
      {R"({"IndicatorLED":{"ID":2},"PowerState":{"ID":6}})", 202, "/dev/sg7 -I0,5 --set locate", ""},
      {R"({})", 400, "", "Invalid inputs provided."},
      {R"({"PowerOn":true})", 400, "", "Invalid inputs provided."},
      {R"({"IndicatorLED":{}})", 400, "", "Invalid inputs provided."},
      {R"({"IndicatorLED":)", 400, "", "Error calling Unmarshal on body for Device:{\"IndicatorLED\":"},
  };
  // The log is removed at the start of each round, since Changes() would otherwise report the
  // commands of earlier rows as well.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    ::unlink((dir_ / "calls").c_str());
    http::ResponseWriter w = Serve("PUT", slot, {{"If-Match", tag}}, c.body);
    EXPECT_EQ(w.Status(), c.status) << w.Body();
    EXPECT_EQ(Changes(), c.change.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.change});
    if (c.status == 202) {
      EXPECT_EQ(w.Header().Get("Location"), self);
    }
    if (!c.message.empty()) {
      EXPECT_EQ(Message(w), c.message);
    }
  }

  ::unlink((dir_ / "calls").c_str());
  // A missing tag, a stale tag and a PUT to the collection give 428, 412 and 405; the empty log
  // proves that no command ran first.
  const std::string lit = R"({"IndicatorLED":{"ID":2}})";
  EXPECT_EQ(Serve("PUT", slot, {}, lit).Status(), 428);
  EXPECT_EQ(Serve("PUT", slot, {{"If-Match", "stale"}}, lit).Status(), 412);
  EXPECT_EQ(Serve("PUT", "/Storage/Devices/ElemE7/Slots/", {{"If-Match", tag}}, lit).Status(), 405);
  EXPECT_TRUE(Changes().empty());

  setenv("SGSES_INDEX_RC", "3", 1);
  http::ResponseWriter failed = Serve("PUT", slot, {{"If-Match", tag}}, lit);
  unsetenv("SGSES_INDEX_RC");
  EXPECT_EQ(failed.Status(), 400);
  EXPECT_EQ(Message(failed), "Error setting Slot_05 IndicatorLED, error:exit status 3");
}

}  // namespace
}  // namespace veltrane::element::slot
