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
    return {w.Status(), w.Body()};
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

}  // namespace
}  // namespace veltrane::unreadable_store_test
