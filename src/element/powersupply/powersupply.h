// The PowerSupplies collection of a device: on a compute node the SMBIOS
// system power supply records that dmidecode prints, on a switch the
// PSU_INFO entries of its state database. Its documents list GET, HEAD and
// OPTIONS; a PUT of "IndicatorLED" on a member is still taken (and refused
// where the device has no enclosure to switch the LED in).
//
//   powersupply::SetExecSource(runner);                     // start-up
//   auto psus = powersupply::NewDevicePowerSupplies(r);    // null on other device types
//   powersupply::Handler(psus, c, nullptr, &runner);
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "component/base/base.h"
#include "component/base/element.h"
#include "libs/cim/records.h"
#include "libs/logx/exec.h"
#include "libs/schema/schema.h"
#include "platform/json/record.h"

namespace veltrane::element::powersupply {

struct PowerSupply : schema::OptionsDocumentation {
  std::shared_ptr<component::base::Base> Base;  // embedded
  component::base::ElementLink link;

  std::optional<std::map<std::string, std::vector<std::string>>> Associations;
  schema::SchemaPtr AssociationsSchema;
  std::optional<std::string> PartNumber;
  schema::SchemaPtr PartNumberSchema;
  std::optional<std::string> SerialNumber;
  schema::SchemaPtr SerialNumberSchema;
  std::shared_ptr<cim::RemovalConditions> RemovalConditions;
  std::optional<std::string> Sensors;
  schema::SchemaPtr SensorsSchema;
  std::optional<std::string> Manufacturer;
  schema::SchemaPtr ManufacturerSchema;
  std::optional<std::string> Model;
  schema::SchemaPtr ModelSchema;
  std::optional<int64_t> TotalOutputPower;
  schema::SchemaPtr TotalOutputPowerSchema;
  std::shared_ptr<cim::BaseUnits> BaseUnits;
  std::shared_ptr<cim::RateUnits> RateUnits;
  std::optional<int64_t> UnitModifier;
  schema::SchemaPtr UnitModifierSchema;

  std::string Info() override { return link.Usage(); }
  std::string InfoFor(const http::Request& r) override { return link.Usage(&r); }

  static constexpr json::RecordDoc kCollectionDoc =
      json::Own("PowerSupplies collection.", "PowerSupplies", "[]object");
  static constexpr auto JSONFields() {
    using R = PowerSupply;
    using json::Optional;
    return json::Describe(
        json::Own("PowerSupply instance.", "PowerSupply"), JSON_EMBED(R, Base), JSON_INTERNAL(R, link),
        JSON_FIELD(R, Associations, Optional),
        JSON_FIELD(R, AssociationsSchema, Optional), JSON_FIELD(R, PartNumber, Optional),
        JSON_FIELD(R, PartNumberSchema, Optional), JSON_FIELD(R, SerialNumber, Optional),
        JSON_FIELD(R, SerialNumberSchema, Optional), JSON_FIELD(R, RemovalConditions, Optional),
        JSON_FIELD(R, Sensors, Optional), JSON_FIELD(R, SensorsSchema, Optional),
        JSON_FIELD(R, Manufacturer, Optional), JSON_FIELD(R, ManufacturerSchema, Optional),
        JSON_FIELD(R, Model, Optional), JSON_FIELD(R, ModelSchema, Optional),
        JSON_FIELD(R, TotalOutputPower, Optional), JSON_FIELD(R, TotalOutputPowerSchema, Optional),
        JSON_FIELD(R, BaseUnits, Optional), JSON_FIELD(R, RateUnits, Optional),
        JSON_FIELD(R, UnitModifier, Optional), JSON_FIELD(R, UnitModifierSchema, Optional));
  }
  JSON_RECORD(PowerSupply);
};

// The power supplies of a compute node: "sudo dmidecode --type 39". Each
// record's head holds its number as ID ("1", "2", ...), its Name
// ("PowerSupply 1") and, when the record has a status line, its Status.
// Sorted by name, byte by byte. A failing tool is logged and gives none.
std::vector<std::shared_ptr<PowerSupply>> getComputeDevicePowerSupplies(const logx::ExecSource& execSource);
// The same over dmidecode's text.
std::vector<std::shared_ptr<PowerSupply>> ParseComputePowerSupplies(std::string_view text);

// The power supplies of a switch: the PSU_INFO entries of state database 6
// through redis-dump. ID is the entry's name made an ID, Name the name.
// Sorted by name. A failing tool is logged and gives none; output that is
// no JSON object gives none.
std::vector<std::shared_ptr<PowerSupply>> getNetworkDevicePowerSupplies(const logx::ExecSource& execSource);
// The same over redis-dump's JSON.
std::vector<std::shared_ptr<PowerSupply>> ParseNetworkPowerSupplies(std::string_view text);

// ---------------------------------------------------------------------------
// The collection

using PowerSupplies = component::base::ElementCollection<PowerSupply>;

// The power supplies of a compute node or a switch.
extern const component::base::ElementKind kDevicePowerSupplies;

// The power supplies of an enclosure: their documents list GET, HEAD and
// OPTIONS but document PUT, which switches a member's locate LED.
extern const component::base::ElementKind kSesPowerSupplies;

// The power-supply elements of the enclosure's status page for request
// `r`, named from their descriptor texts; null without an enclosure.
std::shared_ptr<PowerSupplies> New(http::Request& r, const enclosure::SesEnclosure* enc);
// Fills each member from its status element and its descriptor text
// ("POWER_SUPPLY_B,<part>,<serial>,<revision>,<maker>,750W"): failures as one
// Details entry, part and serial numbers, maker, rated output in watts, the
// Name "PSU A" / "PSU B" and its ID. A member keeps its "Self" (the path
// it is addressed by) and shows no IndicatorLED.
void Load(PowerSupplies& c, http::Request& r);

// The runner of dmidecode and redis-dump; set once at start-up by the
// compute or network root.
void SetExecSource(const logx::ExecSource& execSource);

// The power supplies of the device for request `r`: on a compute node
// (device type 1) from dmidecode, on a switch (type 7) from the state
// database; none on other device types. A failing tool gives a collection
// without members.
std::shared_ptr<PowerSupplies> NewDevicePowerSupplies(http::Request& r);

// Answers one request on the collection (null: the device has none). A PUT
// switches a member's locate LED in the enclosure `enc` (none: refused).
void Handler(const std::shared_ptr<PowerSupplies>& coll, component::base::Call& c,
             const enclosure::SesEnclosure* enc, const logx::ExecSource* execSource);

}  // namespace veltrane::element::powersupply

namespace veltrane::component::base {
extern template struct ElementCollection<element::powersupply::PowerSupply>;
}
JSON_FIELD_TYPE(std::shared_ptr<veltrane::element::powersupply::PowerSupplies>);
