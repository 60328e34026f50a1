// The default files: built-in settings documents, the default accounts with
// their password files, and the per-install default TLS pair; and the
// clean-up of a factory reset. Failures are logged, never returned.
#pragma once

#include <string>
#include <vector>

namespace veltrane::global {

// A built-in account with the checksums of its three password files.
struct DefaultAccount {
  std::string user;
  int roleID = 0;
  std::string roleName;
  std::string basic;   // "{SHA}" + Base64 SHA-1
  std::string digest;  // hex MD5 with the Digest realm
  std::string jwt;     // hex MD5 with an empty realm
};

// The built-in accounts, administrator first: "admin" (role 0) with the
// deployment's AdminPassword, and the hidden peer account (role 1) with the
// password of the deployment's PeerCredential. With no AdminPassword yet
// one is generated and stored first (PrepareAdminPassword). An account
// whose password is not set gets checksums no password matches.
std::vector<DefaultAccount> DefaultAccounts();

// The password files and the accounts document holding only the built-in
// accounts, each replacing what is there (secrets: 0600). While the service
// runs, callers hold the account store's lock.
void CreateDefaultBasicAuthenticationFile();
void CreateDefaultDigestAuthenticationFile();
void CreateDefaultJWTAuthenticationFile();
void CreateDefaultAccountsFile();
// The four above, then the default TLS pair when it is missing or broken.
void CreateDefaultAccountFiles();

// The "{}" documents, each written only when missing.
void CreateDefaultSystemQueryFile();
void CreateDefaultPreviousSystemQueryFile();
void CreateDefaultLocationsFile();
void CreateDefaultSystemGroupsFile();
void CreateDefaultPoliciesFile();
void CreateDefaultRulesFile();
void CreateDefaultNotificationsFile();
void CreateDefaultAssetsFile();
void CreateDefaultAnalyticsFile();
void CreateDefaultReportsFile();
// All ten above, in that order.
void CreateDefaultSystemLevelFiles();

// The default TLS pair at paths.defaultCert and paths.defaultKey. A new
// pair is generated when either file is missing or the two do not belong
// together; a sound pair is kept (peers pin its key). The certificate is
// written 0644, the key 0600.
void EnsureDefaultTLSPair();
// Start-up calls these when the certificate or the key is missing; both
// make sure of the whole pair, since one half alone is of no use.
void CreateDefaultCertFile();
void CreateDefaultKeyFile();

// Deletes the settings, credentials and job records a factory reset clears,
// and stores a new token key (RenewJWTKey).
void FactoryResetFiles();

}  // namespace veltrane::global
