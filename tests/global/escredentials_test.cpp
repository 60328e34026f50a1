/*
 * Runs GetCredForIPFromES against a fake search engine in a separate process and checks which user
 * and password come back for an IP address. The fixture prepares the log and the seed file, a test
 * starts the fake server, and Connect stores a client in the global Elastic, which the lookup
 * uses. Failed lookups give empty texts, so the tests tell their causes apart by the service log.
 */
#include "global/escredentials.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "libs/logx/log.h"
#include "platform/httpclient/httpclient.h"
#include "support/peer.h"
#include "support/tempdir.h"

namespace veltrane::global {
namespace {

using testing::ReadFile;

// Two indices behind the assets alias: the older one holds a document
// without accounts for 10.0.0.5, so that its hit comes first and is passed over.
const char* kSeed = R"({
  "indices": {
    "tirn-assets-old": {"10_0_0_5": {"Accounts": []}},
    "tirn-assets": {
      "10_0_0_5": {"Name": "enclosure", "Accounts": [
        {"UserID": "admin", "BasicAuthentication": {"UserPassword": "s3cret-one"}},
        {"UserID": "second", "BasicAuthentication": {"UserPassword": "s3cret-two"}}]},
      "10_0_0_6": {"Accounts": []},
      "10_0_0_7": {"Name": "no accounts"},
      "10_0_0_8": {"Accounts": [{"UserID": 4711, "BasicAuthentication": {"UserPassword": "s3cret-num"}}]},
      "10_0_0_9": {"Accounts": [{"UserID": "nobasic"}]},
      "10_0_0_10": {"Accounts": [{"UserID": "nopass", "BasicAuthentication": {}}]},
      "10_0_0_11": {"Accounts": {"UserID": "not a list"}}
    }
  },
  "aliases": {"tirn-assets-alias": ["tirn-assets-old", "tirn-assets"]}
})";

class CredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    httpclient::SetPinDirectory("");
    logPath = dir / "service.log";
    logx::SetLogging(logPath, "debug", 20'000'000);
    std::ofstream(dir / "seed.json") << kSeed;
  }
  void TearDown() override {
    // Elastic outlives the fixture, while EmptyTextsWhenTheSearchGivesNothing begins by counting
    // on no search engine being configured.
    Elastic.reset();
    logx::SetLogging("", "info", 20'000'000);
  }
  void Connect(const std::string& url) {
    // The client is built in a local and reaches Elastic only on success. A failed assertion
    // returns from Connect alone, so the calling test would go on with the earlier value of
    // Elastic.
    std::shared_ptr<const es::ElasticSearch> conn;
    ASSERT_FALSE(es::New({url}, "esuser", "espass", conn));
    Elastic = conn;
  }
  testing::TempDir dir;
  std::string logPath;
};

TEST_F(CredentialsTest, FirstAccountOfFirstHitWithAccounts) {
  testing::PeerProcess peer({testing::PeerScript("fake_search_engine.py"), "--data", dir / "seed.json", "--user",
                             "esuser", "--password", "espass"});
  ASSERT_NE(peer.port(), 0);
  Connect(peer.url());
  struct Case {
    std::string ip, user, pwd;
  };
  for (const Case& c : std::vector<Case>{
           {"10.0.0.5", "admin", "s3cret-one"},
           {"10.0.0.6", "", ""},              // empty account list
           {"10.0.0.7", "", ""},              // no accounts member
           {"10.0.0.8", "4711", "s3cret-num"},  // a numeric user ID as decimal text
           {"10.0.0.9", "", ""},              // account without BasicAuthentication
           {"10.0.0.10", "nopass", ""},       // password member missing
           {"10.0.0.11", "", ""},             // accounts not a list
           {"10.9.9.9", "", ""},              // no document
       }) {
    SCOPED_TRACE(c.ip);
    auto [user, pwd] = GetCredForIPFromES(c.ip);
    EXPECT_EQ(user, c.user);
    EXPECT_EQ(pwd, c.pwd);
  }

  // The search asked the alias for the one document, fetching only the two members.
  httpclient::Result log = httpclient::Do({.url = peer.url() + "/_fake/requests"}, {});
  ASSERT_FALSE(log.err);
  auto first = nlohmann::json::parse(log.body).at(0);
  EXPECT_EQ(first["method"], "POST");
  EXPECT_EQ(first["path"], "/tirn-assets-alias/_search");
  EXPECT_EQ(first["headers"]["Authorization"], httpclient::BasicAuth("esuser", "espass"));
  EXPECT_EQ(nlohmann::json::parse(first["body"].get<std::string>()),
            nlohmann::json::parse(R"({"_source": ["Accounts.UserID", "Accounts.BasicAuthentication.UserPassword"],
                                      "query": {"term": {"_id": "10_0_0_5"}}})"));

  std::string text = ReadFile(logPath);
  // The log covers all eight lookups. At least one of the malformed documents must take the path
  // that logs a panic, and the caller still gets its pair of texts.
  EXPECT_NE(text.find("Panic : "), std::string::npos);
  EXPECT_EQ(text.find("no credential hits"), std::string::npos);
  EXPECT_EQ(text.find("s3cret"), std::string::npos);  // no password reaches the log
}

TEST_F(CredentialsTest, EmptyTextsWhenTheSearchGivesNothing) {
  {
    auto [user, pwd] = GetCredForIPFromES("10.0.0.5");  // no search engine configured
    EXPECT_EQ(user + pwd, "");
    EXPECT_EQ(ReadFile(logPath), "");
  }
  {
    // Started without --data, so the server has no index to search.
    testing::PeerProcess empty({testing::PeerScript("fake_search_engine.py")});
    ASSERT_NE(empty.port(), 0);
    Connect(empty.url());
    auto [user, pwd] = GetCredForIPFromES("10.0.0.5");  // index missing: 404 without hits
    EXPECT_EQ(user + pwd, "");
    // The log grows from block to block, so each block looks for a message that belongs to its own
    // cause.
    EXPECT_NE(ReadFile(logPath).find("Error, no credential hits for device at IP Address: \"10_0_0_5\""),
              std::string::npos);
  }
  {
    testing::PeerProcess authed({testing::PeerScript("fake_search_engine.py"), "--data", dir / "seed.json",
                                 "--user", "other"});
    ASSERT_NE(authed.port(), 0);
    // Connect signs in as esuser, but this server was started for the user named other.
    Connect(authed.url());
    auto [user, pwd] = GetCredForIPFromES("10.0.0.5");  // 401: an error status
    EXPECT_EQ(user + pwd, "");
    EXPECT_NE(ReadFile(logPath).find("Error from ES: GenericSearch: Error in retrieve response: [401 Unauthorized]"),
              std::string::npos);
  }
}

}  // namespace
}  // namespace veltrane::global
