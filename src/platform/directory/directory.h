// The LDAP client of directory sign-in: one operation, Authenticate, that
// connects to a directory server over TLS (from the first byte, or StartTLS
// on a plain connection), binds as the user, finds the user's entry and
// which of a list of groups the user belongs to, directly or through nested
// groups, and closes the connection.
//
//   directory::Config c{.server = "dc1.example.com", .port = 636, .baseDN = "DC=example,DC=com",
//                       .security = directory::Security::TLS, .rootsPEM = pemText};
//   auto [res, err] = directory::Default()->Authenticate(c, "alice", "secret", {}, {"Admins"});
//   if (!err && res.bound) ... res.groups ...
//
// Every connection carries its own TLS context: the server's certificate is
// checked against the given roots (or the system's) and the server name.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error/error.h"

namespace veltrane::directory {

enum class Security {
  TLS,       // TLS from the first byte (LDAPS)
  StartTLS,  // plain LDAP upgraded with the StartTLS operation before the bind
};

struct Config {
  std::string server;  // host name or address; also the name the certificate must carry
  int port = 389;
  std::string baseDN;
  Security security = Security::StartTLS;
  // PEM text whose certificate blocks are the trusted roots (other blocks
  // are skipped); absent: the system's trusted roots.
  std::optional<std::string> rootsPEM;
  // The limit of each step: connecting (with the TLS negotiation), the
  // bind, and each search.
  std::chrono::milliseconds timeout{10000};
};

struct Entry {
  std::string DN;
  // Attribute name -> values, for the extra attributes asked for.
  std::vector<std::pair<std::string, std::vector<std::string>>> attributes;
};

struct Result {
  bool bound = false;               // the directory accepted the user's password
  Entry user;                       // the user's entry (after a bind)
  std::vector<std::string> groups;  // the asked-for group names the user belongs to, in their order
};

class Directory {
 public:
  virtual ~Directory() = default;
  // Binds as `user` with `password` and resolves `groups` (common names or
  // full DNs under the base DN). A user name holding a NUL is an error
  // (nothing is sent). An empty password never binds; a refused
  // password (invalid credentials) is `bound` false without an error; any
  // other failure is an error.
  virtual std::pair<Result, Error> Authenticate(const Config& c, const std::string& user, const std::string& password,
                                                const std::vector<std::string>& attributes,
                                                const std::vector<std::string>& groups) = 0;
};

// The libldap client.
std::shared_ptr<Directory> Default();

// A value made safe for a search filter (RFC 4515: "*", "(", ")", "\" and
// NUL become "\2a", "\28", "\29", "\5c", "\00").
std::string EscapeFilterValue(std::string_view v);

// The name the user binds with: the user name itself when it is an e-mail
// address, otherwise the user name, "@" and the domain of the base DN (its
// DC components in lower case joined with ".").
std::string BindName(std::string_view user, std::string_view baseDN);
// Whether a text is a plain e-mail address (local part "@" domain).
bool IsEmailAddress(std::string_view s);

// A DN in one canonical text (LDAPv3 form, lower case) for comparisons;
// absent when the text is not a DN.
std::optional<std::string> NormalizeDN(std::string_view dn);
// Whether `dn` is `base` or lies under it (compared normalised and without
// regard to case).
bool DNWithin(std::string_view dn, std::string_view base);

}  // namespace veltrane::directory
