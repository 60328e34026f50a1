/*
 * Checks the policy rules a client sends, and documents and writes policies as JSON. The checks
 * nest: NewPolicy calls NewRules, which calls NewRule for each entry, which in turn checks its
 * conditions and actions; the first error travels back up, and those of conditions and actions
 * gain the rule's name on the way. DoInit fills one shared Enumerations, which the Documented
 * methods copy into schemas, so it has to run before them. Policies::toJSON works on a copy and
 * picks between documentation, a single policy and the whole collection.
 */
#include "policy/policy.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "component/base/members.h"
#include "global/devicetype.h"
#include "global/settings.h"
#include "libs/goutil/goutil.h"
#include "libs/logx/log.h"
#include "component/base/call.h"
#include "libs/schema/options.h"
#include "libs/schema/passes.h"
#include "libs/schema/usage.h"
#include "platform/fmt/fmt.h"
#include "platform/json/parse.h"

namespace veltrane::policy {

JSON_RECORD_DEFINE(Condition)
JSON_RECORD_DEFINE(ActionMethod)
JSON_RECORD_DEFINE(Rule)
JSON_RECORD_DEFINE(PolicyType)
JSON_RECORD_DEFINE(DeviceFact)

namespace {

constexpr std::size_t kRuleNameMax = 64;
constexpr std::size_t kRuleDescriptionMax = 256;

// The one writable instance, filled by DoInit and handed out read-only by Enums. No lock guards
// it, so DoInit must have finished before other threads read it.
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

// Can be repeated without growing the lists: members is cleared before it is appended to, and the
// others are assigned whole.
void DoInit() {
  Enumerations& e = MutableEnums();
  std::tie(e.policyTypeIDs, e.policyTypeNames) = goutil::EnumsFromMapIntString(policyTypeMap());
  // The attribute names are the keys of an empty device fact in JSON.
  e.members.clear();
  nlohmann::json fact = json::ParseOrThrow(json::Marshal(DeviceFact{}));
  // nlohmann::json iterates an object in key order, so the names come out sorted and not in the
  // order DeviceFact declares them.
  for (const auto& [key, _] : fact.items()) e.members.push_back(key);
  e.operators = {"==", "!=", ">", "<", ">=", "<="};
  e.actionMethods = {"SendMail", "SendTrap"};
  e.conditionsOperators = {"&&", "||"};
}

const Enumerations& Enums() { return MutableEnums(); }

Error NewCondition(const Condition& in, Condition& out) {
  // The reset comes first so that a failure leaves an empty condition behind. For the same reason
  // in and out must be different objects.
  out = Condition{};
  if (!in.Member) return Error("Missing required Condition member");
  if (!in.Operator) return Error("Missing required Condition Operator");
  // Counts which of the three typed values are present, as exactly one is allowed: ValueInt 5
  // together with ValueBool true gives 2 and is refused. A value of 0, false or "" still counts as
  // present.
  const int values = int(in.ValueInt.has_value()) + int(in.ValueString.has_value()) + int(in.ValueBool.has_value());
  if (values == 0) return Error("Missing required Condition Value");
  if (values > 1) return Error("Multiple Condition Value not allowed");
  // Tests presence, not truth: IsEnd = false passes, an omitted IsEnd does not.
  if (!in.IsEnd) return Error("Missing required Condition End");
  // Copying field by field leaves behind Schema and the schema companions that the input record
  // may carry.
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
      // All or nothing: the conditions accepted before the bad one are dropped too, so a caller
      // never gets a partial list.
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
  // The name is checked before the rest because the later messages quote it.
  if (!in.Name) return Error("Missing required Rule Name");
  const std::string& name = *in.Name;
  if (name.empty() || name.size() > kRuleNameMax)
    return fmt::Errorf("Invalid Rule Name length; must be %d to %d characters.", 1, kRuleNameMax);
  logx::Info.Printf("Preparing rule structure for rule:%+v", name);
  // The description must be present but may be empty; only its upper length is limited.
  if (!in.Description) return fmt::Errorf("Missing required Rule Description, rulename = %s", name);
  if (in.Description->size() > kRuleDescriptionMax)
    return fmt::Errorf("Rule Name: %s: Invalid 'Rule Usage' length must be %d characters or less.", name,
                       kRuleDescriptionMax);
  if (!in.Salience) return fmt::Errorf("Missing Salience value, rulename = %s", name);
  // Both ends are allowed: 0 and 100 pass, -1 and 101 fail.
  if (*in.Salience < 0 || *in.Salience > 100)
    return fmt::Errorf("Salience value range (0-100), rulename = %s, sailence = %d", name, *in.Salience);
  // The list has to be given, though an empty one passes, since NewConditions then has nothing to
  // refuse.
  if (!in.Conditions) return fmt::Errorf("Missing Conditions, rulename = %s", name);
  // Conditions and actions are built in locals, and out is filled only after the last check, so a
  // refused rule leaves out empty.
  std::vector<Condition> conditions;
  if (Error err = NewConditions(*in.Conditions, conditions))
    return fmt::Errorf("Rule Name: %s: Issue with 'Conditions' entry: %s", name, err.Message());
  std::vector<ActionMethod> actions;
  if (Error err = NewActions(in.ActionMethods, actions))
    return fmt::Errorf("Rule Name: %s: Issue with 'ActionMethod' entry: %s", name, err.Message());
  out.Name = in.Name;
  out.Description = in.Description;
  out.Salience = in.Salience;
  out.Conditions = std::move(conditions);
  // An empty operator list is treated like an absent one, so the stored rule has either no list or
  // one with entries.
  if (in.ConditionsOperator && !in.ConditionsOperator->empty()) out.ConditionsOperator = in.ConditionsOperator;
  out.ActionMethods = std::move(actions);
  // RetractMethod and IsSchedule are not carried over; a value sent for them ends here.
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
    // Each new rule is compared with those already accepted. Dereferencing the names is valid
    // because NewRule refuses a rule without one. The comparison is exact, so "Fan" and "fan" are
    // two rules.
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
  // Falling back before the lookup keeps at() from throwing: 7 becomes 0, "User-Defined". A
  // further type has to be added both to this test and to policyTypeMap.
  if (id != kUserDefined && id != kSystemDefined) id = kUserDefined;
  PolicyType t;
  t.ID = id;
  t.Name = policyTypeMap().at(id);
  return t;
}

}  // namespace veltrane::policy

// ---- The resource documents ----

namespace veltrane::policy {

JSON_RECORD_DEFINE(Policy)
JSON_RECORD_DEFINE(Policies)

namespace {

template <typename T>
std::vector<schema::EnumValue> EnumOf(const std::vector<T>& values) {
  std::vector<schema::EnumValue> out;
  for (const T& v : values) out.emplace_back(v);
  return out;
}

// A null schema is skipped. An empty min also clears a lower bound set earlier, leaving only the
// maximum.
void Lengths(const schema::SchemaPtr& s, std::optional<int64_t> min, int64_t max) {
  if (!s) return;
  s->SchemaMinLength = min;
  s->SchemaMaxLength = max;
}

}  // namespace

void Condition::Documented() {
  // This copies the list as it stands now; a schema documented before DoInit would get an empty
  // enumeration.
  if (MemberSchema) MemberSchema->SchemaEnum = EnumOf(Enums().members);
  if (OperatorSchema) OperatorSchema->SchemaEnum = EnumOf(Enums().operators);
}

void ActionMethod::Documented() {
  if (NameSchema) NameSchema->SchemaEnum = EnumOf(Enums().actionMethods);
}

void Rule::Documented() {
  // The same constants bound the checks in NewRule, so the documented limits and the enforced ones
  // change together.
  Lengths(NameSchema, 1, kRuleNameMax);
  Lengths(DescriptionSchema, std::nullopt, kRuleDescriptionMax);
  if (ConditionsOperatorSchema) ConditionsOperatorSchema->SchemaEnum = EnumOf(Enums().conditionsOperators);
}

void PolicyType::Documented() {
  if (IDSchema) IDSchema->SchemaEnum = EnumOf(Enums().policyTypeIDs);
  if (NameSchema) {
    NameSchema->SchemaEnum = EnumOf(Enums().policyTypeNames);
    // The name follows from the ID, as NewPolicyType looks it up, so a client has no say in it.
    NameSchema->SchemaReadOnly = true;
  }
}

void Policy::Documented() {
  Lengths(NameSchema, 1, 64);
  Lengths(DescriptionSchema, std::nullopt, 256);
  if (CreateDateSchema) CreateDateSchema->SchemaReadOnly = true;
  if (LastModifiedSchema) LastModifiedSchema->SchemaReadOnly = true;
}

// The pointer alone does not tell success: when the rules are refused, the policy still comes
// back, with no rules, next to the error. Callers must test the error.
std::pair<PolicyPtr, Error> NewPolicy(const http::Request& r, const std::string& name, const std::string& description,
                                      int64_t typeID, bool enabled, const std::vector<Rule>& rules) {
  (void)r;  // the links are the caller's
  auto [id, err] = global::UUIDGenerator();
  if (err) return {nullptr, err};
  auto p = std::make_shared<Policy>();
  p->HTTPInformationSchema = instanceHTTPInformationSchema();
  p->ID = id;
  p->Name = name;
  p->Description = description;
  p->Enabled = enabled;
  p->Type = std::make_shared<PolicyType>(NewPolicyType(typeID));
  Error rulesErr = NewRules(rules, p->Rules);
  return {p, rulesErr};
}

std::shared_ptr<schema::HTTPInformationSchema> collectionHTTPInformationSchema() {
  // Built on first use and shared: each caller gets the same object, so a change made through one
  // policy's pointer would show in all the others.
  static const auto m = schema::NewHTTPInformationSchema(
      {403, 405, 429}, {}, {200, 304, 401, 403, 404, 429}, {}, {200, 401, 403, 404, 429}, {}, {200, 403, 404, 429}, {},
      {201, 400, 401, 403, 409, 429}, {}, {403, 405, 429}, {});
  return m;
}

std::shared_ptr<schema::HTTPInformationSchema> instanceHTTPInformationSchema() {
  static const auto m = schema::NewHTTPInformationSchema(
      {204, 401, 403, 404, 409, 412, 428, 429}, {}, {200, 304, 401, 403, 404, 429}, {}, {200, 401, 403, 404, 429}, {},
      {200, 403, 404, 429}, {}, {403, 405, 429}, {}, {200, 400, 401, 403, 404, 412, 428, 429}, {});
  return m;
}

std::string Policies::Usage(const std::string& tree) {
  const std::string url = schema::UsageURL(tree, "Policies/");
  return schema::RenderUsage(
      {.resource = "Policies Collection",
       .uri = "/Policies/",
       .purpose = schema::UsageCollectionPurpose("Policies", "Policy", true),
       .examples = {schema::UsageGet(url),
                    schema::UsagePost(url, "{<Policy attributes>}", "201 Created with Location URI of new Policy")}});
}

std::string Policy::Usage(const std::string& tree) {
  const std::string url = schema::UsageURL(tree, "Policies/0f8fad5b-d9cb-469f-a165-70867728950e/");
  return schema::RenderUsage(
      {.resource = "Policy Instance",
       .uri = "/Policies/{ID}/ (ID = unique identifier for the Policy)",
       .purpose = "The purpose of the Policy Instance is to manage the existing policies of the Device.",
       .examples = {schema::UsageGet(url), schema::UsagePut(url, "{<Policy attributes>}"), schema::UsageDelete(url)}});
}

std::string Policy::String() const { return component::base::CommonString(*this); }

std::pair<std::string, Error> Policies::toJSON(const http::Request& r, const std::string& id, bool dropMaps) const {
  // The passes change what they work on: a copy down to the members.
  Policies copy;
  CopyInto(copy, dropMaps, true);

  if (r.method == "OPTIONS") {
    // A short example for the documentation.
    if (!copy.Members.empty()) {
      copy.Members.resize(1);
      Policy& first = *copy.Members[0];
      if (!first.Rules.empty()) {
        Rule& rule = first.Rules.front();
        if (rule.ActionMethods.size() > 1) rule.ActionMethods.resize(1);
        if (rule.Conditions && rule.Conditions->size() > 1) rule.Conditions->resize(1);
      }
    }
    // The cut above leaves at most one member, so a non-empty id gives the instance form even if
    // several were present. Without members the collection form is used.
    if (!id.empty() && copy.Members.size() == 1 && copy.Members[0]) {
      return schema::OptionsFormat(r, copy.Members[0].get(),
                                   instanceHTTPInformationSchema()->MethodsAndResponseCodes("Policies", "Policy",
                                                                                            "instance"));
    }
    return schema::OptionsFormat(
        r, &copy, collectionHTTPInformationSchema()->MethodsAndResponseCodes("Policies", "Policy", "collection"));
  }
  schema::DataOrSchema(copy, true);
  // The pass does not reach into tables: the stored policies lose their
  // companions here.
  for (auto* map : {&copy.Named, &copy.HiddenMap})
    for (auto& [k, p] : *map) schema::DataOrSchema(p, true);
  // Unlike the OPTIONS branch, nothing has been cut here: an id with no member, or with several,
  // falls through to the whole collection.
  if (!id.empty() && copy.Members.size() == 1 && copy.Members[0]) return {json::Marshal(*copy.Members[0]), {}};
  // Sorting touches only the copy, so the order of the members in this const object stays as it
  // was.
  copy.Sort();
  return {json::Marshal(copy), {}};
}

}  // namespace veltrane::policy

JSON_FIELD_TYPE_DEFINE(std::shared_ptr<veltrane::policy::Policies>)
