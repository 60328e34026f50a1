// Power supplies of compute nodes and switches, read from host tools.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "libs/cim/tables.h"
#include "libs/logx/log.h"
#include "libs/netx/httpx/uri.h"
#include "libs/osx/hostfacts.h"
#include "libs/osx/statedb.h"
#include "element/powersupply/powersupply.h"
#include "libs/osx/textutil.h"
#include "platform/json/dump.h"

namespace veltrane::element::powersupply {

JSON_RECORD_DEFINE(PowerSupply)

namespace {

constexpr std::string_view kBlanks = " \t\r\n\v\f";

std::string_view Trim(std::string_view s) {
  const auto b = s.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kBlanks) - b + 1);
}

// Allocates the Base and sets its Name, on which the callers rely: they write Status through Base,
// and SortByName dereferences both unchecked.
std::shared_ptr<PowerSupply> NewMember(std::string id, std::string name) {
  auto p = std::make_shared<PowerSupply>();
  p->Base = std::make_shared<component::base::Base>();
  p->Base->ID = std::move(id);
  p->Base->Name = std::move(name);
  return p;
}

void SortByName(std::vector<std::shared_ptr<PowerSupply>>& list) {
  // Names are compared as text, so "PowerSupply 10" comes before "PowerSupply 2".
  std::stable_sort(list.begin(), list.end(),
                   [](const auto& a, const auto& b) { return *a->Base->Name < *b->Base->Name; });
}

void LogToolFailure(const logx::CmdError& cerr) {
  logx::Warning.Printf("PowerSupply get information returned an error:%s", cerr.Stderr);
}

// A capacity such as " 1100 W": the first word, read as a 32-bit floating
// point number and cut toward zero; 0 when it is none.
int64_t Watts(std::string_view value) {
  std::string_view v = Trim(value);
  // Only the first word counts: " 1100 W" is trimmed to "1100 W" and cut to "1100". Without a
  // blank, find_first_of gives npos and the whole text is kept.
  v = v.substr(0, v.find_first_of(kBlanks));
  if (v.empty()) return 0;
  // strtof needs a terminated string, which a view into the tool's output does not offer.
  const std::string s(v);
  char* end = nullptr;
  const float f = std::strtof(s.c_str(), &end);
  // The word must be consumed whole, so "750W" gives 0. strtof also accepts "inf" and "nan", and
  // casting those or a value beyond the 64-bit range would be undefined; 9.2e18 lies just below
  // that limit.
  if (end != s.c_str() + s.size() || !std::isfinite(f) || std::fabs(f) >= 9.2e18f) return 0;
  return static_cast<int64_t>(f);
}

// One dmidecode line into the record: the first keyword the line holds
// decides; the value runs from the first ":" to the next one.
void ApplyLine(PowerSupply& p, std::string_view line) {
  // The order is the priority, since a keyword is looked for in the whole line, value included: a
  // line holding both "Serial" and "Model" is taken as a serial number.
  static constexpr std::string_view kKeywords[] = {"Serial",      "Manufacturer", "Model",
                                                   "Capacity",    "Replaceable",  "Status"};
  std::string_view keyword;
  for (std::string_view k : kKeywords)
    if (osx::Contains(line, k)) {
      keyword = k;
      break;
    }
  // Lines without a keyword, blank ones among them, leave the record unchanged.
  if (keyword.empty()) return;
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return;  // no value to take
  std::string_view value = line.substr(colon + 1);
  value = value.substr(0, value.find(':'));

  if (keyword == "Serial") {
    p.SerialNumber = std::string(value);
  } else if (keyword == "Manufacturer") {
    p.Manufacturer = std::string(value);
  } else if (keyword == "Model") {
    p.PartNumber = std::string(value);
    p.Model = std::string(value);
  } else if (keyword == "Capacity") {
    // Units are set together with the figure, so a record without a capacity line shows neither.
    p.TotalOutputPower = Watts(value);
    p.BaseUnits = cim::NewBaseUnits(cim::BaseUnitsWattsN);
    p.RateUnits = cim::NewRateUnits(cim::RateUnitsNoneN);
    p.UnitModifier = 0;
  } else if (keyword == "Replaceable") {
    // "No" is tested before "Yes", so it wins if a value holds both; a value with neither gives
    // "not applicable".
    p.RemovalConditions = cim::NewRemovalConditions(osx::Contains(value, "No")    ? cim::RemovalConditionsRemovableWhenOffN
                                                    : osx::Contains(value, "Yes") ? cim::RemovalConditionsRemovableWhenOnOrOffN
                                                                             : cim::RemovalConditionsNotApplicableN);
  } else {
    // "Present, OK" gives health OK. Any other status text gives unknown rather than a failure.
    p.Base->Status =
        cim::NewStatus(cim::SystemStateInServiceN, osx::Contains(value, "OK") ? cim::HealthOkN : cim::HealthUnknownN);
  }
}

// A field of a database entry as text: a JSON text as it is, any other
// value as its JSON form; none when the entry lacks it.
std::optional<std::string> Text(const nlohmann::json& fields, const char* key) {
  // Non-text values are turned into text so the callers can compare and trim them alike: the
  // number 750 becomes "750" and the boolean true becomes "true".
  auto it = fields.find(key);
  if (it == fields.end()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  return json::Dump(*it);
}

}  // namespace

std::vector<std::shared_ptr<PowerSupply>> ParseComputePowerSupplies(std::string_view text) {
  static constexpr std::string_view kCut = "DMI type 39";
  std::vector<std::shared_ptr<PowerSupply>> out;
  // Whatever the tool prints before the first marker is skipped, and a text without a marker gives
  // an empty list.
  std::size_t at = text.find(kCut);
  while (at != std::string_view::npos) {
    // A record runs from just after its marker to the next marker, or to the end of the text for
    // the last one.
    const std::size_t begin = at + kCut.size();
    const std::size_t next = text.find(kCut, begin);
    std::string_view piece = text.substr(begin, next == std::string_view::npos ? std::string_view::npos : next - begin);
    // Numbers follow the order of the output, not the sorted order: they are given before
    // SortByName runs, so the third record stays "3" wherever it ends up.
    const std::string id = std::to_string(out.size() + 1);
    auto p = NewMember(id, "PowerSupply " + id);
    while (!piece.empty()) {
      const auto nl = piece.find('\n');
      ApplyLine(*p, piece.substr(0, nl));
      // The last line may lack a newline, and then the rest must be emptied explicitly: npos + 1
      // wraps to 0, which would yield the same piece again and never end the loop.
      piece = nl == std::string_view::npos ? std::string_view() : piece.substr(nl + 1);
    }
    out.push_back(std::move(p));
    at = next;
  }
  SortByName(out);
  return out;
}

std::vector<std::shared_ptr<PowerSupply>> getComputeDevicePowerSupplies(const logx::ExecSource& execSource) {
  auto [out, cerr] = osx::StableShell(execSource, osx::kPowerSupplyTableLine);
  // The output is parsed only after a return code of 0, so partial text from a failed run never
  // becomes members.
  if (cerr.ReturnCode != 0) {
    LogToolFailure(cerr);
    return {};
  }
  return ParseComputePowerSupplies(out);
}

std::vector<std::shared_ptr<PowerSupply>> ParseNetworkPowerSupplies(std::string_view text) {
  std::vector<std::shared_ptr<PowerSupply>> out;
  osx::ForEachStateEntry(text, [&](std::string name, const nlohmann::json& fields) {
    auto p = NewMember(netx::httpx::MakeID(name), name);
    if (auto serial = Text(fields, "serial")) p->SerialNumber = std::string(Trim(*serial));
    if (auto model = Text(fields, "model")) p->PartNumber = std::string(Trim(*model));
    const auto replaceable = Text(fields, "is_replaceable");
    p->RemovalConditions = cim::NewRemovalConditions(replaceable && Trim(*replaceable) == "True"
                                                         ? cim::RemovalConditionsRemovableWhenOnOrOffN
                                                         : cim::RemovalConditionsNotApplicableN);
    // Both fields must be present and match; an absent one compares unequal and gives a critical
    // failure.
    const bool ok = Text(fields, "led_status") == "green" && Text(fields, "status") == "true";
    p->Base->Status = cim::NewStatus(cim::SystemStateInServiceN, ok ? cim::HealthOkN : cim::HealthCriticalFailureN);
    out.push_back(std::move(p));
  });
  SortByName(out);
  return out;
}

std::vector<std::shared_ptr<PowerSupply>> getNetworkDevicePowerSupplies(const logx::ExecSource& execSource) {
  auto [out, cerr] = execSource.LoggedExec({"redis-dump", "-d", "6", "-k", "PSU_INFO*", "-y"});
  if (cerr.ReturnCode != 0) {
    LogToolFailure(cerr);
    return {};
  }
  return ParseNetworkPowerSupplies(out);
}

}  // namespace veltrane::element::powersupply
