// The Sensors collection of a device: the temperature, voltage and current
// sensors of an enclosure's status page, with their thresholds, and on a
// switch the readings of the host's hardware-monitoring tool. The JSON keys
// of a member are also read back from stored device documents, so they stay
// as they are. An enclosure's sensor lights its identify indicator on a PUT
// of "IndicatorLED", although its documents list only GET, HEAD and OPTIONS.
//
//   auto sensors = sensor::NewSes(r, enc.get());          // null without an enclosure
//   sensor::Handler(sensors, c, enc.get(), runner);       // c: the request's call
//   auto readings = sensor::NewNetworkDeviceSensors(r);   // a switch
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "component/base/base.h"
#include "component/base/element.h"
#include "libs/cim/records.h"
#include "libs/logx/exec.h"
#include "libs/scsi/ses/pages.h"
#include "libs/schema/schema.h"
#include "platform/json/record.h"

namespace veltrane::element::sensor {

// The kind of a collection: what it was built from and so how it is served.
using sensorTypeN = int;
inline constexpr sensorTypeN sensorTypeNormal = 0;  // read-only (switch, proxied)
inline constexpr sensorTypeN sensorTypeSes = 1;     // an enclosure's sensors: LED changes
inline constexpr sensorTypeN sensorTypeEMI = 2;     // served like sensorTypeNormal

// The element counts of an enclosure's sensor collection (below).
struct SesCounts {
  int64_t T = 0;
  int64_t V = 0;
  int64_t C = 0;
  int64_t Total() const { return T + V + C; }
};

struct Sensor : schema::OptionsDocumentation {
  std::shared_ptr<component::base::Base> Base;  // embedded
  // Whether the member documents its reading and thresholds (enclosure
  // sensors do; the switch's readings carry no field documentation).
  bool documentFields = false;
  // The counts of the page the member's collection was built from.
  SesCounts counts;
  component::base::ElementLink link;

  std::optional<std::map<std::string, std::vector<std::string>>> Associations;
  schema::SchemaPtr AssociationsSchema;
  std::shared_ptr<cim::SensorType> SensorType;  // always written, null when unknown
  SCHEMA_DOC(CurrentReading, std::optional<int64_t>);
  std::shared_ptr<cim::BaseUnits> BaseUnits;
  std::shared_ptr<cim::RateUnits> RateUnits;
  SCHEMA_DOC(UnitModifier, std::optional<int64_t>);
  SCHEMA_DOC(HighThresholdFatal, std::optional<int64_t>);
  SCHEMA_DOC(HighThresholdCritical, std::optional<int64_t>);
  SCHEMA_DOC(LowThresholdCritical, std::optional<int64_t>);
  SCHEMA_DOC(LowThresholdFatal, std::optional<int64_t>);
  std::optional<std::string> Adapters;
  schema::SchemaPtr AdaptersSchema;
  std::optional<std::string> Controllers;
  schema::SchemaPtr ControllersSchema;
  std::optional<std::string> Media;
  schema::SchemaPtr MediaSchema;
  std::optional<std::string> PowerSupplies;
  schema::SchemaPtr PowerSuppliesSchema;

  // Drops the field documentation of members that do not carry it.
  void Documented();
  std::string Info() override;
  std::string InfoFor(const http::Request& r) override;

  static constexpr json::RecordDoc kCollectionDoc = json::Own("Sensors collection.", "Sensors", "[]object");
  static constexpr auto JSONFields() {
    using R = Sensor;
    using json::Optional;
    return json::Describe(
        json::Own("Sensor instance.", "Sensor"), JSON_EMBED(R, Base), JSON_INTERNAL(R, documentFields),
        JSON_INTERNAL(R, counts), JSON_INTERNAL(R, link),
        JSON_FIELD(R, Associations, Optional), JSON_FIELD(R, AssociationsSchema, Optional),
        JSON_FIELD(R, SensorType),
        JSON_DOC_TYPED(R, CurrentReading, "int",
                       "Current reading. Model correspondence:{ DMTF | CIM v2.50 | "
                       "LogicalDevice.Sensor.NumericSensor.CurrentReading }",
                       "Current reading.", Optional),
        JSON_FIELD(R, BaseUnits, Optional), JSON_FIELD(R, RateUnits, Optional),
        JSON_DOC_TYPED(R, UnitModifier, "int",
                       "Unit modifier. Model correspondence:{ DMTF | CIM v2.50 | "
                       "LogicalDevice.Sensor.NumericSensor.UnitModifier }",
                       "UnitModifier", Optional),
        JSON_DOC_TYPED(R, HighThresholdFatal, "int",
                       "High threshold fatal. Model correspondence:{ DMTF | CIM v2.50 | "
                       "LogicalDevice.Sensor.NumericSensor.UpperThresholdFatal}",
                       "HighThresholdFatal", Optional),
        JSON_DOC_TYPED(R, HighThresholdCritical, "int",
                       "High threshold critical. Model correspondence:{ DMTF | CIM v2.50 | "
                       "LogicalDevice.Sensor.NumericSensor.UpperThresholdCritical}",
                       "HighThresholdCritical", Optional),
        JSON_DOC_TYPED(R, LowThresholdCritical, "int",
                       "Low threshold critical. Model correspondence:{ DMTF | CIM v2.50 | "
                       "LogicalDevice.Sensor.NumericSensor.LowerThresholdCritical}",
                       "LowThresholdCritical", Optional),
        JSON_DOC_TYPED(R, LowThresholdFatal, "int",
                       "Low threshold fatal. Model correspondence:{ DMTF | CIM v2.50 | "
                       "LogicalDevice.Sensor.NumericSensor.LowerThresholdFatal}",
                       "LowThresholdFatal", Optional),
        JSON_FIELD(R, Adapters, Optional), JSON_FIELD(R, AdaptersSchema, Optional),
        JSON_FIELD(R, Controllers, Optional), JSON_FIELD(R, ControllersSchema, Optional),
        JSON_FIELD(R, Media, Optional), JSON_FIELD(R, MediaSchema, Optional),
        JSON_FIELD(R, PowerSupplies, Optional), JSON_FIELD(R, PowerSuppliesSchema, Optional));
  }
  JSON_RECORD(Sensor);
};

// ---------------------------------------------------------------------------
// Enclosure sensors

// The lengths of the status page's temperature, voltage and current sensor
// lists (each with its overall element), which are joined in that order
// into the element list of an enclosure's sensor collection.
SesCounts CountsOf(const scsi::ses::Page02& page);

// The joined element list (temperature, voltage, current sensors).
std::vector<scsi::ses::Elementer> SesSensorElements(const scsi::ses::Page02& page);

// The element at position `p` of the joined list, as a header (null past
// its end).
scsi::ses::DescriptorHeader* SesSensorElement(scsi::ses::Page02& page, const SesCounts& counts, int64_t p);

// Fills member `s` (its head holds the ID) from the element at position `p`
// of the joined list: kind, reading, units, thresholds (page 0x05 through
// the type index of page 0x01), status and name; no indicator LED. False
// for an overall element, which is no member.
bool LoadSesSensor(Sensor& s, const scsi::ses::Pages& pages, const SesCounts& counts, int64_t p);

// ---------------------------------------------------------------------------
// Switch sensors

// A decoded JSON number as a whole number of thousandths ("%0.3f" without
// its point), or with `divide` of units (thousandths / 1000, towards zero).
// Anything else is 0.
int64_t convertInterfaceToInt(const nlohmann::ordered_json& v, bool divide);

// One member per feature of "sensors -j", each with Name and Status in its
// own head (the feature name, in service and OK), ordered by name, then by
// sensor type (members without one last). A failing tool is logged and
// gives none.
std::vector<std::shared_ptr<Sensor>> getNetworkDeviceSensors(const logx::ExecSource& execSource);
// The same over the tool's output.
std::vector<std::shared_ptr<Sensor>> ParseNetworkDeviceSensors(std::string_view output);

// ---------------------------------------------------------------------------
// The collection

using Sensors = component::base::ElementCollection<Sensor>;

extern const component::base::ElementKind kSesSensors;     // an enclosure's
extern const component::base::ElementKind kSwitchSensors;  // read-only: a switch's

// The runner of the switch's tool; set once at start-up.
void SetExecSource(const logx::ExecSource& execSource);

// The collection of the enclosure's sensors for request `r`: temperature,
// voltage and current sensor elements (joined in that order), loaded; null
// without an enclosure.
std::shared_ptr<Sensors> NewSes(http::Request& r, const enclosure::SesEnclosure* enc);
// Fills the members from the enclosure's pages and drops the overall
// elements.
void LoadSes(Sensors& c, http::Request& r);
// The switch's readings for request `r`; a collection without members when
// the tool fails.
std::shared_ptr<Sensors> NewNetworkDeviceSensors(http::Request& r);

// Answers one request on the collection (null: the device has none). An
// enclosure's collection takes LED changes on the enclosure `enc` names,
// through `execSource`.
void Handler(const std::shared_ptr<Sensors>& coll, component::base::Call& c,
             const enclosure::SesEnclosure* enc, const logx::ExecSource* execSource);

// Sets what a reading of `s` is: its type, its base units (no rate) and the
// power of ten its values carry.
inline void SetUnits(Sensor& s, cim::SensorTypeN type, cim::BaseUnitsN units, int64_t modifier) {
  s.SensorType = cim::NewSensorType(type);
  s.BaseUnits = cim::NewBaseUnits(units);
  s.RateUnits = cim::NewRateUnits(cim::RateUnitsNoneN);
  s.UnitModifier = modifier;
}

// The text an enclosure sensor's entity tag is taken over: the data form
// without its non-negative "CurrentReading" members.
std::string WithoutReadings(const std::string& data);

}  // namespace veltrane::element::sensor

namespace veltrane::component::base {
extern template struct ElementCollection<element::sensor::Sensor>;
}
JSON_FIELD_TYPE(std::shared_ptr<veltrane::element::sensor::Sensors>);
