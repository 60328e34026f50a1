// An analytic's data: the stored values of a fixed set of fields of one
// enclosure, or of one member of one of its component lists, from every
// full-inventory document of the enclosure in the analytic's window.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <numeric>

#include "analytic/analytic.h"
#include "global/escredentials.h"
#include "libs/es/es.h"
#include "libs/es/query.h"
#include "libs/logx/log.h"
#include "platform/json/find.h"
#include "platform/json/parse.h"
#include "platform/json/write.h"

namespace veltrane::analytic {

namespace {

using Json = nlohmann::json;

// One selectable pair of component and attribute with its label and field names. The views point
// at string literals, so they stay valid for the whole run.
struct FieldRow {
  std::string_view component;
  std::string_view attribute;
  FieldList list;
};

// The table is built on first use and not changed afterwards, which lets SelectFields hand out
// pointers into it. The field names are both what the search asks for and the keys of each
// observation.
const std::vector<FieldRow>& FieldTable() {
  static const std::vector<FieldRow> rows = {
      {"Enclosure", "Health", {"Enclosure Health", {"ID", "Name", "Status", "SerialNumber"}}},
      {"Enclosure", "Memory", {"Enclosure Memory", {"ID", "Name", "Memory", "RemainingMemory", "SerialNumber"}}},
      {"Enclosure", "TotalCapacity", {"Enclosure Total Capacity", {"ID", "Name", "TotalCapacity", "SerialNumber"}}},
      {"Enclosure", "PowerState", {"Enclosure Power State", {"ID", "Name", "SerialNumber", "PowerState"}}},
      {"Connectors", "Health", {"Connector Health", {"ID", "Name", "Status"}}},
      {"Controllers", "Health", {"Controller Health", {"ID", "Name", "SerialNumber", "Status"}}},
      {"Expanders", "Health", {"Expander Health", {"ID", "Name", "Status"}}},
      {"Fans", "Health", {"Fan Health", {"ID", "Name", "Status"}}},
      {"Fans", "CurrentSpeed",
       {"Fan Current Speed", {"ID", "Name", "CurrentSpeed", "BaseUnits", "RateUnits", "UnitModifier"}}},
      {"Media", "Health", {"Media Health", {"ID", "Name", "Status", "SerialNumber"}}},
      {"Media", "TotalCapacity",
       {"Media Total Capacity",
        {"ID", "TotalCapacity", "Capacity", "Manufacturer", "Model", "Protocol", "DiskType", "Version", "SerialNumber",
         "DurableName"}}},
      {"Media", "PowerState", {"Media Power State", {"ID", "Name", "SerialNumber", "PowerState"}}},
      {"Performance", "DiskStats",
       {"Performance DiskStats",
        {"DeviceID", "UnixNano", "BusMaj", "BusMin", "DeviceHandle", "ReadsComplete", "ReadsMerged", "SectorsRead",
         "MillisecondsSpentReading", "WritesComplete", "WritesMerged", "SectorsWritten", "MillisecondsSpentWriting",
         "IOsInProgress", "MillisecondsSpentDoingIO", "WeightedNumberOfMillisecondsSpentDoingIO"}}},
      {"Performance", "IOStats",
       {"Performance IOStats",
        {"Name", "BytesRead", "BytesWritten", "NumReadOps", "NumWriteOps", "ReadLatencyUS", "ReadMaxLatencyUS",
         "TimestampUS", "WriteLatencyUS", "WriteMaxLatencyUS"}}},
      {"Ports", "Health", {"Port Health", {"ID", "Name", "Status", "CablePresent", "LinkStatus"}}},
      {"Ports", "Speed",
       {"Port Speed",
        {"ID", "CablePresent", "IPv4Address", "IPv4Gateway", "LinkStatus", "MACAddress", "NetworkType", "MTUBytes",
         "Speed"}}},
      {"PowerSupplies", "Health", {"Power Supply Health", {"ID", "Name", "Status", "SerialNumber"}}},
      {"Processors", "Health", {"Processor Health", {"ID", "Name", "Status"}}},
      {"Processors", "LoadPercentage",
       {"Processor Load Percentage",
        {"ID", "Name", "ProcessorID", "Architecture", "Cores", "LogicalProcessors", "LoadPercentage"}}},
      {"Processors", "Speed",
       {"Processor Speed", {"ID", "Name", "ProcessorID", "Architecture", "Cores", "LogicalProcessors", "Speed"}}},
      {"Sensors", "Health", {"Sensor Health", {"ID", "Name", "Status"}}},
      {"Sensors", "CurrentReading",
       {"Sensor Current Reading",
        {"ID", "Name", "SensorType", "CurrentReading", "BaseUnits", "RateUnits", "UnitModifier", "HighThresholdFatal",
         "HighThresholdCritical", "LowThresholdCritical", "LowThresholdFatal"}}},
      {"Slots", "Health", {"Slot Health", {"ID", "Status", "IndicatorLED"}}},
      {"Slots", "PowerState", {"Slot Power State", {"ID", "PowerState", "IndicatorLED"}}},
      {"Volumes", "Health", {"Volume Health", {"ID", "Status"}}},
      {"Volumes", "RemainingCapacity",
       {"Volume Remaining Capacity", {"ID", "BlockSize", "Capacity", "RemainingCapacity", "FsType"}}},
  };
  return rows;
}

// The list and key of the member that is the target.
struct Place {
  std::string list;  // "" for the enclosure itself
  std::string key;
};
// Fans with Health gives Members and ID, so the query looks in "Fans.Members" and matches on
// "Fans.Members.ID.keyword". The two Performance lists have names and keys of their own. The query
// and the parser both call this, so they agree on the path.
Place PlaceOf(std::string_view component, std::string_view attribute) {
  if (component == "Enclosure") return {};
  if (component == "Performance" && attribute == "DiskStats") return {"DiskStats", "DeviceID"};
  if (component == "Performance" && attribute == "IOStats") return {"IOStats", "Name"};
  return {"Members", "ID"};
}

// A value as it comes back after passing through double precision.
void AppendAsDouble(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      // Integers go through double as well, so one above 2^53 may lose its last digits:
      // 9007199254740993 becomes 9007199254740992.
      veltrane::json::AppendFloat(out, v.get<double>());
      return;
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      // Nested values take the same route, so a number deep inside a field is converted like one
      // at the top.
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ',';
        first = false;
        veltrane::json::AppendQuoted(out, k);
        out += ':';
        AppendAsDouble(out, e);
      }
      out += '}';
      return;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        AppendAsDouble(out, e);
      }
      out += ']';
      return;
    }
    default:
      veltrane::json::AppendValue(out, v);
  }
}

// The fields and "Timestamp" in ascending byte order of their names
// (Timestamp as index -1).
std::vector<int> KeyOrder(const std::vector<std::string_view>& fields) {
  // For the fields ID, Name, Status, SerialNumber the list starts as -1, 0, 1, 2, 3 and sorts to
  // 0, 1, 3, 2, -1: ID, Name, SerialNumber, Status, Timestamp.
  std::vector<int> order(fields.size() + 1);
  std::iota(order.begin(), order.end(), -1);
  auto name = [&](int i) { return i < 0 ? std::string_view("Timestamp") : fields[static_cast<std::size_t>(i)]; };
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return name(a) < name(b); });
  return order;
}

// Keys of the search answer and of the documents in it, in any letter case.
const Json* Member(const Json& obj, std::string_view key) { return json::Find(obj, key); }

// Writes one observation as a JSON object. Fields that are missing or null are left out, while
// Timestamp is always written: a fan with ID "F1" and a null Status gives only ID and Timestamp.
// Keys take the table's spelling, whatever letter case the source used.
void AppendEntry(std::string& out, const std::vector<std::string_view>& fields, const std::vector<int>& order,
                 const std::string& stamp, const Json& source) {
  out += '{';
  bool first = true;
  for (int i : order) {
    if (i < 0) {
      if (!first) out += ',';
      first = false;
      out += "\"Timestamp\":";
      veltrane::json::AppendQuoted(out, stamp);
      continue;
    }
    const std::string_view f = fields[static_cast<std::size_t>(i)];
    const Json* it = Member(source, f);
    if (!it || it->is_null()) continue;
    if (!first) out += ',';
    first = false;
    veltrane::json::AppendQuoted(out, f);
    out += ':';
    AppendAsDouble(out, *it);
  }
  out += '}';
}

}  // namespace

// There are three outcomes: null for an unknown component, an empty list for a known component
// whose attribute has no row, and otherwise the row's list. With the empty list the search still
// runs, and its observations hold only a Timestamp.
const FieldList* SelectFields(std::string_view component, std::string_view attribute) {
  static const FieldList kNone;
  if (!IsTargetComponent(component)) return nullptr;
  for (const FieldRow& row : FieldTable()) {
    if (row.component == component && row.attribute == attribute) {
      logx::Info.Print(row.list.label);
      return &row.list;
    }
  }
  return &kNone;
}

// Builds the search for one enclosure within the window. For a component it adds a nested query
// that picks the target member and asks for that member's fields as inner hits.
es::SearchQuery esQueryCreationAnalytics(const analytic::AnalyticAttributes& a, bool isSubComponent,
                                         const std::vector<std::string_view>& fields) {
  logx::Info.Print("ES query creation for analytics");
  const std::string component = a.TargetComponent.value_or("");
  const Place place = PlaceOf(component, a.TargetAttribute.value_or(""));
  // For the enclosure itself the list is empty and this path ends in a dot. It is used only in the
  // subcomponent branch below.
  const std::string path = component + "." + place.list;

  es::SearchQuery q;
  // Enclosure observations are read straight from these fields, so a field added to an Enclosure
  // row of the table must be named here too or it will be missing from the output. "@timestamp"
  // has to stay, since the parser rejects a hit without it.
  q.Source = std::vector<std::string>{"ID",     "Model",           "Name",          "SerialNumber",
                                      "Status", "SystemType",      "Memory",        "RemainingMemory",
                                      "TotalCapacity", "PowerState", "@timestamp"};
  auto& b = q.BoolQ.emplace();
  auto& must = b.MustQ.emplace();
  must.MatchPhraseQ.push_back({"ID.keyword", a.TargetEnclosureID.value_or("")});
  // The window includes its start and excludes its end, so a document stamped exactly at the
  // boundary of two adjoining windows belongs to the later one only.
  must.RangeQ = {.FieldName = "@timestamp",
                 .Gte = a.StartTimestamp.value_or(""),
                 .Gt = "",
                 .Lte = "",
                 .Lt = a.EndTimestamp.value_or("")};
  if (isSubComponent) {
    logx::Info.Print("Target component " + component);
    auto inner = std::make_shared<es::SearchQuery>();
    inner->BoolQ.emplace().MustQ.emplace().MatchPhraseQ.push_back(
        {path + "." + place.key + ".keyword", a.TargetComponentID.value_or("")});
    es::InnerHitsParams ih;
    ih.Size = 500;
    // The names are asked for with their full path, such as "Fans.Members.Status", but the source
    // of an inner hit is relative to the nested member, so the parser looks up plain "Status".
    for (std::string_view f : fields) ih.Source.push_back(path + "." + std::string(f));
    must.NestedQ = {.Path = path, .Query = std::move(inner), .InnerHits = std::move(ih)};
  }
  auto& should = b.ShouldQ.emplace();
  should.MatchPhraseQ.push_back({"DocumentType.keyword", "varnex-full"});
  should.MatchPhraseQ.push_back({"DocumentType.keyword", "redfish-full"});
  return q;
}

// Appends to `out` one observation for each enclosure hit, or one for each matching member of a
// subcomponent hit, in the order of the pages. On an error, the observations already added stay in
// `out`. A null `hold` is replaced by a local one.
Error parseESResForAnalytics(const std::vector<std::string>& pages, const std::vector<std::string_view>& fields,
                             std::string_view component, std::string_view attribute, bool isSubComponent,
                             std::vector<Observation>& out, json::Hold* hold) {
  logx::Debug.Print("Parsing ES Response for Analytics");
  const Place place = PlaceOf(component, attribute);
  const std::string path = std::string(component) + "." + place.list;
  // The order depends on the field names alone, so it is worked out once and used for every entry.
  const std::vector<int> order = KeyOrder(fields);
  json::Hold unbounded;
  if (!hold) hold = &unbounded;
  std::size_t skipped = 0;
  Error spent;
  // One observation more, taken from the hold.
  auto add = [&](const std::string& stamp, const Json& source) {
    // The entry is built before it is paid for, because its cost is the size of the Observation
    // plus the capacity its text ended up with. If the hold refuses, the entry is taken out again,
    // so `out` keeps only what was paid for.
    Observation& o = out.emplace_back();
    AppendEntry(o.text, fields, order, stamp, source);
    const std::size_t cost = sizeof(Observation) + o.text.capacity();
    if (!hold->Take(cost)) {
      out.pop_back();
      spent = es::BudgetError(*hold, cost);
      return false;
    }
    return true;
  };
  for (const std::string& page : pages) {
    es::HitCount count;
    es::HitsShape shape = es::HitsShape::Absent;
    bool full = false;
    Error err = es::ForEachHit(
        page, *hold, std::numeric_limits<std::size_t>::max(),
        [&](Json& hit) {
          // After the hold has refused an entry, the remaining hits of the page are passed over
          // without being counted as skipped.
          if (full) return true;
          const Json* src = Member(hit, "_source");
          // A hit without a source adds nothing and is not counted, while one without a text
          // timestamp returns false and counts as skipped.
          if (!src) return true;
          const Json* stamp = Member(*src, "@timestamp");
          if (!src->is_object() || !stamp || !stamp->is_string()) return false;
          const std::string& t = stamp->get_ref<const std::string&>();
          if (!isSubComponent) {
            full = !add(t, *src);
            return true;
          }
          const Json* inner = Member(hit, "inner_hits");
          // The path is a single key of inner_hits, dot included: the walk goes inner_hits,
          // "Fans.Members", hits, hits, and then the _source of each entry.
          const Json* p = inner ? Member(*inner, path) : nullptr;
          const Json* ph = p ? Member(*p, "hits") : nullptr;
          const Json* members = ph ? Member(*ph, "hits") : nullptr;
          if (!members) return true;
          if (!members->is_array()) return false;
          // One document can give several observations, all with the document's timestamp, if more
          // than one member matched.
          for (const Json& m : *members) {
            const Json* msrc = Member(m, "_source");
            if (!msrc) continue;
            if (!msrc->is_object()) {
              ++skipped;
              continue;
            }
            if (!add(t, *msrc)) {
              full = true;
              break;
            }
          }
          return true;
        },
        count, &shape);
    // This is tested before `err`, because the refusal happened inside the callback and only
    // `spent` holds its reason.
    if (full) return spent;
    // A busy engine or a passed limit ends the whole read, so a cut-off result is not reported as
    // complete. Other errors cost only their own page.
    if (es::Busy(err) || es::PastLimit(err)) return err;
    if (err) continue;  // a page that is no JSON object adds nothing
    if (shape == es::HitsShape::NoList) ++skipped;
    skipped += count.skipped;
  }
  if (skipped) logx::Error.Printf("Analytic search answer: %d parts of other shapes skipped", skipped);
  return {};
}

// Runs the search for the analytic's target and stores the observations in it. The caller sets the
// window in the attributes beforehand. Without a store connection it returns no error and leaves
// the analytic as it was.
Error GetAnalyticDataFromES(Analytic& a, std::stop_token ctx) {
  const auto conn = global::Elastic;
  if (!conn) return {};
  // An analytic without attributes is treated as one with all of them unset. `none` must be
  // declared before the reference that may bind to it.
  const analytic::AnalyticAttributes none;
  const analytic::AnalyticAttributes& at = a.AnalyticAttributes ? *a.AnalyticAttributes : none;
  const std::string component = at.TargetComponent.value_or("");
  const std::string attribute = at.TargetAttribute.value_or("");
  const FieldList* list = SelectFields(component, attribute);
  if (!list) {
    logx::Error.Print("Invalid Target Component");
    // The request handler compares this exact text to tell a bad target from a store failure. If
    // the wording changes here alone, a bad target is answered as an unreadable store.
    return Error("Invalid Target Component");
  }
  logx::Debug.Print("Analytics fetch ES wrapper");
  const bool sub = component != "Enclosure";
  const es::SearchQuery q = esQueryCreationAnalytics(at, sub, list->fields);
  es::Storage stream(conn, "metric-collection", true, std::move(ctx), std::chrono::seconds(2));
  es::Pages pages;
  if (Error err = stream.SearchUsingSearchAfter(q, pages)) {
    logx::Error.Print("Error in retrieveing analytical data from ES,  " + err.Message());
    return err;
  }
  std::vector<Observation> got;
  // The observations draw on the same hold as the pages, so both count against one budget while
  // they are in memory together.
  Error err = parseESResForAnalytics(pages, list->fields, component, attribute, sub, got, &pages.hold);
  // Observations gathered before an error are kept and the error is still returned. When nothing
  // was found, AnalyticInformation keeps its earlier value.
  if (!got.empty()) a.AnalyticInformation = std::move(got);
  return err;
}

}  // namespace veltrane::analytic
