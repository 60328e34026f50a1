// Where the service keeps its files. Every path is worked out once at
// process start from the executable's directory and the temporary
// directory; device-type initialisation may then move some of them. They
// are written only before the servers start and only read afterwards.
#pragma once

#include <string>
#include <string_view>

namespace veltrane::global {

// Directories.
extern std::string ExePath;                  // the running executable's directory ("." when unknown)
extern std::string SupportFilePath;          // ExePath/supportfiles: every settings document by default
extern std::string PersistentDirectoryPath;  // per device type; SupportFilePath by default
extern std::string InstallerFilePath;        // ExePath/installerFiles
extern std::string TmpDir;                   // $TMPDIR, or /tmp
extern std::string SaranthTmpDir;            // scratch directory of uploads and log bundles
extern std::string SesFwUploadFilePath;
extern std::string SesZoneSetUploadFilePath;

// File names.
inline const std::string PersistInformationStructureFileName = "informationstructure.json";
inline const std::string PersistApplicationSettingsFileName = "applicationsettings.json";
inline const std::string PersistAccountsFileName = "accounts.json";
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

// File paths.
extern std::string PersistInformationStructureFilePath;
extern std::string PersistApplicationSettingsFilePath;
extern std::string PersistAccountsFilePath;
extern std::string HtpasswdFilePath;
extern std::string HtdigestFilePath;
extern std::string HtJWTFilePath;
extern std::string LdapCertFilePath;
extern std::string CertFilePath;  // the user's TLS pair
extern std::string KeyFilePath;
extern std::string DefaultCertFilePath;  // the default TLS pair (never moved)
extern std::string DefaultKeyFilePath;
extern std::string PersistSystemQueryFilePath;
extern std::string PersistPreviousSystemQueryFilePath;
extern std::string PersistSystemGroupsFilePath;
extern std::string PersistPoliciesFilePath;
extern std::string PersistNotificationsFilePath;
extern std::string PersistRulesFilePath;
extern std::string PersistAssetsFilePath;
extern std::string PersistAnalyticsFilePath;
extern std::string PersistReportsFilePath;
extern std::string PersistSubscriptionsFilePath;
extern std::string PersistAlertsFilePath;
extern std::string PersistTelemetryFilePath;
extern std::string PersistRedfishFWUpdateStatusFilePath;
extern std::string PersistSystemJobsFilePath;  // directory of the system-job files
extern std::string LocationsFilePath;
extern std::string AuditLogFilePath;
extern std::string JobRebootFilePath;  // a glob pattern
extern std::string SystemJobFilePath;  // a glob pattern
extern std::string SaranthFwUploadFilePath;
extern std::string SaranthFwActivateScriptFilePath;
extern std::string SaranthFwActivateStatusFilePath;
extern std::string SaranthFwInstallActionFilePath;
extern std::string LastRequestFilePath;  // its modification time is that of the last served request

// The host's logs and the legal texts offered for download; set by the
// device-type initialisation of the types that offer them, empty otherwise.
extern std::string SysLogDirectoryPath;
extern std::string SysLogFilePath;
extern std::string AuthLogFilePath;
extern std::string KernLogFilePath;
extern std::string MessagesLogFilePath;
extern std::string SecureLogFilePath;
extern std::string DmesgLogFilePath;
extern std::string NoticesFilePath;
extern std::string EulaFilePath;

// `dir` joined with `name` by one "/"; `dir` alone when `name` is empty.
std::string JoinPath(const std::string& dir, const std::string& name);

// Works every path out again from an executable directory and a temporary
// directory. Process start does this with the real ones; tests point the
// service at a directory of their own.
void InitPaths(const std::string& exePath, const std::string& tmpDir);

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
