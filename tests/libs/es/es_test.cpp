#include "libs/es/es.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace veltrane::es
