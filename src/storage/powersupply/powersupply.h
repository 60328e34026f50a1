// The power-supply members of a device, and the readers of the power
// supplies of a compute node (the SMBIOS system power supply records that
// dmidecode prints) and of a switch (the PSU_INFO entries of its state
// database).
//
//   auto psus = powersupply::getComputeDevicePowerSupplies(runner);  // sorted by name
//   for (auto& p : psus) use(*p->Base->ID, p->TotalOutputPower.value_or(0));
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "component/base/base.h"
#include "libs/cim/records.h"
#include "libs/logx/exec.h"
#include "libs/schema/schema.h"
#include "platform/json/record.h"

namespace veltrane::storage::powersupply {

struct PowerSupply {
  std::shared_ptr<component::base::Base> Base;  // embedded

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

  static constexpr auto JSONFields() {
    using R = PowerSupply;
    using json::Optional;
    return json::Describe(
        json::Own("PowerSupply instance.", "PowerSupply"), JSON_EMBED(R, Base), JSON_FIELD(R, Associations, Optional),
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

}  // namespace veltrane::storage::powersupply
