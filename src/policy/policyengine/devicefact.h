// The one fact the rules test: a device or one of its components, its
// fields reached from the rule text as "TIRN." and the field name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/json/record.h"

namespace veltrane::policy::policyengine {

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

// A field's value as the rules see it.
using FactValue = std::variant<int64_t, uint64_t, std::string_view, bool>;  // texts point into the fact

// The index of a field by name (-1 for none), and the value at an index.
int FactFieldIndex(std::string_view name);
FactValue FactField(const DeviceFact& f, int index);
// The 22 field names, in declared order.
const std::vector<std::string_view>& FactFieldNames();

}  // namespace veltrane::policy::policyengine
