// Groups of managed devices on the access server: the group and member
// records, the collection one request sees, the file groups.json that holds
// them, the member refresh (address, host name, probe, credentials) and the
// Ansible inventory of a group.
//
//   std::unique_lock lk(systemgroup::groupsMutex());   // a change: read, change, write
//   auto groups = systemgroup::NewGroups(r);           // the file, as this request sees it
//   GroupPtr g = groups->Find(id);
//   g->Description = "rack 2";
//   if (Error err = systemgroup::save(*groups)) ...    // 500 with err.Message()
//
// Every request builds its collection from the file again; nothing is kept
// between requests.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "component/base/base.h"
#include "component/base/named.h"
#include "libs/schema/methods.h"
#include "libs/schema/schema.h"
#include "platform/error/error.h"
#include "platform/http/http.h"
#include "platform/json/record.h"

namespace veltrane::system::systemgroup {

// Group operations and the sub-routes that start them.
using SystemGroupOperationId = int64_t;
inline constexpr SystemGroupOperationId kOperationFirmwareUpdate = 1;  // "OperatingSystem"
inline constexpr SystemGroupOperationId kOperationIndicatorLED = 2;    // "IndicatorLED"
inline constexpr SystemGroupOperationId kOperationReboot = 3;          // "Reboot"
inline constexpr SystemGroupOperationId kOperationPowerState = 4;      // "PowerState"

// The groups' path segment under the system routes.
inline constexpr std::string_view kRelativeURI = "Groups";

// Connection states of a member.
inline constexpr std::string_view kConnectionOK = "OK";
inline constexpr std::string_view kConnectionUnauthorized = "Unauthorized";
inline constexpr std::string_view kConnectionUnknown = "Unknown";

// One device of a group. UserID and Password come only in the body of a
// modify request; the refresh clears them, so they are never stored or
// answered.
struct Resource {
  std::optional<std::string> Self;
  std::optional<std::string> IPAddress;
  std::optional<std::string> Hostname;
  std::optional<std::string> ConnectionStatus;
  std::optional<std::string> UserID;
  std::optional<std::string> Password;

  // A member reached through a proxying instance: its Self parses and has a
  // non-empty first "IPAddress" query value.
  bool IsRedfishResource() const;

  static constexpr auto JSONFields() {
    using R = Resource;
    using json::Optional;
    return json::Describe(JSON_FIELD(R, Self, Optional), JSON_FIELD(R, IPAddress, Optional),
                          JSON_FIELD(R, Hostname, Optional), JSON_FIELD(R, ConnectionStatus, Optional),
                          JSON_FIELD(R, UserID, Optional), JSON_FIELD(R, Password, Optional));
  }
  JSON_RECORD(Resource);
};

// One group. Of the common resource part it shows only Self, rebuilt for
// every request.
struct Group : schema::OptionsDocumentation {
  schema::SchemaPtr Schema;  // embedded
  std::shared_ptr<schema::HTTPInformationSchema> HTTPInformationSchema;
  SCHEMA_DOC(Self, std::optional<std::string>);
  SCHEMA_DOC(ID, std::optional<std::string>);
  SCHEMA_DOC(Name, std::optional<std::string>);
  SCHEMA_DOC(Description, std::optional<std::string>);
  std::optional<std::string> CreateDate;
  std::optional<std::string> LastModified;
  SCHEMA_DOC(MixedResourceTypes, std::optional<bool>);
  std::vector<Resource> Resources;

  std::string Info() override;
  // The usage texts of the operation sub-routes.
  static std::string InfoOperatingSystem();
  static std::string InfoReboot();
  static std::string InfoIndicatorLED();
  static std::string InfoPowerState();
  std::string String() const;

  static constexpr auto JSONFields() {
    using R = Group;
    using json::Optional;
    using json::Writable;
    return json::Describe(
        json::Own("Group instance. Model correspondence:{ DMTF | CIM v2.50 | ManagedElement.Group }", "Group"),
        JSON_EMBED(R, Schema), JSON_NEVER(R, HTTPInformationSchema),
        JSON_DOC(R, Self, component::base::kSelfDescription, "Self", Optional),
        JSON_DOC(R, ID, "ID. Model correspondence:{ DMTF | CIM v2.50 | ManagedElement.Group.ID", "ID.", Optional),
        JSON_DOC(R, Name, "Name. Model correspondence:{ DMTF | CIM v2.50 | ManagedElement.Group.Name", "Name.",
                 Optional | Writable),
        JSON_DOC(R, Description,
                 "Description. Model correspondence:{ DMTF | CIM v2.50 | ManagedElement.Group.Description",
                 "Description.", Optional | Writable),
        JSON_FIELD(R, CreateDate, Optional), JSON_FIELD(R, LastModified, Optional),
        JSON_DOC(R, MixedResourceTypes,
                 "MixedResourceTypes indicates that this Group has heterogeneous Resources types which may prevent "
                 "some orchestration operations.",
                 "MixedResourceTypes.", Optional),
        JSON_FIELD(R, Resources, Optional));
  }
  JSON_RECORD(Group);
};
using GroupPtr = std::shared_ptr<Group>;
using GroupTable = std::map<std::string, GroupPtr>;

struct GroupKeys {
  static constexpr std::string_view kMap = "GroupMap";
  static constexpr json::RecordDoc kDoc = json::Own("Groups information.", "Groups information.", "[]object");
};

// The groups collection of one request: every group of the file (listed or
// hidden; the same objects as Members) by key, the hidden ones, which are
// never listed nor addressable and only carried through, and the listed
// groups this request selects.
struct Groups : schema::OptionsDocumentation, component::base::NamedCollection<Group, GroupKeys> {
  // The file exists but could not be read or is no JSON document: the
  // collection is empty and must not be written back.
  bool unreadable = false;

  std::string Info() override;

  // The answer bytes for request `r`: OPTIONS gives the documentation (of
  // the group when `id` names one member, else of the collection), other
  // methods the group's JSON (an ID and one member) or the collection's,
  // members sorted by ID; no schema companions. `publicOnly` leaves the
  // maps out.
  std::pair<std::string, Error> toJSON(const http::Request& r, bool publicOnly, const std::string& id) const;

  static constexpr auto JSONFields() { return Describe<Groups>(JSON_INTERNAL(Groups, unreadable)); }
  JSON_RECORD(Groups);
};
using GroupsPtr = std::shared_ptr<Groups>;

// Bodies of the LED and power-mode operations: 2 lit / power on, 4 off /
// low power.
struct IndicatorLedBody {
  int64_t ID = 0;
  static constexpr auto JSONFields() { return json::Describe(JSON_FIELD(IndicatorLedBody, ID)); }
};
struct PowerModeBody {
  int64_t ID = 0;
  static constexpr auto JSONFields() { return json::Describe(JSON_FIELD(PowerModeBody, ID)); }
};

std::shared_ptr<schema::HTTPInformationSchema> collectionHTTPInformationSchema();
std::shared_ptr<schema::HTTPInformationSchema> instanceHTTPInformationSchema();

// ---- the file ----

// Guards groups.json: a change holds it from its read to its write.
std::mutex& groupsMutex();

// The groups of the file: the named map, HiddenMap and the listed groups (those
// of the named map not in HiddenMap, in key order). No file: an empty collection.
// A file that cannot be read or is no JSON document: an empty collection
// marked unreadable (logged).
GroupsPtr load();

// Writes the named map and HiddenMap (never Members, never Self links) to the
// file, atomically, mode 0644. The caller holds groupsMutex. An unreadable
// collection is not written. The error text starts with ",".
Error save(Groups& g);

// The collection of request `r`: the file's groups, Self links for this
// request, only the group named by the path when it names one.
GroupsPtr NewGroups(http::Request& r);

// ---- the member refresh ----

// Fills IPAddress, Hostname and ConnectionStatus of every member with a
// Self, probing each; with useCred, UserID and Password given for a member
// (both non-empty) are tried and, when accepted, stored in the assets index,
// and every member of `data` with the same device ID is marked "OK". UserID
// and Password are cleared in every case. Returns whether the list mixes
// Redfish and product-API members, or storage and compute members.
// Each distinct address is looked up (host name, credential) and each
// distinct probe without given credentials is sent once. `stop`, when set,
// is asked before each member: true ends the refresh there.
bool updateResourcesListAttributes(std::vector<Resource>& resources, bool useCred, GroupTable* data,
                                   const std::function<bool()>& stop = {});

// The sixth "/"-separated element of a member URL (the device ID of
// "http://h:p/Storage/Devices/<ID>/"); "" when there are fewer.
std::string extractDeviceIDFromSelf(std::string_view self);

// Sets the connection status of every member of `data` whose device ID is
// `resourceID`.
void scanUpdateStatus(GroupTable* data, const std::string& resourceID, const std::string& status);

// A new group: fresh ID, the name and description, and the members
// refreshed without credentials. No dates set, not stored. An error only
// when no ID could be made.
std::pair<GroupPtr, Error> NewGroup(const std::string& name, const std::string& description,
                                    std::vector<Resource> resources, const std::function<bool()>& stop = {});

// ---- the Ansible inventory ----

// The inventory text of `g` (members asked over HTTP for their kind and
// addresses); false when it cannot be made (nothing to write).
bool composeAnsibleInventory(const Group& g, std::string& text);

// Writes the inventory text for group `groupID` to its file (in the
// service's scratch directory, 0600, replaced atomically). False when the
// ID is not fit for a file name or the write failed.
bool writeAnsibleInventory(const std::string& groupID, const std::string& text);

// composeAnsibleInventory, then writeAnsibleInventory.
bool buildAnsibleInventoryFile(const Group& g);

}  // namespace veltrane::system::systemgroup
