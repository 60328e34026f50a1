#include "libs/netx/httpx/collect.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "support/hostilepeer.h"
#include "support/peer.h"

namespace veltrane::netx::httpx {
namespace collect_test {
namespace {

using httpclient::Request;

Request Get(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

TEST(CollectRequests, OneWorkerRunsSilentPeersOneAfterAnother) {
  testing::SilentListener silent;
  std::vector<Request> reqs{Get(silent.url() + "/a"), Get(silent.url() + "/b"), Get(silent.url() + "/c")};
  auto start = std::chrono::steady_clock::now();
  auto results = CollectRequests(reqs, 1, 1);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(results.size(), 3u);
  for (size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(results[i].URL, reqs[i].url);  // one worker keeps the list order
    EXPECT_TRUE(results[i].Err);
    EXPECT_FALSE(results[i].Response);
    EXPECT_TRUE(results[i].Byte.empty());
  }
  // Each request waited out its own limit.
  EXPECT_GE(took, std::chrono::milliseconds(2900));
}

TEST(CollectRequests, RecordsOnlyRequestsWithPathAndTreatsStatusAsSuccess) {
  testing::PeerProcess peer({testing::PeerScript("echo_server.py")});
  ASSERT_NE(peer.port(), 0);
  Request post = Get(peer.url() + "/post");
  post.method = "POST";
  post.body = "{}";
  post.header.Set("Authorization", "Basic eDp5");
  std::vector<Request> reqs{Get(""),
                            Get(peer.url()),
                            Get(peer.url() + "?q=1"),
                            Get(peer.url() + "/status/404"),
                            Get(peer.url() + "/"),
                            post};
  for (int threads : {0, 1, 3}) {
    SCOPED_TRACE(threads);
    auto results = CollectRequests(reqs, 10, threads);
    ASSERT_EQ(results.size(), 3u);
    std::vector<std::string> urls;
    for (const auto& d : results) {
      urls.push_back(d.URL);
      ASSERT_FALSE(d.Err) << d.Err.Message();
      ASSERT_TRUE(d.Response);
      auto echo = nlohmann::json::parse(d.Byte);
      EXPECT_EQ(echo["headers"]["Connection"], "close");
      if (d.URL == post.url) {
        EXPECT_EQ(echo["method"], "POST");
        EXPECT_EQ(echo["body"], "{}");
        EXPECT_EQ(echo["headers"]["Authorization"], "Basic eDp5");
      }
      EXPECT_EQ(d.Response->statusCode, d.URL.ends_with("/404") ? 404 : 200);
    }
    std::sort(urls.begin(), urls.end());
    EXPECT_EQ(urls, (std::vector<std::string>{peer.url() + "/", peer.url() + "/post", peer.url() + "/status/404"}));
  }
}

// Many large answers at once: each is handed over as it comes and dropped,
// and the answers being read never hold more than the budget together; a
// read that finds the budget held by others waits for room and is read
// whole, and only an answer larger than the whole budget fails, saying so.
TEST(CollectEach, AnswersAtOnceStayWithinTheBudget) {
  testing::HostilePeer peer;
  constexpr int bytes = 1 << 20;
  peer.Modes({{"/big*", {{"mode", "huge"}, {"bytes", bytes}}}, {"/huge", {{"mode", "huge"}, {"bytes", 7 << 20}}}});
  std::vector<Request> reqs;
  for (int i = 0; i < 32; ++i) reqs.push_back(Get(peer.url() + "/big" + std::to_string(i)));
  reqs.push_back(Get(peer.url() + "/huge"));
  json::Budget budget(6 << 20);
  std::size_t whole = 0, past = 0, most = 0;
  testing::ResetPeakRSS();
  const long before = testing::PeakRSS();
  CollectEach(reqs, 30, 16, {}, budget, [&](URLCollectionData& d, json::Hold& hold) {
    most = std::max(most, budget.Used());
    bool spent = false;
    if (!d.Err && d.Byte.size() == static_cast<std::size_t>(bytes) &&
        json::ParseHeld<nlohmann::json>(d.Byte, hold, spent).is_object())
      ++whole;
    if (DiscoveryPastBudget(d.Err) && d.URL.ends_with("/huge") && d.Byte.empty()) ++past;
  });
  EXPECT_EQ(whole, reqs.size() - 1);
  EXPECT_EQ(past, 1u);
  EXPECT_LE(most, budget.Total());
  EXPECT_EQ(budget.Used(), 0u);
  EXPECT_FALSE(budget.Claimed());
  EXPECT_LT(testing::PeakRSS() - before, 40L << 20);
}

// Answers larger than their kind may be are refused from the length they
// announce, from their first bytes past the bound, or, for a short text of
// many values, before its tree is built; each keeps its response (a probe
// reads the status alone) and holds nothing afterwards. An answer within
// the bound is read whole.
TEST(CollectEach, AnswersPastTheirKindsBoundAreRefusedAtOnce) {
  testing::HostilePeer peer;
  constexpr std::size_t most = 64 << 10;
  peer.Modes({{"/announced", {{"mode", "huge"}, {"bytes", 8 << 20}}},
              {"/endless", {{"mode", "endless"}}},
              {"/crowded", {{"mode", "crowded"}, {"bytes", 32 << 10}}},
              {"/fits", {{"mode", "huge"}, {"bytes", 16 << 10}}}});
  struct Case {
    std::string path;
    bool parse;
    bool tooLarge;
  } cases[] = {
      {"/announced", true, true}, {"/endless", false, true}, {"/crowded", true, true},
      {"/crowded", false, false},  // its text alone fits
      {"/fits", true, false},
  };
  json::Budget budget(32 << 20);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + (c.parse ? " parsed" : " text"));
    std::vector<URLCollectionData> got;
    CollectEach({Get(peer.url() + c.path)}, 30, 1, {}, budget,
                [&](URLCollectionData& d, json::Hold&) { got.push_back(std::move(d)); }, c.parse, most);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(DiscoveryTooLarge(got[0].Err), c.tooLarge) << got[0].Err.Message();
    EXPECT_FALSE(DiscoveryBudgetWaited(got[0].Err));
    ASSERT_TRUE(got[0].Response);
    EXPECT_EQ(got[0].Response->statusCode, 200);
    EXPECT_EQ(got[0].Byte.empty(), c.tooLarge);
    EXPECT_EQ(budget.Used(), 0u);
  }
}

}  // namespace
}  // namespace collect_test
}  // namespace veltrane::netx::httpx
