#include "account/account.h"

#include <filesystem>
#include <set>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "../global/files_fixture.h"
#include "global/context.h"
#include "global/defaultfiles.h"
#include "global/deployment.h"
#include "global/paths.h"
#include "libs/auth/encoding.h"
#include "libs/auth/passwordfile.h"
#include "platform/file/file.h"

namespace veltrane::account {
namespace {

// The deployment settings the default-file writers read, in `dir`.
inline void UseDeployment(const std::string& dir, const std::string& adminPassword, const std::string& peerPassword) {
  std::ofstream(dir + "/deployment.json")
      << R"({"AdminPassword":")" << adminPassword << R"(","JWTKey":"MDEyMzQ1Njc4OWFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3eHl6",)"
      << R"("PeerCredential":")" << auth::Base64Encode("peer2peer:" + peerPassword, false) << R"("})";
  ASSERT_FALSE(global::LoadDeploymentSettings(dir));
  global::CreateDefaultBasicAuthenticationFile();
  global::CreateDefaultDigestAuthenticationFile();
  global::CreateDefaultJWTAuthenticationFile();
  global::CreateDefaultAccountsFile();
}

class AccountStoreTest : public testing::ServiceFilesTest {
 protected:
  void SetUp() override {
    ServiceFilesTest::SetUp();
    DoInit("Quorvane Corporation",
           {{0, global::Ctx().paths.htpasswd}, {1, global::Ctx().paths.htdigest}, {2, global::Ctx().paths.htjwt}},
           {{"peer2peer", {}}});
  }
  void WriteDefaults() { UseDeployment(global::Ctx().paths.persistent, "Adm1n!pass", "Peer#pass9"); }
};

TEST_F(AccountStoreTest, DefaultFilesGiveAdminAndHiddenPeer) {
  WriteDefaults();
  for (const std::string* p : {&global::Ctx().paths.htpasswd, &global::Ctx().paths.htdigest, &global::Ctx().paths.htjwt,
                               &global::Ctx().paths.accounts})
    EXPECT_EQ(Mode(*p), 0600) << *p;
  EXPECT_EQ(Read(global::Ctx().paths.htpasswd),
            "admin:" + auth::BasicChecksum("Adm1n!pass") + "\npeer2peer:" + auth::BasicChecksum("Peer#pass9") + "\n");
  EXPECT_EQ(Read(global::Ctx().paths.accounts).find('\n'), std::string::npos);

  auto accts = Load();
  ASSERT_EQ(accts->Named.size(), 2u);
  ASSERT_EQ(accts->Members.size(), 1u);
  EXPECT_EQ(*accts->Members[0]->UserID, "admin");
  EXPECT_TRUE(accts->HiddenMap.count("peer2peer"));
  EXPECT_EQ(accts->HiddenMap["peer2peer"], accts->Named["peer2peer"]);  // one account, two maps
  ASSERT_TRUE(accts->PasswordValidations);
  EXPECT_EQ(accts->PasswordValidations->Members.size(), 5u);

  EXPECT_TRUE(UserRoleIsAdmin("admin"));
  EXPECT_FALSE(UserRoleIsAdmin("peer2peer"));
  EXPECT_FALSE(UserRoleIsAdmin("nobody"));
  EXPECT_TRUE(ValidateJWTPassword("admin", "Adm1n!pass"));
  EXPECT_FALSE(ValidateJWTPassword("admin", "wrong"));
  EXPECT_TRUE(ValidateJWTPassword("peer2peer", "Peer#pass9"));
}

// Generated passwords keep the rules the accounts enforce, hold nothing the
// Basic header or the password files take as a separator, and sign in.
TEST_F(AccountStoreTest, GeneratedPasswordsKeepThePasswordRules) {
  Accounts rules;
  rules.PasswordValidations = DefaultPasswordValidations();
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    std::string password;
    ASSERT_FALSE(global::NewPassword(password));
    ASSERT_EQ(password.size(), 20u) << password;
    EXPECT_FALSE(BrokenDefaultPasswordRule(password)) << password;
    EXPECT_FALSE(rules.PasswordValidation(password)) << password;
    EXPECT_EQ(password.find(':'), std::string::npos) << password;
    seen.insert(password);
    if (i == 0) {
      AccountPtr a = NewAccount("admin", RoleAdminN);
      a->BasicAuthentication->UserPassword = a->DigestAuthentication->UserPassword =
          a->JWTAuthentication->UserPassword = password;
      a->AddAuthEntry();
      EXPECT_EQ(a->SignInKinds(password), (std::vector<std::string_view>{"Basic", "Digest", "JWT"}));
    }
  }
  EXPECT_EQ(seen.size(), 2000u);
}

TEST_F(AccountStoreTest, PasswordFileLines) {
  // Only htpasswd and htdigest: invalid lines are skipped and reading goes on;
  // a later line for a user wins; a foreign realm is shown as read.
  Write(global::Ctx().paths.htpasswd,
        "alice:{SHA}first\n"
        "\n"
        "# comment\n"
        "bad:too:many\n"
        "alice:{SHA}second\r\n"
        "carol:{SHA}c");
  Write(global::Ctx().paths.htdigest, "alice:Other Realm:0123456789abcdef0123456789abcdef\n");
  Write(global::Ctx().paths.htjwt, "alice:anything:fedcba9876543210fedcba9876543210\n");
  auto accts = Load();
  ASSERT_EQ(accts->Named.size(), 2u);
  auto alice = accts->GetAccount("alice");
  ASSERT_TRUE(alice);
  EXPECT_EQ(alice->RoleID(), RoleReadOnlyN);
  EXPECT_EQ(*alice->BasicAuthentication->UserPasswordSHA1Checksum, "{SHA}second");
  EXPECT_EQ(*alice->DigestAuthentication->Realm, "Other Realm");
  EXPECT_EQ(*alice->JWTAuthentication->UserPasswordMD5Checksum, "fedcba9876543210fedcba9876543210");
  EXPECT_EQ(*accts->GetAccount("carol")->BasicAuthentication->UserPasswordSHA1Checksum, "{SHA}c");
  EXPECT_FALSE(accts->GetAccount("carol")->DigestAuthentication->UserPasswordMD5Checksum);
  // Named by file, line and column (the separator one too many), never by what the line holds.
  EXPECT_NE(Log().find("Invalid entry in password file " + global::Ctx().paths.htpasswd + " at line 4, column 8: 2 "
                       "fields"),
            std::string::npos)
      << Log();
  EXPECT_EQ(Log().find("bad"), std::string::npos) << Log();

  std::lock_guard lock(AccountsMutex());
  ASSERT_FALSE(accts->Save(true, true, true, true));
  // The store's realm is written; carol has no Digest line.
  EXPECT_EQ(Read(global::Ctx().paths.htdigest),
            "alice:Quorvane Corporation:0123456789abcdef0123456789abcdef\n");
  EXPECT_EQ(Read(global::Ctx().paths.htpasswd), "alice:{SHA}second\ncarol:{SHA}c\n");
}

TEST_F(AccountStoreTest, ChangedPasswordReachesDocumentAndFiles) {
  WriteDefaults();
  {
    std::lock_guard lock(AccountsMutex());
    auto accts = LoadLocked();
    auto bob = NewAccount("bob", RoleOperatorN);
    bob->BasicAuthentication->UserPassword = "B0b!secret";
    bob->JWTAuthentication->UserPassword = "B0b!secret";
    bob->AddAuthEntry();
    accts->Named["bob"] = bob;
    ASSERT_FALSE(accts->Save(true, true, true, true));
  }
  const std::string doc = Read(global::Ctx().paths.accounts);
  EXPECT_NE(doc.find(auth::BasicChecksum("B0b!secret")), std::string::npos);
  EXPECT_EQ(doc.find("B0b!secret"), std::string::npos);  // never the clear password
  EXPECT_FALSE(nlohmann::json::parse(doc).contains("Members"));
  EXPECT_TRUE(ValidateJWTPassword("bob", "B0b!secret"));
  EXPECT_FALSE(UserRoleIsAdmin("bob"));

  // A missing password file comes back from the document, with bob in it.
  std::filesystem::remove(global::Ctx().paths.htpasswd);
  const std::string digestBefore = Read(global::Ctx().paths.htdigest);
  RebuildMissingPasswordFiles();
  const std::string basic = Read(global::Ctx().paths.htpasswd);
  EXPECT_NE(basic.find("bob:" + auth::BasicChecksum("B0b!secret") + "\n"), std::string::npos);
  EXPECT_NE(basic.find("admin:" + auth::BasicChecksum("Adm1n!pass") + "\n"), std::string::npos);
  EXPECT_NE(basic.find("peer2peer:"), std::string::npos);
  EXPECT_EQ(Mode(global::Ctx().paths.htpasswd), 0600);
  EXPECT_EQ(Read(global::Ctx().paths.htdigest), digestBefore);
}

// The accounts store takes accounts up to the bounds its readers keep
// (accounts.json 4 MiB or 524,288 values, password files 4 MiB): the change
// that would pass one is refused before anything is written, naming the
// file and the bound, and what was stored is read whole at a start (nothing
// kept aside as damaged, every role as written).
TEST_F(AccountStoreTest, TheMostAccountsTheStoreTakesAreReadWholeAtAStart) {
  namespace fs = std::filesystem;
  WriteDefaults();
  auto model = NewAccount("model", RoleOperatorN);
  model->BasicAuthentication->UserPassword = "M0del!secret";
  model->DigestAuthentication->UserPassword = "M0del!secret";
  model->JWTAuthentication->UserPassword = "M0del!secret";
  model->AddAuthEntry();
  const std::string files[] = {global::Ctx().paths.accounts, global::Ctx().paths.htpasswd, global::Ctx().paths.htdigest,
                               global::Ctx().paths.htjwt, LastGoodAccountsPath()};
  size_t stored = 0, defaults = 0;
  Error refused;
  {
    std::lock_guard lock(AccountsMutex());
    auto accts = LoadLocked();
    defaults = accts->Named.size();
    size_t next = 0;
    // Whole steps of 1,000 accounts, then of 100 from the last stored.
    for (size_t step : {size_t{1000}, size_t{100}}) {
      for (;;) {
        auto add = std::make_shared<Accounts>(*accts);
        for (size_t i = 0; i < step; ++i) {
          const std::string name = "user" + std::to_string(100000 + next + i);
          auto a = std::make_shared<Account>(*model);
          a->UserID = name;
          add->Named[name] = a;
        }
        std::map<std::string, std::string> before;
        for (const auto& f : files) before[f] = Read(f);
        if (Error err = add->Save(true, true, true, true)) {
          refused = err;
          for (const auto& f : files) EXPECT_EQ(Read(f), before[f]) << f;
          break;
        }
        accts = add;
        next += step;
      }
    }
    stored = accts->Named.size() - defaults;
  }
  EXPECT_TRUE(file::OverBound(refused)) << refused.Message();
  EXPECT_TRUE(refused.Message() == "accounts.json would be larger than 4194304 bytes; nothing was changed" ||
              refused.Message() == "accounts.json would hold more than 524288 JSON values; nothing was changed")
      << refused.Message();
  EXPECT_GT(stored, 10000u);
  EXPECT_GT(Read(global::Ctx().paths.accounts).size(), (4u << 20) - 100000);
  // A start reads it all: nothing kept aside, the roles as written.
  SetAsideDamagedAccounts();
  SetAsideDamagedPasswordFiles();
  for (const auto& e : fs::directory_iterator(global::Ctx().paths.persistent))
    EXPECT_EQ(e.path().filename().string().find(".damaged-"), std::string::npos) << e.path();
  AccountsPtr back = Load();
  EXPECT_EQ(back->Named.size(), stored + defaults);
  ASSERT_TRUE(back->GetAccount("user100000"));
  EXPECT_EQ(back->GetAccount("user100000")->RoleID(), RoleOperatorN);
  EXPECT_EQ(back->GetAccount("user" + std::to_string(100000 + stored - 1))->RoleID(), RoleOperatorN);
  EXPECT_TRUE(UserRoleIsAdmin("admin"));
}

TEST_F(AccountStoreTest, DocumentDecoding) {
  struct Case {
    std::string doc;
    int rules;  // -1: no rule record
  } cases[] = {
      {R"({"PasswordValidations":{"Members":[]},)", 0},
      {R"({"PasswordValidations":null,)", -1},
      {R"({"PasswordValidations":{},)", 5},
      {R"({"PasswordValidations":{"Members":[{"Pattern":"x"}]},)", 1},
      {"not json", 1},  // no JSON object: the rules of the last document read whole stay
  };
  // Each document names an administrator, as every one the service writes does.
  for (auto& c : cases)
    if (c.doc.starts_with("{")) c.doc += R"("AccountMap":{"admin":{"UserID":"admin","Role":{"ID":0}}}})";
  for (const auto& c : cases) {
    Write(global::Ctx().paths.accounts, c.doc);
    auto accts = Load();
    if (c.rules < 0) EXPECT_FALSE(accts->PasswordValidations) << c.doc;
    else EXPECT_EQ(accts->PasswordValidations ? int(accts->PasswordValidations->Members.size()) : -1, c.rules)
        << c.doc;
  }
  // Wrong type of one member: the rest is taken.
  Write(global::Ctx().paths.accounts,
        R"({"AccountMap":{"ann":{"UserID":"ann","Role":{"ID":"zero"}},"bo":{"UserID":"bo","Role":{"ID":0}}}})");
  auto accts = Load();
  EXPECT_EQ(accts->Named.size(), 2u);
  EXPECT_TRUE(UserRoleIsAdmin("bo"));
  EXPECT_FALSE(UserRoleIsAdmin("ann"));

  // All four files missing: empty collection with the default rules.
  std::filesystem::remove(global::Ctx().paths.accounts);
  accts = Load();
  EXPECT_TRUE(accts->Named.empty());
  EXPECT_EQ(accts->PasswordValidations->Members.size(), 5u);
}

TEST_F(AccountStoreTest, PasswordRules) {
  Accounts a;
  a.PasswordValidations = DefaultPasswordValidations();
  struct Case {
    const char* pw;
    bool ok;
  } cases[] = {
      {"abcdefgh", false},     {"Abcdef1!", true},  {"Abcdef1\"", false},  // '"' is not a special character
      {"Abc def1!", false},    {"Ab1!", false},     {"Ab1!Ab1!Ab1!Ab1!Ab1!Ab1!Ab1!Ab1!x", false},
  };
  std::string wide = "Ab1!";  // 32 characters, 60 bytes: rule 1 counts characters
  for (int i = 0; i < 28; ++i) wide += "\xc3\xa9";
  for (const auto& c : cases) EXPECT_EQ(!a.PasswordValidation(c.pw), c.ok) << c.pw;
  EXPECT_FALSE(a.PasswordValidation(wide));
  EXPECT_TRUE(a.PasswordValidation(wide + "x"));

  a.PasswordValidations = NewPasswordValidations({"digits"}, {"[0-9]*"});
  Error err = a.PasswordValidation("abc1");  // the leftmost match is empty
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "Password did not match REGEX: [0-9]*");
  EXPECT_FALSE(a.PasswordValidation("1abc"));
  a.PasswordValidations = NewPasswordValidations({}, {"("});  // does not compile: fails
  EXPECT_TRUE(a.PasswordValidation("anything"));
  a.PasswordValidations->Members.clear();
  EXPECT_FALSE(a.PasswordValidation(""));
}

}  // namespace
}  // namespace veltrane::account
