#include "global/defaultfiles.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "global/files_fixture.h"
#include "global/paths.h"
#include "global/tlspair.h"

namespace veltrane::global {
namespace {

using testing::ServiceFilesTest;
namespace fs = std::filesystem;

TEST_F(ServiceFilesTest, PathsFollowTheExecutableAndTemporaryDirectories) {
  const std::string exe = dir.path().string();
  EXPECT_EQ(SupportFilePath, exe + "/supportfiles");
  EXPECT_EQ(PersistentDirectoryPath, SupportFilePath);
  EXPECT_EQ(PersistAccountsFilePath, exe + "/supportfiles/accounts.json");
  EXPECT_EQ(CertFilePath, exe + "/cert.pem");
  EXPECT_EQ(DefaultCertFilePath, exe + "/supportfiles/cert.pem");
  EXPECT_EQ(AuditLogFilePath, exe + "/CircularAuditLog.txt");
  EXPECT_EQ(SystemJobFilePath, exe + "/supportfiles/*.systemjob.json");
  EXPECT_EQ(PersistSystemJobsFilePath, SupportFilePath);
  EXPECT_EQ(SaranthFwActivateScriptFilePath, dir / "tmp/stage/activate.sh");
  EXPECT_EQ(LastRequestFilePath, dir / "tmp/lastRequest");

  const char* saved = getenv("TMPDIR");
  const std::string keep = saved ? saved : "";
  unsetenv("TMPDIR");
  EXPECT_EQ(TmpDirFromEnvironment(), "/tmp");
  setenv("TMPDIR", "", 1);
  EXPECT_EQ(TmpDirFromEnvironment(), "/tmp");
  setenv("TMPDIR", "/var/tmp", 1);
  EXPECT_EQ(TmpDirFromEnvironment(), "/var/tmp");
  if (saved) setenv("TMPDIR", keep.c_str(), 1); else unsetenv("TMPDIR");
}

TEST_F(ServiceFilesTest, SystemLevelFilesAreWrittenOnlyWhenMissing) {
  Write(PersistPoliciesFilePath, R"({"p1":{}})");
  CreateDefaultSystemLevelFiles();
  for (const std::string* p :
       {&PersistSystemQueryFilePath, &PersistPreviousSystemQueryFilePath, &LocationsFilePath,
        &PersistSystemGroupsFilePath, &PersistRulesFilePath, &PersistNotificationsFilePath,
        &PersistAssetsFilePath, &PersistAnalyticsFilePath, &PersistReportsFilePath}) {
    EXPECT_EQ(Read(*p), "{}") << *p;
    // The assets document holds device passwords.
    EXPECT_EQ(Mode(*p), p == &PersistAssetsFilePath ? 0600 : 0644) << *p;
  }
  EXPECT_EQ(Read(PersistPoliciesFilePath), R"({"p1":{}})");
  EXPECT_NE(Log().find("policies.json exists."), std::string::npos);

  CreateDefaultSystemLevelFiles();
  EXPECT_NE(Log().find("locations.txt exists."), std::string::npos);
  EXPECT_EQ(Count(Log(), " exists."), 11u);
  // Nothing but the documents: no temporary files left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(SupportFilePath), fs::directory_iterator()), 10);
}

TEST_F(ServiceFilesTest, SystemLevelFilesInAMissingDirectoryAreLoggedFailures) {
  fs::remove_all(SupportFilePath);
  CreateDefaultSystemLevelFiles();
  const std::string log = Log();
  EXPECT_EQ(Count(log, "Error persisting system query data:"), 2u);
  for (const char* m : {"location", "system groups", "policies", "rules", "notifications", "assets",
                        "analytics", "reports"})
    EXPECT_EQ(Count(log, std::string("Error persisting ") + m + " data:"), 1u) << m;
}

TEST_F(ServiceFilesTest, DefaultTLSPairIsGeneratedOnceAndRepaired) {
  EnsureDefaultTLSPair();
  ASSERT_FALSE(CheckTLSPair(DefaultCertFilePath, DefaultKeyFilePath));
  EXPECT_EQ(Mode(DefaultCertFilePath), 0644);
  EXPECT_EQ(Mode(DefaultKeyFilePath), 0600);
  const std::string cert = Read(DefaultCertFilePath), key = Read(DefaultKeyFilePath);
  EXPECT_EQ(cert.rfind("-----BEGIN CERTIFICATE-----", 0), 0u);

  // A sound pair is kept.
  CreateDefaultCertFile();
  CreateDefaultKeyFile();
  EXPECT_EQ(Read(DefaultCertFilePath), cert);
  EXPECT_EQ(Read(DefaultKeyFilePath), key);

  // Half a pair, or a key of another pair, gives a new pair.
  fs::remove(DefaultCertFilePath);
  CreateDefaultCertFile();
  EXPECT_FALSE(CheckTLSPair(DefaultCertFilePath, DefaultKeyFilePath));
  EXPECT_NE(Read(DefaultKeyFilePath), key);

  std::string otherCert, otherKey;
  ASSERT_FALSE(GenerateTLSPair(otherCert, otherKey));
  Write(DefaultKeyFilePath, otherKey);
  EXPECT_TRUE(CheckTLSPair(DefaultCertFilePath, DefaultKeyFilePath));
  EnsureDefaultTLSPair();
  EXPECT_FALSE(CheckTLSPair(DefaultCertFilePath, DefaultKeyFilePath));
}

TEST_F(ServiceFilesTest, CheckTLSPairNamesTheFault) {
  std::string cert, key, otherCert, otherKey;
  ASSERT_FALSE(GenerateTLSPair(cert, key));
  ASSERT_FALSE(GenerateTLSPair(otherCert, otherKey));
  EXPECT_NE(cert, otherCert);
  Write(dir / "c.pem", cert);
  Write(dir / "k.pem", key);
  Write(dir / "o.pem", otherKey);
  EXPECT_FALSE(CheckTLSPair(dir / "c.pem", dir / "k.pem"));

  const struct {
    std::string cert, key, want;
  } cases[] = {
      {dir / "c.pem", dir / "o.pem", "private key does not match"},
      {dir / "c.pem", dir / "none.pem", "open "},
      {dir / "k.pem", dir / "k.pem", "no certificate in "},
      {dir / "c.pem", dir / "c.pem", "no private key in "},
  };
  for (const auto& c : cases) {
    Error err = CheckTLSPair(c.cert, c.key);
    ASSERT_TRUE(err) << c.want;
    EXPECT_NE(err.Message().find(c.want), std::string::npos) << err.Message();
  }
}

TEST_F(ServiceFilesTest, FactoryResetWithNothingThereWarnsOncePerNamedFile) {
  FactoryResetFiles();
  const std::string log = Log();
  EXPECT_EQ(Count(log, "Factory Reset clearing Accounts, other Jobs, LDAP/TLS/SSL Cert/Key files."), 1u);
  EXPECT_EQ(Count(log, "FactoryReset: file not available: "), 16u);
  EXPECT_NE(log.find("FactoryReset: file not available: " + PersistAssetsFilePath), std::string::npos);
}

TEST_F(ServiceFilesTest, FactoryResetClearsCredentialsAndJobsButKeepsTheRest) {
  const std::vector<std::string> cleared = {
      CertFilePath, KeyFilePath, DefaultCertFilePath, DefaultKeyFilePath, LdapCertFilePath,
      PersistAccountsFilePath, HtpasswdFilePath, HtdigestFilePath, HtJWTFilePath, LocationsFilePath,
      AuditLogFilePath, SupportFilePath + "/a.systemjob.json", SupportFilePath + "/b.systemjob.json",
      SupportFilePath + "/Reboot1.job.json", PersistInformationStructureFilePath,
      PersistSystemGroupsFilePath, PersistPoliciesFilePath, PersistNotificationsFilePath,
      PersistAssetsFilePath};
  const std::vector<std::string> kept = {
      PersistApplicationSettingsFilePath, PersistRulesFilePath, PersistAnalyticsFilePath,
      PersistReportsFilePath, PersistSystemQueryFilePath, PersistPreviousSystemQueryFilePath,
      SupportFilePath + "/Update1.job.json"};
  for (const auto& p : cleared) Write(p, "x");
  for (const auto& p : kept) Write(p, "x");
  FactoryResetFiles();
  for (const auto& p : cleared) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_EQ(Count(Log(), "FactoryReset: file not available:"), 0u);
}

TEST_F(ServiceFilesTest, LastRequestFile) {
  CreateLastRequestFile();
  ASSERT_TRUE(fs::exists(LastRequestFilePath));
  EXPECT_NE(Log().find("lastRequestFilePath created at: " + LastRequestFilePath), std::string::npos);

  struct timespec old[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, LastRequestFilePath.c_str(), old, 0), 0);
  UpdateLastRequestFile();
  struct stat st {};
  ASSERT_EQ(stat(LastRequestFilePath.c_str(), &st), 0);
  EXPECT_GT(st.st_mtim.tv_sec, 1000);
  EXPECT_GT(st.st_atim.tv_sec, 1000);

  // Removed: logged, not created again.
  fs::remove(LastRequestFilePath);
  UpdateLastRequestFile();
  EXPECT_FALSE(fs::exists(LastRequestFilePath));
  EXPECT_NE(Log().find("Error updating lastRequestFilePath, error: chtimes " + LastRequestFilePath),
            std::string::npos);

  // A link planted at the fixed name is neither followed nor emptied.
  const std::string victim = dir / "victim";
  Write(victim, "keep");
  fs::create_symlink(victim, LastRequestFilePath);
  CreateLastRequestFile();
  UpdateLastRequestFile();
  EXPECT_EQ(Read(victim), "keep");
  EXPECT_NE(Log().find("Error creating lastRequestFilePath, error:"), std::string::npos);
}

}  // namespace
}  // namespace veltrane::global
