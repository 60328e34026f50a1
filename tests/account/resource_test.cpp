// The Accounts resource of the real executable: creation, the role rules,
// the hidden peer account, the password rules and what lands in the files.
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include <ctime>
#include <nlohmann/json.hpp>

#include "support/computeid.h"
#include "support/rawhttp.h"
#include "support/service.h"

namespace veltrane {
namespace {

using namespace std::chrono_literals;
using testing::Exchange;
using testing::FreePort;
using testing::Listening;
using testing::Status;
using testing::Header;
using testing::ServiceInstall;
using testing::ServiceRun;

constexpr const char* kAccountsPassword = "accounts-test-secret-A1";
const std::string kAccounts = testing::DeviceAccountsPath();

std::string AccountsBase64(const std::string& in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
  }
  if (i + 1 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16;
    out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
  }
  return out;
}

std::string Auth(const std::string& user, const std::string& password) {
  return "Authorization: Basic " + AccountsBase64(user + ":" + password) + "\r\n";
}



std::string Message(const std::string& answer) {
  auto doc = nlohmann::json::parse(testing::BodyOf(answer), nullptr, false);
  if (!doc.is_object() || !doc.contains("Response")) return {};
  return doc["Response"].value("Message", "");
}

class AccountsTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(kAccountsPassword); }
  // Starts the service, with VELTRANE_ADMIN_PASSWORD when given.
  void Start(const char* adminPassword) {
    if (adminPassword) setenv("VELTRANE_ADMIN_PASSWORD", adminPassword, 1);
    password_ = adminPassword ? adminPassword : "";
    http_ = FreePort();
    run_ = std::make_unique<ServiceRun>(
        install_, std::vector<std::string>{"-device", "compute", "-httpport", std::to_string(http_), "-httpsport",
                                           std::to_string(FreePort()), "-varnex=false", "-redfish=false",
                                           "-obln=false"});
    unsetenv("VELTRANE_ADMIN_PASSWORD");
    bool up = false;
    for (int i = 0; i < 500 && !up; ++i) {
      up = Listening(http_);
      if (!up) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(up) << run_->Output();
  }
  void TearDown() override { run_.reset(); }

  std::string Request(const std::string& method, const std::string& path, const std::string& body = {},
                      const std::string& auth = {}, const std::string& extra = {}) {
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(http_) + "\r\n" +
                      (auth.empty() ? Auth("admin", password_) : auth) + extra;
    if (!body.empty())
      req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    return Exchange(http_, req + "\r\n" + body);
  }
  // A PUT or DELETE with the If-Match of the current document.
  std::string Change(const std::string& method, const std::string& path, const std::string& body = {}) {
    std::string etag = Header(Request("GET", path), "Etag");
    return Request(method, path, body, {}, "If-Match: " + etag + "\r\n");
  }
  std::string File(const std::string& name) { return testing::ReadFile(install_ / ("supportfiles/" + name)); }

  ServiceInstall install_;
  std::unique_ptr<ServiceRun> run_;
  int http_ = 0;
  std::string password_;  // admin's
};

TEST_F(AccountsTest, CreatedReadOnlyUserReadsButCannotChange) {
  std::string answer =
      Request("POST", kAccounts, R"({"UserID":"NewUser","Role":{"ID":1},"BasicAuthentication":{"UserPassword":"Aa1!aaaa"}})");
  ASSERT_EQ(Status(answer), 201) << answer << run_->Output();
  EXPECT_EQ(Header(answer, "Location"), "http://127.0.0.1:" + std::to_string(http_) + kAccounts + "NewUser/");
  EXPECT_EQ(testing::BodyOf(answer).find("UserPassword"), std::string::npos) << answer;

  // SHA-1 of "Aa1!aaaa", in the password file and in the accounts document.
  const std::string sha = "hcS8lXZ+Eu46fx0rqAbggLZT6F0=";
  EXPECT_NE(File("htpasswd").find("NewUser:{SHA}" + sha + "\n"), std::string::npos) << File("htpasswd");
  EXPECT_NE(File("accounts.json").find(sha), std::string::npos);
  for (const char* name : {"htpasswd", "htdigest", "htjwt", "accounts.json"}) {
    struct stat st {};
    ASSERT_EQ(stat((install_ / (std::string("supportfiles/") + name)).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }

  const std::string user = Auth("NewUser", "Aa1!aaaa");
  answer = Request("GET", std::string(kAccounts) + "NewUser/", {}, user);
  ASSERT_EQ(Status(answer), 200) << answer;
  auto doc = nlohmann::json::parse(testing::BodyOf(answer));
  EXPECT_EQ(doc["UserID"], "NewUser");
  EXPECT_EQ(doc["Role"]["ID"], 1);
  EXPECT_EQ(doc["BasicAuthentication"], nlohmann::json::object());
  EXPECT_EQ(Status(Request("PUT", std::string(kAccounts) + "NewUser/", R"({"Role":{"ID":0}})", user)), 403);

  // The collection lists both, sorted, without the hidden peer and without maps.
  doc = nlohmann::json::parse(testing::BodyOf(Request("GET", kAccounts)));
  ASSERT_EQ(doc["Members"].size(), 2u) << doc;
  EXPECT_EQ(doc["Members"][0]["UserID"], "NewUser");
  EXPECT_EQ(doc["Members"][1]["UserID"], "admin");
  EXPECT_FALSE(doc.contains("AccountMap") || doc.contains("HiddenMap")) << doc;
  EXPECT_EQ(doc.dump().find("Checksum"), std::string::npos) << doc;

  // The documentation shows the collection with its first member only, and
  // no checksum value; the usage text is the account's.
  answer = Request("OPTIONS", kAccounts, {}, {}, "Documentation: Schema\r\n");
  ASSERT_EQ(Status(answer), 200) << answer;
  doc = nlohmann::json::parse(testing::BodyOf(answer));
  EXPECT_EQ(doc["Title"], "Accounts information.");
  EXPECT_EQ(doc["Properties"]["Members"].size(), 1u) << doc;
  EXPECT_EQ(doc.dump().find(sha), std::string::npos) << doc;
  answer = Request("OPTIONS", std::string(kAccounts) + "NewUser/", {}, {}, "Documentation: Info\r\n");
  EXPECT_TRUE(testing::BodyOf(answer).starts_with("Resource:    Account Instance\n")) << answer;
  EXPECT_NE(answer.find("ALLOWED METHODS: GET, PUT, DELETE, HEAD, OPTIONS"), std::string::npos) << answer;

  // A ReadOnly account goes whatever the number of administrators.
  EXPECT_EQ(Status(Change("DELETE", std::string(kAccounts) + "NewUser/")), 204);
  EXPECT_EQ(File("htpasswd").find("NewUser"), std::string::npos);
}

TEST_F(AccountsTest, RefusedCreations) {
  struct Case {
    const char* body;
    int status;
    const char* message;
  };
  const std::string badCommand =
      "Incorrect command; either had a userID and it should not have, was missing UserID or Role.ID when needed, "
      "or had a UserID in the URL which did not match the UserID in the body.";
  const std::string badChars = "Invalid user ID requested; included invalid characters not in [a-zA-Z0-9_-]";
  const std::string longID(65, '.');
  const std::vector<Case> cases = {
      {R"({"UserID":"u","Role":{"ID":1},"BasicAuthentication":{"UserPassword":"aaaaaaaa"}})", 400,
       "Password failed to match PasswordValidation."},
      {R"({"UserID":"u","Role":{"ID":3},"BasicAuthentication":{"UserPassword":"Aa1!aaaa"}})", 400, badCommand.c_str()},
      {R"({"UserID":"u","Role":{"ID":-1},"BasicAuthentication":{"UserPassword":"Aa1!aaaa"}})", 400,
       badCommand.c_str()},
      {R"({"UserID":"u","BasicAuthentication":{"UserPassword":"Aa1!aaaa"}})", 400, badCommand.c_str()},
      {R"({"UserID":"a__b","Role":{"ID":1},"BasicAuthentication":{"UserPassword":"Aa1!aaaa"}})", 400, badChars.c_str()},
      {R"({"UserID":"_a","Role":{"ID":1},"BasicAuthentication":{"UserPassword":"Aa1!aaaa"}})", 400, badChars.c_str()},
      {R"({"UserID":"a.b","Role":{"ID":1},"BasicAuthentication":{"UserPassword":"Aa1!aaaa"}})", 400, badChars.c_str()},
      {nullptr, 400, "Invalid user ID length; greater than 64 characters."},
      {R"({"UserID":"u","Role":{"ID":1}})", 400, "No password was provided for any authentication type."},
      {R"({"UserID":"u","Role":{"ID":1},"BasicAuthentication":{"UserPassword":"Aa1!aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},"DigestAuthentication":{"UserPassword":"Aa1!aaaaaa"}})",
       400, "Invalid password length; greater than 32 characters."},
      {R"({"UserID":"peer2peer","Role":{"ID":1},"BasicAuthentication":{"UserPassword":"Aa1!aaaa"}})", 409,
       "Account already exists."},
      {R"({"UserID":"admin","Role":{"ID":1},"BasicAuthentication":{"UserPassword":"Aa1!aaaa"}})", 409,
       "Account already exists."},
  };
  const std::string before = File("htpasswd");
  for (const auto& c : cases) {
    std::string body = c.body ? c.body
                              : R"({"UserID":")" + longID +
                                    R"(","Role":{"ID":1},"BasicAuthentication":{"UserPassword":"Aa1!aaaa"}})";
    std::string answer = Request("POST", kAccounts, body);
    EXPECT_EQ(Status(answer), c.status) << body << "\n" << answer;
    EXPECT_EQ(Message(answer), c.message) << body;
  }
  EXPECT_EQ(File("htpasswd"), before);
}

TEST_F(AccountsTest, LastAdministratorAndHiddenPeer) {
  const std::string admin = std::string(kAccounts) + "admin/";
  std::string answer = Change("DELETE", admin);
  EXPECT_EQ(Status(answer), 409) << answer;
  EXPECT_EQ(Message(answer), "Cannot delete last ADMIN user.");
  answer = Change("PUT", admin, R"({"Role":{"ID":1}})");
  EXPECT_EQ(Status(answer), 409) << answer;
  EXPECT_EQ(Message(answer), "Cannot update last ADMIN user to non-admin role..");

  for (const char* method : {"GET", "PUT", "DELETE"}) {
    answer = Request(method, std::string(kAccounts) + "peer2peer/", method[0] == 'P' ? "{}" : "");
    EXPECT_EQ(Status(answer), 404) << method << answer;
    EXPECT_EQ(Message(answer), "No account for userID: peer2peer") << method;
  }
  EXPECT_EQ(Status(Request("HEAD", std::string(kAccounts) + "nobody/")), 404);
  EXPECT_EQ(Status(Request("PUT", admin, R"({"BasicAuthentication":{"UserPassword":"Bb2@bbbb"}})")), 428);

  // A password change of the only administrator: both stores take the new
  // checksum, and the new password signs in.
  answer = Change("PUT", admin, R"({"BasicAuthentication":{"UserPassword":"Bb2@bbbb"}})");
  ASSERT_EQ(Status(answer), 200) << answer;
  EXPECT_EQ(testing::BodyOf(answer).find("Checksum"), std::string::npos) << answer;
  const std::string sha = "3hsE0k8v3tdaPsHfytmDbm8VtgA=";  // SHA-1 of "Bb2@bbbb"
  EXPECT_NE(File("htpasswd").find("admin:{SHA}" + sha), std::string::npos) << File("htpasswd");
  EXPECT_NE(File("accounts.json").find(sha), std::string::npos) << File("accounts.json");
  EXPECT_EQ(Status(Request("GET", admin, {}, Auth("admin", "Bb2@bbbb"))), 200);
}

TEST_F(AccountsTest, PasswordRulesOfTheCollection) {
  struct Case {
    const char* body;
    const char* message;
  };
  const std::vector<Case> refused = {
      {R"({"PasswordValidations":{"Members":[]}})", "PasswordValidations. Members was an empty array."},
      {R"({"PasswordValidations":{"Members":[{"Pattern":"x"}]}})",
       "PasswordValidations. Member missing either Description or Pattern."},
      {R"({"PasswordValidations":{"Members":[{"Description":"d","Pattern":"[a"}]}})",
       "Invalid REGEX in PasswordValidation PUT to Accounts, error:missing ]: [a."},
      {R"({"UserID":"x"})", R"(Invalid JSON PUT to Accounts, input:{"UserID":"x"}, error:<nil>.)"},
  };
  for (const auto& c : refused) {
    std::string answer = Change("PUT", kAccounts, c.body);
    EXPECT_EQ(Status(answer), 400) << c.body << answer;
    EXPECT_EQ(Message(answer), c.message);
  }

  // A body that does not decode reaches the log by where it breaks, never
  // by what it holds; the client is told the same fault.
  const std::string cut = R"({"PasswordValidations":{"Members":[]},"UserPassword":"Leaky-Secr3t-99)";
  std::string answer = Change("PUT", kAccounts, cut);
  EXPECT_EQ(Status(answer), 400) << answer;
  EXPECT_NE(Message(answer).find(", error:json: line 1, column 70: syntax error while parsing value - invalid "
                                 "string: missing closing quote."),
            std::string::npos)
      << answer;
  EXPECT_NE(run_->Output().find("Invalid JSON PUT to Accounts, error:json: line 1, column 70: "), std::string::npos)
      << run_->Output();
  EXPECT_EQ(run_->Output().find("Leaky-Secr3t-99"), std::string::npos) << run_->Output();

  answer = Change("PUT", kAccounts, R"({"PasswordValidations":{"Members":[{"Description":"digits only","Pattern":"^[0-9]+$"}]}})");
  ASSERT_EQ(Status(answer), 200) << answer;
  auto doc = nlohmann::json::parse(testing::BodyOf(Request("GET", kAccounts)));
  ASSERT_EQ(doc["PasswordValidations"]["Members"].size(), 1u) << doc;
  EXPECT_EQ(doc["PasswordValidations"]["Members"][0]["Pattern"], "^[0-9]+$");
  EXPECT_EQ(Status(Request("POST", kAccounts,
                           R"({"UserID":"u","Role":{"ID":2},"BasicAuthentication":{"UserPassword":"Aa1!aaaa"}})")),
            400);
  EXPECT_EQ(Status(Request("POST", kAccounts,
                           R"({"UserID":"u","Role":{"ID":2},"BasicAuthentication":{"UserPassword":"12345678"}})")),
            201);
}

// Without credentials OPTIONS documents an account as such: the same answer
// whether the named account exists or not.
TEST_F(AccountsTest, OptionsWithoutCredentialsRevealsNoAccount) {
  const std::string none = "X-Requested-With: XMLHttpRequest\r\n";
  for (const char* form : {"Schema", "Info"}) {
    const std::string doc = std::string("Documentation: ") + form + "\r\n";
    std::string existing = Request("OPTIONS", std::string(kAccounts) + "admin/", {}, none, doc);
    std::string missing = Request("OPTIONS", std::string(kAccounts) + "nobody/", {}, none, doc);
    EXPECT_EQ(Status(existing), 200) << existing;
    EXPECT_EQ(Status(missing), 200) << missing;
    EXPECT_EQ(testing::BodyOf(existing), testing::BodyOf(missing)) << form;
  }
  // With credentials a missing account is still 404.
  EXPECT_EQ(Status(Request("OPTIONS", std::string(kAccounts) + "nobody/", {}, {}, "Documentation: Schema\r\n")), 404);
}

// A damaged accounts.json never takes the administrator's rights: cut, or
// left with no administrator (admin's role of the wrong type), while the
// service runs, the accounts stay as last read whole and the next change
// writes the file whole again; damaged so (or not an object) or removed
// before a start, a damaged file is kept aside under a name of its own,
// readable by the service alone (an earlier copy is never overwritten), and
// the accounts are made again from the last good document the service wrote
// (accounts.json-, 0600): every role and the password rules as they were.
// Only when that copy is damaged too do they come from the password files,
// admin with the Admin role and the others ReadOnly. Admin can then add an
// account and change the API information; a reader still cannot.
TEST_F(AccountsTest, DamagedOrMissingAccountsDocumentKeepsAdminsRights) {
  namespace fs = std::filesystem;
  const fs::path dir = install_ / "supportfiles", file = dir / "accounts.json", good = dir / "accounts.json-";
  // The first start's default accounts are the first good copy.
  EXPECT_EQ(testing::ReadFile(good), testing::ReadFile(file));
  ASSERT_EQ(Status(Request("POST", kAccounts,
                           R"({"UserID":"op","Role":{"ID":2},"BasicAuthentication":{"UserPassword":"Aa1!aaaa"}})")),
            201);
  const std::string admin = Auth("admin", kAccountsPassword), op = Auth("op", "Aa1!aaaa");
  // Password rules of the owner's own.
  const std::string rulesPut = Request("PUT", kAccounts,
                                       R"({"PasswordValidations":{"Members":[{"Description":"eight or more",)"
                                       R"("Pattern":".{8,}"}]}})",
                                       admin, "If-Match: " + Header(Request("GET", kAccounts, {}, admin), "Etag") + "\r\n");
  ASSERT_EQ(Status(rulesPut), 200) << rulesPut;
  auto rules = [&] {
    const auto doc = nlohmann::json::parse(testing::ReadFile(file), nullptr, false);
    return doc.is_object() ? doc.value("PasswordValidations", nlohmann::json()).dump() : std::string();
  };
  const std::string ownRules = rules();
  ASSERT_NE(ownRules.find("eight or more"), std::string::npos) << ownRules;
  // The service's last write is kept beside the file, 0600.
  EXPECT_EQ(testing::ReadFile(good), testing::ReadFile(file));
  EXPECT_EQ(fs::status(good).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  enum Damage { kCut, kAdminRoleOfTheWrongType, kArray, kRemoved };
  // Damages the file as a hand or a fault would (its mode kept, 0644 for a
  // start); what it then holds.
  auto damage = [&](Damage how, bool running) {
    std::string text = testing::ReadFile(file);
    if (how == kRemoved) {
      fs::remove(file);
      return std::string();
    }
    if (how == kCut) text = text.substr(0, 30);
    if (how == kArray) text = "[]";
    if (how == kAdminRoleOfTheWrongType) {
      auto doc = nlohmann::json::parse(text);
      doc["AccountMap"]["admin"]["Role"] = "Admin";
      text = doc.dump();
    }
    std::ofstream(file, std::ios::trunc) << text;
    if (!running) fs::permissions(file, fs::perms(0644));
    return text;
  };
  auto asides = [&] {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().starts_with("accounts.json.damaged-"))
        out[e.path().filename().string()] = testing::ReadFile(e.path());
    return out;
  };
  auto role = [&](const std::string& user) {
    const auto doc = nlohmann::json::parse(testing::ReadFile(file), nullptr, false);
    if (!doc.is_object() || !doc["AccountMap"].contains(user)) return -1;
    return doc["AccountMap"][user]["Role"].value("ID", -1);
  };
  const std::string path = fs::canonical(file).string();
  const std::string fromCopy = "is made again from its last good copy " + fs::canonical(dir).string() + "/accounts.json-";
  std::map<std::string, std::string> keptAside;
  const struct {
    const char* what;
    Damage how;
    bool running;  // damaged while the service runs, else before a start
    std::string line;
    bool copyCut = false;  // the last good copy is damaged too
  } rows[] = {
      {"cut while running", kCut, true, "The accounts as last read whole from " + path},
      {"no administrator while running", kAdminRoleOfTheWrongType, true,
       "The accounts document " + path + " names no account with the Admin role"},
      {"cut before a start", kCut, false, fromCopy},
      {"cut again before a start", kCut, false, fromCopy},
      {"no administrator before a start", kAdminRoleOfTheWrongType, false, fromCopy},
      {"an array before a start", kArray, false, fromCopy},
      {"removed before a start", kRemoved, false, fromCopy},
      {"cut, its copy too, before a start", kCut, false, "making it again from the password files", true},
      {"removed after that", kRemoved, false, fromCopy},
  };
  int made = 0;
  bool rebuilt = false;  // made again from the password files: op ReadOnly, the default rules
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    if (!row.running) {
      run_.reset();
      fs::remove(dir / "informationstructure.json");  // the PUT below stored this run's ports
    }
    const std::string damaged = damage(row.how, row.running);
    if (row.copyCut) {
      std::ofstream(good, std::ios::trunc) << damaged;
      rebuilt = true;
    }
    if (!row.running) {
      Start(nullptr);
      password_ = kAccountsPassword;
      if (row.how != kRemoved) {
        // One more copy aside, holding what the file held, 0600; the
        // earlier ones as they were.
        auto now = asides();
        ASSERT_EQ(now.size(), keptAside.size() + 1) << run_->Output();
        for (const auto& [name, text] : keptAside) EXPECT_EQ(now[name], text) << name;
        for (const auto& [name, text] : now) {
          if (!keptAside.count(name)) {
            EXPECT_EQ(text, damaged);
            EXPECT_EQ(fs::status(dir / name).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
                << name;
          }
        }
        keptAside = now;
      }
      EXPECT_EQ(rules().find("eight or more") != std::string::npos, !rebuilt) << rules();
    }
    const std::string user = "made" + std::to_string(++made);
    const std::string answer = Request(
        "POST", kAccounts,
        R"({"UserID":")" + user + R"(","Role":{"ID":1},"BasicAuthentication":{"UserPassword":"Aa1!aaaa"}})", admin);
    EXPECT_EQ(Status(answer), 201) << answer << run_->Output();
    EXPECT_NE(run_->Output().find(row.line), std::string::npos) << run_->Output();
    // The change wrote the file whole: admin Admin, the others as kept.
    EXPECT_EQ(role("admin"), 0) << testing::ReadFile(file);
    EXPECT_EQ(role(user), 1);
    EXPECT_EQ(role("op"), rebuilt ? 1 : 2);
    EXPECT_EQ(testing::ReadFile(good), testing::ReadFile(file));
    const std::string etag = Header(Request("GET", "/Query/InformationStructure/", {}, admin), "Etag");
    const std::string put = Request("PUT", "/Query/InformationStructure/", R"({"LogLevel":"info"})", admin,
                                    "If-Match: " + etag + "\r\n");
    EXPECT_EQ(Status(put), 200) << put;
    EXPECT_EQ(Status(Request("GET", kAccounts, {}, op)), 200);
    EXPECT_EQ(Status(Request("POST", kAccounts,
                             R"({"UserID":"no","Role":{"ID":1},"BasicAuthentication":{"UserPassword":"Aa1!aaaa"}})",
                             op)),
              403);
  }
}

// Started without VELTRANE_ADMIN_PASSWORD: admin's password is generated
// into deployment.json.
class GeneratedAdminPasswordTest : public AccountsTest {
 protected:
  void SetUp() override {
    Start(nullptr);
    password_ = StoredAdminPassword();
    ASSERT_EQ(password_.size(), 20u) << File("deployment.json");
  }
  std::string StoredAdminPassword() {
    const auto doc = nlohmann::json::parse(File("deployment.json"), nullptr, false);
    return doc.is_object() ? doc.value("AdminPassword", "") : "";
  }
  // Puts `password` into deployment.json as AdminPassword, the file's other
  // entries kept: what a stopped service finds there.
  void StoreAdminPassword(const std::string& password) {
    auto doc = nlohmann::json::parse(File("deployment.json"));
    doc["AdminPassword"] = password;
    Write("deployment.json", doc.dump());
  }
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(install_ / ("supportfiles/" + name), std::ios::trunc) << text;
  }
  std::string Path(const std::string& name) {
    return std::filesystem::canonical(install_ / "supportfiles").string() + "/" + name;
  }
  // Stops the service and starts it again, signing in with `password`.
  void Restart(const std::string& password) {
    run_.reset();
    Start(nullptr);
    password_ = password;
  }
};

// The generated password stays in deployment.json while it signs admin in
// by some kind: other accounts' changes and a change of admin's Digest
// password alone keep it (the log naming the kinds it still signs in by), a
// restart keeps it and it still signs in by Basic and by a token; a change
// of all three kinds takes it out, and a restart generates none.
TEST_F(GeneratedAdminPasswordTest, AdminPasswordStaysWhileItSignsInByAnyKind) {
  const std::string generated = password_, admin = std::string(kAccounts) + "admin/", file = Path("deployment.json");
  // A token for admin, asked for with the password alone (the header takes
  // the place of the Authorization field).
  auto signsIn = [&](const std::string& password) {
    const std::string answer = Request("GET", "/Signin/?grant_type=password&username=admin&password=" + password, {},
                                       "Accept: application/json\r\n");
    return Status(answer) == 200;
  };
  const std::string changed = "Cc3-changed";
  const struct {
    const char* what;
    const char* method;
    std::string path, body;
    std::string kept;      // AdminPassword after the change ("" when gone)
    std::string line;      // what the change's log says
    std::string signInAs;  // admin's Basic password afterwards
  } rows[] = {
      {"another account made", "POST", kAccounts,
       R"({"UserID":"reader","Role":{"ID":1},"BasicAuthentication":{"UserPassword":"Aa1!aaaa"}})", generated, "",
       generated},
      {"another account's Digest password", "PUT", std::string(kAccounts) + "reader/",
       R"({"DigestAuthentication":{"UserPassword":"Bb2!bbbb"}})", generated, "", generated},
      {"admin's Digest password alone", "PUT", admin,
       R"({"DigestAuthentication":{"UserPassword":")" + changed + R"("}})", generated,
       "AdminPassword stays in " + file + ": it still signs in as admin by Basic and JWT", generated},
      {"all three of admin's kinds", "PUT", admin,
       R"({"BasicAuthentication":{"UserPassword":")" + changed + R"("},"DigestAuthentication":{"UserPassword":")" +
           changed + R"("},"JWTAuthentication":{"UserPassword":")" + changed + R"("}})",
       "", "AdminPassword removed from " + file + ": the admin account signs in with it by no kind of authentication",
       changed},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string answer =
        std::string(row.method) == "PUT" ? Change(row.method, row.path, row.body) : Request(row.method, row.path, row.body);
    ASSERT_LT(Status(answer), 300) << answer;
    password_ = row.signInAs;
    EXPECT_EQ(StoredAdminPassword(), row.kept);
    const std::string out = run_->Output();
    if (!row.line.empty()) {
      EXPECT_NE(out.find(row.line), std::string::npos) << out;
    }
    EXPECT_EQ(out.find(generated), std::string::npos);
    EXPECT_EQ(out.find(changed), std::string::npos);
    if (row.kept.empty()) break;
    if (std::string(row.what) != "admin's Digest password alone") continue;
    // The only copy of a password that still signs in survives a restart.
    Restart(generated);
    EXPECT_EQ(StoredAdminPassword(), generated);
    EXPECT_NE(run_->Output().find("(AdminPassword in " + file + " signs in as admin by Basic and JWT)"),
              std::string::npos)
        << run_->Output();
    EXPECT_EQ(Status(Request("GET", admin)), 200);
    EXPECT_TRUE(signsIn(generated));
  }
  Restart(changed);
  EXPECT_EQ(StoredAdminPassword(), "");
  EXPECT_NE(run_->Output().find("(" + file + " holds no AdminPassword)"), std::string::npos) << run_->Output();
  EXPECT_EQ(Status(Request("GET", admin)), 200);
  EXPECT_TRUE(signsIn(changed));
  EXPECT_EQ(Status(Request("GET", admin, {}, Auth("admin", generated))), 401);
}

// A start that finds in deployment.json an AdminPassword with which admin
// signs in by no kind takes it out, naming the file, never the value.
TEST_F(GeneratedAdminPasswordTest, StartDropsAnAdminPasswordThatSignsInByNoKind) {
  const std::string generated = password_, file = Path("deployment.json");
  const struct {
    const char* what;
    std::string stored, kept, line;
  } cases[] = {
      {"admin's own", generated, generated, "(AdminPassword in " + file + " signs in as admin by Basic, Digest and JWT)"},
      {"one admin never had", "Never-admins-9", "",
       "AdminPassword removed from " + file + ": the admin account signs in with it by no kind of authentication"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    run_.reset();
    StoreAdminPassword(c.stored);
    Restart(generated);
    EXPECT_EQ(StoredAdminPassword(), c.kept);
    EXPECT_EQ(Status(Request("GET", std::string(kAccounts) + "admin/")), 200);
    const std::string out = run_->Output();
    EXPECT_NE(out.find(c.line), std::string::npos) << out;
    EXPECT_EQ(out.find(c.stored), std::string::npos);
  }
}

// A password file with lines the request gate cannot take (admin's among
// them) is kept aside at a start, under a name no earlier copy holds (every
// name the start could pick first is taken here, and stays as it was), and
// made again from the accounts: admin signs in by Basic again, and the
// start names the kinds by which AdminPassword really signs in.
TEST_F(GeneratedAdminPasswordTest, DamagedPasswordFileIsKeptAsideAndMadeAgain) {
  namespace fs = std::filesystem;
  const fs::path dir = install_ / "supportfiles";
  const std::string generated = password_, file = Path("deployment.json");
  for (const char* name : {"htpasswd", "htdigest"}) {
    SCOPED_TRACE(name);
    run_.reset();
    // Admin's line cut short, and a line of garbage.
    std::string text = File(name);
    const size_t at = text.find("admin:");
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, 6, "admin");
    text += "not a password line\n";
    Write(name, text);
    // The names of the coming minute's seconds, taken by earlier copies.
    std::map<std::string, std::string> earlier;
    const std::time_t now = std::time(nullptr);
    for (std::time_t t = now - 1; t <= now + 60; ++t) {
      std::tm utc{};
      gmtime_r(&t, &utc);
      char stamp[32];
      std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
      const std::string aside = std::string(name) + ".damaged-" + stamp;
      earlier[aside] = "earlier copy " + aside + "\n";
      Write(aside, earlier[aside]);
    }
    Restart(generated);
    std::map<std::string, std::string> asides;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().starts_with(std::string(name) + ".damaged-"))
        asides[e.path().filename().string()] = testing::ReadFile(e.path());
    ASSERT_EQ(asides.size(), earlier.size() + 1) << run_->Output();
    for (const auto& [aside, held] : asides) {
      if (earlier.count(aside)) {
        EXPECT_EQ(held, earlier[aside]) << aside;
        continue;
      }
      EXPECT_EQ(held, text) << aside;
      EXPECT_EQ(fs::status(dir / aside).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    }
    EXPECT_NE(File(name).find("admin:"), std::string::npos);
    EXPECT_EQ(File(name).find("not a password line"), std::string::npos);
    EXPECT_EQ(Status(Request("GET", std::string(kAccounts) + "admin/")), 200);
    const std::string out = run_->Output();
    EXPECT_NE(out.find("The password file " + Path(name) + " is damaged: 2 lines that are no password entries, "
                       "the first line "),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("(AdminPassword in " + file + " signs in as admin by Basic, Digest and JWT)"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find(generated), std::string::npos);
  }
}

// A file that holds secrets and does not decode is named in the log with
// where it breaks (or the field of a value of the wrong type), never with
// what it holds: at a start, and when a request reads or rewrites it.
TEST_F(GeneratedAdminPasswordTest, DamagedSecretFilesAreNamedNeverQuoted) {
  const std::string secret = "Leak-Secret-Zq";  // the number below: 88888888
  std::map<std::string, std::string> good;
  for (const char* name : {"deployment.json", "accounts.json", "htpasswd", "htdigest", "htjwt"}) good[name] = File(name);
  auto lines = [&](const std::string& name) { return std::count(good[name].begin(), good[name].end(), '\n'); };
  const struct {
    const char* what;
    std::string file, text;
    bool running;       // damaged while the service runs, then read by a request; else before a start
    std::string line;   // what the log says after the file's path
    int exitCode = -1;  // of a start that ends
  } cases[] = {
      {"deployment.json cut inside a value, then admin's password changes by every kind", "deployment.json",
       R"({"AdminPassword": ")" + secret, true,
       ": json: line 1, column 34: syntax error while parsing value - invalid string: missing closing quote"},
      {"accounts.json cut inside a value, then the accounts are read", "accounts.json",
       R"({"AccountMap": {"admin": {"BasicAuthentication": {"UserPasswordSHA1Checksum": "{SHA})" + secret, true,
       ", error:json: line 1, column 99: syntax error while parsing value - invalid string: missing closing quote"},
      {"deployment.json cut inside a value", "deployment.json", "{\n  \"AdminPassword\": \"" + secret, false,
       ": json: line 2, column 35: syntax error while parsing value - invalid string: missing closing quote; exiting",
       1},
      {"deployment.json with a number for a text", "deployment.json", R"({"AdminPassword": 88888888})", false,
       " is of the wrong type and ignored"},
      {"accounts.json with a number for a text", "accounts.json",
       R"({"AccountMap": {"admin": {"UserID": 88888888}}})", false,
       ", error:json: cannot read number into field \"AccountMap.UserID\" of type string"},
      {"htpasswd with a line that has no separator", "htpasswd", good["htpasswd"] + "admin{SHA}" + secret + "\n", false,
       " at line " + std::to_string(lines("htpasswd") + 1) + ", column 25: 2 fields separated by \":\" wanted"},
      {"htjwt with a separator too many", "htjwt", "reader::" + secret + ":x\n" + good["htjwt"], false,
       " at line 1, column 23: 3 fields separated by \":\" wanted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.running) {
      run_.reset();
      for (const auto& [name, text] : good) Write(name, text);
    }
    Write(c.file, c.text);
    if (c.running) {
      if (c.file == "deployment.json") {
        const std::string answer = Change("PUT", std::string(kAccounts) + "admin/",
                                          R"({"BasicAuthentication":{"UserPassword":"Ee5-changed"},)"
                                          R"("DigestAuthentication":{"UserPassword":"Ee5-changed"},)"
                                          R"("JWTAuthentication":{"UserPassword":"Ee5-changed"}})");
        EXPECT_EQ(Status(answer), 200) << answer;
        password_ = "Ee5-changed";
      } else {
        Request("GET", kAccounts);
      }
    } else {
      ServiceRun run(install_, {"-device", "compute", "-httpport", std::to_string(FreePort()), "-httpsport",
                                std::to_string(FreePort()), "-varnex=false", "-redfish=false", "-obln=false"});
      if (c.exitCode >= 0) {
        EXPECT_EQ(run.Wait(), c.exitCode) << run.Output();
      } else {
        EXPECT_TRUE(run.WaitFor(Path(c.file) + c.line.substr(0, 20))) << run.Output();
      }
      EXPECT_NE(run.Output().find(Path(c.file) + c.line), std::string::npos) << run.Output();
      EXPECT_EQ(run.Output().find(secret), std::string::npos) << run.Output();
      EXPECT_EQ(run.Output().find("88888888"), std::string::npos) << run.Output();
      continue;
    }
    const std::string out = run_->Output();
    EXPECT_NE(out.find(Path(c.file) + c.line), std::string::npos) << out;
    EXPECT_EQ(out.find(secret), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace veltrane
