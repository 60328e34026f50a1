// Policy records: a policy is a named, switchable set of rules; a rule is a
// list of conditions on one device attribute each, joined by "&&" or "||",
// with the actions to run when it fires. This file holds the records, their
// JSON form and documentation, the enumerations that document them and the
// validation of what a client sends.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <memory>

#include "component/base/base.h"
#include "component/base/call.h"
#include "component/base/named.h"
#include "libs/schema/byvalue.h"
#include "libs/schema/methods.h"
#include "libs/schema/schema.h"
#include "platform/error/error.h"
#include "platform/http/http.h"
#include "platform/json/record.h"

namespace veltrane::policy {

struct Condition {
  schema::SchemaPtr Schema;  // embedded
  SCHEMA_DOC(Member, std::optional<std::string>);
  SCHEMA_DOC(Operator, std::optional<std::string>);
  SCHEMA_DOC(ValueInt, std::optional<int64_t>);
  SCHEMA_DOC(ValueString, std::optional<std::string>);
  SCHEMA_DOC(ValueBool, std::optional<bool>);
  SCHEMA_DOC(IsEnd, std::optional<bool>);

  void Documented();  // the member and operator enumerations
  static constexpr auto JSONFields() {
    using R = Condition;
    using json::Optional;
    using json::Writable;
    return json::Describe(
        json::Own("A condition on a device attribute(eg. chassis, storage, sensor, media, port etc.) which needs to "
                  "monitored.",
                  "Condition"),
        JSON_EMBED(R, Schema), JSON_DOC(R, Member, "Name of a attribute of a Device", "Member", Optional | Writable),
        JSON_DOC(R, Operator, "operator for a condition, e.g. !=, ==, >, <", "Operator", Optional | Writable),
        JSON_DOC_TYPED(R, ValueInt, "int", "int value to be checked in a condition", "ValueInt", Optional | Writable),
        JSON_DOC(R, ValueString, "string value to be checked in a condition", "ValueString", Optional | Writable),
        JSON_DOC(R, ValueBool, "boolean value to be checked in a condition", "ValueBool", Optional | Writable),
        JSON_DOC(R, IsEnd, "end indicator for a condition to mention whether it last condition in the list or not",
                 "IsEnd", Optional | Writable));
  }
  JSON_RECORD(Condition);
};

struct ActionMethod {
  schema::SchemaPtr Schema;  // embedded
  SCHEMA_DOC(Name, std::optional<std::string>);

  void Documented();  // the action enumeration
  static constexpr auto JSONFields() {
    using R = ActionMethod;
    return json::Describe(json::Own("Method to specify which action to take.", "ActionMethod"), JSON_EMBED(R, Schema),
                          JSON_DOC(R, Name, "Name of the action method, e.g. SendMail, SendTrap", "Name",
                                   json::Optional | json::Writable));
  }
  JSON_RECORD(ActionMethod);
};

struct Rule {
  schema::SchemaPtr Schema;  // embedded
  SCHEMA_DOC(Name, std::optional<std::string>);
  SCHEMA_DOC(Description, std::optional<std::string>);
  SCHEMA_DOC(Salience, std::optional<int64_t>);
  std::optional<std::vector<Condition>> Conditions;
  SCHEMA_DOC(ConditionsOperator, std::optional<std::vector<std::string>>);
  std::vector<ActionMethod> ActionMethods;
  SCHEMA_DOC(RetractMethod, std::optional<std::vector<std::string>>);
  SCHEMA_DOC(Log, std::optional<std::string>);
  std::optional<bool> IsSchedule;

  void Documented();  // lengths and the joiner enumeration
  static constexpr auto JSONFields() {
    using R = Rule;
    using json::Optional;
    using json::Writable;
    return json::Describe(
        json::Own("Rule of a policy, a policy can have multiple rules", "Rule"), JSON_EMBED(R, Schema),
        JSON_DOC(R, Name,
                 "Identifies a specific rule. Rulename is unique inside a policy, consist of one word and it must not "
                 "contain white space.",
                 "Name", Optional | Writable),
        JSON_DOC(R, Description,
                 "A free-form string that can be used to provide guidelines on what this Policy Rule is for.",
                 "Description", Optional | Writable),
        JSON_DOC_TYPED(R, Salience, "int",
                       "The salience value for the rule, acceptable value range (0-100). Rule with higher values will "
                       "get executed first",
                       "Salience", Optional | Writable),
        JSON_FIELD(R, Conditions, Optional | schema::DocumentedByValue),
        JSON_DOC_TYPED(R, ConditionsOperator, "object",
                       "Operator between conditions, e.g. ||, &&. Required when using multiple conditions.",
                       "ConditionsOperator", Optional | Writable),
        JSON_FIELD(R, ActionMethods, Optional | schema::DocumentedByValue),
        JSON_DOC(R, RetractMethod, "Rules this rule retracts when it runs.", "RetractMethod", Optional | Writable),
        JSON_DOC(R, Log, "Extra Log information can be added by user, will be captured at syslog", "Log",
                 Optional | Writable),
        JSON_FIELD(R, IsSchedule, Optional));
  }
  JSON_RECORD(Rule);
};

// Policy types: 0 "User-Defined", 1 "System-Defined".
using PolicyTypeN = int64_t;
inline constexpr PolicyTypeN kUserDefined = 0;
inline constexpr PolicyTypeN kSystemDefined = 1;
const std::map<int64_t, std::string>& policyTypeMap();

struct PolicyType {
  schema::SchemaPtr Schema;  // embedded
  SCHEMA_DOC(ID, std::optional<PolicyTypeN>);
  SCHEMA_DOC(Name, std::optional<std::string>);

  void Documented();  // the type enumerations
  static constexpr auto JSONFields() {
    using R = PolicyType;
    using json::Optional;
    return json::Describe(json::Own("Policy Type.", "Policy type."), JSON_EMBED(R, Schema),
                          JSON_DOC_TYPED(R, ID, "int", "Policy type numeric value.", "ID", Optional | json::Writable),
                          JSON_DOC(R, Name, "Policy type description.", "Name", Optional));
  }
  JSON_RECORD(PolicyType);
};

// The enumerations that document the records, built once by DoInit.
struct Enumerations {
  std::vector<int64_t> policyTypeIDs;
  std::vector<std::string> policyTypeNames;
  std::vector<std::string> members;  // the device-fact field names
  std::vector<std::string> operators;
  std::vector<std::string> actionMethods;
  std::vector<std::string> conditionsOperators;
};
void DoInit();
const Enumerations& Enums();

// The attributes a condition names: the fields of the device fact the
// policy engine tests (a copy of its record, field for field).
struct DeviceFact {
  std::string Name, ID, ParentType, Type, Self, SerialNumber, Model;
  int64_t State_ID = 0;
  std::string State_Name;
  int64_t Health_ID = 0;
  std::string Health_Name, HostName;
  int64_t PowerState_ID = 0;
  std::string PowerState_Name;
  uint64_t TotalCapacity = 0;
  int64_t IndicatorLED_ID = 0;
  std::string IndicatorLED_Name;
  bool CablePresent = false;
  int64_t CurrentSpeed = 0;
  int64_t SensorType_ID = 0;
  std::string SensorType_Name;
  int64_t CurrentReading = 0;

  static constexpr auto JSONFields() {
    using R = DeviceFact;
    return json::Describe(
        JSON_FIELD(R, Name), JSON_FIELD(R, ID), JSON_FIELD(R, ParentType), JSON_FIELD(R, Type), JSON_FIELD(R, Self),
        JSON_FIELD(R, SerialNumber), JSON_FIELD(R, Model), JSON_FIELD(R, State_ID), JSON_FIELD(R, State_Name),
        JSON_FIELD(R, Health_ID), JSON_FIELD(R, Health_Name), JSON_FIELD(R, HostName), JSON_FIELD(R, PowerState_ID),
        JSON_FIELD(R, PowerState_Name), JSON_FIELD(R, TotalCapacity), JSON_FIELD(R, IndicatorLED_ID),
        JSON_FIELD(R, IndicatorLED_Name), JSON_FIELD(R, CablePresent), JSON_FIELD(R, CurrentSpeed),
        JSON_FIELD(R, SensorType_ID), JSON_FIELD(R, SensorType_Name), JSON_FIELD(R, CurrentReading));
  }
  JSON_RECORD(DeviceFact);
};

// One policy. Its own Name takes the place of the common one, and it
// carries no status.
struct Policy : component::base::TreeUsage {
  schema::SchemaPtr Schema;  // embedded
  std::shared_ptr<schema::HTTPInformationSchema> HTTPInformationSchema;
  SCHEMA_DOC(Self, std::optional<std::string>);
  SCHEMA_DOC(ID, std::optional<std::string>);
  SCHEMA_DOC(Name, std::optional<std::string>);
  SCHEMA_DOC(Description, std::optional<std::string>);
  SCHEMA_DOC(CreateDate, std::optional<std::string>);
  SCHEMA_DOC(LastModified, std::optional<std::string>);
  // RFC 3339 with nanoseconds and zone offset; the zero time until set.
  std::string LastUpdated = "0001-01-01T00:00:00Z";
  SCHEMA_DOC(Enabled, std::optional<bool>);
  std::shared_ptr<PolicyType> Type;
  std::vector<Rule> Rules;

  std::string Usage(const std::string& tree) override;
  // The indented JSON of the common part, for logs.
  std::string String() const;
  void Documented();  // name and description lengths

  static constexpr auto JSONFields() {
    using R = Policy;
    using json::Optional;
    using json::Writable;
    return json::Describe(
        json::Own("Policy instance. Model correspondence:{ DMTF | CIM | Policy }", "Policy"), JSON_EMBED(R, Schema),
        JSON_NEVER(R, HTTPInformationSchema), JSON_DOC(R, Self, component::base::kSelfDescription, "Self", Optional),
        JSON_DOC(R, ID,
                 "Identifier for this object. Model correspondence:{ DMTF | CIM v2.50 | LogicalElement.DeviceID }",
                 "ID", Optional),
        JSON_DOC(R, Name, "Name for this object. Model correspondence:{ DMTF | CIM | LogicalElement.Name }",
                 "Message", Optional | Writable),
        JSON_DOC(R, Description,
                 "Description for this object. Model correspondence:{ DMTF | CIM | ManagedElement.Description }",
                 "Description", Optional | Writable),
        JSON_DOC(R, CreateDate,
                 "The date and time the Policy was created. Model correspondence:{ DMTF | CIM | "
                 "ManagedSystemElement.InstallDate }",
                 "CreateDate", Optional),
        JSON_DOC(R, LastModified,
                 "The date and time the Policy was last modified. Model correspondence:{ DMTF | CIM | "
                 "LogicalElement.TimeOfLastStateChange }",
                 "LastModified", Optional),
        json::Field("LastUpdated", &R::LastUpdated),
        JSON_DOC(R, Enabled,
                 "Indicates whether this Policy is administratively enabled or administratively disabled. Model "
                 "correspondence:{ DMTF | CIM | Policy.PolicySet.Enabled }",
                 "Enabled", Optional | Writable),
        JSON_FIELD(R, Type, Optional), JSON_FIELD(R, Rules, Optional | schema::DocumentedByValue));
  }
  JSON_RECORD(Policy);
};
using PolicyPtr = std::shared_ptr<Policy>;

struct PolicyKeys {
  static constexpr std::string_view kMap = "PolicyMap";
  static constexpr json::RecordDoc kDoc = json::Own("Policies information.", "Policies information.", "[]object");
};

// The Policies collection: every stored policy by ID, the hidden ones, and
// the members (sorted by ID when written).
struct Policies : component::base::TreeUsage, component::base::NamedCollection<Policy, PolicyKeys> {
  std::string Usage(const std::string& tree) override;

  // The answer body for request `r`: with an ID and one member that
  // member, else the collection; OPTIONS gives the documentation of a
  // shortened copy (one policy, one condition, one action).
  std::pair<std::string, Error> toJSON(const http::Request& r, const std::string& id, bool dropMaps) const;

  // The links-only form: the members go, the link stays.
  void LinksOnly() { Members.clear(); }

  static constexpr auto JSONFields() { return Describe<Policies>(); }
  JSON_RECORD(Policies);
};

std::shared_ptr<schema::HTTPInformationSchema> collectionHTTPInformationSchema();
std::shared_ptr<schema::HTTPInformationSchema> instanceHTTPInformationSchema();

// Validation of what a client sent: validated copies holding only the
// fields a policy keeps, or the message of the first failure.
Error NewCondition(const Condition& in, Condition& out);
Error NewConditions(const std::vector<Condition>& in, std::vector<Condition>& out);
Error NewAction(const ActionMethod& in, ActionMethod& out);
Error NewActions(const std::vector<ActionMethod>& in, std::vector<ActionMethod>& out);
Error NewRule(const Rule& in, Rule& out);
Error NewRules(const std::vector<Rule>& in, std::vector<Rule>& out);
// IDs 0 and 1 stay; any other becomes 0.
PolicyType NewPolicyType(int64_t id);
// A new policy with a fresh identifier, the given name, description,
// enabled flag and type, and the validated rules; the error is that of the
// rules (or of the random source: then no policy).
std::pair<PolicyPtr, Error> NewPolicy(const http::Request& r, const std::string& name, const std::string& description,
                                      int64_t typeID, bool enabled, const std::vector<Rule>& rules);

}  // namespace veltrane::policy

JSON_FIELD_TYPE(std::shared_ptr<veltrane::policy::Policies>);
