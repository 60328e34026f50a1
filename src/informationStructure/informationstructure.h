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
  static constexpr auto JSONFields() {
    using R = AuthenticationType;
    return json::Describe(JSON_EMBED(R, Schema), JSON_DOC(R, ID, json::Optional), JSON_DOC(R, Name, json::Optional));
  }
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
  static constexpr auto JSONFields() {
    using R = Discovery;
    using json::Optional;
    return json::Describe(JSON_EMBED(R, Schema), JSON_DOC(R, DiscoveryTimeout, Optional),
                          JSON_DOC(R, QueryTimeout, Optional), JSON_DOC(R, Threads, Optional),
                          JSON_FIELD(R, Netmasks), JSON_DOC(R, DiscoveryInvFrequency, Optional),
                          JSON_DOC(R, DiscoveryFullInvMultiple, Optional),
                          JSON_DOC(R, PolicyESReadInvFrequency, Optional),
                          JSON_DOC(R, PolicyESReadFullInvFrequency, Optional));
  }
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
    return json::Describe(JSON_EMBED(R, Schema), JSON_DOC(R, Ansible, Optional), JSON_DOC(R, Python3, Optional),
                          JSON_DOC(R, TMQModuleInfo, Optional), JSON_DOC(R, TMQModuleCommand, Optional),
                          JSON_DOC(R, Nslookup, Optional));
  }
};

struct Orchestration {
  schema::SchemaPtr Schema;
  SCHEMA_DOC(Enabled, std::optional<bool>);
  std::shared_ptr<informationStructure::ApplicationsInstalled> ApplicationsInstalled;
  static constexpr auto JSONFields() {
    using R = Orchestration;
    return json::Describe(JSON_EMBED(R, Schema), JSON_DOC(R, Enabled, json::Optional),
                          JSON_FIELD(R, ApplicationsInstalled, json::Optional));
  }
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

  // The request the document was built for (for the usage text's device
  // word); not published.
  bool redfishDevice = false;

  static constexpr auto JSONFields() {
    using R = InformationStructure;
    using json::Optional;
    return json::Describe(
        JSON_EMBED(R, Schema), JSON_NEVER(R, HTTPInformationSchema), JSON_DOC(R, Self, Optional),
        JSON_FIELD(R, AuthenticationType, Optional), JSON_DOC(R, ClientFilter, Optional),
        JSON_DOC(R, GitCommit, Optional), JSON_DOC(R, HTTPPort, Optional), JSON_DOC(R, HTTPSPort, Optional),
        JSON_DOC(R, LogLevel, Optional), JSON_DOC(R, MaximumThreads, Optional), JSON_DOC(R, Name, Optional),
        JSON_DOC(R, OwningOrganization, Optional), JSON_DOC(R, Status, Optional),
        JSON_DOC(R, StructureDescription, Optional), JSON_DOC(R, URI, Optional),
        JSON_DOC(R, TimeoutMultiplier, Optional), JSON_FIELD(R, Discovery, Optional),
        JSON_FIELD(R, Orchestration, Optional), JSON_DOC(R, Version, Optional),
        JSON_FIELD(R, LDAPSettings, Optional), JSON_DOC(R, RestartAPI, Optional));
  }
};

// ---------------------------------------------------------------------------
// Building

// A new document for request `r`. Self is the request's own URL, or with a
// relative URI the base URL joined with it and "InformationStructure".
std::shared_ptr<InformationStructure> New(http::Request& r, std::optional<std::string_view> relativeURI);

std::shared_ptr<AuthenticationType> NewAuthenticationType(bool readOnly);
// Reads informationstructure.json (under istructMutex) for the discovery
// timeouts, threads, ranges and, with a search engine, the frequencies.
std::shared_ptr<Discovery> NewDiscovery();
std::shared_ptr<Orchestration> NewOrchestration(bool readOnly);
// A copy of the directory settings in force, with documentation.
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

// Serves one request that passed the gate (the storage tree hands on the
// OPTIONS of a proxied device's information resource); `user` is the
// signed-in user.
void InformationStructureHandlerFunc(http::ResponseWriter& w, http::Request& r, const std::string& user = {});

// Bounds of the stored request limit (0 counts as 1) and of the timeout
// multiplier (above 0): a PUT beyond them is refused, a stored value beyond
// them is ignored at start-up.
inline constexpr uint64_t kMaxThreadsLimit = 1000;
inline constexpr double kMaxTimeoutMultiplier = 100;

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
