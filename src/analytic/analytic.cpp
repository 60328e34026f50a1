/*
 * Holds the fixed vocabulary of analytics, builds new analytics from it and renders a collection
 * or one member as an answer body. The number-to-name tables feed the Enumerations, which the name
 * checks and the Documented methods read; DoInit fills them, or else the first call of Enums().
 * Which component goes with which attribute is a separate table. Rendering works on a copy, so a
 * loaded collection can still be saved afterwards. Process-wide state sits in one AnalyticState;
 * DoInit writes it without a lock and therefore belongs before the first request.
 */
#include "analytic/analytic.h"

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
#include "platform/json/parse.h"
#include "platform/json/write.h"

namespace veltrane::analytic {

JSON_RECORD_DEFINE(AnalyticType)
JSON_RECORD_DEFINE(AnalyticAttributes)
JSON_RECORD_DEFINE(Analytic)
JSON_RECORD_DEFINE(Analytics)

namespace {

// One component with the attributes it allows and the tail of the refusal text. The views point at
// string literals, so they stay valid.
struct PairRow {
  std::string_view component;
  std::vector<std::string_view> allowed;
  std::string_view ending;
};

// Each name of TargetComponentsMap() has its row here, and a new component needs an entry in both:
// without a row its pairs are not refused. The ending spells out the allowed list by hand, so the
// two change together.
const std::vector<PairRow>& PairTable() {
  static const std::vector<PairRow> rows = {
      {"Enclosure", {"Health", "Memory", "TotalCapacity", "PowerState"},
       "Enclosure can be combined with either Health, Memory, TotalCapacity or PowerState"},
      {"Connectors", {"Health"}, "Connectors can be combined with Health"},
      {"Controllers", {"Health"}, "Controllers can be combined with Health"},
      {"Expanders", {"Health"}, "Expanders can be combined with Health"},
      {"Fans", {"Health", "CurrentSpeed"}, "Fans can be combined with either Health or CurrentSpeed"},
      {"Media", {"Health", "TotalCapacity", "PowerState"},
       "Media can be combined with either Health, TotalCapacity or PowerState"},
      {"Performance", {"DiskStats", "IOStats"}, "Performance can be combined with either DiskStats or IOStats"},
      {"Ports", {"Health", "Speed"}, "Ports can be combined with either Health or Speed"},
      {"PowerSupplies", {"Health"}, "PowerSupplies can be combined with Health"},
      {"Processors", {"Health", "LoadPercentage", "Speed"},
       "Processors can be combined with either Health, LoadPercentage or Speed"},
      {"Sensors", {"Health", "CurrentReading"}, "Sensors can be combined with either Health or CurrentReading"},
      {"Slots", {"Health", "PowerState"}, "Slots can be combined with either Health or PowerState"},
      {"Volumes", {"Health", "RemainingCapacity"}, "Volumes can be combined with either Health or RemainingCapacity"},
  };
  return rows;
}

// What the package keeps for the process: its enumerations (made once),
// the runner DoInit gives it and the lock of the requests that change the
// analytics.
struct AnalyticState {
  Enumerations enums;
  // Guards only the late fill in Enums(); DoInit does not go through it.
  std::once_flag enumsMade;
  logx::ExecSource execSource;
  std::mutex requestMutex;
};
AnalyticState& PackageState() {
  // Allocated once and never deleted, so the mutex and the tables stay usable while static objects
  // are destroyed at exit.
  static auto* k = new AnalyticState();
  return *k;
}

Enumerations& MutableEnums() { return PackageState().enums; }

logx::ExecSource& execSource() { return PackageState().execSource; }

// A template because the type IDs are integers and the other lists strings; both convert to
// EnumValue.
template <typename T>
std::vector<schema::EnumValue> EnumOf(const std::vector<T>& values) {
  return std::vector<schema::EnumValue>(values.begin(), values.end());
}

// The helper returns the numbers and the names as a pair; only the names are wanted here.
std::vector<std::string> Names(const std::map<int64_t, std::string>& m) {
  return goutil::EnumsFromMapIntString(m).second;
}

// Appended to both usage texts. Its numbers and titles repeat analyticTypeMap() and must be kept
// equal to it.
constexpr std::string_view kTypeDescriptions =
    "Analytic Types:\n"
    "1 - Descriptive Data Analytics: shows the overall performance at an aggregate level.\n"
    "2 - Diagnostic Data Analytics: uses historical data to find why an occurrence or anomaly happened.\n"
    "3 - Predictive Data Analytics: tells from historical data what is likely to happen; builds on descriptive and "
    "diagnostic analytics.\n"
    "4 - Prescriptive Data Analytics: guides toward a specific action by merging descriptive and predictive analytics.";

}  // namespace

const std::map<int64_t, std::string>& analyticTypeMap() {
  static const std::map<int64_t, std::string> m = {{1, "Descriptive Data Analytics"},
                                                   {2, "Diagnostic Data Analytics"},
                                                   {3, "Predictive Data Analytics"},
                                                   {4, "Prescriptive Data Analytics"}};
  return m;
}

const std::map<int64_t, std::string>& TargetComponentsMap() {
  static const std::map<int64_t, std::string> m = {
      {0, "Enclosure"},   {1, "Connectors"},     {2, "Controllers"}, {3, "Expanders"}, {4, "Fans"},
      {5, "Media"},       {6, "Performance"},    {7, "Ports"},       {8, "PowerSupplies"},
      {9, "Processors"},  {10, "Sensors"},       {11, "Slots"},      {12, "Volumes"}};
  return m;
}

const std::map<int64_t, std::string>& TargetAttributesMap() {
  static const std::map<int64_t, std::string> m = {
      {0, "Health"},    {1, "TotalCapacity"}, {2, "RemainingCapacity"}, {3, "CurrentReading"},
      {4, "CurrentSpeed"}, {5, "DiskStats"},  {6, "IOStats"},           {7, "LoadPercentage"},
      {8, "Memory"},    {9, "PowerState"},    {10, "Speed"}};
  return m;
}

// Assigns the lists instead of appending to them, so a repeated call leaves the same contents and
// only replaces the runner.
void DoInit(const logx::ExecSource& exs) {
  execSource() = exs;
  Enumerations& e = MutableEnums();
  std::tie(e.analyticTypeIDsEnum, e.analyticTypeNamesEnum) = goutil::EnumsFromMapIntString(analyticTypeMap());
  e.targetComponents = Names(TargetComponentsMap());
  e.targetAttributes = Names(TargetAttributesMap());
}

const Enumerations& Enums() {
  // The tables are fixed: a package used before DoInit still checks names.
  Enumerations& e = MutableEnums();
  // Requests that arrive together on first use wait here until one of them has filled the lists,
  // so none sees a half-filled table.
  std::call_once(PackageState().enumsMade, [&e] {
    // The component list stands for all four lists, as they are filled together. If DoInit has run
    // it is not empty, and the lists are left alone.
    if (e.targetComponents.empty()) {
      std::tie(e.analyticTypeIDsEnum, e.analyticTypeNamesEnum) = goutil::EnumsFromMapIntString(analyticTypeMap());
      e.targetComponents = Names(TargetComponentsMap());
      e.targetAttributes = Names(TargetAttributesMap());
    }
  });
  return e;
}

bool IsTargetComponent(std::string_view name) {
  const auto& v = Enums().targetComponents;
  return std::find(v.begin(), v.end(), name) != v.end();
}

bool IsTargetAttribute(std::string_view name) {
  const auto& v = Enums().targetAttributes;
  return std::find(v.begin(), v.end(), name) != v.end();
}

// The first row of the component decides. "Fans" with "CurrentSpeed" gives no error; "Fans" with
// "Speed" gives "Invalid TargetComponent and TargetAttribute combination, Fans can be combined
// with either Health or CurrentSpeed".
Error validateTargetComponentAttributeCombination(std::string_view component, std::string_view attribute) {
  for (const PairRow& row : PairTable()) {
    if (row.component != component) continue;
    if (std::find(row.allowed.begin(), row.allowed.end(), attribute) != row.allowed.end()) return {};
    return Error("Invalid TargetComponent and TargetAttribute combination, " + std::string(row.ending));
  }
  // An unknown component leaves a log line but no error, so a caller that must refuse it asks
  // IsTargetComponent as well.
  logx::Error.Print("Invalid Target Component");
  return {};
}

// ---- Records ----

void Observation::AppendJSON(std::string& out, bool indent, int depth) const {
  // The compact form is the kept text byte for byte, which spares a parse for each observation.
  if (!indent) {
    out += text;
    return;
  }
  // Indentation depends on how deep the value sits in the surrounding document, so the text is
  // parsed and written again from the given depth.
  json::AppendValue(out, veltrane::json::ParseOrDiscarded(text), true, depth);
}

Error Observation::ReadJSON(std::string_view t) {
  // Copies the text, because the view may not outlive the input it points into. Nothing is checked
  // here, so reading never fails.
  text.assign(t);
  return {};
}

void AnalyticType::Documented() {
  // A field without a schema object is skipped, here and in the other Documented methods.
  if (IDSchema) IDSchema->SchemaEnum = EnumOf(Enums().analyticTypeIDsEnum);
  if (NameSchema) NameSchema->SchemaEnum = EnumOf(Enums().analyticTypeNamesEnum);
}

void AnalyticAttributes::Documented() {
  if (TargetComponentSchema) TargetComponentSchema->SchemaEnum = EnumOf(Enums().targetComponents);
  if (TargetAttributeSchema) TargetAttributeSchema->SchemaEnum = EnumOf(Enums().targetAttributes);
}

// These are the limits the documentation publishes; setting them checks no value. Description has
// no minimum, so an empty one is within them.
void Analytic::Documented() {
  if (NameSchema) {
    NameSchema->SchemaMinLength = 1;
    NameSchema->SchemaMaxLength = 64;
  }
  if (DescriptionSchema) DescriptionSchema->SchemaMaxLength = 768;
}

AnalyticType NewType(int64_t n) {
  // Out-of-range numbers are folded to 0, which the table does not hold: 7 and -1 both give ID 0
  // with an empty Name, while 3 gives "Predictive Data Analytics". The Name is set in either case,
  // never absent.
  if (n < 0 || n > 4) n = 0;
  AnalyticType t;
  t.ID = n;
  auto it = analyticTypeMap().find(n);
  t.Name = it == analyticTypeMap().end() ? std::string() : it->second;
  return t;
}

// Starts from an empty record and takes over named fields, so the schema of the source stays
// behind along with its window. A new target field has to be added here too.
analytic::AnalyticAttributes NewAnalyticAttributes(const analytic::AnalyticAttributes& a) {
  analytic::AnalyticAttributes out;
  out.TargetEnclosureID = a.TargetEnclosureID;
  out.TargetComponent = a.TargetComponent;
  out.TargetComponentID = a.TargetComponentID;
  out.TargetAttribute = a.TargetAttribute;
  return out;
}

std::pair<AnalyticPtr, Error> NewAnalytic(const std::string& name, const std::string& description, int64_t typeN,
                                          std::vector<Observation> info, const analytic::AnalyticAttributes& attrs) {
  // The identifier comes first: if it cannot be made, nothing has been built and the caller gets a
  // null pointer with the error.
  auto [id, err] = global::UUIDGenerator();
  if (err) return {nullptr, err};
  auto a = std::make_shared<Analytic>();
  a->ID = id;
  a->Name = name;
  a->Description = description;
  // An unknown type number is not refused but becomes type 0 through NewType; a caller that wants
  // a refusal checks it beforehand.
  a->Type = std::make_shared<AnalyticType>(NewType(typeN));
  a->AnalyticAttributes = std::make_shared<analytic::AnalyticAttributes>(NewAnalyticAttributes(attrs));
  a->AnalyticInformation = std::move(info);
  return {a, {}};
}

// The position of a list decides which method it describes, so the order must be kept. The list
// with 201 and 409 is that of creation; the two with 405 belong to methods the collection refuses.
// The object is made once and shared by all callers, so none may change it.
std::shared_ptr<schema::HTTPInformationSchema> collectionHTTPInformationSchema() {
  static const auto m = schema::NewHTTPInformationSchema(
      {403, 405, 429}, {}, {200, 304, 401, 403, 404, 429}, {}, {200, 401, 403, 404, 429}, {}, {200, 403, 404, 429}, {},
      {201, 400, 401, 403, 409, 429}, {}, {403, 405, 429}, {});
  return m;
}

// Same layout as for the collection. The lists with 412 and 428 belong to the methods that change
// a member, where a precondition may fail or be missing; here creation is the refused method.
std::shared_ptr<schema::HTTPInformationSchema> instanceHTTPInformationSchema() {
  static const auto m = schema::NewHTTPInformationSchema(
      {204, 401, 403, 404, 409, 412, 428, 429}, {}, {200, 304, 401, 403, 404, 429}, {}, {200, 401, 403, 404, 429}, {},
      {200, 403, 404, 429}, {}, {403, 405, 429}, {}, {200, 400, 401, 403, 404, 412, 428, 429}, {});
  return m;
}

namespace {

std::string CollectionUsage(const std::string& tree) {
  const std::string url = schema::UsageURL(tree, "Analytics/");
  return schema::RenderUsage(
      {.resource = "Analytics Collection",
       .uri = "/Analytics/",
       .purpose = schema::UsageCollectionPurpose("Analytics", "Analytic", true),
       .examples = {schema::UsageGet(url),
                    schema::UsagePost(url, "{<Analytic attributes>}", "201 Created with Location URI of new Analytic")},
       .after = {{"", std::string(kTypeDescriptions)}}});
}

std::string InstanceUsage(const std::string& tree) {
  const std::string url = schema::UsageURL(tree, "Analytics/0f8fad5b-d9cb-469f-a165-70867728950e/");
  return schema::RenderUsage(
      {.resource = "Analytic Instance",
       .uri = "/Analytics/{ID}/ (ID = unique identifier for the Analytic)",
       .purpose = "The purpose of the Analytic Instance is to manage an existing analytic of the Device.",
       .examples = {schema::UsageGet(url), schema::UsagePut(url, "{<Analytic attributes>}"), schema::UsageDelete(url)},
       .after = {{"", std::string(kTypeDescriptions)}}});
}

}  // namespace

std::string Analytics::Usage(const std::string& tree) { return CollectionUsage(tree); }
std::string Analytic::Usage(const std::string& tree) { return InstanceUsage(tree); }

std::string Analytic::String() const { return component::base::CommonString(*this); }

// The ID is not compared with any member; it only says that one member was asked for, so the
// caller must already have narrowed the collection to it.
std::pair<std::string, Error> Analytics::toJSON(const http::Request& r, const std::string& id,
                                                bool nilNonPublic) const {
  // The passes change what they work on: a copy down to the members.
  Analytics copy;
  CopyInto(copy, nilNonPublic, false);

  if (r.method == "OPTIONS") {
    // One member is enough to document the form of all, so the rest are dropped from the copy.
    if (copy.Members.size() > 1) copy.Members.resize(1);
    // With an ID but no member left, the answer falls through to the collection's documentation.
    if (!copy.Members.empty() && !id.empty())
      return schema::OptionsFormat(
          r, copy.Members[0].get(),
          instanceHTTPInformationSchema()->MethodsAndResponseCodes("Analytics", "Analytic", "instance"));
    return schema::OptionsFormat(
        r, &copy, collectionHTTPInformationSchema()->MethodsAndResponseCodes("Analytics", "Analytic", "collection"));
  }
  schema::DataOrSchema(copy, true);
  // The entries of both maps, hidden ones included, get the same pass as the collection itself.
  for (auto* map : {&copy.Named, &copy.HiddenMap})
    for (auto& [k, a] : *map) schema::DataOrSchema(a, true);
  // An ID with exactly one member gives the bare member object; an ID with none or several gives
  // the collection document.
  if (!id.empty() && copy.Members.size() == 1) return {json::Marshal(*copy.Members[0]), {}};
  // Sorts the copy only, so the order of the members in this object stays as loaded.
  copy.Sort();
  return {json::Marshal(copy), {}};
}

// Only hands out the mutex; locking is up to the caller. It is not recursive, so a thread that
// holds it must not lock it again.
std::mutex& RequestMutex() { return PackageState().requestMutex; }

}  // namespace veltrane::analytic

// Stands outside the namespace and pairs with the JSON_FIELD_TYPE line at the end of the header.
JSON_FIELD_TYPE_DEFINE(std::shared_ptr<veltrane::analytic::Analytics>)
