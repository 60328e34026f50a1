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
//
// When neither gives AdminPassword or JWTKey, a random one is generated and
// stored in the file; the log names the file, never the value. An empty
// PeerCredential leaves the peer account unusable until it is set.
#pragma once

#include <string>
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

  static constexpr auto JSONFields() {
    using json::Optional;
    return json::Describe(JSON_FIELD(DeploymentSettings, AdminPassword, Optional),
                          JSON_FIELD(DeploymentSettings, JWTKey, Optional),
                          JSON_FIELD(DeploymentSettings, PeerCredential, Optional),
                          JSON_FIELD(DeploymentSettings, DefaultDeviceCredential, Optional),
                          JSON_FIELD(DeploymentSettings, RedfishEnclosureModelPatterns, Optional));
  }
};

// Reads deployment.json from `dir`, applies the environment, generates and
// stores what must not be missing, and makes the result current. A file that
// exists but cannot be read or decoded is an error and is left untouched.
Error LoadDeploymentSettings(const std::string& dir);

// The current deployment settings (empty before LoadDeploymentSettings).
// Loaded once at start-up, before any task reads them.
const DeploymentSettings& Deployment();

}  // namespace veltrane::global
