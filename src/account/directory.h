// Directory sign-in: the fallback of the Basic check for callers whose
// credentials do not match the Basic password file. The caller binds to
// the configured LDAP / Active Directory server, gets the role of the
// configured groups it belongs to (directly or through nested groups), and
// is either let through to the route's handler or refused with 403.
//
// Start-up hands it to the gate once:
//   auth::SetDirectorySignIn(account::DirectorySignIn);
//
// Nothing is kept between requests: the settings (global::Ctx().settings.ldap) and
// the certificate file (paths.ldapCert) are read for each sign-in
// and each sign-in opens and closes its own connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "global/settings.h"
#include "libs/auth/gate.h"
#include "platform/directory/directory.h"
#include "platform/error/error.h"
#include "platform/http/http.h"

namespace veltrane::account {

// The gate's hook (DirectorySignInFunc), asked from the request's head:
// signed in with the role of the user's groups (an Admin group makes an
// administrator everywhere in the service), refused with 403 (no eligible
// group, or a ReadOnly user's change), or not signed in (nothing sent).
auth::DirectoryOutcome DirectorySignIn(http::ResponseWriter& w, http::Request& r);

// The user name and password of a Basic "Authorization" header. A missing
// header or another form is "HTTP Header is invalid"; a decoded text
// without ":" gives an empty name and password and no error.
std::tuple<std::string, std::string, Error> extractCredentials(const http::Request& r);

// The configured group names in their order, and group name -> role ID (a
// group without a role ID is ReadOnly; of two entries with one name the
// later counts).
struct LDAPGroupTables {
  std::vector<std::string> names;
  std::map<std::string, int64_t> roles;
};
LDAPGroupTables extractLDAPGroupNames(const std::vector<std::shared_ptr<global::LDAPGroupsAndRoles>>& groups);

// Whether one of the user's groups gives a role, and the role: "Admin" as
// soon as an Admin group is found, else "ReadOnly" when a ReadOnly group
// was found.
std::pair<bool, std::string> verifyLdapAdmin(const std::vector<std::string>& userGroups,
                                             const std::map<std::string, int64_t>& ldapGroupsAndRolesFromIS);

// "DC=a,DC=b,DC=c" of the domain name "a.b.c".
std::string LDAPBaseDN(const std::string& domainName);

// The domain the directory adds to a plain user name when it binds it, in
// lower case ("" while the directory sign-in is off or names no domain):
// the sign-in throttle counts "<name>@<domain>" as "<name>".
//   auth::Throttle().SetDirectoryDomain(account::DirectoryDomain);
std::string DirectoryDomain();

// What the sign-in connects with: the ports of plain LDAP (StartTLS) and
// of LDAPS, and the time limit of each directory step. Defaults: 389, 636,
// 10 s. Tests point them elsewhere.
struct DirectoryEndpoints {
  int ldapPort;
  int ldapsPort;
  std::chrono::milliseconds timeout;
};
DirectoryEndpoints GetDirectoryEndpoints();
void SetDirectoryEndpoints(const DirectoryEndpoints& e);
// The directory client (directory::Default() unless replaced; tests put a fake).
void SetDirectory(std::shared_ptr<directory::Directory> d);

}  // namespace veltrane::account
