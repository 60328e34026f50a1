// A proxied enclosure's storage sections: zone sets from the zoning state of
// its storage document, drives fetched in one parallel batch, and its SAS
// connectors and expanders.
#include "redfish/enclosure_fixture.h"

#include <gtest/gtest.h>

namespace veltrane::redfish {
namespace {

using namespace testfix;

// Only the connector and expander test serves this document; it takes the connectors and expanders
// from the vendor block under Oem.
const std::string kSystem = "/redfish/v1/Systems/Self";

class StorageSections : public EnclosureRead {
 protected:
  std::string DeviceURL() const { return "http://127.0.0.1:8080/Storage/Devices/abc-A/"; }
  // Compares whole paths, so a read of a drive below the storage document does not count as a read
  // of that document. Each comparison adds 0 or 1.
  size_t Fetches(const std::string& path) {
    size_t n = 0;
    for (const auto& p : enc_.Paths()) n += p == path;
    return n;
  }
  // Serves a storage document with an empty drive list and the given zoning state. A null
  // `actions` leaves the Actions key out altogether instead of writing a null, as its presence
  // alone is what the custom file case below depends on.
  void Zoning(const Json& zoning, const Json& actions = Json()) {
    Json storage = {{"Drives", Json::array()}, {"Status", {{"Oem", {{"TMQ", {{"Zoning", zoning}}}}}}}};
    if (!actions.is_null()) storage["Actions"] = actions;
    enc_.Documents({{kStorage, storage}});
  }
  // The IDs of the zone sets and which of them is active.
  std::pair<std::vector<std::string>, std::string> Sets(const Json& zs) {
    std::vector<std::string> ids;
    std::string active;
    for (const auto& m : zs["Members"]) {
      ids.push_back(m["ID"]);
      // A set without an Active key counts as inactive. With no active set the string stays empty
      // and matches none of the expected IDs.
      if (m.value("Active", false)) active = m["ID"];
    }
    return {ids, active};
  }
};

TEST_F(StorageSections, ZoneSetsFromTheZoningState) {
  Json d = Get("abc-A/").json();
  EXPECT_EQ(d["ZoneSets"], Json({{"Self", DeviceURL() + "ZoneSets/?IPAddress=" + enc_.address()}}));
  EXPECT_EQ(Fetches(kStorage), 1u) << "only the drives read it";

  // Gaps in one connector's ranges still give set "1", while two connectors with separate ranges
  // give the custom set "4". A status other than "ENABLED", even the boolean true, gives "0" and
  // is no error.
  struct Case {
    Json zoning;
    std::string active;
  } cases[] = {
      {{{"status", "ENABLED"}, {"config", {{"SAS Connector 1", "0-16"}}}}, "1"},
      {{{"status", "ENABLED"}, {"config", {{"SAS Connector 1", "0-5,7-12,14-19,22-44,46-50"}}}}, "1"},
      {{{"status", "ENABLED"}, {"config", {{"SAS Connector 1", "10-19"}, {"SAS Connector 2", "20-29"}}}}, "4"},
      {{{"status", "DISABLED"}, {"config", {{"SAS Connector 1", "0-16"}}}}, "0"},
      {{{"status", true}}, "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zoning.dump());
    // Each round replaces the storage document on the same enclosure, so an answer kept from the
    // round before would fail the next one.
    Zoning(c.zoning);
    Answer a = Get("abc-A/ZoneSets/");
    ASSERT_EQ(a.status, 200) << a.body;
    auto [ids, active] = Sets(a.json());
    EXPECT_EQ(active, c.active);
    // A half enclosure's fixed sets are "0" and the multi-tenant "1".
    EXPECT_EQ(ids.size(), c.active == "4" ? 3u : 2u);
    EXPECT_EQ(a.json()["Type"]["ID"], 0);
  }
  // The custom set holds the enclosure's own zones, hosts named by connector.
  Zoning({{"status", "ENABLED"}, {"config", {{"SAS Connector 1", "10-19"}, {"SAS Connector 2", "20-29"}}}});
  Answer custom = Get("abc-A/ZoneSets/4/");
  ASSERT_EQ(custom.status, 200) << custom.body;
  EXPECT_EQ(custom.json()["Active"], true);
  ASSERT_EQ(custom.json()["Zones"].size(), 2u) << custom.body;
  // Media IDs run one above the slot numbers: the range "10-19" starts at slot 10, which is media
  // "11".
  EXPECT_EQ(custom.json()["Zones"][0]["Media"][0], "11") << "slots 10 to 19 of host 0";

  Zoning({{"status", "ENABLED"}, {"config", {{"SAS Connector 1", "0-16"}}}},
         {{"Oem", {{"TMQ", {{"#Storage.Zoning", {{"ImageURI", "https://h/z"}}}}}}}});
  Answer file = Get("abc-A/ZoneSets/");
  // The same zoning gave type 0 in the first case above. Only the zoning action with its ImageURI
  // is new here, so the action decides the type.
  EXPECT_EQ(file.json()["Type"]["ID"], 1);
  EXPECT_EQ(file.json()["Type"]["Name"], "Custom File Configuration");
  Answer one = Get("abc-A/ZoneSets/1/");
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(one.json()["ID"], "1");
  Answer seven = Get("abc-A/ZoneSets/7/");
  EXPECT_EQ(seven.status, 404);
  EXPECT_EQ(seven.json()["Response"]["Message"], "No ZoneSets found.");

  // An Oem block from another maker has no zoning state to read. That is answered as a bad
  // upstream document, not as disabled zoning.
  enc_.Documents({{kStorage, {{"Status", {{"Oem", {{"Maker", Json::object()}}}}}}}});
  EXPECT_EQ(Get("abc-A/ZoneSets/").status, 502);
}

// Keys in `extra` win over the Id and Name set here, because update overwrites what is already
// there.
Json Drive(const std::string& id, Json extra) {
  Json d = {{"Id", id}, {"Name", "Disk " + id}};
  d.update(extra);
  return d;
}

TEST_F(StorageSections, DrivesInOneBatch) {
  const std::string drives = kStorage + "/Drives/";
  const Json ok = {{"Health", "OK"}, {"State", "Enabled"}};
  const Json ids = Json::array({{{"DurableName", "5000C5000000000A"}}});
  // Drive 7 is served but not listed, so it must stay out of the three members and out of the
  // total capacity.
  enc_.Documents({{kStorage, {{"Drives", Json::array({1, 2, 3})}}},
                  {drives + "7", Drive("7", {{"CapacityBytes", 4000}, {"Status", ok}, {"Identifiers", ids}})}});
  // Drive 3 answers first, then 1, then 2.
  enc_.Faults({{drives + "1",
                {{"status", 200},
                 {"delay", 0.3},
                 {"json", Drive("1", {{"CapacityBytes", 1.2e12},
                                      {"Protocol", "SAS"},
                                      {"Status", {{"Health", "OK"}, {"State", "Absent"}}},
                                      {"Identifiers", ids}})}}},
               {drives + "2",
                {{"status", 200},
                 {"delay", 0.6},
                 {"json", Drive("2", {{"CapacityBytes", "1000000"},
                                      {"MediaType", "SSD"},
                                      {"IndicatorLED", "Blinking"},
                                      {"Status", {{"Health", "Warning"}, {"State", "Enabled"}}},
                                      {"Identifiers", ids}})}}},
               {drives + "3", {{"status", 200}, {"json", Drive("3", {{"Status", {{"State", "Absent"}}}})}}}});
  Json d = Get("abc-A/Full/").json();
  Json m = d["Media"]["Members"];
  ASSERT_EQ(m.size(), 3u) << d["Media"].dump();
  // Members keep the order of the list although the replies come in the order 3, 1, 2. Appending
  // each drive as it arrives would break this.
  EXPECT_EQ(m[0]["ID"], "1");
  EXPECT_EQ(m[1]["ID"], "2");
  EXPECT_EQ(m[2]["ID"], "3");
  EXPECT_EQ(m[0]["Capacity"], 1200000000000);
  // Drive 1 gives 1.2e12 as a floating-point number and drive 2 gives "1000000" as text; both
  // count, so 1200000000000 + 1000000 = 1200001000000. Drive 3 has no capacity and adds nothing.
  EXPECT_EQ(d["TotalCapacity"], 1200001000000);
  EXPECT_EQ(m[0]["DiskType"]["ID"], 1);
  EXPECT_EQ(m[0]["Protocol"]["ID"], 65536);
  // The drive reports Health "OK", but its state is Absent and that overrides the health code.
  EXPECT_EQ(m[0]["Status"]["Health"][0]["ID"], 65536);
  EXPECT_EQ(m[0]["Status"]["State"]["ID"], 65543);
  EXPECT_EQ(m[0]["PowerState"]["ID"], 6);
  EXPECT_EQ(m[0]["Status"]["Details"], Json::array({"Absent"}));
  EXPECT_EQ(m[0]["DurableName"], "5000C5000000000A");
  EXPECT_FALSE(m[0].contains("IndicatorLED"));
  EXPECT_EQ(m[0]["Associations"]["Device"], Json::array({"abc"}));
  EXPECT_EQ(m[0]["Sensors"], DeviceURL() + "Sensors/?Media=1/&IPAddress=" + enc_.address() + "/");
  EXPECT_EQ(m[1]["DiskType"]["ID"], 3);
  EXPECT_EQ(m[1]["IndicatorLED"]["ID"], 2);
  EXPECT_EQ(m[2]["IndicatorLED"]["ID"], 4) << "the short form's LED is off when not given";
  EXPECT_FALSE(m[2].contains("Capacity"));
  // Only the warning of drive 2 reaches the enclosure's own details; the two absent drives add no
  // line.
  EXPECT_EQ(d["Status"]["Details"], Json::array({"Drive 2: Warning Status"}));

  // The path list checked below must hold the fetches of the next read alone, so the enclosure is
  // reset and its healthy documents are loaded again.
  enc_.Reset();
  enc_.Documents(Healthy());
  enc_.Documents({{kStorage, {{"Drives", Json::array({1})}}},
                  {drives + "7", Drive("7", {{"CapacityBytes", 4000}, {"Status", ok}, {"Identifiers", ids}})}});
  // The storage document lists only drive 1, yet drive 7 is found: a single read goes straight to
  // the drive's own document and fetches no other drive.
  Answer seven = Get("abc-A/Media/7/");
  ASSERT_EQ(seven.status, 200) << seven.body;
  EXPECT_EQ(seven.json()["ID"], "7");
  std::vector<std::string> fetched;
  for (const auto& p : enc_.Paths())
    if (p.starts_with(drives)) fetched.push_back(p);
  EXPECT_EQ(fetched, std::vector<std::string>{drives + "7"});

  // "%2F" is an encoded slash, so the ID decodes to "../1". No path below the drives may be
  // requested for it; the status of the answer is left open.
  enc_.Reset();
  enc_.Documents(Healthy());
  (void)Get("abc-A/Media/..%2F1/");
  for (const auto& p : enc_.Paths()) EXPECT_FALSE(p.starts_with(drives)) << p;
}

TEST_F(StorageSections, ConnectorsAndExpanders) {
  // `cable` is a Json so that a port can carry a boolean, a text or, for null, no IsCableConnected
  // key at all.
  auto port = [](const char* id, Json cable) {
    Json p = {{"Id", id}, {"Name", std::string("Port ") + id}};
    if (!cable.is_null()) p["IsCableConnected"] = cable;
    return p;
  };
  Json system;
  // The library turns a brace list into an object only when each element is a pair starting with a
  // string. These elements are objects, so the result is an array.
  system["Oem"]["TMQ"]["SASHostPorts"] = {port("C1", true), port("C2", "true"), port("C3", false), port("C4", Json())};
  system["Oem"]["TMQ"]["SASExpanders"] = {
      {{"Id", "E1"}, {"FirmwareVersion", "1.2"}, {"Identifiers", {{"DurableName", "50050CC"}}},
       {"Status", {{"Health", "OK"}, {"State", "StandbyOffline"}}}},
      {{"Id", "E2"}, {"Identifiers", Json::object()}, {"Status", {{"Health", "OK"}, {"State", "Absent"}}}}};
  enc_.Documents({{kSystem, system}});

  Json c = Get("abc-A/Connectors/").json()["Members"];
  ASSERT_EQ(c.size(), 4u);
  // C1 has the boolean true and C2 the text "true"; both must read as connected.
  for (int i : {0, 1}) {
    EXPECT_EQ(c[i]["CablePresent"], true);
    EXPECT_EQ(c[i]["Status"]["State"]["ID"], 16);
    EXPECT_EQ(c[i]["Status"]["Health"][0]["ID"], 5);
  }
  EXPECT_EQ(c[2]["CablePresent"], false);
  // An unplugged connector gets the same state and health codes as the absent drive in the batch
  // test.
  EXPECT_EQ(c[2]["Status"]["State"]["ID"], 65543);
  EXPECT_EQ(c[2]["Status"]["Health"][0]["ID"], 65536);
  // A port that says nothing about its cable is neither connected nor unplugged: the field is left
  // out and the state is 0.
  EXPECT_FALSE(c[3].contains("CablePresent"));
  EXPECT_EQ(c[3]["Status"]["State"]["ID"], 0);
  Answer one = Get("abc-A/Connectors/C1/");
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(one.json()["Controllers"], DeviceURL() + "Controllers/?Connectors=C1/&IPAddress=" + enc_.address() + "/");

  Json e = Get("abc-A/Expanders/").json()["Members"];
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0]["Status"]["Health"][0]["ID"], 0);
  EXPECT_EQ(e[0]["Status"]["State"]["ID"], 1);
  // The state's original word is kept in the details, next to the numeric code.
  EXPECT_EQ(e[0]["Status"]["Details"], Json::array({"StandbyOffline"}));
  EXPECT_EQ(e[0]["DurableName"], "50050CC");
  EXPECT_EQ(e[0]["Version"], "1.2");
  EXPECT_EQ(e[1]["Status"]["Health"][0]["ID"], 65536);
  // An empty Identifiers object is accepted, and the missing name shows as this literal text.
  EXPECT_EQ(e[1]["DurableName"], "<nil>");

  // Expanders carry Identifiers as an object, drives as an array. The array form here fails the
  // whole list, not just the one expander.
  system["Oem"]["TMQ"]["SASExpanders"][0]["Identifiers"] = Json::array({{{"DurableName", "x"}}});
  enc_.Documents({{kSystem, system}});
  EXPECT_EQ(Get("abc-A/Expanders/").status, 502);
  // Without the vendor block: no members, no message.
  enc_.Documents({{kSystem, Json::object()}});
  Json d = Get("abc-A/Full/").json();
  EXPECT_FALSE(d["Connectors"].contains("Members"));
  EXPECT_EQ(d["Status"]["Details"], Json::array({"None"}));
}

}  // namespace
}  // namespace veltrane::redfish
