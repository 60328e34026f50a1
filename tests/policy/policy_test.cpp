/*
 * Takes rules from JSON through validation into policies, and then renders a stored collection as
 * the answers to GET and OPTIONS. Good() supplies a valid rule that the cases patch, and RuleOf()
 * turns the JSON into the Rule that NewRule, NewRules and NewPolicy check. An Error that tests
 * false means success, which is why accepted input is written as EXPECT_FALSE. DoInit() has to run
 * before Enums() is read, and Stored() calls it for the document test.
 */
#include "policy/policy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "platform/http/http.h"
#include "policy/policyengine/devicefact.h"

namespace veltrane::policy {
namespace {

using nlohmann::json;

// Parsing must succeed even for rules that validation is to reject, so a failure here points at
// the test's JSON and not at the rule under test. It uses EXPECT because ASSERT cannot return from
// a function with a result.
Rule RuleOf(const json& j) {
  Rule r;
  EXPECT_FALSE(veltrane::json::Unmarshal(j.dump(), r)) << j.dump();
  return r;
}

// Holds the members validation asks for, so a case that removes or changes one of them fails for
// that reason alone.
json Good() {
  return {{"Name", "r"},
          {"Description", "d"},
          {"Salience", 50},
          {"Conditions", json::array({{{"Member", "Health_ID"}, {"Operator", "!="}, {"ValueInt", 5}, {"IsEnd", true}}})},
          {"ActionMethods", json::array({{{"Name", "SendMail"}}})}};
}

TEST(PolicyValidation, EachStepAndItsMessage) {
  struct Case {
    const char* name;
    json patch;  // merged into a valid rule; null members remove it
    const char* error;  // empty: accepted
  };
  // The name limit counts bytes: 64 pass and 65 fail. The 22 euro signs below take 3 bytes each,
  // 66 in all, and are refused although they are far fewer than 64 characters.
  const std::string name64(64, 'n'), name65(65, 'n');
  std::string wide;
  for (int i = 0; i < 22; ++i) wide += "\xe2\x82\xac";  // 66 bytes
  const std::string d256(256, 'd'), d257(257, 'd');
  // A null in a merge patch removes the member, which is how a case leaves out the operator or the
  // value. A patch replaces arrays whole, so a case that alters one condition has to pass the full
  // Conditions array.
  auto cond = [](json extra) {
    json c = {{"Member", "Health_ID"}, {"Operator", "=="}, {"ValueInt", 5}, {"IsEnd", true}};
    c.merge_patch(extra);
    return c;
  };
  // Messages are compared whole, so rewording one breaks its row. The rows on either side of a
  // limit belong together: salience 0 and 100 pass, -1 and 101 do not. An unknown member, operator
  // or action name passes at this stage; only a missing one is refused.
  const std::vector<Case> cases = {
      {"valid", json::object(), ""},
      {"no name", {{"Name", nullptr}}, "Missing required Rule Name"},
      {"empty name", {{"Name", ""}}, "Invalid Rule Name length; must be 1 to 64 characters."},
      {"65 bytes", {{"Name", name65}}, "Invalid Rule Name length; must be 1 to 64 characters."},
      {"66 bytes in 22 characters", {{"Name", wide}}, "Invalid Rule Name length; must be 1 to 64 characters."},
      {"64 bytes", {{"Name", name64}}, ""},
      {"a blank in the name", {{"Name", "two words"}}, ""},
      {"no description", {{"Description", nullptr}}, "Missing required Rule Description, rulename = r"},
      {"256 bytes", {{"Description", d256}}, ""},
      {"257 bytes", {{"Description", d257}},
       "Rule Name: r: Invalid 'Rule Usage' length must be 256 characters or less."},
      {"no salience", {{"Salience", nullptr}}, "Missing Salience value, rulename = r"},
      {"salience 0", {{"Salience", 0}}, ""},
      {"salience 100", {{"Salience", 100}}, ""},
      {"salience -1", {{"Salience", -1}}, "Salience value range (0-100), rulename = r, sailence = -1"},
      {"salience 101", {{"Salience", 101}}, "Salience value range (0-100), rulename = r, sailence = 101"},
      {"no conditions", {{"Conditions", nullptr}}, "Missing Conditions, rulename = r"},
      {"empty conditions", {{"Conditions", json::array()}}, ""},
      {"two values", {{"Conditions", json::array({cond({{"ValueBool", true}})})}},
       "Rule Name: r: Issue with 'Conditions' entry: Multiple Condition Value not allowed"},
      {"first lacks its operator",
       {{"Conditions", json::array({cond({{"Operator", nullptr}, {"IsEnd", false}}), cond({})})}},
       "Rule Name: r: Issue with 'Conditions' entry: Missing required Condition Operator"},
      {"no member", {{"Conditions", json::array({cond({{"Member", nullptr}})})}},
       "Rule Name: r: Issue with 'Conditions' entry: Missing required Condition member"},
      {"no value", {{"Conditions", json::array({cond({{"ValueInt", nullptr}})})}},
       "Rule Name: r: Issue with 'Conditions' entry: Missing required Condition Value"},
      {"no end", {{"Conditions", json::array({cond({{"IsEnd", nullptr}})})}},
       "Rule Name: r: Issue with 'Conditions' entry: Missing required Condition End"},
      {"end false", {{"Conditions", json::array({cond({{"IsEnd", false}})})}}, ""},
      {"forms are checked later", {{"Conditions", json::array({cond({{"Member", "Nope"}, {"Operator", "=~"}})})},
                                   {"ActionMethods", json::array({{{"Name", "Exec"}}})}}, ""},
      {"action without name", {{"ActionMethods", json::array({json::object()})}},
       "Rule Name: r: Issue with 'ActionMethod' entry: Missing required Action"},
  };
  for (const Case& c : cases) {
    json in = Good();
    in.merge_patch(c.patch);
    Rule out;
    Error err = NewRule(RuleOf(in), out);
    EXPECT_EQ(err.Message(), c.error) << c.name;
  }

  // What passes keeps only what a policy holds.
  json in = Good();
  // RetractMethod and IsSchedule are accepted in the input but dropped from the result, while
  // ConditionsOperator and Log are carried over.
  in["RetractMethod"] = json::array({"x"});
  in["IsSchedule"] = true;
  in["ConditionsOperator"] = json::array({"&&"});
  in["Log"] = "l";
  Rule out;
  ASSERT_FALSE(NewRule(RuleOf(in), out));
  EXPECT_FALSE(out.RetractMethod);
  EXPECT_FALSE(out.IsSchedule);
  EXPECT_EQ(out.ConditionsOperator, std::vector<std::string>{"&&"});
  EXPECT_EQ(out.Log, "l");
  EXPECT_EQ(out.Conditions->at(0).ValueInt, 5);
}

TEST(PolicyValidation, RuleNamesUniqueWithinAPolicy) {
  auto named = [](const char* n, json patch = json::object()) {
    json r = Good();
    r["Name"] = n;
    r.merge_patch(patch);
    return RuleOf(r);
  };
  // A failed call must leave this vector empty, even though the first of the two rules was valid
  // by itself. Names are compared with letter case, so "r" and "R" can stand in one policy.
  std::vector<Rule> out;
  EXPECT_EQ(NewRules({named("r"), named("r")}, out).Message(), "duplicate rulename = r given.");
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(NewRules({named("r"), named("R")}, out));
  EXPECT_EQ(out.size(), 2u);
  // A rule that fails reports its own failure first.
  EXPECT_EQ(NewRules({named("r"), named("r", {{"Salience", -1}})}, out).Message(),
            "Salience value range (0-100), rulename = r, sailence = -1");
}

TEST(PolicyValidation, NewPolicyTakesValidatedRules) {
  http::Request r = http::Request::Make("POST", "/Compute/Devices/D1/Policies/");
  json bad = Good();
  bad["Salience"] = -1;
  // The policy pointer is set even though a rule failed, so a caller has to test the error; the
  // pointer alone does not tell success from failure.
  auto [p, err] = NewPolicy(r, "n", "d", 7, true, {RuleOf(Good()), RuleOf(bad)});
  ASSERT_TRUE(p);
  EXPECT_EQ(err.Message(), "Salience value range (0-100), rulename = r, sailence = -1");
  auto [q, err2] = NewPolicy(r, "n", "d", 1, false, {RuleOf(Good())});
  ASSERT_FALSE(err2);
  EXPECT_EQ(q->ID->size(), 36u);
  // The ID is made anew for each policy: both calls pass the same name and description and still
  // get different ones.
  EXPECT_NE(q->ID, p->ID);
  EXPECT_EQ(q->Type->Name, "System-Defined");
  EXPECT_EQ(q->Enabled, false);
  ASSERT_EQ(q->Rules.size(), 1u);
  EXPECT_EQ(q->Rules[0].Salience, 50);
}

TEST(PolicyValidation, TypesAndEnumerations) {
  struct Case {
    int64_t id;
    int64_t want;
    const char* name;
  };
  // An ID outside the known set falls back to type 0, so 5 and -1 both come back as "User-Defined"
  // with the ID rewritten to 0.
  for (const Case& c : std::vector<Case>{{0, 0, "User-Defined"}, {1, 1, "System-Defined"}, {5, 0, "User-Defined"},
                                         {-1, 0, "User-Defined"}}) {
    PolicyType t = NewPolicyType(c.id);
    EXPECT_EQ(t.ID, c.want) << c.id;
    EXPECT_EQ(t.Name, c.name) << c.id;
  }
  DoInit();
  EXPECT_EQ(Enums().policyTypeIDs, (std::vector<int64_t>{0, 1}));
  EXPECT_EQ(Enums().policyTypeNames, (std::vector<std::string>{"User-Defined", "System-Defined"}));
  // The attribute names are the engine's fact fields.
  std::vector<std::string> members = Enums().members, fields;
  // Ties the names offered to clients to the fields the engine can evaluate, so a field added on
  // one side alone fails here. Both lists are sorted first because their order is not part of the
  // rule.
  for (std::string_view f : policyengine::FactFieldNames()) fields.emplace_back(f);
  std::sort(members.begin(), members.end());
  std::sort(fields.begin(), fields.end());
  EXPECT_EQ(members.size(), 22u);
  EXPECT_EQ(members, fields);
}

// A stored collection of two policies, the first with a rule of three
// conditions and two actions.
Policies Stored() {
  DoInit();
  Policies c;
  c.Bases = std::make_shared<component::base::Bases>();
  c.Bases->Self = "http://h/Compute/Devices/D1/Policies/";
  // p2 goes in before p1 so that the document test can tell sorting by ID from plain insertion
  // order.
  for (const char* id : {"p2", "p1"}) {
    auto p = std::make_shared<Policy>();
    p->Self = std::string("http://h/Compute/Devices/D1/Policies/") + id + "/";
    p->ID = id;
    p->Name = std::string("name-") + id;
    p->Enabled = true;
    p->Type = std::make_shared<PolicyType>(NewPolicyType(0));
    json rule = Good();
    rule["Conditions"] = json::array();
    for (int i = 0; i < 3; ++i)
      rule["Conditions"].push_back({{"Member", "Health_ID"}, {"Operator", "=="}, {"ValueInt", i}, {"IsEnd", i == 2}});
    // Three conditions take two operators between them, and IsEnd is true on the last condition
    // alone.
    rule["ConditionsOperator"] = json::array({"&&", "&&"});
    rule["ActionMethods"] = json::array({{{"Name", "SendMail"}}, {{"Name", "SendTrap"}}});
    p->Rules = {RuleOf(rule)};
    p->NameSchema = schema::NewSchema("stored companion", false, "Name", "string");
    // The map and the member list share one Policy object, so a rendering that altered a member in
    // place would show through Named as well.
    c.Named[id] = p;
    c.Members.push_back(p);
  }
  return c;
}

TEST(PoliciesDocument, AnswersOfGetAndOptions) {
  Policies c = Stored();
  http::Request get = http::Request::Make("GET", "/Compute/Devices/D1/Policies/");
  auto [body, err] = c.toJSON(get, "", false);
  ASSERT_FALSE(err);
  json doc = json::parse(body);
  ASSERT_EQ(doc["Members"].size(), 2u);
  EXPECT_EQ(doc["Members"][0]["ID"], "p1");  // sorted by ID
  EXPECT_TRUE(doc.contains("PolicyMap"));
  EXPECT_EQ(body.find("Schema"), std::string::npos) << body;  // no companion reaches a GET answer
  // A member's keys in their order; LastUpdated is always there.
  std::vector<std::string> keys;
  // Plain nlohmann::json keeps its keys sorted and would hide the order in which they were
  // written, so the body is parsed again as ordered_json.
  const auto ordered = nlohmann::ordered_json::parse(body);
  for (const auto& [k, v] : ordered["Members"][0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"Self", "ID", "Name", "LastUpdated", "Enabled", "Type", "Rules"}));
  // Stored() sets no time, and the member is still written, as the year 1.
  EXPECT_EQ(doc["Members"][0]["LastUpdated"], "0001-01-01T00:00:00Z");

  auto [dropped, err2] = c.toJSON(get, "", true);
  EXPECT_FALSE(json::parse(dropped).contains("PolicyMap"));
  // The stored collection is left as it was.
  EXPECT_TRUE(c.Named.at("p1")->NameSchema);

  // One policy by ID.
  Policies one = Stored();
  // p2 was added first, so it is the one that stays. With an ID given, the answer is the policy
  // object itself and not a collection around it.
  one.Members.resize(1);
  auto [member, err3] = one.toJSON(get, "p2", false);
  EXPECT_EQ(json::parse(member)["ID"], "p2");

  // OPTIONS: one policy, one condition, one action method.
  http::Request options = http::Request::Make("OPTIONS", "/Compute/Devices/D1/Policies/");
  options.header.Set("Documentation", "Schema");
  auto [schemaBody, err4] = c.toJSON(options, "", false);
  ASSERT_FALSE(err4);
  json schemaDoc = json::parse(schemaBody);
  // The collection holds two policies, but the schema describes the shape once, so a single member
  // is left.
  ASSERT_EQ(schemaDoc["Properties"]["Members"].size(), 1u) << schemaBody;
  EXPECT_EQ(schemaDoc["Properties"]["Members"][0]["Properties"]["Type"]["Properties"]["ID"]["Enum"],
            json::parse("[0,1]"));
  options.header.Set("Documentation", "Info");
  auto [info, err5] = c.toJSON(options, "", false);
  // rfind with position 0 tests whether the text begins with this line.
  EXPECT_EQ(info.rfind("Resource:    Policies Collection\n", 0), 0u) << info;
}

}  // namespace
}  // namespace veltrane::policy
