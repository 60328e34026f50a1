// The switch's readings from the hardware-monitoring tool ("sensors -j"):
// chip -> feature -> sub-feature key -> number. One member per feature; the
// keys of a feature are applied in the order the tool wrote them, each
// through every rule it meets.
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <limits>

#include "libs/cim/tables.h"
#include "libs/logx/log.h"
#include "libs/netx/httpx/uri.h"
#include "element/sensor/sensor.h"
#include "libs/osx/textutil.h"
#include "platform/json/parse.h"

namespace veltrane::element::sensor {

namespace {

using Json = nlohmann::ordered_json;

// The key patterns, compiled once.
struct Patterns {
  // The underscore counts as a word character, so \b fails between "max" and "_hyst":
  // temp1_max_hyst meets tempMaxHyst and not tempMax. The same keeps tempMin and currLcrit apart
  // from their alarm keys.
  RE2 tempMax{R"(^temp[0-9]_max\b)"};
  RE2 tempCrit{R"(^temp[0-9]_crit\b)"};
  RE2 tempMaxHyst{R"(^temp[0-9]_max_hyst\b)"};
  RE2 tempMin{R"(^temp[0-9]_min\b)"};
  RE2 tempMinAlarm{R"(^temp[0-9]_min_alarm\b)"};
  RE2 tempHighest{R"(^temp[0-9]_highest\b)"};
  RE2 in{R"(^in[0-9])"};
  RE2 inCrit{R"(^in[0-9]_crit\b)"};
  RE2 inMax{R"(^in[0-9]_max\b)"};
  RE2 inMin{R"(^in[0-9]_min\b)"};
  RE2 inLcrit{R"(^in[0-9]_lcrit\b)"};
  RE2 currCrit{R"(^curr[0-9]_crit\b)"};
  RE2 currMax{R"(^curr[0-9]_max\b)"};
  RE2 currLcritAlarm{R"(^curr[0-9]_lcrit_alarm\b)"};
  RE2 currLcrit{R"(^curr[0-9]_lcrit\b)"};
};

const Patterns& P() {
  // Built on the first call and shared from then on; C++ guards this initialisation between
  // threads, and const RE2 objects can be matched concurrently.
  static const Patterns p;
  return p;
}

bool Match(std::string_view key, const RE2& re) { return RE2::PartialMatch(key, re); }

// Empties the limits, which is different from the zeros NewReading sets. Keys such as fan1_min
// meet no limit rule in Apply, so the fields stay empty afterwards.
void NoThresholds(Sensor& s) {
  s.HighThresholdFatal.reset();
  s.HighThresholdCritical.reset();
  s.LowThresholdCritical.reset();
  s.LowThresholdFatal.reset();
}

// Applies every rule that `key` meets.
void Apply(Sensor& s, std::string_view key, const Json& value) {
  const Patterns& p = P();
  // Both convert the value only when a rule calls them. For 45.5, whole gives 45 and milli gives
  // 45500; milli goes with the -3 passed to SetUnits.
  const auto whole = [&] { return convertInterfaceToInt(value, true); };
  const auto milli = [&] { return convertInterfaceToInt(value, false); };

  if (osx::Contains(key, "temp") && osx::Contains(key, "input")) {
    s.CurrentReading = whole();
    SetUnits(s, cim::SensorTypeTemperatureN, cim::BaseUnitsDegreesCN, 0);
  }
  if (Match(key, p.tempMax)) s.HighThresholdFatal = whole();
  if (Match(key, p.tempCrit)) {
    // The higher of max and crit is the fatal limit, the other the critical one.
    const int64_t c = whole();
    // Relies on the max key having been applied first. Max 70 and crit 80 end as fatal 80 and
    // critical 70; max 90 and crit 80 leave fatal at 90 and set critical to 80.
    if (c > s.HighThresholdFatal.value_or(0)) {
      s.HighThresholdCritical = s.HighThresholdFatal;
      s.HighThresholdFatal = c;
    } else {
      s.HighThresholdCritical = c;
    }
  }
  if (Match(key, p.tempMaxHyst)) s.HighThresholdCritical = whole();
  if (Match(key, p.tempMin)) s.LowThresholdCritical = whole();
  if (Match(key, p.tempMinAlarm)) s.LowThresholdFatal = whole();
  if (Match(key, p.tempHighest)) {
    s.HighThresholdFatal = whole();
    // Copies the reading as it stands at this moment, so the temperature input key has to come
    // before the highest key.
    s.HighThresholdCritical = s.CurrentReading;
  }
  if (Match(key, p.in) && osx::Contains(key, "input")) {
    s.CurrentReading = milli();
    SetUnits(s, cim::SensorTypeVoltageN, cim::BaseUnitsVoltsN, -3);
  }
  // Voltage limits are stored without the comparison made for temperatures: crit and lcrit give
  // the fatal pair, max and min the critical pair.
  if (Match(key, p.inCrit)) s.HighThresholdFatal = milli();
  if (Match(key, p.inMax)) s.HighThresholdCritical = milli();
  if (Match(key, p.inMin)) s.LowThresholdCritical = milli();
  if (Match(key, p.inLcrit)) s.LowThresholdFatal = milli();
  if (osx::Contains(key, "curr") && osx::Contains(key, "input")) {
    s.CurrentReading = milli();
    SetUnits(s, cim::SensorTypeCurrentN, cim::BaseUnitsAmpsN, -3);
  }
  if (Match(key, p.currCrit)) s.HighThresholdFatal = milli();
  if (Match(key, p.currMax)) s.HighThresholdCritical = milli();
  if (Match(key, p.currLcritAlarm)) s.LowThresholdCritical = milli();
  if (Match(key, p.currLcrit)) s.LowThresholdFatal = milli();
  if (osx::Contains(key, "fan") && osx::Contains(key, "input")) {
    s.CurrentReading = whole();
    SetUnits(s, cim::SensorTypeTachometerN, cim::BaseUnitsRpmN, 0);
    NoThresholds(s);
  }
  if (osx::Contains(key, "power") && osx::Contains(key, "input")) {
    s.CurrentReading = milli();
    SetUnits(s, cim::SensorTypePowerConsumptionN, cim::BaseUnitsWattsN, -3);
    NoThresholds(s);
  }
}

std::shared_ptr<Sensor> NewReading(const std::string& feature) {
  auto s = std::make_shared<Sensor>();
  s->Base = std::make_shared<component::base::Base>();
  s->Base->ID = netx::httpx::MakeID(feature);
  s->Base->Name = feature;
  s->Base->Status = cim::NewStatus(cim::SystemStateInServiceN, cim::HealthOkN);
  s->HighThresholdFatal = 0;
  s->HighThresholdCritical = 0;
  s->LowThresholdCritical = 0;
  s->LowThresholdFatal = 0;
  return s;
}

}  // namespace

// Goes through decimal text to get thousandths: 12.0504 prints as "12.050", loses its dot and
// parses as 12050; with divide it becomes 12. Anything but a number, and any failed step, gives 0.
int64_t convertInterfaceToInt(const Json& v, bool divide) {
  if (!v.is_number()) return 0;
  // The largest double prints as 309 digits plus sign, dot and three decimals, 314 characters, so
  // it fits; from_chars then rejects what int64_t cannot hold.
  char buf[400];
  const int n = std::snprintf(buf, sizeof buf, "%0.3f", v.get<double>());
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return 0;
  std::string digits(buf, static_cast<std::size_t>(n));
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  int64_t out = 0;
  const char* first = digits.data();
  if (*first == '+') ++first;
  auto [end, ec] = std::from_chars(first, digits.data() + digits.size(), out);
  if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
  return divide ? out / 1000 : out;
}

std::vector<std::shared_ptr<Sensor>> ParseNetworkDeviceSensors(std::string_view output) {
  std::vector<std::shared_ptr<Sensor>> members;
  // The ordered type matters: a key-sorted object would put temp1_crit before temp1_max, and the
  // limit rules in Apply depend on the order of keys.
  Json doc = json::ParseOrDiscarded<Json>(output);
  if (!doc.is_object()) return members;
  for (const auto& [chip, features] : doc.items()) {
    if (!features.is_object()) continue;
    for (const auto& [feature, keys] : features.items()) {
      if (!keys.is_object()) continue;  // the adapter text and the like
      auto s = NewReading(feature);
      for (const auto& [key, value] : keys.items()) Apply(*s, key, value);
      members.push_back(std::move(s));
    }
  }
  // Name first, type second: as the later sort is stable, members of one type stay in name order,
  // and equal names keep the tool's order.
  std::stable_sort(members.begin(), members.end(),
                   [](const auto& a, const auto& b) { return *a->Base->Name < *b->Base->Name; });
  // Readings of no known kind go last.
  const auto typeOf = [](const Sensor& s) {
    return s.SensorType && s.SensorType->ID ? *s.SensorType->ID : std::numeric_limits<int64_t>::max();
  };
  std::stable_sort(members.begin(), members.end(),
                   [&](const auto& a, const auto& b) { return typeOf(*a) < typeOf(*b); });
  return members;
}

std::vector<std::shared_ptr<Sensor>> getNetworkDeviceSensors(const logx::ExecSource& execSource) {
  auto [out, cerr] = execSource.LoggedShell("sensors -j");
  // A failed command gives the caller the same empty list as output without sensors; the log entry
  // tells them apart.
  if (cerr.ReturnCode != 0) {
    logx::Warning.Printf("Sensor get information returned an error:%s", cerr.Stderr);
    return {};
  }
  return ParseNetworkDeviceSensors(out);
}

}  // namespace veltrane::element::sensor
