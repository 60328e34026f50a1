// The collections kept in the search engine (analytics, reports, policies,
// assets) when the engine cannot be read: a failure answered as such (503,
// 502 for an answer past its limit), never an empty collection.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "analytic/analytic.h"
#include "asset/asset.h"
#include "component/base/resource.h"
#include "global/context.h"
#include "global/escredentials.h"
#include "global/paths.h"
#include "libs/es/es.h"
#include "policy/resource.h"
#include "report/report.h"
#include "support/bridgepeers.h"
#include "support/hostilepeer.h"
#include "support/tempdir.h"

namespace veltrane::unreadable_store_test {
namespace {

using Json = nlohmann::json;
using HandlerFunc = void (*)(component::base::Call&);

// One stored analytic whose data search is valid.
Json StoredAnalytics() {
  const Json analytic = {{"ID", "A"},
                         {"Name", "a"},
                         {"Type", {{"ID", 1}, {"Name", "Descriptive Data Analytics"}}},
                         {"AnalyticAttributes",
                          {{"TargetEnclosureID", "E1"}, {"TargetComponent", "Fans"}, {"TargetComponentID", "Fan1"},
                           {"TargetAttribute", "CurrentSpeed"}}}};
  return {{"hits", {{"hits", {{{"_id", "A"}, {"_source", analytic}}}}}}};
}

class UnreadableStore : public ::testing::Test {
 protected:
  void SetUp() override {
    savedLimits_ = es::Limits();
    savedAssets_ = global::Ctx().paths.assets;
    savedPolicies_ = global::Ctx().paths.policies;
    global::Ctx().paths.assets = dir_ / "assets.json";
    global::Ctx().paths.policies = dir_ / "policies.json";
    component::base::SetAdminCheck([](const std::string& u) { return u == "admin"; });
    analytic::DoInit({});
    report::DoInit({});
    policy::DoInit();
    asset::DoInit();
    std::shared_ptr<const es::ElasticSearch> conn;
    ASSERT_FALSE(es::New({peer_.url()}, "", "", conn));
    global::Elastic = conn;
  }
  void TearDown() override {
    global::Elastic.reset();
    es::SetLimits(savedLimits_);
    global::Ctx().paths.assets = savedAssets_;
    global::Ctx().paths.policies = savedPolicies_;
    component::base::SetAdminCheck(nullptr);
  }
  struct Answer {
    int status = 0;
    std::string body;
    std::string retryAfter;
    std::string Message() const {
      Json j = Json::parse(body, nullptr, false);
      return j.is_object() && j.contains("Response") ? j["Response"].value("Message", "") : "";
    }
  };
  static Answer Get(HandlerFunc handler, const std::string& path) {
    http::Request r = http::Request::Make("GET", "/Compute/Devices/D1/" + path);
    r.host = "127.0.0.1:8080";
    r.header.Set("Host", r.host);
    http::ResponseWriter w;
    component::base::Call c(w, r, "admin");
    handler(c);
    return {w.Status(), w.Body(), std::string(w.Header().Get("Retry-After"))};
  }

  testing::TempDir dir_;
  testing::HostilePeer peer_;
  es::SearchLimits savedLimits_;
  std::string savedAssets_, savedPolicies_;
};

TEST_F(UnreadableStore, EachCollectionAnswersTheFailure) {
  const Json unavailable = {{"mode", "json"}, {"status", 503}, {"json", {{"error", "engine unavailable"}}}};
  const Json huge = {{"mode", "huge"}, {"bytes", 1 << 20}};
  // The stored analytics and reports read well; the engine's other answers
  // are set per case.
  const Json readable = {{"/tirn-analytics*", {{"mode", "json"}, {"json", StoredAnalytics()}}},
                         {"/tirn-reports*", {{"mode", "json"}, {"json", {{"hits", {{"hits", Json::array()}}}}}}}};
  struct Collection {
    const char* path;
    HandlerFunc handler;
    bool storeReadable;  // only the data search fails
    const char* message;  // the start of the answer's message
  } collections[] = {
      {"Analytics/", analytic::Handler, false, "Error loading analytics: "},
      {"Analytics/?Analyze=true", analytic::Handler, true, "Error reading analytic data: "},
      {"Analytics/A/", analytic::Handler, true, "Error reading analytic data: "},
      {"Reports/", report::Handler, false, "Error reading the stored reports: "},
      {"Policies/", policy::Handler, false, "Error reading the stored policies: "},
      {"Assets/", asset::Handler, false, "Error reading the stored assets: "},
  };
  struct Failure {
    const char* what;
    Json mode;
    int status;
  } failures[] = {
      {"the engine answers 503", unavailable, 503},
      {"the answer is larger than its limit", huge, 502},
  };
  es::SetLimits({.maxAnswerBytes = 64 << 10});
  for (const Failure& f : failures) {
    for (const Collection& c : collections) {
      SCOPED_TRACE(std::string(f.what) + ": " + c.path);
      peer_.Reset();
      Json modes = {{"*", f.mode}};
      if (c.storeReadable) modes.update(readable);
      peer_.Modes(modes);
      Answer a = Get(c.handler, c.path);
      EXPECT_EQ(a.status, f.status) << a.body;
      const std::string msg = a.Message();
      EXPECT_EQ(msg.rfind(c.message, 0), 0u) << a.body;
      EXPECT_GT(msg.size(), std::string(c.message).size()) << "the cause is named";
      EXPECT_EQ(Json::parse(a.body, nullptr, false).count("Members"), 0u) << a.body;
    }
  }

  // With the engine readable again, the stored analytic is served.
  peer_.Reset();
  peer_.Modes(readable);
  Answer ok = Get(analytic::Handler, "Analytics/");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(Json::parse(ok.body)["Members"].size(), 1u) << ok.body;
}

// An engine that answers every search with many small hits: each answer is
// read one hit at a time within the budget of all answers, its hits of the
// wrong shape are counted in one log line, and the budget's refusals say
// whether to try again.
TEST_F(UnreadableStore, ManySmallHitsCostTheirBytesAndOneLogLine) {
  constexpr int kBytes = 3 << 20;  // some 250,000 hits
  const Json manyHits = {{"mode", "manyhits"}, {"bytes", kBytes}, {"hit", {{"_source", Json::object()}}}};
  peer_.Modes({{"*", manyHits}});
  {
    testing::DebugLog log;
    testing::ResetPeakRSS();
    const long before = testing::PeakRSS();
    for (const auto& [handler, path] : {std::pair<HandlerFunc, std::string>{analytic::Handler, "Analytics/?Analyze=true"},
                                       std::pair<HandlerFunc, std::string>{report::Handler, "Reports/"}}) {
      SCOPED_TRACE(path);
      Answer a = Get(handler, path);
      EXPECT_EQ(a.status, 200) << a.body;
      EXPECT_EQ(Json::parse(a.body, nullptr, false)["Members"].size(), 0u) << a.body;
    }
    // A tree of the answer would take some 80 MB; one hit at a time, the
    // bytes and little more.
    EXPECT_LT(testing::PeakRSS() - before, 40L << 20);
    const std::string text = log.Text();
    std::size_t lines = 0, skipped = 0;
    for (std::size_t at = 0; (at = text.find('\n', at)) != std::string::npos; ++at) ++lines;
    for (std::size_t at = 0; (at = text.find("skipped ", at)) != std::string::npos; ++at) ++skipped;
    EXPECT_EQ(skipped, 3u) << "one line per answer: analytics, and reports twice";
    EXPECT_LT(lines, 200u);
  }

  // An answer larger than the budget of all answers can never be read: 502.
  es::SetLimits({.budgetBytes = 2 << 20});
  Answer past = Get(analytic::Handler, "Analytics/");
  EXPECT_EQ(past.status, 502) << past.body;
  EXPECT_EQ(past.retryAfter, "");

  // One that would fit while other answers hold the budget: 503, try again.
  es::SetLimits({.budgetBytes = 10 << 20});
  peer_.Modes({{"/held*", {{"mode", "huge"}, {"bytes", 7 << 20}}}});
  es::Answer held;
  ASSERT_FALSE(es::Storage(global::Elastic, "held", false, {}, std::chrono::seconds(10)).GenericSearch("{}", held));
  for (const auto& [handler, path] : {std::pair<HandlerFunc, std::string>{analytic::Handler, "Analytics/"},
                                     std::pair<HandlerFunc, std::string>{report::Handler, "Reports/"}}) {
    Answer busy = Get(handler, path);
    EXPECT_EQ(busy.status, 503) << path << ": " << busy.body;
    EXPECT_EQ(busy.retryAfter, "1") << path;
  }
  held = es::Answer();
  EXPECT_EQ(Get(analytic::Handler, "Analytics/").status, 200) << "the budget is given back with the answer";
}

}  // namespace
}  // namespace veltrane::unreadable_store_test
