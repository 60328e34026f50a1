#include "global/defaultfiles.h"

#include <glob.h>
#include <stdio.h>

#include <string_view>

#include "global/paths.h"
#include "global/tlspair.h"
#include "libs/logx/log.h"
#include "platform/file/file.h"

namespace veltrane::global {

namespace {

// Writes "{}" at `path` unless something is there already.
void CreateEmptyDocument(const std::string& path, const std::string& name, std::string_view failure) {
  if (file::Exists(path)) {
    logx::Info.Printf("%+v exists.", name);
    return;
  }
  if (Error err = file::WriteAtomic(path, "{}", 0644)) logx::Error.Printf(failure, err);
}

}  // namespace

void CreateDefaultSystemQueryFile() {
  CreateEmptyDocument(PersistSystemQueryFilePath, PersistSystemQueryFileName,
                      "Error persisting system query data:%+v");
}
void CreateDefaultPreviousSystemQueryFile() {
  CreateEmptyDocument(PersistPreviousSystemQueryFilePath, PersistPreviousSystemQueryFileName,
                      "Error persisting system query data:%+v");
}
void CreateDefaultLocationsFile() {
  CreateEmptyDocument(LocationsFilePath, LocationsFileName, "Error persisting location data:%+v");
}
void CreateDefaultSystemGroupsFile() {
  CreateEmptyDocument(PersistSystemGroupsFilePath, PersistSystemGroupsFileName,
                      "Error persisting system groups data:%+v");
}
void CreateDefaultPoliciesFile() {
  CreateEmptyDocument(PersistPoliciesFilePath, PersistPoliciesFileName,
                      "Error persisting policies data:%+v");
}
void CreateDefaultRulesFile() {
  CreateEmptyDocument(PersistRulesFilePath, PersistRulesFileName, "Error persisting rules data:%+v");
}
void CreateDefaultNotificationsFile() {
  CreateEmptyDocument(PersistNotificationsFilePath, PersistNotificationsFileName,
                      "Error persisting notifications data:%+v");
}
void CreateDefaultAssetsFile() {
  CreateEmptyDocument(PersistAssetsFilePath, PersistAssetsFileName, "Error persisting assets data:%+v");
}
void CreateDefaultAnalyticsFile() {
  CreateEmptyDocument(PersistAnalyticsFilePath, PersistAnalyticsFileName,
                      "Error persisting analytics data:%+v");
}
void CreateDefaultReportsFile() {
  CreateEmptyDocument(PersistReportsFilePath, PersistReportsFileName,
                      "Error persisting reports data:%+v");
}

void CreateDefaultSystemLevelFiles() {
  CreateDefaultSystemQueryFile();
  CreateDefaultPreviousSystemQueryFile();
  CreateDefaultLocationsFile();
  CreateDefaultSystemGroupsFile();
  CreateDefaultPoliciesFile();
  CreateDefaultRulesFile();
  CreateDefaultNotificationsFile();
  CreateDefaultAssetsFile();
  CreateDefaultAnalyticsFile();
  CreateDefaultReportsFile();
}

void EnsureDefaultTLSPair() {
  if (file::Exists(DefaultCertFilePath) && file::Exists(DefaultKeyFilePath) &&
      !CheckTLSPair(DefaultCertFilePath, DefaultKeyFilePath))
    return;
  std::string cert, key;
  if (Error err = GenerateTLSPair(cert, key)) {
    logx::Error.Printf("Error generating the default TLS pair:%+v", err);
    return;
  }
  // Key first: a certificate never stands beside a key that is not its own
  // for longer than the two writes.
  if (Error err = file::WriteAtomic(DefaultKeyFilePath, key, 0600)) {
    logx::Error.Printf("Error persisting key data:%+v", err);
    return;
  }
  if (Error err = file::WriteAtomic(DefaultCertFilePath, cert, 0644)) {
    logx::Error.Printf("Error persisting cert data:%+v", err);
    return;
  }
  logx::Info.Printf("Default TLS certificate and key generated at %s and %s", DefaultCertFilePath,
                    DefaultKeyFilePath);
}

void CreateDefaultCertFile() { EnsureDefaultTLSPair(); }
void CreateDefaultKeyFile() { EnsureDefaultTLSPair(); }

namespace {

void ResetRemove(const std::string& path, const std::string& shownAs) {
  if (::remove(path.c_str()) != 0)
    logx::Warning.Printf("%s %+v", "FactoryReset: file not available:", shownAs);
}

void ResetRemoveMatching(const std::string& pattern, const std::string& shownAs) {
  glob_t g{};
  if (glob(pattern.c_str(), 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) ResetRemove(g.gl_pathv[i], shownAs);
  }
  globfree(&g);
}

}  // namespace

void FactoryResetFiles() {
  logx::Info.Print("Factory Reset clearing Accounts, other Jobs, LDAP/TLS/SSL Cert/Key files.");
  for (const std::string* path :
       {&CertFilePath, &KeyFilePath, &DefaultCertFilePath, &DefaultKeyFilePath, &LdapCertFilePath,
        &PersistAccountsFilePath, &HtpasswdFilePath, &HtdigestFilePath, &HtJWTFilePath,
        &LocationsFilePath, &AuditLogFilePath})
    ResetRemove(*path, *path);
  ResetRemoveMatching(SystemJobFilePath, "systemjob.json files");
  ResetRemoveMatching(JobRebootFilePath, JobRebootFilePath);
  for (const std::string* path :
       {&PersistInformationStructureFilePath, &PersistSystemGroupsFilePath, &PersistPoliciesFilePath,
        &PersistNotificationsFilePath, &PersistAssetsFilePath})
    ResetRemove(*path, *path);
}

}  // namespace veltrane::global
