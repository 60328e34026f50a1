// The default files: built-in settings documents, the default accounts with
// their password files, and the per-install default TLS pair; and the
// clean-up of a factory reset. Failures are logged, never returned.
#pragma once

namespace veltrane::global {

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

// The default TLS pair at DefaultCertFilePath and DefaultKeyFilePath. A new
// pair is generated when either file is missing or the two do not belong
// together; a sound pair is kept (peers pin its key). The certificate is
// written 0644, the key 0600.
void EnsureDefaultTLSPair();
// Start-up calls these when the certificate or the key is missing; both
// make sure of the whole pair, since one half alone is of no use.
void CreateDefaultCertFile();
void CreateDefaultKeyFile();

// Deletes the settings, credentials and job records a factory reset clears.
void FactoryResetFiles();

}  // namespace veltrane::global
