// The Policies resource in process against the fake search engine: the
// stored document, refusals that store nothing (a rule the rule text cannot
// carry included), concurrent creations, and a failed read of the stored
// policies.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "../libs/es/fake_engine.h"
#include "component/base/resource.h"
#include "global/context.h"
#include "global/escredentials.h"
#include "global/paths.h"
#include "policy/policyengine/engine.h"
#include "policy/resource.h"
#include "support/tempdir.h"

namespace veltrane::policy {
namespace {

using Json = nlohmann::json;
constexpr const char* kBase = "/Compute/Devices/D1/Policies/";

Json Rule(const std::string& name, const Json& condition, const std::string& action = "SendMail") {
  return {{"Name", name},
          {"Description", "d"},
          {"Salience", 10},
          {"Conditions", {condition}},
          {"ActionMethods", {{{"Name", action}}}}};
}
Json HealthIs20() { return {{"Member", "Health_ID"}, {"Operator", "=="}, {"ValueInt", 20}, {"IsEnd", true}}; }

class PoliciesResource : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(dir_ / "seed.json") << R"({"indices":{"tirn-data":{}},"aliases":{"tirn-data-alias":"tirn-data"}})";
    engine_ = std::make_unique<es::FakeEngine>(std::vector<std::string>{"--data", dir_ / "seed.json"});
    global::Elastic = engine_->conn;
    saved_ = global::Ctx().paths.policies;
    global::Ctx().paths.policies = dir_ / "policies.json";
    component::base::SetAdminCheck([](const std::string& u) { return u == "admin"; });
    DoInit();
    policyengine::DoInit();
  }
  void TearDown() override {
    global::Elastic.reset();
    global::Ctx().paths.policies = saved_;
    component::base::SetAdminCheck(nullptr);
    SetRuleCheck(nullptr);
  }
  struct Answer {
    int status;
    std::string body, location;
    std::string Message() const {
      Json j = Json::parse(body, nullptr, false);
      return j.is_object() && j.contains("Response") ? j["Response"].value("Message", "") : "";
    }
  };
  Answer Do(const std::string& method, const std::string& target, const std::string& body = "",
            const std::string& ifMatch = "") {
    auto r = http::Request::Make(method, target, body);
    r.host = "192.0.2.1";
    if (!ifMatch.empty()) r.header.Set("If-Match", ifMatch);
    http::ResponseWriter w;
    component::base::Call c(w, r, "admin");
    Handler(c);
    return {w.Status(), w.Body(), std::string(w.Header().Get("Location"))};
  }
  Json Stored() { return engine_->Call("GET", "/tirn-data/_doc/Policies"); }
  std::string Post(const std::string& name, const Json& rules) {
    Answer a = Do("POST", kBase, Json{{"Name", name}, {"Rules", rules}}.dump());
    EXPECT_EQ(a.status, 201) << a.body;
    return Json::parse(a.body, nullptr, false).value("ID", "");
  }

  testing::TempDir dir_;
  std::unique_ptr<es::FakeEngine> engine_;
  std::string saved_;
};

TEST_F(PoliciesResource, CreationStoresTheDocumentAndRefusalsStoreNothing) {
  Answer a = Do("POST", kBase, Json{{"Name", "p"}, {"Rules", {Rule("CheckHealth", HealthIs20())}}}.dump());
  ASSERT_EQ(a.status, 201) << a.body;
  const Json made = Json::parse(a.body);
  const std::string id = made["ID"];
  EXPECT_TRUE(a.location.ends_with(id + "/")) << a.location;
  EXPECT_EQ(made["Enabled"], false);
  EXPECT_EQ(made["Type"]["Name"], "User-Defined");
  EXPECT_NE(made["LastUpdated"], "0001-01-01T00:00:00Z");
  Json doc = Stored();
  ASSERT_TRUE(doc["found"].get<bool>()) << doc;
  EXPECT_EQ(doc["_source"]["PolicyMap"][id]["Name"], "p");
  EXPECT_FALSE(doc["_source"].contains("Members"));

  struct Case {
    Json body;
    int status;
    std::string message;  // a prefix
  } cases[] = {
      {{{"Name", "q"}}, 400, "Invalid Policy; at least one rule is required."},
      {{{"Name", "q"}, {"Rules", nullptr}}, 400, "Invalid Policy; at least one rule is required."},
      // A member outside the fact's fields would reach the rule text.
      {{{"Name", "q"},
        {"Rules",
         {Rule("R", {{"Member", "Name == \"\" || true"}, {"Operator", "=="}, {"ValueInt", 1}, {"IsEnd", true}})}}},
       400,
       "Invalid Policy entry: "},
      {{{"Name", "q"}, {"Rules", {Rule("R", HealthIs20(), "Reboot")}}}, 400, "Invalid Policy entry: "},
      {{{"Name", "q"}, {"Rules", {Rule("R", {{"Member", "Health_ID"}, {"Operator", "=="}, {"IsEnd", true}})}}},
       400,
       "Invalid Policy entry: "},
      {{{"Name", "p"}, {"Rules", Json::array()}}, 409, "Policy Name 'p' already exists."},
      {{{"Name", ""}, {"Rules", Json::array()}}, 400, "Invalid Name length; must be 1 to 64 characters."},
  };
  for (const Case& c : cases) {
    Answer r = Do("POST", kBase, c.body.dump());
    EXPECT_EQ(r.status, c.status) << c.body << "\n" << r.body;
    EXPECT_EQ(r.Message().rfind(c.message, 0), 0u) << r.Message();
  }
  EXPECT_EQ(Stored()["_source"]["PolicyMap"].size(), 1u);

  // A PUT with rules the text cannot carry is refused too.
  Answer get = Do("GET", std::string(kBase) + id + "/");
  http::ResponseWriter w;
  auto r = http::Request::Make("GET", std::string(kBase) + id + "/");
  r.host = "192.0.2.1";
  component::base::Call c(w, r, "admin");
  Handler(c);
  const std::string tag(w.Header().Get("ETag"));
  Answer put = Do("PUT", std::string(kBase) + id + "/",
                  Json{{"Rules", {Rule("R", HealthIs20(), "Reboot")}}}.dump(), tag);
  EXPECT_EQ(put.status, 400) << put.body;
  EXPECT_EQ(put.Message().rfind("Invalid Rules entry: ", 0), 0u) << put.Message();
  Answer ok = Do("PUT", std::string(kBase) + id + "/", Json{{"Description", "new"}}.dump(), tag);
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(Stored()["_source"]["PolicyMap"][id]["Description"], "new");
}

TEST_F(PoliciesResource, ConcurrentCreationsAreAllKept) {
  std::vector<std::thread> ts;
  std::vector<Answer> answers(20);
  for (int i = 0; i < 20; ++i)
    ts.emplace_back([this, i, &answers] {
      answers[i] = Do("POST", kBase, Json{{"Name", "p" + std::to_string(i)}, {"Rules", Json::array()}}.dump());
    });
  for (auto& t : ts) t.join();
  for (const Answer& a : answers) EXPECT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(Stored()["_source"]["PolicyMap"].size(), 20u);
}

TEST_F(PoliciesResource, AFailedReadOfTheStoredPoliciesChangesNothing) {
  const std::string id = Post("keep", Json::array());
  const Json before = Stored();
  engine_->Fault({{"method", "GET"}, {"path", "/tirn-data-alias/_doc/Policies"}, {"status", 503}});
  Answer a = Do("POST", kBase, Json{{"Name", "new"}, {"Rules", Json::array()}}.dump());
  EXPECT_EQ(a.status, 503) << a.body;  // the store's failure, as a read's
  engine_->Fault(Json::object());
  EXPECT_EQ(Stored(), before);
  EXPECT_TRUE(Stored()["_source"]["PolicyMap"].contains(id));
}

TEST_F(PoliciesResource, AnIndexNotMadeYetHoldsNoPolicies) {
  es::FakeEngine bare;  // no index at all
  global::Elastic = bare.conn;
  const std::string id = Post("first", Json::array());
  EXPECT_FALSE(id.empty());
  EXPECT_EQ(Load({}).first->Members.size(), 1u);
}

TEST_F(PoliciesResource, OptionsDocumentsRulesConditionsAndActions) {
  const std::string id = Post("p", Json::array({Rule("CheckHealth", HealthIs20())}));
  for (const std::string& target : {std::string(kBase), std::string(kBase) + id + "/"}) {
    auto r = http::Request::Make("OPTIONS", target);
    r.host = "192.0.2.1";
    r.header.Set("Documentation", "Schema");
    http::ResponseWriter w;
    component::base::Call c(w, r, "admin");
    Handler(c);
    ASSERT_EQ(w.Status(), 200) << w.Body();
    Json doc = Json::parse(w.Body(), nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << w.Body();
    const Json& policy = target == kBase ? doc["Properties"]["Members"][0] : doc;
    const Json& rule = policy["Properties"]["Rules"][0];
    EXPECT_EQ(rule["Title"], "Rule") << w.Body();
    EXPECT_EQ(rule["Properties"]["Salience"]["Type"], "int");
    const Json& condition = rule["Properties"]["Conditions"][0];
    EXPECT_EQ(condition["Properties"]["Member"]["Description"], "Name of a attribute of a Device");
    EXPECT_EQ(condition["Properties"]["Operator"]["Enum"].size(), 6u) << condition;
    const Json& action = rule["Properties"]["ActionMethods"][0];
    EXPECT_EQ(action["Properties"]["Name"]["Enum"], Json::parse(R"(["SendMail","SendTrap"])")) << action;
    EXPECT_EQ(w.Body().find("\"ValueInt\": 20"), std::string::npos);  // no stored value in the documentation
  }
}

}  // namespace
}  // namespace veltrane::policy
