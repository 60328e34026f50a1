/*
 * Checks the JSON that schema::Document produces for Blade, Host, Path, Volume and IOStats
 * records. A record is filled in, wrapped by Documented and turned into parsed JSON, where a
 * documented field X has a companion object named XSchema holding its title, type and read-only
 * flag. The expectations then pin those companions and the titles at record level. The tests share
 * no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "libs/fabric/spdk/records.h"
#include "libs/schema/document.h"

namespace veltrane::fabric::spdk {
namespace records_test {
namespace {

// Takes the record by value, so the caller's copy stays as it was and decltype(record) is a plain
// type that make_shared can build. The output goes through a real parser, which throws on
// malformed JSON and so fails the test before any field is compared.
nlohmann::json Documented(auto record) {
  return nlohmann::json::parse(schema::Document(std::make_shared<decltype(record)>(std::move(record))).DataAndSchema());
}

TEST(StackRecordDocs, CompanionsComeFromTheFieldList) {
  // A data form carries no documentation.
  Blade plain = NewBlade();
  EXPECT_EQ(schema::Document(std::make_shared<Blade>(plain)).Data().find("Schema"), std::string::npos);

  Blade b = NewBlade();
  b.Self = "/Storage/Devices/B1/";
  auto blade = Documented(b);
  EXPECT_EQ(blade["SchemaDescription"], "Blade.");
  EXPECT_EQ(blade["SchemaType"], "object");
  EXPECT_EQ(blade["SelfSchema"]["SchemaDescription"],
            "Self link to this Blade. Model correspondence:{ IETF | RFC3986 | URI, IETF | RFC5988 | Web Linking }");
  // Compared as a whole parsed object, so key order and spacing do not matter but an additional or
  // missing key fails the test.
  EXPECT_EQ(blade["ActiveQPairsSchema"],
            nlohmann::json::parse(R"({"SchemaDescription":"active q pairs","SchemaReadOnly":true,
                "SchemaTitle":"active q pairs","SchemaType":"int"})"));
  // operator[] on a non-const json inserts null for a missing key, and null is not equal to false.
  // A lost companion therefore fails here just as a wrong flag does.
  EXPECT_EQ(blade["DescriptionSchema"]["SchemaReadOnly"], false);
  EXPECT_EQ(blade["IdentifyLedSchema"]["SchemaReadOnly"], false);
  EXPECT_EQ(blade["SerialNumberSchema"]["SchemaReadOnly"], true);
  // Asked with contains, because an earlier blade["SlotNumberSchema"] would itself have created
  // the key. The value below is still present without a companion; it comes from NewBlade, as the
  // test sets nothing but Self.
  EXPECT_FALSE(blade.contains("SlotNumberSchema"));
  EXPECT_EQ(blade["SlotNumber"], 255);

  Host h;
  h.Name = "h1";
  h.UUID = "u1";
  auto host = Documented(h);
  EXPECT_EQ(host["SchemaTitle"], "Host.");
  EXPECT_EQ(host["NameSchema"]["SchemaReadOnly"], false);
  EXPECT_EQ(host["UUIDSchema"]["SchemaReadOnly"], true);
  EXPECT_EQ(host["UUIDSchema"]["SchemaTitle"], "uuid");

  Path p;
  p.HostUUID = "h";
  p.UUID = "hv";
  auto path = Documented(p);
  EXPECT_EQ(path["SchemaDescription"], "Path.");
  EXPECT_EQ(path["HostUUIDSchema"]["SchemaTitle"], "Host uuid.");
  EXPECT_EQ(path["HostUUIDSchema"]["SchemaReadOnly"], false);
  EXPECT_EQ(path["UUIDSchema"]["SchemaReadOnly"], true);
}

TEST(StackRecordDocs, VolumeAndItsStateEnumerations) {
  Volume in;
  in.Name = "v1";
  in.Capacity = 1 << 20;
  // False on purpose: the companion checked below has to appear for a false value too.
  in.AllowAnyHost = false;
  in.ConnectionIPs = {"10.0.0.1"};
  in.State = NewVolumeState(4);
  auto vol = Documented(NewVolume(&in));
  EXPECT_FALSE(vol.contains("SchemaDescription"));  // a volume has no schema of its own
  EXPECT_EQ(vol["AllowAnyHostSchema"]["SchemaType"], "bool");
  EXPECT_EQ(vol["AllowAnyHostSchema"]["SchemaReadOnly"], false);
  EXPECT_EQ(vol["CapacitySchema"]["SchemaReadOnly"], true);
  EXPECT_EQ(vol["ConnectionIPsSchema"]["SchemaType"], "[]string");
  EXPECT_EQ(vol["NameSchema"]["SchemaDescription"],
            "The user-defined name of this Volume. Model correspondence:{ DMTF | CIM | ManagedSystemElement.Name }");
  EXPECT_EQ(vol["State"]["Name"], "Write protected");
  EXPECT_EQ(vol["State"]["SchemaTitle"], "Volume state.");
  // The two enumerations run in parallel: state 4 is the last ID, and the last name is the "Write
  // protected" expected above.
  EXPECT_EQ(vol["State"]["IDSchema"]["SchemaEnum"], nlohmann::json::parse("[0,1,2,3,4]"));
  EXPECT_EQ(vol["State"]["NameSchema"]["SchemaEnum"],
            nlohmann::json::parse(R"(["Unknown","Uninitialized","OK","Inoperative","Write protected"])"));
}

TEST(StackRecordDocs, IOStatsListSitsAtTheTopLevel) {
  IOStats s;
  s.Stats.push_back(IOStat{});
  s.Stats[0].Name = "nvme0n1";
  s.Stats[0].BytesRead = 7;
  // The list is a plain member under its own key, and its entry shows just the two fields set
  // above.
  EXPECT_EQ(json::Marshal(s), R"({"IOStats":[{"BytesRead":7,"Name":"nvme0n1"}]})");
  auto doc = Documented(s);
  EXPECT_EQ(doc["IOStatsSchema"]["SchemaType"], "[]object");
  EXPECT_EQ(doc["IOStats"][0]["BytesReadSchema"]["SchemaTitle"], "BytesRead");
}

}  // namespace
}  // namespace records_test
}  // namespace veltrane::fabric::spdk
