// Serving the API information resource: reads, the usage text and the PUT
// that changes the API settings. A PUT is checked whole before anything
// changes: a refused request leaves every setting and the stored file as
// they were.
#include <re2/re2.h>

#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <utility>

#include "global/context.h"
#include "global/devicetype.h"
#include "global/paths.h"
#include "global/servers.h"
#include "global/settings.h"
#include "component/base/resource.h"
#include "informationStructure/version.h"
#include "libs/auth/gate.h"
#include "libs/auth/throttle.h"
#include "informationStructure/informationstructure.h"
#include "libs/logx/log.h"
#include "libs/netx/httpx/address.h"
#include "libs/netx/httpx/uri.h"
#include "libs/netx/httpx/writer.h"
#include "platform/file/file.h"
#include "platform/fmt/fmt.h"
#include "platform/json/parse.h"
#include "platform/http/server.h"

namespace veltrane::informationStructure {

namespace httpx = netx::httpx;
namespace base = component::base;

namespace {

constexpr std::string_view kInvalidInputs =
    "Invalid inputs. Need a valid port input (80 for HTTP, 443 for HTTPS, or > 1023 and < 65536), or valid "
    "AuthType/ClientFilter.";

std::mutex effectsMu;
DelayedEffects effects;

DelayedEffects CurrentEffects() {
  std::lock_guard lock(effectsMu);
  return effects;
}

void ExitLater(int code) {
  DelayedEffects e = CurrentEffects();
  // Outlives the request on purpose: the answer leaves, then the process
  // ends; the sign-ins kept since their file was last written go to it
  // first, as at a stop.
  std::thread([e, code] {
    std::this_thread::sleep_for(e.delay);
    auth::Throttle().Flush();
    if (e.exitProcess) return e.exitProcess(code);
    std::fflush(nullptr);
    ::_exit(code);
  }).detach();
}

void RestartServersLater() {
  DelayedEffects e = CurrentEffects();
  global::Ctx().servers.wg.Add(1);
  // Outlives the request on purpose: the answer leaves before the servers
  // restart; the server wait group (ServerWg) is what waits for it.
  std::thread([e] {
    std::this_thread::sleep_for(e.delay);
    if (e.restartServers) {
      e.restartServers();
    } else {
      global::RestartServers();
    }
    global::Ctx().servers.wg.Done();
  }).detach();
}

bool PortValid(int64_t port, int64_t standard) { return port == standard || (port >= 1024 && port <= 65535); }

// An address range in CIDR notation of at most MaxIPRangeAddresses addresses;
// `count` receives its number of addresses.
enum class CIDR { Ok, Malformed, TooLarge };
CIDR CheckCIDR(std::string_view s, uint64_t& count) {
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) return CIDR::Malformed;
  httpx::IP ip;
  if (!httpx::ParseIP(s.substr(0, slash), ip)) return CIDR::Malformed;
  std::string_view bits = s.substr(slash + 1);
  if (bits.empty() || bits.size() > 3) return CIDR::Malformed;
  int prefix = 0;
  for (char c : bits) {
    if (c < '0' || c > '9') return CIDR::Malformed;
    prefix = prefix * 10 + (c - '0');
  }
  const int width = ip.IsIPv4() ? 32 : 128;
  if (prefix > width) return CIDR::Malformed;
  // 2^16 addresses at most.
  if (width - prefix > 16) return CIDR::TooLarge;
  count = uint64_t(1) << (width - prefix);
  return CIDR::Ok;
}

const RE2& GroupNamePattern() {
  static const RE2 re(R"(^[^\W_-]+(?:[-_\x60~!@#$%^&(){}. ]+[^\W]+)*$)");
  return re;
}

// Whether a request body gives the directory groups as a list: a body
// without them keeps the groups in force, an empty list removes them all.
struct GroupsProbe {
  std::optional<std::vector<json::Any>> Groups;
  static constexpr auto JSONFields() { return json::Describe(JSON_FIELD(GroupsProbe, Groups)); }
};
struct LDAPProbe {
  std::optional<GroupsProbe> LDAPSettings;
  static constexpr auto JSONFields() { return json::Describe(JSON_FIELD(LDAPProbe, LDAPSettings)); }
};
bool GroupsGiven(std::string_view body) {
  LDAPProbe probe;
  (void)json::Unmarshal(body, probe);
  return probe.LDAPSettings && probe.LDAPSettings->Groups;
}

// The message of a request limit or timeout multiplier out of bounds, or none.
std::optional<std::string> CheckLimits(const InformationStructure& req) {
  if (req.MaximumThreads && *req.MaximumThreads > kMaxThreadsLimit) {
    return fmt::Sprintf("MaximumThreads must be at most %d (0 counts as 1).", kMaxThreadsLimit);
  }
  if (req.TimeoutMultiplier && *req.TimeoutMultiplier > kMaxTimeoutMultiplier) {
    return fmt::Sprintf("TimeoutMultiplier must be above 0 and at most %d.", static_cast<int>(kMaxTimeoutMultiplier));
  }
  return std::nullopt;
}

// The checked discovery change of a request.
struct DiscoveryChange {
  std::optional<NetmaskList> netmasks;
  std::optional<int64_t> invFrequency, fullInvMultiple, esReadInv, esReadFullInv;
};

// Checks the request's Discovery and takes it into the document; the
// message of the first failure, or none.
std::optional<std::string> CheckDiscovery(const Discovery& in, Discovery& doc, DiscoveryChange& change) {
  if (in.DiscoveryTimeout && *in.DiscoveryTimeout == 0) return "DiscoveryTimeout must be 1 second or greater";
  if (in.QueryTimeout && *in.QueryTimeout < 5) return "QueryTimeout must be 5 seconds or greater";
  if (in.Threads && (*in.Threads == 0 || *in.Threads > kMaxDiscoveryThreads))
    return fmt::Sprintf("Threads must be from 1 to %d", kMaxDiscoveryThreads);
  if (in.Netmasks) {
    NetmaskList list;
    // Every range counts, enabled or not, as the query's ranges do.
    uint64_t total = 0;
    for (const auto& n : *in.Netmasks) {
      if (!n || !n->Netmask) return "Invalid Netmask/CIDR or IP address.";
      uint64_t count = 0;
      switch (CheckCIDR(*n->Netmask, count)) {
        case CIDR::Malformed: return "Invalid Netmask/CIDR or IP address.";
        case CIDR::TooLarge:
          return fmt::Sprintf("Netmask %s covers more than %d addresses.", *n->Netmask,
                              httpx::MaxIPRangeAddresses);
        case CIDR::Ok: break;
      }
      if ((total += count) > httpx::MaxIPRangeAddresses)
        return fmt::Sprintf("The Netmasks cover more than %d addresses together.", httpx::MaxIPRangeAddresses);
      auto copy = std::make_shared<global::NetMaskInfo>();
      copy->Netmask = n->Netmask;
      copy->Enabled = n->Enabled;
      list.push_back(std::move(copy));
    }
    change.netmasks = std::move(list);
  }
  if (in.DiscoveryInvFrequency &&
      (*in.DiscoveryInvFrequency < kMinDiscoveryInvFrequency || *in.DiscoveryInvFrequency > kMaxDiscoveryInvFrequency)) {
    return "DiscoveryInvFrequency must be between 2 to 10 minutes";
  }
  if (in.DiscoveryFullInvMultiple) {
    if (!in.DiscoveryInvFrequency) return "DiscoveryInvFrequency can not be nil if system query multiple is provided";
    // Compared without the product, which a huge multiple would overflow.
    const int64_t multiple = *in.DiscoveryFullInvMultiple, frequency = *in.DiscoveryInvFrequency;
    if (multiple > kMaxFullInvMinutes / frequency)
      return "Full system inventory discovery maximum duration should be less than 24 hours";
    if (multiple < (kMinFullInvMinutes + frequency - 1) / frequency)
      return "Full system inventory discovery minimum duration should be atleast 10 minutes";
  }
  if (in.PolicyESReadInvFrequency && *in.PolicyESReadInvFrequency < kMinPolicyESReadFrequency) {
    return "PolicyESReadInvFrequency can not be less than 1 min";
  }
  if (in.PolicyESReadFullInvFrequency && *in.PolicyESReadFullInvFrequency < kMinPolicyESReadFrequency) {
    return "PolicyESReadFullInvFrequency can not be less than 1 min";
  }
  if (in.DiscoveryTimeout) doc.DiscoveryTimeout = in.DiscoveryTimeout;
  if (in.QueryTimeout) doc.QueryTimeout = in.QueryTimeout;
  if (in.Threads) doc.Threads = in.Threads;
  if (change.netmasks) doc.Netmasks = *change.netmasks;
  change.invFrequency = in.DiscoveryInvFrequency;
  change.fullInvMultiple = in.DiscoveryFullInvMultiple;
  change.esReadInv = in.PolicyESReadInvFrequency;
  change.esReadFullInv = in.PolicyESReadFullInvFrequency;
  if (change.invFrequency) doc.DiscoveryInvFrequency = change.invFrequency;
  if (change.fullInvMultiple) doc.DiscoveryFullInvMultiple = change.fullInvMultiple;
  if (change.esReadInv) doc.PolicyESReadInvFrequency = change.esReadInv;
  if (change.esReadFullInv) doc.PolicyESReadFullInvFrequency = change.esReadFullInv;
  return std::nullopt;
}

// Checks the request's directory settings and works out the settings that
// follow from them (none in the request: all cleared).
std::optional<std::string> CheckLDAP(const global::LDAPService* in, bool groupsGiven, global::LDAPService& out) {
  out = global::LDAPService{};
  if (!in) return std::nullopt;
  if (in->Server && in->Server->size() > 256) return "LDAP Server must be at most 256 characters.";
  if (in->DomainName && in->DomainName->size() > 256) return "LDAP domain name must be at most 256 characters.";
  if (in->Groups.size() > 100) return "LDAP groups must be at most 100 groups.";
  std::vector<std::shared_ptr<global::LDAPGroupsAndRoles>> groups;
  for (const auto& g : in->Groups) {
    if (!g || !g->Name || g->Name->empty() || !g->Role) {
      return "Missing LDAP group name and/or role. These fields are mandatory.";
    }
    if (!RE2::FullMatch(*g->Name, GroupNamePattern())) return fmt::Sprintf("Invalid LDAP group name: %+v", *g->Name);
    for (const auto& earlier : groups) {
      if (*earlier->Name == *g->Name) return "Duplicate LDAP group name. This field is unique.";
    }
    if (g->Name->size() > 64) return "LDAP group name must be at most 64 characters.";
    if (!g->Role->ID) return "Missing LDAP role ID. This field is mandatory.";
    if (!IsValid(*g->Role->ID)) return "Invalid LDAP role ID. Valid role IDs are 0 (Admin) and 1 (ReadOnly).";
    auto group = std::make_shared<global::LDAPGroupsAndRoles>();
    group->Name = g->Name;
    group->Role = std::make_shared<global::LDAPRole>();
    group->Role->ID = g->Role->ID;
    group->Role->Name = ldapRoleMap.at(*g->Role->ID);
    groups.push_back(std::move(group));
  }
  {
    std::shared_lock lock(global::Ctx().settings.lock);
    out = global::Ctx().settings.ldap;
  }
  if (in->Server) out.Server = in->Server;
  if (in->DomainName) out.DomainName = in->DomainName;
  if (groupsGiven) out.Groups = std::move(groups);
  if (in->Enabled) out.Enabled = in->Enabled;
  return std::nullopt;
}

// The host of the Host header without its port.
std::string HostWithoutPort(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    return std::string(host.substr(0, close == std::string_view::npos ? host.size() : close + 1));
  }
  return std::string(host.substr(0, host.find(':')));
}

// The change of the API settings; the dispatcher has checked If-Match
// against the data form of `doc`.
void Put(base::Call& c) {
  http::ResponseWriter& w = c.w;
  http::Request& r = c.r;
  InformationStructure& doc = c.Kept<InformationStructure>();

  // The request record.
  std::string body;
  if (!c.Body(body)) return;
  InformationStructure req;
  if (!c.DecodeBody(body, req, "InformationStructure")) return;
  if (auto msg = CheckLimits(req)) return httpx::Refuse(w, r, 400, *msg);

  // The plain values, then the lock for the rest of the request.
  if (req.AuthenticationType) doc.AuthenticationType = req.AuthenticationType;
  if (req.HTTPPort) doc.HTTPPort = req.HTTPPort;
  if (req.HTTPSPort) doc.HTTPSPort = req.HTTPSPort;
  if (req.ClientFilter) doc.ClientFilter = req.ClientFilter;
  if (req.MaximumThreads) doc.MaximumThreads = req.MaximumThreads;
  if (req.TimeoutMultiplier) doc.TimeoutMultiplier = req.TimeoutMultiplier;
  std::lock_guard lock(istructMutex);
  // A stored file that is there but cannot be read is never saved over:
  // what it holds beyond this request would be lost.
  {
    std::string stored;
    Error why;
    const std::string& path = global::Ctx().paths.informationStructure;
    const file::Found found = file::ReadRegular(path, file::kStoredDocumentLimit, stored, why);
    if (found == file::Found::Read && !stored.empty() && !json::Valid(stored))
      why = Error(global::PersistInformationStructureFileName + " is no JSON document");
    if (why) {
      return httpx::Refuse(w, r, 503,
                           fmt::Sprintf("The stored API settings cannot be read (%s). Nothing was changed.", why));
    }
  }

  // Discovery settings (access server only).
  DiscoveryChange discovery;
  if (req.Discovery) {
    if (global::DeviceType != global::DeviceTIRNN)
      return httpx::Refuse(w, r, 400, "Discovery capabilities not supported");
    if (!doc.Discovery) doc.Discovery = std::make_shared<Discovery>();
    if (auto msg = CheckDiscovery(*req.Discovery, *doc.Discovery, discovery)) return httpx::Refuse(w, r, 400, *msg);
  }

  // Directory settings.
  global::LDAPService ldap;
  if (auto msg = CheckLDAP(req.LDAPSettings.get(), GroupsGiven(body), ldap)) return httpx::Refuse(w, r, 400, *msg);
  doc.LDAPSettings = std::make_shared<global::LDAPService>(ldap);

  // The log level.
  if (req.LogLevel) {
    bool known = false;
    for (auto level : logx::LogLevels) known = known || level == *req.LogLevel;
    if (!known) return httpx::Refuse(w, r, 400, "Invalid input. Need a valid loglevel entry.");
    doc.LogLevel = req.LogLevel;
  }

  // Ports, authentication type and timeout multiplier, then the client
  // filter, the one check that also applies its value.
  if ((req.HTTPPort && !PortValid(*req.HTTPPort, 80)) || (req.HTTPSPort && !PortValid(*req.HTTPSPort, 443)) ||
      (req.AuthenticationType && req.AuthenticationType->ID && !AuthenticationTypeMap.contains(*req.AuthenticationType->ID)) ||
      (req.TimeoutMultiplier && SetTimeoutMultiplierViaAPI(w, r, *req.TimeoutMultiplier))) {
    return httpx::Refuse(w, r, 400, kInvalidInputs);
  }
  // A new port against the other server's new or current one.
  if ((req.HTTPPort || req.HTTPSPort) && doc.HTTPPort && doc.HTTPSPort &&
      global::PortsClash(*doc.HTTPPort, *doc.HTTPSPort)) {
    return httpx::Refuse(w, r, 400,
                         fmt::Sprintf("HTTPPort and HTTPSPort cannot both be %d: each server needs a port of its own.",
                                      *doc.HTTPPort));
  }
  // A new port another process holds: the server would listen nowhere.
  // A port one of the servers listens on now is the service's own, not
  // taken: the restart frees it first (the servers may swap their ports;
  // one server keeping the other's port was refused above).
  for (const auto& [name, asked] : {std::pair{"HTTPPort", req.HTTPPort}, std::pair{"HTTPSPort", req.HTTPSPort}}) {
    if (!asked) continue;
    {
      std::shared_lock settings(global::Ctx().settings.lock);
      const global::Servers& now = global::Ctx().servers;
      if (now.httpListening == *asked || now.httpsListening == *asked) continue;
    }
    if (Error err = http::CanListen(static_cast<uint16_t>(*asked))) {
      return httpx::Refuse(w, r, 400,
                           fmt::Sprintf("%s %d cannot be used: %v. Nothing was changed.", name, *asked, err));
    }
  }
  const std::optional<std::string> previousFilter = auth::ClientFilter();
  if (req.ClientFilter && auth::SetClientFilterViaAPI(w, r, *req.ClientFilter)) {
    return httpx::Refuse(w, r, 400, kInvalidInputs);
  }

  auto applyInMemory = [&] {
    {
      std::unique_lock settings(global::Ctx().settings.lock);
      if (discovery.netmasks) global::Ctx().settings.netmasks = *discovery.netmasks;
      if (discovery.invFrequency) global::Ctx().settings.discoveryInvFrequency = *discovery.invFrequency;
      if (discovery.fullInvMultiple) global::Ctx().settings.discoveryFullInvMultiple = *discovery.fullInvMultiple;
      if (discovery.esReadInv) global::Ctx().settings.policyESReadInvFrequency = *discovery.esReadInv;
      if (discovery.esReadFullInv) global::Ctx().settings.policyESReadFullInvFrequency = *discovery.esReadFullInv;
      global::Ctx().settings.ldap = ldap;
    }
    if (req.LogLevel) (void)logx::SetLogLevel(*req.LogLevel);
  };

  // A restart request keeps its changes in memory only.
  if (req.RestartAPI && *req.RestartAPI) {
    applyInMemory();
    logx::Warning.Printf("Restarting API: %+v; please restart the application if it does not restart on its own.",
                         kAPIName);
    httpx::Page202HandlerFuncWithBody(w, r, std::nullopt);
    ExitLater(0);
    return;
  }

  // Persist.
  doc.RestartAPI.reset();
  if (doc.MaximumThreads && *doc.MaximumThreads == 0) doc.MaximumThreads = 1;
  DataOnly(doc);
  if (Error err = file::WriteBounded(global::Ctx().paths.informationStructure, json::Marshal(doc), 0644,
                                     file::kStoredDocumentLimit)) {
    if (req.ClientFilter) (void)auth::SetClientFilter(previousFilter.value_or(std::string()));
    if (file::OverBound(err)) return httpx::Refuse(w, r, 507, fmt::Sprintf("%v", err));
    std::string msg = fmt::Sprintf("Error persisting app data:%+v", err);
    logx::Error.Print(msg);
    return httpx::Page500HandlerFuncWithMessage(w, r, msg);
  }
  applyInMemory();

  // The first setting the request carries decides the answer and what
  // follows it.
  if (req.MaximumThreads) {
    unsigned limit = static_cast<unsigned>(std::min<uint64_t>(*req.MaximumThreads, UINT32_MAX));
    auth::SetMaxThreads(limit);
    logx::Info.Printf("MaximumThreads changed to: %d", limit);
    return httpx::Page200HandlerFuncWithBody(w, r, std::nullopt);
  }
  if (req.ClientFilter) {
    logx::Info.Printf("Changing ClientFilter:%+v", *req.ClientFilter);
    return httpx::Page200HandlerFuncWithBody(w, r, std::nullopt);
  }
  if (req.LogLevel) {
    logx::Info.Printf("Changing LogLevel:%+v", *req.LogLevel);
    return httpx::Page200HandlerFuncWithBody(w, r, std::nullopt);
  }
  if (req.HTTPPort || req.HTTPSPort) {
    {
      std::unique_lock settings(global::Ctx().settings.lock);
      if (req.HTTPPort) global::Ctx().servers.httpPort = static_cast<int>(*req.HTTPPort);
      if (req.HTTPSPort) global::Ctx().servers.httpsPort = static_cast<int>(*req.HTTPSPort);
    }
    if (req.HTTPPort) logx::Info.Printf("Changing HTTPPort:%+v", *req.HTTPPort);
    if (req.HTTPSPort) logx::Info.Printf("Changing HTTPSPort:%+v", *req.HTTPSPort);
    const std::optional<int64_t>& own = r.tls ? req.HTTPSPort : req.HTTPPort;
    if (own) {
      std::string location = fmt::Sprintf("%s%s:%d%s", httpx::Protocol(r), HostWithoutPort(r.host), *own, r.path);
      logx::Debug.Printf("New location:%+v", location);
      httpx::Page301HandlerFuncWithBody(w, r, location);
    } else {
      httpx::Page200HandlerFuncWithBody(w, r, std::nullopt);
    }
    RestartServersLater();
    return;
  }
  if (req.AuthenticationType && req.AuthenticationType->ID) {
    logx::Warning.Printf(
        "Shutting down %+v for authentication changes to take affect; please restart the application if it does not "
        "restart on its own.",
        kAPIName);
    httpx::Page200HandlerFuncWithBody(w, r, std::nullopt);
    ExitLater(0);
    return;
  }
  if (req.TimeoutMultiplier) {
    logx::Info.Print("API restart required for change to take affect.");
    return httpx::Page202HandlerFuncWithBody(w, r, std::nullopt);
  }
  logx::Debug.Print("No changes requested in PUT.");
  httpx::Page200HandlerFuncWithBody(w, r, std::nullopt);
}

}  // namespace

void SetDelayedEffects(DelayedEffects e) {
  std::lock_guard lock(effectsMu);
  effects = std::move(e);
}

Error SetTimeoutMultiplierViaAPI(http::ResponseWriter& w, const http::Request& r, double multiplier) {
  (void)w;
  (void)r;
  if (multiplier > 0) return {};
  Error err = fmt::Errorf("TimeoutMultiplier value invalid: %6.3f", multiplier);
  logx::Error.Printf("%+v", err);
  return err;
}

namespace {

base::Target InformationTarget(http::Request& r) {
  return {.methods = collectionHTTPInformationSchema(r), .instance = ResourceInstance};
}

// The document of the request: for OPTIONS the documentation (a proxied
// device's without the settings it does not have), otherwise the data form.
schema::Document InformationDocument(base::Call& c) {
  auto doc = New(c.r, std::nullopt);
  if (c.r.method != "OPTIONS") {
    DataOnly(*doc);
  } else if (doc->proxied) {
    // The settings' documentation goes once it is made (Documented()).
    doc->Discovery.reset();
    doc->Orchestration.reset();
    doc->LDAPSettings.reset();
  }
  c.Keep(doc);
  return doc;
}

const base::Resource& Information() {
  static const base::Resource res{.target = InformationTarget,
                                  .document = InformationDocument,
                                  .methods = {{"PUT", base::Access::Admin, Put}}};
  return res;
}

}  // namespace

void InformationStructureHandlerFunc(base::Call& c) { base::Serve(Information(), c); }

http::Handler RouteHandler() { return base::Handler(Information()); }

void RegisterRoutes(std::string_view relativeURI) {
  base::Register(httpx::JoinURIs({relativeURI, "InformationStructure"}), Information());
}

}  // namespace veltrane::informationStructure
