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

// The documentation texts of one kind of ID-and-name record.
struct IDNameTexts {
  std::string_view description;
  std::string_view title;
  std::string_view idDescription;
  std::string_view nameDescription;
  bool titlesAreDescriptions = false;  // the companions' titles repeat their descriptions
};

// The documentation of an ID-and-name record once its companions are
// filled: the enumerated values (when there are any) and whether clients
// may set the ID. Either schema may be null.
void DocumentIDName(schema::Schema* idSchema, schema::Schema* nameSchema, const EnumPair* e, bool idWritable);

// The common layout of the vocabulary records. The tag of a kind carries
// its documentation texts.
template <class Tag>
struct IDName {
  schema::SchemaPtr Schema;  // embedded
  std::optional<std::int64_t> ID;
  schema::SchemaPtr IDSchema;
  std::optional<std::string> Name;
  schema::SchemaPtr NameSchema;
  // Working state for the documentation: the values it enumerates (a
  // table's, or the record's own list) and whether clients may set the ID.
  const EnumPair* enums = nullptr;
  std::shared_ptr<const EnumPair> ownEnums;
  bool idWritable = false;

  void Documented() { DocumentIDName(IDSchema.get(), NameSchema.get(), ownEnums ? ownEnums.get() : enums, idWritable); }
  // The record's JSON, indented.
  std::string String() const;

  static constexpr auto JSONFields() {
    using json::Optional;
    constexpr const IDNameTexts& t = Tag::kTexts;
    return json::Describe(
        json::Own(t.description, t.title), JSON_EMBED(IDName, Schema),
        json::DocField("ID", &IDName::ID, t.idDescription, t.titlesAreDescriptions ? t.idDescription : "ID", Optional),
        json::Companion("IDSchema", &IDName::IDSchema),
        json::DocField("Name", &IDName::Name, t.nameDescription, t.titlesAreDescriptions ? t.nameDescription : "Name",
                       Optional),
        json::Companion("NameSchema", &IDName::NameSchema), JSON_INTERNAL(IDName, enums),
        JSON_INTERNAL(IDName, ownEnums), JSON_INTERNAL(IDName, idWritable));
  }  JSON_RECORD(IDName);
};

#define CIM_ID_NAME_KIND(KIND, ...)                         \
  struct KIND##Tag {                                        \
    static constexpr IDNameTexts kTexts = {__VA_ARGS__};    \
  };                                                        \
  using KIND = IDName<KIND##Tag>

CIM_ID_NAME_KIND(ActivationState,
                 "Indicator LED activation state. Model correspondence:{ DMTF | CIM v2.50 | LogicalDevice.IndicatorLED }",
                 "IndicatorLED", "IndicatorLED activation state numeric value.",
                 "IndicatorLED activation state description.");
CIM_ID_NAME_KIND(AddressOrigin,
                 "AddressOrigin identifies the method by which the IP Address, Subnet Mask, and Gateway were assigned "
                 "to the Ethernet Port. Model correspondence:{ DMTF | CIM v2.50 | "
                 "EnabledLogicalElement.ServiceAccessPoint.ProtocolEndpoint.IPProtocolEndpoint.AddressOrigin }",
                 "AddressOrigin", "AddressOrigin numeric value.", "AddressOrigin description.");
CIM_ID_NAME_KIND(BaseUnits,
                 "The base unit of the values returned by this Resource. Model correspondence:{ DMTF | CIM v2.50 | "
                 "LogicalDevice }",
                 "BaseUnits", "Base units numeric value.", "Base units description.");
CIM_ID_NAME_KIND(ChassisType,
                 "ChassisPackageType indicates the physical form factor for the type of Chassis. Model "
                 "correspondence:{ DMTF | CIM v2.50 | PhysicalElement.PhysicalFrame.Chassis.ChassisPackageType }",
                 "ChassisPackageType", "Chassis type numeric value.", "Chassis type description.");
CIM_ID_NAME_KIND(DiskType, "Disk Type. Model correspondence:{ DMTF | CIM v2.50 | LogicalDevice }", "DiskType",
                 "Disk Type numeric value.", "Disk Type description.", true);
CIM_ID_NAME_KIND(Health, "Object health. Model correspondence:{ DMTF | CIM v2.50 | ManagedElement.HealthState }",
                 "Health", "Object health numeric value.", "Object health description.");
CIM_ID_NAME_KIND(NetworkType,
                 "Network type. Model correspondence:{ DMTF | CIM v2.50 | "
                 "EnabledLogicalElement.ServiceAccessPoint.ProtocolEndpoint.IPProtocolEndpoint.ProtocolIFType }",
                 "Type", "Network type numeric value.", "Network type description.");
CIM_ID_NAME_KIND(OperatingSystemType,
                 "Operating system type. Model correspondence:{ DMTF | CIM v2.50 | "
                 "EnabledLogicalElement.OperatingSystem.OSType }",
                 "OSType", "Operating system kind numeric value.", "Operating system kind description.");
CIM_ID_NAME_KIND(PowerState,
                 "Power state. Model correspondence:{ DMTF | CIM v2.50 | "
                 "ServiceAvailableToElement.AssociatedPowerManagementService.PowerState }",
                 "PowerState", "Power state numeric value.", "Power state description.", true);
CIM_ID_NAME_KIND(Protocol, "Protocol. Model correspondence:{ DMTF | CIM v2.50 | LogicalDevice }", "Protocol",
                 "Protocol numeric value.", "Protocol description.", true);
CIM_ID_NAME_KIND(RackmountChassisType,
                 "Indicates if chassis is rackmountable. Model correspondence:{ DMTF | CIM v2.50 | "
                 "PhysicalElement.PhysicalFrame.Chassis.RackMountable }",
                 "Rackmountable", "Rackmountable numeric value.", "Rackmountable description.");
CIM_ID_NAME_KIND(RateUnits,
                 "Specifies if the units returned by this Resource are rate units. Model correspondence:{ DMTF | CIM "
                 "v2.50 | LogicalDevice }",
                 "RateUnits", "Rate units numeric value.", "Rate units description.");
CIM_ID_NAME_KIND(RemovalConditions,
                 "Removal conditions. Model correspondence:{ DMTF | CIM v2.50 | ManagedElement.ReplacementFRU.Description "
                 "}",
                 "RemovalConditions", "Removal conditions numeric value.", "Removal conditions description.");
CIM_ID_NAME_KIND(SensorType,
                 "The type of the Sensor, e.g. voltage or temperature sensor. Model correspondence:{ DMTF | CIM v2.50 | "
                 "LogicalDevice.Sensor.SensorType }",
                 "Type", "Sensor type numeric value.", "Sensor type description.");
CIM_ID_NAME_KIND(SystemState, "Object state. Model correspondence:{ DMTF | CIM v2.50 | ManagedElement.OperatingStatus }",
                 "Object state.", "Object state numeric value.", "Object state description.");
#undef CIM_ID_NAME_KIND

// Compiled once, in records.cpp, for every kind.
extern template struct IDName<ActivationStateTag>;
extern template struct IDName<AddressOriginTag>;
extern template struct IDName<BaseUnitsTag>;
extern template struct IDName<ChassisTypeTag>;
extern template struct IDName<DiskTypeTag>;
extern template struct IDName<HealthTag>;
extern template struct IDName<NetworkTypeTag>;
extern template struct IDName<OperatingSystemTypeTag>;
extern template struct IDName<PowerStateTag>;
extern template struct IDName<ProtocolTag>;
extern template struct IDName<RackmountChassisTypeTag>;
extern template struct IDName<RateUnitsTag>;
extern template struct IDName<RemovalConditionsTag>;
extern template struct IDName<SensorTypeTag>;
extern template struct IDName<SystemStateTag>;

// The indicator LED: one activation state, embedded, so its JSON is exactly
// that of the activation state.
struct IndicatorLed {
  std::shared_ptr<cim::ActivationState> ActivationState;  // embedded
  std::string String() const;
  static constexpr auto JSONFields() { return json::Describe(JSON_EMBED(IndicatorLed, ActivationState)); }
  JSON_RECORD(IndicatorLed);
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
    return json::Describe(
        json::Own("Object status. Model correspondence:{ DMTF | CIM v2.50 | ManagedElement.OperatingStatus }",
                  "Status"),
        JSON_EMBED(Status, Schema), JSON_FIELD(Status, State, Optional), JSON_FIELD(Status, Health, Optional),
        JSON_DOC(Status, Details,
                 "Object status details. Model correspondence:{ DMTF | CIM v2.50 | ManagedElement.DetailedStatus }",
                 "Details", Optional));
  }
  JSON_RECORD(Status);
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
  void Documented();
  std::string String() const;

  static constexpr auto JSONFields() {
    using json::Optional;
    return json::Describe(
        json::Own(
            "Enumeration indicating the capabilities to which the Device is dedicated, if any, and what "
            "functionality is provided. Model correspondence:{ DMTF | CIM v2.50 | System.ComputerSystem.Dedicated }",
            "Capability"),
        JSON_EMBED(Capability, Schema), JSON_DOC(Capability, ID, "Capability numeric value.", "ID", Optional),
        JSON_DOC(Capability, Name, "Capability name.", "Name", Optional),
        JSON_DOC(Capability, CapabilityDescription, "Capability description.", "CapabilityDescription", Optional));
  }
  JSON_RECORD(Capability);
};

// A number outside the table gives ID 0 with empty texts.
std::shared_ptr<Capability> NewCapability(std::int64_t capability);

struct Capabilities {
  schema::SchemaPtr Schema;  // embedded
  std::vector<std::shared_ptr<Capability>> Members;

  static constexpr auto JSONFields() {
    return json::Describe(json::Own("Capabilities collection.", "Capabilities", "[]object"),
                          JSON_EMBED(Capabilities, Schema), JSON_FIELD(Capabilities, Members, json::Optional));
  }
  JSON_RECORD(Capabilities);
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

  std::string Info() override;
  std::string InfoFor(const http::Request& r) override;
  // The usage text under this host's tree or the proxied enclosure's.
  static std::string Usage(bool proxied);
  std::string String() const;

  static constexpr auto JSONFields() {
    using json::Optional;
    return json::Describe(
        json::Own("Operating system. Model correspondence:{ DMTF | CIM v2.50 | EnabledLogicalElement.OperatingSystem }",
                  "OperatingSystem"),
        JSON_EMBED(OperatingSystem, Schema), JSON_NEVER(OperatingSystem, HTTPInformationSchema),
        JSON_DOC(OperatingSystem, Self,
                 "Operating system self link. Model correspondence:{ IETF | RFC3986 | URI, IETF | RFC5988 | Web "
                 "Linking }",
                 "Self", Optional),
        JSON_DOC(OperatingSystem, Name,
                 "Operating system name. Model correspondence:{ DMTF | CIM v2.50 | "
                 "EnabledLogicalElement.OperatingSystem.Name }",
                 "Name", Optional),
        JSON_DOC(OperatingSystem, Architecture,
                 "Operating system architecture. Model correspondence:{ DMTF | CIM v2.50 | "
                 "Application.Check.ArchitectureType ",
                 "Architecture", Optional),
        JSON_DOC(OperatingSystem, OSDescription,
                 "Operating system description. Model correspondence:{ DMTF | CIM v2.50 | ManagedElement.Description }",
                 "OSDescription", Optional),
        JSON_DOC(OperatingSystem, SerialNumber,
                 "Operating system serial number. Model correspondence:{ DMTF | CIM v2.50 | "
                 "ManagedSystemElement.SerialNumber }",
                 "SerialNumber.", Optional),
        JSON_FIELD(OperatingSystem, OSType, Optional),
        JSON_DOC(OperatingSystem, Version,
                 "Operating system version. Model correspondence:{ DMTF | CIM v2.50 | "
                 "EnabledLogicalElement.OperatingSystem.Version }",
                 "Version.", Optional),
        JSON_FIELD(OperatingSystem, Status, Optional));
  }
  JSON_RECORD(OperatingSystem);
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
    using json::Writable;
    return json::Describe(
        json::Own("BIOS. Model correspondence:{ DMTF | CIM v2.50 | EnabledLogicalElement.OperatingSystem }", "BIOS"),
        JSON_EMBED(Bios, Schema),
        JSON_DOC(Bios, Manufacturer, "The BIOS manufacturer. Model correspondence:{ DMTF | CIM v2.50 | Manufacturer }",
                 "Manufacturer", Optional),
        JSON_DOC(Bios, Version,
                 "The BIOS version. Model correspondence:{ DMTF | CIM v2.50 | "
                 "PhysicalComputerSystemView.CurrentBIOSVersionString }",
                 "Version", Optional | Writable),
        JSON_DOC(Bios, ReleaseDate, "The BIOS release date. Model correspondence:{ DMTF | CIM v2.50 | Date } ",
                 "ReleaseDate", Optional | Writable));
  }
  JSON_RECORD(Bios);
};

// An empty Bios; the caller fills the texts.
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

JSON_FIELD_TYPE(std::shared_ptr<veltrane::cim::Status>);
JSON_FIELD_TYPE(std::shared_ptr<veltrane::cim::OperatingSystem>);
JSON_FIELD_TYPE(std::shared_ptr<veltrane::cim::Capabilities>);
JSON_FIELD_TYPE(std::shared_ptr<veltrane::cim::Bios>);
JSON_FIELD_TYPE(std::shared_ptr<veltrane::cim::IndicatorLed>);
JSON_FIELD_TYPE(std::shared_ptr<veltrane::cim::ChassisType>);
JSON_FIELD_TYPE(std::shared_ptr<veltrane::cim::PowerState>);
JSON_FIELD_TYPE(std::shared_ptr<veltrane::cim::RackmountChassisType>);
