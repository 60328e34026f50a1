/*
 * Checks the records made by the New functions in two published forms: plain data, and data with
 * documentation companions beside the values. Two helpers turn a record into one form or the
 * other, and most data checks compare exact text, so member order and left-out empty members
 * count. Other tests cover the allowed HTTP methods, the usage text, which depends on a
 * process-wide device type, and the choice of removal conditions.
 */
#include "libs/cim/records.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "global/devicetype.h"
#include "platform/http/http.h"
#include "libs/schema/passes.h"

namespace veltrane::cim {
namespace records_test {
namespace {

using nlohmann::json;

// The record with its documentation filled in, as published.
template <class R>
json Doc(R& r) {
  schema::Fill(r);
  return json::parse(veltrane::json::Marshal(r));
}

template <class R>
std::string DataForm(const std::shared_ptr<R>& r) {
  // The pass works on the caller's record, not on a copy, so a test that needs the record
  // untouched afterwards has to build a new one. The text is returned unparsed to keep member
  // order part of the comparison.
  schema::DataOrSchema(r, true);
  return veltrane::json::Marshal(*r);
}

TEST(CimRecords, StatusDataAndDocumentationForms) {
  EXPECT_EQ(DataForm(NewStatus(16, 5)), R"({"State":{"ID":16,"Name":"In service"},"Health":[{"ID":5,"Name":"OK"}]})");

  auto withDetails = NewStatus(SystemStateInServiceN, HealthOkN);
  withDetails->Details.push_back("fan slow");
  EXPECT_EQ(Doc(*withDetails).contains("Details"), true);

  json doc = Doc(*NewStatus(16, 5));
  EXPECT_EQ(doc["SchemaTitle"], "Status");
  EXPECT_EQ(doc["SchemaType"], "object");
  EXPECT_EQ(doc["State"]["IDSchema"]["SchemaEnum"].size(), 30u);
  EXPECT_EQ(doc["State"]["SchemaTitle"], "Object state.");
  EXPECT_EQ(doc["DetailsSchema"]["SchemaType"], "[]string");
  // An empty Details list is left out while its companion stays, so a reader of the documentation
  // still learns that the member exists.
  EXPECT_FALSE(doc.contains("Details"));
  // Members in declared order: the embedded schema first, then each value
  // with its companion.
  auto health = NewHealth(5);
  // The marshalled text is searched directly because nlohmann::json sorts object keys when
  // parsing, which would hide the declared order.
  schema::Fill(*health);
  std::string text = veltrane::json::Marshal(*health);
  // The closing quote in each pattern matters: without it a search for ID would also match
  // IDSchema.
  EXPECT_LT(text.find("\"SchemaType\""), text.find("\"ID\""));
  EXPECT_LT(text.find("\"ID\""), text.find("\"IDSchema\""));
  EXPECT_LT(text.find("\"IDSchema\""), text.find("\"Name\""));
  EXPECT_LT(text.find("\"Name\""), text.find("\"NameSchema\""));
}

TEST(CimRecords, IDAndNameLookups) {
  struct Case {
    std::string label;
    std::string data;
  };
  // Unknown input is handled differently by each record. Health 7 keeps its ID with an empty name,
  // while capability 2 falls back to ID 0. A chassis keeps the unlisted name "Fridge" under ID 2,
  // but the rackmount form turns it into "Unknown". Operating system names match by case, so
  // "linux" gives ID 0.
  const Case cases[] = {
      {"health not in table", DataForm(NewHealth(7))},
      {"chassis empty name", DataForm(NewChassisPackageType(""))},
      {"chassis unknown name kept", DataForm(NewChassisPackageType("Fridge"))},
      {"chassis known", DataForm(NewChassisPackageType("Rack Mount Chassis"))},
      {"rackmount rack", DataForm(NewRackmountChassisPackageType("Rack Mount Chassis"))},
      {"rackmount tower", DataForm(NewRackmountChassisPackageType("Tower"))},
      {"rackmount unknown", DataForm(NewRackmountChassisPackageType("Unknown"))},
      {"rackmount outside", DataForm(NewRackmountChassisPackageType("Fridge"))},
      {"os linux", DataForm(NewOperatingSystemType("Linux"))},
      {"os dedicated", DataForm(NewOperatingSystemType("Dedicated"))},
      {"os lower case", DataForm(NewOperatingSystemType("linux"))},
      {"protocol", DataForm(NewProtocol(ProtocolNvmeN))},
      {"address origin", DataForm(NewAddressOrigin(NetworkAddressOriginDhcpv4N, true))},
      {"removal", DataForm(NewRemovalConditions(RemovalConditionsRemovableWhenOnOrOffN))},
      {"capability unknown", DataForm(NewCapability(2))},
      {"capability proxy", DataForm(NewCapability(CapabilityProxyN))},
  };
  // Paired with the cases by index, and the loop runs over the size of the cases, so a new case
  // needs its expected text at the same position here.
  const char* want[] = {
      R"({"ID":7,"Name":""})",
      R"({"ID":2,"Name":""})",
      R"({"ID":2,"Name":"Fridge"})",
      R"({"ID":23,"Name":"Rack Mount Chassis"})",
      R"({"ID":23,"Name":"True"})",
      R"({"ID":7,"Name":"False"})",
      R"({"ID":2,"Name":"Unknown"})",
      R"({"ID":2,"Name":"Unknown"})",
      R"({"ID":36,"Name":"Linux"})",
      R"({"ID":59,"Name":"Dedicated"})",
      R"({"ID":0,"Name":"Unknown"})",
      R"({"ID":65537,"Name":"NVMe"})",
      R"({"ID":65536,"Name":"DHCPv4"})",
      R"({"ID":4,"Name":"Removable when on or off"})",
      R"({"ID":0,"Name":"","CapabilityDescription":""})",
      R"({"ID":47104,"Name":"Proxy","CapabilityDescription":"This device provides proxy access to other devices."})",
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].data, want[i]) << cases[i].label;
}

TEST(CimRecords, SchemaCompanions) {
  json health = Doc(*NewHealth(5));
  EXPECT_EQ(health["IDSchema"]["SchemaType"], "int");
  EXPECT_EQ(health["IDSchema"]["SchemaEnum"], json::parse("[0,5,10,15,20,25,30,32768,65535,65536,65537,65538,65539,"
                                                          "65540,65541]"));
  EXPECT_EQ(health["NameSchema"]["SchemaEnum"][1], "OK");
  EXPECT_EQ(health["IDSchema"]["SchemaTitle"], "ID");
  // The text form for logs: indented, integer lists on one line.
  auto documented = NewHealth(5);
  schema::Fill(*documented);
  std::string text = documented->String();
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(text.rfind("{\n  \"SchemaDescription\": \"Object health.", 0), 0u) << text;
  EXPECT_NE(text.find("\"SchemaEnum\": [0,5,10,15,"), std::string::npos) << text;

  // Titles that repeat the companions' descriptions.
  json protocol = Doc(*NewProtocol(4));
  EXPECT_EQ(protocol["IDSchema"]["SchemaTitle"], "Protocol numeric value.");
  EXPECT_EQ(protocol["NameSchema"]["SchemaTitle"], "Protocol description.");

  // Writable LED state and address origin.
  EXPECT_EQ(Doc(*NewIndicatorLed(LedActivationStateLitN, false))["IDSchema"]["SchemaReadOnly"], false);
  // Passing false makes the ID writable but not the name, which remains read-only.
  EXPECT_EQ(Doc(*NewIndicatorLed(LedActivationStateLitN, false))["NameSchema"]["SchemaReadOnly"], true);
  EXPECT_EQ(Doc(*NewAddressOrigin(3, true))["IDSchema"]["SchemaReadOnly"], true);
  EXPECT_EQ(Doc(*NewIndicatorLed(2, true))["SchemaTitle"], "IndicatorLED");

  json rack = Doc(*NewRackmountChassisPackageType("Tower"));
  // The names are the rackmount answers for the listed chassis types, so values repeat and are not
  // merged: entries 0 and 1 both read "Unknown".
  EXPECT_EQ(rack["NameSchema"]["SchemaEnum"][0], "Unknown");
  EXPECT_EQ(rack["NameSchema"]["SchemaEnum"][1], "Unknown");
  EXPECT_EQ(rack["NameSchema"]["SchemaEnum"][2], "False");
  EXPECT_EQ(rack["NameSchema"]["SchemaEnum"][4], "True");

  const auto& caps = CapabilityEnum();
  // These are assertions because front and back below need non-empty lists. The IDs are variants,
  // compared first by the alternative held and then by value.
  ASSERT_EQ(caps.ids.size(), 37u);
  ASSERT_EQ(caps.names.size(), 37u);
  EXPECT_EQ(std::get<int64_t>(caps.ids.front()), 1);
  EXPECT_EQ(std::get<int64_t>(caps.ids.back()), 47402);
  EXPECT_EQ(std::get<std::string>(caps.names.back()), "Persistent Memory Device");
  EXPECT_TRUE(std::is_sorted(caps.ids.begin(), caps.ids.end()));
}

TEST(CimRecords, PowerStateEnumeratesAllowedStatesOnly) {
  // The enumerations follow the allowed list and its order: On, OffHard and Reset give 2, 6 and 10
  // with their names. Hard and soft off share the name "Off", so the name alone does not tell them
  // apart.
  json doc = Doc(*NewPowerState(PowerStateOnN, {PowerStateOnN, PowerStateOffHardN, PowerStateResetN}));
  EXPECT_EQ(doc["ID"], 2);
  EXPECT_EQ(doc["Name"], "On");
  EXPECT_EQ(doc["IDSchema"]["SchemaEnum"], json::parse("[2,6,10]"));
  EXPECT_EQ(doc["NameSchema"]["SchemaEnum"], json::parse(R"(["On","Off","Reset"])"));
  EXPECT_EQ(doc["IDSchema"]["SchemaTitle"], "Power state numeric value.");

  // With no allowed states the enumeration is absent rather than an empty array, yet the current
  // state still gets its name.
  json none = Doc(*NewPowerState(PowerStateOffSoftN, {}));
  EXPECT_EQ(none["Name"], "Off");
  EXPECT_FALSE(none["IDSchema"].contains("SchemaEnum"));
  EXPECT_FALSE(none["NameSchema"].contains("SchemaEnum"));
}

TEST(CimRecords, DetailsContainsError) {
  auto s = NewStatus(16, 5);
  EXPECT_EQ(s->DetailsContainsError(), std::make_pair(false, -1));
  // Entries 1 and 2 both mention an error and the result is 1, so the first match wins. Without a
  // match the index is -1.
  s->Details = {"all good", "Disk Error on slot 3", "error"};
  EXPECT_EQ(s->DetailsContainsError(), std::make_pair(true, 1));
  EXPECT_EQ(DetailsContainsError(nullptr), std::make_pair(false, -1));
}

TEST(CimRecords, OperatingSystemMethodsFollowThePostFlag) {
  auto withPost = NewOperatingSystem("/Compute/Devices/D1/OperatingSystem/", "Debian", "12", "Debian", true);
  EXPECT_EQ(withPost->HTTPInformationSchema->AllowedMethods(),
            (std::vector<std::string>{"GET", "POST", "HEAD", "OPTIONS"}));
  // "Nope" is not a known system name, so the type below becomes ID 0, "Unknown".
  auto without = NewOperatingSystem("", "", "", "Nope", false);
  EXPECT_EQ(without->HTTPInformationSchema->AllowedMethods(), (std::vector<std::string>{"GET", "HEAD", "OPTIONS"}));
  // Refusing POST does not remove it from the response codes; it keeps the codes that a refused
  // call can return.
  EXPECT_EQ(without->HTTPInformationSchema->ResponseCodesAsString()["POST"],
            (std::vector<std::string>{"403", "405", "429"}));

  // Texts given also when empty; the optional ones stay absent.
  EXPECT_EQ(DataForm(without), R"({"Self":"","Name":"","OSType":{"ID":0,"Name":"Unknown"},"Version":""})");
  json doc = Doc(*withPost);
  EXPECT_EQ(doc["SerialNumberSchema"]["SchemaTitle"], "SerialNumber.");
  EXPECT_FALSE(doc.contains("HTTPInformationSchema"));
}

TEST(CimRecords, OperatingSystemUsageTextFollowsTheDeviceTree) {
  // The device type is global, so it is put back at the end for later tests. The checks in the
  // loop are EXPECTs, which carry on after a mismatch, so the restoring line is still reached.
  auto saved = global::DeviceType;
  auto os = NewOperatingSystem("", "", "", "", true);
  struct Case {
    global::DeviceTypeN type;
    bool redfish;
    const char* tree;
  };
  // The two TIRN cases differ only in the request: the /Storage path with an IPAddress query
  // selects the storage tree, the plain path the compute tree. One record serves all four, so the
  // tree must be worked out at each call.
  const Case cases[] = {
      {global::DeviceSaranthBMCBladeN, false, "/Chassis/Devices/"},
      {global::DeviceTIRNN, false, "/Compute/Devices/"},
      {global::DeviceTIRNN, true, "/Storage/Devices/"},
      {global::DeviceNetworkN, false, "/Network/Devices/"},
  };
  for (const auto& c : cases) {
    global::DeviceType = c.type;
    http::Request r = http::Request::Make("OPTIONS", c.redfish ? "/Storage/Devices/D1/OperatingSystem/?IPAddress=192.0.2.7"
                                                               : "/Devices/D1/OperatingSystem/");
    std::string info = os->InfoFor(r);
    EXPECT_EQ(info.rfind("\nResource:    OperatingSystem Resource\nURI:         /OperatingSystem/\n", 0), 0u);
    EXPECT_NE(info.find(std::string(c.tree) + "D1/OperatingSystem/"), std::string::npos) << c.tree;
    // The literal already ends in a slash, so substr(1) drops the one that starts the tree:
    // "/Compute/Devices/" becomes "to /Compute/Devices/ID/".
    EXPECT_NE(info.find("A PUT of {\"FirmwareActivate\":true} to /" + std::string(c.tree).substr(1) + "ID/"),
              std::string::npos)
        << c.tree;
    EXPECT_EQ(info.back(), '\n');
  }
  global::DeviceType = saved;
}

// Offers just the Uint64 call that the function under test needs. The counter is mutable because
// that call is const, and it shows whether an item was consulted at all.
struct FakeItem {
  uint64_t value;
  mutable int reads = 0;
  uint64_t Uint64() const {
    ++reads;
    return value;
  }
};

TEST(CimRecords, HotSwapRemovalConditions) {
  FakeItem cold{0}, hot{1}, dnrSet{1}, dnrClear{0};
  // The first item decides alone when it is 0: the answer is "not applicable" and the second is
  // never read. When it is 1, the second chooses between not currently safe (1) and removable when
  // on or off (0).
  EXPECT_EQ(*SsciHotSwappableRemovalConditions(cold, dnrSet)->ID, RemovalConditionsNotApplicableN);
  EXPECT_EQ(dnrSet.reads, 0);
  EXPECT_EQ(*SsciHotSwappableRemovalConditions(hot, dnrSet)->Name, "Removable, removal not currently safe");
  EXPECT_EQ(*SsciHotSwappableRemovalConditions(hot, dnrClear)->ID, RemovalConditionsRemovableWhenOnOrOffN);
}

TEST(CimRecords, BiosLeavesEmptyTextsOut) {
  auto b = NewBios();
  EXPECT_EQ(DataForm(b), "{}");
  // A new record is built because DataForm has already worked on the first one in place.
  b = NewBios();
  b->Version = "2.1";
  json doc = Doc(*b);
  EXPECT_EQ(doc["VersionSchema"]["SchemaReadOnly"], false);
  EXPECT_EQ(doc["ManufacturerSchema"]["SchemaReadOnly"], true);
  EXPECT_FALSE(doc.contains("Manufacturer"));
  EXPECT_EQ(doc["Version"], "2.1");
}

}  // namespace
}  // namespace records_test
}  // namespace veltrane::cim
