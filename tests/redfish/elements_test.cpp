// The element collections of a proxied enclosure (power supplies, fans,
// sensors) read from its power and thermal documents, and the text and
// number forms of Redfish values they are made of.
#include "redfish/enclosure_fixture.h"

#include <gtest/gtest.h>

#include "redfish/pattern.h"

namespace veltrane::redfish {
namespace {

using namespace testfix;

const std::string kPower = "/redfish/v1/Chassis/Enclosure/Power";
const std::string kThermal = "/redfish/v1/Chassis/Enclosure/Thermal";

TEST(RedfishValues, TextAndNumberForms) {
  const Json doc = {{"million", 1000000},  {"small", 0.000015}, {"plus", "+25"},    {"text", "1600.7"},
                    {"volts", 12.25},      {"odd", 3.3},        {"null", nullptr},  {"bool", true},
                    {"list", {1, "a"}},    {"big", 1e300},      {"word", "fast"},   {"neg", -2.9}};
  struct Case {
    const char* member;
    std::string text;
    int64_t number, thousandths;
  } cases[] = {
      {"million", "1e+06", 1000000, 1000000000}, {"small", "1.5e-05", 0, 0},   {"plus", "+25", 25, 25000},
      {"text", "1600.7", 1600, 1600700},         {"volts", "12.25", 12, 12250}, {"odd", "3.3", 3, 3300},
      {"null", "<nil>", 0, 0},                   {"missing", "<nil>", 0, 0},    {"bool", "true", 0, 0},
      {"list", "[1,\"a\"]", 0, 0},               {"big", "1e+300", 0, 0},       {"word", "fast", 0, 0},
      {"neg", "-2.9", -2, -2900},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    const std::string text = Text(doc, c.member);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(detail::Number(text), c.number);
    EXPECT_EQ(detail::Thousandths(text), c.thousandths);
  }
}

Json Status(const char* health, const char* state) {
  Json s = Json::object();
  if (health) s["Health"] = health;
  if (state) s["State"] = state;
  return s;
}

// An enclosure with power supplies, eight fans and sensors of all three kinds.
Json Elements() {
  Json docs = Healthy();
  auto psu = [](const char* id, const char* name, Json watts, Json status) {
    return Json{{"RelatedItem", {{{"@odata.id", std::string("/redfish/v1/Chassis/") + id}}}},
                {"Name", name}, {"MemberId", "7"}, {"PowerCapacityWatts", watts}, {"Status", status}};
  };
  auto sensor = [](const char* name, const char* reading, Json value, Json status) {
    return Json{{"Name", name}, {reading, value}, {"UpperThresholdCritical", 12.6}, {"Status", status}};
  };
  Json power = Json::object();
  power["PowerSupplies"] = {psu("PSUA", "PSU A", 1600, Status("OK", "Enabled")),
                            psu("PSUB", "", "1600.7", Status("OK", "Absent"))};
  power["Voltages"] = {sensor("PSU A 12V", "ReadingVolts", 12.25, Status("OK", "Enabled")),
                       sensor("IOM A Temp", "ReadingVolts", 3.3, Status("OK", "Enabled"))};
  power["Oem"]["TMQ"]["Currents"] = Json::array({sensor("PSU A Current", "ReadingAmps", "+25", Status("OK", "Enabled"))});
  docs[kPower] = power;
  Json fans = Json::array();
  for (int i = 0; i < 9; ++i)
    fans.push_back({{"FanName", ""}, {"MemberId", std::to_string(i)}, {"Reading", 45}, {"Status", Status("OK", "Enabled")}});
  docs[kThermal] = {
      {"Fans", fans},
      {"Temperatures",
       {sensor("IOM A Temp", "ReadingCelsius", 40, Status("OK", "Enabled")),
        sensor("PSU SLOT 1", "ReadingCelsius", "31", Status("OK", "Enabled")),
        sensor("Inlet", "ReadingCelsius", 20, Status("OK", "StandbyOffline"))}}};
  const std::vector<std::string> units = Fans();
  for (size_t i = 0; i < units.size(); ++i)
    docs[units[i]] = {{"Id", units[i].substr(units[i].rfind('/') + 1)}, {"IndicatorLED", i % 2 ? "Off" : "Blinking"}};
  return docs;
}

class ElementSections : public EnclosureRead {
 protected:
  void SetUp() override {
    EnclosureRead::SetUp();
    enc_.Documents(Elements());
  }
  std::string DeviceURL() const { return "http://127.0.0.1:8080/Storage/Devices/abc-A/"; }
  Json Members(const std::string& path) {
    Answer a = Get(path);
    EXPECT_EQ(a.status, 200) << path << ": " << a.body;
    return a.status == 200 ? a.json()["Members"] : Json();
  }
};

TEST_F(ElementSections, TheDeviceCarriesTheCollectionsLinksOnly) {
  std::vector<device::DevicePtr> dvs = Read("abc-A/");
  ASSERT_EQ(dvs.size(), 1u);
  Json d = Json::parse(dvs[0]->String());
  for (const char* name : {"PowerSupplies", "Fans", "Sensors"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(d[name]["Self"], DeviceURL() + name + "/?IPAddress=" + enc_.address());
    EXPECT_FALSE(d[name].contains("Members"));
  }
  // A sub-route builds its own collection alone.
  dvs = Read("abc-A/Fans/");
  ASSERT_EQ(dvs.size(), 1u);
  EXPECT_TRUE(dvs[0]->Has("Fans"));
  EXPECT_FALSE(dvs[0]->Has("PowerSupplies"));
  EXPECT_FALSE(dvs[0]->Has("Sensors"));
}

TEST_F(ElementSections, PowerSupplies) {
  Json ps = Members("abc-A/PowerSupplies/");
  ASSERT_EQ(ps.size(), 2u);
  EXPECT_EQ(ps[0]["ID"], "PSUA");
  EXPECT_EQ(ps[0]["Name"], "PSU A");
  EXPECT_EQ(ps[0]["TotalOutputPower"], 1600);
  EXPECT_EQ(ps[0]["BaseUnits"]["Name"], "Watts");
  EXPECT_EQ(ps[0]["Status"]["Details"], Json::array({"None"}));
  EXPECT_EQ(ps[0]["Self"], DeviceURL() + "PowerSupplies/PSUA/?IPAddress=" + enc_.address());
  EXPECT_EQ(ps[0]["Sensors"], DeviceURL() + "Sensors/?PowerSupplies=PSUA/&IPAddress=" + enc_.address() + "/");
  EXPECT_EQ(ps[1]["Name"], "7") << "the MemberId stands in for an empty name";
  EXPECT_EQ(ps[1]["TotalOutputPower"], 1600);
  EXPECT_EQ(ps[1]["Status"]["Health"][0]["ID"], 5);
  EXPECT_EQ(ps[1]["Status"]["State"]["ID"], 65543);
  EXPECT_EQ(ps[1]["Status"]["Details"], Json::array({"Absent"}));

  Json one = Get("abc-A/PowerSupplies/PSUB/").json();
  EXPECT_EQ(one["ID"], "PSUB");

  Json power = Elements()[kPower];
  power["PowerSupplies"][0]["Status"] = Status("Critical", "Enabled");
  enc_.Documents({{kPower, power}});
  Json d = Get("abc-A/Full/").json();
  EXPECT_EQ(d["Status"]["Details"], Json::array({"PowerSupply PSUA: Critical Status"}));

  for (const Json& broken : {Json{{"PowerSupplies", Json::object()}},
                             Json{{"PowerSupplies", {{{"Status", Status("OK", "Enabled")}}}}},
                             Json{{"PowerSupplies", {{{"RelatedItem", {{{"@odata.id", "/x/P"}}}}}}}}}) {
    enc_.Documents({{kPower, broken}});
    EXPECT_EQ(Get("abc-A/PowerSupplies/").status, 502) << broken.dump();
  }
}

TEST_F(ElementSections, FansTakeTheirUnitsIDsAndLEDs) {
  Json fans = Members("abc-A/Fans/");
  ASSERT_EQ(fans.size(), 9u);
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(fans[i]["ID"], (i < 4 ? "FanExternalFRU" : "FanInternalFRU") + std::to_string(i % 4 + 1));
    EXPECT_EQ(fans[i]["IndicatorLED"]["ID"], i % 2 ? 4 : 2);
  }
  EXPECT_EQ(fans[0]["CurrentSpeed"], 45);
  EXPECT_EQ(fans[0]["BaseUnits"]["Name"], "Percentage");
  EXPECT_EQ(fans[0]["Name"], "0");
  EXPECT_EQ(fans[8]["ID"], "");
  EXPECT_FALSE(fans[8].contains("IndicatorLED"));

  // Failed unit documents: an internal fan falls back to its MemberId.
  const std::vector<std::string> units = Fans();
  enc_.Faults({{units[1], {{"status", 500}, {"json", {{"error", {{"message", "gone"}}}}}}},
               {units[5], {{"status", 404}, {"json", {{"error", {{"message", "missing"}}}}}}}});
  Json thermal = Elements()[kThermal];
  thermal["Fans"][2]["Status"] = Status("Critical", "Enabled");
  thermal["Fans"][3]["Status"] = Status("OK", "Absent");
  enc_.Documents({{kThermal, thermal}});
  Json d = Get("abc-A/Full/").json();
  Json f = d["Fans"]["Members"];
  EXPECT_EQ(f[1]["ID"], "<nil>");
  EXPECT_FALSE(f[1].contains("IndicatorLED"));
  EXPECT_EQ(f[5]["ID"], "5");
  EXPECT_FALSE(f[5].contains("IndicatorLED"));
  EXPECT_EQ(f[3]["Status"]["Health"][0]["ID"], 65536);
  EXPECT_EQ(f[3]["Status"]["Details"], Json::array({"Absent"}));
  EXPECT_EQ(d["Status"]["Details"], Json::array({"Fans: External FRU 2: gone", "Fans: Internal FRU: missing", "Fan 2: Critical Status"}));
}

TEST_F(ElementSections, SensorsOfThreeKinds) {
  Json s = Members("abc-A/Sensors/");
  ASSERT_EQ(s.size(), 6u);
  const std::string q = "/&IPAddress=" + enc_.address() + "/";
  EXPECT_EQ(s[0]["ID"], "IOM_A_Temp");
  EXPECT_EQ(s[0]["Controllers"], DeviceURL() + "Controllers/?Sensors=IOM_A_Temp" + q);
  EXPECT_EQ(s[0]["CurrentReading"], 40);
  EXPECT_TRUE(s[0]["Status"]["Details"].empty());
  EXPECT_EQ(s[1]["Media"], DeviceURL() + "Media/?Sensors=PSU_SLOT_1" + q);
  EXPECT_EQ(s[1]["PowerSupplies"], DeviceURL() + "PowerSupplies/?Sensors=PSU_SLOT_1" + q);
  EXPECT_FALSE(s[1].contains("Controllers"));
  EXPECT_EQ(s[1]["CurrentReading"], 31);
  EXPECT_FALSE(s[2].contains("CurrentReading"));
  EXPECT_EQ(s[2]["Status"]["Health"][0]["ID"], 65537);
  EXPECT_EQ(s[2]["Status"]["State"]["ID"], 1);
  EXPECT_EQ(s[2]["Status"]["Details"], Json::array({"StandbyOffline"}));
  EXPECT_EQ(s[3]["CurrentReading"], 12250);
  EXPECT_EQ(s[3]["HighThresholdFatal"], 12600);
  EXPECT_EQ(s[3]["LowThresholdFatal"], 0);
  EXPECT_EQ(s[3]["UnitModifier"], -3);
  EXPECT_EQ(s[4]["CurrentReading"], 3300);
  EXPECT_EQ(s[5]["CurrentReading"], 25000);
  EXPECT_EQ(s[5]["SensorType"]["ID"], 4);

  // A voltage sensor sharing the requested ID wins over the temperature.
  Answer one = Get("abc-A/Sensors/IOM_A_Temp/");
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(one.json()["SensorType"]["ID"], 3);

  Json thermal = Elements()[kThermal];
  thermal["Temperatures"][1].erase("Status");
  enc_.Documents({{kThermal, thermal}});
  EXPECT_EQ(Get("abc-A/Sensors/").status, 502);
}

}  // namespace
}  // namespace veltrane::redfish
