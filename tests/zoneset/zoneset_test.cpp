/*
 * Checks how zone sets are built, read from an enclosure and presented. Fixed sets come from
 * tables chosen by model and enclosure ID and are compared with golden files; custom sets are
 * computed from "Host n : a-b" lines. The readout tests put fake sg tools in the way, so
 * getZoneSetConfigurationInfo runs its two commands, parses a canned reply and marks the set in
 * force. The last group builds collections with New and checks members, links and documentation
 * without running the handler.
 */
#include "zoneset/zoneset.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "libs/logx/log.h"
#include "support/faketools.h"
#include "support/paths.h"
#include "support/tempdir.h"

namespace veltrane::zoneset {
namespace zoneset_test {
namespace {

using Json = nlohmann::json;
const std::string kFixtures = std::string(VELTRANE_SOURCE_DIR) + "/tests/fixtures/zoneset/";
// Requests carry a host without a port, and links are expected with ":80" added.
const std::string kHost = "http://192.0.2.1:80";

http::Request request(const std::string& method, const std::string& target) {
  auto r = http::Request::Make(method, target);
  r.host = "192.0.2.1";
  return r;
}

// Goes through the real serializer and back, so the golden comparison covers names and values as
// written. Parsed objects compare without regard to key order.
Json listJSON(const std::vector<ZoneSetPtr>& sets) {
  Json out = Json::array();
  for (const auto& s : sets) out.push_back(Json::parse(json::MarshalData(*s)));
  return out;
}

Json golden(const std::string& name) { return Json::parse(testing::ReadFile(kFixtures + name)); }

// "ID:active" of each set, e.g. "0:0 1:1 2:0 3:0".
std::string actives(const std::vector<ZoneSetPtr>& sets) {
  // A set without an ID shows as "?" and a missing Active flag as 0, so neither can pass for a
  // proper set in the comparison.
  std::string out;
  for (const auto& s : sets) {
    if (!out.empty()) out += ' ';
    out += s->ID.value_or("?") + ":" + (s->Active.value_or(false) ? "1" : "0");
  }
  return out;
}

// The fixed sets, against the tables typed into golden files.
TEST(ZoneSetFixed, TablesMatchGoldenFiles) {
  EXPECT_EQ(listJSON(getZoneSets102("2", "E1")), golden("sets102_active2.json"));
  EXPECT_EQ(listJSON(getZoneSets60("1", "E60")), golden("sets60_active1.json"));
  EXPECT_EQ(listJSON(getZoneSets102("1", "E1-A")), golden("setsA_active1.json"));
  EXPECT_EQ(listJSON(getZoneSets102("3", "E1-B")), golden("setsB_active3.json"));

  // False is written like true.
  std::string data = json::MarshalData(*getZoneSets102("2", "E1")[0]);
  // Looks at the text itself: an omitted "Active" must not pass for one that is false.
  EXPECT_NE(data.find("\"Active\":false"), std::string::npos);
}

TEST(ZoneSetFixed, ChoiceOfTableAndActiveSet) {
  // The active ID is matched as a string, so "02" marks no set although "2" exists, and neither
  // does "4", which is no fixed set. An ID ending in a half has sets 0 and 1 only, so "3" marks
  // nothing there. Without an active ID there are no sets at all, unlike an unknown one, which
  // leaves the sets unmarked.
  struct Case {
    std::optional<std::string> active;
    std::string encID;
    bool sixty;
    std::string want;
  } cases[] = {
      {"2", "E1", false, "0:0 1:0 2:1 3:0"},
      {"4", "E1", false, "0:0 1:0 2:0 3:0"},
      {"02", "E1", false, "0:0 1:0 2:0 3:0"},
      {"1", "E1-A", false, "0:0 1:1"},
      {"3", "E1-B", false, "0:0 1:0"},
      {"0", "E1-A-B", false, "0:1 1:0"},
      {"1", "E60-A", true, "0:0 1:1 2:0 3:0"},  // a 60-slot enclosure has no halves
      {std::nullopt, "E1", false, ""},
      {std::nullopt, "E1", true, ""},
  };
  for (const auto& c : cases) {
    auto sets = c.sixty ? getZoneSets60(c.active, c.encID) : getZoneSets102(c.active, c.encID);
    EXPECT_EQ(actives(sets), c.want) << c.encID << " " << c.active.value_or("(none)");
  }
  // The A half: set 1 has the A connectors and 46 media without 7, 14, 21, 22, 46.
  auto a = getZoneSets102("1", "E1-A");
  const Zone& z = *a[1]->Zones[0];
  EXPECT_EQ(z.Connectors, (std::vector<std::string>{"A2", "A4", "A5", "A6"}));
  // The 46 media and the five absent ones make 51, half of the 102 slots.
  EXPECT_EQ(z.Media.size(), 46u);
  for (const char* gone : {"A7", "A14", "A21", "A22", "A46"})
    EXPECT_EQ(std::count(z.Media.begin(), z.Media.end(), gone), 0) << gone;
  EXPECT_EQ(a[1]->Associations["Device"], std::vector<std::string>{"E1-A"});
}

TEST(ZoneSetParse, RangesAndHostLines) {
  // The list is split at commas and each part is a number or a range. A range that runs backwards
  // adds nothing, text that is no number counts as 0, which is why "1 " with its blank gives 0,
  // and "2-4-9" uses its first two bounds.
  struct Case {
    std::string list;
    std::vector<int64_t> want;
  } cases[] = {
      {"3,5-7", {3, 5, 6, 7}},
      {"5-3", {}},
      {"0-2,1", {0, 1, 2, 1}},  // repeats stay
      {"x", {0}},
      {"1 ,2", {0, 2}},  // blanks are not removed
      {"2-4-9", {2, 3, 4}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseRange(c.list), c.want) << c.list;

  // Host number and slot list are separated by the first colon; anything after a second one is
  // dropped. A line without a colon or without a word after "Host" is not readable, yet the parts
  // that were found are still filled in, while "Host x" is readable with host 0.
  struct Line {
    std::string text;
    bool readable;
    int64_t host;
    std::string slots;
  } lines[] = {
      {"Host 2 : 0-16", true, 2, "0-16"},
      {"  Host   3:17-33 : extra", true, 3, "17-33"},
      {"Host x : 1", true, 0, "1"},
      {"Host: 1-2", false, 0, "1-2"},
      {"Host 1 0-16", false, 1, ""},
      {"", false, 0, ""},
  };
  for (const auto& l : lines) {
    // Starts as the opposite of the expected value, so the check fails if the function does not
    // set it.
    bool readable = !l.readable;
    HostSlot hs = ParseHostSlot(l.text, &readable);
    EXPECT_EQ(readable, l.readable) << l.text;
    EXPECT_EQ(hs.Host, l.host) << l.text;
    EXPECT_EQ(hs.Slot, l.slots) << l.text;
  }
}

TEST(ZoneSetCustom, ZonesFromHostLines) {
  // Overlapping lists make two zones; shared slots count once. Zones are
  // numbered in byte order of their lists ("17-33" before "5-9").
  auto zs = GenerateCustomZoneSet({"Host 0 : 5-9", "Host 1 : 17-33", "garbage", "Host 2 : 5-9", "Host 3 : 8-20"},
                                  "4", "E1");
  EXPECT_EQ(zs->ID, "4");
  EXPECT_EQ(zs->Active, true);
  EXPECT_EQ(zs->MaxNumZoneMembers, 29);  // 5..33: 8-20 overlaps both other lists
  ASSERT_EQ(zs->Zones.size(), 3u);
  EXPECT_EQ(zs->MaxNumZonesPerZoneSet, 3);
  EXPECT_EQ(zs->Zones[0]->Media.front(), "18");
  EXPECT_EQ(zs->Zones[1]->Media.front(), "6");
  EXPECT_EQ(zs->Zones[1]->Connectors, (std::vector<std::string>{"1", "3", "7", "9"}));
  EXPECT_EQ(zs->Zones[0]->Connectors, (std::vector<std::string>{"2", "8"}));
  EXPECT_EQ(zs->Zones[2]->Connectors, (std::vector<std::string>{"4", "10"}));
  EXPECT_EQ(zs->Zones[2]->Media.front(), "9");
}

// Runs the readout against fake tools. Serve() chooses the page sg_ses prints; Read() returns the
// sets and leaves what was logged in log_, replacing the text of the previous read.
class ZoneSetReadout : public ::testing::Test {
 protected:
  void SetUp() override { DoInit(logx::ExecSource{}); }
  void Serve(const std::string& reply) { tools_.Add("sg_ses", "cat '" + kFixtures + reply + "'"); }
  std::vector<ZoneSetPtr> Read(std::string_view model = "H4102-J", std::string_view encID = "E1") {
    testing::TempDir dir;
    logx::SetLogging(dir / "log.txt", "info", 20'000'000);
    auto sets = getZoneSetConfigurationInfo("/dev/sg7", model, encID);
    // Logging leaves the file before it is read and before the temporary directory is removed at
    // the end of this function.
    logx::SetLogging("", "info", 20'000'000);
    log_ = testing::ReadFile(dir / "log.txt");
    return sets;
  }
  testing::FakeTools tools_;
  std::string log_;
};

TEST_F(ZoneSetReadout, CommandsAndActiveSet) {
  tools_.Add("sg_senddiag", "");
  // Each reply must lead to the set named in it, whatever the model says about the size. A custom
  // configuration adds a set 4 behind the fixed ones, which makes it the third set of a half and
  // the fifth otherwise.
  struct Case {
    std::string reply, model, encID, want;
  } cases[] = {
      {"reply_disabled.txt", "H4102-J", "E1", "0:1 1:0 2:0 3:0"},
      {"reply_disabled.txt", "H4060-J", "E1", "0:1 1:0 2:0 3:0"},
      {"reply_disabled.txt", "H4102-J", "E1-A", "0:1 1:0"},
      {"reply_six_set1.txt", "H4102-J", "E1", "0:0 1:1 2:0 3:0"},
      {"reply_nine_set3.txt", "H4102-J", "E1", "0:0 1:0 2:0 3:1"},  // the seventh-last line is not read
      {"reply_three_set2.txt", "H4102-J", "E1", "0:0 1:0 2:1 3:0"},
      {"reply_sixty_set1.txt", "H4060-J", "E1", "0:0 1:1 2:0 3:0"},
      {"reply_sixty_set1.txt", "H4102-J", "E1", "0:0 1:1 2:0 3:0"},  // the texts do not depend on the size
      {"reply_half_set1.txt", "H4102-J", "E1-B", "0:0 1:1"},
      {"reply_40_50.txt", "H4102-J", "E1", "0:0 1:0 2:0 3:0 4:1"},  // "40-50" is not "0-50"
      {"reply_custom.txt", "H4102-J", "E1-A", "0:0 1:0 4:1"},
  };
  for (const auto& c : cases) {
    Serve(c.reply);
    // The call list is compared as a whole below, so calls from the row before must not remain in
    // it.
    tools_.ClearCalls();
    auto sets = Read(c.model, c.encID);
    EXPECT_EQ(actives(sets), c.want) << c.reply << " " << c.model << " " << c.encID;
    // The order matters: the first command goes to the enclosure before the second one reads page
    // 0xec. Nothing else may be run.
    EXPECT_EQ(tools_.Calls(), (std::vector<std::string>{
                                  "sg_senddiag /dev/sg7 --pf --raw=EC,00,00,FF,00,00,00,00,7A,6F,6E,65,63,66,67",
                                  "sg_ses /dev/sg7 -rr -p0xec"}));
  }
  Serve("reply_sixty_set1.txt");
  // The list of active sets looks the same for both sizes; the description tells that the 60-slot
  // table was used.
  EXPECT_EQ(Read("H4060-J")[0]->Description, "Configuration 0");
}

// Checks the computed set in full. The two zones split the 102 slots without overlap, 41 + 61, so
// the member count equals the sum of both.
TEST_F(ZoneSetReadout, CustomConfiguration) {
  tools_.Add("sg_senddiag", "");
  Serve("reply_custom.txt");
  auto sets = Read();
  ASSERT_EQ(actives(sets), "0:0 1:0 2:0 3:0 4:1");
  const ZoneSet& c = *sets[4];
  EXPECT_EQ(c.Name, "Custom Zone Set");
  EXPECT_EQ(c.Description, "Custom ZoneSet Configuration");
  EXPECT_EQ(c.MaxNumZoneMembers, 102);
  EXPECT_EQ(c.MaxNumZonesPerZoneSet, 2);
  ASSERT_EQ(c.Zones.size(), 2u);
  std::vector<std::string> media1, media2;
  for (int s = 1; s <= 41; ++s) media1.push_back(std::to_string(s));
  for (int s = 42; s <= 102; ++s) media2.push_back(std::to_string(s));
  EXPECT_EQ(c.Zones[0]->ID, "1");
  EXPECT_EQ(c.Zones[0]->Connectors, (std::vector<std::string>{"1", "2", "7", "8"}));
  EXPECT_EQ(c.Zones[0]->Media, media1);
  EXPECT_EQ(c.Zones[0]->NumZoneMembers, 41);
  // Eight connectors come from four hosts: hosts 2 to 5 give 3 to 6 and, six higher, 9 to 12.
  EXPECT_EQ(c.Zones[1]->Connectors, (std::vector<std::string>{"3", "4", "5", "6", "9", "10", "11", "12"}));
  EXPECT_EQ(c.Zones[1]->Media, media2);
  EXPECT_EQ(c.Zones[1]->NumZoneMembers, 61);
}

// When the state cannot be read the sets are still listed, but none is marked active. In
// particular set 0 is not marked, since that would claim zoning is disabled.
TEST_F(ZoneSetReadout, UnknownZoningMarksNoSet) {
  // An empty page, a page without a host line, and a failed read (the first
  // command failing alone is only logged).
  tools_.Add("sg_senddiag", "");
  Serve("reply_empty.txt");
  EXPECT_EQ(actives(Read()), "0:0 1:0 2:0 3:0");
  EXPECT_NE(log_.find("Zone Set Warning : "), std::string::npos) << log_;

  // The line starts with "Host" but has neither a colon nor a slot list, so it does not count as a
  // host line.
  tools_.Add("sg_ses", "echo 'Zone configuration page'; echo 'Host zero'");
  EXPECT_EQ(actives(Read()), "0:0 1:0 2:0 3:0");

  // The output is a valid page for set 1, but the exit status is 2: a failed command's output must
  // not be used.
  tools_.Add("sg_ses", "cat '" + kFixtures + "reply_six_set1.txt'", 2);
  EXPECT_EQ(actives(Read()), "0:0 1:0 2:0 3:0");
  EXPECT_NE(log_.find("Zone Set Warning : exit status 2 : Could not get current Zone Set configuration"),
            std::string::npos)
      << log_;

  // Here the first command fails and the second works, so set 1 is still found and the failure is
  // merely logged.
  tools_.Add("sg_senddiag", "", 1);
  Serve("reply_six_set1.txt");
  EXPECT_EQ(actives(Read()), "0:0 1:1 2:0 3:0");
  EXPECT_NE(log_.find("Zone Set Warning : exit status 1"), std::string::npos) << log_;
}

// Uses no fake tools, so the failure comes from running the command on a handle that does not
// exist. The result must match that of a scripted failure.
TEST(ZoneSetReadoutRealTools, MissingHandle) {
  DoInit(logx::ExecSource{});
  testing::TempDir dir;
  logx::SetLogging(dir / "log.txt", "info", 20'000'000);
  auto sets = getZoneSetConfigurationInfo(dir / "no-such-sg", "H4102-J", "E1");
  logx::SetLogging("", "info", 20'000'000);
  EXPECT_EQ(actives(sets), "0:0 1:0 2:0 3:0");
  EXPECT_NE(testing::ReadFile(dir / "log.txt").find("Zone Set Warning : "), std::string::npos);
}

TEST(ZoneSetCollection, NewBuildsMembers) {
  auto r = request("GET", "/Storage/Devices/E1/ZoneSets/");
  auto zs = New(r, false, "2", "E1", "H4102-J", NewType(0), "", {});
  ASSERT_TRUE(zs);
  EXPECT_EQ(zs->Self, kHost + "/Storage/Devices/E1/ZoneSets/");
  ASSERT_EQ(zs->Members.size(), 4u);
  // A member's link is the collection's link with the member's ID and a slash added.
  EXPECT_EQ(zs->Members[2]->Self, kHost + "/Storage/Devices/E1/ZoneSets/2/");
  EXPECT_EQ(zs->Type->Name, "Fixed Configuration");

  Json doc = Json::parse(zs->toJSON(r, ""));
  std::vector<std::string> keys;
  for (auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"Members", "Self", "Type"}));  // nlohmann sorts
  std::string member = zs->DataJSON("");
  // Compared as text, because the parsed document above sorts its keys and would hide a change in
  // the order in which fields are written.
  EXPECT_NE(member.find("{\"Self\":\"" + kHost + "/Storage/Devices/E1/ZoneSets/0/\",\"Name\":\"Zone Set 0\",\"ID\":\"0\","
                        "\"Description\":\"Configuration 0 (No Zone Sets)\",\"Active\":false,"
                        "\"MaxNumZoneMembers\":102,\"MaxNumZonesPerZoneSet\":1,\"Associations\":"),
            std::string::npos)
      << member;
  EXPECT_EQ(doc["Type"], Json::parse(R"({"ID":0,"Name":"Fixed Configuration"})"));

  // No set in force: no collection. A zone set nobody has: Self and Type only.
  EXPECT_FALSE(New(r, false, std::nullopt, "E1", "", NewType(0), "", {}));
  auto r9 = request("GET", "/Storage/Devices/E1/ZoneSets/9/");
  // Asking for a set that does not exist still gives a collection, but without the "Members" key,
  // and Self names the collection and not the set.
  auto none = New(r9, false, "2", "E1", "", NewType(0), "9", {});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->toJSON(r9, "9"), R"({"Self":")" + kHost +
                                      R"(/Storage/Devices/E1/ZoneSets/","Type":{"ID":0,"Name":"Fixed Configuration"}})");
  // A type outside the table gives an object with an empty name, not a null pointer.
  EXPECT_EQ(NewType(5)->Name, "");

  // A model with "60": the 60-slot sets.
  auto sixty = New(r, false, "0", "E1", "X60Y", NewType(0), "", {});
  EXPECT_EQ(sixty->Members[0]->Description, "Configuration 0");
  EXPECT_EQ(sixty->Members[0]->MaxNumZoneMembers, 60);
}

TEST(ZoneSetCollection, CustomMemberOfAHalfAndOneZoneSet) {
  // Hosts 0 and 1 share a list and form one zone, host 2 forms the other, hence two zones below.
  std::vector<std::string> lines = {"Host 0 : 0-40", "Host 1 : 0-40", "Host 2 : 41-50"};
  auto r = request("GET", "/Storage/Devices/E1-A/ZoneSets/");
  auto all = New(r, false, "4", "E1-A", "", NewType(1), "", lines);
  ASSERT_EQ(all->Members.size(), 3u);
  // A half has two fixed sets, so the custom one sits at index 2 while its ID stays "4": position
  // and ID are not interchangeable.
  EXPECT_EQ(all->Members[2]->ID, "4");
  // POST appears because the type is 1; a type 0 collection takes no uploads.
  EXPECT_EQ(all->HTTPInformationSchema->AllowedMethods(), (std::vector<std::string>{"GET", "POST", "HEAD", "OPTIONS"}));

  auto r4 = request("GET", "/Storage/Devices/E1-A/ZoneSets/4/");
  auto one = New(r4, false, "4", "E1-A", "", NewType(1), "4", lines);
  // Naming a set reduces the collection to that one member, and toJSON with the same ID then
  // writes the member itself instead of a collection.
  ASSERT_EQ(one->Members.size(), 1u);
  Json doc = Json::parse(one->toJSON(r4, "4"));
  EXPECT_EQ(doc["Name"], "Custom Zone Set");
  EXPECT_EQ(doc["Self"], kHost + "/Storage/Devices/E1-A/ZoneSets/4/");
  EXPECT_EQ(doc["Zones"].size(), 2u);
  EXPECT_EQ(one->Members[0]->HTTPInformationSchema->AllowedMethods(),
            (std::vector<std::string>{"GET", "PUT", "HEAD", "OPTIONS"}));
}

TEST(ZoneSetCollection, ProxiedLinks) {
  auto r = request("GET", "/Storage/Devices/E1/ZoneSets/?IPAddress=192.0.2.7");
  auto zs = New(r, false, "1", "E1", "", NewType(0), "", {});
  ASSERT_TRUE(zs);
  // The query is carried into the links, so following one reaches the same enclosure. For a member
  // the ID goes into the path, before the query.
  EXPECT_EQ(zs->Self, kHost + "/Storage/Devices/E1/ZoneSets/?IPAddress=192.0.2.7");
  EXPECT_EQ(zs->Members[1]->Self, kHost + "/Storage/Devices/E1/ZoneSets/1/?IPAddress=192.0.2.7");
}

TEST(ZoneSetCollection, OptionsDocumentation) {
  struct Case {
    std::string target, documentation, compID;
    std::string wantTitle;  // "Title" of the schema form
  } cases[] = {
      {"/Storage/Devices/E1/ZoneSets/", "Schema", "", "ZoneSets"},
      {"/Storage/Devices/E1/ZoneSets/2/", "Schema", "2", "ZoneSet"},
      {"/Storage/Devices/E1/ZoneSets/2/?IPAddress=192.0.2.7", "Schema", "2", "ZoneSet"},
  };
  // The component ID decides whether the collection or one set is described. It is given to New
  // and again to toJSON, and both must agree.
  for (const auto& c : cases) {
    auto r = request("OPTIONS", c.target);
    r.header.Set("Documentation", c.documentation);
    auto zs = New(r, false, "2", "E1", "", NewType(1), c.compID, {});
    std::string body = zs->toJSON(r, c.compID);
    ASSERT_NE(body, "null") << c.target;
    Json doc = Json::parse(body);
    EXPECT_EQ(doc["Title"], c.wantTitle) << c.target;
    if (c.compID.empty()) {
      EXPECT_EQ(doc["Properties"]["Members"].size(), 1u) << body;  // the first member only
    }
  }
  // The collection's schema names its type and enumerates the type table.
  auto r = request("OPTIONS", "/Storage/Devices/E1/ZoneSets/");
  r.header.Set("Documentation", "Schema");
  auto zs = New(r, false, "2", "E1", "", NewType(1), "", {});
  Json doc = Json::parse(zs->toJSON(r, ""));
  EXPECT_EQ(doc["Type"], "[]object");
  // The enumerations come from the type table, so they list both types although this collection
  // has type 1.
  EXPECT_EQ(doc["Properties"]["Type"]["Properties"]["ID"]["Enum"], Json::parse("[0,1]"));
  EXPECT_EQ(doc["Properties"]["Type"]["Properties"]["Name"]["Enum"],
            Json::parse(R"(["Fixed Configuration","Custom File Configuration"])"));

  auto ri = request("OPTIONS", "/Storage/Devices/E1/ZoneSets/");
  ri.header.Set("Documentation", "Info");
  auto zi = New(ri, false, "2", "E1", "", NewType(1), "", {});
  std::string info = zi->toJSON(ri, "");
  // The "Info" form is plain text, so it is searched and not parsed.
  EXPECT_NE(info.find("Resource:    ZoneSets Collection"), std::string::npos) << info;
  EXPECT_NE(info.find("POST"), std::string::npos) << info;
}

}  // namespace
}  // namespace zoneset_test
}  // namespace veltrane::zoneset
