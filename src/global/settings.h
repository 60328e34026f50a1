// What every subsystem shares besides the device type and the file paths:
// fixed tables and constants, the settings start-up makes (some replaced
// later by the API information resource), operation flags, and small
// operations used everywhere.
//
// Locking: values set once during start-up (before the servers start) need no
// lock. The server ports (servers.h), the directory settings, the netmasks,
// the four intervals, the host addresses and the URL list are guarded by the
// settings' lock: a writer replaces a value whole under the write lock; a
// reader copies it under the read lock and keeps no reference into it. Records reached through
// shared pointers in these settings are never changed in place; a writer puts
// new ones.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "libs/schema/schema.h"
#include "platform/error/error.h"

namespace veltrane::http {
class Request;
}

namespace veltrane::global {

// ---------------------------------------------------------------------------
// System type: the device category of device and asset documents.

using SystemTypeN = int64_t;
inline constexpr SystemTypeN SystemTypeUnknownN = 0;
inline constexpr SystemTypeN SystemTypeComputeN = 1;
inline constexpr SystemTypeN SystemTypeStorageN = 2;
inline constexpr SystemTypeN SystemTypeNetworkN = 3;
inline constexpr SystemTypeN SystemTypeMemoryN = 4;
inline constexpr SystemTypeN SystemTypeChassisN = 5;

extern const std::map<int64_t, std::string> systemType;
// The table's IDs in ascending order and the names in the same order.
extern const std::vector<schema::EnumValue> systemTypeIDsEnum;
extern const std::vector<schema::EnumValue> systemTypeNamesEnum;

struct SystemType {
  schema::SchemaPtr Schema;
  SCHEMA_DOC(ID, std::optional<SystemTypeN>);
  SCHEMA_DOC(Name, std::optional<std::string>);
  // The documentation enumerates the device types.
  void Documented() {
    IDSchema->SchemaEnum = systemTypeIDsEnum;
    NameSchema->SchemaEnum = systemTypeNamesEnum;
  }
  static constexpr auto JSONFields() {
    return json::Describe(json::Own("Device type.", "Type"), JSON_EMBED(SystemType, Schema),
                          JSON_DOC(SystemType, ID, "Device type numeric value.", "ID", json::Optional),
                          JSON_DOC(SystemType, Name, "Device type description.", "Name", json::Optional));
  }
  JSON_RECORD(SystemType);
};
std::shared_ptr<SystemType> NewSystemType(SystemTypeN id);

// ---------------------------------------------------------------------------
// Fixed tables and constants

using DataStreamDocTypeN = int64_t;
inline constexpr DataStreamDocTypeN SystemQueryDocTypeN = 0;
inline constexpr DataStreamDocTypeN VarnexFullDocTypeN = 1;
inline constexpr DataStreamDocTypeN RedfishFullDocTypeN = 2;
extern const std::map<DataStreamDocTypeN, std::string> DataStreamDocTypeMap;

using SystemJobActionN = int64_t;
inline constexpr SystemJobActionN SystemJobActionDeviceOSUpdateN = 0;
inline constexpr SystemJobActionN SystemJobActionRebootN = 1;
inline constexpr SystemJobActionN SystemJobActionLocateLEDN = 2;
inline constexpr SystemJobActionN SystemJobActionPowerModeN = 3;
extern const std::map<SystemJobActionN, std::string> SystemJobActionMap;

enum OperationStatusCode : int { Success = 0, Failed = 1, Mixed = 2 };

inline constexpr int HTTPDiscoveryTimeoutSeconds = 5;
inline constexpr int HTTPQueryTimeoutSeconds = 20;
inline constexpr int HTTPThreads = 128;
inline constexpr int DiscoveryCycleTime = 60;
inline constexpr int MinJobTime = 15;
inline constexpr int DefaultHTTPPort = 80;
inline constexpr int DefaultHTTPSPort = 443;
inline constexpr int64_t UploadMaxMemory = 16777216;
inline constexpr int LDAPPort = 389;
inline constexpr int LDAPSPort = 636;

// Collection name -> query keyword of its collection-level query form.
extern const std::map<std::string, std::string> ResourceQueryMap;
// The association query keys of the port and adapter collections.
extern const std::vector<std::string> QueryStringAllStr;
extern const std::vector<schema::EnumValue> QueryStringAll;
// The vendor-name filter (one RE2 pattern), for organisation and PCI-vendor names.
extern const std::string IEEEOrgFilter;
extern const std::string PciVendorFilter;
// Port forwards of the two blades: chassis-internal address -> port.
extern const std::map<std::string, std::string> SaranthForwardHTTPIPToPortMap;
extern const std::map<std::string, std::string> SaranthForwardHTTPSIPToPortMap;
inline constexpr int SaranthForwardHTTPIPToPortBase = 9000;
inline constexpr int SaranthForwardHTTPSIPToPortBase = 9440;
// The hidden read-only account for requests between instances of the service.
inline constexpr const char* AppPeer2Peer = "peer2peer";
extern const std::vector<std::string> HiddenUsers;
// The usage text of the `auth` flag.
extern const std::string CLIAuthenticationDescription;

// ---------------------------------------------------------------------------
// Directory and discovery settings records

struct LDAPRole {
  schema::SchemaPtr Schema;
  SCHEMA_DOC(ID, std::optional<int64_t>);
  SCHEMA_DOC(Name, std::optional<std::string>);
  static constexpr auto JSONFields() {
    using json::Optional;
    using json::Writable;
    return json::Describe(json::Own("LDAP Roles collection.", "Role"), JSON_EMBED(LDAPRole, Schema),
                          JSON_DOC(LDAPRole, ID, "LDAP Group Role ID.", "ID", Optional | Writable),
                          JSON_DOC(LDAPRole, Name, "LDAP Group Role Name.", "Name", Optional | Writable));
  }
  JSON_RECORD(LDAPRole);
};

struct LDAPGroupsAndRoles {
  schema::SchemaPtr Schema;
  SCHEMA_DOC(Name, std::optional<std::string>);
  std::shared_ptr<LDAPRole> Role;
  static constexpr auto JSONFields() {
    return json::Describe(
        json::Own("LDAP Group and Roles collection.", "Groups"), JSON_EMBED(LDAPGroupsAndRoles, Schema),
        JSON_DOC(LDAPGroupsAndRoles, Name, "LDAP Group Name.", "GroupName", json::Optional | json::Writable),
        JSON_FIELD(LDAPGroupsAndRoles, Role, json::Optional));
  }
  JSON_RECORD(LDAPGroupsAndRoles);
};

struct LDAPService {
  schema::SchemaPtr Schema;
  SCHEMA_DOC(Enabled, std::optional<bool>);
  SCHEMA_DOC(Server, std::optional<std::string>);
  SCHEMA_DOC(DomainName, std::optional<std::string>);
  std::vector<std::shared_ptr<LDAPGroupsAndRoles>> Groups;
  static constexpr auto JSONFields() {
    using json::Optional;
    using json::Writable;
    return json::Describe(
        json::Own("LDAP Service Object.", "LDAP Object"), JSON_EMBED(LDAPService, Schema),
        JSON_DOC(LDAPService, Enabled, "LDAP Service State.", "Enabled", Optional | Writable),
        JSON_DOC(LDAPService, Server, "LDAP Server Name.", "Server", Optional | Writable),
        JSON_DOC(LDAPService, DomainName, "LDAP Base Domain Name.", "DomainName", Optional | Writable),
        JSON_FIELD(LDAPService, Groups, Optional));
  }
  JSON_RECORD(LDAPService);
};

// One discovery address range.
struct NetMaskInfo {
  schema::SchemaPtr Schema;
  SCHEMA_DOC(Netmask, std::optional<std::string>);
  SCHEMA_DOC(Enabled, std::optional<bool>);
  static constexpr auto JSONFields() {
    using json::Optional;
    using json::Writable;
    return json::Describe(
        json::Own("Netmask details in informationStructure", "NetMaskInfo"), JSON_EMBED(NetMaskInfo, Schema),
        JSON_DOC(NetMaskInfo, Netmask, "Each individual Netmask", "Netmask", Optional | Writable),
        JSON_DOC(NetMaskInfo, Enabled, "Each individual Netmask enable/disable flag", "Enabled", Optional | Writable));
  }
  JSON_RECORD(NetMaskInfo);
};

// Addresses that discovery probes.
struct URLList {
  std::shared_ptr<std::vector<std::string>> URLVarnexList;
  std::shared_ptr<std::vector<std::string>> URLRedFishList;
  std::shared_ptr<std::vector<std::string>> URLOBLNList;
};

// ---------------------------------------------------------------------------
// Shared settings

// The settings every part of the service shares, held by the service context
// (Ctx().settings): what start-up found on the host, the discovery and
// directory settings the API information resource may replace later, and
// the operation flags that are never persisted.
struct Settings {
  // Guards the members marked below (and the server ports).
  std::shared_mutex lock;

  // Set once at start-up.
  std::function<void()> ipDiscovery;  // host-address discovery, run after every server start
  bool varnexService = false;
  bool redfishService = false;
  bool oblnService = false;
  std::atomic<bool> ansibleControlNodeInstalled{false};
  std::atomic<bool> python3Installed{false};
  std::atomic<bool> ansibleTMQInfoModuleInstalled{false};
  std::atomic<bool> ansibleTMQCommandModuleInstalled{false};
  std::atomic<bool> nslookupInstalled{false};

  // Guarded by lock.
  std::vector<std::string> hostIPs;
  std::vector<std::string> hostHiddenIPs;
  URLList urlList;
  LDAPService ldap;
  std::vector<std::shared_ptr<NetMaskInfo>> netmasks;
  int64_t discoveryInvFrequency = 2;         // minutes
  int64_t discoveryFullInvMultiple = 5;
  int64_t policyESReadInvFrequency = 2;      // minutes
  int64_t policyESReadFullInvFrequency = 10;

  // Operation values; never persisted.
  std::atomic<bool> heModulesPresent{false};
  std::atomic<bool> computeDeviceProcessing{false};
  std::atomic<bool> fwActivateStart{false};
  std::atomic<int64_t> jobTestJobPC{0};
};

// ---------------------------------------------------------------------------
// Operations

// Moves the blades' scratch directory (and the firmware upload file with it).
void UpdateSaranthTmpDir(const std::string& dir);

// The current time in UTC: "05-Mar-2024 14:07:09 UTC".
std::string GetTimestamp();
// Formats a given time (seconds since the epoch) the same way.
std::string FormatTimestamp(int64_t unixSeconds);

// A new random identifier, 8-4-4-4-12 lower-case hex digits, from the
// operating system's cryptographic random source. A failure of the source is
// an error and no identifier.
std::pair<std::string, Error> UUIDGenerator();

inline constexpr const char* CustomerFwVersionFile = "/etc/customer_facing_version";
// The trimmed content of the customer-facing version file; absent when it is
// missing (nothing logged) or cannot be read (logged).
std::optional<std::string> CustomerFwVersion(const std::string& path = CustomerFwVersionFile);

// Whether a request URI is a collection-level query form (it holds a
// collection name of ResourceQueryMap and its keyword, in any letter case).
bool collectionQueryRequestCheck(const std::string& uri);

// A copy of the host addresses taken under the read lock.
std::vector<std::string> HostIPCopy();

// True on the storage blade only.
bool SupportsNetworkdInterfaceAlias();

std::string GetInventoryFilePathForGroupOperation(const std::string& groupID);

std::string GenerateStatusMessage(const std::string& status, const std::string& resource, const std::string& message,
                                  int64_t statusCode, int64_t errorCode, int64_t percentComplete);

}  // namespace veltrane::global

JSON_FIELD_TYPE(std::shared_ptr<veltrane::global::SystemType>);
