/*
 * Checks how the default accounts come into being: deployment settings are written and loaded, and
 * the create functions then derive the htpasswd, htdigest, htjwt and accounts files from what
 * Deployment() holds. Hashes are compared with fixed text where the password is given, and
 * computed in the test where it is generated. The last test goes through factory reset and reload
 * to compare the token key before and after.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include "global/context.h"
#include "global/defaultfiles.h"
#include "global/deployment.h"
#include "global/files_fixture.h"
#include "global/paths.h"
#include "libs/auth/jwt.h"
#include "libs/auth/passwordfile.h"
#include "platform/text/base64.h"

namespace veltrane::global {
namespace {

namespace fs = std::filesystem;

class DefaultAccountsTest : public testing::ServiceFilesTest {
 protected:
  // The deployment settings of this test's directory.
  void Deploy(const std::string& json) {
    // The file must be in place before the load, which takes the directory and not the text. An
    // Error that converts to false means success. A failed assertion here returns from Deploy()
    // only, not from the calling test.
    Write(JoinPath(Ctx().paths.persistent, DeploymentFileName), json);
    ASSERT_FALSE(LoadDeploymentSettings(Ctx().paths.persistent));
  }
  // Settings are reached through the free function Deployment(), not through the fixture, so they
  // are loaded again from an emptied directory; otherwise one test's password or key could show up
  // in the next. This comes before the base teardown because it still needs the fixture's paths.
  void TearDown() override {
    fs::remove_all(Ctx().paths.persistent);
    fs::create_directories(Ctx().paths.persistent);
    (void)LoadDeploymentSettings(Ctx().paths.persistent);
    ServiceFilesTest::TearDown();
  }
};

TEST_F(DefaultAccountsTest, FilesHoldTheBuiltInAccountsFromTheDeployment) {
  Deploy(R"({"AdminPassword":"Secret-1a","PeerCredential":"cGVlcjJwZWVyOlBlZXItMmI="})");
  CreateDefaultAccountFiles();
  // Both accounts stand in a fixed order, admin first, one line each, and the whole file is
  // compared, so an extra line or a missing final newline fails as well.
  EXPECT_EQ(Read(Ctx().paths.htpasswd),
            "admin:{SHA}g7IVFyBYvt0m3KgdepJg3z1UvJQ=\n"
            "peer2peer:{SHA}5pfD4xlY4zApmZ13onpIdUEQyHg=\n");
  EXPECT_EQ(Read(Ctx().paths.htdigest),
            "admin:Quorvane Corporation:e808852464c6385451b7dad460c269fc\n"
            "peer2peer:Quorvane Corporation:19e4bea4c21d175298aa456ffcb4f802\n");
  // The second field stays empty here, whereas htdigest carries the realm in that place. The same
  // password therefore gives different MD5 values in the two files.
  EXPECT_EQ(Read(Ctx().paths.htjwt),
            "admin::70ded78d52ed4c54baee007d1c310c83\n"
            "peer2peer::091f0490c2bcb2a60281bee3179b06f0\n");
  for (const std::string* p : {&Ctx().paths.htpasswd, &Ctx().paths.htdigest, &Ctx().paths.htjwt, &Ctx().paths.accounts})
    EXPECT_EQ(Mode(*p), 0600) << *p;

  // The accounts document is one line of JSON without a final newline. It repeats the checksums of
  // the three text files, so a change to one hash format has to be made in both places to keep
  // sign-in data consistent.
  const std::string text = Read(Ctx().paths.accounts);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  const auto doc = nlohmann::json::parse(text);
  EXPECT_EQ(doc["Self"], "");
  ASSERT_EQ(doc["AccountMap"].size(), 1u);
  // The peer account is held apart from the admin account: AccountMap has just "admin", HiddenMap
  // just "peer2peer".
  ASSERT_EQ(doc["HiddenMap"].size(), 1u);
  const auto& admin = doc["AccountMap"]["admin"];
  EXPECT_EQ(admin["UserID"], "admin");
  EXPECT_EQ(admin["ID"], "admin");
  EXPECT_EQ(admin["Role"], (nlohmann::json{{"ID", 0}, {"Name", "Admin"}}));
  EXPECT_EQ(admin["BasicAuthentication"]["UserPasswordSHA1Checksum"], "{SHA}g7IVFyBYvt0m3KgdepJg3z1UvJQ=");
  EXPECT_EQ(admin["DigestAuthentication"]["Realm"], "Quorvane Corporation");
  EXPECT_EQ(admin["JWTAuthentication"]["UserPasswordMD5Checksum"], "70ded78d52ed4c54baee007d1c310c83");
  // rfind with position 0 is a prefix test. The part after the prefix is left open because this
  // test does not fix its value.
  EXPECT_EQ(admin["Self"].get<std::string>().rfind("http://127.0.0.1:80/Storage/Devices/", 0), 0u);
  const auto& peer = doc["HiddenMap"]["peer2peer"];
  EXPECT_EQ(peer["Role"], (nlohmann::json{{"ID", 1}, {"Name", "ReadOnly"}}));
  EXPECT_EQ(peer["DigestAuthentication"]["UserPasswordMD5Checksum"], "19e4bea4c21d175298aa456ffcb4f802");

  // The log points at the password's home, never at the password.
  EXPECT_NE(Log().find(JoinPath(Ctx().paths.persistent, DeploymentFileName)), std::string::npos);
  EXPECT_EQ(Log().find("Secret-1a"), std::string::npos);
  // And the default TLS pair came along.
  EXPECT_TRUE(fs::exists(Ctx().paths.defaultCert));
  EXPECT_EQ(Mode(Ctx().paths.defaultKey), 0600);
}

TEST_F(DefaultAccountsTest, FirstStartInAnEmptyDirectoryNamesTheFileNotThePassword) {
  // A value left in the environment of the test run must not take the place of the generated
  // password.
  unsetenv("VELTRANE_ADMIN_PASSWORD");
  const std::string deployment = JoinPath(Ctx().paths.persistent, DeploymentFileName);
  ASSERT_FALSE(fs::exists(deployment));
  ASSERT_FALSE(LoadDeploymentSettings(Ctx().paths.persistent));
  EXPECT_EQ(Deployment().AdminPassword, "") << "none before the account is made";
  // The password is made by this call and not by the load above, which leaves it empty. It then
  // has to be the same in three places: in memory, in the deployment file and in the checksums.
  CreateDefaultAccountFiles();
  const std::string password = Deployment().AdminPassword;
  ASSERT_EQ(password.size(), 20u);
  EXPECT_EQ(nlohmann::json::parse(Read(deployment)).value("AdminPassword", ""), password);
  EXPECT_EQ(Mode(deployment), 0600);
  EXPECT_NE(Log().find(deployment), std::string::npos);
  EXPECT_EQ(Log().find(password), std::string::npos);
  // The password differs from run to run, so the expected line is computed with JWTChecksum
  // instead of being written out.
  EXPECT_EQ(Read(Ctx().paths.htjwt).rfind("admin::" + auth::JWTChecksum("admin", password) + "\n", 0), 0u);
}

TEST_F(DefaultAccountsTest, ASecondCallDropsAccountsMadeSince) {
  Deploy(R"({"AdminPassword":"Secret-1a","PeerCredential":"cGVlcjJwZWVyOlBlZXItMmI="})");
  CreateDefaultAccountFiles();
  // Index order matters below: 0 is htpasswd, 1 htdigest, 2 htjwt, 3 accounts.
  const std::string files[] = {Read(Ctx().paths.htpasswd), Read(Ctx().paths.htdigest), Read(Ctx().paths.htjwt),
                               Read(Ctx().paths.accounts)};
  Write(Ctx().paths.htpasswd, files[0] + "bob:{SHA}x\n");
  Write(Ctx().paths.htjwt, files[2] + "bob::00\n");
  Write(Ctx().paths.accounts, R"({"AccountMap":{"bob":{}}})");
  // The files are rewritten whole, not merged, so "bob" disappears from all three places. The
  // comparison is byte for byte, which also means that two calls with the same settings must give
  // the same accounts text, with nothing in it that changes per call.
  CreateDefaultAccountFiles();
  EXPECT_EQ(Read(Ctx().paths.htpasswd), files[0]);
  EXPECT_EQ(Read(Ctx().paths.htdigest), files[1]);
  EXPECT_EQ(Read(Ctx().paths.htjwt), files[2]);
  EXPECT_EQ(Read(Ctx().paths.accounts), files[3]);
}

// A "!" stands where the checksum would be. It occurs neither in base64 nor in hexadecimal, so no
// computed checksum can equal it and no password matches. The admin line is unaffected.
TEST_F(DefaultAccountsTest, PeerAccountWithoutAUsableCredentialIsLocked) {
  for (const char* deployment : {R"({"AdminPassword":"Secret-1a"})",
                                 R"({"AdminPassword":"Secret-1a","PeerCredential":"not base64"})",
                                 R"({"AdminPassword":"Secret-1a","PeerCredential":"bm9jb2xvbg=="})"}) {
    Deploy(deployment);
    CreateDefaultBasicAuthenticationFile();
    CreateDefaultDigestAuthenticationFile();
    CreateDefaultJWTAuthenticationFile();
    EXPECT_EQ(Read(Ctx().paths.htpasswd), "admin:{SHA}g7IVFyBYvt0m3KgdepJg3z1UvJQ=\npeer2peer:{SHA}!\n") << deployment;
    // Taking the text from "peer2peer" to the end also proves that the locked line is the last
    // one.
    EXPECT_EQ(Read(Ctx().paths.htdigest).substr(Read(Ctx().paths.htdigest).find("peer2peer")),
              "peer2peer:Quorvane Corporation:!\n");
    EXPECT_EQ(Read(Ctx().paths.htjwt).substr(Read(Ctx().paths.htjwt).find("peer2peer")), "peer2peer::!\n");
  }
}

TEST_F(DefaultAccountsTest, AMissingDirectoryIsLoggedPerFile) {
  Deploy(R"({"AdminPassword":"Secret-1a"})");
  // Deploy() has to come first: by default the support and persistent directories are the same, so
  // this removes the deployment file too and the settings remain only in memory.
  fs::remove_all(Ctx().paths.support);
  CreateDefaultAccountFiles();
  const std::string log = Log();
  // One failed write must not stop the others: all five messages are expected from a single call,
  // the key data of the TLS pair included.
  for (const char* m : {"Basic authentication file does not exist and could not be created, error:",
                        "Digest authentication file does not exist and could not be created, error:",
                        "JWT authentication file does not exist and could not be created, error:",
                        "Error persisting account data:", "Error persisting key data:"})
    EXPECT_NE(log.find(m), std::string::npos) << m;
}

// A factory reset ends every token: the next run signs with a new key that
// no token issued before the reset passes; the deployment's other entries
// stay, and a key the operator gives by VELTRANE_JWT_KEY stays theirs.
TEST_F(DefaultAccountsTest, FactoryResetRenewsTheTokenKey) {
  const std::string file = JoinPath(Ctx().paths.persistent, DeploymentFileName);
  // Decodes whatever key is loaded at the time of the call, so the same lambda gives the old key
  // before the reset and the new one after the reload.
  const auto key = [] {
    std::string k;
    EXPECT_TRUE(text::Base64Decode(Deployment().JWTKey, k, false));
    return k;
  };
  Deploy(R"({"AdminPassword":"Secret-1a","PeerCredential":"cGVlcjJwZWVyOlBlZXItMmI="})");
  const std::string before = Deployment().JWTKey;
  std::string token;
  // With 1800 seconds to run, the token cannot have expired when it is parsed below, so its
  // refusal comes from the changed key alone.
  ASSERT_FALSE(auth::SignToken(key(), "admin", time(nullptr) + 1800, token));

  FactoryResetFiles();
  ASSERT_FALSE(LoadDeploymentSettings(Ctx().paths.persistent));  // as the service's next run does
  EXPECT_NE(Deployment().JWTKey, before);
  EXPECT_EQ(key().size(), 36u);
  auth::Claims claims;
  std::string why;
  EXPECT_EQ(auth::ParseToken(token, key(), time(nullptr), claims, why), auth::TokenFault::SignatureInvalid);
  EXPECT_EQ(Deployment().AdminPassword, "Secret-1a");
  EXPECT_EQ(Deployment().PeerCredential, "cGVlcjJwZWVyOlBlZXItMmI=");
  EXPECT_EQ(Mode(file), 0600);
  EXPECT_EQ(Log().find(Deployment().JWTKey), std::string::npos);

  const std::string given = "b3BlcmF0b3ItZ2l2ZW4ta2V5LW9mLTM2LWJ5dGVzLWxvbmcxMjM0";
  // Set before the reset, because the reset itself must see that the key comes from the
  // environment and leave the file as it is. It stays set through the reload, which has to pick
  // the given key over the one made by the first reset.
  setenv("VELTRANE_JWT_KEY", given.c_str(), 1);
  const std::string text = Read(file);
  FactoryResetFiles();
  ASSERT_FALSE(LoadDeploymentSettings(Ctx().paths.persistent));
  unsetenv("VELTRANE_JWT_KEY");
  EXPECT_EQ(Read(file), text);
  EXPECT_EQ(Deployment().JWTKey, given);
}

}  // namespace
}  // namespace veltrane::global
