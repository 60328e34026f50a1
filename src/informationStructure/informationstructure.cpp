/*
 * Builds the API information document for one request and trims it to the form asked for. New
 * starts from an empty document, copies in the current settings and attaches the records made by
 * the other New functions, with orchestration and discovery only on the management device type.
 * The Documented methods then adjust the schema entries, while DataOnly and LinksOnly cut a
 * finished document down in place. Settings are mostly copied under a shared hold of the settings
 * lock, and the stored file is read under istructMutex. DoInit has to run before requests arrive,
 * because what it sets is read without a lock.
 */
#include "informationStructure/informationstructure.h"
#include "global/context.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>

#include "global/devicetype.h"
#include "global/escredentials.h"
#include "global/paths.h"
#include "global/servers.h"
#include "libs/auth/gate.h"
#include "informationStructure/version.h"
#include "libs/goutil/goutil.h"
#include "libs/logx/log.h"
#include "component/base/call.h"
#include "libs/netx/httpx/uri.h"
#include "libs/schema/passes.h"
#include "platform/file/file.h"
#include "platform/fmt/fmt.h"

namespace veltrane::informationStructure {

const std::string APIVersionText = APIVersion;
std::mutex istructMutex;

namespace {

constexpr std::string_view kStructureDescription =
    "REST-based API for Device Management. Use HTTP OPTIONS with header {\"Documentation\": \"Schema\"} to get "
    "resource schema information based on URI. Use HTTP OPTIONS with header {\"Documentation\": \"Info\"} to get "
    "general information based on URI. ";

// What DoInit gave the package: set before the servers start, only read
// afterwards.
struct Package {
  // Unset when the build gave no commit or an empty one, and the document's GitCommit is then
  // unset too.
  std::optional<std::string> gitCommit;
  double timeoutMultiplier = 1.0;
};
Package pkg;

std::vector<schema::EnumValue> ToEnum(const std::vector<int64_t>& v) {
  return {v.begin(), v.end()};
}
std::vector<schema::EnumValue> ToEnum(const std::vector<std::string>& v) {
  return {v.begin(), v.end()};
}

struct AuthEnums {
  std::vector<schema::EnumValue> ids;
  std::vector<schema::EnumValue> names;
};
// Built on the first call and kept from then on. Waiting for that call matters:
// AuthenticationTypeMap is a namespace-scope object defined further down, so a namespace-scope
// table here would be initialised before the map it reads.
const AuthEnums& AuthenticationTypeEnums() {
  static const AuthEnums e = [] {
    auto [ids, names] = goutil::EnumsFromMapIntString(AuthenticationTypeMap);
    return AuthEnums{ToEnum(ids), ToEnum(names)};
  }();
  return e;
}

bool SearchEngineConfigured() { return global::Elastic != nullptr; }

// The stored document as far as NewDiscovery reads it.
struct StoredDiscovery {
  // Stays null when the stored JSON has no Discovery member; NewDiscovery then keeps its defaults.
  std::shared_ptr<informationStructure::Discovery> Discovery;
  static constexpr auto JSONFields() { return json::Describe(JSON_FIELD(StoredDiscovery, Discovery)); }
};

}  // namespace

// AuthenticationTypeInvalid (3) has no entry, so the documented enumeration does not offer it and
// a lookup with at() would throw for it.
const std::map<int64_t, std::string> AuthenticationTypeMap = {
    {AuthenticationTypeBasic, "Basic"}, {AuthenticationTypeDigest, "Digest"}, {AuthenticationTypeJWT, "JWT"}};

const std::map<int64_t, std::string> ldapRoleMap = {{LdapRoleAdmin, "Admin"}, {LdapRoleReadOnly, "ReadOnly"}};

// Only the table's keys pass: 0 and 1 are valid, while -1 or 2 is not.
bool IsValid(ldapRoleType role) { return ldapRoleMap.contains(role); }

void DoInit(std::optional<std::string> commit, double multiplier) {
  // An empty commit is turned into no value, so readers need to test for presence only.
  if (commit && commit->empty()) commit.reset();
  pkg.gitCommit = std::move(commit);
  pkg.timeoutMultiplier = multiplier;
}
std::optional<std::string> GitCommit() { return pkg.gitCommit; }
double TimeoutMultiplier() { return pkg.timeoutMultiplier; }

std::shared_ptr<AuthenticationType> NewAuthenticationType() {
  auto a = std::make_shared<AuthenticationType>();
  int inForce = auth::AuthenticationType();
  // Whatever is neither Digest nor JWT is reported as Basic, so a gate value of 3 gives ID 0 and
  // Name "Basic". This also keeps the id within the map's keys, which the at() below relies on.
  AuthenticationTypeN id = inForce == AuthenticationTypeDigest ? AuthenticationTypeDigest
                           : inForce == AuthenticationTypeJWT  ? AuthenticationTypeJWT
                                                               : AuthenticationTypeBasic;
  a->ID = id;
  a->Name = AuthenticationTypeMap.at(id);
  return a;
}

// Both schema pointers are dereferenced without a test, so the schema entries must exist before
// this is called.
void AuthenticationType::Documented() {
  IDSchema->SchemaEnum = AuthenticationTypeEnums().ids;
  NameSchema->SchemaEnum = AuthenticationTypeEnums().names;
}

// There are three outcomes. If the file can't be read, the ranges are an empty list and the
// frequencies are those in force. If its JSON is invalid, only the three HTTP defaults are set,
// and ranges and frequencies stay unset. If it parses, stored values replace the defaults one by
// one.
std::shared_ptr<Discovery> NewDiscovery() {
  auto d = std::make_shared<Discovery>();
  const bool es = SearchEngineConfigured();
  std::string text;
  Error readErr;
  {
    // Held only while the file is copied into text; parsing works on that private copy. The mutex
    // is not recursive, so a caller that already holds it must not call this function, nor New
    // with discovery on the management device type.
    std::lock_guard lock(istructMutex);
    readErr = file::ReadRegular(global::Ctx().paths.informationStructure, file::kStoredDocumentLimit, text);
  }
  d->DiscoveryTimeout = global::HTTPDiscoveryTimeoutSeconds;
  d->QueryTimeout = global::HTTPQueryTimeoutSeconds;
  d->Threads = global::HTTPThreads;
  if (readErr) {
    // An engaged but empty list is written as [], where an unset one would be written as null.
    d->Netmasks.emplace();
    if (es) {
      std::shared_lock lock(global::Ctx().settings.lock);
      d->DiscoveryInvFrequency = global::Ctx().settings.discoveryInvFrequency;
      d->DiscoveryFullInvMultiple = global::Ctx().settings.discoveryFullInvMultiple;
      d->PolicyESReadInvFrequency = global::Ctx().settings.policyESReadInvFrequency;
      d->PolicyESReadFullInvFrequency = global::Ctx().settings.policyESReadFullInvFrequency;
    }
  } else {
    StoredDiscovery stored;
    if (Error err = json::Unmarshal(text, stored)) {
      // Named and told by line and column, never quoted.
      logx::Warning.Printf("Error calling Unmarshal (invalid JSON) on body for InformationStructure:%s: %v",
                           global::Ctx().paths.informationStructure, err);
    } else {
      logx::Debug.Print("Discovery default values overidden by InformationStructure file");
      if (const auto& f = stored.Discovery) {
        // The test is for presence, not for a nonzero value: a stored 0 replaces the default as
        // well.
        if (f->DiscoveryTimeout) d->DiscoveryTimeout = f->DiscoveryTimeout;
        if (f->QueryTimeout) d->QueryTimeout = f->QueryTimeout;
        if (f->Threads) d->Threads = f->Threads;
        if (f->Netmasks) {
          d->Netmasks.emplace();
          for (const auto& n : *f->Netmasks) {
            if (!n) continue;
            // A fresh object takes over just the range and its switch, so nothing else in the
            // parsed entry reaches the document. Null entries were skipped above, so the list
            // holds no null pointers.
            auto copy = std::make_shared<global::NetMaskInfo>();
            copy->Netmask = n->Netmask;
            copy->Enabled = n->Enabled;
            d->Netmasks->push_back(std::move(copy));
          }
        }
        if (es) {
          // The stored periods as start-up takes them: held to their bounds.
          d->DiscoveryInvFrequency = f->DiscoveryInvFrequency;
          // Held to 2 through 10 minutes: a stored 1 becomes 2 and a stored 60 becomes 10. An
          // absent interval stays absent and is not filled from the settings.
          if (d->DiscoveryInvFrequency) d->DiscoveryInvFrequency = BoundedInvFrequency(*d->DiscoveryInvFrequency);
          if (f->DiscoveryFullInvMultiple) {
            int64_t frequency;
            if (d->DiscoveryInvFrequency) {
              frequency = *d->DiscoveryInvFrequency;
            } else {
              // The interval in force is borrowed only to work out the bounds of the multiple; it
              // is not put in the document.
              std::shared_lock lock(global::Ctx().settings.lock);
              frequency = global::Ctx().settings.discoveryInvFrequency;
            }
            // The limits depend on the interval, so it has to be settled first. With an interval
            // of 3 the lowest multiple is (10 + 3 - 1) / 3 = 4 and the highest is 1440 / 3 = 480,
            // so a stored 1 becomes 4 and a stored 1000 becomes 480.
            d->DiscoveryFullInvMultiple = BoundedFullInvMultiple(*f->DiscoveryFullInvMultiple, frequency);
          }
          // These two periods have a lower bound only: 0 becomes 1, and a large value is kept.
          if (f->PolicyESReadInvFrequency) d->PolicyESReadInvFrequency = BoundedPolicyESRead(*f->PolicyESReadInvFrequency);
          if (f->PolicyESReadFullInvFrequency)
            d->PolicyESReadFullInvFrequency = BoundedPolicyESRead(*f->PolicyESReadFullInvFrequency);
        }
      }
    }
  }
  return d;
}

void Discovery::Documented() {
  // The same test decides in NewDiscovery whether the four values are filled in; keep the two in
  // step, or the schema and the data will disagree.
  if (SearchEngineConfigured()) return;
  DiscoveryInvFrequencySchema.reset();
  DiscoveryFullInvMultipleSchema.reset();
  PolicyESReadInvFrequencySchema.reset();
  PolicyESReadFullInvFrequencySchema.reset();
}

std::shared_ptr<Orchestration> NewOrchestration() {
  auto o = std::make_shared<Orchestration>();
  auto a = std::make_shared<ApplicationsInstalled>();
  a->Ansible = global::Ctx().settings.ansibleControlNodeInstalled;
  a->Python3 = global::Ctx().settings.python3Installed;
  a->TMQModuleInfo = global::Ctx().settings.ansibleTMQInfoModuleInstalled;
  a->TMQModuleCommand = global::Ctx().settings.ansibleTMQCommandModuleInstalled;
  a->Nslookup = global::Ctx().settings.nslookupInstalled;
  // One missing application is enough to make this false. The flags are read through a, so this
  // must come before the move below.
  o->Enabled = *a->Ansible && *a->Python3 && *a->TMQModuleInfo && *a->TMQModuleCommand && *a->Nslookup;
  o->ApplicationsInstalled = std::move(a);
  return o;
}

// Makes a deep copy, roles included, so that changing or trimming the document does not touch the
// settings' own objects. Null groups are dropped, and a group without a role keeps a null role. No
// lock is taken here: a caller passing the live settings must hold their lock, as NewLDAPService
// does.
std::vector<std::shared_ptr<global::LDAPGroupsAndRoles>> NewLDAPGroupsAndRoles(
    const std::vector<std::shared_ptr<global::LDAPGroupsAndRoles>>& groups) {
  std::vector<std::shared_ptr<global::LDAPGroupsAndRoles>> out;
  out.reserve(groups.size());
  for (const auto& g : groups) {
    if (!g) continue;
    auto n = std::make_shared<global::LDAPGroupsAndRoles>();
    n->Name = g->Name;
    if (g->Role) {
      auto role = std::make_shared<global::LDAPRole>();
      role->ID = g->Role->ID;
      role->Name = g->Role->Name;
      n->Role = std::move(role);
    }
    out.push_back(std::move(n));
  }
  return out;
}

std::shared_ptr<global::LDAPService> NewLDAPService() {
  auto l = std::make_shared<global::LDAPService>();
  {
    // Held across the group copy too, since that walks the live list. Only the four members
    // assigned here are carried over.
    std::shared_lock lock(global::Ctx().settings.lock);
    l->Enabled = global::Ctx().settings.ldap.Enabled;
    l->Server = global::Ctx().settings.ldap.Server;
    l->DomainName = global::Ctx().settings.ldap.DomainName;
    l->Groups = NewLDAPGroupsAndRoles(global::Ctx().settings.ldap.Groups);
  }
  return l;
}

// Both variants are built on the first call and then shared by all requests, so the returned
// object must not be changed through one document. They differ only in the last list of status
// codes, the one for PUT: a proxied device gets just 403, 405 and 429.
std::shared_ptr<schema::HTTPInformationSchema> collectionHTTPInformationSchema(http::Request& r) {
  static const auto proxied = schema::NewHTTPInformationSchema(
      {403, 405, 429}, {}, {200, 304, 401, 403, 404, 429}, {}, {200, 401, 403, 404, 429}, {}, {200, 403, 404, 429}, {},
      {403, 405, 429}, {}, {403, 405, 429}, {});
  static const auto own = schema::NewHTTPInformationSchema(
      {403, 405, 429}, {}, {200, 304, 401, 403, 404, 429}, {}, {200, 401, 403, 404, 429}, {}, {200, 403, 404, 429}, {},
      {403, 405, 429}, {}, {200, 202, 301, 400, 401, 403, 412, 428, 429, 500}, {});
  return component::base::FactsOf(r).proxied ? proxied : own;
}

std::shared_ptr<InformationStructure> New(http::Request& r, std::optional<std::string_view> relativeURI,
                                          bool withDiscovery) {
  auto d = std::make_shared<InformationStructure>();
  // Kept in the document because Documented and Info are called without the request and still need
  // to know.
  d->proxied = component::base::FactsOf(r).proxied;
  // Only the management device type shows discovery and orchestration; the
  // others are spared reading the stored settings.
  if (global::DeviceType == global::DeviceTIRNN) {
    d->Orchestration = NewOrchestration();
    if (withDiscovery) d->Discovery = NewDiscovery();
  }

  d->Name = std::string(kAPIName);
  d->StructureDescription = std::string(kStructureDescription);
  d->OwningOrganization = std::string(OwningOrganizationText);
  d->Status = "Released";
  d->URI = netx::httpx::JoinURIs({"Query"});
  d->Version = APIVersionText;
  d->ClientFilter = auth::ClientFilter();
  d->LogLevel = logx::GetLogLevel();
  if (auto m = auth::MaxThreads()) d->MaximumThreads = *m;
  {
    // The block ends before NewLDAPService is called, because that function takes the same lock
    // and one thread must not lock a shared mutex it already holds. A port that is not configured
    // leaves its field unset.
    std::shared_lock lock(global::Ctx().settings.lock);
    if (global::Ctx().servers.httpPort) d->HTTPPort = *global::Ctx().servers.httpPort;
    if (global::Ctx().servers.httpsPort) d->HTTPSPort = *global::Ctx().servers.httpsPort;
  }
  d->GitCommit = pkg.gitCommit;
  d->TimeoutMultiplier = pkg.timeoutMultiplier;
  d->LDAPSettings = NewLDAPService();
  d->AuthenticationType = NewAuthenticationType();

  const std::string base = netx::httpx::ProtocolHostPort(r);
  if (relativeURI) {
    d->Self = netx::httpx::JoinURLAndURI(base, {*relativeURI, "InformationStructure"});
  } else {
    d->Self = netx::httpx::JoinURLAndURI(base, {r.path});
  }

  d->HTTPInformationSchema = collectionHTTPInformationSchema(r);
  return d;
}

// For a proxied device the early return is essential: RestartAPISchema has just been reset, and
// the lines after the block dereference it.
void InformationStructure::Documented() {
  if (proxied) {
    // A proxied device has none of these settings: not documented.
    MaximumThreadsSchema.reset();
    TimeoutMultiplierSchema.reset();
    LogLevelSchema.reset();
    ClientFilterSchema.reset();
    GitCommitSchema.reset();
    RestartAPISchema.reset();
    return;
  }
  RestartAPISchema->SchemaReadOnly.reset();
  const auto type = global::DeviceType;
  RestartAPISchema->SchemaWriteOnly = !(type == global::DeviceZantheProxyN || type == global::DeviceTIRNN);
}

void DataOnly(InformationStructure& doc) {
  // The ranges sit in an optional list, which the data pass does not enter.
  if (doc.Discovery && doc.Discovery->Netmasks) {
    // Discovery is null on other device types or when New was told to leave it out, and Netmasks
    // can be unset after an invalid file, hence the tests before this loop.
    for (auto& n : *doc.Discovery->Netmasks) schema::DataOrSchema(n, true);
  }
  schema::DataOrSchema(doc, true);
}

// Works from a fixed list: a member not named here keeps its value, as Self must. A new member
// that the links form should omit has to be added.
void InformationStructure::LinksOnly() {
  AuthenticationType.reset();
  HTTPPort.reset();
  HTTPSPort.reset();
  LogLevel.reset();
  MaximumThreads.reset();
  Name.reset();
  OwningOrganization.reset();
  Status.reset();
  StructureDescription.reset();
  URI.reset();
  TimeoutMultiplier.reset();
  Discovery.reset();
  Orchestration.reset();
  Version.reset();
  LDAPSettings.reset();
}

std::string InformationStructure::Info() {
  std::string word;
  switch (global::DeviceType) {
    case global::DeviceSaranthBMCBladeN: word = "Chassis"; break;
    case global::DeviceSaranthStorageBladeN: word = "Storage"; break;
    case global::DeviceNetworkN: word = "Network"; break;
    case global::DeviceMemoryN: word = "Memory"; break;
    // The proxied flag matters for this device type alone: the same host names the storage tree
    // for an enclosure it proxies and the compute tree for itself.
    case global::DeviceTIRNN: word = proxied ? "Storage" : "Compute"; break;
    default: word = "Compute"; break;
  }
  std::string out;
  out += "\nResource:    InformationStructure Resource\n";
  out += "URI:         /Query/InformationStructure/\n";
  out += "             /" + word + "/Devices/{DeviceID}/InformationStructure/\n";
  out += "Description: Information about the API such as its version, listening ports, maximum listening\n";
  out += "             threads, authentication type and logging level.\n";
  out += "Usage:       Use the HTTP methods listed below with the attributes shown in the schema.\n";
  out += "Purpose:     Read the API's identity and settings; administrators change the settings with PUT.\n";
  out += "             Where one instance of the service runs on a host and talks in-band to the instance on a\n";
  out += "             device that also has an out-of-band connection, both must use the same authentication\n";
  out += "             method and the same user accounts (an in-band request is authenticated by both).\n";
  out += "             ClientFilter and MaximumThreads apply in both: with 5 on the device and 1 on the host\n";
  out += "             instance, one request at a time passes through the host and up to 5 in all reach the\n";
  out += "             device; a client filter on the device must admit the host that runs the other instance.\n";
  out += "Examples:    curl -i -u admin:password -X GET http://192.0.2.10/Query/InformationStructure/\n";
  out += "             Response: 200 OK with ETag and JSON output\n";
  // The PUT example is left out wherever the storage tree was chosen, which covers the storage
  // blade as well as a proxied enclosure.
  if (word != "Storage") {
    out += "             curl -i -u admin:password -X PUT -H 'If-Match: <ETag>' -d '{\"LogLevel\":\"debug\"}'\n";
    out += "                  http://192.0.2.10/Query/InformationStructure/\n";
    out += "             Response: 200 OK\n";
  }
  return out;
}

// Each record that the header declares with JSON_RECORD has its definition here; a new record
// needs both.
JSON_RECORD_DEFINE(AuthenticationType)
JSON_RECORD_DEFINE(Discovery)
JSON_RECORD_DEFINE(ApplicationsInstalled)
JSON_RECORD_DEFINE(Orchestration)
JSON_RECORD_DEFINE(InformationStructure)

}  // namespace veltrane::informationStructure

// Stands outside the namespace, like its JSON_FIELD_TYPE counterpart in the header, and therefore
// spells out the full type name.
JSON_FIELD_TYPE_DEFINE(std::shared_ptr<veltrane::informationStructure::InformationStructure>)
