#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "component/base/storage.h"
#include "libs/logx/log.h"
#include "element/sensor/sensor.h"
#include "element/sensor/sesfixture.h"
#include "support/faketools.h"
#include "support/paths.h"
#include "support/tempdir.h"

namespace veltrane::element::sensor {
namespace readings_test {
namespace {

namespace ses = scsi::ses;
using Opt = std::optional<int64_t>;

const std::string kFixtures = std::string(VELTRANE_SOURCE_DIR) + "/tests/fixtures/sensors/";

// The members the enclosure's sensor collection would hold, loaded: the
// heads as the collection makes them, overall elements left out.
std::vector<Sensor> LoadAll(const ses::Pages& pages) {
  // The request supplies the host and path from which each member's Self link is made.
  http::Request r = http::Request::Make("GET", "/Storage/Devices/E1/Sensors/");
  r.host = "10.0.0.5:8080";
  auto heads = component::base::NewSesElement(r, "Sensors", SesSensorElements(*pages.Page02), {}, false);
  // The loader needs the counts to turn a joined position into an element of one of the three
  // lists.
  const SesCounts counts = CountsOf(*pages.Page02);
  std::vector<Sensor> out;
  for (const auto& b : heads->Selected) {
    Sensor s;
    s.Base = b;
    // SourceIndex is the position among all elements, overall ones included, so it does not match
    // the position in the output. An element that cannot be loaded is left out.
    if (LoadSesSensor(s, pages, counts, b->SourceIndex)) out.push_back(std::move(s));
  }
  return out;
}

// Uses -1 for an absent record or ID, because 0 is a valid ID, as RateUnits shows.
int64_t IDOf(const auto& rec) { return rec && rec->ID ? *rec->ID : -1; }

TEST(SesSensors, ReadingsThresholdsAndStatus) {
  testing::SgSesStandIn sgses;
  testing::WriteSesSensorPages(sgses.Dir(), testing::SensorEnclosure());
  logx::ExecSource runner;
  auto pages = sgses.Read(runner);
  // Without this page all limits would be absent and the table below could not match, so the test
  // stops here.
  ASSERT_TRUE(pages->Page05);

  struct Want {
    std::string id;
    int64_t type, units, modifier;
    // Optional, because an absent value and 0 are different results: VOLT_X has high limits of 0,
    // while VOLT_AC_12 has none.
    Opt reading, highFatal, highCritical, lowCritical, lowFatal;
    int64_t state, health;
  };
  // A modifier of -3 means thousandths, so 12050 stands for 12.05. For VOLT_12V the nominal 12000
  // gives high limits of 13200 (10% above) and 12600 (5% above). The low limits are one below the
  // 5% and 10% marks: 11399 and 10799. With no nominal voltage to scale, VOLT_X gets 0 and 0, then
  // -1 and -1.
  const std::vector<Want> want = {
      {"TEMP_PSU_A_AMB", 2, 2, 0, 25, 60, 55, 5, 0, 16, 5},
      {"Temp_Zero", 2, 2, 0, {}, {}, {}, {}, {}, 16, 30},  // no reading: no limits either; unrecoverable
      {"VOLT_12V", 3, 5, -3, 12050, 13200, 12600, 11399, 10799, 16, 5},
      {"VOLT_AC_12", 3, 5, -3, -10, {}, {}, {}, {}, 65543, 65536},  // all four limits 0: none
      {"VOLT_X", 3, 5, -3, 10000, 0, 0, -1, -1, 16, 25},            // no nominal voltage in its name
      {"IOM_B_5V", 4, 6, -3, 5000, 90000, 84000, 0, 0, 16, 5},      // limits by name
      {"PSU_A_IN", 4, 6, -3, 0, {}, {}, {}, {}, 16, 10},
  };
  std::vector<Sensor> got = LoadAll(*pages);
  // Guards the parallel indexing of got and want below.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const Sensor& s = got[i];
    const Want& w = want[i];
    // Adds the sensor's ID to each failure message inside the loop.
    SCOPED_TRACE(w.id);
    EXPECT_EQ(s.Base->ID, w.id);
    EXPECT_EQ(IDOf(s.SensorType), w.type);
    EXPECT_EQ(IDOf(s.BaseUnits), w.units);
    EXPECT_EQ(IDOf(s.RateUnits), 0);
    EXPECT_EQ(s.UnitModifier, w.modifier);
    EXPECT_EQ(s.CurrentReading, w.reading);
    EXPECT_EQ(s.HighThresholdFatal, w.highFatal);
    EXPECT_EQ(s.HighThresholdCritical, w.highCritical);
    EXPECT_EQ(s.LowThresholdCritical, w.lowCritical);
    EXPECT_EQ(s.LowThresholdFatal, w.lowFatal);
    ASSERT_TRUE(s.Base->Status);
    EXPECT_EQ(IDOf(s.Base->Status->State), w.state);
    // Must hold before Health[0] is read on the next line.
    ASSERT_EQ(s.Base->Status->Health.size(), 1u);
    EXPECT_EQ(IDOf(s.Base->Status->Health[0]), w.health);
    EXPECT_FALSE(s.Base->IndicatorLED);  // VOLT_X has its identify bit set
  }

  // The stored form of a member: these keys, in this order.
  EXPECT_EQ(json::MarshalData(got[0]),
            R"({"Self":"http://10.0.0.5:8080/Storage/Devices/E1/Sensors/TEMP_PSU_A_AMB/","ID":"TEMP_PSU_A_AMB",)"
            R"("Name":"TEMP PSU A AMB","Status":{"State":{"ID":16,"Name":"In service"},)"
            R"("Health":[{"ID":5,"Name":"OK"}]},"SensorType":{"ID":2,"Name":"Temperature"},"CurrentReading":25,)"
            R"("BaseUnits":{"ID":2,"Name":"Degrees C"},"RateUnits":{"ID":0,"Name":"None"},"UnitModifier":0,)"
            R"("HighThresholdFatal":60,"HighThresholdCritical":55,"LowThresholdCritical":5,"LowThresholdFatal":0})");
}

TEST(SesSensors, WithoutThresholdPageReadingsStay) {
  testing::SgSesStandIn sgses;
  // The last argument leaves the threshold page out, which the check on Page05 below confirms.
  testing::WriteSesSensorPages(sgses.Dir(), testing::SensorEnclosure(), false);
  logx::ExecSource runner;
  auto pages = sgses.Read(runner);
  ASSERT_FALSE(pages->Page05);
  std::vector<Sensor> got = LoadAll(*pages);
  ASSERT_EQ(got.size(), 7u);
  for (const Sensor& s : got) {
    // The optionals are tested for presence, not value, so even a limit of 0 would fail here.
    EXPECT_FALSE(s.HighThresholdFatal || s.HighThresholdCritical || s.LowThresholdCritical || s.LowThresholdFatal)
        << *s.Base->ID;
  }
  // Index 2 is VOLT_12V, with the same reading as when thresholds are available.
  EXPECT_EQ(got[2].CurrentReading, 12050);
}

TEST(SesSensors, ElementByJoinedPosition) {
  testing::SgSesStandIn sgses;
  testing::WriteSesSensorPages(sgses.Dir(), testing::SensorEnclosure());
  logx::ExecSource runner;
  auto pages = sgses.Read(runner);
  // The counts include each type's overall element: 3 + 4 + 3 makes 10 positions, against the 7
  // members that LoadAll returns.
  const SesCounts c = CountsOf(*pages->Page02);
  EXPECT_EQ(c.T, 3);
  EXPECT_EQ(c.V, 4);
  EXPECT_EQ(c.C, 3);
  ses::Page02& page = *pages->Page02;
  // Addresses are compared, so the result must point into the page itself and not at a copy.
  EXPECT_EQ(SesSensorElement(page, c, 1), &page.ElementTemperatureSensors[1]);
  // Position 6 minus 3 temperatures leaves voltage element 3.
  EXPECT_EQ(SesSensorElement(page, c, 6), &page.ElementVoltageSensors[3]);
  // Position 9 minus 3 temperatures and 4 voltages leaves current element 2, the last one.
  EXPECT_EQ(SesSensorElement(page, c, 9), &page.ElementCurrentSensors[2]);
  // The valid range is 0 to 9. The first position past it, like a negative one, gives null.
  EXPECT_EQ(SesSensorElement(page, c, 10), nullptr);
  EXPECT_EQ(SesSensorElement(page, c, -1), nullptr);
}

TEST(SwitchSensors, ConvertInterfaceToInt) {
  using J = nlohmann::ordered_json;
  struct Case {
    J v;
    int64_t thousandths, whole;
  };
  // The thousandths form rounds: 12.0456 becomes 12046, not 12045. The whole form turns -5.5 into
  // -5, not -6. Strings, booleans and null give 0 even when the text looks like a number, and so
  // does 1e30, which does not fit in 64 bits.
  for (const Case& c : {Case{45.0, 45000, 45}, Case{12.0456, 12046, 12}, Case{-5.5, -5500, -5}, Case{7, 7000, 7},
                        Case{0.0004, 0, 0}, Case{"12.5", 0, 0}, Case{true, 0, 0}, Case{nullptr, 0, 0},
                        Case{1e30, 0, 0}}) {
    EXPECT_EQ(convertInterfaceToInt(c.v, false), c.thousandths) << c.v.dump();
    EXPECT_EQ(convertInterfaceToInt(c.v, true), c.whole) << c.v.dump();
  }
}

TEST(SwitchSensors, CoretempPackage) {
  testing::FakeTools tools;
  tools.Add("sensors", "cat " + kFixtures + "coretemp.json");
  logx::ExecSource runner;
  auto got = getNetworkDeviceSensors(runner);
  EXPECT_EQ(tools.Calls(), std::vector<std::string>{"sensors -j"});
  ASSERT_EQ(got.size(), 1u);  // the adapter text is no member
  // The feature name keeps its spaces in Name, while ID has underscores so that it can serve as a
  // path segment. The reading stays in whole degrees with modifier 0.
  EXPECT_EQ(json::MarshalData(*got[0]),
            R"({"ID":"Package_id_0","Name":"Package id 0","Status":{"State":{"ID":16,"Name":"In service"},)"
            R"("Health":[{"ID":5,"Name":"OK"}]},"SensorType":{"ID":2,"Name":"Temperature"},"CurrentReading":45,)"
            R"("BaseUnits":{"ID":2,"Name":"Degrees C"},"RateUnits":{"ID":0,"Name":"None"},"UnitModifier":0,)"
            R"("HighThresholdFatal":100,"HighThresholdCritical":80,"LowThresholdCritical":0,"LowThresholdFatal":0})");
}

TEST(SwitchSensors, KeyRulesInToolOrderAndMemberOrder) {
  std::vector<std::shared_ptr<Sensor>> got =
      ParseNetworkDeviceSensors(testing::ReadFile(kFixtures + "switch.json"));
  struct Want {
    std::string name;
    int64_t type, units, modifier;
    Opt reading, highFatal, highCritical, lowCritical, lowFatal;
  };
  // The two temp1 entries are separate sensors with the same name. Fan and power entries have no
  // limits at all, while a temperature without a low limit shows 0. Voltage, current and power are
  // in thousandths, so 8125 stands for 8.125.
  const std::vector<Want> want = {
      // max_hyst, min, min_alarm; highest takes the reading read before it
      {"temp1", 2, 2, 0, 31, 60, 31, 5, 0},
      // crit above the fatal limit moves it down; a later max overwrites it
      {"temp1", 2, 2, 0, 27, 90, 0, 0, 0},
      {"in1", 3, 5, -3, 12050, 13500, 12600, 11400, 10800},
      {"curr1", 4, 6, -3, 8125, 60000, 54000, 1000, 500},
      {"fan1", 5, 19, 0, 5400, {}, {}, {}, {}},
      {"power1", 13, 7, -3, 120250, {}, {}, {}, {}},  // the highest reading also meets the input rule
  };
  // The extra entry is the feature without a type, which is checked on its own after the loop.
  ASSERT_EQ(got.size(), want.size() + 1);
  for (std::size_t i = 0; i < want.size(); ++i) {
    const Sensor& s = *got[i];
    const Want& w = want[i];
    // The index is added because the name temp1 occurs twice and would not tell which entry
    // failed.
    SCOPED_TRACE(w.name + " #" + std::to_string(i));
    EXPECT_EQ(s.Base->Name, w.name);
    EXPECT_EQ(IDOf(s.SensorType), w.type);
    EXPECT_EQ(IDOf(s.BaseUnits), w.units);
    EXPECT_EQ(s.UnitModifier, w.modifier);
    EXPECT_EQ(s.CurrentReading, w.reading);
    EXPECT_EQ(s.HighThresholdFatal, w.highFatal);
    EXPECT_EQ(s.HighThresholdCritical, w.highCritical);
    EXPECT_EQ(s.LowThresholdCritical, w.lowCritical);
    EXPECT_EQ(s.LowThresholdFatal, w.lowFatal);
  }
  // A feature no rule gives a kind is kept, last, with a null type.
  EXPECT_EQ(json::MarshalData(*got.back()),
            R"({"ID":"intrusion0","Name":"intrusion0","Status":{"State":{"ID":16,"Name":"In service"},)"
            R"("Health":[{"ID":5,"Name":"OK"}]},"SensorType":null,"HighThresholdFatal":0,"HighThresholdCritical":0,)"
            R"("LowThresholdCritical":0,"LowThresholdFatal":0})");
}

TEST(SwitchSensors, FailingToolOrOtherOutputGivesNone) {
  testing::TempDir logDir;
  // Sends the log to a temporary file, so that the test can tell a reported tool failure from a
  // merely empty result.
  logx::SetLogging(logDir / "log", "debug", 1 << 30);
  testing::FakeTools tools;
  tools.Add("sensors", "echo 'No sensors found!' >&2", 1);
  logx::ExecSource runner;
  EXPECT_TRUE(getNetworkDeviceSensors(runner).empty());
  EXPECT_NE(testing::ReadFile(logDir / "log").find("Sensor get information returned an error:exit status 1"),
            std::string::npos);
  // Detaches the logger from the file before logDir goes out of scope at the end of the test.
  logx::SetLogging("", "error", 1 << 30);

  // Covers each level at which the shape can be wrong: no JSON, a top level that is no object, a
  // chip that is text, and a feature that is a number.
  for (std::string_view text : {"", "not json", "[1,2]", R"({"chip":"text","other":{"f":3}})"})
    EXPECT_TRUE(ParseNetworkDeviceSensors(text).empty()) << text;
}

}  // namespace
}  // namespace readings_test
}  // namespace veltrane::element::sensor
