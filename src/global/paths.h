// Where the service keeps its files. Every path is worked out once, when the
// service context is made, from the executable's directory and the temporary
// directory; device-type initialisation may then move some of them. They
// are written only before the servers start and only read afterwards.
#pragma once

#include <string>
#include <string_view>

namespace veltrane::global {

// File names.
inline const std::string PersistInformationStructureFileName = "informationstructure.json";
inline const std::string PersistApplicationSettingsFileName = "applicationsettings.json";
inline const std::string PersistAccountsFileName = "accounts.json";
// A damaged accounts document or password file is kept aside under its
// name, this and the time.
inline const std::string DamagedAccountsSuffix = ".damaged-";
// The last good accounts document the service wrote, beside it (0600):
// "accounts.json-".
inline const std::string LastGoodAccountsSuffix = "-";
// Who signed in from where, beside the accounts (0600).
inline const std::string SignInsFileName = "signins.json";
inline const std::string HtpasswdFileName = "htpasswd";
inline const std::string HtdigestFileName = "htdigest";
inline const std::string HtJWTFileName = "htjwt";
inline const std::string LdapCertFileName = "ldapcert.pem";
inline const std::string CertFileName = "cert.pem";
inline const std::string KeyFileName = "key.pem";
inline const std::string PersistSystemQueryFileName = "systemquery.json";
inline const std::string PersistPreviousSystemQueryFileName = "prevsystemquery.json";
inline const std::string PersistSystemGroupsFileName = "groups.json";
inline const std::string PersistPoliciesFileName = "policies.json";
inline const std::string PersistNotificationsFileName = "notifications.json";
inline const std::string PersistRulesFileName = "rules.grl";
inline const std::string PersistAssetsFileName = "assets.json";
inline const std::string PersistAnalyticsFileName = "analytics.json";
inline const std::string PersistReportsFileName = "reports.json";
inline const std::string PersistSubscriptionsFileName = "subscriptions.json";
inline const std::string PersistAlertsFileName = "alerts.json";
inline const std::string PersistTelemetryFileName = "telemetry.json";
inline const std::string PersistRedfishFWUpdateStatusFileName = "redfishFwUpdateStatus.json";
inline const std::string PersistSystemJobsFileName = "";
inline const std::string LocationsFileName = "locations.txt";
inline const std::string AuditLogFileName = "CircularAuditLog.txt";
inline const std::string JobRebootFileName = "Reboot*.job.json";
inline const std::string SystemJobFileName = "*.systemjob.json";
inline const std::string SaranthFwUploadFileName = "fw_upload.tar";
inline const std::string LastRequestFileName = "lastRequest";
inline const std::string TLSPinDirectoryName = "tlspins";  // in the persistent directory, 0700

// Every directory and file path of the service (the context's `paths`).
struct Paths {
  // Worked out from the running executable's directory and the temporary
  // directory the environment names.
  Paths();
  // Worked out from an executable directory and a temporary directory:
  // tests point the service at a directory of their own.
  Paths(const std::string& exePath, const std::string& tmpDir);

  // Directories.
  std::string exe;  // the running executable's directory ("." when unknown)
  std::string support;  // exe/supportfiles: every settings document by default
  std::string persistent;  // per device type; support by default
  std::string installer;  // exe/installerFiles
  std::string tmp;  // $TMPDIR, or /tmp
  std::string scratch;  // scratch directory of uploads and log bundles
  std::string sesFwUpload;
  std::string sesZoneSetUpload;

  // File paths.
  std::string informationStructure;
  std::string applicationSettings;
  std::string accounts;
  std::string signIns;  // who signed in from where, beside the accounts
  std::string htpasswd;
  std::string htdigest;
  std::string htjwt;
  std::string ldapCert;
  std::string cert;  // the user's TLS pair
  std::string key;
  std::string defaultCert;  // the default TLS pair (never moved)
  std::string defaultKey;
  std::string systemQuery;
  std::string previousSystemQuery;
  std::string systemGroups;
  std::string policies;
  std::string notifications;
  std::string rules;
  std::string assets;
  std::string analytics;
  std::string reports;
  std::string subscriptions;
  std::string alerts;
  std::string telemetry;
  std::string redfishFwUpdateStatus;
  std::string systemJobsDir;  // directory of the system-job files
  std::string locations;
  std::string auditLog;
  std::string rebootJobs;  // a glob pattern
  std::string systemJobs;  // a glob pattern
  std::string saranthFwUpload;
  std::string saranthFwActivateScript;
  std::string saranthFwActivateStatus;
  std::string saranthFwInstallAction;
  std::string lastRequest;  // its modification time is that of the last served request

  // The host's logs and the legal texts offered for download; set by the
  // device-type initialisation of the types that offer them, empty otherwise.
  std::string sysLogDir;
  std::string sysLog;
  std::string authLog;
  std::string kernLog;
  std::string messagesLog;
  std::string secureLog;
  std::string dmesgLog;
  std::string notices;
  std::string eula;
};

// `dir` joined with `name` by one "/"; `dir` alone when `name` is empty.
std::string JoinPath(const std::string& dir, const std::string& name);

// The temporary directory the environment names ($TMPDIR, or /tmp).
std::string TmpDirFromEnvironment();

// Creates the last-request file (empty). PrepareFiles does this once.
void CreateLastRequestFile();

// Start-up, once the device type has placed its directories and before the
// files are read: removes what an atomic write cut short left behind (a
// temp file beside the file it was to replace) in every directory the
// service writes whole files into, and creates the last-request file.
void PrepareFiles();
// Makes the persistent directory's TLS key pin directory (0700) and hands
// it to the outgoing HTTP layer, so peers' keys stay pinned across restarts.
// PrepareFiles does this.
void PrepareTLSPinDirectory();
// Removes, in `dir`, the regular files of this user named like the temp
// files of an atomic write (".NAME.tmp-XXXXXX"); returns how many.
int RemoveStaleTempFiles(const std::string& dir);
bool IsStaleTempName(std::string_view name);

// The service's own scratch directory (mode 0700) inside `tmpDir`:
// "veltrane.<uid>" when it is a real directory of this user (made when
// missing), else a fresh "veltrane.XXXXXX". Empty when neither can be made.
std::string MakeScratchDirectory(const std::string& tmpDir);

// Sets the access and modification times of the last-request file to now.
// A missing file is logged, not created again.
void UpdateLastRequestFile();
// UpdateLastRequestFile for a request: at most once a second, the file's
// times telling the second of the last request.
void StampLastRequest();

}  // namespace veltrane::global
