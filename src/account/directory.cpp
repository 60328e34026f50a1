/*
 * Signs a user in through an LDAP directory and decides from the user's groups whether the request
 * may go on. DirectorySignIn copies the settings, checks that they are complete, builds the
 * connection settings and group tables, takes the name and password from the request header, asks
 * the directory client, and then maps the returned groups to a role. Failures before a successful
 * bind only log and return a default outcome with nothing written to the response, while a bound
 * user without sufficient rights gets a 403. The endpoints and the client are process-wide and
 * share one mutex.
 */
#include "account/directory.h"

#include <mutex>
#include <shared_mutex>

#include "global/context.h"
#include "global/paths.h"
#include "libs/auth/encoding.h"
#include "libs/logx/log.h"
#include "libs/netx/httpx/writer.h"
#include "platform/file/file.h"
#include "platform/fmt/fmt.h"

namespace veltrane::account {

namespace {

// Where the directory is reached and the client that reaches it (null:
// the default one); both replaceable, guarded by endpointsMutex.
struct Reach {
  std::mutex endpointsMutex;
  DirectoryEndpoints endpoints{global::LDAPPort, global::LDAPSPort, std::chrono::milliseconds(10000)};
  std::shared_ptr<directory::Directory> directoryClient;
};
Reach reach;

// Returns a shared pointer by value, so a client replaced by SetDirectory during a running sign-in
// stays alive until that sign-in ends.
std::shared_ptr<directory::Directory> Client() {
  std::lock_guard lock(reach.endpointsMutex);
  return reach.directoryClient ? reach.directoryClient : directory::Default();
}

bool ReadOnlyMethod(std::string_view m) { return m == "GET" || m == "HEAD" || m == "OPTIONS"; }

// One consistent copy of the directory settings.
global::LDAPService SettingsCopy() {
  // The shared lock ends with the return, so the slow exchange with the directory does not keep
  // writers of the settings waiting.
  std::shared_lock lock(global::Ctx().settings.lock);
  return global::Ctx().settings.ldap;
}

// Whether the settings allow a sign-in; logs why not.
bool Ready(const global::LDAPService& s) {
  if (!s.Enabled || !*s.Enabled) {
    logx::Warning.Print("Not a legitimate local user and LDAP Settings are not enabled");
    return false;
  }
  if (!s.Server || s.Server->empty()) {
    logx::Warning.Print("Not a legitimate local user and LDAP Server entry is not configured");
    return false;
  }
  if (!s.DomainName || s.DomainName->empty()) {
    logx::Warning.Print("Not a legitimate local user and LDAP Domain Name entry is not configured");
    return false;
  }
  if (s.Groups.empty()) {
    logx::Warning.Print("Not a legitimate local user and LDAP Groups entry is not configured");
    return false;
  }
  return true;
}

// The connection settings: LDAPS with the certificate file's roots when the
// file can be read, otherwise StartTLS on plain LDAP with the system's roots.
directory::Config ConnectionConfig(const std::string& server, const std::string& baseDN) {
  DirectoryEndpoints e = GetDirectoryEndpoints();
  directory::Config c;
  c.server = server;
  c.port = e.ldapPort;
  c.baseDN = baseDN;
  // StartTLS on the plain port is set up first because both early returns below hand it out as it
  // is. Port, roots and security mode change together only once the certificate text has been
  // read.
  c.security = directory::Security::StartTLS;
  c.timeout = e.timeout;
  const std::string& path = global::Ctx().paths.ldapCert;
  if (path.empty() || !file::Exists(path)) {
    logx::Warning.Printf("LDAP certificate file %s not found; using StartTLS with the system's trusted roots", path);
    return c;
  }
  std::string pem;
  if (file::Read(path, pem)) {
    logx::Error.Print("Could not access " + path + " in application directory.");
    return c;
  }
  logx::Debug.Print("Initiating secure TLS config for LDAP connection");
  c.rootsPEM = std::move(pem);
  c.port = e.ldapsPort;
  c.security = directory::Security::TLS;
  return c;
}

}  // namespace

DirectoryEndpoints GetDirectoryEndpoints() {
  std::lock_guard lock(reach.endpointsMutex);
  return reach.endpoints;
}

void SetDirectoryEndpoints(const DirectoryEndpoints& e) {
  std::lock_guard lock(reach.endpointsMutex);
  reach.endpoints = e;
}

void SetDirectory(std::shared_ptr<directory::Directory> d) {
  std::lock_guard lock(reach.endpointsMutex);
  reach.directoryClient = std::move(d);
}

// Turns each dot-separated label into a DC part: "example.com" gives "DC=example,DC=com", and a
// name without a dot gives a single part.
std::string LDAPBaseDN(const std::string& domainName) {
  std::string dn;
  size_t start = 0;
  while (true) {
    size_t dot = domainName.find('.', start);
    dn.append("DC=").append(domainName, start, dot == std::string::npos ? std::string::npos : dot - start);
    if (dot == std::string::npos) break;
    dn.push_back(',');
    start = dot + 1;
  }
  return dn;
}

std::string DirectoryDomain() {
  std::string domainName;
  {
    std::shared_lock lock(global::Ctx().settings.lock);
    const global::LDAPService& s = global::Ctx().settings.ldap;
    if (!s.Enabled || !*s.Enabled || !s.DomainName || s.DomainName->empty()) return "";
    domainName = *s.DomainName;
  }
  // Asked at every sign-in: the domain of the last domain name is kept.
  static std::mutex mu;
  static std::string lastName, lastDomain;
  std::lock_guard lock(mu);
  // The first call always computes, since lastName starts empty and an empty domain name has
  // already returned. The name is moved into the cache last because the computation still reads
  // it.
  if (domainName != lastName) {
    // An empty user leaves only the domain part of the bind name, behind one leading character
    // that substr drops.
    lastDomain = directory::BindName("", LDAPBaseDN(domainName)).substr(1);
    lastName = std::move(domainName);
  }
  return lastDomain;
}

std::tuple<std::string, std::string, Error> extractCredentials(const http::Request& r) {
  static const Error invalid("HTTP Header is invalid");
  std::string_view h = r.header.Get("Authorization");
  size_t blank = h.find(' ');
  // Exactly one blank is accepted, between the scheme and the encoded part; a second one makes the
  // header invalid.
  if (!r.header.Has("Authorization") || blank == std::string_view::npos || h.substr(0, blank) != "Basic" ||
      h.find(' ', blank + 1) != std::string_view::npos) {
    return {"", "", invalid};
  }
  std::string decoded;
  if (!auth::Base64Decode(h.substr(blank + 1), decoded, false)) return {"", "", Error("illegal base64 data")};
  // Only the first colon separates, so a password may contain colons: "bob:a:b" gives user "bob"
  // and password "a:b".
  size_t colon = decoded.find(':');
  if (colon == std::string::npos) return {"", "", Error()};
  return {decoded.substr(0, colon), decoded.substr(colon + 1), Error()};
}

// Builds the name list for the directory query and the name-to-role map for verifyLdapAdmin. Null
// entries are skipped; when a name occurs twice, the list keeps both and the map keeps the later
// role.
LDAPGroupTables extractLDAPGroupNames(const std::vector<std::shared_ptr<global::LDAPGroupsAndRoles>>& groups) {
  LDAPGroupTables t;
  for (const auto& g : groups) {
    if (!g) continue;
    std::string name = g->Name.value_or("");
    t.names.push_back(name);
    // A role without an ID reads like no role: ReadOnly.
    t.roles[name] = (g->Role && g->Role->ID) ? *g->Role->ID : 1;
  }
  return t;
}

// Admin wins whatever the order of the groups: a ReadOnly match is only remembered and the search
// goes on, while an Admin match returns at once. With roles 1 and then 0 the result is Admin.
// Groups that are not configured, or have another role ID, grant nothing.
std::pair<bool, std::string> verifyLdapAdmin(const std::vector<std::string>& userGroups,
                                             const std::map<std::string, int64_t>& ldapGroupsAndRolesFromIS) {
  std::string role;
  for (const std::string& g : userGroups) {
    auto it = ldapGroupsAndRolesFromIS.find(g);
    if (it == ldapGroupsAndRolesFromIS.end()) continue;
    if (it->second == 0) {
      logx::Debug.Printf("User is member of Admin group (%s)", g);
      return {true, "Admin"};
    }
    if (it->second == 1) {
      logx::Debug.Printf("User is member of ReadOnly group (%s)", g);
      role = "ReadOnly";
    }
  }
  return {!role.empty(), role};
}

auth::DirectoryOutcome DirectorySignIn(http::ResponseWriter& w, http::Request& r) {
  const global::LDAPService settings = SettingsCopy();
  if (!Ready(settings)) return {};
  logx::Debug.Print("User is going to be LDAP authenticated");

  const std::string baseDN = LDAPBaseDN(*settings.DomainName);
  logx::Debug.Print("LDAP Domain is " + baseDN);
  const directory::Config config = ConnectionConfig(*settings.Server, baseDN);
  const LDAPGroupTables groups = extractLDAPGroupNames(settings.Groups);

  auto [user, password, cerr] = extractCredentials(r);
  if (cerr) {
    logx::Warning.Printf("User Authentication failed: %s", cerr);
    return {};
  }

  auto [res, err] = Client()->Authenticate(config, user, password, {}, groups.names);
  if (err) {
    logx::Error.Printf("LDAP authentication failed: %s", err);
    return {};
  }
  if (!res.bound) {
    logx::Warning.Print("LDAP authentication returned failure status");
    return {};
  }
  logx::Debug.Printf("LDAP authentication successful, but need validation of group, number of groups returned is %d",
                     res.groups.size());

  auto [eligible, role] = verifyLdapAdmin(res.groups, groups.roles);
  if (!eligible) {
    logx::Warning.Print("User binding with LDAP, but not member of any eligible Group");
    // From here on the password has been accepted, so a refusal is answered directly, and kRefused
    // tells the caller that the request is settled.
    netx::httpx::Refuse(w, r, 403,
                        fmt::Sprintf("User %s rejected, not member of any eligible Group, method:%+v, url:%+v", user,
                                     r.method, r.path));
    return {auth::DirectoryOutcome::kRefused};
  }
  // The role is either Admin or ReadOnly at this point. A ReadOnly user passes with GET, HEAD or
  // OPTIONS, whereas a POST is refused.
  if (role == "ReadOnly" && !ReadOnlyMethod(r.method)) {
    logx::Warning.Print("User is rejected, has ReadOnly permission");
    netx::httpx::Refuse(w, r, 403, fmt::Sprintf("User %s rejected, method:%+v, url:%+v", user, r.method, r.path));
    return {auth::DirectoryOutcome::kRefused};
  }
  logx::Debug.Printf("LDAP authentication of the user (%s) is successful\n", user);
  return {auth::DirectoryOutcome::kSignedIn, user, role == "Admin"};
}

}  // namespace veltrane::account
