// Analytics: stored, named questions about one attribute of one component
// of a managed enclosure, answered with the time series the full-inventory
// documents of the search engine hold.
//
//   analytic::DoInit(runner);                          // start-up, access server
//   auto all = analytic::NewAnalytics(r, false);        // the store as request r sees it
//   auto a = all->Find(id);
//   a->AnalyticAttributes->StartTimestamp = "...";      // the window, set by the caller
//   a->AnalyticAttributes->EndTimestamp = "...";
//   if (Error err = analytic::GetAnalyticDataFromES(*a, {})) ...
//
// Records and tables live here; the collection build in collection.cpp, the
// store in store.cpp, the retrieval in retrieve.cpp.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "component/base/base.h"
#include "component/base/named.h"
#include "libs/logx/exec.h"
#include "libs/schema/methods.h"
#include "libs/schema/schema.h"
#include "platform/error/error.h"
#include "platform/http/http.h"
#include "platform/json/budget.h"
#include "platform/json/record.h"
#include "component/base/call.h"

namespace veltrane::es {
struct SearchQuery;
}

namespace veltrane::analytic {

// The index of the stored analytics.
inline constexpr std::string_view kAnalyticsIndex = "tirn-analytics";
inline constexpr std::string_view kReportsIndex = "tirn-reports";
inline constexpr std::string_view kRelativeURI = "Analytics";

using AnalyticTypeN = int64_t;
// 1 "Descriptive Data Analytics" .. 4 "Prescriptive Data Analytics".
const std::map<int64_t, std::string>& analyticTypeMap();
// Component and attribute names by number (the numbers only order them).
const std::map<int64_t, std::string>& TargetComponentsMap();
const std::map<int64_t, std::string>& TargetAttributesMap();

// The lists DoInit derives from the tables, in number order.
struct Enumerations {
  std::vector<int64_t> analyticTypeIDsEnum;
  std::vector<std::string> analyticTypeNamesEnum;
  std::vector<std::string> targetComponents;
  std::vector<std::string> targetAttributes;
};
void DoInit(const logx::ExecSource& exs);
const Enumerations& Enums();

// The query keys a request may carry.
inline constexpr std::string_view queryString[] = {"Analyze", "StartTimestamp", "EndTimestamp", "Reports"};

struct AnalyticType {
  schema::SchemaPtr Schema;  // embedded
  SCHEMA_DOC(ID, std::optional<AnalyticTypeN>);
  SCHEMA_DOC(Name, std::optional<std::string>);

  void Documented();  // the enumerations
  static constexpr auto JSONFields() {
    using R = AnalyticType;
    using json::Optional;
    return json::Describe(json::Own("Analytic Type.", "Analytic type.", "object", false), JSON_EMBED(R, Schema),
                          JSON_DOC_TYPED(R, ID, "int", "Analytic type numeric value.", "ID", Optional | json::Writable),
                          JSON_DOC(R, Name, "Analytic type description.", "Name", Optional));
  }
  JSON_RECORD(AnalyticType);
};

struct AnalyticAttributes {
  schema::SchemaPtr Schema;  // embedded
  SCHEMA_DOC(TargetEnclosureID, std::optional<std::string>);
  SCHEMA_DOC(TargetComponent, std::optional<std::string>);
  SCHEMA_DOC(TargetComponentID, std::optional<std::string>);
  SCHEMA_DOC(TargetAttribute, std::optional<std::string>);
  SCHEMA_DOC(StartTimestamp, std::optional<std::string>);
  SCHEMA_DOC(EndTimestamp, std::optional<std::string>);

  void Documented();  // the enumerations
  static constexpr auto JSONFields() {
    using R = AnalyticAttributes;
    using json::Optional;
    using json::Writable;
    return json::Describe(
        json::Own("Analytic Attributes.", "Analytic Attributes.", "object", false), JSON_EMBED(R, Schema),
        JSON_DOC(R, TargetEnclosureID, "Enclosure ID on which analytics is requested", "TargetEnclosureID",
                 Optional | Writable),
        JSON_DOC(R, TargetComponent, "Component on which analytics is requested", "TargetComponent",
                 Optional | Writable),
        JSON_DOC(R, TargetComponentID, "Component ID on which analytics is requested", "TargetComponentID",
                 Optional | Writable),
        JSON_DOC(R, TargetAttribute, "Attribute on which analytics is requested", "TargetAttribute",
                 Optional | Writable),
        JSON_DOC(R, StartTimestamp,
                 "The start date and time of the Analytics window. Model correspondence:{ DMTF | CIM | "
                 "ManagedSystemElement.InstallDate }",
                 "StartTimestamp", Optional),
        JSON_DOC(R, EndTimestamp,
                 "The end date and time of the Analytics window. Model correspondence:{ DMTF | CIM | "
                 "ManagedSystemElement.InstallDate }",
                 "EndTimestamp", Optional));
  }
  JSON_RECORD(AnalyticAttributes);
};

// One observation of a retrieval: a JSON object kept as its text (members
// in ascending byte order, numbers in their shortest double form).
struct Observation {
  std::string text;
  void AppendJSON(std::string& out, bool indent = false, int depth = 0) const;
  Error ReadJSON(std::string_view t);
  bool operator==(const Observation&) const = default;
};

struct Analytic : component::base::TreeUsage {
  schema::SchemaPtr Schema;  // embedded
  std::shared_ptr<schema::HTTPInformationSchema> HTTPInformationSchema;
  SCHEMA_DOC(Self, std::optional<std::string>);
  SCHEMA_DOC(ID, std::optional<std::string>);
  SCHEMA_DOC(Name, std::optional<std::string>);
  SCHEMA_DOC(Description, std::optional<std::string>);
  SCHEMA_DOC(CreateDate, std::optional<std::string>);
  SCHEMA_DOC(LastModified, std::optional<std::string>);
  std::shared_ptr<AnalyticType> Type;
  SCHEMA_DOC(Associations, std::map<std::string, std::vector<std::string>>);
  SCHEMA_DOC(Reports, std::optional<std::string>);
  std::shared_ptr<analytic::AnalyticAttributes> AnalyticAttributes;
  SCHEMA_DOC(AnalyticInformation, std::vector<Observation>);

  std::string Usage(const std::string& tree) override;
  void Initialize() {}  // the head carries no status
  std::string String() const;
  void Documented();  // name and description lengths

  static constexpr auto JSONFields() {
    using R = Analytic;
    using json::Optional;
    using json::Writable;
    return json::Describe(
        json::Own("Analytic instance. Model correspondence:{ DMTF | CIM | Analytic }", "Analytic"),
        JSON_EMBED(R, Schema), JSON_NEVER(R, HTTPInformationSchema),
        JSON_DOC(R, Self, component::base::kSelfDescription, "Self", Optional),
        JSON_DOC(R, ID,
                 "Identifier for this object. Model correspondence:{ DMTF | CIM v2.50 | LogicalElement.DeviceID }",
                 "ID", Optional),
        JSON_DOC(R, Name, "Name for this object. Model correspondence:{ DMTF | CIM | LogicalElement.Name }",
                 "Message", Optional | Writable),
        JSON_DOC(R, Description,
                 "Description for this object. Model correspondence:{ DMTF | CIM | ManagedElement.Description }",
                 "Description", Optional | Writable),
        JSON_DOC(R, CreateDate,
                 "The date and time the Analytic was created. Model correspondence:{ DMTF | CIM | "
                 "ManagedSystemElement.InstallDate }",
                 "CreateDate", Optional),
        JSON_DOC(R, LastModified,
                 "The date and time the Analytic was last modified. Model correspondence:{ DMTF | CIM | "
                 "LogicalElement.TimeOfLastStateChange }",
                 "LastModified", Optional),
        JSON_FIELD(R, Type, Optional),
        JSON_DOC_TYPED(R, Associations, "map[string][]string", "Associations for this object.", "Associations",
                       Optional),
        JSON_DOC(R, Reports,
                 "Link to associated Reports. Model correspondence:{ IETF | RFC3986 | URI, IETF | RFC5988 | Web "
                 "Linking }",
                 "Anakytic", Optional),
        JSON_FIELD(R, AnalyticAttributes, Optional),
        JSON_DOC_TYPED(R, AnalyticInformation, "string", "The analytic information for the given Analytics Type.",
                       "AnalyticInformation", Optional));
  }
  JSON_RECORD(Analytic);
};
using AnalyticPtr = std::shared_ptr<Analytic>;

// Analytic ID -> the IDs of the reports whose resource links name it, in
// the order the reports came (a report naming it twice, twice).
using ReportsMapping = std::map<std::string, std::vector<std::string>>;

struct AnalyticKeys {
  static constexpr std::string_view kMap = "AnalyticMap";
  static constexpr json::RecordDoc kDoc = json::Own("Analytics information.", "Analytics information.", "[]object");
};

struct Analytics : component::base::TreeUsage, component::base::NamedCollection<Analytic, AnalyticKeys> {
  // How the build went. A store that could not be read gives an empty
  // collection that must not be saved over it; a report mapping that could
  // not be read protects nothing from deletion.
  Error loadError;
  Error mappingError;
  ReportsMapping anaRptMap;

  std::string Usage(const std::string& tree) override;
  // Sets every member's link to the reports that name it.
  void Load(const http::Request& r);

  // The answer body for request `r`: with an ID and one member that
  // member, else the collection (members by ID); OPTIONS its documentation.
  std::pair<std::string, Error> toJSON(const http::Request& r, const std::string& id, bool nilNonPublic) const;

  // Writes the collection to the store (the search engine, else the file).
  // Empties Members. Every analytic is written even when one fails; the
  // first failure is returned. With `doSave` clear nothing is written.
  Error save(bool doSave, std::stop_token ctx);

  // The links-only form: the members go, the link stays.
  void LinksOnly() { Members.clear(); }

  static constexpr auto JSONFields() {
    using R = Analytics;
    return Describe<R>(JSON_INTERNAL(R, loadError), JSON_INTERNAL(R, mappingError), JSON_INTERNAL(R, anaRptMap));
  }
  JSON_RECORD(Analytics);
};
using AnalyticsPtr = std::shared_ptr<Analytics>;

std::shared_ptr<schema::HTTPInformationSchema> collectionHTTPInformationSchema();
std::shared_ptr<schema::HTTPInformationSchema> instanceHTTPInformationSchema();

// Types 0 to 4 stay; any other number becomes 0 (Name "").
AnalyticType NewType(int64_t n);
// The four targets of `a` that it has; never the window.
analytic::AnalyticAttributes NewAnalyticAttributes(const analytic::AnalyticAttributes& a);
// A new analytic with a fresh identifier (no analytic when the random
// source fails). The dates are the caller's.
std::pair<AnalyticPtr, Error> NewAnalytic(const std::string& name, const std::string& description, int64_t typeN,
                                          std::vector<Observation> info, const analytic::AnalyticAttributes& attrs);

// Whether the name is one of the table's (letter case counts).
bool IsTargetComponent(std::string_view name);
bool IsTargetAttribute(std::string_view name);
// The refusal text of a pair the component does not allow, or none (also
// for a component outside the table).
Error validateTargetComponentAttributeCombination(std::string_view component, std::string_view attribute);

// The collection as request `r` sees it: the stored analytics, their
// associations with the reports that name them, their links.
AnalyticsPtr NewAnalytics(http::Request& r, bool registerRoutes);
// A collection of one sample member, for the documentation.
AnalyticsPtr newMockAnalytics(http::Request& r, bool registerRoutes);
// Which reports name which analytics (empty without a search engine). A
// failed search or an undecodable answer is an error.
Error getAnalyticReportsMapping(std::stop_token ctx, ReportsMapping& out);

// The stored analytics: the members not hidden in `Members` in the store's
// order. A store that cannot be read is an error, with an empty collection.
std::pair<AnalyticsPtr, Error> load(std::stop_token ctx);
// Factory reset: removes every stored analytic (under RequestMutex).
void RemoveAnalyticsFR();
// Held by every request that changes the store, across its load, change
// and save.
std::mutex& RequestMutex();

// Serves a request to the collection or a member on its call (behind the
// device tree's gate).
void Handler(component::base::Call& c);
// The text a read's entity tag is taken over: the answer without its
// window and its observations.
std::string AnalyticTagBasis(const std::string& data);

// Fills `a`'s AnalyticInformation with the observations of its window
// (no search engine: nothing, no error). An unknown component is the
// error "Invalid Target Component"; a failed search is its error.
Error GetAnalyticDataFromES(Analytic& a, std::stop_token ctx);

// The fields one component and attribute pair copies (the retrieval's
// table); null for a component outside the table; an empty list for an
// attribute outside the component's rows.
struct FieldList {
  std::string_view label;
  std::vector<std::string_view> fields;
};
const FieldList* SelectFields(std::string_view component, std::string_view attribute);
// The search of one retrieval.
es::SearchQuery esQueryCreationAnalytics(const analytic::AnalyticAttributes& a, bool isSubComponent,
                                         const std::vector<std::string_view>& fields);
// Turns the pages of the search into observations (appended to `out`),
// one hit at a time; with a hold, the observations are taken from its
// budget too (Busy or PastLimit when it has no room).
Error parseESResForAnalytics(const std::vector<std::string>& pages, const std::vector<std::string_view>& fields,
                             std::string_view component, std::string_view attribute, bool isSubComponent,
                             std::vector<Observation>& out, json::Hold* hold = nullptr);

}  // namespace veltrane::analytic

JSON_FIELD_TYPE(std::shared_ptr<veltrane::analytic::Analytics>);
