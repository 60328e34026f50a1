/*
 * Runs the analytic code against a fake search engine or a temporary file and checks retrieval,
 * report associations, saving, loading and factory reset. Small builders make the stream, report
 * and analytic documents; Engine seeds them into three indices and installs its connection as the
 * global one, which the code under test then uses. Tests provoke failures with Fault, then look at
 * the requests sent or the documents left in the store. The connection and the analytics file path
 * are global state, so an Engine must exist before the calls that need it, and these tests cannot
 * run side by side in one process.
 */
#include "analytic/analytic.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "global/context.h"
#include "global/escredentials.h"
#include "global/paths.h"
#include "libs/es/fake_engine.h"
#include "support/tempdir.h"

namespace veltrane::analytic {
namespace {

using nlohmann::json;

// The window every retrieval below asks for.
constexpr const char* kStart = "2024-07-01T08:00:00Z";
constexpr const char* kEnd = "2024-07-01T09:00:00Z";

// Only the health ID follows the argument; the state and both names are fixed.
json Status(int health) {
  return {{"State", {{"ID", 16}, {"Name", "In service"}}}, {"Health", json::array({{{"ID", health}, {"Name", "OK"}}})}};
}

// Carries Status and IndicatorLED besides the speed fields, so that the CurrentSpeed test can show
// that fields not asked for stay out of an entry.
json Fan(const std::string& id, int speed) {
  return {{"ID", id},
          {"Name", "Fan " + id},
          {"Status", Status(5)},
          {"CurrentSpeed", speed},
          {"BaseUnits", {{"ID", 19}, {"Name", "RPM"}}},
          {"RateUnits", {{"ID", 0}, {"Name", "None"}}},
          {"UnitModifier", 0},
          {"IndicatorLED", nullptr}};
}

// A full inventory of enclosure `enc` stamped `at`.
json Inventory(const std::string& enc, const std::string& at, int speed, const char* type = "varnex-full") {
  // Fan2 turns at speed + 1, so an entry taken from the wrong fan shows by its number: for speed
  // 100, Fan1 has 100 and Fan2 has 101.
  return {{"@timestamp", at},
          {"DocumentType", type},
          {"ID", enc},
          {"Name", "Enclosure " + enc},
          {"SerialNumber", "SN-" + enc},
          {"Status", Status(5)},
          {"Memory", 1024},
          {"Fans", {{"Members", json::array({Fan("Fan1", speed), Fan("Fan2", speed + 1)})}}},
          {"Media", {{"Members", json::array({{{"ID", "D1"},
                                               {"Name", "Drive 1"},
                                               {"Capacity", 4000787030016},
                                               {"Manufacturer", "ACME"},
                                               {"SerialNumber", "Z1"}}})}}},
          {"Performance",
           {{"DiskStats", json::array({{{"DeviceID", "sda"}, {"UnixNano", 1719820800000000000}, {"SectorsRead", 7}},
                                       {{"DeviceID", "sdb"}, {"UnixNano", 1}, {"SectorsRead", 9}}})},
            {"IOStats", json::array({{{"Name", "nvme0"}, {"BytesRead", 1000000}}})}}}};
}

// A link passed twice gives two resources, which the mapping test needs to see duplicates kept.
json Report(const std::string& id, const std::vector<std::string>& selfs) {
  json res = json::array();
  for (const auto& s : selfs) res.push_back({{"Self", s}});
  return {{"ID", id}, {"ReportAttributes", json::object()}, {"Resources", res}};
}

std::string AnalyticLink(const std::string& id) {
  // Split at the slashes, this gives nine parts, the last one empty, with the ID as the eighth. A
  // link that stops at Analytics has only seven, so there is no ID to take from it.
  return "https://10.0.0.5:8443/Compute/Devices/D1/Analytics/" + id + "/";
}

// A fake engine seeded with the stream, the reports and the analytics
// index, made the service's connection for the test.
struct Engine {
  // Declared before the engine, so it is destroyed after it and the seed file's directory outlasts
  // the engine.
  testing::TempDir dir;
  std::unique_ptr<es::FakeEngine> fake;
  explicit Engine(const json& stream, const json& reports = json::object(), const json& analytics = json::object()) {
    // The output stream is a temporary: the file is flushed and closed when this statement ends,
    // before the engine is given its path on the next one.
    std::ofstream(dir / "seed.json") << json{
        {"indices", {{"metric-collection", stream}, {"tirn-reports", reports}, {"tirn-analytics", analytics}}},
        {"aliases",
         {{"metric-collection-alias", "metric-collection"},
          {"tirn-reports-alias", "tirn-reports"},
          {"tirn-analytics-alias", "tirn-analytics"}}}}
                                            .dump();
    fake = std::make_unique<es::FakeEngine>(std::vector<std::string>{"--data", dir / "seed.json"});
    global::Elastic = fake->conn;
  }
  // Clearing the global keeps a later test from using the connection of an engine that is gone.
  ~Engine() { global::Elastic.reset(); }
  // The document requests since the last call (the index checks left out).
  std::vector<std::string> DocRequests() {
    std::vector<std::string> out = fake->Requests();
    std::erase_if(out, [](const std::string& r) { return r.starts_with("HEAD "); });
    return out;
  }
  // Takes the name of the index itself, while the requests the tests expect go through the alias,
  // such as tirn-analytics here and tirn-analytics-alias there.
  json Docs(const std::string& index) { return fake->Call("GET", "/_fake/state")["documents"][index]; }
};

Analytic Question(const std::string& component, const std::string& componentID, const std::string& attribute,
                  const std::string& enclosure = "E1") {
  Analytic a;
  a.AnalyticAttributes = std::make_shared<analytic::AnalyticAttributes>();
  a.AnalyticAttributes->TargetEnclosureID = enclosure;
  a.AnalyticAttributes->TargetComponent = component;
  // An empty ID leaves the field unset instead of storing an empty string; the Enclosure cases,
  // which name no member, depend on this.
  if (!componentID.empty()) a.AnalyticAttributes->TargetComponentID = componentID;
  a.AnalyticAttributes->TargetAttribute = attribute;
  a.AnalyticAttributes->StartTimestamp = kStart;
  a.AnalyticAttributes->EndTimestamp = kEnd;
  return a;
}

// Parsing loses key order and number format, so tests that care about those compare the text
// itself.
std::vector<json> Entries(const Analytic& a) {
  std::vector<json> out;
  for (const auto& o : a.AnalyticInformation) out.push_back(json::parse(o.text));
  return out;
}

// The default nlohmann object keeps its keys sorted, so the names come in byte order whatever
// order the text had. Expected lists must be written in that order too.
std::vector<std::string> Keys(const json& o) {
  std::vector<std::string> out;
  for (const auto& [k, v] : o.items()) out.push_back(k);
  return out;
}

TEST(AnalyticTables, PairsTypesAndComponentNames) {
  struct Case {
    const char* component;
    const char* attribute;
    const char* refusal;  // "" = allowed
  };
  for (const Case& c : std::vector<Case>{
           {"Media", "Memory",
            "Invalid TargetComponent and TargetAttribute combination, Media can be combined with either Health, "
            "TotalCapacity or PowerState"},
           {"Enclosure", "Memory", ""},
           {"Performance", "Health",
            "Invalid TargetComponent and TargetAttribute combination, Performance can be combined with either "
            "DiskStats or IOStats"},
           {"Fans", "CurrentSpeed", ""},
           {"Volumes", "Speed",
            "Invalid TargetComponent and TargetAttribute combination, Volumes can be combined with either Health or "
            "RemainingCapacity"},
           {"fans", "Health", ""},  // not a component: the handler refuses it before
       }) {
    // Success is turned into an empty string so that one comparison covers both outcomes: Volumes
    // with Speed must give its exact message, Enclosure with Memory none.
    Error err = validateTargetComponentAttributeCombination(c.component, c.attribute);
    EXPECT_EQ(err ? err.Message() : "", c.refusal) << c.component << " " << c.attribute;
  }
  EXPECT_TRUE(IsTargetComponent("Fans"));
  // Component names are matched with their letter case, unlike the keys of search answers further
  // down.
  EXPECT_FALSE(IsTargetComponent("fans"));
  EXPECT_TRUE(IsTargetAttribute("RemainingCapacity"));

  // A number outside the known types is no error but gives the zero value: 5 comes back as ID 0
  // with an empty name, while 4 still has one.
  for (int n : {0, 5, -1}) {
    AnalyticType t = NewType(n);
    EXPECT_EQ(t.ID, 0) << n;
    EXPECT_EQ(t.Name, "") << n;
  }
  EXPECT_EQ(NewType(4).Name, "Prescriptive Data Analytics");
  EXPECT_EQ(json::parse(veltrane::json::Marshal(NewType(1))), json::parse(R"({"ID":1,"Name":"Descriptive Data Analytics"})"));
}

// Stream documents of E1 at the window's start, inside it, at its end and
// before it; one of another enclosure; a system-query document.
json Stream() {
  // For E1 and the window only a and b qualify: c lies exactly on the excluded end, d is one
  // second early, e belongs to E2 and f has no enclosure ID. The two that match differ in
  // DocumentType, so both kinds must be accepted.
  return {{"a", Inventory("E1", "2024-07-01T08:00:00Z", 100)},
          {"b", Inventory("E1", "2024-07-01T08:30:00.5Z", 200, "redfish-full")},
          {"c", Inventory("E1", "2024-07-01T09:00:00Z", 300)},
          {"d", Inventory("E1", "2024-07-01T07:59:59Z", 400)},
          {"e", Inventory("E2", "2024-07-01T08:10:00Z", 500)},
          {"f", {{"@timestamp", "2024-07-01T08:20:00Z"}, {"DocumentType", "system-query"}, {"Members", json::array()}}}};
}

TEST(AnalyticRetrieval, FanSpeedOfOneFanInTheWindow) {
  Engine engine(Stream());
  Analytic a = Question("Fans", "Fan1", "CurrentSpeed");
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means the call succeeded.
  // The result itself is left in a.AnalyticInformation.
  ASSERT_FALSE(GetAnalyticDataFromES(a, {}));
  const auto got = Entries(a);
  ASSERT_EQ(got.size(), 2u);  // start included, end excluded, other enclosures and fans left out
  EXPECT_EQ(Keys(got[0]), (std::vector<std::string>{"BaseUnits", "CurrentSpeed", "ID", "Name", "RateUnits",
                                                    "Timestamp", "UnitModifier"}));
  EXPECT_EQ(got[0]["Timestamp"], "2024-07-01T08:00:00Z");
  EXPECT_EQ(got[0]["CurrentSpeed"], 100);
  EXPECT_EQ(got[0]["ID"], "Fan1");
  EXPECT_EQ(got[1]["Timestamp"], "2024-07-01T08:30:00.5Z");
  EXPECT_EQ(got[1]["CurrentSpeed"], 200);
  // Members written in byte order, values through double precision.
  EXPECT_EQ(a.AnalyticInformation[0].text,
            R"({"BaseUnits":{"ID":19,"Name":"RPM"},"CurrentSpeed":100,"ID":"Fan1","Name":"Fan Fan1",)"
            R"("RateUnits":{"ID":0,"Name":"None"},"Timestamp":"2024-07-01T08:00:00Z","UnitModifier":0})");

  // The search asked for: the nested fan by ID, its fields only.
  std::vector<std::string> bodies;
  // Besides returning the request lines, this call fills in their bodies. One request comes before
  // the first search, hence index 1 below.
  engine.fake->Requests(&bodies);
  const json first = json::parse(bodies[1]);
  // The clauses are read by position, the time range at 1 and the nested fan at 2, so reordering
  // them in the query breaks this test even if the search finds the same documents.
  const json& nested = first["query"]["bool"]["must"][2]["nested"];
  EXPECT_EQ(nested["path"], "Fans.Members");
  EXPECT_EQ(nested["inner_hits"]["size"], 500);
  EXPECT_EQ(nested["inner_hits"]["_source"]["includes"][0], "Fans.Members.ID");
  // The pair gte and lt makes the window half open, so two windows that meet at 09:00 would not
  // both count a document stamped with that time.
  EXPECT_EQ(first["query"]["bool"]["must"][1]["range"]["@timestamp"], json::parse(R"({"gte":")" + std::string(kStart) +
                                                                                    R"(","lt":")" + kEnd + R"("})"));
}

TEST(AnalyticRetrieval, ComponentsChooseTheirMemberAndFields) {
  Engine engine(Stream());
  struct Case {
    const char* component;
    const char* id;
    const char* attribute;
    std::vector<std::string> keys;  // of the first entry
    std::size_t entries;
  };
  // Performance members have no ID field: sdb is matched by DeviceID under DiskStats and nvme0 by
  // Name under IOStats. The last two rows differ on purpose: an attribute without fields still
  // gives one entry per document, but a fan that does not exist gives none.
  for (const Case& c : std::vector<Case>{
           {"Media", "D1", "TotalCapacity", {"Capacity", "ID", "Manufacturer", "SerialNumber", "Timestamp"}, 2},
           {"Enclosure", "", "Health", {"ID", "Name", "SerialNumber", "Status", "Timestamp"}, 2},
           {"Performance", "sdb", "DiskStats", {"DeviceID", "SectorsRead", "Timestamp", "UnixNano"}, 2},
           {"Performance", "nvme0", "IOStats", {"BytesRead", "Name", "Timestamp"}, 2},
           {"Enclosure", "", "Speed", {"Timestamp"}, 2},   // outside the rows: the time alone
           {"Fans", "Fan9", "Health", {}, 0},
       }) {
    Analytic a = Question(c.component, c.id, c.attribute);
    ASSERT_FALSE(GetAnalyticDataFromES(a, {})) << c.component << " " << c.attribute;
    const auto got = Entries(a);
    ASSERT_EQ(got.size(), c.entries) << c.component << " " << c.attribute;
    // The Fan9 row has no first entry to look at, so its check ends with the size.
    if (!got.empty()) {
      EXPECT_EQ(Keys(got[0]), c.keys) << c.component << " " << c.attribute;
    }
  }
  // 4000787030016 comes back as stored; UnixNano above 2^53 rounded.
  Analytic media = Question("Media", "D1", "TotalCapacity");
  ASSERT_FALSE(GetAnalyticDataFromES(media, {}));
  EXPECT_NE(media.AnalyticInformation[0].text.find(R"("Capacity":4000787030016)"), std::string::npos);
  Analytic disk = Question("Performance", "sda", "DiskStats");
  ASSERT_FALSE(GetAnalyticDataFromES(disk, {}));
  // Doubles of this size lie 256 apart and 1719820800000000000 is a multiple of 256, so it
  // survives unchanged. What the check pins down is that it is written in plain digits, without an
  // exponent.
  EXPECT_NE(disk.AnalyticInformation[0].text.find(R"("UnixNano":1719820800000000000)"), std::string::npos);
  Analytic io = Question("Performance", "nvme0", "IOStats");
  ASSERT_FALSE(GetAnalyticDataFromES(io, {}));
  // Likewise one million must not turn into 1e+06.
  EXPECT_NE(io.AnalyticInformation[0].text.find(R"("BytesRead":1000000)"), std::string::npos);
}

TEST(AnalyticRetrieval, UnknownComponentAndFailedSearchesAreErrors) {
  Engine engine(Stream());
  Analytic lower = Question("fans", "Fan1", "Health");
  Error err = GetAnalyticDataFromES(lower, {});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "Invalid Target Component");
  // The log also holds index checks, so an empty one means that not even such a check was made.
  EXPECT_TRUE(engine.fake->Requests().empty());  // nothing searched

  // A page that fails fails the retrieval and leaves the data as it was.
  Analytic a = Question("Fans", "Fan1", "CurrentSpeed");
  // This marker entry makes a cleared or partly refilled list visible after the failed call.
  a.AnalyticInformation = {{R"({"kept":1})"}};
  engine.fake->Fault({{"method", "POST"}, {"path", "/_search"}, {"status", 503}});
  EXPECT_TRUE(GetAnalyticDataFromES(a, {}));
  ASSERT_EQ(a.AnalyticInformation.size(), 1u);
  EXPECT_EQ(a.AnalyticInformation[0].text, R"({"kept":1})");

  // No search engine: nothing happens.
  global::Elastic.reset();
  // Without a connection the call reports success, so a caller cannot tell from the error alone
  // that nothing was retrieved.
  EXPECT_FALSE(GetAnalyticDataFromES(a, {}));
  EXPECT_EQ(a.AnalyticInformation.size(), 1u);
}

TEST(AnalyticRetrieval, PagesOfOtherShapesAreSkipped) {
  const std::vector<std::string_view> fields = {"ID", "Status"};
  std::vector<Observation> out;
  // The first four pages have no usable array of hits and add nothing, yet cause no error. On the
  // last page the bare 1 and the hit whose _source is an array are passed over, which leaves x and
  // y. With the flag false the fields are read from _source itself.
  ASSERT_FALSE(parseESResForAnalytics(
      {"not json", R"({"took":1})", R"({"hits":[]})", R"({"hits":{"hits":{}}})",
       R"({"hits":{"hits":[1,{"_source":[]},{"_source":{"@timestamp":"t","ID":"x","Status":null}},)"
       R"({"_source":{"@timestamp":"u","ID":"y"},"inner_hits":5}]}})"},
      fields, "Enclosure", "Health", false, out));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].text, R"({"ID":"x","Timestamp":"t"})");  // a null field is left out
  // A field absent from the document is dropped just like a null one.
  EXPECT_EQ(out[1].text, R"({"ID":"y","Timestamp":"u"})");
}

// Pages whose keys come in other letter case: the search answer's, the
// inner hits' and the documents'. Entries carry the fields' own names.
TEST(AnalyticRetrieval, KeysInAnyLetterCase) {
  std::vector<Observation> out;
  const std::vector<std::string_view> enclosure = {"ID", "Status"};
  // The output name comes from the field list, so id becomes ID and status becomes Status. Keys
  // inside a value, such as Health, are copied as they are.
  ASSERT_FALSE(parseESResForAnalytics(
      {R"({"HITS":{"Hits":[{"_Source":{"@TIMESTAMP":"t","id":"E1","status":{"Health":"OK"}}}]}})"}, enclosure,
      "Enclosure", "Health", false, out));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].text, R"({"ID":"E1","Status":{"Health":"OK"},"Timestamp":"t"})");

  // Emptied so that the size check below counts the second page alone.
  out.clear();
  const std::vector<std::string_view> fan = {"ID", "CurrentSpeed"};
  // With the flag true the fields come from the inner hit, while the timestamp is still taken from
  // the enclosing document, as the fan has none of its own.
  ASSERT_FALSE(parseESResForAnalytics(
      {R"({"hits":{"hits":[{"_source":{"@timestamp":"t"},)"
       R"("Inner_Hits":{"fans.members":{"HITS":{"hits":[{"_SOURCE":{"id":"Fan1","currentspeed":900}}]}}}}]}})"},
      fan, "Fans", "CurrentSpeed", true, out));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].text, R"({"CurrentSpeed":900,"ID":"Fan1","Timestamp":"t"})");
}

TEST(AnalyticReports, MappingCountsEveryLinkOfEveryReport) {
  // R links to A twice and to B once, so A maps to R, R and B to R. S has no link long enough to
  // hold an ID, and T, with a numeric ID and no resources, adds nothing but must not make the
  // mapping fail.
  json reports = {{"R", Report("R", {AnalyticLink("A"), AnalyticLink("A"), AnalyticLink("B")})},
                  {"S", Report("S", {"https://h/Compute/Devices/D1/Analytics", "x/y"})},  // seven parts or fewer
                  {"T", {{"ID", 7}, {"ReportAttributes", json::object()}}}};
  Engine engine(json::object(), reports);
  ReportsMapping m;
  ASSERT_FALSE(getAnalyticReportsMapping({}, m));
  EXPECT_EQ(m, (ReportsMapping{{"A", {"R", "R"}}, {"B", {"R"}}}));

  engine.fake->Fault({{"method", "POST"}, {"path", "/tirn-reports-alias/_search"}, {"status", 500}});
  EXPECT_TRUE(getAnalyticReportsMapping({}, m));
  // An empty object clears the fault set before, so the next one acts alone.
  engine.fake->Fault(json::object());
  // Status 200 with a body that is not JSON: the mapping has to fail on the parse as well as on a
  // bad status.
  engine.fake->Fault({{"method", "POST"}, {"path", "/tirn-reports-alias/_search"}, {"status", 200}, {"body", "<x"}});
  EXPECT_TRUE(getAnalyticReportsMapping({}, m));
}

// The stored association with the report named old must not survive a build, because NewAnalytics
// works the associations out again from the reports.
json StoredAnalytic(const std::string& id, const std::string& name) {
  return {{"ID", id},
          {"Name", name},
          {"Associations", {{"Reports", {"old"}}}},
          {"Type", {{"ID", 1}, {"Name", "Descriptive Data Analytics"}}},
          {"AnalyticAttributes", {{"TargetEnclosureID", "E1"}, {"TargetComponent", "Enclosure"}, {"TargetAttribute", "Health"}}}};
}

http::Request Get(const std::string& target) {
  http::Request r = http::Request::Make("GET", target, "");
  // The host given here reappears in the Self and Reports links that the collection builds.
  r.host = "10.0.0.5:8443";
  return r;
}

TEST(AnalyticCollection, AssociationsFollowTheReports) {
  json reports = {{"R", Report("R", {AnalyticLink("A"), AnalyticLink("A")})}};
  json stored = {{"B", StoredAnalytic("B", "b")}, {"A", StoredAnalytic("A", "a")}, {"C", StoredAnalytic("C", "c")}};
  Engine engine(json::object(), reports, stored);
  http::Request r = Get("/Compute/Devices/D1/Analytics/");
  AnalyticsPtr col = NewAnalytics(r, false);
  // The two errors are kept apart because a failed reports search still leaves the members loaded,
  // as the end of this test shows.
  ASSERT_FALSE(col->loadError);
  ASSERT_FALSE(col->mappingError);
  ASSERT_EQ(col->Members.size(), 3u);
  AnalyticPtr a = col->Find("A"), b = col->Find("B");
  ASSERT_TRUE(a && b);
  // With the mapping at hand each analytic lists itself under Analytics. Reports keeps duplicates,
  // so A has R twice; B, which no report names, gets no Reports key at all instead of an empty
  // list.
  EXPECT_EQ(a->Associations, (std::map<std::string, std::vector<std::string>>{{"Analytics", {"A"}}, {"Reports", {"R", "R"}}}));
  EXPECT_EQ(b->Associations, (std::map<std::string, std::vector<std::string>>{{"Analytics", {"B"}}}));
  EXPECT_EQ(b->Reports, "http://10.0.0.5:8443/Compute/Devices/D1/Reports/?Analytics=B");
  EXPECT_EQ(b->Self, "http://10.0.0.5:8443/Compute/Devices/D1/Analytics/B/");

  // The data answer lists the members by ID, without the maps.
  auto [body, err] = col->toJSON(r, "", true);
  ASSERT_FALSE(err);
  json doc = json::parse(body);
  EXPECT_FALSE(doc.contains("AnalyticMap"));
  ASSERT_EQ(doc["Members"].size(), 3u);
  EXPECT_EQ(doc["Members"][0]["ID"], "A");
  EXPECT_EQ(doc["Members"][2]["ID"], "C");

  // A member named in the path; a report's query keeps only what it names.
  http::Request one = Get("/Compute/Devices/D1/Analytics/C/");
  // The path narrows the collection while it is built, before toJSON is given an ID.
  col = NewAnalytics(one, false);
  ASSERT_EQ(col->Members.size(), 1u);
  EXPECT_EQ(json::parse(col->toJSON(one, "C", true).first)["Name"], "c");
  http::Request byReport = Get("/Compute/Devices/D1/Analytics/?Reports=R");
  col = NewAnalytics(byReport, false);
  // R names A twice, but A is listed once.
  ASSERT_EQ(col->Members.size(), 1u);
  EXPECT_EQ(col->Members[0]->ID, "A");

  // A reports search that fails: no associations, and the build says so.
  engine.fake->Fault({{"method", "POST"}, {"path", "/tirn-reports-alias/_search"}, {"status", 500}});
  col = NewAnalytics(r, false);
  EXPECT_TRUE(col->mappingError);
  ASSERT_EQ(col->Members.size(), 3u);
  // Not even the Analytics entry is set after a failed mapping, whereas B above, which merely had
  // no reports, still got one.
  for (const auto& m : col->Members) EXPECT_TRUE(m->Associations.empty());
}

TEST(AnalyticStore, SearchEngineSaveCreatesThenReplacesAndReportsFailures) {
  Engine engine(json::object());
  // NewAnalytic makes the ID itself, so the test reads it back to form the expected request paths.
  // The temporary made by Question lives until this statement ends, which keeps its attributes
  // valid during the call.
  auto [a, err] = NewAnalytic("a", "", 2, {{R"({"Timestamp":"t"})"}}, *Question("Fans", "Fan1", "Health").AnalyticAttributes);
  ASSERT_FALSE(err);
  const std::string id = *a->ID;
  EXPECT_EQ(id.size(), 36u);
  EXPECT_FALSE(a->AnalyticAttributes->StartTimestamp);  // the window is never copied
  Analytics col;
  // Saving works from Named and empties Members, which is why the second save below still finds
  // the analytic.
  col.Named[id] = a;
  col.Members = {a};
  // Throws away what was logged so far, so that the next DocRequests call shows only the requests
  // made by save.
  engine.fake->Requests();
  ASSERT_FALSE(col.save(true, {}));
  EXPECT_TRUE(col.Members.empty());
  // The GET decides which write follows. Nothing stored under the ID leads to _create, which
  // Elasticsearch refuses if the document exists by then; a stored one is replaced with a plain
  // PUT to _doc.
  EXPECT_EQ(engine.DocRequests(), (std::vector<std::string>{"GET /tirn-analytics-alias/_doc/" + id,
                                                               "PUT /tirn-analytics-alias/_create/" + id}));
  json stored = engine.Docs("tirn-analytics")[id];
  EXPECT_EQ(stored["Name"], "a");
  EXPECT_FALSE(stored.contains("AnalyticInformation"));

  a->Name = "b";
  // Data is set once more so that the replacing write is also shown to leave it out of the store.
  a->AnalyticInformation = {{R"({"Timestamp":"t"})"}};
  ASSERT_FALSE(col.save(true, {}));
  EXPECT_EQ(engine.DocRequests(), (std::vector<std::string>{"GET /tirn-analytics-alias/_doc/" + id,
                                                               "PUT /tirn-analytics-alias/_doc/" + id}));
  stored = engine.Docs("tirn-analytics")[id];
  EXPECT_EQ(stored["Name"], "b");
  EXPECT_FALSE(stored.contains("AnalyticInformation"));

  // Loaded back: the stored analytic, in the order of the store.
  auto [back, lerr] = load({});
  ASSERT_FALSE(lerr);
  ASSERT_EQ(back->Members.size(), 1u);
  EXPECT_EQ(back->Members[0]->Name, "b");

  // A refused write is returned; the other analytics are still written.
  auto [c, cerr] = NewAnalytic("c", "", 1, {}, {});
  ASSERT_FALSE(cerr);
  col.Named[*c->ID] = c;
  // Only the write of a is made to fail. The test does not know which generated ID comes first, so
  // c is sure to be stored only because save goes on after a failure.
  engine.fake->Fault({{"method", "PUT"}, {"path", "/tirn-analytics-alias/_doc/" + id}, {"status", 500}});
  Error serr = col.save(true, {});
  ASSERT_TRUE(serr);
  EXPECT_TRUE(engine.Docs("tirn-analytics").contains(*c->ID));

  // A load that fails is an error with an empty collection.
  engine.fake->Fault({{"method", "POST"}, {"path", "/tirn-analytics-alias/_search"}, {"status", 500}});
  auto [none, nerr] = load({});
  EXPECT_TRUE(nerr);
  // The collection must be there, not null, even beside an error.
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Members.empty());
}

TEST(AnalyticStore, FileWithoutSearchEngine) {
  testing::TempDir dir;
  // With no connection, load and save turn to the file named in the global paths.
  global::Elastic.reset();
  // Kept so that the last line can put the global path back for later tests.
  const std::string saved = global::Ctx().paths.analytics;
  global::Ctx().paths.analytics = dir / "analytics.json";

  auto [empty, err] = load({});  // no file: an empty collection
  ASSERT_FALSE(err);
  EXPECT_TRUE(empty->Members.empty());

  auto [a, aerr] = NewAnalytic("a", "d", 1, {}, {});
  ASSERT_FALSE(aerr);
  empty->Named[*a->ID] = a;
  empty->Members = {a};
  ASSERT_FALSE(empty->save(true, {}));
  // Only the map is written; Members is built from it again on load, as the check after the next
  // load shows.
  const json file = json::parse(testing::ReadFile(global::Ctx().paths.analytics));
  EXPECT_TRUE(file["AnalyticMap"].contains(*a->ID));
  EXPECT_FALSE(file.contains("Members"));
  EXPECT_FALSE(file.contains("HiddenMap"));
  struct stat st {};
  ASSERT_EQ(stat(global::Ctx().paths.analytics.c_str(), &st), 0);
  // The mask drops the file type bits that stat also puts in st_mode, leaving read and write for
  // the owner and read for the rest.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  auto [back, berr] = load({});
  ASSERT_FALSE(berr);
  ASSERT_EQ(back->Members.size(), 1u);
  EXPECT_EQ(back->Members[0]->Name, "a");

  // Hidden members stay stored but are not listed.
  std::ofstream(global::Ctx().paths.analytics)
      << json{{"AnalyticMap", {{"x", {{"ID", "x"}}}, {"y", {{"ID", "y"}}}}}, {"HiddenMap", {{"y", {{"ID", "y"}}}}}}.dump();
  // In the file y stands in both maps, so Named holds two analytics while Members lists x alone.
  auto [hidden, herr] = load({});
  ASSERT_FALSE(herr);
  ASSERT_EQ(hidden->Members.size(), 1u);
  EXPECT_EQ(hidden->Members[0]->ID, "x");
  EXPECT_EQ(hidden->Named.size(), 2u);

  // An empty file is an empty collection; a broken one an error besides.
  std::ofstream(global::Ctx().paths.analytics, std::ios::trunc).close();
  EXPECT_FALSE(load({}).second);
  std::ofstream(global::Ctx().paths.analytics) << "{\"AnalyticMap\":";
  // The text stops after the colon, so the parse fails; the collection still comes back, with no
  // members.
  auto [broken, brerr] = load({});
  EXPECT_TRUE(brerr);
  EXPECT_TRUE(broken->Members.empty());

  // A write that cannot be made is returned.
  global::Ctx().paths.analytics = dir / "missing/analytics.json";
  // The parent directory does not exist and save does not create it, so the file cannot be
  // written.
  Error werr = Analytics{}.save(true, {});
  ASSERT_TRUE(werr);
  // Finding the text at position 0 makes this a prefix test; what follows the colon is left open.
  EXPECT_EQ(werr.Message().rfind("Error persisting analytic data:", 0), 0u) << werr.Message();
  global::Ctx().paths.analytics = saved;
}

TEST(AnalyticStore, FactoryResetStopsAtTheFirstFailedDelete) {
  Engine engine(json::object(), json::object(),
                {{"A", StoredAnalytic("A", "a")}, {"B", StoredAnalytic("B", "b")}, {"C", StoredAnalytic("C", "c")}});
  engine.fake->Fault({{"method", "DELETE"}, {"path", "/tirn-analytics-alias/_doc/B"}, {"status", 500}});
  // Deletes run in ID order: A goes, B is refused and C is not tried. The call gives the test no
  // error to check, so the outcome is read from the store.
  RemoveAnalyticsFR();
  json docs = engine.Docs("tirn-analytics");
  EXPECT_FALSE(docs.contains("A"));
  EXPECT_TRUE(docs.contains("B"));
  EXPECT_TRUE(docs.contains("C"));

  engine.fake->Fault(json::object());
  // With the fault cleared, a second run removes what the first one left, B and C, so a reset that
  // stopped halfway can simply be repeated.
  RemoveAnalyticsFR();
  EXPECT_TRUE(engine.Docs("tirn-analytics").empty());
}

}  // namespace
}  // namespace veltrane::analytic
