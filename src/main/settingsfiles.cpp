// The two settings documents start-up reads: the stored API settings
// (informationstructure.json), which override the command line (one line of
// the log names each flag replaced and the file), and the
// application settings (applicationsettings.json), which name the
// search-engine cluster.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "applicationSettings/applicationsettings.h"
#include "global/devicetype.h"
#include "global/escredentials.h"
#include "global/servers.h"
#include "global/context.h"
#include "global/settings.h"
#include "informationStructure/informationstructure.h"
#include "libs/es/es.h"
#include "libs/logx/exec.h"
#include "libs/logx/log.h"
#include "main/startup.h"
#include "platform/file/file.h"
#include "platform/fmt/fmt.h"
#include "platform/json/record.h"

namespace veltrane::main {

namespace {

// The members of the stored API settings that start-up takes. A member is
// present when the document has it and it is not null.
struct StoredAuthenticationType {
  std::optional<int64_t> ID;
  static constexpr auto JSONFields() { return json::Describe(JSON_FIELD(StoredAuthenticationType, ID)); }
};

struct StoredDiscovery {
  std::optional<std::vector<std::shared_ptr<global::NetMaskInfo>>> Netmasks;
  std::optional<int64_t> DiscoveryInvFrequency;
  std::optional<int64_t> DiscoveryFullInvMultiple;
  std::optional<int64_t> PolicyESReadInvFrequency;
  std::optional<int64_t> PolicyESReadFullInvFrequency;
  static constexpr auto JSONFields() {
    using R = StoredDiscovery;
    return json::Describe(JSON_FIELD(R, Netmasks), JSON_FIELD(R, DiscoveryInvFrequency),
                          JSON_FIELD(R, DiscoveryFullInvMultiple), JSON_FIELD(R, PolicyESReadInvFrequency),
                          JSON_FIELD(R, PolicyESReadFullInvFrequency));
  }
};

struct StoredSettings {
  std::optional<int64_t> HTTPPort;
  std::optional<int64_t> HTTPSPort;
  std::shared_ptr<StoredDiscovery> Discovery;
  std::shared_ptr<StoredAuthenticationType> AuthenticationType;
  std::shared_ptr<global::LDAPService> LDAPSettings;
  std::optional<std::string> ClientFilter;
  std::optional<std::string> LogLevel;
  std::optional<uint64_t> MaximumThreads;
  std::optional<double> TimeoutMultiplier;
  static constexpr auto JSONFields() {
    using R = StoredSettings;
    return json::Describe(JSON_FIELD(R, HTTPPort), JSON_FIELD(R, HTTPSPort), JSON_FIELD(R, Discovery),
                          JSON_FIELD(R, AuthenticationType), JSON_FIELD(R, LDAPSettings), JSON_FIELD(R, ClientFilter),
                          JSON_FIELD(R, LogLevel), JSON_FIELD(R, MaximumThreads), JSON_FIELD(R, TimeoutMultiplier));
  }
};

struct ClusterNode {
  std::optional<std::string> IPAddress;
  std::optional<std::string> Username;
  std::optional<std::string> Password;
  static constexpr auto JSONFields() {
    return json::Describe(JSON_FIELD(ClusterNode, IPAddress), JSON_FIELD(ClusterNode, Username),
                          JSON_FIELD(ClusterNode, Password));
  }
};

struct ClusterSettings {
  std::optional<std::vector<std::shared_ptr<ClusterNode>>> Nodes;
  static constexpr auto JSONFields() { return json::Describe(JSON_FIELD(ClusterSettings, Nodes)); }
};

struct ApplicationSettings {
  std::shared_ptr<main::ClusterSettings> ClusterSettings;
  static constexpr auto JSONFields() { return json::Describe(JSON_FIELD(ApplicationSettings, ClusterSettings)); }
};

// Holds the stored discovery periods to the bounds a PUT keeps them in:
// each value beyond them is logged with the value used instead. A multiple
// is checked against the interval in force (`frequency` when the file
// gives none).
void BoundStoredDiscovery(StoredDiscovery& d, int64_t frequency, const std::string& where) {
  using namespace informationStructure;
  if (d.DiscoveryInvFrequency) {
    const int64_t given = *d.DiscoveryInvFrequency, used = BoundedInvFrequency(given);
    if (used != given)
      logx::Error.Printf("Stored DiscoveryInvFrequency %d in %s is outside %d to %d minutes; %d is used", given, where,
                         kMinDiscoveryInvFrequency, kMaxDiscoveryInvFrequency, used);
    d.DiscoveryInvFrequency = frequency = used;
  }
  if (d.DiscoveryFullInvMultiple) {
    const int64_t given = *d.DiscoveryFullInvMultiple, used = BoundedFullInvMultiple(given, frequency);
    if (used != given)
      logx::Error.Printf("Stored DiscoveryFullInvMultiple %d in %s with a discovery interval of %d minutes is outside "
                         "%d to %d minutes between full inventories; %d is used",
                         given, where, frequency, kMinFullInvMinutes, kMaxFullInvMinutes, used);
    d.DiscoveryFullInvMultiple = used;
  }
  for (auto [member, value] : {std::pair{"PolicyESReadInvFrequency", &d.PolicyESReadInvFrequency},
                               std::pair{"PolicyESReadFullInvFrequency", &d.PolicyESReadFullInvFrequency}}) {
    if (!*value || BoundedPolicyESRead(**value) == **value) continue;
    logx::Error.Printf("Stored %s %d in %s is below %d minute; %d is used", member, **value, where,
                       kMinPolicyESReadFrequency, BoundedPolicyESRead(**value));
    *value = BoundedPolicyESRead(**value);
  }
}

// A port of the stored settings as the servers take it (0 or out of range:
// off).
std::optional<int> StoredPort(int64_t v) {
  if (v <= 0 || v > 65535) return std::nullopt;
  return static_cast<int>(v);
}

}  // namespace

void ApplyInformationStructureOverrides(const std::string& path, CommandLine& cl, StartupState& st) {
  std::string text;
  Error why;
  if (file::ReadRegular(path, file::kStoredDocumentLimit, text, why) != file::Found::Read) {
    if (why) logx::Error.Printf("The stored API settings %s are not read: %v; the command line's apply", path, why);
    return;
  }
  StoredSettings s;
  if (Error err = json::Unmarshal(text, s)) {
    logx::Warning.Printf("Error calling Unmarshal (invalid JSON) on body for InformationStructure:%s: %v", path, err);
    return;
  }
  // Each stored value that replaces another value of a flag says so, naming
  // the flag and the file: a PUT of the API information stores them all,
  // and they win over the command line on every later start.
  std::error_code ec;
  const std::string where = std::filesystem::absolute(path, ec).string();
  const auto overrides = [&where](const char* member, const std::string& stored, const char* flag,
                                  const std::string& given) {
    const logx::Logger& level = stored == given ? logx::Debug : logx::Info;
    level.Printf("Stored %s %s in %s overrides the command line's -%s %s", member, stored, where, flag, given);
  };
  // Stored ports that give both servers one port (an earlier release took
  // such a PUT) would keep HTTPS away at every start: the flags' ports are
  // served instead, and the file is left for the next PUT to mend.
  const std::optional<int> http = s.HTTPPort ? StoredPort(*s.HTTPPort) : StoredPort(cl.httpPort);
  const std::optional<int> https = s.HTTPSPort ? StoredPort(*s.HTTPSPort) : StoredPort(cl.httpsPort);
  if (http && https && global::PortsClash(*http, *https)) {
    logx::Error.Printf("Stored ports in %s give HTTP and HTTPS the same port %d; the command line's -httpport %d and "
                       "-httpsport %d are served instead",
                       where, *http, cl.httpPort, cl.httpsPort);
  } else {
    // A stored port of 0 (or one no server can have) turns its server off.
    const auto take = [&](const char* server, const std::optional<int64_t>& stored, const std::optional<int>& port,
                          const char* flag, int64_t given, std::optional<int> global::Servers::*setting) {
      if (!stored) return;
      const std::string member = std::string(server) + "Port";
      overrides(member.c_str(), std::to_string(*stored), flag, std::to_string(given));
      if (!port) logx::Warning.Printf("Stored %s %d in %s: the %s server is off", member, *stored, where, server);
      std::unique_lock lock(global::Ctx().settings.lock);
      global::Ctx().servers.*setting = port;
    };
    take("HTTP", s.HTTPPort, http, "httpport", cl.httpPort, &global::Servers::httpPort);
    take("HTTPS", s.HTTPSPort, https, "httpsport", cl.httpsPort, &global::Servers::httpsPort);
  }
  if (!s.HTTPPort && !s.HTTPSPort) {
    logx::Debug.Print("No port CLI override.");
  } else if (global::DeviceType == global::DeviceTIRNN && s.Discovery) {
    StoredDiscovery& d = *s.Discovery;
    global::Settings& settings = global::Ctx().settings;
    std::unique_lock lock(settings.lock);
    BoundStoredDiscovery(d, settings.discoveryInvFrequency, where);
    if (d.Netmasks) settings.netmasks = *d.Netmasks;
    if (d.DiscoveryInvFrequency) settings.discoveryInvFrequency = *d.DiscoveryInvFrequency;
    if (d.DiscoveryFullInvMultiple) settings.discoveryFullInvMultiple = *d.DiscoveryFullInvMultiple;
    if (d.PolicyESReadInvFrequency) settings.policyESReadInvFrequency = *d.PolicyESReadInvFrequency;
    if (d.PolicyESReadFullInvFrequency) settings.policyESReadFullInvFrequency = *d.PolicyESReadFullInvFrequency;
  }
  if (s.AuthenticationType && s.AuthenticationType->ID) {
    const char* types[] = {"basic", "digest", "jwt"};
    const int64_t id = *s.AuthenticationType->ID;
    if (id >= 0 && id < 3) {
      overrides("AuthenticationType", types[id], "auth", cl.auth);
      cl.auth = types[id];
    } else {
      logx::Info.Printf("Stored AuthenticationType %d in %s names no type; -auth %s stays", id, where, cl.auth);
    }
  } else {
    logx::Info.Print("No CLI authtype override.");
  }
  if (s.LDAPSettings) {
    std::unique_lock lock(global::Ctx().settings.lock);
    global::Ctx().settings.ldap = *s.LDAPSettings;
  } else {
    logx::Info.Print("No LDAP Settings Found.");
  }
  if (s.ClientFilter) {
    overrides("ClientFilter", fmt::Quote(*s.ClientFilter), "clientfilter", fmt::Quote(cl.clientFilter));
    cl.clientFilter = *s.ClientFilter;
  }
  if (s.LogLevel) {
    overrides("LogLevel", *s.LogLevel, "loglevel", cl.logLevel);
    cl.logLevel = *s.LogLevel;
    (void)logx::SetLogLevel(cl.logLevel);
  }
  if (s.MaximumThreads && *s.MaximumThreads > informationStructure::kMaxThreadsLimit) {
    logx::Error.Printf("Stored MaximumThreads %d in %s is above %d; ignored.", *s.MaximumThreads, where,
                       informationStructure::kMaxThreadsLimit);
    s.MaximumThreads.reset();
  }
  if (s.TimeoutMultiplier &&
      !(*s.TimeoutMultiplier > 0 && *s.TimeoutMultiplier <= informationStructure::kMaxTimeoutMultiplier)) {
    logx::Error.Printf("Stored TimeoutMultiplier %f in %s is not above 0 and at most %f; ignored.",
                       *s.TimeoutMultiplier, where, informationStructure::kMaxTimeoutMultiplier);
    s.TimeoutMultiplier.reset();
  }
  if (s.MaximumThreads) {
    overrides("MaximumThreads", std::to_string(*s.MaximumThreads), "maxthreads", std::to_string(cl.maxThreads));
    cl.maxThreads = *s.MaximumThreads;
  }
  if (s.TimeoutMultiplier) {
    // No flag sets it.
    (*s.TimeoutMultiplier == 1 ? logx::Debug : logx::Info)
        .Printf("Stored TimeoutMultiplier %v in %s replaces the default 1", *s.TimeoutMultiplier, where);
    st.timeoutMultiplier = *s.TimeoutMultiplier;
  }
}

void ConnectSearchEngine(const std::string& path) {
  std::string text;
  Error why;
  if (file::ReadRegular(path, file::kStoredDocumentLimit, text, why) != file::Found::Read) {
    if (why) logx::Error.Printf("The application settings %s are not read: %v; no search engine is used", path, why);
    return;
  }
  ApplicationSettings s;
  if (json::Unmarshal(text, s)) {
    // The file holds the nodes' passwords: its content stays out of the log.
    logx::Warning.Print("Error calling Unmarshal (invalid JSON) on body for ApplicationSettings:");
    return;
  }
  if (!s.ClusterSettings || !s.ClusterSettings->Nodes) {
    logx::Debug.Print("No ES cluster settings");
    return;
  }
  // A node without an address cannot be asked; the account is the first
  // usable node's.
  std::vector<std::string> addresses;
  std::string user, password;
  for (const auto& node : *s.ClusterSettings->Nodes) {
    if (!node || !node->IPAddress || node->IPAddress->empty()) continue;
    if (addresses.empty()) {
      user = node->Username.value_or("");
      password = node->Password.value_or("");
    }
    addresses.push_back(applicationSettings::NodeURL(*node->IPAddress));
  }
  if (addresses.empty()) return;
  std::shared_ptr<const es::ElasticSearch> conn;
  if (Error err = es::New(std::move(addresses), std::move(user), std::move(password), conn)) {
    logx::Error.Printf("%v", err);
    return;
  }
  global::Elastic = conn;
  if (Error err = es::GetInfo(*conn)) {
    logx::Debug.Printf("ES connection error:  %v", err);
    return;
  }
  // The marker says the set-up of this or an earlier release is complete.
  const std::string marker = "supportfiles/setupComplete";
  if (!file::Exists(marker)) {
    logx::Info.Printf("Markup file %s does not exist, setting up ES config", marker);
    if (Error err = es::SetupConfig(conn, marker)) logx::Error.Printf("Error setting up ELasticsearch: %+v", err);
  } else if (Error err = es::SetupUpgradeConfigs(conn)) {
    logx::Debug.Printf("Failed to upgrade ES configs:  %v", err);
  }
}

}  // namespace veltrane::main
