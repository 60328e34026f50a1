#include "libs/es/es.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/httpclient/httpclient.h"
#include "support/peer.h"

namespace veltrane::es {
namespace {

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
    testing::SilentListener gone;
    closedPort = gone.port();
  }
  std::shared_ptr<const ElasticSearch> conn;
  ASSERT_FALSE(New({"http://127.0.0.1:" + std::to_string(closedPort), peer.url()}, "", "", conn));
  Storage store(conn, "tirn-assets", false, {}, std::chrono::seconds(2));
  EXPECT_EQ(store.alias, "tirn-assets-alias");

  std::string data = "stale";
  EXPECT_FALSE(store.GenericSearch(std::nullopt, data));  // an absent query: nothing, no error
  EXPECT_EQ(data, "");
  ASSERT_FALSE(store.GenericSearch(R"({"query":{"match_all":{}}})", data));  // 404 is data
  EXPECT_NE(data.find("index_not_found_exception"), std::string::npos);

  Error err = store.GenericSearch("not json", data);  // 400
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("GenericSearch: Error in retrieve response: [400 Bad Request] ", 0), 0u)
      << err.Message();
}

// A fake search engine with its request log and fault switch.
struct FakeEngine {
  testing::PeerProcess peer{{testing::PeerScript("fake_search_engine.py")}};
  std::shared_ptr<const ElasticSearch> conn;

  FakeEngine() { EXPECT_FALSE(New({peer.url()}, "u", "p", conn)); }
  nlohmann::json Call(std::string method, std::string path, std::string body = "") {
    httpclient::Request req;
    req.method = std::move(method);
    req.url = peer.url() + path;
    req.body = std::move(body);
    httpclient::Options opts;
    opts.timeout = std::chrono::seconds(5);
    auto res = httpclient::Do(req, opts);
    return nlohmann::json::parse(res.body, nullptr, false);
  }
  // "METHOD path" of every request since the last call.
  std::vector<std::string> Requests(std::vector<std::string>* bodies = nullptr) {
    std::vector<std::string> out;
    for (const auto& r : Call("GET", "/_fake/requests")) {
      out.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
      if (bodies) bodies->push_back(r["body"].get<std::string>());
    }
    std::size_t total = out.size();
    out.erase(out.begin(), out.begin() + std::min(total, seen_));
    if (bodies) bodies->erase(bodies->begin(), bodies->begin() + std::min(bodies->size(), seen_));
    seen_ = total;
    return out;
  }

 private:
  std::size_t seen_ = 0;
};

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
  EXPECT_EQ(fake.Requests(), (std::vector<std::string>{"HEAD /tirn-reports", "PUT /tirn-reports",
                                                       "PUT /tirn-reports/_alias/tirn-reports-alias",
                                                       "PUT /tirn-reports-alias/_create/r1"}));
  std::string data;
  ASSERT_FALSE(store.RetrieveByID("r1", data));
  EXPECT_EQ(Source(data), R"({"a":1,"b":2})");

  // A create-only write of an existing ID leaves the document; a full update replaces it whole.
  Error err = store.Insert(R"({"a":9})", "r1");
  EXPECT_EQ(err.Message(), "Insert: Conflict");
  ASSERT_FALSE(store.RetrieveByID("r1", data));
  EXPECT_EQ(Source(data), R"({"a":1,"b":2})");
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
  ASSERT_FALSE(store.RetrieveByID("..", data));
  EXPECT_EQ(fake.Requests().back(), "GET /tirn-reports-alias/_doc/%2E%2E");

  // Missing documents: an error for Delete, the "found": false envelope for a read.
  err = store.Delete("nope");
  EXPECT_EQ(err.Message().rfind("Delete: Resource does not exist: [404 Not Found] ", 0), 0u) << err.Message();
  data = "stale";
  ASSERT_FALSE(store.RetrieveByID("nope", data));
  EXPECT_EQ(nlohmann::json::parse(data)["found"], false);

  // Not a JSON object: nothing is sent.
  fake.Requests();
  EXPECT_TRUE(store.Insert("[1]", "r2"));
  EXPECT_TRUE(store.InsertOrFullUpdate("{\"a\":", "r2"));
  EXPECT_TRUE(fake.Requests().empty());
}

TEST(SearchEngine, EachOperationActsOnlyOnItsKindOfHandle) {
  FakeEngine fake;
  ASSERT_NE(fake.peer.port(), 0);
  Storage stream(fake.conn, "metric-collection", true, {}, std::chrono::seconds(2));
  Storage plain(fake.conn, "tirn-data", false, {}, std::chrono::seconds(2));
  std::string data = "stale";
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
  EXPECT_GE(stamp, TimestampRFC3339Nano(before).substr(0, 19));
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
  fake.Call("POST", "/_fake/fault", R"({"method":"PUT","path":"/tirn-assets-alias/_create/d1","status":500})");
  fake.Call("POST", "/_fake/fault", R"({"method":"GET","path":"/tirn-assets-alias/_doc/d1","status":503,"body":"oops"})");
  fake.Call("POST", "/_fake/fault", R"({"method":"DELETE","path":"/tirn-assets-alias/_doc/d1","delay":3})");

  Error err = store.Insert("{}", "d1");
  EXPECT_EQ(err.Message().rfind("Insert: Error in insert response: [500 Internal Server Error] ", 0), 0u)
      << err.Message();
  std::string data = "stale";
  err = store.RetrieveByID("d1", data);
  EXPECT_EQ(err.Message(), "RetrieveByID: Error in retrieve response: [503 Service Unavailable] oops");
  EXPECT_EQ(data, "");

  // A node that does not answer in time: the call ends at the handle's limit.
  auto start = std::chrono::steady_clock::now();
  err = store.Delete("d1");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().find("Delete:"), std::string::npos) << err.Message();  // no answer at all
  EXPECT_GE(took, std::chrono::milliseconds(350));
  EXPECT_LT(took, std::chrono::seconds(2));

  // The index check failing does not stop the write.
  fake.Call("POST", "/_fake/fault", "{}");
  fake.Call("POST", "/_fake/fault", R"({"method":"HEAD","path":"/tirn-assets","status":500})");
  EXPECT_TRUE(store.createIndex());
  EXPECT_FALSE(store.InsertOrFullUpdate(R"({"k":1})", "d2"));
}

}  // namespace
}  // namespace veltrane::es
