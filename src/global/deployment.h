// Settings of the deployment: credentials and maker-specific values that
// no build carries. They live in deployment.json in the persistent directory
// (mode 0600); each is overridden by an environment variable:
//
//   AdminPassword                  VELTRANE_ADMIN_PASSWORD
//   JWTKey                         VELTRANE_JWT_KEY
//   PeerCredential                 VELTRANE_PEER_CREDENTIAL
//   DefaultDeviceCredential        VELTRANE_DEFAULT_DEVICE_CREDENTIAL
//   RedfishEnclosureModelPatterns  VELTRANE_REDFISH_ENCLOSURE_MODEL_PATTERNS
//                                  (a JSON list of texts, or texts separated by line feeds)
//   SystemQueryDeadlineSeconds     VELTRANE_SYSTEM_QUERY_DEADLINE_SECONDS
//   GroupMemberLimit               VELTRANE_GROUP_MEMBER_LIMIT
//   RedfishReadDeadlineSeconds     VELTRANE_REDFISH_READ_DEADLINE_SECONDS
//   RedfishMemberLimit             VELTRANE_REDFISH_MEMBER_LIMIT
//   ConnectionsPerSource           VELTRANE_CONNECTIONS_PER_SOURCE
//   KnownEnclosures                VELTRANE_KNOWN_ENCLOSURES
//                                  (as the model patterns)
//
// SystemQueryDeadlineSeconds to ConnectionsPerSource are bounds (0 or
// absent: the default). Four bound work done
// for one request: the time a system query's scan and peer queries may take
// in all, the members a group may name, the time all reads of one request
// from a Redfish enclosure may take, and the members (drives, accounts)
// followed from one of its collections. The fifth bounds the connections one
// client source (an IPv4 address or an IPv6 /64) may hold open on each server.
// KnownEnclosures names the enclosures this host may proxy and send a
// stored or default credential to, besides those of the discovery netmasks
// and the assets index: IP addresses or address blocks ("10.1.2.3",
// "10.1.0.0/16", "fd00::/64").
// An entry of the file with a value of the wrong type, and an environment
// value that does not parse, are logged with the value used instead; the
// other entries are kept.
// When neither gives JWTKey, a random one is generated and stored in the
// file at load. AdminPassword is the password the admin account is made
// with: when neither gives it, a random one is generated and stored only
// when the account is made (PrepareAdminPassword), never for an account
// that exists. The log names the file, never the value. An empty
// PeerCredential leaves the peer account unusable until it is set.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/json/record.h"

namespace veltrane::global {

inline const std::string DeploymentFileName = "deployment.json";

struct DeploymentSettings {
  std::string AdminPassword;  // initial password of the "admin" account
  std::string JWTKey;         // Base64 of 36 bytes
  // Base64 of "user:password" of the peer account, sent as Basic
  // authorization to other instances.
  std::string PeerCredential;
  // Base64 of "user:password" sent to a device whose credential is unknown.
  std::string DefaultDeviceCredential;
  // First- and second-generation model patterns of the maker's Redfish enclosures (RE2).
  std::vector<std::string> RedfishEnclosureModelPatterns;
  int64_t SystemQueryDeadlineSeconds = 0;
  int64_t GroupMemberLimit = 0;
  int64_t RedfishReadDeadlineSeconds = 0;
  int64_t RedfishMemberLimit = 0;
  int64_t ConnectionsPerSource = 0;
  std::vector<std::string> KnownEnclosures;

  static constexpr auto JSONFields() {
    using json::Optional;
    return json::Describe(JSON_FIELD(DeploymentSettings, AdminPassword, Optional),
                          JSON_FIELD(DeploymentSettings, JWTKey, Optional),
                          JSON_FIELD(DeploymentSettings, PeerCredential, Optional),
                          JSON_FIELD(DeploymentSettings, DefaultDeviceCredential, Optional),
                          JSON_FIELD(DeploymentSettings, RedfishEnclosureModelPatterns, Optional),
                          JSON_FIELD(DeploymentSettings, SystemQueryDeadlineSeconds, Optional),
                          JSON_FIELD(DeploymentSettings, GroupMemberLimit, Optional),
                          JSON_FIELD(DeploymentSettings, RedfishReadDeadlineSeconds, Optional),
                          JSON_FIELD(DeploymentSettings, RedfishMemberLimit, Optional),
                          JSON_FIELD(DeploymentSettings, ConnectionsPerSource, Optional),
                          JSON_FIELD(DeploymentSettings, KnownEnclosures, Optional));
  }
};

// Reads deployment.json from `dir`, applies the environment, generates and
// stores what must not be missing, and makes the result current. A file that
// exists but cannot be read or is no JSON object is an error and is left
// untouched; the environment still applies.
Error LoadDeploymentSettings(const std::string& dir);

// Called when the admin account is about to be made from the defaults, so
// that the file never holds an AdminPassword that does not sign in: with
// VELTRANE_ADMIN_PASSWORD set, a different AdminPassword of the file is
// removed from it; with neither giving one, a password is generated, stored
// in the file and made current. An error when the file cannot be rewritten
// (nothing is made current then). Nothing happens before a load.
Error PrepareAdminPassword();
// A new password of 20 characters that keeps the default password rules
// of the accounts (a lower and an upper case letter, a digit and a special
// character), drawn from the system's random source. Its special
// characters are "-", ".", "_" and "~": none needs quoting in a URL, a
// form or a shell word, and there is no ":", which the Basic header and
// the password files take as a separator.
Error NewPassword(std::string& out);
// Whether the file loaded last gave an AdminPassword.
bool FileHoldsAdminPassword();
// Called after the accounts changed, and at a start that found them made:
// `signsIn` tells whether a password signs in as the admin account by some
// kind of authentication. The file's AdminPassword that does not is removed
// from the file (the log names the file, never the value). An error when
// the file cannot be rewritten.
Error ForgetStaleAdminPassword(const std::function<bool(std::string_view)>& signsIn);
// Stores a new generated JWTKey in the file loaded last (the factory reset),
// so that no token signed before it signs in once the service runs anew; a
// key given by VELTRANE_JWT_KEY stays. The other entries stay as they are.
// Nothing happens before a load.
Error RenewJWTKey();
// The current deployment settings (empty before LoadDeploymentSettings).
// Loaded once at start-up, before any task reads them.
const DeploymentSettings& Deployment();

inline constexpr int64_t kDefaultSystemQueryDeadlineSeconds = 600;
inline constexpr int64_t kDefaultGroupMemberLimit = 1024;
inline constexpr int64_t kDefaultRedfishReadDeadlineSeconds = 120;
inline constexpr int64_t kDefaultRedfishMemberLimit = 1024;
inline constexpr int64_t kDefaultConnectionsPerSource = 64;
// The most a deadline and a count setting may be; a larger value read is
// logged and held there.
inline constexpr int64_t kMaxDeadlineSeconds = 86400;
inline constexpr int64_t kMaxCountSetting = 65536;
// The bounds in force: the setting when it is positive, else the default.
std::chrono::seconds SystemQueryDeadline();
size_t GroupMemberLimit();
std::chrono::seconds RedfishReadDeadline();
size_t RedfishMemberLimit();
int ConnectionsPerSource();

}  // namespace veltrane::global
