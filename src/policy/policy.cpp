#include "policy/policy.h"

#include <nlohmann/json.hpp>

#include "libs/goutil/goutil.h"
#include "libs/logx/log.h"
#include "platform/fmt/fmt.h"

namespace veltrane::policy {

JSON_RECORD_DEFINE(Condition)
JSON_RECORD_DEFINE(ActionMethod)
JSON_RECORD_DEFINE(Rule)
JSON_RECORD_DEFINE(PolicyType)
JSON_RECORD_DEFINE(DeviceFact)

namespace {

constexpr std::size_t kRuleNameMax = 64;
constexpr std::size_t kRuleDescriptionMax = 256;

Enumerations& MutableEnums() {
  static Enumerations e;
  return e;
}

}  // namespace

const std::map<int64_t, std::string>& policyTypeMap() {
  static const std::map<int64_t, std::string> m = {{kUserDefined, "User-Defined"},
                                                   {kSystemDefined, "System-Defined"}};
  return m;
}

void DoInit() {
  Enumerations& e = MutableEnums();
  std::tie(e.policyTypeIDs, e.policyTypeNames) = goutil::EnumsFromMapIntString(policyTypeMap());
  // The attribute names are the keys of an empty device fact in JSON.
  e.members.clear();
  nlohmann::json fact = nlohmann::json::parse(json::Marshal(DeviceFact{}));
  for (const auto& [key, _] : fact.items()) e.members.push_back(key);
  e.operators = {"==", "!=", ">", "<", ">=", "<="};
  e.actionMethods = {"SendMail", "SendTrap"};
  e.conditionsOperators = {"&&", "||"};
}

const Enumerations& Enums() { return MutableEnums(); }

Error NewCondition(const Condition& in, Condition& out) {
  out = Condition{};
  if (!in.Member) return Error("Missing required Condition member");
  if (!in.Operator) return Error("Missing required Condition Operator");
  const int values = int(in.ValueInt.has_value()) + int(in.ValueString.has_value()) + int(in.ValueBool.has_value());
  if (values == 0) return Error("Missing required Condition Value");
  if (values > 1) return Error("Multiple Condition Value not allowed");
  if (!in.IsEnd) return Error("Missing required Condition End");
  out.Member = in.Member;
  out.Operator = in.Operator;
  out.ValueInt = in.ValueInt;
  out.ValueString = in.ValueString;
  out.ValueBool = in.ValueBool;
  out.IsEnd = in.IsEnd;
  return {};
}

Error NewConditions(const std::vector<Condition>& in, std::vector<Condition>& out) {
  out.clear();
  for (const Condition& c : in) {
    Condition v;
    if (Error err = NewCondition(c, v)) {
      out.clear();
      return err;
    }
    out.push_back(std::move(v));
  }
  return {};
}

Error NewAction(const ActionMethod& in, ActionMethod& out) {
  out = ActionMethod{};
  if (!in.Name) return Error("Missing required Action");
  out.Name = in.Name;
  return {};
}

Error NewActions(const std::vector<ActionMethod>& in, std::vector<ActionMethod>& out) {
  out.clear();
  for (const ActionMethod& a : in) {
    ActionMethod v;
    if (Error err = NewAction(a, v)) {
      out.clear();
      return err;
    }
    out.push_back(std::move(v));
  }
  return {};
}

Error NewRule(const Rule& in, Rule& out) {
  out = Rule{};
  if (!in.Name) return Error("Missing required Rule Name");
  const std::string& name = *in.Name;
  if (name.empty() || name.size() > kRuleNameMax)
    return fmt::Errorf("Invalid Rule Name length; must be %d to %d characters.", 1, kRuleNameMax);
  logx::Info.Printf("Preparing rule structure for rule:%+v", name);
  if (!in.Description) return fmt::Errorf("Missing required Rule Description, rulename = %s", name);
  if (in.Description->size() > kRuleDescriptionMax)
    return fmt::Errorf("Rule Name: %s: Invalid 'Rule Usage' length must be %d characters or less.", name,
                       kRuleDescriptionMax);
  if (!in.Salience) return fmt::Errorf("Missing Salience value, rulename = %s", name);
  if (*in.Salience < 0 || *in.Salience > 100)
    return fmt::Errorf("Salience value range (0-100), rulename = %s, sailence = %d", name, *in.Salience);
  if (!in.Conditions) return fmt::Errorf("Missing Conditions, rulename = %s", name);
  std::vector<Condition> conditions;
  if (Error err = NewConditions(*in.Conditions, conditions))
    return fmt::Errorf("Rule Name: %s: Issue with 'Conditions' entry: %s", name, err.Message());
  std::optional<std::vector<ActionMethod>> actions;
  if (in.ActionMethods) {
    actions.emplace();
    if (Error err = NewActions(*in.ActionMethods, *actions))
      return fmt::Errorf("Rule Name: %s: Issue with 'ActionMethod' entry: %s", name, err.Message());
  }
  out.Name = in.Name;
  out.Description = in.Description;
  out.Salience = in.Salience;
  out.Conditions = std::move(conditions);
  if (in.ConditionsOperator && !in.ConditionsOperator->empty()) out.ConditionsOperator = in.ConditionsOperator;
  out.ActionMethods = std::move(actions);
  out.Log = in.Log;
  return {};
}

Error NewRules(const std::vector<Rule>& in, std::vector<Rule>& out) {
  out.clear();
  for (const Rule& r : in) {
    Rule v;
    if (Error err = NewRule(r, v)) {
      out.clear();
      return err;
    }
    for (const Rule& earlier : out) {
      if (*earlier.Name == *v.Name) {
        out.clear();
        return Error("duplicate rulename = " + *v.Name + " given.");
      }
    }
    out.push_back(std::move(v));
  }
  return {};
}

PolicyType NewPolicyType(int64_t id) {
  if (id != kUserDefined && id != kSystemDefined) id = kUserDefined;
  PolicyType t;
  t.ID = id;
  t.Name = policyTypeMap().at(id);
  return t;
}

}  // namespace veltrane::policy
