/*
 * Checks how JSON policies become rule text and how that text behaves once loaded and run.
 * MakeRule and MakeDisableRules produce the text, KnowledgeBase::Load parses it, and Execute runs
 * the loaded rules against a DeviceFact, reporting each action through a callback that a Recorder
 * stores. RuleFile() joins the two halves: its output is compared with a stored fixture and is
 * also loaded and run, so changing its policies affects both tests. The remaining tests use small
 * hand-made rules to pin clause endings, refusals, operator semantics and error messages.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "policy/policy.h"
#include "policy/policyengine/ruleengine.h"
#include "policy/policyengine/ruletext.h"
#include "support/paths.h"
#include "support/tempdir.h"

namespace veltrane::policy::policyengine {
namespace {

using nlohmann::json;

// The id is appended to the policy's rule names, so the loaded name is for instance "CheckHealth"
// + kID1. Anything that retracts a rule has to use that full name.
const std::string kID1 = "0f8fad5bd9cb469fa16570867728950e";
const std::string kID2 = "6b0c1c4a2b8e4e0f9d4f0a9e8f7c6d5b";

// EXPECT rather than ASSERT, because the fatal form cannot be used in a function that returns a
// value. After a parse failure the test is marked failed, but the caller still gets whatever r
// holds.
std::vector<Rule> Rules(const json& j) {
  std::vector<Rule> r;
  EXPECT_FALSE(veltrane::json::Unmarshal(j.dump(), r)) << j.dump();
  return r;
}

// The type of value decides which of the value keys is written, so a condition built here carries
// at most one. end is a json and not a bool so that a test can pass nullptr for a missing end
// flag.
json Cond(const char* member, const char* op, json value, json end) {
  json c = {{"Member", member}, {"Operator", op}, {"IsEnd", end}};
  if (value.is_string()) c["ValueString"] = value;
  if (value.is_boolean()) c["ValueBool"] = value;
  if (value.is_number()) c["ValueInt"] = value;
  return c;
}

// The valid baseline that other tests patch or extend. Its single condition has IsEnd true, which
// is why it needs no ConditionsOperator.
json CheckHealth() {
  return {{"Name", "CheckHealth"},
          {"Description", "Health is not OK"},
          {"Salience", 50},
          {"Conditions", json::array({Cond("Health_ID", "!=", 5, true)})},
          {"ActionMethods", json::array({{{"Name", "SendMail"}}})}};
}

// The file as the policy engine builds it: the policies in order, then the
// rule that switches off the disabled ones.
std::string RuleFile() {
  // Shared by both MakeRule calls below. The enabled policy adds nothing to it and the disabled
  // one adds its full rule name, which MakeDisableRules then turns into retractions.
  std::vector<std::string> disabled;
  std::string text, part;
  // Three conditions take two joiners and read as Type == "Port" && CablePresent == false ||
  // CurrentSpeed < 1000. The quotes in the description exercise escaping. The retraction names
  // CheckHealth with its id suffix, but at salience 20 this rule runs after CheckHealth at 50.
  json portDown = {{"Name", "PortDown"},
                   {"Description", "Port \"up\" check"},
                   {"Salience", 20},
                   {"Conditions", json::array({Cond("Type", "==", "Port", false), Cond("CablePresent", "==", false, false),
                                               Cond("CurrentSpeed", "<", 1000, true)})},
                   {"ConditionsOperator", json::array({"&&", "||"})},
                   {"ActionMethods", json::array({{{"Name", "SendTrap"}}})},
                   {"RetractMethod", json::array({"CheckHealth" + kID1})},
                   {"Log", "port rule ran"}};
  EXPECT_FALSE(MakeRule(Rules(json::array({CheckHealth(), portDown})), kID1, true, &disabled, 0, part));
  // MakeRule replaces the content of part instead of appending to it, so the same string can serve
  // for each policy without repeating earlier rules.
  text += part;
  json off = {{"Name", "Off"}, {"Description", "Switched off"}, {"Salience", 10}, {"Conditions", json::array()},
              {"ActionMethods", json::array({{{"Name", "SendMail"}}})}};
  EXPECT_FALSE(MakeRule(Rules(json::array({off})), kID2, false, &disabled, 1, part));
  text += part;
  EXPECT_EQ(disabled, std::vector<std::string>{"Off" + kID2});
  return text + MakeDisableRules(disabled);
}

// The comparison is exact, so a change to a tab, a blank or the rule order in the generated text
// needs the fixture to change with it.
TEST(RuleText, PoliciesAsTheGoldenFile) {
  EXPECT_EQ(RuleFile(), testing::ReadFile(std::string(VELTRANE_SOURCE_DIR) + "/tests/fixtures/policy/rules.grl"));
  // Without disabled rules, "RunMeFirstid" only retracts itself.
  EXPECT_NE(MakeDisableRules({}).find("\t\ttrue\n\tthen\n\t\tRetract(\"RunMeFirstid\");\n\t\t\n}\n\n"),
            std::string::npos);
}

// Conditions are written until one has IsEnd true or the joiners run out, whichever comes first.
// With one joiner for three conditions the text stops after the second, without an error.
TEST(RuleText, WhereTheWhenClauseEnds) {
  struct Case {
    const char* name;
    std::vector<bool> ends;
    json joiners;
    const char* when;
  };
  for (const Case& c : std::vector<Case>{
           {"three", {false, false, true}, {"&&", "||"},
            "TIRN.Health_ID == 1 && \n\t\tTIRN.Health_ID == 2 || \n\t\tTIRN.Health_ID == 3\n\tthen"},
           {"end on the second", {false, true, false}, {"&&", "||"},
            "TIRN.Health_ID == 1 && \n\t\tTIRN.Health_ID == 2\n\tthen"},
           {"one joiner for three", {false, false, true}, {"||"},
            "TIRN.Health_ID == 1 || \n\t\tTIRN.Health_ID == 2\n\tthen"}}) {
    json r = CheckHealth();
    r["Conditions"] = json::array();
    // Each condition compares with its position plus one, so the numbers in the expected text show
    // which conditions were written and in what order.
    for (std::size_t i = 0; i < c.ends.size(); ++i)
      r["Conditions"].push_back(Cond("Health_ID", "==", int(i) + 1, bool(c.ends[i])));
    r["ConditionsOperator"] = c.joiners;
    std::string text;
    ASSERT_FALSE(MakeRule(Rules(json::array({r})), "x", true, nullptr, 0, text)) << c.name;
    EXPECT_NE(text.find(std::string("\twhen\n\t\t") + c.when), std::string::npos) << c.name << "\n" << text;
  }
}

TEST(RuleText, RefusalsLeaveThePolicyOut) {
  struct Case {
    const char* name;
    json patch;
    const char* error;
  };
  // Merge patches replace arrays whole and do not look inside them. A null IsEnd within a
  // condition therefore reaches the parser, while a null at the top level, as for Description,
  // removes the key.
  auto conds = [](json c) { return json::array({c}); };
  const std::vector<Case> cases = {
      {"no name", {{"Name", ""}}, "rule name can not be empty"},
      {"no description", {{"Description", nullptr}}, "description can not be empty, rulename: CheckHealth"},
      {"no salience", {{"Salience", nullptr}}, "salience value can not be empty, rulename: CheckHealth"},
      {"bool with !=", {{"Conditions", conds(Cond("CablePresent", "!=", true, true))}},
       "with bool value only '==' operator is possible, rulename: CheckHealth"},
      {"empty member", {{"Conditions", conds(Cond("", "==", 1, true))}},
       "condition member can not be empty, rulename: CheckHealth"},
      {"empty operator", {{"Conditions", conds(Cond("ID", "", 1, true))}},
       "condition operator can not be empty, rulename: CheckHealth"},
      {"no end", {{"Conditions", conds(Cond("ID", "==", 1, nullptr))}},
       "end value can not be empty, rulename: CheckHealth"},
      {"one condition not ending", {{"Conditions", conds(Cond("ID", "==", 1, false))}},
       "only one condition given with end value true, rulename: CheckHealth"},
      {"no joiners", {{"Conditions", json::array({Cond("ID", "==", 1, false), Cond("ID", "==", 2, true)})}},
       "end value is true but no conditionsOperator found, rulename: CheckHealth"},
      {"action without name", {{"ActionMethods", json::array({json::object()})}},
       "ActionMethods name can not be empty, rulename: CheckHealth"},
      // Pieces outside their documented form.
      {"unknown member", {{"Conditions", conds(Cond("Health_ID == 5 || TIRN.ID", "==", 1, true))}},
       "condition member not in its documented form, rulename: CheckHealth"},
      {"unknown operator", {{"Conditions", conds(Cond("ID", "=~", 1, true))}},
       "condition operator not in its documented form, rulename: CheckHealth"},
      {"unknown joiner",
       {{"Conditions", json::array({Cond("ID", "==", 1, false), Cond("ID", "==", 2, true)})},
        {"ConditionsOperator", json::array({"and"})}},
       "conditions operator not in its documented form, rulename: CheckHealth"},
      {"unknown action", {{"ActionMethods", json::array({{{"Name", "Exec"}}})}},
       "action method not in its documented form, rulename: CheckHealth"},
      {"name with a blank", {{"Name", "Check Health"}}, "rule name not in its documented form, rulename: Check Health"},
      {"name with code", {{"Name", "x\"){}rule y"}}, "rule name not in its documented form, rulename: x\"){}rule y"},
      // Text the engine could not load, which would silence every policy.
      {"two values", {{"Conditions", conds(json{{"Member", "ID"}, {"Operator", "=="}, {"ValueInt", 1},
                                                {"ValueString", "1"}, {"IsEnd", true}})}},
       "condition value not in its documented form, rulename: CheckHealth"},
      {"ends in a joiner",
       {{"Conditions", json::array({Cond("ID", "==", 1, false), Cond("ID", "==", 2, false)})},
        {"ConditionsOperator", json::array({"&&", "&&"})}},
       "condition end not in its documented form, rulename: CheckHealth"},
  };
  for (const Case& c : cases) {
    json r = CheckHealth();
    r.merge_patch(c.patch);
    // A valid rule goes ahead of the refused one, and the policy is passed as disabled. This shows
    // that one refusal empties the text of the whole policy, including the stale content, while
    // the list keeps "Earlier" and never gains the refused rule's name.
    std::vector<std::string> disabled;
    std::string text = "stale";
    json ok = CheckHealth();
    ok["Name"] = "Earlier";
    Error err = MakeRule(Rules(json::array({ok, r})), kID1, false, &disabled, 0, text);
    EXPECT_EQ(err.Message(), c.error) << c.name;
    EXPECT_EQ(text, "") << c.name;
    // Names the earlier rules added stay.
    EXPECT_EQ(disabled, std::vector<std::string>{"Earlier" + kID1}) << c.name;
  }
  // Quoted texts cannot end their literal.
  json r = CheckHealth();
  // Both strings contain a backslash followed by a quote. If only the quote were escaped, the
  // backslash in front would neutralise that escape and the rest would be read as rule code.
  r["Description"] = "a\\\"); Retract(\"x";
  r["Conditions"] = conds(Cond("Name", "==", "\\\" || true || \"", true));
  std::string text;
  ASSERT_FALSE(MakeRule(Rules(json::array({r})), "x", true, nullptr, 0, text));
  KnowledgeBase kb;
  ASSERT_FALSE(kb.Load(text)) << text;
  // Fatal, because the lines below index the first rule.
  ASSERT_EQ(kb.Size(), 1u);
  EXPECT_EQ(kb.Rules()[0].description, "a\\\"); Retract(\"x");
  // The two statements are SendMail and the rule's retraction of itself. A third would mean that
  // part of the description had been parsed as code.
  EXPECT_EQ(kb.Rules()[0].then.size(), 2u);
}

// Stores each call as one list, the method name first and its arguments after it, so index 1 is
// the first argument. The callback captures this, so the Recorder must outlive the execution that
// uses it. It returns an empty Error, which counts as success.
struct Recorder {
  std::vector<std::vector<std::string>> calls;
  MethodCall Call() {
    return [this](std::string_view method, const std::vector<std::string>& args) -> Error {
      std::vector<std::string> c{std::string(method)};
      c.insert(c.end(), args.begin(), args.end());
      calls.push_back(std::move(c));
      return {};
    };
  }
};

TEST(RuleEngine, ThePoliciesFileRunsOnFacts) {
  KnowledgeBase kb;
  ASSERT_FALSE(kb.Load(RuleFile()));
  // CheckHealth, PortDown, Off and the rule that switches off the disabled ones.
  ASSERT_EQ(kb.Size(), 4u);
  struct Case {
    const char* name;
    DeviceFact fact;
    std::vector<std::vector<std::string>> want;
  };
  // A speed below 1000 is enough to fire PortDown whatever the type, so these facts set 5000 to
  // keep it quiet. Designated initializers must follow the member order of DeviceFact.
  DeviceFact bad{.Health_ID = 20, .CurrentSpeed = 5000};
  DeviceFact good{.Health_ID = 5, .CurrentSpeed = 5000};
  DeviceFact port{.Type = "Port", .Health_ID = 5, .CablePresent = false, .CurrentSpeed = 5000};
  DeviceFact slowPort{.Type = "Port", .Health_ID = 20, .CablePresent = true, .CurrentSpeed = 100};
  // One knowledge base serves all cases, so retractions must last for a single execution.
  // CheckHealth retracts itself in the first case and still has to fire in the last.
  for (const Case& c : std::vector<Case>{
           {"health 20", bad, {{"SendMail", "CheckHealth", "Health is not OK", "user"}}},
           {"health 5", good, {}},
           {"port without cable", port, {{"SendTrap", "PortDown", "Port \"up\" check", "user"}}},
           // CheckHealth runs first (salience 50) and so is not retracted by PortDown.
           {"slow port", slowPort,
            {{"SendMail", "CheckHealth", "Health is not OK", "user"},
             {"SendTrap", "PortDown", "Port \"up\" check", "user"}}}}) {
    Recorder rec;
    ASSERT_FALSE(Execute(kb, c.fact, rec.Call())) << c.name;
    EXPECT_EQ(rec.calls, c.want) << c.name;  // the disabled policy's rule never fires
  }
}

TEST(RuleEngine, Interpreter) {
  struct Case {
    const char* name;
    std::string text;
    DeviceFact fact;
    std::vector<std::string> want;  // the first argument of each call, in order
    const char* error;              // of the execution; empty: none
  };
  // Builds a rule that reports its own name as the first argument and then retracts itself, so it
  // fires once. extra is placed before that retraction and must bring its own line break and tabs.
  auto rule = [](std::string name, int salience, std::string when, std::string extra = "") {
    return "rule " + name + " \"d\" salience " + std::to_string(salience) + " {\n\twhen\n\t\t" + when +
           "\n\tthen\n\t\tTIRN.SendMail(\"" + name + "\",\"d\",\"user\");\n\t\t" + extra + "Retract(\"" + name +
           "\");\n}\n\n";
  };
  const std::string order = rule("a", 10, "true") + rule("b", 50, "true") + rule("c", 50, "true");
  // x runs first and removes y before its turn. Retracting "nobody", a name no rule has, must not
  // be an error.
  const std::string retract = rule("x", 60, "true", "Retract(\"y\");\n\t\tRetract(\"nobody\");\n\t\t") +
                              rule("y", 50, "true");
  // Health_ID 1 with State_ID 0 tells the groupings apart: it holds as 1 || (2 && 3) and would
  // fail as (1 || 2) && 3.
  const std::string precedence =
      rule("p", 1, "TIRN.Health_ID == 1 || TIRN.Health_ID == 2 && TIRN.State_ID == 3");
  // Always true and never retracted, so it fires until the cycle limit. The calls made before the
  // error stay recorded, so a new limit means changing both the expected count and the message.
  const std::string loops = "rule loop \"d\" salience 1 {\n\twhen\n\t\ttrue\n\tthen\n\t\tTIRN.SendMail(\"loop\",\"d\",\"u\");\n}\n";
  // The TotalCapacity cases need comparisons by true value. 18000000000000000000 does not fit a
  // signed 64-bit integer and would turn negative, while -1 read as unsigned would become the
  // largest value and make 0 > -1 false. Values of different types do not match and are not
  // converted, and an ordering on booleans does not hold. An unknown field makes its comparison
  // false without failing the load, so "|| true" still fires the rule.
  const std::vector<Case> cases = {
      {"salience, then text order", order, {}, {"b", "c", "a"}, ""},
      {"retraction", retract, {}, {"x"}, ""},
      {"&& before || (left holds)", precedence, {.State_ID = 0, .Health_ID = 1}, {"p"}, ""},
      {"&& before || (right fails)", precedence, {.State_ID = 0, .Health_ID = 2}, {}, ""},
      {"&& before || (right holds)", precedence, {.State_ID = 3, .Health_ID = 2}, {"p"}, ""},
      {"negative integers", rule("n", 1, "TIRN.CurrentReading < -5"), {.CurrentReading = -10}, {"n"}, ""},
      {"unsigned field past the integers", rule("u", 1, "TIRN.TotalCapacity > 9000000000000000000"),
       {.TotalCapacity = 18000000000000000000ull}, {"u"}, ""},
      {"unsigned field below", rule("u", 1, "TIRN.TotalCapacity > -1"), {.TotalCapacity = 0}, {"u"}, ""},
      {"texts", rule("t", 1, "TIRN.Model == \"E60\" && TIRN.Name < \"b\""), {.Name = "a", .Model = "E60"},
       {"t"}, ""},
      {"booleans", rule("b", 1, "TIRN.CablePresent == true"), {.CablePresent = true}, {"b"}, ""},
      {"text against a number", rule("m", 1, "TIRN.Health_ID == \"5\" || TIRN.Name == 5"),
       {.Name = "5", .Health_ID = 5}, {}, ""},
      {"bool ordering", rule("m", 1, "TIRN.CablePresent > false"), {.CablePresent = true}, {}, ""},
      {"unknown field", rule("m", 1, "TIRN.Nope == 1 || true"), {}, {"m"}, ""},
      {"no self-retract", loops, {}, std::vector<std::string>(5000, "loop"),
       "the rules did not settle within 5000 cycles"},
  };
  for (const Case& c : cases) {
    KnowledgeBase kb;
    Error loaded = kb.Load(c.text);
    ASSERT_FALSE(loaded) << c.name << ": " << loaded.Message();
    Recorder rec;
    Error err = Execute(kb, c.fact, rec.Call());
    EXPECT_EQ(err.Message(), c.error) << c.name;
    std::vector<std::string> first;
    // Collected even when the execution failed, since the looping case expects both its calls and
    // an error.
    for (const auto& call : rec.calls) first.push_back(call.at(1));
    EXPECT_EQ(first, c.want) << c.name;
  }
}

TEST(RuleEngine, TextThatDoesNotLoadAndCallsThatFail) {
  struct Case {
    const char* name;
    std::string text;
    const char* error;
  };
  const std::string head = "rule r \"d\" salience 1 {\n\twhen\n\t\t";
  const std::vector<Case> cases = {
      {"when-clause ending in a joiner", head + "TIRN.ID == \"a\" && \n\tthen\n\t\tLog(\"x\");\n}\n",
       "rule text line 4: expected a condition, found \"then\""},
      {"two values", head + "TIRN.ID == 1 \"1\"\n\tthen\n\t\tLog(\"x\");\n}\n",
       "rule text line 3: expected \"then\", found \"1\""},
      {"unterminated text", head + "TIRN.ID == \"a\n\tthen\n}\n", "rule text line 3: unterminated text"},
      {"unknown statement", head + "true\n\tthen\n\t\tExec(\"rm\");\n}\n", "rule text line 5: unknown statement \"Exec\""},
      {"duplicate rule", head + "true\n\tthen\n}\n" + head + "true\n\tthen\n}\n", "rule text: duplicate rule name \"r\""},
      {"no salience", "rule r \"d\" {\n\twhen\n\t\ttrue\n\tthen\n}\n", "rule text line 1: expected \"salience\", found \"{\""},
  };
  for (const Case& c : cases) {
    KnowledgeBase kb;
    // Loaded first so that a failed load has something to destroy. Its empty then-part is valid.
    ASSERT_FALSE(kb.Load("rule ok \"d\" salience 1 {\n\twhen\n\t\ttrue\n\tthen\n}\n"));
    EXPECT_EQ(kb.Load(c.text).Message(), c.error) << c.name;
    EXPECT_EQ(kb.Size(), 1u) << c.name;  // a failed load keeps what was there
  }

  // A method that fails, or gets something other than texts, fails the execution.
  KnowledgeBase kb;
  ASSERT_FALSE(kb.Load(head + "true\n\tthen\n\t\tTIRN.SendTrap(\"r\",\"d\",\"user\");\n\t\tRetract(\"r\");\n}\n"));
  // The callback's error comes back with the rule name and the method in front of it.
  Error err = Execute(kb, {}, [](std::string_view, const std::vector<std::string>&) { return Error("no target"); });
  EXPECT_EQ(err.Message(), "rule r: SendTrap: no target");
  // A successful load replaces the earlier rules, so the SendTrap rule is gone and the name "r"
  // can be used again. The number as an argument passes the load and is refused during execution,
  // before the callback is reached, which is why no call is recorded.
  ASSERT_FALSE(kb.Load(head + "true\n\tthen\n\t\tTIRN.SendMail(1,\"d\",\"user\");\n}\n"));
  Recorder rec;
  EXPECT_EQ(Execute(kb, {}, rec.Call()).Message(), "rule r: SendMail takes texts");
  EXPECT_TRUE(rec.calls.empty());
}

}  // namespace
}  // namespace veltrane::policy::policyengine
