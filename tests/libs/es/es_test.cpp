/*
 * Runs the search engine client against local peer processes and judges it by the requests they
 * receive, the answers it hands back and its error texts. The first tests cover node addresses and
 * single documents, the next ones the set-up and upgrade sequences, and the last one the limits of
 * a paged search. With FakeEngine, Requests() returns what arrived since the previous call and
 * empties the log, so a bare call discards earlier traffic before a check. Faults are planted by
 * posting to /_fake/fault, and posting an empty object clears them. An Error that tests true is a
 * failure.
 */
#include "libs/es/es.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/httpclient/httpclient.h"
#include "support/hostilepeer.h"
#include "support/paths.h"
#include "support/peer.h"
#include "support/tempdir.h"
#include "libs/es/fake_engine.h"

namespace veltrane::es {
namespace {

// One bad address rejects the whole list, even beside a good one. An address needs an http or
// https scheme and a host, and an empty list is refused as well.
TEST(SearchEngine, NewChecksNodeAddresses) {
  struct Case {
    std::vector<std::string> addresses;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{{{"http://10.0.0.1:9200"}, true},
                                         {{"http://10.0.0.1:9200", "https://10.0.0.2:9200"}, true},
                                         {{}, false},
                                         {{"10.0.0.1:9200"}, false},
                                         {{"http://10.0.0.1:9200", "ftp://x"}, false},
                                         {{"http://"}, false}}) {
    // Starts null for each case, so the check below also proves that a failed New leaves no
    // connection behind.
    std::shared_ptr<const ElasticSearch> conn;
    Error err = New(c.addresses, "u", "p", conn);
    EXPECT_EQ(!err, c.ok) << ::testing::PrintToString(c.addresses);
    EXPECT_EQ(conn != nullptr, c.ok);
  }
}

TEST(SearchEngine, GenericSearchTriesTheNodesInTurn) {
  testing::PeerProcess peer({testing::PeerScript("fake_search_engine.py")});
  ASSERT_NE(peer.port(), 0);
  int closedPort;  // the first node refuses: the second is asked
  {
    // Leaving the block closes the listener, so a connection to its port is refused at once; kept
    // open, it would not refuse.
    testing::SilentListener gone;
    closedPort = gone.port();
  }
  std::shared_ptr<const ElasticSearch> conn;
  ASSERT_FALSE(New({"http://127.0.0.1:" + std::to_string(closedPort), peer.url()}, "", "", conn));
  // After the name come whether it is a data stream, a stop token (empty here, so nothing cancels
  // the calls) and the time limit of a call. The alias is the name with "-alias" added.
  Storage store(conn, "tirn-assets", false, {}, std::chrono::seconds(2));
  EXPECT_EQ(store.alias, "tirn-assets-alias");

  // Filled beforehand to prove that the output is cleared even when no query is sent.
  es::Answer data;
  data.assign("stale");
  EXPECT_FALSE(store.GenericSearch(std::nullopt, data));  // an absent query: nothing, no error
  EXPECT_EQ(data, "");
  ASSERT_FALSE(store.GenericSearch(R"({"query":{"match_all":{}}})", data));  // 404 is data
  EXPECT_NE(data.find("index_not_found_exception"), std::string::npos);

  // Unlike the 404 above, a 400 is an error. Only the start of the message is compared, as the
  // rest carries the engine's own answer.
  Error err = store.GenericSearch("not json", data);  // 400
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("GenericSearch: Error in retrieve response: [400 Bad Request] ", 0), 0u)
      << err.Message();
}

std::string Source(const std::string& envelope) {
  auto j = nlohmann::json::parse(envelope, nullptr, false);
  return j.is_object() && j.contains("_source") ? j["_source"].dump() : "<none>";
}

TEST(SearchEngine, DocumentStoreOnAPlainIndex) {
  FakeEngine fake;
  ASSERT_NE(fake.peer.port(), 0);
  Storage store(fake.conn, "tirn-reports", false, {}, std::chrono::seconds(2));

  // The first write makes the missing index and its alias, then the document.
  ASSERT_FALSE(store.Insert(R"({"a":1,"b":2})", "r1"));
  // The index is checked and made under its own name, while the document goes through the alias.
  // The _create path makes the write create-only, which the conflict below relies on.
  EXPECT_EQ(fake.Requests(), (std::vector<std::string>{"HEAD /tirn-reports", "PUT /tirn-reports",
                                                       "PUT /tirn-reports/_alias/tirn-reports-alias",
                                                       "PUT /tirn-reports-alias/_create/r1"}));
  es::Answer data;
  ASSERT_FALSE(store.RetrieveByID("r1", data));
  EXPECT_EQ(Source(data), R"({"a":1,"b":2})");

  // A create-only write of an existing ID leaves the document; a full update replaces it whole.
  Error err = store.Insert(R"({"a":9})", "r1");
  EXPECT_EQ(err.Message(), "Insert: Conflict");
  ASSERT_FALSE(store.RetrieveByID("r1", data));
  EXPECT_EQ(Source(data), R"({"a":1,"b":2})");
  // The new document shares no member with the old one, so a merge would leave a and b behind and
  // fail the comparison.
  ASSERT_FALSE(store.InsertOrFullUpdate(R"({"c":3})", "r1"));
  ASSERT_FALSE(store.RetrieveByID("r1", data));
  EXPECT_EQ(Source(data), R"({"c":3})");
  fake.Requests();

  // An ID is one path segment.
  ASSERT_FALSE(store.InsertOrFullUpdate(R"({"x":1})", "a/b?c #..%"));
  ASSERT_FALSE(store.RetrieveByID("a/b?c #..%", data));
  EXPECT_EQ(Source(data), R"({"x":1})");
  ASSERT_FALSE(store.Delete("a/b?c #..%"));
  auto log = fake.Requests();
  ASSERT_EQ(log.size(), 4u);  // the index exists now: one HEAD, then the three requests
  EXPECT_EQ(log[1], "PUT /tirn-reports-alias/_doc/a%2Fb%3Fc%20%23..%25");
  EXPECT_EQ(log[3], "DELETE /tirn-reports-alias/_doc/a%2Fb%3Fc%20%23..%25");
  // An ID made of two dots alone is encoded, since as a plain segment it would mean one step up
  // the path.
  ASSERT_FALSE(store.RetrieveByID("..", data));
  EXPECT_EQ(fake.Requests().back(), "GET /tirn-reports-alias/_doc/%2E%2E");

  // Missing documents: an error for Delete, the "found": false envelope for a read.
  err = store.Delete("nope");
  EXPECT_EQ(err.Message().rfind("Delete: Resource does not exist: [404 Not Found] ", 0), 0u) << err.Message();
  data.assign("stale");
  // A read of a missing document succeeds, so a caller has to look at "found" to tell it from a
  // real one.
  ASSERT_FALSE(store.RetrieveByID("nope", data));
  EXPECT_EQ(nlohmann::json::parse(data)["found"], false);

  // Not a JSON object: nothing is sent.
  fake.Requests();
  // An array is valid JSON but no document, and the second text is cut off. Both are refused
  // before the index check, so not even a HEAD goes out.
  EXPECT_TRUE(store.Insert("[1]", "r2"));
  EXPECT_TRUE(store.InsertOrFullUpdate("{\"a\":", "r2"));
  EXPECT_TRUE(fake.Requests().empty());
}

// A call on the wrong kind of handle returns success without sending anything, so the caller gets
// no sign that nothing was stored. A read still clears its output.
TEST(SearchEngine, EachOperationActsOnlyOnItsKindOfHandle) {
  FakeEngine fake;
  ASSERT_NE(fake.peer.port(), 0);
  Storage stream(fake.conn, "metric-collection", true, {}, std::chrono::seconds(2));
  Storage plain(fake.conn, "tirn-data", false, {}, std::chrono::seconds(2));
  es::Answer data;
  data.assign("stale");
  EXPECT_FALSE(stream.createIndex());
  EXPECT_FALSE(stream.Insert("{}", "1"));
  EXPECT_FALSE(stream.InsertOrFullUpdate("{}", "1"));
  EXPECT_FALSE(stream.Delete("1"));
  EXPECT_FALSE(stream.RetrieveByID("1", data));
  EXPECT_EQ(data, "");
  EXPECT_FALSE(plain.InsertIntoDataStream("{}", "Discovery"));
  EXPECT_TRUE(fake.Requests().empty());

  // An append sets the time stamp and the type over the document's own, members sorted.
  auto before = std::chrono::system_clock::now();
  ASSERT_FALSE(stream.InsertIntoDataStream(R"({"z":1,"DocumentType":"old","@timestamp":"old","a":2})", "Inventory"));
  std::vector<std::string> bodies;
  EXPECT_EQ(fake.Requests(&bodies), std::vector<std::string>{"POST /metric-collection-alias/_doc"});
  ASSERT_EQ(bodies.size(), 1u);
  auto doc = nlohmann::json::parse(bodies[0]);
  EXPECT_EQ(doc["DocumentType"], "Inventory");
  std::string stamp = doc["@timestamp"];
  // Compares down to the second only: the first 19 characters have a fixed width, so text order is
  // time order, while the fraction varies in length. A stamp from the same second is longer than
  // this prefix and so still counts as greater.
  EXPECT_GE(stamp, TimestampRFC3339Nano(before).substr(0, 19));
  // Sorting is by byte value, which puts "@" before capitals and capitals before small letters:
  // @timestamp, DocumentType, a, z.
  EXPECT_EQ(bodies[0].rfind(R"({"@timestamp":")", 0), 0u) << bodies[0];
  EXPECT_NE(bodies[0].find(R"(","DocumentType":"Inventory","a":2,"z":1})"), std::string::npos) << bodies[0];
  EXPECT_TRUE(stream.InsertIntoDataStream("[]", "Inventory"));
}

TEST(SearchEngine, TimestampsDropTrailingZerosOfTheFraction) {
  using namespace std::chrono;
  auto base = sys_days{year{2024} / 3 / 5} + hours{14} + minutes{7} + seconds{9};
  struct Case {
    nanoseconds frac;
    const char* want;
  };
  // 123400000 ns is .1234 once the trailing zeros go, 1 ns keeps its eight leading zeros, and a
  // zero fraction drops the point as well.
  for (const Case& c : std::vector<Case>{{nanoseconds{123400000}, "2024-03-05T14:07:09.1234Z"},
                                         {nanoseconds{0}, "2024-03-05T14:07:09Z"},
                                         {nanoseconds{1}, "2024-03-05T14:07:09.000000001Z"},
                                         {nanoseconds{500000000}, "2024-03-05T14:07:09.5Z"}}) {
    EXPECT_EQ(TimestampRFC3339Nano(time_point_cast<system_clock::duration>(base + c.frac)),
              c.want);
  }
}

TEST(SearchEngine, DocumentStoreFaults) {
  FakeEngine fake;
  ASSERT_NE(fake.peer.port(), 0);
  Storage store(fake.conn, "tirn-assets", false, {}, std::chrono::milliseconds(400));
  // Faults are matched by method and path, so these three stand side by side and the index check
  // and creation before the Insert are answered normally.
  fake.Call("POST", "/_fake/fault", R"({"method":"PUT","path":"/tirn-assets-alias/_create/d1","status":500})");
  fake.Call("POST", "/_fake/fault", R"({"method":"GET","path":"/tirn-assets-alias/_doc/d1","status":503,"body":"oops"})");
  fake.Call("POST", "/_fake/fault", R"({"method":"DELETE","path":"/tirn-assets-alias/_doc/d1","delay":3})");

  Error err = store.Insert("{}", "d1");
  EXPECT_EQ(err.Message().rfind("Insert: Error in insert response: [500 Internal Server Error] ", 0), 0u)
      << err.Message();
  es::Answer data;
  data.assign("stale");
  err = store.RetrieveByID("d1", data);
  EXPECT_EQ(err.Message(), "RetrieveByID: Error in retrieve response: [503 Service Unavailable] \"oops\"");
  EXPECT_EQ(data, "");

  // A node that does not answer in time: the call ends at the handle's limit.
  auto start = std::chrono::steady_clock::now();
  err = store.Delete("d1");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().find("Delete:"), std::string::npos) << err.Message();  // no answer at all
  // A failure names the engine, never its address (readers may be shown it).
  const std::string node = fake.conn->addresses.front();
  EXPECT_EQ(err.Message().rfind("DELETE /tirn-assets-alias/_doc/d1 of the search engine: ", 0), 0u) << err.Message();
  // Skips the three characters of "://" to look for host and port alone, so an address without its
  // scheme would be caught too.
  EXPECT_EQ(err.Message().find(node.substr(node.find("://") + 3)), std::string::npos) << err.Message();
  // The limit is 400 ms; 350 leaves room for timer slack, and 2 s stays under the 3 s delay, so
  // the call cannot have waited for the answer.
  EXPECT_GE(took, std::chrono::milliseconds(350));
  EXPECT_LT(took, std::chrono::seconds(2));

  // The index check failing does not stop the write.
  fake.Call("POST", "/_fake/fault", "{}");
  fake.Call("POST", "/_fake/fault", R"({"method":"HEAD","path":"/tirn-assets","status":500})");
  // Called directly, the failed check is reported; inside the write below it is passed over.
  EXPECT_TRUE(store.createIndex());
  EXPECT_FALSE(store.InsertOrFullUpdate(R"({"k":1})", "d2"));
}

std::string Fixture(const std::string& name) {
  return testing::ReadFile(std::string(VELTRANE_SOURCE_DIR) + "/tests/fixtures/es/" + name);
}

// The body against its golden file, members in the same order.
void ExpectGolden(const std::string& body, const std::string& golden) {
  // ordered_json keeps members in file order and compares them in that order, so a reordered body
  // fails. A body that does not parse becomes a discarded value and fails the comparison instead
  // of throwing.
  auto want = nlohmann::ordered_json::parse(Fixture(golden));
  auto got = nlohmann::ordered_json::parse(body, nullptr, false);
  EXPECT_EQ(got, want) << golden << ":\n" << got.dump(1) << "\nwant\n" << want.dump(1);
}

TEST(SearchEngineSetup, FirstSetupSendsTheStepsInOrderThenOnlyTheCheck) {
  FakeEngine fake;
  ASSERT_NE(fake.peer.port(), 0);
  testing::TempDir dir;
  const std::string marker = dir / "setupComplete";

  ASSERT_FALSE(GetInfo(*fake.conn));
  ASSERT_FALSE(SetupConfig(fake.conn, marker));
  std::vector<std::string> bodies;
  auto log = fake.Requests(&bodies);
  // The order matters: the template must exist before the data stream that is created from it, and
  // each HEAD decides whether the PUT after it is needed. The version record goes out before the
  // settings and aliases, so it does not prove a finished set-up; the marker does.
  const std::vector<std::string> want = {
      "GET /",
      "PUT /_ilm/policy/metric_ilm",
      "PUT /_index_template/template_metric",
      "HEAD /metric-collection",
      "PUT /_data_stream/metric-collection",
      "HEAD /tirn-data",
      "PUT /tirn-data",
      "HEAD /tirn-assets",
      "PUT /tirn-assets",
      "HEAD /tirn-analytics",
      "PUT /tirn-analytics",
      "HEAD /tirn-reports",
      "PUT /tirn-reports",
      "HEAD /installer-info",
      "PUT /installer-info",
      "PUT /installer-info/_alias/installer-info-alias",
      "HEAD /installer-info",
      "PUT /installer-info-alias/_doc/2.0.0",
      "PUT /tirn-data,tirn-assets,tirn-analytics,tirn-reports/_settings",
      "POST /_aliases",
  };
  ASSERT_EQ(log, want);
  // bodies runs parallel to log, with a place for requests without a body too, so the indexes here
  // are positions in want. A step added to the sequence shifts them.
  ExpectGolden(bodies[1], "lifecycle_policy.json");
  ExpectGolden(bodies[2], "index_template.json");
  EXPECT_EQ(nlohmann::json::parse(bodies[17]),
            nlohmann::json::parse(R"({"Version":"2.0.0","Id":"2.0.0","IsDataMigrated":false})"));
  ExpectGolden(bodies[18], "index_settings.json");
  ExpectGolden(bodies[19], "aliases.json");
  struct stat st {};
  ASSERT_EQ(stat(marker.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // The next start finds installer-info and sends nothing more.
  ASSERT_FALSE(SetupUpgradeConfigs(fake.conn));
  EXPECT_EQ(fake.Requests(), std::vector<std::string>{"HEAD /installer-info"});

  // A set-up run again over a set-up cluster keeps what exists and completes.
  std::filesystem::remove(marker);
  ASSERT_FALSE(SetupConfig(fake.conn, marker));
  log = fake.Requests();
  // The settings request also begins with "PUT /tirn-", as its path lists the indices. A count of
  // one therefore means that no index was created again.
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string& r) { return r.rfind("PUT /tirn-", 0) == 0; }),
            1);  // only the settings
  EXPECT_TRUE(std::filesystem::exists(marker));
}

TEST(SearchEngineSetup, AFailedStepStopsTheSetupWithoutMarker) {
  FakeEngine fake;
  ASSERT_NE(fake.peer.port(), 0);
  testing::TempDir dir;
  const std::string marker = dir / "setupComplete";
  fake.Call("POST", "/_fake/fault", R"({"method":"PUT","path":"/_ilm/policy/metric_ilm","status":500})");
  EXPECT_TRUE(SetupConfig(fake.conn, marker));
  // The policy is the first step, so a log with this one entry shows that nothing was sent after
  // the failure.
  EXPECT_EQ(fake.Requests(), std::vector<std::string>{"PUT /_ilm/policy/metric_ilm"});
  EXPECT_FALSE(std::filesystem::exists(marker));

  // A later step failing: what was done stays, still no marker; the next run completes.
  fake.Call("POST", "/_fake/fault", "{}");
  fake.Call("POST", "/_fake/fault", R"({"method":"POST","path":"/_aliases","status":400})");
  EXPECT_TRUE(SetupConfig(fake.conn, marker));
  EXPECT_FALSE(std::filesystem::exists(marker));
  fake.Call("POST", "/_fake/fault", "{}");
  fake.Requests();
  EXPECT_FALSE(SetupConfig(fake.conn, marker));
  // A first set-up takes 19 requests after the information request. Seven of them create the
  // stream, the four indices, installer-info and its alias; 19 - 7 = 12, as the checks, policy,
  // template, record, settings and aliases are sent each time.
  EXPECT_EQ(fake.Requests().size(), 12u);  // the data stream, four indices and the record's index exist now
  EXPECT_TRUE(std::filesystem::exists(marker));

  // A marker that cannot be written is only logged.
  EXPECT_FALSE(SetupConfig(fake.conn, dir / "no/such/dir/setupComplete"));
}

TEST(SearchEngineSetup, UpgradeFromTheEarlierLayout) {
  testing::TempDir dir;
  {
    // The block closes the file, so its content is on disk before the engine is started with it.
    std::ofstream seed(dir / "seed.json");
    seed << R"({"indices": {"metric-collection": {}, "tirn-data": {}, "tirn-assets": {}},
               "aliases": {"metric-collection-alias": "metric-collection", "tirn-data-alias": "tirn-data",
                           "tirn-assets-alias": "tirn-assets"}})";
  }
  FakeEngine fake({"--data", dir / "seed.json"});
  ASSERT_NE(fake.peer.port(), 0);
  ASSERT_FALSE(SetupUpgradeConfigs(fake.conn));
  std::vector<std::string> bodies;
  auto log = fake.Requests(&bodies);
  // Only the two absent indices are created and given settings. Policy and template are renewed
  // before the rollover, because a template applies to an index when it is created. installer-info
  // comes last: its presence ends later runs at the first check, so it must not exist before the
  // upgrade steps are through.
  const std::vector<std::string> want = {
      "HEAD /installer-info",
      "HEAD /tirn-analytics",
      "PUT /tirn-analytics",
      "HEAD /tirn-reports",
      "PUT /tirn-reports",
      "PUT /tirn-analytics,tirn-reports/_settings",
      "POST /_aliases",
      "PUT /_ilm/policy/metric_ilm",
      "PUT /_index_template/template_metric",
      "GET /_alias/metric-collection-alias",
      "POST /metric-collection/_rollover",
      "HEAD /installer-info",
      "PUT /installer-info",
      "PUT /installer-info/_alias/installer-info-alias",
      "HEAD /installer-info",
      "PUT /installer-info-alias/_doc/2.0.0",
  };
  ASSERT_EQ(log, want);
  ExpectGolden(bodies[5], "index_settings.json");
  // UpgradedFrom sets this record apart from the one a first set-up writes.
  EXPECT_EQ(nlohmann::json::parse(bodies[15]),
            nlohmann::json::parse(R"({"Version":"2.0.0","Id":"2.0.0","UpgradedFrom":"1.0.0","IsDataMigrated":false})"));
  auto state = fake.Call("GET", "/_fake/state");
  EXPECT_EQ(state["aliases"]["tirn-analytics-alias"], "tirn-analytics");
  EXPECT_EQ(state["aliases"]["tirn-reports-alias"], "tirn-reports");
  EXPECT_EQ(state["settings"]["tirn-reports"], nlohmann::json::parse(Fixture("index_settings.json")));

  // The rollover target by the get-alias answer.
  struct Case {
    const char* answer;
    const char* rollover;
  };
  // With no index in the answer the rollover falls back to metric-collection, and a single index
  // is taken as it is. With two, the one marked is_write_index wins, here tirn-assets, although
  // tirn-data is listed first.
  for (const Case& c : std::vector<Case>{
           {"{}", "POST /metric-collection/_rollover"},
           {R"({"tirn-data":{"aliases":{"metric-collection-alias":{}}}})", "POST /tirn-data/_rollover"},
           {R"({"tirn-data":{"aliases":{"metric-collection-alias":{}}},
                "tirn-assets":{"aliases":{"metric-collection-alias":{"is_write_index":true}}}})",
            "POST /tirn-assets/_rollover"}}) {
    fake.Call("POST", "/_fake/fault",
              nlohmann::json{{"method", "GET"}, {"path", "/_alias/metric-collection-alias"}, {"status", 200},
                             {"body", c.answer}}
                  .dump());
    fake.Requests();
    // Calls the upgrade step itself, since installer-info exists by now and SetupUpgradeConfigs
    // would stop at its check.
    EXPECT_FALSE(setupTirn1_0To2_0Configs(fake.conn));
    log = fake.Requests();
    EXPECT_NE(std::find(log.begin(), log.end(), c.rollover), log.end()) << c.answer;
  }
}

TEST(SearchEngineSetup, InformationRequestHasATimeLimit) {
  FakeEngine fake;
  ASSERT_NE(fake.peer.port(), 0);
  fake.Call("POST", "/_fake/fault", R"({"method":"GET","path":"/","status":503})");
  Error err = GetInfo(*fake.conn);
  EXPECT_EQ(err.Message().rfind("error in the response: [503 Service Unavailable] ", 0), 0u) << err.Message();
  // Two nodes that do not answer share the one limit.
  fake.Call("POST", "/_fake/fault", R"({"method":"GET","path":"/","delay":12})");
  std::shared_ptr<const ElasticSearch> two;
  // The same address given twice counts as two nodes, so the second is there to be tried after the
  // first.
  ASSERT_FALSE(New({fake.peer.url(), fake.peer.url()}, "", "", two));
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(GetInfo(*two));
  // Each node would answer after 12 s, so ending within 7 s means the call gave up by itself and
  // did not grant each node a full wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(7));
}

// A paged search against an engine that always has one more page ends at
// its caps (pages, bytes, time, one answer's size) or when its caller is
// cancelled, with an error and no pages, its memory bounded.
TEST(SearchEngineBounds, PagedSearchEndsAtItsCaps) {
  testing::HostilePeer peer;
  std::shared_ptr<const ElasticSearch> conn;
  ASSERT_FALSE(New({peer.url()}, "", "", conn));
  // The limits belong to the process and not to a Storage, so the values found here are put back
  // at the end for the tests that follow.
  const SearchLimits saved = Limits();
  struct Case {
    const char* what;
    nlohmann::json search;  // the mode of "/_search"
    SearchLimits limits;
    // A part of the message that names the cap which ended the search: 4 << 20 appears as 4194304
    // bytes and one second as 1000 ms. Each case sets one limit, so another cap ending the search
    // first would fail the text check.
    const char* error;
  } cases[] = {
      {"pages", {{"mode", "pageloop"}, {"hits", 5}}, {.maxPages = 20}, "20 pages"},
      {"bytes", {{"mode", "pageloop"}, {"hits", 50}, {"pad", 20000}}, {.maxPagedBytes = 4 << 20}, "4194304 bytes"},
      {"time", {{"mode", "drip"}, {"interval", 0.05}}, {.pagedDeadline = std::chrono::seconds(1)}, "1000 ms"},
      {"answer size", {{"mode", "huge"}, {"bytes", 400 << 20}}, {.maxAnswerBytes = 1 << 20}, "larger than the limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    peer.Reset();
    peer.Modes({{"/metric-collection-alias/_pit", {{"mode", "pageloop"}}}, {"/_search", c.search}});
    SetLimits(c.limits);
    // Starts the peak afresh, so the bound below measures this case alone. In the last case, a 400
    // MiB answer held in full before its size was checked would show up here.
    testing::ResetPeakRSS();
    const auto t0 = std::chrono::steady_clock::now();
    // The 2 s limit of a call is longer than the 1 s paging deadline of the time case, so it is
    // the deadline that must end that search.
    Storage st(conn, "metric-collection", true, {}, std::chrono::seconds(2));
    es::Pages pages;
    Error err = st.SearchUsingSearchAfter(SearchQuery{}, pages);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
    EXPECT_LT(testing::PeakRSS(), testing::kPeakRSSBound);
    EXPECT_TRUE(PastLimit(err)) << err.Message();
    EXPECT_NE(err.Message().find(c.error), std::string::npos) << err.Message();
    // Pages fetched before the cap are dropped, so a caller cannot take a cut-off result for a
    // full one.
    EXPECT_TRUE(pages.empty());
  }

  // A caller that goes away (the client left) ends the paging: the engine
  // is asked no more.
  SetLimits({});
  peer.Reset();
  peer.Modes({{"/metric-collection-alias/_pit", {{"mode", "pageloop"}}},
              {"/_search", {{"mode", "pageloop"}, {"hits", 2}}}});
  // Declared before the thread that uses it by reference; a jthread joins when destroyed, so the
  // source outlives it.
  std::stop_source stop;
  std::jthread leaver([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop.request_stop();
  });
  Storage st(conn, "metric-collection", true, stop.get_token(), std::chrono::seconds(2));
  es::Pages pages;
  Error err = st.SearchUsingSearchAfter(SearchQuery{}, pages);
  ASSERT_TRUE(err);
  // A cancelled search fails too, but PastLimit must tell it apart from one that ran into a cap.
  EXPECT_FALSE(PastLimit(err)) << err.Message();
  EXPECT_TRUE(pages.empty());
  // Counted once the search has returned and again after a pause; an equal number shows that no
  // paging goes on in the background.
  const int asked = peer.Count()["requests"];
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(peer.Count()["requests"], asked);
  SetLimits(saved);
}

}  // namespace
}  // namespace veltrane::es
