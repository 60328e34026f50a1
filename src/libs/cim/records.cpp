#include "libs/cim/records.h"

#include <algorithm>
#include <cctype>

#include "global/devicetype.h"
#include "libs/goutil/goutil.h"

namespace veltrane::cim {

namespace {

EnumPair MakeEnumPair(const Table& table) {
  EnumPair p;
  p.ids.reserve(table.size());
  p.names.reserve(table.size());
  for (const Row& r : table.Rows()) {  // rows are in ascending number order
    p.ids.emplace_back(r.id);
    p.names.emplace_back(std::string(table.Text(r)));
  }
  return p;
}

// The documentation texts of one kind of ID-and-name record.
struct Texts {
  std::string_view description;
  std::string_view title;
  std::string_view idDescription;
  std::string_view nameDescription;
  bool titlesAreDescriptions = false;  // the companions' titles repeat their descriptions
};

constexpr Texts kHealthTexts = {"Object health. Model correspondence:{ DMTF | CIM v2.50 | ManagedElement.HealthState }",
                                "Health", "Object health numeric value.", "Object health description."};
constexpr Texts kSystemStateTexts = {
    "Object state. Model correspondence:{ DMTF | CIM v2.50 | ManagedElement.OperatingStatus }", "Object state.",
    "Object state numeric value.", "Object state description."};
constexpr Texts kActivationStateTexts = {
    "Indicator LED activation state. Model correspondence:{ DMTF | CIM v2.50 | LogicalDevice.IndicatorLED }",
    "IndicatorLED", "IndicatorLED activation state numeric value.", "IndicatorLED activation state description."};
constexpr Texts kAddressOriginTexts = {
    "AddressOrigin identifies the method by which the IP Address, Subnet Mask, and Gateway were assigned to the "
    "Ethernet Port. Model correspondence:{ DMTF | CIM v2.50 | "
    "EnabledLogicalElement.ServiceAccessPoint.ProtocolEndpoint.IPProtocolEndpoint.AddressOrigin }",
    "AddressOrigin", "AddressOrigin numeric value.", "AddressOrigin description."};
constexpr Texts kBaseUnitsTexts = {
    "The base unit of the values returned by this Resource. Model correspondence:{ DMTF | CIM v2.50 | LogicalDevice }",
    "BaseUnits", "Base units numeric value.", "Base units description."};
constexpr Texts kRateUnitsTexts = {
    "Specifies if the units returned by this Resource are rate units. Model correspondence:{ DMTF | CIM v2.50 | "
    "LogicalDevice }",
    "RateUnits", "Rate units numeric value.", "Rate units description."};
constexpr Texts kSensorTypeTexts = {
    "The type of the Sensor, e.g. voltage or temperature sensor. Model correspondence:{ DMTF | CIM v2.50 | "
    "LogicalDevice.Sensor.SensorType }",
    "Type", "Sensor type numeric value.", "Sensor type description."};
constexpr Texts kNetworkTypeTexts = {
    "Network type. Model correspondence:{ DMTF | CIM v2.50 | "
    "EnabledLogicalElement.ServiceAccessPoint.ProtocolEndpoint.IPProtocolEndpoint.ProtocolIFType }",
    "Type", "Network type numeric value.", "Network type description."};
constexpr Texts kProtocolTexts = {"Protocol. Model correspondence:{ DMTF | CIM v2.50 | LogicalDevice }", "Protocol",
                                  "Protocol numeric value.", "Protocol description.", true};
constexpr Texts kDiskTypeTexts = {"Disk Type. Model correspondence:{ DMTF | CIM v2.50 | LogicalDevice }", "DiskType",
                                  "Disk Type numeric value.", "Disk Type description.", true};
constexpr Texts kPowerStateTexts = {
    "Power state. Model correspondence:{ DMTF | CIM v2.50 | "
    "ServiceAvailableToElement.AssociatedPowerManagementService.PowerState }",
    "PowerState", "Power state numeric value.", "Power state description.", true};
constexpr Texts kRemovalConditionsTexts = {
    "Removal conditions. Model correspondence:{ DMTF | CIM v2.50 | ManagedElement.ReplacementFRU.Description }",
    "RemovalConditions", "Removal conditions numeric value.", "Removal conditions description."};
constexpr Texts kChassisTypeTexts = {
    "ChassisPackageType indicates the physical form factor for the type of Chassis. Model correspondence:{ DMTF | CIM "
    "v2.50 | PhysicalElement.PhysicalFrame.Chassis.ChassisPackageType }",
    "ChassisPackageType", "Chassis type numeric value.", "Chassis type description."};
constexpr Texts kRackmountTexts = {
    "Indicates if chassis is rackmountable. Model correspondence:{ DMTF | CIM v2.50 | "
    "PhysicalElement.PhysicalFrame.Chassis.RackMountable }",
    "Rackmountable", "Rackmountable numeric value.", "Rackmountable description."};
constexpr Texts kOSTypeTexts = {
    "Operating system type. Model correspondence:{ DMTF | CIM v2.50 | EnabledLogicalElement.OperatingSystem.OSType }",
    "OSType", "Operating system kind numeric value.", "Operating system kind description."};

// A record of kind R with its schemas; the enumerations are filled by the
// caller (they differ for power states).
template <class R>
std::shared_ptr<R> MakeIDName(const Texts& t, std::int64_t id, std::string_view name, bool idReadOnly = true) {
  auto r = std::make_shared<R>();
  r->Schema = schema::NewSchema(t.description, true, t.title, "object");
  r->ID = id;
  r->IDSchema = schema::NewSchema(t.idDescription, idReadOnly, t.titlesAreDescriptions ? t.idDescription : "ID", "int");
  r->Name.emplace(name);
  r->NameSchema =
      schema::NewSchema(t.nameDescription, true, t.titlesAreDescriptions ? t.nameDescription : "Name", "string");
  return r;
}

template <class R>
std::shared_ptr<R> MakeIDName(const Texts& t, std::int64_t id, std::string_view name, const EnumPair& e,
                              bool idReadOnly = true) {
  auto r = MakeIDName<R>(t, id, name, idReadOnly);
  r->IDSchema->SchemaEnum = e.ids;
  r->NameSchema->SchemaEnum = e.names;
  return r;
}

// The plain lookup: the number given and the table's name for it.
template <class R>
std::shared_ptr<R> Lookup(const Texts& t, const Table& table, std::int64_t id, const EnumPair& e,
                          bool idReadOnly = true) {
  return MakeIDName<R>(t, id, table.Name(id), e, idReadOnly);
}

}  // namespace

#define CIM_ENUM_PAIR(F, TABLE)                       \
  const EnumPair& F() {                               \
    static const EnumPair pair = MakeEnumPair(TABLE); \
    return pair;                                      \
  }
CIM_ENUM_PAIR(HealthEnum, HealthStatesMap)
CIM_ENUM_PAIR(SystemStateEnum, SystemStateMap)
CIM_ENUM_PAIR(LedActivationStateEnum, LedActivationStateMap)
CIM_ENUM_PAIR(NetworkAddressOriginEnum, NetworkAddressOriginMap)
CIM_ENUM_PAIR(BaseUnitsEnum, BaseUnitsMap)
CIM_ENUM_PAIR(RateUnitsEnum, RateUnitsMap)
CIM_ENUM_PAIR(SensorTypeEnum, SensorTypeMap)
CIM_ENUM_PAIR(NetworkTypeEnum, NetworkTypeMap)
CIM_ENUM_PAIR(ProtocolEnum, ProtocolMap)
CIM_ENUM_PAIR(DiskTypeEnum, DiskTypeMap)
CIM_ENUM_PAIR(RemovalConditionsEnum, RemovalConditionsMap)
CIM_ENUM_PAIR(ChassisTypeEnum, ChassisTypeMap)
CIM_ENUM_PAIR(RackmountTypeEnum, RackmountTypeMap)
CIM_ENUM_PAIR(OSTypeEnum, OSTypeMap)
CIM_ENUM_PAIR(CapabilityEnum, CapabilityMap)
#undef CIM_ENUM_PAIR

std::shared_ptr<Health> NewHealth(std::int64_t health) {
  return Lookup<Health>(kHealthTexts, HealthStatesMap, health, HealthEnum());
}
std::shared_ptr<SystemState> NewSystemState(SystemStateN state) {
  return Lookup<SystemState>(kSystemStateTexts, SystemStateMap, state, SystemStateEnum());
}
std::shared_ptr<ActivationState> NewActivationState(std::int64_t state, bool readOnly) {
  return Lookup<ActivationState>(kActivationStateTexts, LedActivationStateMap, state, LedActivationStateEnum(),
                                 readOnly);
}
std::shared_ptr<IndicatorLed> NewIndicatorLed(std::int64_t state, bool readOnly) {
  auto led = std::make_shared<IndicatorLed>();
  led->ActivationState = NewActivationState(state, readOnly);
  return led;
}
std::shared_ptr<AddressOrigin> NewAddressOrigin(NetworkAddressOriginN origin, bool readOnly) {
  return Lookup<AddressOrigin>(kAddressOriginTexts, NetworkAddressOriginMap, origin, NetworkAddressOriginEnum(),
                               readOnly);
}
std::shared_ptr<BaseUnits> NewBaseUnits(BaseUnitsN units) {
  return Lookup<BaseUnits>(kBaseUnitsTexts, BaseUnitsMap, units, BaseUnitsEnum());
}
std::shared_ptr<RateUnits> NewRateUnits(RateUnitsN units) {
  return Lookup<RateUnits>(kRateUnitsTexts, RateUnitsMap, units, RateUnitsEnum());
}
std::shared_ptr<SensorType> NewSensorType(SensorTypeN type) {
  return Lookup<SensorType>(kSensorTypeTexts, SensorTypeMap, type, SensorTypeEnum());
}
std::shared_ptr<NetworkType> NewNetworkType(NetworkTypeN type) {
  return Lookup<NetworkType>(kNetworkTypeTexts, NetworkTypeMap, type, NetworkTypeEnum());
}
std::shared_ptr<Protocol> NewProtocol(ProtocolN protocol) {
  return Lookup<Protocol>(kProtocolTexts, ProtocolMap, protocol, ProtocolEnum());
}
std::shared_ptr<DiskType> NewDiskType(DiskTypeN type) {
  return Lookup<DiskType>(kDiskTypeTexts, DiskTypeMap, type, DiskTypeEnum());
}
std::shared_ptr<RemovalConditions> NewRemovalConditions(std::int64_t condition) {
  return Lookup<RemovalConditions>(kRemovalConditionsTexts, RemovalConditionsMap, condition, RemovalConditionsEnum());
}

std::shared_ptr<PowerState> NewPowerState(PowerStateN state, const std::vector<PowerStateN>& allowed) {
  auto r = MakeIDName<PowerState>(kPowerStateTexts, state, PowerStateMap.Name(state));
  r->IDSchema->SchemaEnum.reserve(allowed.size());
  r->NameSchema->SchemaEnum.reserve(allowed.size());
  for (PowerStateN s : allowed) {
    r->IDSchema->SchemaEnum.emplace_back(s);
    r->NameSchema->SchemaEnum.emplace_back(std::string(PowerStateMap.Name(s)));
  }
  return r;
}

std::shared_ptr<ChassisType> NewChassisPackageType(std::string_view name) {
  ChassisTypeN id = ChassisTypeReverseMap.Find(name).value_or(ChassisTypeUnknownN);
  return MakeIDName<ChassisType>(kChassisTypeTexts, id, name, ChassisTypeEnum());
}

std::shared_ptr<RackmountChassisType> NewRackmountChassisPackageType(std::string_view name) {
  ChassisTypeN id = ChassisTypeReverseMap.Find(name).value_or(ChassisTypeUnknownN);
  return MakeIDName<RackmountChassisType>(kRackmountTexts, id, RackmountTypeMap.Name(id), RackmountTypeEnum());
}

std::shared_ptr<OperatingSystemType> NewOperatingSystemType(std::string_view name) {
  std::int64_t id = OSTypeReverseMap.Find(name).value_or(OSTypeUnknownN);
  return MakeIDName<OperatingSystemType>(kOSTypeTexts, id, OSTypeMap.Name(id), OSTypeEnum());
}

std::string IndicatorLed::String() const { return RecordText(json::MarshalIndent(*this)); }

// ---------------------------------------------------------------------------
// Status

std::shared_ptr<Status> NewStatus(SystemStateN state, std::int64_t health) {
  auto s = std::make_shared<Status>();
  s->Schema = schema::NewSchema(
      "Object status. Model correspondence:{ DMTF | CIM v2.50 | ManagedElement.OperatingStatus }", true, "Status",
      "object");
  s->State = NewSystemState(state);
  s->Health.push_back(NewHealth(health));
  s->DetailsSchema = schema::NewSchema(
      "Object status details. Model correspondence:{ DMTF | CIM v2.50 | ManagedElement.DetailedStatus }", true,
      "Details", "[]string");
  return s;
}

std::pair<bool, int> Status::DetailsContainsError() const {
  for (std::size_t i = 0; i < Details.size(); ++i) {
    const std::string& d = Details[i];
    constexpr std::string_view kError = "error";
    auto it = std::search(d.begin(), d.end(), kError.begin(), kError.end(), [](char a, char b) {
      return std::tolower(static_cast<unsigned char>(a)) == b;
    });
    if (it != d.end()) return {true, static_cast<int>(i)};
  }
  return {false, -1};
}

std::pair<bool, int> DetailsContainsError(const Status* status) {
  return status ? status->DetailsContainsError() : std::pair<bool, int>{false, -1};
}

std::string Status::String() const { return RecordText(json::MarshalIndent(*this)); }

// ---------------------------------------------------------------------------
// Capabilities

std::shared_ptr<Capability> NewCapability(std::int64_t capability) {
  auto c = std::make_shared<Capability>();
  c->Schema = schema::NewSchema(
      "Enumeration indicating the capabilities to which the Device is dedicated, if any, and what functionality is "
      "provided. Model correspondence:{ DMTF | CIM v2.50 | System.ComputerSystem.Dedicated }",
      true, "Capability", "object");
  bool known = CapabilityMap.Contains(capability);
  c->ID = known ? capability : 0;
  c->IDSchema = schema::NewSchema("Capability numeric value.", true, "ID", "int");
  c->IDSchema->SchemaEnum = CapabilityEnum().ids;
  c->Name.emplace(CapabilityMap.Name(capability));
  c->NameSchema = schema::NewSchema("Capability name.", true, "Name", "string");
  c->NameSchema->SchemaEnum = CapabilityEnum().names;
  c->CapabilityDescription.emplace(CapabilityDescriptionMap.Name(capability));
  c->CapabilityDescriptionSchema =
      schema::NewSchema("Capability description.", true, "CapabilityDescription", "string");
  return c;
}

std::string Capability::String() const { return RecordText(json::MarshalIndent(*this)); }

std::shared_ptr<Capabilities> NewCapabilities(std::vector<std::shared_ptr<Capability>> members) {
  auto c = std::make_shared<Capabilities>();
  c->Schema = schema::NewSchema("Capabilities collection.", true, "Capabilities", "[]object");
  c->Members = std::move(members);
  return c;
}

// ---------------------------------------------------------------------------
// Operating system and BIOS

std::shared_ptr<OperatingSystem> NewOperatingSystem(std::string_view self, std::string_view name,
                                                    std::string_view version, std::string_view osTypeName,
                                                    bool postAllowed) {
  auto os = std::make_shared<OperatingSystem>();
  os->Schema = schema::NewSchema(
      "Operating system. Model correspondence:{ DMTF | CIM v2.50 | EnabledLogicalElement.OperatingSystem }", true,
      "OperatingSystem", "object");
  if (postAllowed) {
    os->HTTPInformationSchema = schema::NewHTTPInformationSchema(
        {403, 405, 429}, {}, {200, 304, 403, 429}, {}, {200, 403, 429}, {}, {200, 403, 429}, {}, {202, 403, 404}, {},
        {403, 405, 429}, {});
  } else {
    os->HTTPInformationSchema = schema::NewHTTPInformationSchema(
        {403, 405, 429}, {}, {200, 304, 403, 429}, {}, {200, 403, 429}, {}, {200, 403, 429}, {}, {403, 405, 429}, {},
        {403, 405, 429}, {});
  }
  os->Self.emplace(self);
  os->SelfSchema = schema::NewSchema(
      "Operating system self link. Model correspondence:{ IETF | RFC3986 | URI, IETF | RFC5988 | Web Linking }", true,
      "Self", "string");
  os->Name.emplace(name);
  os->NameSchema = schema::NewSchema(
      "Operating system name. Model correspondence:{ DMTF | CIM v2.50 | EnabledLogicalElement.OperatingSystem.Name }",
      true, "Name", "string");
  os->ArchitectureSchema = schema::NewSchema(
      "Operating system architecture. Model correspondence:{ DMTF | CIM v2.50 | Application.Check.ArchitectureType ",
      true, "Architecture", "string");
  os->OSDescriptionSchema = schema::NewSchema(
      "Operating system description. Model correspondence:{ DMTF | CIM v2.50 | ManagedElement.Description }", true,
      "OSDescription", "string");
  os->SerialNumberSchema = schema::NewSchema(
      "Operating system serial number. Model correspondence:{ DMTF | CIM v2.50 | ManagedSystemElement.SerialNumber }",
      true, "SerialNumber.", "string");
  os->OSType = NewOperatingSystemType(osTypeName);
  os->Version.emplace(version);
  os->VersionSchema = schema::NewSchema(
      "Operating system version. Model correspondence:{ DMTF | CIM v2.50 | "
      "EnabledLogicalElement.OperatingSystem.Version }",
      true, "Version.", "string");
  return os;
}

std::string OperatingSystem::Info() {
  // The tree word of the running device type, as the request sees it.
  std::string tree = global::GetDeviceType(redfishDevice);
  std::string url = "https://192.0.2.10/" + tree + "/Devices/D1/OperatingSystem/";
  std::string text;
  text += "\nResource:    OperatingSystem Resource";
  text += "\nURI:         /OperatingSystem/";
  text += "\nDescription: The Device-level methods and attributes for operations on the OperatingSystem resource.";
  text +=
      "\nUsage:       Use allowable HTTP Methods below with the URI along with proper attributes to operate on the "
      "OperatingSystem resource.";
  text += "\n";
  text +=
      "\nPurpose:     The purpose of the OperatingSystem resource is to provide the current OperatingSystem "
      "information on the Device .";
  text += "\n";
  text +=
      "\nExamples:    These examples use the cURL command line commands to give samples of how to use the API as a "
      "web client communicating with the Device";
  text += "\n";
  text += "\n             GET Request (Retrieve):";
  text += "\n             $curl -i --user <username>:<password> --basic -k -X GET " + url;
  text += "\n             Response: 200 OK with ETag and JSON output";
  text += "\n";
  text += "\n             POST Request (Create, new Device OS, and if supported, check Allowed Methods):";
  text += "\n             $curl -i --user <username>:<password> --basic -k -X POST -F \"FirmwareFile=@fw.tar.gz\" " + url;
  text +=
      "\n             Response: 202 Accepted with \"Jobs/FirmwareUpdate\" Location URI to get progress and status of "
      "the OperatingSystem update.";
  text += "\n";
  text += "\n";
  text +=
      "\nNOTE: A POST to OperatingSystem with the proper \"FirmwareFile=@<file_name>\" property will upload the "
      "selected \"Firmware File\" to the Device.";
  text +=
      "\n      Upon a successful \"upload\" the Device will update the Device OS to the new version.";
  text += "\n      A PUT of {\"FirmwareActivate\":true} to /" + tree +
          "/Devices/ID/ must be sent to the Device in order for the staged Firmware version to be activated on the "
          "system.";
  text +=
      "\n      The activation may or may not cause a device reboot depending on the"
      "\n      amount of change between Firmware versions.";
  text += "\n";
  return text;
}

std::string OperatingSystem::String() const { return RecordText(json::MarshalIndent(*this)); }

std::shared_ptr<Bios> NewBios() {
  auto b = std::make_shared<Bios>();
  b->Schema = schema::NewSchema(
      "BIOS. Model correspondence:{ DMTF | CIM v2.50 | EnabledLogicalElement.OperatingSystem }", true, "BIOS",
      "object");
  b->ManufacturerSchema = schema::NewSchema(
      "The BIOS manufacturer. Model correspondence:{ DMTF | CIM v2.50 | Manufacturer }", true, "Manufacturer",
      "string");
  b->VersionSchema = schema::NewSchema(
      "The BIOS version. Model correspondence:{ DMTF | CIM v2.50 | PhysicalComputerSystemView.CurrentBIOSVersionString "
      "}",
      false, "Version", "string");
  b->ReleaseDateSchema = schema::NewSchema(
      "The BIOS release date. Model correspondence:{ DMTF | CIM v2.50 | Date } ", false, "ReleaseDate", "string");
  return b;
}

std::string RecordText(const std::string& indentedJSON) { return goutil::PrettyJSON(indentedJSON); }

}  // namespace veltrane::cim
