// The small records resource documents describe their condition and kinds
// with: ID-and-name records (health, state, units, types ...), Status,
// Capability, OperatingSystem and Bios. Each carries its value and its own
// documentation (schema companions); the data pass of libs/schema strips the
// documentation for GET, so the data form of an ID-and-name record is
// {"ID": n, "Name": text}.
//
//   auto status = cim::NewStatus(cim::SystemStateInServiceN, cim::HealthOkN);
//   status->Health.push_back(cim::NewHealth(cim::HealthDegradedWarningN));
//   status->Details.push_back("fan 2 slow");
//
// Every constructor makes a new record with new schemas and never fails: a
// number outside its table gets an empty name.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/cim/tables.h"
#include "libs/schema/methods.h"
#include "libs/schema/schema.h"
#include "platform/json/record.h"

namespace veltrane::cim {

// The enumeration a schema companion publishes for a table: the numbers in
// ascending order and the names in the same order. Built once on first use,
// then only read.
struct EnumPair {
  std::vector<schema::EnumValue> ids;
  std::vector<schema::EnumValue> names;
};

const EnumPair& HealthEnum();
const EnumPair& SystemStateEnum();
const EnumPair& LedActivationStateEnum();
const EnumPair& NetworkAddressOriginEnum();
const EnumPair& BaseUnitsEnum();
const EnumPair& RateUnitsEnum();
const EnumPair& SensorTypeEnum();
const EnumPair& NetworkTypeEnum();
const EnumPair& ProtocolEnum();
const EnumPair& DiskTypeEnum();
const EnumPair& RemovalConditionsEnum();
const EnumPair& ChassisTypeEnum();
const EnumPair& RackmountTypeEnum();
const EnumPair& OSTypeEnum();
const EnumPair& CapabilityEnum();

// The common layout of the vocabulary records. Tag only makes the kinds
// distinct types.
template <class Tag>
struct IDName {
  schema::SchemaPtr Schema;  // embedded
  std::optional<std::int64_t> ID;
  schema::SchemaPtr IDSchema;
  std::optional<std::string> Name;
  schema::SchemaPtr NameSchema;

  // The record's JSON, indented, schemas included while it holds them.
  std::string String() const;

  static constexpr auto JSONFields() {
    using json::Optional;
    return json::Describe(JSON_EMBED(IDName, Schema), JSON_FIELD(IDName, ID, Optional),
                          JSON_FIELD(IDName, IDSchema, Optional), JSON_FIELD(IDName, Name, Optional),
                          JSON_FIELD(IDName, NameSchema, Optional));
  }
};

using ActivationState = IDName<struct ActivationStateTag>;
using AddressOrigin = IDName<struct AddressOriginTag>;
using BaseUnits = IDName<struct BaseUnitsTag>;
using ChassisType = IDName<struct ChassisTypeTag>;
using DiskType = IDName<struct DiskTypeTag>;
using Health = IDName<struct HealthTag>;
using NetworkType = IDName<struct NetworkTypeTag>;
using OperatingSystemType = IDName<struct OperatingSystemTypeTag>;
using PowerState = IDName<struct PowerStateTag>;
using Protocol = IDName<struct ProtocolTag>;
using RackmountChassisType = IDName<struct RackmountChassisTypeTag>;
using RateUnits = IDName<struct RateUnitsTag>;
using RemovalConditions = IDName<struct RemovalConditionsTag>;
using SensorType = IDName<struct SensorTypeTag>;
using SystemState = IDName<struct SystemStateTag>;

// The indicator LED: one activation state, embedded, so its JSON is exactly
// that of the activation state.
struct IndicatorLed {
  std::shared_ptr<cim::ActivationState> ActivationState;  // embedded
  std::string String() const;
  static constexpr auto JSONFields() { return json::Describe(JSON_EMBED(IndicatorLed, ActivationState)); }
};

std::shared_ptr<Health> NewHealth(std::int64_t health);
std::shared_ptr<SystemState> NewSystemState(SystemStateN state);
// With readOnly false the ID's schema is marked writable.
std::shared_ptr<ActivationState> NewActivationState(std::int64_t state, bool readOnly);
std::shared_ptr<IndicatorLed> NewIndicatorLed(std::int64_t state, bool readOnly);
std::shared_ptr<AddressOrigin> NewAddressOrigin(NetworkAddressOriginN origin, bool readOnly);
std::shared_ptr<BaseUnits> NewBaseUnits(BaseUnitsN units);
std::shared_ptr<RateUnits> NewRateUnits(RateUnitsN units);
std::shared_ptr<SensorType> NewSensorType(SensorTypeN type);
std::shared_ptr<NetworkType> NewNetworkType(NetworkTypeN type);
std::shared_ptr<Protocol> NewProtocol(ProtocolN protocol);
std::shared_ptr<DiskType> NewDiskType(DiskTypeN type);
std::shared_ptr<RemovalConditions> NewRemovalConditions(std::int64_t condition);
// The enumerations list the allowed states in the order given.
std::shared_ptr<PowerState> NewPowerState(PowerStateN state, const std::vector<PowerStateN>& allowed);
// ID 2 ("Unknown") unless the table holds the name exactly; Name is the text
// given, unchanged.
std::shared_ptr<ChassisType> NewChassisPackageType(std::string_view name);
// ID of the chassis type (2 when unknown); Name "True", "False" or "Unknown".
std::shared_ptr<RackmountChassisType> NewRackmountChassisPackageType(std::string_view name);
// ID of the type name (0 when unknown) and the table's name for that ID.
std::shared_ptr<OperatingSystemType> NewOperatingSystemType(std::string_view name);

// The condition of a resource.
struct Status {
  schema::SchemaPtr Schema;  // embedded
  std::shared_ptr<SystemState> State;
  std::vector<std::shared_ptr<cim::Health>> Health;
  std::vector<std::string> Details;
  schema::SchemaPtr DetailsSchema;

  // The index of the first detail text containing "error" in any letter
  // case: (true, index), or (false, -1).
  std::pair<bool, int> DetailsContainsError() const;
  std::string String() const;

  static constexpr auto JSONFields() {
    using json::Optional;
    return json::Describe(JSON_EMBED(Status, Schema), JSON_FIELD(Status, State, Optional),
                          JSON_FIELD(Status, Health, Optional), JSON_FIELD(Status, Details, Optional),
                          JSON_FIELD(Status, DetailsSchema, Optional));
  }
};

// A status with the given state, one health record and no details.
std::shared_ptr<Status> NewStatus(SystemStateN state, std::int64_t health);
// The same answer for a status that may be absent.
std::pair<bool, int> DetailsContainsError(const Status* status);

// What a device is dedicated to.
struct Capability {
  schema::SchemaPtr Schema;  // embedded
  SCHEMA_DOC(ID, std::optional<std::int64_t>);
  SCHEMA_DOC(Name, std::optional<std::string>);
  SCHEMA_DOC(CapabilityDescription, std::optional<std::string>);
  std::string String() const;

  static constexpr auto JSONFields() {
    using json::Optional;
    return json::Describe(JSON_EMBED(Capability, Schema), JSON_DOC(Capability, ID, Optional),
                          JSON_DOC(Capability, Name, Optional), JSON_DOC(Capability, CapabilityDescription, Optional));
  }
};

// A number outside the table gives ID 0 with empty texts.
std::shared_ptr<Capability> NewCapability(std::int64_t capability);

struct Capabilities {
  schema::SchemaPtr Schema;  // embedded
  std::vector<std::shared_ptr<Capability>> Members;

  static constexpr auto JSONFields() {
    return json::Describe(JSON_EMBED(Capabilities, Schema), JSON_FIELD(Capabilities, Members, json::Optional));
  }
};

std::shared_ptr<Capabilities> NewCapabilities(std::vector<std::shared_ptr<Capability>> members);

// The operating-system sub-resource of a device.
struct OperatingSystem : schema::OptionsDocumentation {
  schema::SchemaPtr Schema;  // embedded
  std::shared_ptr<schema::HTTPInformationSchema> HTTPInformationSchema;
  SCHEMA_DOC(Self, std::optional<std::string>);
  SCHEMA_DOC(Name, std::optional<std::string>);
  SCHEMA_DOC(Architecture, std::optional<std::string>);
  SCHEMA_DOC(OSDescription, std::optional<std::string>);
  SCHEMA_DOC(SerialNumber, std::optional<std::string>);
  std::shared_ptr<OperatingSystemType> OSType;
  SCHEMA_DOC(Version, std::optional<std::string>);
  std::shared_ptr<cim::Status> Status;

  // Working state, not published: whether the request being served targets
  // a Redfish-proxied device (chooses the tree word of the usage text).
  bool redfishDevice = false;

  std::string Info() override;
  std::string String() const;

  static constexpr auto JSONFields() {
    using json::Optional;
    return json::Describe(JSON_EMBED(OperatingSystem, Schema), JSON_NEVER(OperatingSystem, HTTPInformationSchema),
                          JSON_DOC(OperatingSystem, Self, Optional), JSON_DOC(OperatingSystem, Name, Optional),
                          JSON_DOC(OperatingSystem, Architecture, Optional),
                          JSON_DOC(OperatingSystem, OSDescription, Optional),
                          JSON_DOC(OperatingSystem, SerialNumber, Optional),
                          JSON_FIELD(OperatingSystem, OSType, Optional), JSON_DOC(OperatingSystem, Version, Optional),
                          JSON_FIELD(OperatingSystem, Status, Optional));
  }
};

// Self, Name and Version as given (also when empty); the POST flag allows
// firmware uploads (202). Architecture, OSDescription, SerialNumber and
// Status are left for the caller.
std::shared_ptr<OperatingSystem> NewOperatingSystem(std::string_view self, std::string_view name,
                                                    std::string_view version, std::string_view osTypeName,
                                                    bool postAllowed);

struct Bios {
  schema::SchemaPtr Schema;  // embedded
  SCHEMA_DOC(Manufacturer, std::string);
  SCHEMA_DOC(Version, std::string);
  SCHEMA_DOC(ReleaseDate, std::string);

  static constexpr auto JSONFields() {
    using json::Optional;
    return json::Describe(JSON_EMBED(Bios, Schema), JSON_DOC(Bios, Manufacturer, Optional),
                          JSON_DOC(Bios, Version, Optional), JSON_DOC(Bios, ReleaseDate, Optional));
  }
};

// An empty Bios with its schemas; the caller fills the texts.
std::shared_ptr<Bios> NewBios();

// The removal conditions of an enclosure element from its hot-swap and
// do-not-remove descriptor fields (anything with Uint64()). The
// do-not-remove field is read only when the element is hot-swappable.
template <class Item>
std::shared_ptr<RemovalConditions> SsciHotSwappableRemovalConditions(const Item& hotSwap, const Item& doNotRemove) {
  if (hotSwap.Uint64() == 0) return NewRemovalConditions(RemovalConditionsNotApplicableN);
  if (doNotRemove.Uint64() != 0) return NewRemovalConditions(RemovalConditionsRemovableRemovalNotCurrentlySafeN);
  return NewRemovalConditions(RemovalConditionsRemovableWhenOnOrOffN);
}

// The JSON text form shared by the records' String(): indented by two
// blanks, tidied for logs.
std::string RecordText(const std::string& indentedJSON);

template <class Tag>
std::string IDName<Tag>::String() const {
  return RecordText(json::MarshalIndent(*this));
}

}  // namespace veltrane::cim
