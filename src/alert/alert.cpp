#include "alert/alert.h"

#include <algorithm>

#include "libs/goutil/goutil.h"

namespace veltrane::alert {

JSON_RECORD_DEFINE(AlertType)
JSON_RECORD_DEFINE(Alert)
JSON_RECORD_DEFINE(Alerts)

const std::map<int64_t, std::string>& alertTypeMap() {
  static const std::map<int64_t, std::string> m = {{0, "Unknown"}, {1, "Debug"}, {2, "Info"},
                                                   {3, "Warning"}, {4, "Error"}, {5, "Fatal"}};
  return m;
}

std::string Alert::String() const {
  component::base::Base common;
  common.Self = Self;
  common.ID = ID;
  common.IndicatorLED = IndicatorLED;
  common.PowerState = PowerState;
  common.Status = Status;
  common.Reboot = Reboot;
  common.Name = Name;
  return common.String();
}

AlertPtr Alerts::GetAlert(const std::optional<std::string>& id) const {
  if (!id) return nullptr;
  for (const auto& [key, a] : AlertMap)
    if (a && a->ID == *id) return a;
  return nullptr;
}

void Alerts::PublicOnly() {
  AlertMap.clear();
  HiddenMap.clear();
}

bool Alerts::Less(std::size_t i, std::size_t j) const {
  return Members[i]->ID.value_or("") < Members[j]->ID.value_or("");
}

void Alerts::Sort() {
  std::stable_sort(Members.begin(), Members.end(), [](const AlertPtr& a, const AlertPtr& b) {
    return a->ID.value_or("") < b->ID.value_or("");
  });
}

std::string Alerts::String() const { return Bases ? Bases->String() : "{}"; }

}  // namespace veltrane::alert
