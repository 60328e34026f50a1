// Reports: named groups of analytics, run at every read (Dynamic) or once
// over a fixed window when saved (Snapshot), delivered as JSON or CSV.
//
//   report::DoInit(runner);                       // start-up, access server
//   auto all = report::NewReports(r, false);       // the store as request r sees it
//   auto rep = all->Find(id);
//   report::ReadContext rc{r};
//   if (Error err = report::GetReportDataFromES(rc, *rep)) ...
//
// Records and tables live here; the store in store.cpp, the CSV form in
// csv.cpp, requests in handler.cpp.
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

#include "analytic/analytic.h"
#include "component/base/base.h"
#include "component/base/named.h"
#include "libs/logx/exec.h"
#include "libs/schema/methods.h"
#include "libs/schema/schema.h"
#include "platform/error/error.h"
#include "platform/http/http.h"
#include "platform/json/record.h"
#include "component/base/call.h"

namespace veltrane::report {

inline constexpr std::string_view kRelativeURI = "Reports";
inline constexpr std::string_view kReportsIndex = "tirn-reports";

// 1 "JSON", 2 "CSV", 3 "Text", 4 "PDF"; capabilities 1 "Dynamic", 2 "Snapshot".
using ReportTypeN = int64_t;
using CapabilityTypeN = int64_t;
inline constexpr ReportTypeN kCSV = 2;
inline constexpr CapabilityTypeN kDynamic = 1;
inline constexpr CapabilityTypeN kSnapshot = 2;
const std::map<int64_t, std::string>& reportTypeMap();
const std::map<int64_t, std::string>& capabilityTypeMap();

struct Enumerations {
  std::vector<int64_t> reportTypeIDsEnum;
  std::vector<std::string> reportTypeNamesEnum;
  std::vector<int64_t> capabilityTypeIDsEnum;
  std::vector<std::string> capabilityTypeNamesEnum;
};
void DoInit(const logx::ExecSource& exs);
const Enumerations& Enums();

// The query keys a read of the collection may carry.
inline constexpr std::string_view queryString[] = {"AllReports", "Analytics"};

struct Type {
  schema::SchemaPtr Schema;  // embedded
  SCHEMA_DOC(ID, std::optional<ReportTypeN>);
  SCHEMA_DOC(Name, std::optional<std::string>);
  void Documented();
  static constexpr auto JSONFields() {
    using R = Type;
    return json::Describe(json::Own("Report Type.", "Report type.", "object", false), JSON_EMBED(R, Schema),
                          JSON_DOC_TYPED(R, ID, "int", "Report type numeric value.", "ID",
                                         json::Optional | json::Writable),
                          JSON_DOC(R, Name, "Report type description.", "Name", json::Optional));
  }
  JSON_RECORD(Type);
};

struct Capability {
  schema::SchemaPtr Schema;  // embedded
  SCHEMA_DOC(ID, std::optional<CapabilityTypeN>);
  SCHEMA_DOC(Name, std::optional<std::string>);
  void Documented();
  static constexpr auto JSONFields() {
    using R = Capability;
    return json::Describe(json::Own("Capability Type.", "Capability type.", "object", false), JSON_EMBED(R, Schema),
                          JSON_DOC_TYPED(R, ID, "int", "Cpability type numeric value.", "ID",
                                         json::Optional | json::Writable),
                          JSON_DOC(R, Name, "Cpability type description.", "Name", json::Optional));
  }
  JSON_RECORD(Capability);
};

struct ReportAttributes {
  schema::SchemaPtr Schema;  // embedded
  std::shared_ptr<report::Type> Type;
  std::shared_ptr<report::Capability> Capability;
  SCHEMA_DOC(StartTimestamp, std::optional<std::string>);
  SCHEMA_DOC(EndTimestamp, std::optional<std::string>);
  static constexpr auto JSONFields() {
    using R = ReportAttributes;
    using json::Optional;
    return json::Describe(
        json::Own("Report Attributes.", "Report Attributes", "object", false), JSON_EMBED(R, Schema),
        JSON_FIELD(R, Type, Optional), JSON_FIELD(R, Capability, Optional),
        JSON_DOC(R, StartTimestamp,
                 "The start date and time of the Report window. Model correspondence:{ DMTF | CIM | "
                 "ManagedSystemElement.InstallDate }",
                 "StartTimestamp", Optional),
        JSON_DOC(R, EndTimestamp,
                 "The end date and time of the Reports window. Model correspondence:{ DMTF | CIM | "
                 "ManagedSystemElement.InstallDate }",
                 "EndTimestamp", Optional));
  }
  JSON_RECORD(ReportAttributes);
};

struct Resource {
  schema::SchemaPtr Schema;  // embedded
  SCHEMA_DOC(Self, std::optional<std::string>);
  static constexpr auto JSONFields() {
    using R = Resource;
    return json::Describe(json::Own("Report resources", "Resources", "object", false), JSON_EMBED(R, Schema),
                          JSON_DOC(R, Self, "Self URL of a resource, can a Analytic or Asset Self URL", "Self",
                                   json::Optional | json::Writable));
  }
  JSON_RECORD(Resource);
};

// One entry of a report's data, kept as its JSON text.
using Entry = analytic::Observation;

struct Report : component::base::TreeUsage {
  schema::SchemaPtr Schema;  // embedded
  std::shared_ptr<schema::HTTPInformationSchema> HTTPInformationSchema;
  SCHEMA_DOC(Self, std::optional<std::string>);
  SCHEMA_DOC(ID, std::optional<std::string>);
  SCHEMA_DOC(Name, std::optional<std::string>);
  SCHEMA_DOC(Description, std::optional<std::string>);
  SCHEMA_DOC(CreateDate, std::optional<std::string>);
  SCHEMA_DOC(LastModified, std::optional<std::string>);
  std::shared_ptr<report::ReportAttributes> ReportAttributes;
  std::optional<std::vector<Resource>> Resources;
  SCHEMA_DOC(Associations, std::map<std::string, std::vector<std::string>>);
  SCHEMA_DOC(Analytics, std::optional<std::string>);
  SCHEMA_DOC(ReportInformation, std::optional<std::vector<Entry>>);

  std::string Usage(const std::string& tree) override;
  std::string String() const;
  void Initialize() {}
  void Documented();  // name and description lengths
  // The report's capability and type codes (1 when unset).
  CapabilityTypeN CapabilityID() const;
  ReportTypeN TypeID() const;

  static constexpr auto JSONFields() {
    using R = Report;
    using json::Optional;
    using json::Writable;
    return json::Describe(
        json::Own("Report instance. Model correspondence:{ DMTF | CIM v2.50 | ManagedElement.Report }", "Report"),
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
                 "The date and time the Reports was created. Model correspondence:{ DMTF | CIM | "
                 "ManagedSystemElement.InstallDate }",
                 "CreateDate", Optional),
        JSON_DOC(R, LastModified,
                 "The date and time the Report was last modified. Model correspondence:{ DMTF | CIM | "
                 "LogicalElement.TimeOfLastStateChange }",
                 "LastModified", Optional),
        JSON_FIELD(R, ReportAttributes, Optional), JSON_FIELD(R, Resources, Optional),
        JSON_DOC_TYPED(R, Associations, "map[string][]string", "Associations for this object.", "Associations",
                       Optional),
        JSON_DOC(R, Analytics,
                 "Link to associated Analytics. Model correspondence:{ IETF | RFC3986 | URI, IETF | RFC5988 | Web "
                 "Linking }",
                 "Anakytic", Optional),
        JSON_DOC_TYPED(R, ReportInformation, "string", "The report information for the given Reports Type.",
                       "ReportInformation", Optional));
  }
  JSON_RECORD(Report);
};
using ReportPtr = std::shared_ptr<Report>;

struct ReportKeys {
  static constexpr std::string_view kMap = "ReportMap";
  static constexpr json::RecordDoc kDoc = json::Own("Reports information.", "Reports information.", "[]object");
};

struct Reports : component::base::TreeUsage, component::base::NamedCollection<Report, ReportKeys> {
  // A store that could not be read: shown empty, never changed.
  Error loadError;

  std::string Usage(const std::string& tree) override;
  // Sets every member's link to the analytics it names.
  void Load(const http::Request& r);
  // Adds the sample report the documentation shows for an empty collection.
  void mockReportForOptions();
  // The answer for request `r`: with an ID and one member that member,
  // else the collection (members by ID); OPTIONS its documentation.
  std::pair<std::string, Error> toJSON(const http::Request& r, const std::string& id, bool dropMaps) const;

  // The links-only form: the members go, the link stays.
  void LinksOnly() { Members.clear(); }

  static constexpr auto JSONFields() { return Describe<Reports>(JSON_INTERNAL(Reports, loadError)); }
  JSON_RECORD(Reports);
};
using ReportsPtr = std::shared_ptr<Reports>;

std::shared_ptr<schema::HTTPInformationSchema> collectionHTTPInformationSchema();
std::shared_ptr<schema::HTTPInformationSchema> instanceHTTPInformationSchema();

// Codes outside the tables become 1.
report::Type NewType(int64_t code);
report::Capability NewCapabilityType(int64_t code);
// Completes `current` from `given`: a given type or capability is remade
// from its code, given time stamps are taken.
void NewReportAttributes(report::ReportAttributes& current, const report::ReportAttributes& given);
std::vector<Resource> NewResources(const std::vector<Resource>& list);
// A new report with a fresh identifier (none when the random source
// fails); the dates are the caller's.
std::pair<ReportPtr, Error> NewReport(const std::string& name, const std::string& description,
                                      const std::vector<Resource>& resources,
                                      std::optional<std::vector<Entry>> information,
                                      const report::ReportAttributes& attributes);

// Checks and completes the window in place (the analytics' window rules);
// the record is unchanged on a refusal.
Error getTimestamps(report::ReportAttributes& a);
// The analytic ID of a resource link: the part after its seventh "/", or "".
std::string extractAnalyticIDFromSelf(std::string_view self);

// The stored reports (`Members` in the store's order). A store that cannot
// be read is an error, with an empty collection.
std::pair<ReportsPtr, Error> load(std::stop_token ctx);
// The collection as request `r` sees it.
ReportsPtr NewReports(http::Request& r, bool registerRoutes);

// What reads and saves of one request share: the stored analytics, loaded
// on first use and once.
class ReadContext {
 public:
  explicit ReadContext(http::Request& r) : r_(r) {}
  http::Request& request() { return r_; }
  analytic::Analytics& Analytics();

 private:
  http::Request& r_;
  std::unique_ptr<http::Request> analyticsRequest_;
  analytic::AnalyticsPtr analytics_;
};

// The start of the error of a store that could not be read.
inline constexpr std::string_view kStoreUnreadable = "Error reading the stored reports: ";
// Fills the report's data: a Dynamic report runs its analytics over the
// last 30 days, a Snapshot report reads its stored results (a failed read
// is an error starting with kStoreUnreadable).
Error GetReportDataFromES(ReadContext& rc, Report& rep, std::stop_token ctx = {});
// Stores the report and, for a Snapshot report, the results of its
// analytics over its window; the first failed write is returned.
Error save(ReadContext& rc, Report& rep, std::stop_token ctx = {});
// Removes the report's documents (a Snapshot's results first); the error
// is that of the report document's delete.
Error RemoveDocuments(const Report& rep);
// Factory reset: removes every stored report (under RequestMutex).
void RemoveReportsFR();
// Held by every request that changes reports, from build to save.
std::mutex& RequestMutex();

// The CSV text of a report's entries; an error when an entry is no object.
Error CSVText(const std::vector<Entry>& entries, std::string& out);
// A type-2 report's data becomes the one entry {"CSVData": text}.
void RenderCSV(Report& rep);

// Serves a request to the collection or a report on its call (behind the
// device tree's gate).
void Handler(component::base::Call& c);

}  // namespace veltrane::report

JSON_FIELD_TYPE(std::shared_ptr<veltrane::report::Reports>);
