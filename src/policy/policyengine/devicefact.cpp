/*
 * Lets the rules reach a DeviceFact's fields by name, through one table that pairs each name with
 * a function reading that field. FactFieldIndex turns a name into a table index, and FactField
 * reads the value at that index.
 */
#include "policy/policyengine/devicefact.h"

#include <array>
#include <functional>

namespace veltrane::policy::policyengine {

JSON_RECORD_DEFINE(DeviceFact)

namespace {

struct FieldRef {
  std::string_view name;
  FactValue (*get)(const DeviceFact&);
};

#define VELTRANE_FACT_FIELD(X) \
  FieldRef { #X, [](const DeviceFact& f) -> FactValue { return f.X; } }

// An entry's position is its field index. The size must match the entries: one too few would leave
// a null get at the end.
constexpr std::array<FieldRef, 22> kFields = {
    VELTRANE_FACT_FIELD(Name),           VELTRANE_FACT_FIELD(ID),
    VELTRANE_FACT_FIELD(ParentType),     VELTRANE_FACT_FIELD(Type),
    VELTRANE_FACT_FIELD(Self),           VELTRANE_FACT_FIELD(SerialNumber),
    VELTRANE_FACT_FIELD(Model),          VELTRANE_FACT_FIELD(State_ID),
    VELTRANE_FACT_FIELD(State_Name),     VELTRANE_FACT_FIELD(Health_ID),
    VELTRANE_FACT_FIELD(Health_Name),    VELTRANE_FACT_FIELD(HostName),
    VELTRANE_FACT_FIELD(PowerState_ID),  VELTRANE_FACT_FIELD(PowerState_Name),
    VELTRANE_FACT_FIELD(TotalCapacity),  VELTRANE_FACT_FIELD(IndicatorLED_ID),
    VELTRANE_FACT_FIELD(IndicatorLED_Name), VELTRANE_FACT_FIELD(CablePresent),
    VELTRANE_FACT_FIELD(CurrentSpeed),   VELTRANE_FACT_FIELD(SensorType_ID),
    VELTRANE_FACT_FIELD(SensorType_Name), VELTRANE_FACT_FIELD(CurrentReading),
};

#undef VELTRANE_FACT_FIELD

}  // namespace

int FactFieldIndex(std::string_view name) {
  for (std::size_t i = 0; i < kFields.size(); ++i)
    if (kFields[i].name == name) return static_cast<int>(i);
  return -1;
}

// The index must be one FactFieldIndex found: -1 would become a huge subscript in the cast.
FactValue FactField(const DeviceFact& f, int index) { return kFields[static_cast<std::size_t>(index)].get(f); }

const std::vector<std::string_view>& FactFieldNames() {
  // Built on first use; the views point to the macro's string literals, so they stay valid.
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    for (const auto& f : kFields) out.push_back(f.name);
    return out;
  }();
  return names;
}

}  // namespace veltrane::policy::policyengine
