/*
 * Exercises the functions that create, repair and clear the service's files, each test working in
 * the fixture's own directory. Results are read back from disk as content, mode and existence, and
 * from the log, which keeps growing across calls within a test, so counts there are totals.
 * Creation fills gaps and leaves existing documents alone, the TLS files are handled as a pair,
 * and factory reset removes credentials and certain jobs while the other files stay. Sign-in
 * records live both in memory and in a file, and the reset has to clear both.
 */
#include "global/context.h"
#include "global/defaultfiles.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "global/files_fixture.h"
#include "global/paths.h"
#include "global/tlspair.h"
#include "libs/auth/throttle.h"

namespace veltrane::global {
namespace {

using testing::ServiceFilesTest;
namespace fs = std::filesystem;

TEST_F(ServiceFilesTest, PathsFollowTheExecutableAndTemporaryDirectories) {
  const std::string exe = dir.path().string();
  EXPECT_EQ(Ctx().paths.support, exe + "/supportfiles");
  EXPECT_EQ(Ctx().paths.persistent, Ctx().paths.support);
  EXPECT_EQ(Ctx().paths.accounts, exe + "/supportfiles/accounts.json");
  EXPECT_EQ(Ctx().paths.cert, exe + "/cert.pem");
  EXPECT_EQ(Ctx().paths.defaultCert, exe + "/supportfiles/cert.pem");
  EXPECT_EQ(Ctx().paths.auditLog, exe + "/CircularAuditLog.txt");
  EXPECT_EQ(Ctx().paths.systemJobs, exe + "/supportfiles/*.systemjob.json");
  EXPECT_EQ(Ctx().paths.systemJobsDir, Ctx().paths.support);
  EXPECT_EQ(Ctx().paths.saranthFwActivateScript, dir / "tmp/stage/activate.sh");
  EXPECT_EQ(Ctx().paths.lastRequest, dir / "tmp/lastRequest");

  const char* saved = getenv("TMPDIR");
  // The copy is needed because setenv and unsetenv may invalidate the pointer from getenv.
  // Afterwards saved serves only as a flag: keep is empty both for an unset and for an empty
  // variable, and the restore at the end must tell these apart.
  const std::string keep = saved ? saved : "";
  unsetenv("TMPDIR");
  EXPECT_EQ(TmpDirFromEnvironment(), "/tmp");
  // An empty value counts as unset; otherwise paths built on it would start at the root directory.
  setenv("TMPDIR", "", 1);
  EXPECT_EQ(TmpDirFromEnvironment(), "/tmp");
  setenv("TMPDIR", "/var/tmp", 1);
  EXPECT_EQ(TmpDirFromEnvironment(), "/var/tmp");
  if (saved) setenv("TMPDIR", keep.c_str(), 1); else unsetenv("TMPDIR");
}

TEST_F(ServiceFilesTest, SystemLevelFilesAreWrittenOnlyWhenMissing) {
  // One document exists beforehand with content other than the default "{}", so overwriting it
  // would show.
  Write(Ctx().paths.policies, R"({"p1":{}})");
  CreateDefaultSystemLevelFiles();
  // These nine are the ones the call has to create; with policies they make up the ten entries
  // counted in the directory at the end.
  for (const std::string* p :
       {&Ctx().paths.systemQuery, &Ctx().paths.previousSystemQuery, &Ctx().paths.locations,
        &Ctx().paths.systemGroups, &Ctx().paths.rules, &Ctx().paths.notifications,
        &Ctx().paths.assets, &Ctx().paths.analytics, &Ctx().paths.reports}) {
    EXPECT_EQ(Read(*p), "{}") << *p;
    // The assets document holds device passwords.
    EXPECT_EQ(Mode(*p), p == &Ctx().paths.assets ? 0600 : 0644) << *p;
  }
  EXPECT_EQ(Read(Ctx().paths.policies), R"({"p1":{}})");
  EXPECT_NE(Log().find("policies.json exists."), std::string::npos);

  CreateDefaultSystemLevelFiles();
  EXPECT_NE(Log().find("locations.txt exists."), std::string::npos);
  // The log holds both calls: the first found only policies (1), the second found all ten
  // documents (10), which makes 11.
  EXPECT_EQ(Count(Log(), " exists."), 11u);
  // Nothing but the documents: no temporary files left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(Ctx().paths.support), fs::directory_iterator()), 10);
}

TEST_F(ServiceFilesTest, SystemLevelFilesInAMissingDirectoryAreLoggedFailures) {
  fs::remove_all(Ctx().paths.support);
  CreateDefaultSystemLevelFiles();
  const std::string log = Log();
  // The current and the previous system query share one message, hence 2. The other eight
  // documents have their own, once each, so a failed write does not keep the later ones from being
  // tried.
  EXPECT_EQ(Count(log, "Error persisting system query data:"), 2u);
  for (const char* m : {"location", "system groups", "policies", "rules", "notifications", "assets",
                        "analytics", "reports"})
    EXPECT_EQ(Count(log, std::string("Error persisting ") + m + " data:"), 1u) << m;
}

TEST_F(ServiceFilesTest, DefaultTLSPairIsGeneratedOnceAndRepaired) {
  EnsureDefaultTLSPair();
  // CheckTLSPair returns an Error, so false means that the two files belong together.
  ASSERT_FALSE(CheckTLSPair(Ctx().paths.defaultCert, Ctx().paths.defaultKey));
  EXPECT_EQ(Mode(Ctx().paths.defaultCert), 0644);
  EXPECT_EQ(Mode(Ctx().paths.defaultKey), 0600);
  // Kept to compare bytes later: a regenerated pair would also pass CheckTLSPair, so only the text
  // can show whether the files were left alone.
  const std::string cert = Read(Ctx().paths.defaultCert), key = Read(Ctx().paths.defaultKey);
  EXPECT_EQ(cert.rfind("-----BEGIN CERTIFICATE-----", 0), 0u);

  // A sound pair is kept.
  CreateDefaultCertFile();
  CreateDefaultKeyFile();
  EXPECT_EQ(Read(Ctx().paths.defaultCert), cert);
  EXPECT_EQ(Read(Ctx().paths.defaultKey), key);

  // Half a pair, or a key of another pair, gives a new pair.
  fs::remove(Ctx().paths.defaultCert);
  // Asking for the certificate alone replaces the key as well. A certificate carries the public
  // half of its key, so a new one cannot simply be put beside the old key.
  CreateDefaultCertFile();
  EXPECT_FALSE(CheckTLSPair(Ctx().paths.defaultCert, Ctx().paths.defaultKey));
  EXPECT_NE(Read(Ctx().paths.defaultKey), key);

  std::string otherCert, otherKey;
  ASSERT_FALSE(GenerateTLSPair(otherCert, otherKey));
  // Both files exist and the key is well formed, so looking for missing files would not be enough;
  // the repair has to depend on whether the two match.
  Write(Ctx().paths.defaultKey, otherKey);
  EXPECT_TRUE(CheckTLSPair(Ctx().paths.defaultCert, Ctx().paths.defaultKey));
  EnsureDefaultTLSPair();
  EXPECT_FALSE(CheckTLSPair(Ctx().paths.defaultCert, Ctx().paths.defaultKey));
}

TEST_F(ServiceFilesTest, CheckTLSPairNamesTheFault) {
  std::string cert, key, otherCert, otherKey;
  ASSERT_FALSE(GenerateTLSPair(cert, key));
  ASSERT_FALSE(GenerateTLSPair(otherCert, otherKey));
  EXPECT_NE(cert, otherCert);
  Write(dir / "c.pem", cert);
  Write(dir / "k.pem", key);
  // Only the key of the second pair is stored. Beside c.pem it gives the case where both files
  // parse but do not match.
  Write(dir / "o.pem", otherKey);
  EXPECT_FALSE(CheckTLSPair(dir / "c.pem", dir / "k.pem"));

  // In order: a key of another pair, a key file that is not there, a key in the certificate's
  // place, and a certificate in the key's place. The wanted text is only a part of the message,
  // since paths and system error texts vary.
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
    // Stops here if there is no error, as the message is only worth reading when there is one.
    ASSERT_TRUE(err) << c.want;
    EXPECT_NE(err.Message().find(c.want), std::string::npos) << err.Message();
  }
}

TEST_F(ServiceFilesTest, FactoryResetWithNothingThereWarnsOncePerNamedFile) {
  FactoryResetFiles();
  const std::string log = Log();
  EXPECT_EQ(Count(log, "Factory Reset clearing Accounts, other Jobs, LDAP/TLS/SSL Cert/Key files."), 1u);
  // Sixteen is also the number of plain path members in the cleared list of the next test. Job
  // files, damaged copies and the last good copy are not counted, so their absence passes without
  // a warning. A file newly added to the reset by name changes this number.
  EXPECT_EQ(Count(log, "FactoryReset: file not available: "), 16u);
  EXPECT_NE(log.find("FactoryReset: file not available: " + Ctx().paths.assets), std::string::npos);
}

TEST_F(ServiceFilesTest, FactoryResetClearsCredentialsAndJobsButKeepsTheRest) {
  // Besides the fixed paths this covers names that vary: damaged copies with a time stamp and an
  // optional counter such as "-2", system jobs under different names, and Reboot1.job.json.
  const std::vector<std::string> cleared = {
      Ctx().paths.cert, Ctx().paths.key, Ctx().paths.defaultCert, Ctx().paths.defaultKey, Ctx().paths.ldapCert,
      Ctx().paths.accounts, Ctx().paths.htpasswd, Ctx().paths.htdigest, Ctx().paths.htjwt, Ctx().paths.locations,
      Ctx().paths.auditLog, Ctx().paths.accounts + DamagedAccountsSuffix + "20261218T081500Z",
      Ctx().paths.accounts + DamagedAccountsSuffix + "20261218T081500Z-2", Ctx().paths.accounts + LastGoodAccountsSuffix,
      Ctx().paths.htpasswd + DamagedAccountsSuffix + "20261218T081500Z", Ctx().paths.htdigest + DamagedAccountsSuffix + "20261218T081500Z",
      Ctx().paths.htjwt + DamagedAccountsSuffix + "20261218T081500Z-3", Ctx().paths.support + "/a.systemjob.json", Ctx().paths.support + "/b.systemjob.json",
      Ctx().paths.support + "/Reboot1.job.json", Ctx().paths.informationStructure,
      Ctx().paths.systemGroups, Ctx().paths.policies, Ctx().paths.notifications,
      Ctx().paths.assets};
  // Update1.job.json stays although Reboot1.job.json goes, so the reset must not match on the
  // ".job.json" ending alone.
  const std::vector<std::string> kept = {
      Ctx().paths.applicationSettings, Ctx().paths.rules, Ctx().paths.analytics,
      Ctx().paths.reports, Ctx().paths.systemQuery, Ctx().paths.previousSystemQuery,
      Ctx().paths.support + "/Update1.job.json"};
  // The content is a bare "x", valid in none of the formats, so removal must not depend on a file
  // being readable as JSON or PEM.
  for (const auto& p : cleared) Write(p, "x");
  for (const auto& p : kept) Write(p, "x");
  FactoryResetFiles();
  for (const auto& p : cleared) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
  // With every listed file present no warning may appear, so a path that the reset names but these
  // lists lack would be noticed here.
  EXPECT_EQ(Count(Log(), "FactoryReset: file not available:"), 0u);
}

// A factory reset takes the kept sign-ins with the accounts: a source
// trusted for the old admin is trusted no more, and the old entries are not
// written back, whatever was signed in since the file was last written.
TEST_F(ServiceFilesTest, FactoryResetForgetsTrustedSources) {
  // The throttle is a shared object reached through auth::Throttle(), not one made for this test,
  // which is why the test ends with Reset().
  auth::SignInThrottle& throttle = auth::Throttle();
  const std::string& path = Ctx().paths.signIns;
  throttle.Keep(path, std::chrono::hours(1));
  auth::SignInThrottle::Attempt(throttle, "10.0.0.7", "admin").Succeeded();
  throttle.Flush();
  ASSERT_TRUE(fs::exists(path));
  auth::SignInThrottle::Attempt(throttle, "10.0.0.8", "admin").Succeeded();  // not yet in the file
  // Confirms the starting state; without it the checks after the reset could pass because nothing
  // had been remembered at all.
  EXPECT_TRUE(auth::SignInThrottle::Attempt(throttle, "10.0.0.7", "admin").Trusted());

  FactoryResetFiles();
  EXPECT_FALSE(fs::exists(path));
  for (const char* source : {"10.0.0.7", "10.0.0.8"})
    EXPECT_FALSE(auth::SignInThrottle::Attempt(throttle, source, "admin").Trusted()) << source;
  // A flush after the reset must not bring the file back, as it would if entries had survived in
  // memory.
  throttle.Flush();
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(Log().find("FactoryReset: file not available: " + path), std::string::npos) << Log();

  // Nothing kept: nothing to remove, and nothing said about it.
  FactoryResetFiles();
  EXPECT_EQ(Log().find("FactoryReset: file not available: " + path), std::string::npos) << Log();
  throttle.Reset();
}

TEST_F(ServiceFilesTest, LastRequestFile) {
  CreateLastRequestFile();
  ASSERT_TRUE(fs::exists(Ctx().paths.lastRequest));
  EXPECT_NE(Log().find("lastRequestFilePath created at: " + Ctx().paths.lastRequest), std::string::npos);

  // Sets access and modification time to 1000 seconds after the epoch, so the update shows as a
  // plain increase without waiting for the clock to move on.
  struct timespec old[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, Ctx().paths.lastRequest.c_str(), old, 0), 0);
  UpdateLastRequestFile();
  struct stat st {};
  ASSERT_EQ(stat(Ctx().paths.lastRequest.c_str(), &st), 0);
  EXPECT_GT(st.st_mtim.tv_sec, 1000);
  EXPECT_GT(st.st_atim.tv_sec, 1000);

  // Removed: logged, not created again.
  fs::remove(Ctx().paths.lastRequest);
  // The update only changes the times of an existing file. Creating it is left to
  // CreateLastRequestFile().
  UpdateLastRequestFile();
  EXPECT_FALSE(fs::exists(Ctx().paths.lastRequest));
  EXPECT_NE(Log().find("Error updating lastRequestFilePath, error: chtimes " + Ctx().paths.lastRequest),
            std::string::npos);

  // A link planted at the fixed name is neither followed nor emptied.
  const std::string victim = dir / "victim";
  Write(victim, "keep");
  // The name is free at this point because the file was removed above and the update did not
  // create it again; create_symlink would throw if it were taken.
  fs::create_symlink(victim, Ctx().paths.lastRequest);
  CreateLastRequestFile();
  UpdateLastRequestFile();
  EXPECT_EQ(Read(victim), "keep");
  // Creation reports an error for the link instead of replacing it or passing over it silently.
  EXPECT_NE(Log().find("Error creating lastRequestFilePath, error:"), std::string::npos);
}

}  // namespace
}  // namespace veltrane::global
