/*
 * Checks how New turns a request, a collection name and a list of source IDs into a Bases: unique
 * member IDs, links, selection by path and query, and route registration. Most tests go through
 * Build, which fixes the host and passes no handler, and read the outcome back with IDs; the route
 * test calls New itself because it needs a handler and the register flag. One test changes the
 * process-wide device type, which has to be put back before other tests run.
 */
#include "component/base/base.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "global/devicetype.h"
#include "libs/netx/httpx/route.h"
#include "libs/schema/passes.h"

namespace veltrane::component::base {
namespace {

std::vector<std::string> IDs(const Bases& b) {
  std::vector<std::string> out;
  for (const auto& m : b.Selected) out.push_back(*m->ID);
  return out;
}

std::shared_ptr<Bases> Build(const std::string& target, const std::string& relativeURI,
                             const std::vector<std::string>& ids, Associations associations = {}) {
  // Static, so the request outlives the call that returns the Bases; the next Build overwrites it.
  static http::Request r;
  r = http::Request::Make("GET", target);
  r.host = "10.0.0.5:8080";
  return New(r, relativeURI, ids, std::move(associations), nullptr, false);
}

TEST(Bases, UniqueMemberIDs) {
  struct Case {
    std::vector<std::string> source;
    std::string relativeURI;
    std::vector<std::string> ids;
  };
  // Equal IDs are counted from the second on, so three disks become disk, disk_002 and disk_003.
  // Uniqueness is judged after cleaning: "a b" and "a/b" both become a_b, and the second gets
  // _002. The collection's own name counts as taken, hence Jobs_002 for a first member called
  // Jobs.
  const Case cases[] = {
      {{"disk", "disk", "disk"}, "Drives", {"disk", "disk_002", "disk_003"}},
      {{"a b", "a/b", ""}, "Fans", {"a_b", "a_b_002", "_"}},
      {{"Jobs", "j1"}, "Jobs", {"Jobs_002", "j1"}},
  };
  for (const auto& c : cases) {
    auto b = Build("/Storage/Devices/D1/" + c.relativeURI + "/", c.relativeURI, c.source);
    EXPECT_EQ(IDs(*b), c.ids) << c.relativeURI;
    EXPECT_EQ(b->ids, c.ids);
  }
}

TEST(Bases, LinksStatusAndSchemas) {
  auto b = Build("/Storage/Devices/D1/Fans/", "Fans", {"fan1", "fan2"});
  EXPECT_EQ(*b->Self, "http://10.0.0.5:8080/Storage/Devices/D1/Fans/");
  EXPECT_EQ(b->ParentURLPath, "/Storage/Devices/D1/");
  ASSERT_EQ(b->Selected.size(), 2u);
  EXPECT_EQ(*b->Selected[1]->Self, "http://10.0.0.5:8080/Storage/Devices/D1/Fans/fan2/");
  EXPECT_EQ(b->Selected[1]->SourceIndex, 1);
  // The default head: state 0 "Unknown", health 5 "OK", no LED.
  auto member = b->Selected[0];
  schema::DataOrSchema(member, true);
  EXPECT_EQ(json::Marshal(*member),
            R"({"Self":"http://10.0.0.5:8080/Storage/Devices/D1/Fans/fan1/","ID":"fan1",)"
            R"("Status":{"State":{"ID":0,"Name":"Unknown"},"Health":[{"ID":5,"Name":"OK"}]}})");
  schema::Fill(*b);
  schema::Fill(*b->Selected[1]);
  auto doc = nlohmann::json::parse(json::Marshal(*b->Selected[1]));
  EXPECT_EQ(doc["SchemaDescription"], "Base instance.");
  EXPECT_EQ(doc["IDSchema"]["SchemaTitle"], "ID");
  auto head = nlohmann::json::parse(json::Marshal(*b));
  EXPECT_EQ(head["SchemaTitle"], "Bases.");
  EXPECT_EQ(head["SchemaType"], "[]object");
  EXPECT_EQ(head["SchemaAssociations"], nlohmann::json::parse(R"(["ID"])"));
}

TEST(Bases, SelectionByPathAndQuery) {
  // loose has no entry, and such a member passes the association filters below. A member with an
  // entry must carry the queried name and value, so ADAPTER=A1 drops fan2 and psu1 but keeps
  // loose.
  Associations assoc = {
      {"fan1", {{"Type", {"Fan"}}, {"Adapter", {"A1"}}}},
      {"fan2", {{"Type", {"Blower"}}}},
      {"psu1", {{"Type", {"Fan", "Power"}}}},
  };
  const std::vector<std::string> ids = {"fan1", "fan2", "psu1", "loose"};
  struct Case {
    std::string target;
    std::vector<std::string> kept;
  };
  // Repeated IDs add up while different names narrow each other: ID=fan2&Type=Fan leaves nothing,
  // as fan2 is a Blower. The result follows source order, not query order, so ID=psu1&ID=fan1
  // gives fan1 first. One matching value is enough, which is how psu1 passes type=Fan.
  const Case cases[] = {
      {"/Storage/Devices/D1/Fans/", {"fan1", "fan2", "psu1", "loose"}},
      {"/Storage/Devices/D1/Fans/?ID=psu1&ID=fan1", {"fan1", "psu1"}},
      {"/Storage/Devices/D1/Fans/?ID=", {}},
      {"/Storage/Devices/D1/Fans/fan2/", {"fan2"}},
      {"/Storage/Devices/D1/Fans/fan2/?ID=fan1", {"fan2"}},  // "ID" on a member path selects nothing
      {"/Storage/Devices/D1/Fans/?type=Fan", {"fan1", "psu1", "loose"}},
      {"/Storage/Devices/D1/Fans/?type=fan", {"loose"}},  // values compare exactly
      {"/Storage/Devices/D1/Fans/?ADAPTER=A1", {"fan1", "loose"}},
      {"/Storage/Devices/D1/Fans/?SlotNumber=3", {"fan1", "fan2", "psu1", "loose"}},
      {"/Storage/Devices/D1/Fans/?Colour=red", {"loose"}},
      {"/Storage/Devices/D1/Fans/?ID=fan2&Type=Fan", {}},
      {"/Storage/Devices/D1/Fans/?ID=fan1&Type=Fan", {"fan1"}},
  };
  for (const auto& c : cases) {
    auto b = Build(c.target, "Fans", ids, assoc);
    EXPECT_EQ(IDs(*b), c.kept) << c.target;
  }
  auto kept = Build("/Storage/Devices/D1/Fans/?Type=Power", "Fans", ids, assoc);
  ASSERT_EQ(kept->Selected.size(), 2u);
  EXPECT_EQ(kept->Selected[0]->SourceIndex, 2);  // psu1 keeps its source position
  EXPECT_EQ(kept->Selected[1]->SourceIndex, 3);
  EXPECT_EQ(kept->ids, ids);  // selection does not shorten the ID list
  schema::Fill(*kept);
  auto head = nlohmann::json::parse(json::Marshal(*kept));
  // The names come sorted and from the whole association table: Adapter is listed although only
  // fan1 has it and fan1 was filtered out.
  EXPECT_EQ(head["SchemaAssociations"], nlohmann::json::parse(R"(["Adapter","ID","Type"])"));
}

TEST(Bases, MemberPathKeepsEveryMemberOnTheStorageTree) {
  // The checks below are EXPECT, not ASSERT, so a failed one does not return early and the device
  // type is still restored.
  auto saved = global::DeviceType;
  global::DeviceType = global::DeviceSaranthStorageBladeN;
  EXPECT_EQ(IDs(*Build("/Storage/Devices/abc/Fans/fan1/", "Fans", {"fan1", "fan2"})),
            (std::vector<std::string>{"fan1", "fan2"}));
  global::DeviceType = global::DeviceTIRNN;
  EXPECT_EQ(IDs(*Build("/Storage/Devices/abc/Fans/fan1/?IPAddress=10.1.1.1", "Fans", {"fan1", "fan2"})),
            (std::vector<std::string>{"fan1", "fan2"}));
  // Outside the storage tree the same device type still narrows to the member in the path.
  EXPECT_EQ(IDs(*Build("/Compute/Devices/abc/Fans/fan1/", "Fans", {"fan1", "fan2"})),
            (std::vector<std::string>{"fan1"}));
  global::DeviceType = saved;
}

TEST(Bases, RoutesFollowTheRequestPathOnly) {
  netx::httpx::Handler h = [](http::ResponseWriter&, http::Request&) {};
  auto build = [&](const std::string& target) {
    http::Request r = http::Request::Make("GET", target);
    r.host = "localhost";
    New(r, "Widgets", {"w1"}, {}, h, true);
  };
  build("/Test/Devices/T1/Widgets/w1/");
  EXPECT_TRUE(netx::httpx::RouteRegistered("/Test/Devices/T1/Widgets/"));
  EXPECT_TRUE(netx::httpx::RouteRegistered("/test/devices/t1/widgets/"));

  // Repeats, queries and paths that do not name the collection in its own
  // case add nothing.
  size_t before = netx::httpx::RegisteredRouteCount();
  build("/Test/Devices/T1/Widgets/?x=1");
  build("/Test/Devices/T1/Widgets/?x=2");
  // Lower-case widgets does not match Widgets, and the next target has the name only in its query.
  build("/test/devices/t2/widgets/?x=3");
  build("/Test/Devices/T3/?q=Widgets");
  EXPECT_EQ(netx::httpx::RegisteredRouteCount(), before);

  // Without a handler or without the flag nothing is registered either.
  http::Request r = http::Request::Make("GET", "/Test/Devices/T4/Widgets/");
  New(r, "Widgets", {"w1"}, {}, nullptr, true);
  New(r, "Widgets", {"w1"}, {}, h, false);
  EXPECT_FALSE(netx::httpx::RouteRegistered("/Test/Devices/T4/Widgets/"));
}

}  // namespace
}  // namespace veltrane::component::base
