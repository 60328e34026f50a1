/*
 * Builds the small records that resource documents carry and fills them from the numeric
 * vocabulary tables. A factory turns a number into its name, or a name into its number, and
 * usually leaves in the record a pointer to an enumeration that is built once and shared. When a
 * record's documentation is filled in, that enumeration goes into the schemas of its ID and Name;
 * a power state carries its own list instead. Finished records are read back as indented JSON
 * through RecordText. The JSON hooks and explicit instantiations at the end supply the bodies of
 * what the header only declares.
 */
#include "libs/cim/records.h"

#include <algorithm>
#include <cctype>

#include "libs/cim/service.h"
#include "libs/goutil/goutil.h"
#include "libs/netx/httpx/route.h"

namespace veltrane::cim {

namespace {

// Both lists are filled in one pass, so ids[i] and names[i] describe the same row. The pairing
// rests on position alone, so a change that skips or reorders entries has to do so in both lists.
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

// A record of kind R; the enumeration of its documentation is the table's
// unless the caller gives its own (power states).
template <class R>
std::shared_ptr<R> MakeIDName(std::int64_t id, std::string_view name, const EnumPair* e, bool idReadOnly = true) {
  // The record keeps e as a bare pointer and does not own it, so the pair must outlive every
  // record made here. The function-local statics behind the ...Enum() functions meet that; a list
  // made for one record belongs in ownEnums.
  auto r = std::make_shared<R>();
  r->ID = id;
  r->Name.emplace(name);
  r->enums = e;
  r->idWritable = !idReadOnly;
  return r;
}

// The plain lookup: the number given and the table's name for it.
template <class R>
std::shared_ptr<R> Lookup(const Table& table, std::int64_t id, const EnumPair& e, bool idReadOnly = true) {
  // The ID is stored as given even when the table lacks it; only the name is then empty.
  // NewCapability differs, replacing an unlisted number by 0.
  return MakeIDName<R>(id, table.Name(id), &e, idReadOnly);
}

}  // namespace

// Called from IDName::Documented() with the record's own list if it has one, otherwise the shared
// one.
void DocumentIDName(schema::Schema* idSchema, schema::Schema* nameSchema, const EnumPair* e, bool idWritable) {
  // Handled before the test of e, so that a record without an enumeration can still have its ID
  // marked writable. The flag is only ever cleared here: with idWritable false the schema keeps
  // whatever setting it already had.
  if (idWritable && idSchema) idSchema->SchemaReadOnly = false;
  if (!e) return;
  if (idSchema) idSchema->SchemaEnum = e->ids;
  if (nameSchema) nameSchema->SchemaEnum = e->names;
}

// Each generated function holds its pair in a local static: the first call builds it, the language
// makes that initialization thread-safe, and later calls return the same object. Records store its
// address, so it must stay a static and not become a value returned anew.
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
  return Lookup<Health>(HealthStatesMap, health, HealthEnum());
}
std::shared_ptr<SystemState> NewSystemState(SystemStateN state) {
  return Lookup<SystemState>(SystemStateMap, state, SystemStateEnum());
}
std::shared_ptr<ActivationState> NewActivationState(std::int64_t state, bool readOnly) {
  // The flag travels through Lookup to MakeIDName, which stores its inverse: readOnly false
  // becomes idWritable true, and Documented() later clears SchemaReadOnly on the ID's schema.
  return Lookup<ActivationState>(LedActivationStateMap, state, LedActivationStateEnum(),
                                 readOnly);
}
std::shared_ptr<IndicatorLed> NewIndicatorLed(std::int64_t state, bool readOnly) {
  auto led = std::make_shared<IndicatorLed>();
  // The activation state is embedded in the LED's JSON, so readOnly governs the ID that appears
  // directly in the LED's own document.
  led->ActivationState = NewActivationState(state, readOnly);
  return led;
}
std::shared_ptr<AddressOrigin> NewAddressOrigin(NetworkAddressOriginN origin, bool readOnly) {
  return Lookup<AddressOrigin>(NetworkAddressOriginMap, origin, NetworkAddressOriginEnum(),
                               readOnly);
}
std::shared_ptr<BaseUnits> NewBaseUnits(BaseUnitsN units) {
  return Lookup<BaseUnits>(BaseUnitsMap, units, BaseUnitsEnum());
}
std::shared_ptr<RateUnits> NewRateUnits(RateUnitsN units) {
  return Lookup<RateUnits>(RateUnitsMap, units, RateUnitsEnum());
}
std::shared_ptr<SensorType> NewSensorType(SensorTypeN type) {
  return Lookup<SensorType>(SensorTypeMap, type, SensorTypeEnum());
}
std::shared_ptr<NetworkType> NewNetworkType(NetworkTypeN type) {
  return Lookup<NetworkType>(NetworkTypeMap, type, NetworkTypeEnum());
}
std::shared_ptr<Protocol> NewProtocol(ProtocolN protocol) {
  return Lookup<Protocol>(ProtocolMap, protocol, ProtocolEnum());
}
std::shared_ptr<DiskType> NewDiskType(DiskTypeN type) {
  return Lookup<DiskType>(DiskTypeMap, type, DiskTypeEnum());
}
std::shared_ptr<RemovalConditions> NewRemovalConditions(std::int64_t condition) {
  return Lookup<RemovalConditions>(RemovalConditionsMap, condition, RemovalConditionsEnum());
}

std::shared_ptr<PowerState> NewPowerState(PowerStateN state, const std::vector<PowerStateN>& allowed) {
  // The shared enumeration is null here because the choices differ from record to record;
  // Documented() prefers ownEnums when it is set. The state itself is not compared with the
  // allowed list.
  auto r = MakeIDName<PowerState>(state, PowerStateMap.Name(state), nullptr);
  auto e = std::make_shared<EnumPair>();
  e->ids.reserve(allowed.size());
  e->names.reserve(allowed.size());
  // Keeps the caller's order and any duplicates, unlike the table enumerations, which ascend by
  // number. An empty list still yields a non-null pair, so the schemas then receive empty
  // enumerations.
  for (PowerStateN s : allowed) {
    e->ids.emplace_back(s);
    e->names.emplace_back(std::string(PowerStateMap.Name(s)));
  }
  r->ownEnums = std::move(e);
  return r;
}

std::shared_ptr<ChassisType> NewChassisPackageType(std::string_view name) {
  // Only the ID falls back when the name is not found. The caller's text is kept as Name, so an
  // unlisted "Foo" gives ID 2 with Name "Foo".
  ChassisTypeN id = ChassisTypeReverseMap.Find(name).value_or(ChassisTypeUnknownN);
  return MakeIDName<ChassisType>(id, name, &ChassisTypeEnum());
}

std::shared_ptr<RackmountChassisType> NewRackmountChassisPackageType(std::string_view name) {
  // The name is looked up among the chassis types, but the resulting number is then used as a key
  // into RackmountTypeMap. The two tables must therefore agree on their numbering: a chassis type
  // added to one needs its row in the other, or Name comes out empty.
  ChassisTypeN id = ChassisTypeReverseMap.Find(name).value_or(ChassisTypeUnknownN);
  return MakeIDName<RackmountChassisType>(id, RackmountTypeMap.Name(id), &RackmountTypeEnum());
}

std::shared_ptr<OperatingSystemType> NewOperatingSystemType(std::string_view name) {
  // Name is read back from the table by ID, so an unlisted type name is replaced by the table's
  // text for the unknown entry, not echoed as NewChassisPackageType does.
  std::int64_t id = OSTypeReverseMap.Find(name).value_or(OSTypeUnknownN);
  return MakeIDName<OperatingSystemType>(id, OSTypeMap.Name(id), &OSTypeEnum());
}

std::string IndicatorLed::String() const { return RecordText(json::MarshalIndent(*this)); }

// ---------------------------------------------------------------------------
// Status

std::shared_ptr<Status> NewStatus(SystemStateN state, std::int64_t health) {
  auto s = std::make_shared<Status>();
  s->State = NewSystemState(state);
  // Health is a list: this first entry is the one given, and callers append further ones.
  s->Health.push_back(NewHealth(health));
  return s;
}

// Tests for a substring, so "no errors" counts as a match too. With Details {"fan 2 slow", "Read
// ERROR"}, index 0 finds nothing and index 1 matches, giving (true, 1).
std::pair<bool, int> Status::DetailsContainsError() const {
  for (std::size_t i = 0; i < Details.size(); ++i) {
    const std::string& d = Details[i];
    constexpr std::string_view kError = "error";
    // Only the detail's character is lowered, so kError must itself stay in lower case. The cast
    // is needed because std::tolower is undefined for negative char values, which bytes above 127
    // can be.
    auto it = std::search(d.begin(), d.end(), kError.begin(), kError.end(), [](char a, char b) {
      return std::tolower(static_cast<unsigned char>(a)) == b;
    });
    if (it != d.end()) return {true, static_cast<int>(i)};
  }
  return {false, -1};
}

// A null status gives the same answer as one without a matching detail.
std::pair<bool, int> DetailsContainsError(const Status* status) {
  return status ? status->DetailsContainsError() : std::pair<bool, int>{false, -1};
}

std::string Status::String() const { return RecordText(json::MarshalIndent(*this)); }

// ---------------------------------------------------------------------------
// Capabilities

std::shared_ptr<Capability> NewCapability(std::int64_t capability) {
  auto c = std::make_shared<Capability>();
  bool known = CapabilityMap.Contains(capability);
  // The texts below are looked up with the number given, not with this ID. An unlisted number thus
  // gets empty texts instead of those of entry 0.
  c->ID = known ? capability : 0;
  c->Name.emplace(CapabilityMap.Name(capability));
  c->CapabilityDescription.emplace(CapabilityDescriptionMap.Name(capability));
  return c;
}

void Capability::Documented() {
  // Both companions must exist by the time this runs, since they are used without a null test.
  // CapabilityDescription gets no enumeration.
  IDSchema->SchemaEnum = CapabilityEnum().ids;
  NameSchema->SchemaEnum = CapabilityEnum().names;
}

std::string Capability::String() const { return RecordText(json::MarshalIndent(*this)); }

std::shared_ptr<Capabilities> NewCapabilities(std::vector<std::shared_ptr<Capability>> members) {
  auto c = std::make_shared<Capabilities>();
  // The vector is moved in, keeping its order, while the Capability records remain shared with
  // whoever else holds them.
  c->Members = std::move(members);
  return c;
}

// ---------------------------------------------------------------------------
// Operating system and BIOS

std::shared_ptr<OperatingSystem> NewOperatingSystem(std::string_view self, std::string_view name,
                                                    std::string_view version, std::string_view osTypeName,
                                                    bool postAllowed) {
  auto os = std::make_shared<OperatingSystem>();
  // Both variants are built on the first call and then shared by every OperatingSystem record, so
  // a change made through one record's HTTPInformationSchema would show in the others. They differ
  // only in the fifth status list: 202, 403, 404 when POST is allowed, and 403, 405, 429 when it
  // is not.
  static const auto withPost = schema::NewHTTPInformationSchema(
      {403, 405, 429}, {}, {200, 304, 403, 429}, {}, {200, 403, 429}, {}, {200, 403, 429}, {}, {202, 403, 404}, {},
      {403, 405, 429}, {});
  static const auto withoutPost = schema::NewHTTPInformationSchema(
      {403, 405, 429}, {}, {200, 304, 403, 429}, {}, {200, 403, 429}, {}, {200, 403, 429}, {}, {403, 405, 429}, {},
      {403, 405, 429}, {});
  os->HTTPInformationSchema = postAllowed ? withPost : withoutPost;
  os->Self.emplace(self);
  os->Name.emplace(name);
  os->OSType = NewOperatingSystemType(osTypeName);
  os->Version.emplace(version);
  return os;
}

// No request is at hand here, so the text is always that of this host's own tree.
std::string OperatingSystem::Info() { return Usage(false); }

std::string OperatingSystem::InfoFor(const http::Request& r) {
  // A request for an enclosure proxied over Redfish ("?IPAddress=") is
  // answered under that enclosure's tree.
  return Usage(!netx::httpx::QueryAddress(r).empty());
}

std::string OperatingSystem::Usage(bool proxied) {
  // The tree word is used twice, in the sample URL and in the activation path near the end, so
  // that both examples point into the same tree.
  std::string tree = TreeWord(proxied);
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
  // This function is static and cannot see whether a given record allows POST, so the example
  // appears in either case and refers the reader to the allowed methods.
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

std::shared_ptr<Bios> NewBios() { return std::make_shared<Bios>(); }

// The String() methods, including the one in the IDName template, all pass through here, so a
// change affects the text of every record kind. It expects JSON that MarshalIndent has already
// indented.
std::string RecordText(const std::string& indentedJSON) { return goutil::PrettyJSON(indentedJSON); }

// One line for each non-template record that the header marks with JSON_RECORD. IDName is a
// template, so its hooks are written out by hand below.
JSON_RECORD_DEFINE(IndicatorLed)
JSON_RECORD_DEFINE(Status)
JSON_RECORD_DEFINE(Capability)
JSON_RECORD_DEFINE(Capabilities)
JSON_RECORD_DEFINE(OperatingSystem)
JSON_RECORD_DEFINE(Bios)

// The vocabulary records' writer, reader and visitor, once per kind.
template <class Tag>
void IDName<Tag>::JSONWriteFields(std::string& out, const IDName& r, int depth, bool& first, unsigned mode) {
  json::detail::WriteFieldsOf(out, r, depth, first, mode);
}
template <class Tag>
bool IDName<Tag>::JSONReadKey(IDName& r, std::string_view key, const nlohmann::json& v, bool exact,
                              json::detail::ReadContext& ctx) {
  return json::detail::ReadKey(r, key, v, exact, ctx);
}
template <class Tag>
bool IDName<Tag>::JSONHasKey(std::string_view key, bool exact) {
  return json::detail::HasKey<IDName>(key, exact);
}
template <class Tag>
const json::detail::RecordOps* IDName<Tag>::JSONOps() {
  // Points to a static object, one per kind; the caller does not own it.
  return &json::detail::RecordOpsHolder<IDName>::kOps;
}

// Checking Health covers every kind, since the members of IDName do not depend on the tag. A new
// member has to be listed in JSONFields(), with JSON_INTERNAL if it is working state, or the build
// stops here.
static_assert(json::detail::CoversLayout<Health>(), "a member of IDName is missing from its field list");
// These must follow the member definitions above, because an explicit instantiation covers only
// members already defined at that point. The header's extern declarations keep other sources from
// instantiating the kinds themselves, so a new kind needs a line in both places or it fails to
// link.
template struct IDName<ActivationStateTag>;
template struct IDName<AddressOriginTag>;
template struct IDName<BaseUnitsTag>;
template struct IDName<ChassisTypeTag>;
template struct IDName<DiskTypeTag>;
template struct IDName<HealthTag>;
template struct IDName<NetworkTypeTag>;
template struct IDName<OperatingSystemTypeTag>;
template struct IDName<PowerStateTag>;
template struct IDName<ProtocolTag>;
template struct IDName<RackmountChassisTypeTag>;
template struct IDName<RateUnitsTag>;
template struct IDName<RemovalConditionsTag>;
template struct IDName<SensorTypeTag>;
template struct IDName<SystemStateTag>;

}  // namespace veltrane::cim

// Stands outside the namespace with fully qualified names, matching the JSON_FIELD_TYPE list at
// the end of the header entry for entry; keep the two in step.
JSON_FIELD_TYPE_DEFINE(std::shared_ptr<veltrane::cim::Status>)
JSON_FIELD_TYPE_DEFINE(std::shared_ptr<veltrane::cim::OperatingSystem>)
JSON_FIELD_TYPE_DEFINE(std::shared_ptr<veltrane::cim::Capabilities>)
JSON_FIELD_TYPE_DEFINE(std::shared_ptr<veltrane::cim::Bios>)
JSON_FIELD_TYPE_DEFINE(std::shared_ptr<veltrane::cim::IndicatorLed>)
JSON_FIELD_TYPE_DEFINE(std::shared_ptr<veltrane::cim::ChassisType>)
JSON_FIELD_TYPE_DEFINE(std::shared_ptr<veltrane::cim::PowerState>)
JSON_FIELD_TYPE_DEFINE(std::shared_ptr<veltrane::cim::RackmountChassisType>)
