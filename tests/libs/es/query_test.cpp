/*
 * Checks how search conditions become request bodies, how a large result is read page by page, and
 * how answers decode into typed records. Two tests call the generators alone and one decodes
 * prepared answers; the rest talk to a fake engine seeded from a file. There, a query goes through
 * Storage to the engine, and the raw answer text is unmarshalled and compared with what was
 * stored. Each StreamEngine starts its own engine, so documents and the request log are not shared
 * between tests.
 */
#include "libs/es/query.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <set>

#include "esassetstructure/esassetstructure.h"
#include "esstructure/esstructure.h"
#include "libs/es/es.h"
#include "libs/es/fake_engine.h"
#include "platform/json/record.h"
#include "support/paths.h"
#include "support/tempdir.h"

namespace veltrane::es {
namespace query_test {
namespace {

using nlohmann::json;

// Nested conditions hold their query by shared pointer to const, so each level is copied here and
// later changes to the argument do not reach it.
std::shared_ptr<const SearchQuery> Ptr(SearchQuery q) { return std::make_shared<const SearchQuery>(std::move(q)); }

// Only the must clause is set; the other three clauses of the bool query stay absent.
SearchQuery WithMust(BoolClause c) {
  SearchQuery q;
  q.BoolQ.emplace().MustQ = std::move(c);
  return q;
}

TEST(SearchQueryBody, TheModelAsASearchBody) {
  struct Case {
    const char* name;
    SearchQuery q;
    const char* want;
  };
  // Conditions come out in a fixed order, not in the order they are set: match, then term, then
  // range, with match_phrase also ahead of range. The wanted arrays below depend on it, because
  // JSON arrays compare by position.
  BoolClause phraseAndFrom;
  phraseAndFrom.MatchPhraseQ.push_back({"DocumentType", "system-query"});
  phraseAndFrom.RangeQ = {.FieldName = "@timestamp", .Gte = "2024-03-05T14:07:09Z"};
  // A bound without a field name yields no range at all, and the must key goes with it, leaving an
  // empty bool object.
  BoolClause noRange;
  noRange.RangeQ = {.FieldName = "", .Gte = "now-1d"};
  BoolClause noBounds;
  noBounds.RangeQ = {.FieldName = "@timestamp"};
  // Text, boolean, integer and floating point values become term conditions. The null and the
  // array each leave an empty object in their place, and so does the number given to a match, so
  // the array keeps one element per condition.
  BoolClause terms;
  terms.TermQ = {{"a", "x"}, {"b", true}, {"c", int64_t{-7}}, {"d", 2.5}, {"e", nullptr}, {"f", json::array({1})}};
  terms.MatchQ = {{"g", "two words"}, {"h", 5}};
  terms.RangeQ = {.FieldName = "n", .Gte = "1", .Gt = "2", .Lte = "3", .Lt = "4"};
  // A nested condition whose query is itself nested, each with its own path.
  SearchQuery deepest = WithMust([] {
    BoolClause c;
    c.TermQ.push_back({"Members.Devices.Members.Model.keyword", "E60"});
    return c;
  }());
  SearchQuery middle;
  // Inner hits that are present but hold no source fields and size 0 still write the key, as an
  // empty object. The next level up has both parts and writes both.
  middle.NestedQ = std::make_shared<const NestedParams>(NestedParams{
      .Path = "Members.Devices.Members", .Query = Ptr(deepest), .InnerHits = InnerHitsParams{.Source = {}, .Size = 0}});
  BoolClause nested;
  nested.NestedQ = {.Path = "Members",
                    .Query = Ptr(middle),
                    .InnerHits = InnerHitsParams{.Source = {"Members.Devices.Members.ID"}, .Size = 5}};
  // Without a query the path and the inner hits are dropped too, and only an empty nested object
  // remains.
  BoolClause emptyNested;
  emptyNested.NestedQ = {.Path = "Fans.Members", .Query = nullptr, .InnerHits = InnerHitsParams{{"x"}, 2}};
  SearchQuery four;
  four.BoolQ.emplace();
  // A clause that is set but has nothing to say writes no key: neither this empty must nor the
  // filter with its boundless range shows up in the wanted body.
  four.BoolQ->MustQ = BoolClause{};
  four.BoolQ->MustNotQ = terms;
  four.BoolQ->ShouldQ = phraseAndFrom;
  four.BoolQ->FilterQ = noBounds;

  // The size and source cases show that unset members are left out while an empty source list
  // still writes an empty _source object. In the sort case a format is dropped when the order is
  // empty, is written even as empty text when an order is given, and the numeric type appears only
  // when it has text.
  std::vector<Case> cases = {
      {"nothing", {}, "{}"},
      {"size and source only", {.Size = 1, .Source = std::vector<std::string>{"ID", "Model"}},
       R"({"size":1,"_source":{"includes":["ID","Model"]}})"},
      {"empty source list", {.From = 20, .Source = std::vector<std::string>{}}, R"({"from":20,"_source":{}})"},
      {"sort",
       {.Sort = std::vector<SortParams>{{"@timestamp", "desc", "strict_date_optional_time_nanos", "date_nanos"},
                                        {"ID", "", "ignored", ""},
                                        {"Name", "asc", "", ""}}},
       R"({"sort":[{"@timestamp":{"order":"desc","format":"strict_date_optional_time_nanos","numeric_type":"date_nanos"}},
                   {"ID":{"order":""}},{"Name":{"order":"asc","format":""}}]})"},
      {"phrase then range from", WithMust(phraseAndFrom),
       R"({"query":{"bool":{"must":[{"match_phrase":{"DocumentType":{"query":"system-query"}}},
                                     {"range":{"@timestamp":{"gte":"2024-03-05T14:07:09Z"}}}]}}})"},
      {"range without field", WithMust(noRange), R"({"query":{"bool":{}}})"},
      {"range without bounds", WithMust(noBounds), R"({"query":{"bool":{}}})"},
      {"values by kind", WithMust(terms),
       R"({"query":{"bool":{"must":[{"match":{"g":{"query":"two words"}}},{},
           {"term":{"a":{"value":"x"}}},{"term":{"b":{"value":true}}},{"term":{"c":{"value":-7}}},
           {"term":{"d":{"value":2.5}}},{},{},
           {"range":{"n":{"gte":"1","gt":"2","lte":"3","lt":"4"}}}]}}})"},
      {"nested inside nested", WithMust(nested),
       R"({"query":{"bool":{"must":[{"nested":{"path":"Members",
           "inner_hits":{"size":5,"_source":{"includes":["Members.Devices.Members.ID"]}},
           "query":{"nested":{"path":"Members.Devices.Members","inner_hits":{},
             "query":{"bool":{"must":[{"term":{"Members.Devices.Members.Model.keyword":{"value":"E60"}}}]}}}}}}]}}})"},
      {"nested without query", WithMust(emptyNested), R"({"query":{"bool":{"must":[{"nested":{}}]}}})"},
      {"four clauses", four,
       R"({"query":{"bool":{"must_not":[{"match":{"g":{"query":"two words"}}},{},
           {"term":{"a":{"value":"x"}}},{"term":{"b":{"value":true}}},{"term":{"c":{"value":-7}}},
           {"term":{"d":{"value":2.5}}},{},{},{"range":{"n":{"gte":"1","gt":"2","lte":"3","lt":"4"}}}],
           "should":[{"match_phrase":{"DocumentType":{"query":"system-query"}}},
                     {"range":{"@timestamp":{"gte":"2024-03-05T14:07:09Z"}}}]}}})"},
  };
  for (const Case& c : cases) {
    json body;
    std::string text;
    // The generator gives the body twice, as a JSON value and as text. Both are compared after
    // parsing, so spacing and key order in the wanted strings do not matter.
    ASSERT_FALSE(DynamicSearchQueryGenerator(c.q, body, text)) << c.name;
    EXPECT_EQ(body, json::parse(c.want)) << c.name << "\n" << body.dump();
    EXPECT_EQ(json::parse(text), body) << c.name;
  }
  // The query of the outermost search's own NestedQ is not used.
  SearchQuery outer;
  outer.NestedQ = std::make_shared<const NestedParams>(NestedParams{.Path = "Members", .Query = Ptr(deepest)});
  EXPECT_EQ(SearchBody(outer), json::object());
  // Parameters without a query give JSON null here, which is not the empty nested object seen
  // inside a bool clause.
  EXPECT_TRUE(nestedQueryGenerator(NestedParams{}).is_null());
}

TEST(SearchQueryBody, SearchAfterTexts) {
  struct Case {
    json value;
    const char* want;
  };
  // Numbers keep their digits but change to exponent form at the edges: 999999 stays plain while
  // 1000000 becomes 1e+06, and 0.0001 stays plain while 0.00001 becomes 1e-05. The half in
  // 123456.5 shows that digits are not cut to six. Booleans, null and arrays give empty text.
  for (const Case& c : std::vector<Case>{{"2024-03-05T14:07:09.1234Z", "2024-03-05T14:07:09.1234Z"},
                                         {1000000, "1e+06"},
                                         {999999, "999999"},
                                         {42, "42"},
                                         {0.0001, "0.0001"},
                                         {0.00001, "1e-05"},
                                         {15000000.0, "1.5e+07"},
                                         {-2.5, "-2.5"},
                                         {123456.5, "123456.5"},
                                         {0, "0"},
                                         {true, ""},
                                         {nullptr, ""},
                                         {json::array({1}), ""}}) {
    EXPECT_EQ(SearchAfterText(c.value), c.want) << c.value.dump();
  }
}

std::string Fixture(const std::string& name) {
  return testing::ReadFile(std::string(VELTRANE_SOURCE_DIR) + "/tests/fixtures/es/" + name);
}

// A fake engine whose data stream holds `docs` (ID -> document).
struct StreamEngine {
  // Declared before the engine, so it is destroyed after it and the seed file's directory outlives
  // the engine object.
  testing::TempDir dir;
  std::unique_ptr<FakeEngine> fake;
  explicit StreamEngine(const json& docs) {
    // The stream is a temporary that is flushed and closed at the end of this statement. The file
    // is therefore complete before the engine below is given its path.
    std::ofstream(dir / "seed.json") << json{{"indices", {{"metric-collection", docs}}},
                                             {"aliases", {{"metric-collection-alias", "metric-collection"}}}}
                                            .dump();
    fake = std::make_unique<FakeEngine>(std::vector<std::string>{"--data", dir / "seed.json"});
  }
  // Searches through this storage go to the alias metric-collection-alias, as the request log in
  // the paging test shows, so the seed must define that alias as well as the index.
  Storage Stream() const { return Storage(fake->conn, "metric-collection", true, {}, std::chrono::seconds(2)); }
};

// A time stamp as (seconds part, nanoseconds), for comparing.
std::pair<std::string, int64_t> TimeOf(const std::string& s) {
  std::string frac;
  if (s.size() > 20 && s[19] == '.') frac = s.substr(20, s.size() - 21);
  frac.resize(9, '0');
  return {s.substr(0, 19), std::stoll(frac)};
}

std::string Stamp(std::chrono::system_clock::time_point t) {
  return TimestampRFC3339Nano(std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
}

TEST(SearchAfterPaging, EveryHitOnceInPagesOverAPointInTime) {
  // 25,000 inventories stored out of time order, three to a time stamp, and
  // 100 of another type the query leaves out.
  using namespace std::chrono;
  const auto base = sys_days{year{2024} / 3 / 5} + hours{14};
  json docs = json::object();
  for (int i = 0; i < 25000; ++i) {
    // 7919 shares no factor with 25000, so the product modulo 25000 visits each number from 0 to
    // 24999 once, in scattered order. Dividing by 3 puts three documents in a slot, except for the
    // last slot, 8333, which gets only one. For i = 1 the slot is 7919 / 3 = 2639.
    const int slot = (i * 7919) % 25000 / 3;
    // Steps of 1001 ms give fractions of different lengths: slot 1 lies 1.001 s after the base,
    // slot 100 lies 100.1 s after it and slot 1000 a whole 1001 s.
    docs["d" + std::to_string(i)] = {{"@timestamp", Stamp(base + milliseconds{slot * 1001})},
                                     {"DocumentType", "varnex-full"}, {"ID", "d" + std::to_string(i)}};
  }
  for (int i = 0; i < 100; ++i)
    docs["r" + std::to_string(i)] = {{"@timestamp", Stamp(base)}, {"DocumentType", "redfish-full"}};
  StreamEngine engine(docs);
  // Port 0 means there is no engine to talk to, so the test stops here.
  ASSERT_NE(engine.fake->peer.port(), 0);
  FakeEngine& fake = *engine.fake;

  SearchQuery q = WithMust([] {
    BoolClause c;
    c.MatchPhraseQ.push_back({"DocumentType", "varnex-full"});
    return c;
  }());
  q.Sort = std::vector<SortParams>{{"ID", "desc", "", ""}};  // not used by the paging
  es::Pages pages;
  ASSERT_FALSE(engine.Stream().SearchUsingSearchAfter(q, pages));
  ASSERT_EQ(pages.size(), 3u);

  std::vector<std::string> bodies;
  auto log = fake.Requests(&bodies);
  // One request opens the point in time and four searches follow for three pages. The last page
  // holds only 5000 hits, yet the reading ends only at the next search, whose empty answer is not
  // kept as a page.
  ASSERT_EQ(log, (std::vector<std::string>{"POST /metric-collection-alias/_pit?keep_alive=1m", "POST /_search",
                                           "POST /_search", "POST /_search", "POST /_search"}));
  // The paging puts its own ascending time sort in place of the caller's descending ID sort, since
  // each page continues from the last time stamp of the one before.
  const json forced = json::parse(
      R"([{"@timestamp":{"format":"strict_date_optional_time_nanos","order":"asc","numeric_type":"date_nanos"}}])");
  std::set<std::string> ids;
  const std::size_t want[] = {10000, 10000, 5000};
  std::string lastStamp;
  for (std::size_t k = 0; k < 4; ++k) {
    // Entry 0 of the bodies belongs to the request that opened the point in time, so search k is
    // found at k + 1.
    json req = json::parse(bodies[k + 1]);
    EXPECT_EQ(req["sort"], forced);
    EXPECT_EQ(req["size"], 10000);
    EXPECT_EQ(req["pit"]["keep_alive"], "1m");
    if (k == 0) {
      EXPECT_FALSE(req.contains("search_after"));
      continue;
    }
    // The point in time of the page before, and its last hit's sort values as texts.
    json prev = json::parse(pages[k - 1]);
    EXPECT_EQ(req["pit"]["id"], prev["pit_id"]);
    // The second sort value decides between equal time stamps. Page one ends after 10000 hits,
    // which is 3333 full slots and one document of slot 3333; with the time stamp alone to
    // continue from, the other two documents of that slot could be skipped or read again.
    const json& sort = prev["hits"]["hits"].back()["sort"];
    ASSERT_EQ(sort.size(), 2u);
    EXPECT_EQ(req["search_after"], json::array({sort[0], SearchAfterText(sort[1])}));
  }
  for (std::size_t k = 0; k < pages.size(); ++k) {
    esstructure::FullDeviceData page;
    ASSERT_FALSE(veltrane::json::Unmarshal(pages[k], page));
    ASSERT_TRUE(page.Hits);
    EXPECT_EQ(page.Hits->Hits.size(), want[k]);
    for (const auto& hit : page.Hits->Hits) {
      // The page sizes add up to 25000, so a set of 25000 IDs at the end proves that no document
      // came twice.
      ASSERT_TRUE(hit.Source && hit.Source->ID);
      ids.insert(*hit.Source->ID);
      const std::string& stamp = hit.Sort.at(0).get_ref<const std::string&>();
      // lastStamp is carried from page to page, so the order is checked across the page borders
      // too. Equal stamps are allowed because documents share them.
      if (!lastStamp.empty()) { EXPECT_LE(TimeOf(lastStamp), TimeOf(stamp)); }
      lastStamp = stamp;
    }
  }
  EXPECT_EQ(ids.size(), 25000u);

  // Nothing found: no pages, no error.
  SearchQuery none = WithMust([] {
    BoolClause c;
    c.MatchPhraseQ.push_back({"DocumentType", "system-query"});
    return c;
  }());
  ASSERT_FALSE(engine.Stream().SearchUsingSearchAfter(none, pages));
  EXPECT_TRUE(pages.empty());
  // The request log continues from the earlier read, so these two are the opening of the point in
  // time and a single search with an empty answer.
  EXPECT_EQ(fake.Requests().size(), 2u);

  // A point in time or a page that fails fails the read: no pages.
  struct Fault {
    json spec;
    const char* error;
  };
  // The second fault skips one search, so the first page is read before the next one fails. Even
  // then the page already read must not be handed out.
  for (const Fault& f : std::vector<Fault>{
           {{{"method", "POST"}, {"path", "/metric-collection-alias/_pit"}, {"status", 500}},
            "GetPit: Error in response: [500 Internal Server Error] "},
           {{{"method", "POST"}, {"path", "/_search"}, {"status", 429}, {"skip", 1}},
            "findForSearchAfterOrScroll: Error in search response: [429 Too Many Requests] "}}) {
    fake.Fault(json::object());
    fake.Fault(f.spec);
    // The leftover entry shows that a failed read empties the caller's vector instead of leaving
    // it untouched.
    pages.assign({"stale"});
    Error err = engine.Stream().SearchUsingSearchAfter(q, pages);
    ASSERT_TRUE(err) << f.spec.dump();
    // Searching backwards from position 0 can only match at the start, so this tests a prefix and
    // leaves the rest of the message open.
    EXPECT_EQ(err.Message().rfind(f.error, 0), 0u) << err.Message();
    EXPECT_TRUE(pages.empty());
  }
}

TEST(DynamicSearch, NestedSearchWithInnerHitsReadsBack) {
  using namespace std::chrono;
  json sq = json::parse(Fixture("system_query.json"));
  json old = sq;
  // This copy differs from the fresh one only in being years older, so the time range is what must
  // keep it out of the answer.
  old["@timestamp"] = "2020-01-01T00:00:00Z";
  old["DocumentType"] = "system-query";
  StreamEngine engine(json{{"old", old}});
  ASSERT_NE(engine.fake->peer.port(), 0);
  Storage stream = engine.Stream();
  ASSERT_FALSE(stream.InsertIntoDataStream(sq.dump(), "system-query"));

  // The newest recent system-query document, its members holding an E60
  // enclosure as inner hits.
  SearchQuery devices = WithMust([] {
    // The query is built from the inside out: the model condition sits under the devices path,
    // which sits under the members path. Each nested level needs its own path for the model to be
    // matched within one member.
    BoolClause c;
    c.TermQ.push_back({"Members.Devices.Members.Model.keyword", "E60"});
    return c;
  }());
  SearchQuery members;
  members.NestedQ = std::make_shared<const NestedParams>(
      NestedParams{.Path = "Members.Devices.Members", .Query = Ptr(devices), .InnerHits = std::nullopt});
  BoolClause must;
  must.MatchPhraseQ.push_back({"DocumentType", "system-query"});
  must.RangeQ = {.FieldName = "@timestamp", .Gte = Stamp(system_clock::now() - minutes{100})};
  must.NestedQ = {.Path = "Members",
                  .Query = Ptr(members),
                  .InnerHits = InnerHitsParams{
                      .Source = {"Members.Devices.Members.ID", "Members.Devices.Members.Model"}, .Size = 10}};
  SearchQuery q = WithMust(must);
  q.Size = 1;
  q.Source = std::vector<std::string>{"Members.Devices.Members.ID", "Members.Devices.Members.Model"};
  q.Sort = std::vector<SortParams>{{"@timestamp", "desc", "strict_date_optional_time_nanos", "date_nanos"}};

  std::shared_ptr<const httpclient::Response> res;
  es::Answer data;
  ASSERT_FALSE(stream.DynamicSearch(q, res, data));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->statusCode, 200);
  esassetstructure::SystemQueryNested answer;
  ASSERT_FALSE(veltrane::json::Unmarshal(data, answer)) << data;
  ASSERT_TRUE(answer.Hits);
  EXPECT_EQ(answer.Hits->Total.Value, 1);  // the old document is out of range
  ASSERT_EQ(answer.Hits->Hits.size(), 1u);
  const auto& hit = answer.Hits->Hits[0];
  ASSERT_EQ(hit.Source.Members.size(), 1u);  // the member without devices has none of the fields
  // The match selects whole documents, so the hit's source also lists the E24 enclosure that did
  // not match.
  EXPECT_EQ(hit.Source.Members[0].Devices["Members"][1], json::parse(R"({"ID":"enc-2","Model":"E24"})"));
  const auto& inner = hit.InnerHits.Members.Hits.Hits;
  // Inner hits are counted at the level of the outer path: one member matched, and its source
  // brings both of its enclosures, not just the E60.
  ASSERT_EQ(inner.size(), 1u) << data;
  ASSERT_EQ(inner[0].Source.Devices.Members.size(), 2u);
  EXPECT_EQ(inner[0].Source.Devices.Members[0].ID, "enc-1");
  EXPECT_EQ(inner[0].Source.Devices.Members[0].Model, "E60");

  // Other statuses are answers for the caller; 404 alone is an error.
  engine.fake->Fault({{"method", "POST"}, {"path", "/metric-collection-alias/_search"}, {"status", 400},
                      {"body", R"({"error":{"type":"parsing_exception"},"status":400})"}});
  // The call reports no error for status 400 and still fills in the response and the body, so a
  // caller has to look at the status itself.
  ASSERT_FALSE(stream.DynamicSearch(q, res, data));
  EXPECT_EQ(res->statusCode, 400);
  esstructure::SystemQuery errorAnswer;
  ASSERT_FALSE(veltrane::json::Unmarshal(data, errorAnswer));
  // An error body decodes without complaint and simply leaves the hits unset, which means a
  // successful decode does not prove a successful search.
  EXPECT_FALSE(errorAnswer.Hits);
  Storage missing(engine.fake->conn, "nope", false, {}, seconds(2));
  EXPECT_EQ(missing.DynamicSearch(q, res, data).Message(), "DynamicSearch: Resource does not exist");
}

// Keys of every object turned to lower case, "_source" and the like kept.
json LowerKeys(const json& v) {
  // Arrays and objects are walked recursively and other values are returned as they are, so only
  // keys change. Two keys of one object that differ only in case would fall together, the later
  // one replacing the earlier.
  if (v.is_array()) {
    json out = json::array();
    for (const auto& e : v) out.push_back(LowerKeys(e));
    return out;
  }
  if (!v.is_object()) return v;
  json out = json::object();
  for (const auto& [k, e] : v.items()) {
    std::string lower = k;
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char can hold for bytes above 127.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out[lower] = LowerKeys(e);
  }
  return out;
}

TEST(SearchAnswers, ReadBackShapes) {
  // A system-query document with keys in other letter case reads back whole.
  json doc = json::parse(Fixture("system_query.json"));
  doc["@timestamp"] = "2024-03-05T14:07:09.1234Z";
  doc["DocumentType"] = "system-query";
  // The envelope mixes upper, lower and capitalised keys on top of the lowered document, so
  // decoding has to match names without regard to case at each level.
  json answer = {{"TOOK", 3},
                 {"Hits", {{"Total", {{"Value", 1}, {"Relation", "eq"}}},
                           {"HITS", json::array({{{"_ID", "x"}, {"_Source", LowerKeys(doc)}}})}}}};
  esstructure::SystemQuery sq;
  ASSERT_FALSE(veltrane::json::Unmarshal(answer.dump(), sq));
  EXPECT_EQ(sq.Took, 3);
  ASSERT_TRUE(sq.Hits);
  EXPECT_EQ(sq.Hits->Total.Value, 1);
  ASSERT_EQ(sq.Hits->Hits.size(), 1u);
  const esstructure::Source& src = sq.Hits->Hits[0].Source;
  EXPECT_EQ(sq.Hits->Hits[0].ID, "x");
  EXPECT_EQ(src.Timestamp, "2024-03-05T14:07:09.1234Z");
  EXPECT_EQ(src.DocumentType, "system-query");
  EXPECT_EQ(src.Self, "http://10.0.0.1:8080/System/Query/");
  ASSERT_EQ(src.Members.size(), 2u);
  EXPECT_EQ(src.Members[0].Self, "http://10.0.0.5:8080/Query/");
  ASSERT_TRUE(src.Members[0].InformationStructure);
  EXPECT_EQ(src.Members[0].InformationStructure->HTTPPort, 8080);
  ASSERT_TRUE(src.Members[0].Devices);
  ASSERT_EQ(src.Members[0].Devices->Members.size(), 2u);
  EXPECT_EQ(src.Members[0].Devices->Members[0]->ID, "enc-1");
  EXPECT_EQ(src.Members[0].Devices->Members[0]->Model, "E60");
  EXPECT_FALSE(src.Members[1].Devices);  // a member without devices

  // Inventories of both types read back through one shape.
  json device = json::parse(Fixture("full_inventory.json"));
  json hits = json::array();
  for (const char* type : {"varnex-full", "redfish-full"}) {
    json d = device;
    d["DocumentType"] = type;
    // The null score must decode as an unset value, not as zero or as an error; this is checked
    // for each hit below.
    hits.push_back({{"_index", ".ds-metric-collection-000001"}, {"_id", type}, {"_score", nullptr}, {"_source", d}});
  }
  esstructure::FullDeviceData full;
  Error err = veltrane::json::Unmarshal(json{{"took", 1}, {"hits", {{"hits", hits}}}}.dump(), full);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_TRUE(full.Hits);
  ASSERT_EQ(full.Hits->Hits.size(), 2u);
  for (const auto& h : full.Hits->Hits) {
    ASSERT_TRUE(h.Source);
    EXPECT_EQ(h.Source->ID, "enc-1") << h.ID;
    EXPECT_EQ(h.Source->Memory, 2048);
    EXPECT_TRUE(h.Source->TotalCapacity) << h.ID;
    EXPECT_FALSE(h.Score);
  }
}

TEST(SearchAnswers, NewestDocumentOfEachBucket) {
  using namespace std::chrono;
  const auto now = system_clock::now();
  json docs = json::object();
  auto add = [&](const std::string& key, const std::string& id, minutes age) {
    // The age is stored in the document as well, so the checks can tell which of several documents
    // with the same ID was picked.
    docs[key] = {{"@timestamp", Stamp(now - age)}, {"ID", id}, {"Age", age.count()}};
  };
  add("1", "enc-1", minutes{30});
  add("2", "enc-1", minutes{5});
  add("3", "enc-1", minutes{60});
  add("4", "enc-2", minutes{90});
  add("5", "enc-2", minutes{200});  // too old
  add("6", "enc-3", minutes{1});    // not asked for
  StreamEngine engine(docs);
  ASSERT_NE(engine.fake->peer.port(), 0);
  const json ids = json::array({"enc-1", "enc-2"});
  // The must clause limits the documents by ID and time, and the aggregation makes one bucket per
  // ID. Sorting by time stamp in descending order and keeping one top hit leaves the newest
  // document of each bucket. The document aged 90 minutes has ten minutes to spare before the
  // range excludes it, so the time the test takes does not matter.
  const json body = {
      {"query", {{"bool", {{"must", json::array({{{"terms", {{"ID.keyword", ids}}}},
                                                 {{"range", {{"@timestamp", {{"gte", "now-100m"}}}}}}})}}}}},
      {"aggs",
       {{"get_the_latest_record_from_each_bucket",
         {{"terms", {{"size", 10000}, {"field", "ID.keyword"}, {"include", ids}}},
          {"aggs", {{"latest", {{"top_hits", {{"sort", json::array({{{"@timestamp", {{"order", "desc"}}}}})},
                                              {"size", 1}}}}}}}}}}}};
  es::Answer data;
  ASSERT_FALSE(engine.Stream().GenericSearch(veltrane::json::Marshal(body), data));
  esassetstructure::SystemQueryaggr answer;
  ASSERT_FALSE(veltrane::json::Unmarshal(data, answer)) << data;
  const auto& buckets = answer.Aggregations.GetTheLatestRecordFromEachBucket.Buckets;
  ASSERT_EQ(buckets.size(), 2u) << data;
  // Buckets come in order of falling document count, so enc-1 with three documents (30, 5 and 60
  // minutes old) is ahead of enc-2 with one. Its newest document is the one aged 5.
  EXPECT_EQ(buckets[0].Key, "enc-1");
  EXPECT_EQ(buckets[0].DocCount, 3);
  ASSERT_EQ(buckets[0].Latest.Hits.Hits.size(), 1u);
  EXPECT_EQ(buckets[0].Latest.Hits.Hits[0].Source["Age"], 5);
  EXPECT_EQ(buckets[0].Latest.Hits.Hits[0].Sort.size(), 1u);
  EXPECT_EQ(buckets[1].Key, "enc-2");
  EXPECT_EQ(buckets[1].Latest.Hits.Hits.at(0).Source["Age"], 90);
}

}  // namespace
}  // namespace query_test
}  // namespace veltrane::es
