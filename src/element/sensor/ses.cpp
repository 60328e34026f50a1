// Readings and thresholds of an enclosure's sensor elements.
#include <cstdio>

#include "libs/cim/tables.h"
#include "libs/logx/log.h"
#include "libs/netx/httpx/uri.h"
#include "libs/osx/textutil.h"
#include "libs/scsi/ses/status.h"
#include "element/sensor/sensor.h"

namespace veltrane::element::sensor {

namespace ses = scsi::ses;

// Decodes the temperature, voltage and current elements of an enclosure's status page into
// readings, limits, status and names. The three lists are treated as one joined list, and
// CountsOf, SesSensorElements, SesSensorElement and LoadSesSensor all depend on the same order and
// on counts taken from the same page. LoadSesSensor maps a joined position to its element, looks
// up the threshold descriptor and passes both to the loader for that kind. The limits are worked
// out differently per kind: from an offset, from a nominal voltage or from the sensor's name.
JSON_RECORD_DEFINE(Sensor)

void Sensor::Documented() {
  // Members with documented fields keep everything; for the others only the schemas of the
  // reading, the modifier and the four thresholds go, while the values stay.
  if (documentFields) return;
  CurrentReadingSchema.reset();
  UnitModifierSchema.reset();
  HighThresholdFatalSchema.reset();
  HighThresholdCriticalSchema.reset();
  LowThresholdCriticalSchema.reset();
  LowThresholdFatalSchema.reset();
}

namespace {

// A missing item counts as 0, the same as a limit that is not set; Usable builds on this.
int64_t Value(const ses::ItemRef& item) { return item ? static_cast<int64_t>(item->Uint64()) : 0; }

// A two-byte reading, signed.
int64_t Signed16(const abd::Item& item) { return static_cast<int16_t>(static_cast<uint16_t>(item.Uint64())); }

// The nominal voltage in millivolts that an element's name states.
int64_t NominalMillivolts(std::string_view id) {
  // The first match wins, so a name holding both "12" and "5" is taken as 12 V.
  if (osx::Contains(id, "AC")) return 220000;
  if (osx::Contains(id, "12")) return 12000;
  if (osx::Contains(id, "5")) return 5000;
  return 0;
}

// The high limits (critical, warning) in milliamperes of a current sensor
// by its name; the enclosures report no usable current thresholds.
std::pair<int64_t, int64_t> CurrentLimits(std::string_view id) {
  if (osx::Contains(id, "PSU_A_OUT") || osx::Contains(id, "PSU_B_OUT")) return {150000, 150000};
  if (osx::Contains(id, "PSU_A_IN") || osx::Contains(id, "PSU_B_IN")) return {9000, 9000};
  if (osx::Contains(id, "IOM_A_5V") || osx::Contains(id, "IOM_B_5V")) return {90000, 84000};
  if (osx::Contains(id, "IOM_A_12V") || osx::Contains(id, "IOM_B_12V")) return {54000, 50000};
  return {0, 0};
}

// The threshold descriptor of element `element` (0-based, the overall
// element not counted) of type `code`; null when page 0x01 lacks the type
// or page 0x05 the descriptor. `number` is the element's position in its
// list, for the log.
const ses::ThresholdDescriptor* Thresholds(const ses::Pages& pages, ses::ElementCodeValuesN code, int64_t element,
                                           int64_t number) {
  // An index below 0 would mean the overall element, which has no place in the 0-based count used
  // here.
  if (!pages.Page01 || element < 0) return nullptr;
  auto [index, err] = pages.Page01->ElementTypeDescriptorIndex(code);
  if (err) return nullptr;
  const ses::ThresholdDescriptor* td =
      ses::GetThresholdDescriptorByTypeDescriptor(pages.Page05.get(), index, static_cast<std::size_t>(element));
  if (!td) logx::Debug.Printf("ThresholdDescriptor nil for sourceIndex:%d", number);
  return td;
}

// Usable: present with at least one limit set.
bool Usable(const ses::ThresholdDescriptor* td) {
  return td && (Value(td->HighCriticalThreshold) != 0 || Value(td->HighWarningThreshold) != 0 ||
                Value(td->LowWarningThreshold) != 0 || Value(td->LowCriticalThreshold) != 0);
}

void LoadTemperature(Sensor& s, const ses::ElementTemperatureSensor& e, const ses::ThresholdDescriptor* td) {
  SetUnits(s, cim::SensorTypeTemperatureN, cim::BaseUnitsDegreesCN, 0);
  const int64_t t = static_cast<int64_t>(e.Temperature.Uint64());
  // The units are already set at this point, but reading and thresholds stay empty.
  if (t == 0) return;  // no reading
  // The raw value is 20 above the degrees, so that it can express temperatures below zero: raw 61
  // is 41 and raw 15 is -5. The limits below carry the same offset.
  s.CurrentReading = t - 20;
  if (!Usable(td)) return;
  s.HighThresholdFatal = Value(td->HighCriticalThreshold) - 20;
  s.HighThresholdCritical = Value(td->HighWarningThreshold) - 20;
  s.LowThresholdCritical = Value(td->LowWarningThreshold) - 20;
  s.LowThresholdFatal = Value(td->LowCriticalThreshold) - 20;
}

// Voltage limits count steps of 0.5 % of the nominal voltage.
void LoadVoltage(Sensor& s, const ses::ElementVoltageSensor& e, const ses::ThresholdDescriptor* td,
                 std::string_view id) {
  SetUnits(s, cim::SensorTypeVoltageN, cim::BaseUnitsVoltsN, -3);
  // One raw step is 10 mV and the modifier -3 marks thousandths of a volt: raw 1200 gives 12000,
  // which is 12 V.
  s.CurrentReading = Signed16(e.Voltage) * 10;
  if (!Usable(td)) return;
  const int64_t n = NominalMillivolts(id);
  // With n = 12000 and a limit of 10 steps the high value is 12000 + 600 = 12600, and the low one
  // is 12000 - 600 - 1 = 11399. Multiplying before dividing matters, since 10 / 200 alone would be
  // 0 in whole numbers.
  s.HighThresholdFatal = n + n * Value(td->HighCriticalThreshold) / 200;
  s.HighThresholdCritical = n + n * Value(td->HighWarningThreshold) / 200;
  s.LowThresholdCritical = n - n * Value(td->LowWarningThreshold) / 200 - 1;
  s.LowThresholdFatal = n - n * Value(td->LowCriticalThreshold) / 200 - 1;
}

void LoadCurrent(Sensor& s, const ses::ElementCurrentSensor& e, const ses::ThresholdDescriptor* td,
                 std::string_view id) {
  SetUnits(s, cim::SensorTypeCurrentN, cim::BaseUnitsAmpsN, -3);
  // Raw steps are 10 mA: 150 gives 1500, or 1.5 A.
  s.CurrentReading = Signed16(e.Current) * 10;
  if (!Usable(td)) return;
  // The descriptor only decides whether limits are given at all; their values come from the name,
  // and a name without a match gives 0 for both.
  auto [critical, warning] = CurrentLimits(id);
  s.HighThresholdFatal = critical;
  s.HighThresholdCritical = warning;
  s.LowThresholdCritical = 0;
  s.LowThresholdFatal = 0;
}

}  // namespace

SesCounts CountsOf(const ses::Page02& page) {
  // The order must be that of the fields T, V and C.
  return {static_cast<int64_t>(page.ElementTemperatureSensors.size()),
          static_cast<int64_t>(page.ElementVoltageSensors.size()),
          static_cast<int64_t>(page.ElementCurrentSensors.size())};
}

std::vector<ses::Elementer> SesSensorElements(const ses::Page02& page) {
  std::vector<ses::Elementer> out;
  out.reserve(page.ElementTemperatureSensors.size() + page.ElementVoltageSensors.size() +
              page.ElementCurrentSensors.size());
  // This order defines the joined positions. With 3 temperature, 2 voltage and 2 current elements,
  // positions 0 to 2, 3 to 4 and 5 to 6 belong to them in turn.
  out.insert(out.end(), page.ElementTemperatureSensors.begin(), page.ElementTemperatureSensors.end());
  out.insert(out.end(), page.ElementVoltageSensors.begin(), page.ElementVoltageSensors.end());
  out.insert(out.end(), page.ElementCurrentSensors.begin(), page.ElementCurrentSensors.end());
  return out;
}

ses::DescriptorHeader* SesSensorElement(ses::Page02& page, const SesCounts& c, int64_t p) {
  // The index is checked against the real list as well, because the counts are passed in
  // separately and may not fit this page.
  auto at = [](auto& list, int64_t i) -> ses::DescriptorHeader* {
    return i >= 0 && static_cast<std::size_t>(i) < list.size() ? &list[static_cast<std::size_t>(i)] : nullptr;
  };
  if (p < 0) return nullptr;
  if (p < c.T) return at(page.ElementTemperatureSensors, p);
  if (p < c.T + c.V) return at(page.ElementVoltageSensors, p - c.T);
  if (p < c.Total()) return at(page.ElementCurrentSensors, p - c.T - c.V);
  return nullptr;
}

bool LoadSesSensor(Sensor& s, const ses::Pages& pages, const SesCounts& c, int64_t p) {
  // Each list begins with its overall element, so with counts 3, 2 and 2 the positions 0, 3 and 5
  // are refused. The list accesses below are not checked again, so the counts must come from this
  // very page.
  if (p == 0 || p == c.T || p == c.T + c.V || p < 0 || p >= c.Total() || !pages.Page02) return false;
  const ses::Page02& page = *pages.Page02;
  const std::string id = s.Base && s.Base->ID ? *s.Base->ID : std::string();
  const ses::DescriptorHeader* header = nullptr;
  if (p < c.T) {
    const auto& e = page.ElementTemperatureSensors[static_cast<std::size_t>(p)];
    if (e.Overall) return false;  // a further subenclosure's overall element
    LoadTemperature(s, e, Thresholds(pages, ses::SesElementCodeTemperatureSensor, p - 1, p));
    header = &e;
  } else if (p < c.T + c.V) {
    const auto& e = page.ElementVoltageSensors[static_cast<std::size_t>(p - c.T)];
    if (e.Overall) return false;
    // With 3 temperature elements, position 4 is entry 1 of the voltage list and uses threshold
    // descriptor 0, as the overall element is not counted there. The last index is only for the
    // log.
    LoadVoltage(s, e, Thresholds(pages, ses::SesElementCodeVoltageSensor, p - c.T - 1, p - c.T), id);
    header = &e;
  } else {
    const auto& e = page.ElementCurrentSensors[static_cast<std::size_t>(p - c.T - c.V)];
    if (e.Overall) return false;
    LoadCurrent(s, e, Thresholds(pages, ses::SesElementCodeCurrentSensor, p - c.T - c.V - 1, p - c.T - c.V), id);
    header = &e;
  }

  char code[8];
  // Only the low four bits are the status code, written as two hex digits: 0x11 becomes "01".
  std::snprintf(code, sizeof code, "%02x", static_cast<unsigned>(header->GetElementStatusCode() & 0x0F));
  auto [state, health] = ses::ConvertSesStatusToCimHealth(code);
  // A member without a head gets one here, so that status and name have a place; its ID stays
  // unset.
  if (!s.Base) s.Base = std::make_shared<component::base::Base>();
  s.Base->Status = cim::NewStatus(state, health);
  s.Base->IndicatorLED.reset();
  s.Base->Name = netx::httpx::MakeNameFromID(id);
  // Set only once the element is loaded, so that Documented keeps the field documentation of this
  // member.
  s.documentFields = true;
  return true;
}

}  // namespace veltrane::element::sensor
