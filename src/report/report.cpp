/*
 * Builds reports from given values, fills in their type, capability and time window, and turns a
 * collection into the JSON or OPTIONS text of an answer. Type and capability travel as numeric
 * codes: two maps give their names, and the schema's enumerations are derived from the same maps.
 * A new report is made by NewReport, which copies the attributes through NewReportAttributes, the
 * same function that merges a change into a stored report. The window of a Snapshot has to pass
 * getTimestamps before that copy. Requests that change reports share one mutex.
 */
#include "report/report.h"

#include <algorithm>

#include "analytic/window.h"
#include "component/base/members.h"
#include "global/devicetype.h"
#include "global/settings.h"
#include "libs/goutil/goutil.h"
#include "libs/logx/log.h"
#include "component/base/call.h"
#include "libs/schema/options.h"
#include "libs/schema/passes.h"
#include "libs/schema/usage.h"

namespace veltrane::report {

JSON_RECORD_DEFINE(Type)
JSON_RECORD_DEFINE(Capability)
JSON_RECORD_DEFINE(ReportAttributes)
JSON_RECORD_DEFINE(Resource)
JSON_RECORD_DEFINE(Report)
JSON_RECORD_DEFINE(Reports)

namespace {

// Both lists of each enumeration come from the maps below, so a code added there shows up in the
// schema as well.
Enumerations Make() {
  Enumerations e;
  std::tie(e.reportTypeIDsEnum, e.reportTypeNamesEnum) = goutil::EnumsFromMapIntString(reportTypeMap());
  std::tie(e.capabilityTypeIDsEnum, e.capabilityTypeNamesEnum) = goutil::EnumsFromMapIntString(capabilityTypeMap());
  return e;
}

logx::ExecSource& execSource() {
  static logx::ExecSource* e = new logx::ExecSource();
  return *e;
}

template <typename T>
std::vector<schema::EnumValue> EnumOf(const std::vector<T>& values) {
  return std::vector<schema::EnumValue>(values.begin(), values.end());
}

}  // namespace

// Code 1 has to stay in the map: NewType falls back to it for an unknown code, and at() would
// throw if it were gone. The same holds for the capabilities below.
const std::map<int64_t, std::string>& reportTypeMap() {
  static const std::map<int64_t, std::string> m = {{1, "JSON"}, {2, "CSV"}, {3, "Text"}, {4, "PDF"}};
  return m;
}

const std::map<int64_t, std::string>& capabilityTypeMap() {
  static const std::map<int64_t, std::string> m = {{1, "Dynamic"}, {2, "Snapshot"}};
  return m;
}

void DoInit(const logx::ExecSource& exs) { execSource() = exs; }

const Enumerations& Enums() {
  static const Enumerations e = Make();
  return e;
}

void Type::Documented() {
  if (IDSchema) IDSchema->SchemaEnum = EnumOf(Enums().reportTypeIDsEnum);
  if (NameSchema) NameSchema->SchemaEnum = EnumOf(Enums().reportTypeNamesEnum);
}

void Capability::Documented() {
  if (IDSchema) IDSchema->SchemaEnum = EnumOf(Enums().capabilityTypeIDsEnum);
  if (NameSchema) NameSchema->SchemaEnum = EnumOf(Enums().capabilityTypeNamesEnum);
}

// The same limits stand as kNameMax and kDescriptionMax in the request handler, which enforces
// them, so both places change together.
void Report::Documented() {
  if (NameSchema) {
    NameSchema->SchemaMinLength = 1;
    NameSchema->SchemaMaxLength = 64;
  }
  if (DescriptionSchema) DescriptionSchema->SchemaMaxLength = 768;
}

// Missing attributes, a missing capability and a missing code all count as Dynamic, so callers
// need no null checks.
CapabilityTypeN Report::CapabilityID() const {
  return ReportAttributes && ReportAttributes->Capability ? ReportAttributes->Capability->ID.value_or(kDynamic)
                                                          : kDynamic;
}

ReportTypeN Report::TypeID() const {
  return ReportAttributes && ReportAttributes->Type ? ReportAttributes->Type->ID.value_or(1) : 1;
}

// The name always follows from the code, so the two cannot disagree: 2 gives "CSV", while 9 is
// unknown and gives code 1, "JSON".
report::Type NewType(int64_t code) {
  if (!reportTypeMap().contains(code)) code = 1;
  report::Type t;
  t.ID = code;
  t.Name = reportTypeMap().at(code);
  return t;
}

report::Capability NewCapabilityType(int64_t code) {
  if (!capabilityTypeMap().contains(code)) code = 1;
  report::Capability c;
  c.ID = code;
  c.Name = capabilityTypeMap().at(code);
  return c;
}

// Merges field by field: what "given" leaves out stays as it is in "current". Type and capability
// become new objects, not shared with the request's.
void NewReportAttributes(report::ReportAttributes& current, const report::ReportAttributes& given) {
  // A type or capability without a code is code 1.
  if (given.Type) current.Type = std::make_shared<report::Type>(NewType(given.Type->ID.value_or(1)));
  if (given.Capability)
    current.Capability = std::make_shared<report::Capability>(NewCapabilityType(given.Capability->ID.value_or(1)));
  if (given.StartTimestamp) current.StartTimestamp = given.StartTimestamp;
  if (given.EndTimestamp) current.EndTimestamp = given.EndTimestamp;
}

std::vector<Resource> NewResources(const std::vector<Resource>& list) {
  std::vector<Resource> out;
  out.reserve(list.size());
  for (const Resource& r : list) {
    Resource n;
    n.Self = r.Self;
    out.push_back(std::move(n));
  }
  return out;
}

// On failure the pointer is null, so the error is to be checked first. The attributes go into an
// object of the report's own. CreateDate and LastModified are left for the caller to set.
std::pair<ReportPtr, Error> NewReport(const std::string& name, const std::string& description,
                                      const std::vector<Resource>& resources,
                                      std::optional<std::vector<Entry>> information,
                                      const report::ReportAttributes& attributes) {
  auto [id, err] = global::UUIDGenerator();
  if (err) return {nullptr, err};
  auto r = std::make_shared<Report>();
  r->ID = id;
  r->Name = name;
  r->Description = description;
  r->Resources = NewResources(resources);
  r->ReportAttributes = std::make_shared<report::ReportAttributes>();
  NewReportAttributes(*r->ReportAttributes, attributes);
  r->ReportInformation = std::move(information);
  return {r, {}};
}

// Takes the window in and gives it back through the same argument, which stays untouched on an
// error. The views handed to MakeWindow point into its strings, so these may be overwritten only
// after the call.
Error getTimestamps(report::ReportAttributes& a) {
  analytic::Window win;
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  // A report's time stamp that is given must be one, even an empty text.
  auto given = [](const std::optional<std::string>& t) -> std::optional<std::string_view> {
    if (!t) return std::nullopt;
    return std::string_view(*t);
  };
  if (Error err = analytic::MakeWindow(given(a.StartTimestamp), given(a.EndTimestamp), now, win))
    return err;
  a.StartTimestamp = win.start;
  a.EndTimestamp = win.end;
  return {};
}

// The id is the text between the seventh slash and the next one or the end: "/a/b/c/d/e/f/X1/"
// gives "X1". With fewer than seven slashes the result is empty.
std::string extractAnalyticIDFromSelf(std::string_view self) {
  std::size_t at = 0;
  int slashes = 0;
  while (slashes < 7 && (at = self.find('/', at)) != std::string_view::npos) {
    ++at;
    ++slashes;
  }
  std::string id;
  if (slashes == 7) {
    const std::size_t end = self.find('/', at);
    id = std::string(self.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
  }
  logx::Debug.Print("Analytic ID from Self: " + id);
  return id;
}

// The methods and answers of reports are those of analytics.
std::shared_ptr<schema::HTTPInformationSchema> collectionHTTPInformationSchema() {
  return analytic::collectionHTTPInformationSchema();
}

std::shared_ptr<schema::HTTPInformationSchema> instanceHTTPInformationSchema() {
  return analytic::instanceHTTPInformationSchema();
}

namespace {

std::string CollectionUsage(const std::string& tree) {
  const std::string url = schema::UsageURL(tree, "Reports/");
  return schema::RenderUsage(
      {.resource = "Reports Collection",
       .uri = "/Reports/",
       .purpose = schema::UsageCollectionPurpose("Reports", "Report", true),
       .examples = {schema::UsageGet(url),
                    schema::UsagePost(url, "{<Report attributes>}", "201 Created with Location URI of new Report")}});
}

std::string InstanceUsage(const std::string& tree) {
  const std::string url = schema::UsageURL(tree, "Reports/0f8fad5b-d9cb-469f-a165-70867728950e/");
  return schema::RenderUsage(
      {.resource = "Report Instance",
       .uri = "/Reports/{ID}/ (ID = unique identifier for the Report)",
       .purpose = "The purpose of the Report Instance is to manage an existing report of the Device.",
       .examples = {schema::UsageGet(url), schema::UsagePut(url, "{<Report attributes>}"), schema::UsageDelete(url)}});
}

}  // namespace

std::string Reports::Usage(const std::string& tree) { return CollectionUsage(tree); }
std::string Report::Usage(const std::string& tree) { return InstanceUsage(tree); }

std::string Report::String() const {
  component::base::Base common;
  common.Self = Self;
  common.ID = ID;
  common.Name = Name;
  return common.String();
}

// The stamps here are plain words, not times, so they do not go through getTimestamps. If no ID
// can be generated, the collection stays as it was.
void Reports::mockReportForOptions() {
  report::ReportAttributes attrs;
  attrs.Type = std::make_shared<report::Type>(NewType(1));
  attrs.Capability = std::make_shared<report::Capability>(NewCapabilityType(1));
  attrs.StartTimestamp = "StartTimestamp";
  attrs.EndTimestamp = "EndTimestamp";
  Resource res;
  res.Self = "Analytic URL";
  auto [r, err] = NewReport("Report Name", "Report Description", {res}, std::nullopt, attrs);
  if (err || !r) {
    logx::Error.Printf("Error making the sample report:%v", err.Message());
    return;
  }
  r->CreateDate = global::GetTimestamp();
  r->LastModified = r->CreateDate;
  r->HTTPInformationSchema = instanceHTTPInformationSchema();
  Named[*r->ID] = r;
  Members.push_back(r);
}

// Works on a copy, because the steps below trim, sort and rework what they are given, while the
// collection is still needed: Read calls this twice. With an id and exactly one member the text is
// that report alone, without the collection around it.
std::pair<std::string, Error> Reports::toJSON(const http::Request& r, const std::string& id, bool dropMaps) const {
  Reports copy;
  CopyInto(copy, dropMaps, false);
  if (r.method == "OPTIONS") {
    if (!id.empty() && copy.Members.size() == 1)
      return schema::OptionsFormat(
          r, copy.Members[0].get(),
          instanceHTTPInformationSchema()->MethodsAndResponseCodes("Reports", "Report", "instance"));
    if (copy.Members.size() > 1) copy.Members.resize(1);
    return schema::OptionsFormat(
        r, &copy, collectionHTTPInformationSchema()->MethodsAndResponseCodes("Reports", "Report", "collection"));
  }
  schema::DataOrSchema(copy, true);
  for (auto* map : {&copy.Named, &copy.HiddenMap})
    for (auto& [k, p] : *map) schema::DataOrSchema(p, true);
  if (!id.empty() && copy.Members.size() == 1) return {json::Marshal(*copy.Members[0]), {}};
  copy.Sort();
  return {json::Marshal(copy), {}};
}

// Held by a changing request from load to save, so that the name check of one POST cannot run
// between the check and the save of another. The mutex is not recursive: code running under such a
// request must not lock it again. It is never destroyed, so it stays usable during exit.
std::mutex& RequestMutex() {
  static std::mutex* m = new std::mutex();
  return *m;
}

}  // namespace veltrane::report

JSON_FIELD_TYPE_DEFINE(std::shared_ptr<veltrane::report::Reports>)
