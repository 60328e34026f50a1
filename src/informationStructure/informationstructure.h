// The API information resource: what this service is (name, version,
// doorbell URI) and the API settings in force (ports, authentication type,
// client filter, log level, request limit, timeout multiplier, directory
// settings and, on the access server, discovery and orchestration). The
// document is built afresh for every request from the settings' owners;
// informationstructure.json keeps the settings an accepted PUT stored.
//
//   auto doc = informationStructure::New(r, std::nullopt);        // own URL as Self
//   auto inQuery = informationStructure::New(r, "Query");          // ".../Query/InformationStructure/"
//   informationStructure::RegisterRoutes("Query");                 // "/Query/InformationStructure/"
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "component/base/call.h"
#include "global/settings.h"
#include "libs/schema/methods.h"
#include "libs/schema/schema.h"
#include "platform/http/http.h"
#include "platform/json/record.h"

namespace veltrane::informationStructure {

// ---------------------------------------------------------------------------
// Package settings

// The API version of the build (see version.h for the build setting).
extern const std::string APIVersionText;
// The resource name of the usage text's method descriptions.
inline constexpr std::string_view ResourceInstance = "Query/InformationStructure";
inline constexpr std::string_view OwningOrganizationText = "Veltrane Systems Engineering";

// Set once by start-up before the servers start.
void DoInit(std::optional<std::string> gitCommit, double timeoutMultiplier);
std::optional<std::string> GitCommit();
double TimeoutMultiplier();

// Serialises the changes of the resource and the reads of its file.
extern std::mutex istructMutex;

// ---------------------------------------------------------------------------
// Records

using AuthenticationTypeN = int64_t;
inline constexpr AuthenticationTypeN AuthenticationTypeBasic = 0;
inline constexpr AuthenticationTypeN AuthenticationTypeDigest = 1;
inline constexpr AuthenticationTypeN AuthenticationTypeJWT = 2;
inline constexpr AuthenticationTypeN AuthenticationTypeInvalid = 3;
extern const std::map<int64_t, std::string> AuthenticationTypeMap;

struct AuthenticationType {
  schema::SchemaPtr Schema;
  SCHEMA_DOC(ID, std::optional<AuthenticationTypeN>);
  SCHEMA_DOC(Name, std::optional<std::string>);
  // The documentation enumerates the types.
  void Documented();
  static constexpr auto JSONFields() {
    using R = AuthenticationType;
    return json::Describe(json::Own("Authentication type", "Authentication type"), JSON_EMBED(R, Schema),
                          JSON_DOC(R, ID, "Authentication type numeric value.", "ID", json::Optional | json::Writable),
                          JSON_DOC(R, Name, "Authentication type description.", "Name", json::Optional));
  }
  JSON_RECORD(AuthenticationType);
};

using NetmaskList = std::vector<std::shared_ptr<global::NetMaskInfo>>;

struct Discovery {
  schema::SchemaPtr Schema;
  SCHEMA_DOC(DiscoveryTimeout, std::optional<uint64_t>);
  SCHEMA_DOC(QueryTimeout, std::optional<uint64_t>);
  SCHEMA_DOC(Threads, std::optional<uint64_t>);
  // Written whenever the record is: null without a list, [] for an empty one.
  std::optional<NetmaskList> Netmasks;
  SCHEMA_DOC(DiscoveryInvFrequency, std::optional<int64_t>);
  SCHEMA_DOC(DiscoveryFullInvMultiple, std::optional<int64_t>);
  SCHEMA_DOC(PolicyESReadInvFrequency, std::optional<int64_t>);
  SCHEMA_DOC(PolicyESReadFullInvFrequency, std::optional<int64_t>);
  // Without a search engine the intervals are not documented.
  void Documented();
  static constexpr auto JSONFields() {
    using R = Discovery;
    using json::Optional;
    using json::Writable;
    return json::Describe(
        json::Own("Discovery", "Discovery"), JSON_EMBED(R, Schema),
        JSON_DOC(R, DiscoveryTimeout, "Timeout for system discovery.", "DiscoveryTimeout", Optional | Writable),
        JSON_DOC(R, QueryTimeout, "Timeout for system query.", "QueryTimeout", Optional | Writable),
        JSON_DOC(R, Threads, "Threads used for system discovery.", "Threads", Optional | Writable),
        JSON_FIELD(R, Netmasks),
        JSON_DOC(R, DiscoveryInvFrequency, "Discovery interval for Inventory System Query data.",
                 "DiscoveryInvFrequency", Optional | Writable),
        JSON_DOC(R, DiscoveryFullInvMultiple, "Number of discovery cycles per Full Inventory cycle.",
                 "DiscoveryFullInvFrequency", Optional | Writable),
        JSON_DOC(R, PolicyESReadInvFrequency, "Read interval minutes for Inventory data.", "PolicyESReadInvFrequency",
                 Optional | Writable),
        JSON_DOC(R, PolicyESReadFullInvFrequency, "Read interval minutes for Full Inventory data.",
                 "PolicyESReadFullInvFrequency", Optional | Writable));
  }
  JSON_RECORD(Discovery);
};

struct ApplicationsInstalled {
  schema::SchemaPtr Schema;
  SCHEMA_DOC(Ansible, std::optional<bool>);
  SCHEMA_DOC(Python3, std::optional<bool>);
  SCHEMA_DOC(TMQModuleInfo, std::optional<bool>);
  SCHEMA_DOC(TMQModuleCommand, std::optional<bool>);
  SCHEMA_DOC(Nslookup, std::optional<bool>);
  static constexpr auto JSONFields() {
    using R = ApplicationsInstalled;
    using json::Optional;
    return json::Describe(
        json::Own("ApplicationsInstalled", "ApplicationsInstalled"), JSON_EMBED(R, Schema),
        JSON_DOC(R, Ansible, "Reports that the Ansible Control Node is installed", "Ansible Control Node", Optional),
        JSON_DOC(R, Python3, "Reports that Python3 is installed", "Python3", Optional),
        JSON_DOC(R, TMQModuleInfo, "Reports that TMQ Ansible Info Module is installed", "TMQ Module Info", Optional),
        JSON_DOC(R, TMQModuleCommand, "Reports that TMQ Ansible Command Module is installed", "TMQ Module Command",
                 Optional),
        JSON_DOC(R, Nslookup, "Reports that nslookup is installed", "nslookup", Optional));
  }
  JSON_RECORD(ApplicationsInstalled);
};

struct Orchestration {
  schema::SchemaPtr Schema;
  SCHEMA_DOC(Enabled, std::optional<bool>);
  std::shared_ptr<informationStructure::ApplicationsInstalled> ApplicationsInstalled;
  static constexpr auto JSONFields() {
    using R = Orchestration;
    return json::Describe(json::Own("Orchestration", "Orchestration"), JSON_EMBED(R, Schema),
                          JSON_DOC(R, Enabled, "Reports overall Orchestration capability is enabled and available.",
                                   "Enabled", json::Optional),
                          JSON_FIELD(R, ApplicationsInstalled, json::Optional));
  }
  JSON_RECORD(Orchestration);
};

struct InformationStructure : schema::OptionsDocumentation {
  schema::SchemaPtr Schema;
  std::shared_ptr<schema::HTTPInformationSchema> HTTPInformationSchema;
  SCHEMA_DOC(Self, std::optional<std::string>);
  std::shared_ptr<informationStructure::AuthenticationType> AuthenticationType;
  SCHEMA_DOC(ClientFilter, std::optional<std::string>);
  SCHEMA_DOC(GitCommit, std::optional<std::string>);
  SCHEMA_DOC(HTTPPort, std::optional<int64_t>);
  SCHEMA_DOC(HTTPSPort, std::optional<int64_t>);
  SCHEMA_DOC(LogLevel, std::optional<std::string>);
  SCHEMA_DOC(MaximumThreads, std::optional<uint64_t>);
  SCHEMA_DOC(Name, std::optional<std::string>);
  SCHEMA_DOC(OwningOrganization, std::optional<std::string>);
  SCHEMA_DOC(Status, std::optional<std::string>);
  SCHEMA_DOC(StructureDescription, std::optional<std::string>);
  SCHEMA_DOC(URI, std::optional<std::string>);
  SCHEMA_DOC(TimeoutMultiplier, std::optional<double>);
  std::shared_ptr<informationStructure::Discovery> Discovery;
  std::shared_ptr<informationStructure::Orchestration> Orchestration;
  SCHEMA_DOC(Version, std::optional<std::string>);
  std::shared_ptr<global::LDAPService> LDAPSettings;
  SCHEMA_DOC(RestartAPI, std::optional<bool>);

  // The usage text of OPTIONS with "Documentation: Info".
  std::string Info() override;
  // Reduces the document to its links, in place.
  void LinksOnly();

  // The document answers for an enclosure proxied over Redfish: it has none
  // of this host's settings, and its usage text names the storage tree.
  // Not published.
  bool proxied = false;

  // RestartAPI is documented as write-only except on the access server
  // and the enclosure proxy.
  void Documented();
  static constexpr auto JSONFields() {
    using R = InformationStructure;
    using json::Optional;
    using json::Writable;
    return json::Describe(
        json::Own("Information about the system running Veltrane API.", "InformationStructure"), JSON_EMBED(R, Schema),
        JSON_NEVER(R, HTTPInformationSchema),
        JSON_DOC(R, Self,
                 "Self link to System Query. Model correspondence:{ IETF | RFC3986 | URI, IETF | RFC5988 | Web "
                 "Linking }",
                 "Self", Optional),
        JSON_FIELD(R, AuthenticationType, Optional),
        JSON_DOC(R, ClientFilter,
                 "REGEXP specifying allowed clients; all other clients will be rejected as unathenticated.",
                 "Client filter REGEXP.", Optional | Writable),
        JSON_DOC(R, GitCommit, "Git commit", "Git commit.", Optional),
        JSON_DOC(R, HTTPPort, "HTTP port; nil to disable port.", "HTTP port.", Optional | Writable),
        JSON_DOC(R, HTTPSPort, "HTTPs port; nil to disable port.", "HTTPs port.", Optional | Writable),
        JSON_DOC(R, LogLevel, "Log level.", "Log level.", Optional | Writable),
        JSON_DOC(R, MaximumThreads,
                 "Maximum concurrent threads; if additional calls are made to the API, callers will receive a 429 "
                 "(too many requests) HTTP status.",
                 "Maximum concurrent threads.", Optional | Writable),
        JSON_DOC(R, Name,
                 "The application name of this API. Model correspondence:{ DMTF | CIM v2.50 | "
                 "Interop.SchemaInformationStructure.Name }",
                 "Name", Optional),
        JSON_DOC(R, OwningOrganization,
                 "The owning organization of this version of API. Model correspondence:{ DMTF | CIM v2.50 | "
                 "Interop.SchemaInformationStructure.owningOrganization }",
                 "owningOrganization", Optional),
        JSON_DOC(R, Status,
                 "The current status of the API. Model correspondence:{ DMTF | CIM v2.50 | "
                 "Interop.SchemaInformationStructure.Status }",
                 "Status", Optional),
        JSON_DOC(R, StructureDescription,
                 "The description of this API. Model correspondence:{ DMTF | CIM v2.50 | "
                 "Interop.SchemaInformationStructure.Description }",
                 "Description", Optional),
        JSON_DOC(R, URI,
                 "The Doorbell URI for resource discovery and hierarchical navigation. Model correspondence:{ DMTF | "
                 "CIM v2.50 | Interop.SchemaInformationStructure.URI }",
                 "URI", Optional),
        JSON_DOC(R, TimeoutMultiplier,
                 "Multiplier applied to all timeoutes; API restart required for change to take affect. Use to "
                 "increase timeout on slow systems/emulators, or reduce timeouts for fast systems or testing.",
                 "TimeoutMultiplier.", Optional | Writable),
        JSON_FIELD(R, Discovery, Optional), JSON_FIELD(R, Orchestration, Optional),
        JSON_DOC(R, Version,
                 "The version of the API. Format is Major.Minor.Update. Model correspondence:{ DMTF | CIM v2.50 | "
                 "Interop.SchemaInformationStructure.Version }",
                 "Version", Optional),
        JSON_FIELD(R, LDAPSettings, Optional),
        JSON_DOC(R, RestartAPI, "Restart API", "Restart API.", Optional | Writable), JSON_INTERNAL(R, proxied));
  }
  JSON_RECORD(InformationStructure);
};

// ---------------------------------------------------------------------------
// Building

// A new document for request `r`. Self is the request's own URL, or with a
// relative URI the base URL joined with it and "InformationStructure".
// Without `withDiscovery` the discovery record is left out (the /Query/
// document never shows it) and the stored settings are not read.
std::shared_ptr<InformationStructure> New(http::Request& r, std::optional<std::string_view> relativeURI,
                                          bool withDiscovery = true);

std::shared_ptr<AuthenticationType> NewAuthenticationType();
// Reads informationstructure.json (under istructMutex) for the discovery
// timeouts, threads, ranges and, with a search engine, the frequencies.
std::shared_ptr<Discovery> NewDiscovery();
std::shared_ptr<Orchestration> NewOrchestration();
// A copy of the directory settings in force.
std::shared_ptr<global::LDAPService> NewLDAPService();
std::vector<std::shared_ptr<global::LDAPGroupsAndRoles>> NewLDAPGroupsAndRoles(
    const std::vector<std::shared_ptr<global::LDAPGroupsAndRoles>>& groups);

// The method information; without PUT for a request that addresses a
// proxied Redfish device.
std::shared_ptr<schema::HTTPInformationSchema> collectionHTTPInformationSchema(http::Request& r);

// The data form of a document (schema parts removed, the discovery ranges'
// included), in place.
void DataOnly(InformationStructure& doc);

// Directory role table.
using ldapRoleType = int64_t;
inline constexpr ldapRoleType LdapRoleAdmin = 0;
inline constexpr ldapRoleType LdapRoleReadOnly = 1;
extern const std::map<int64_t, std::string> ldapRoleMap;
bool IsValid(ldapRoleType role);

// ---------------------------------------------------------------------------
// Serving

// Registers JoinURIs(relativeURI, "InformationStructure") behind the
// request gate (administrators may PUT; everyone signed in may read).
void RegisterRoutes(std::string_view relativeURI);
// The handler of that route (a device's row registers it under the device).
http::Handler RouteHandler();

// Serves one request that passed the gate on its call (the proxied
// enclosure's tree hands on the OPTIONS of its information resource).
void InformationStructureHandlerFunc(component::base::Call& c);

// Bounds of the stored request limit (0 counts as 1) and of the timeout
// multiplier (above 0): a PUT beyond them is refused, a stored value beyond
// them is ignored at start-up.
inline constexpr uint64_t kMaxThreadsLimit = 1000;
// The most workers a discovery run may use (Discovery.Threads).
inline constexpr uint64_t kMaxDiscoveryThreads = 256;
inline constexpr double kMaxTimeoutMultiplier = 100;
// Bounds of the discovery periods, in minutes: the discovery interval, the
// span between full inventories (interval times multiple) and the policy
// engine's read intervals. A PUT beyond them is refused; a stored value
// beyond them is held to them at start-up.
inline constexpr int64_t kMinDiscoveryInvFrequency = 2;
inline constexpr int64_t kMaxDiscoveryInvFrequency = 10;
inline constexpr int64_t kMinFullInvMinutes = 10;
inline constexpr int64_t kMaxFullInvMinutes = 1440;
inline constexpr int64_t kMinPolicyESReadFrequency = 1;
// A stored value held to those bounds: the discovery interval, the multiple
// with the interval in force (compared without the product, which a huge
// multiple would overflow), a policy read interval.
inline int64_t BoundedInvFrequency(int64_t v) {
  return std::clamp(v, kMinDiscoveryInvFrequency, kMaxDiscoveryInvFrequency);
}
inline int64_t BoundedFullInvMultiple(int64_t multiple, int64_t frequency) {
  frequency = std::max<int64_t>(frequency, 1);
  return std::clamp(multiple, (kMinFullInvMinutes + frequency - 1) / frequency, kMaxFullInvMinutes / frequency);
}
inline int64_t BoundedPolicyESRead(int64_t v) { return std::max(v, kMinPolicyESReadFrequency); }

// Checks a timeout multiplier: an error unless it is above 0. Changes nothing.
Error SetTimeoutMultiplierViaAPI(http::ResponseWriter& w, const http::Request& r, double multiplier);

// What a PUT does later, beside the request: after `delay`, restart the
// servers or end the process. Tests replace them.
struct DelayedEffects {
  std::chrono::milliseconds delay{5000};
  std::function<void()> restartServers;  // empty: global::RestartServers
  std::function<void(int)> exitProcess;  // empty: end the process with the code
};
void SetDelayedEffects(DelayedEffects e);

}  // namespace veltrane::informationStructure

JSON_FIELD_TYPE(std::shared_ptr<veltrane::informationStructure::InformationStructure>);
