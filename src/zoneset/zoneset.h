// The zone sets of an enclosure with SAS zoning: which drive slots (media)
// and which host connectors form one zone, for each zoning configuration
// the enclosure offers, with the one in force marked active. The collection
// is built afresh for every request, together with the device document
// that holds it; the zone set in force, the enclosure ID and the model are
// values of that collection, never of the package.
//
//   zoneset::DoInit(runner);                       // once, at start-up
//   auto zs = zoneset::NewSes(r, false, std::nullopt, handle, model, zoneset::NewType(1), encID);
//   if (zs) body = zs->toJSON(r, compID);          // the collection, or the one zone set asked for
//
//   // a proxied enclosure: the caller knows the set in force
//   auto zs = zoneset::New(r, false, "4", encID, model, zoneset::NewType(0), "", hostLines);
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "component/base/base.h"
#include "libs/logx/exec.h"
#include "libs/schema/methods.h"
#include "libs/schema/schema.h"
#include "platform/http/http.h"
#include "platform/json/record.h"
#include "component/base/call.h"

namespace veltrane::zoneset {

// The largest multipart form a zoning configuration upload may send.
inline constexpr uint64_t kUploadBytes = 4 << 20;

// The configuration type of a collection: whether a zoning file may be
// uploaded to it.
using TypeN = int64_t;
inline constexpr TypeN TypeFixedN = 0;
inline constexpr TypeN TypeCustomFileN = 1;
const std::map<int64_t, std::string>& TypeMap();

struct Type {
  schema::SchemaPtr Schema;
  SCHEMA_DOC(ID, std::optional<TypeN>);
  SCHEMA_DOC(Name, std::optional<std::string>);

  // The codes and names of the type table.
  void Documented();

  static constexpr auto JSONFields() {
    using json::Optional;
    return json::Describe(json::Own("Zone Sets type.", "Zone Sets type.", "object", false), JSON_EMBED(Type, Schema),
                          JSON_DOC(Type, ID, "Zone Sets type numeric value.", "ID", Optional),
                          JSON_DOC(Type, Name, "Zone Sets type description.", "Name", Optional));
  }
  JSON_RECORD(Type);
};

// A type with the table's name for `s` ("" for a code outside the table).
std::shared_ptr<Type> NewType(TypeN s);

// One zone of a zone set.
struct Zone {
  schema::SchemaPtr Schema;
  SCHEMA_DOC(ID, std::optional<std::string>);
  SCHEMA_DOC(NumZoneMembers, std::optional<int64_t>);
  SCHEMA_DOC(Connectors, std::vector<std::string>);
  SCHEMA_DOC(Media, std::vector<std::string>);

  static constexpr auto JSONFields() {
    using json::Optional;
    return json::Describe(
        json::Own("Zone instance", "Zone"), JSON_EMBED(Zone, Schema),
        JSON_DOC(Zone, ID, "Identifier of the zone within its zone set.", "ID", Optional),
        JSON_DOC(Zone, NumZoneMembers, "Number of media in the zone.", "NumZoneMembers", Optional),
        JSON_DOC(Zone, Connectors, "Host connectors of the zone.", "Connectors", Optional),
        JSON_DOC(Zone, Media, "Drive slots of the zone.", "Media", Optional));
  }
  JSON_RECORD(Zone);
};
using ZonePtr = std::shared_ptr<Zone>;

// One zone set (a member of the collection). The builders fill the data;
// the constructors attach the member head, of which only Self is written
// (the zone set's own Name and ID stand in place of the head's).
struct ZoneSet : component::base::TreeUsage {
  std::shared_ptr<component::base::Base> Base;  // the member head, kept for its position
  schema::SchemaPtr Schema;
  std::shared_ptr<schema::HTTPInformationSchema> HTTPInformationSchema;
  SCHEMA_DOC(Self, std::optional<std::string>);
  SCHEMA_DOC(Name, std::optional<std::string>);
  SCHEMA_DOC(ID, std::optional<std::string>);
  SCHEMA_DOC(Description, std::optional<std::string>);
  SCHEMA_DOC(Active, std::optional<bool>);
  SCHEMA_DOC(MaxNumZoneMembers, std::optional<int64_t>);
  SCHEMA_DOC(MaxNumZonesPerZoneSet, std::optional<int64_t>);
  SCHEMA_DOC(Associations, std::map<std::string, std::vector<std::string>>);
  SCHEMA_DOC(Zones, std::vector<ZonePtr>);

  std::string Usage(const std::string& tree) override;

  static constexpr auto JSONFields() {
    using json::Optional;
    using R = ZoneSet;
    return json::Describe(
        json::Own("ZoneSet instance", "ZoneSet"), JSON_INTERNAL(R, Base),
        JSON_EMBED(R, Schema),
        JSON_NEVER(R, HTTPInformationSchema), JSON_DOC(R, Self, component::base::kSelfDescription, "Self", Optional),
        JSON_DOC(R, Name, "Name of the zone set.", "Name", Optional),
        JSON_DOC(R, ID, "Identifier of the zone set.", "ID", Optional),
        JSON_DOC(R, Description, "Description of the zone set.", "Description", Optional),
        JSON_DOC(R, Active, "True for the zone set in force.", "Active", Optional | json::Writable),
        JSON_DOC(R, MaxNumZoneMembers, "Maximum number of media in a zone of the zone set.", "MaxNumZoneMembers",
                 Optional),
        JSON_DOC(R, MaxNumZonesPerZoneSet, "Number of zones of the zone set.", "MaxNumZonesPerZoneSet", Optional),
        JSON_DOC(R, Associations, "Device and zone set the zone set belongs to.", "Associations", Optional),
        JSON_DOC(R, Zones, "Zones of the zone set.", "Zones", Optional));
  }
  JSON_RECORD(ZoneSet);
};
using ZoneSetPtr = std::shared_ptr<ZoneSet>;

// The zone sets of one enclosure, for one request.
struct ZoneSets : component::base::TreeUsage {
  std::shared_ptr<component::base::Bases> Bases;  // the member heads and links
  // The enclosure's SCSI enclosure device; empty for a proxied enclosure.
  std::string enclosureHandle;
  bool sesEnclosure = false;
  std::string model;  // the enclosure's model text
  std::string encID;  // the enclosure's device ID ("-A"/"-B" for a half)

  schema::SchemaPtr Schema;
  std::shared_ptr<schema::HTTPInformationSchema> HTTPInformationSchema;
  SCHEMA_DOC(Self, std::optional<std::string>);
  std::shared_ptr<zoneset::Type> Type;
  std::vector<ZoneSetPtr> Members;

  // The JSON answer for request r: OPTIONS the documentation (of the first
  // member when compID names a zone set, else of the collection); every
  // other method the data, the one member's when compID names a zone set
  // and it is the only member, else the collection's. Cuts Members to the
  // first for OPTIONS.
  std::string toJSON(http::Request& r, std::string_view compID);
  // The data form toJSON gives for a method other than OPTIONS.
  std::string DataJSON(std::string_view compID) const;
  // Answers a request below the collection (the collection, a zone set,
  // a zone) on the request's call.
  void Handler(component::base::Call& c);
  // The usage text of the zones of a zone set.
  std::string InfoZones(const std::string& tree);
  std::string Usage(const std::string& tree) override;
  // Indented JSON for logs.
  std::string String() const;

  // The links-only form: the members go, the link stays.
  void LinksOnly() {
    Members.clear();
    Type.reset();
  }

  static constexpr auto JSONFields() {
    using json::Optional;
    using R = ZoneSets;
    return json::Describe(json::Own("ZoneSets instance", "ZoneSets", "[]object"), JSON_INTERNAL(R, Bases),
                          JSON_INTERNAL(R, enclosureHandle), JSON_INTERNAL(R, sesEnclosure), JSON_INTERNAL(R, model),
                          JSON_INTERNAL(R, encID), JSON_EMBED(R, Schema), JSON_NEVER(R, HTTPInformationSchema),
                          JSON_DOC(R, Self, component::base::kSelfDescription, "Self", Optional),
                          JSON_FIELD(R, Type, Optional), JSON_FIELD(R, Members, Optional));
  }
  JSON_RECORD(ZoneSets);
};
using ZoneSetsPtr = std::shared_ptr<ZoneSets>;

// Keeps the command runner of the zoning commands. Called once at start-up.
void DoInit(const logx::ExecSource& exs);
const logx::ExecSource& Runner();

// The collection of an SES enclosure: the zone sets read from the enclosure
// whose enclosure device is `deviceHandle`. activeZoneSet is not consulted
// (the enclosure says which set is in force). No route is registered.
ZoneSetsPtr NewSes(http::Request& r, bool registerRoutes, const std::optional<std::string>& activeZoneSet,
                   std::string_view deviceHandle, std::string_view model, std::shared_ptr<zoneset::Type> zonesetType,
                   std::string_view encID);

// The collection of a proxied enclosure whose set in force is
// activeZoneSet ("4": the custom set made from currentConfig's host lines).
// zoneSetID is the zone set the request names ("" for all). None when
// activeZoneSet is absent.
ZoneSetsPtr New(http::Request& r, bool registerRoutes, const std::optional<std::string>& activeZoneSet,
                std::string_view encID, std::string_view model, std::shared_ptr<zoneset::Type> zonesetType,
                std::string_view zoneSetID, const std::vector<std::string>& currentConfig);

// The per-method documentation of a collection (type 0), of a collection
// that takes zoning files (type 1) and of a zone set.
std::shared_ptr<schema::HTTPInformationSchema> collectionHTTPInformationSchema();
std::shared_ptr<schema::HTTPInformationSchema> collectionFileHTTPInformationSchema();
std::shared_ptr<schema::HTTPInformationSchema> instanceHTTPInformationSchema();

// The fixed zone sets of a 102-slot enclosure (of one half, for an ID with
// "-A" or "-B") and of a 60-slot enclosure, with the set whose ID equals
// activeZoneSet marked active. Absent activeZoneSet: no sets.
std::vector<ZoneSetPtr> getZoneSets102(const std::optional<std::string>& activeZoneSet, std::string_view encID);
std::vector<ZoneSetPtr> getZoneSets60(const std::optional<std::string>& activeZoneSet, std::string_view encID);

// The zone sets of the enclosure as it is zoned now: the fixed sets of its
// size with the one in force active, then the custom set when the zoning
// is none of them. A readout that fails or holds no readable host line
// marks no set active.
std::vector<ZoneSetPtr> getZoneSetConfigurationInfo(std::string_view deviceHandle, std::string_view model,
                                                    std::string_view encID);

// A parsed host line ("Host 2 : 0-16"): the host number and its slot list.
struct HostSlot {
  int64_t Host = 0;
  std::string Slot;
};
// The host line's parts; readable is false when the line has no ":" or
// fewer than two words in front of it.
// The zone set in force whose first host's slot list is `slots` (the
// whole text): "1", "2" or "3" for a fixed set, "4" for a custom zoning.
std::string activeFromSlotList(std::string_view slots);
HostSlot ParseHostSlot(std::string_view entry, bool* readable = nullptr);
// The 0-based slot numbers of a slot list ("3,5-7"), in item order.
std::vector<int64_t> ParseRange(std::string_view rangeStr);
// The number of distinct slots over all lines.
int64_t FindTotalSlots(const std::vector<HostSlot>& hostSlots);
// Slot-list text -> the host numbers carrying it, in line order.
std::map<std::string, std::vector<int64_t>> FindZones(const std::vector<HostSlot>& hostSlots);
// The custom zone set ("4") of the given host lines; unreadable lines are
// skipped. activeZoneSet is not consulted.
ZoneSetPtr GenerateCustomZoneSet(const std::vector<std::string>& hostInfo, std::string_view activeZoneSet,
                                 std::string_view encID);

// ---------------------------------------------------------------------------
// Zoning changes

// How a zoning change ended: done, failed (the caller answers), or failed
// and already answered (500) by the operation itself.
enum class Outcome { Done, Failed, Answered };
struct Result {
  Outcome outcome = Outcome::Failed;
  std::string text;  // the reason of a failure, when there is one
};

// The waits of the zoning operations: after a zoning file download, after
// its activation, and after each drive of a zone power change.
struct Waits {
  std::chrono::milliseconds afterDownload{3000};
  std::chrono::milliseconds afterActivation{75000};
  std::chrono::milliseconds betweenDrives{100};
};
void SetWaits(const Waits& w);
Waits CurrentWaits();

// The Redfish storage URL of enclosure `encID` at `address` followed by
// `tail`; none when the address is not a host name or IP literal with an
// optional port, or the IDs hold other characters than letters, digits,
// "-" and "_".
std::optional<std::string> StorageURL(std::string_view address, std::string_view encID, std::string_view tail);
std::optional<std::string> ZoningURL(std::string_view address, std::string_view encID);

// Puts zone set compID in force on a proxied enclosure (proxied PUT only).
Outcome setRedfishZoningConfiguration(component::base::Call& c, std::string_view encID, std::string_view compID);
// Has a proxied enclosure load the zoning file at imageURI (proxied POST only).
Result setRedfishZoningConfigurationImageFile(component::base::Call& c, std::string_view encID,
                                              std::string_view imageURI);
// Whether an SES enclosure of `model` loads a zoning file: a model whose
// name holds "H" or "U" (each has its loading sequence).
bool ZoningUploadSupported(std::string_view model);
// Loads a saved zoning file into an SES enclosure: download with deferred
// activation, then activation. Blocks for the waits of both steps.
Result setSESZoningConfigurationImageFile(std::string_view deviceHandle, std::string_view model,
                                          const std::string& filePath);
// Switches the power of drive driveID of a proxied enclosure (proxied PUT
// only): 2 on, anything else off. True when the enclosure took it.
bool drivePowerState(component::base::Call& c, std::string_view encID, std::string_view driveID,
                     int64_t powerState);

}  // namespace veltrane::zoneset

JSON_FIELD_TYPE(std::shared_ptr<veltrane::zoneset::ZoneSets>);
