#include "account/directory.h"

#include <gtest/gtest.h>

#include "component/base/resource.h"
#include "libs/netx/httpx/route.h"
#include "libs/netx/httpx/transfer.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <thread>

#include "../global/files_fixture.h"
#include "account/account.h"
#include "global/context.h"
#include "global/defaultfiles.h"
#include "global/deployment.h"
#include "global/paths.h"
#include "libs/auth/checkers.h"
#include "libs/auth/encoding.h"
#include "libs/auth/gate.h"
#include "libs/auth/passwordfile.h"
#include "libs/auth/throttle.h"
#include "platform/http/server.h"
#include "support/directorypeers.h"
#include "support/rawhttp.h"

namespace veltrane::account {
namespace {

using namespace auth;

std::string BasicHeader(const std::string& user, const std::string& pw) {
  return "Basic " + Base64Encode(user + ":" + pw, false);
}

std::shared_ptr<global::LDAPGroupsAndRoles> Group(const std::string& name, std::optional<int64_t> role) {
  auto g = std::make_shared<global::LDAPGroupsAndRoles>();
  g->Name = name;
  if (role) {
    g->Role = std::make_shared<global::LDAPRole>();
    g->Role->ID = role;
  }
  return g;
}

void SetLDAPSettings(std::optional<bool> enabled, std::optional<std::string> server, std::optional<std::string> domain,
                     std::vector<std::shared_ptr<global::LDAPGroupsAndRoles>> groups) {
  global::LDAPService s;
  s.Enabled = enabled;
  s.Server = std::move(server);
  s.DomainName = std::move(domain);
  s.Groups = std::move(groups);
  std::unique_lock lock(global::Ctx().settings.lock);
  global::Ctx().settings.ldap = std::move(s);
}

TEST(DirectorySignInText, BaseDNAndCredentials) {
  EXPECT_EQ(LDAPBaseDN("A.b.c"), "DC=A,DC=b,DC=c");
  EXPECT_EQ(LDAPBaseDN("local"), "DC=local");

  struct Case {
    std::string header, user, password, err;
  } cases[] = {
      {BasicHeader("alice", "p:w"), "alice", "p:w", ""},
      {"Basic " + Base64Encode("nocolon", false), "", "", ""},
      {"", "", "", "HTTP Header is invalid"},
      {"basic " + Base64Encode("a:b", false), "", "", "HTTP Header is invalid"},
      {"Basic", "", "", "HTTP Header is invalid"},
      {"Basic a b", "", "", "HTTP Header is invalid"},
      {"Basic !!!", "", "", "illegal base64 data"},
  };
  for (const auto& c : cases) {
    http::Request r = http::Request::Make("GET", "/");
    if (!c.header.empty()) r.header.Set("Authorization", c.header);
    auto [user, password, err] = extractCredentials(r);
    EXPECT_EQ(user, c.user) << c.header;
    EXPECT_EQ(password, c.password) << c.header;
    EXPECT_EQ(err.Message(), c.err) << c.header;
  }
}

TEST(DirectorySignInText, GroupRoles) {
  auto t = extractLDAPGroupNames(
      {Group("Admins", 0), Group("Readers", std::nullopt), Group("Twice", 0), Group("Twice", 1), Group("Other", 2)});
  EXPECT_EQ(t.names, (std::vector<std::string>{"Admins", "Readers", "Twice", "Twice", "Other"}));
  EXPECT_EQ(t.roles.at("Readers"), 1);  // no role: ReadOnly
  EXPECT_EQ(t.roles.at("Twice"), 1);    // the later entry counts

  struct Case {
    std::vector<std::string> groups;
    bool eligible;
    std::string role;
  } cases[] = {
      {{"Readers", "Admins"}, true, "Admin"},
      {{"Admins", "Readers"}, true, "Admin"},
      {{"Readers"}, true, "ReadOnly"},
      {{"Other"}, false, ""},
      {{"Unknown"}, false, ""},
      {{}, false, ""},
  };
  for (const auto& c : cases) {
    auto [eligible, role] = verifyLdapAdmin(c.groups, t.roles);
    EXPECT_EQ(eligible, c.eligible) << ::testing::PrintToString(c.groups);
    EXPECT_EQ(role, c.role) << ::testing::PrintToString(c.groups);
  }
}

// A directory that answers from a table and records what it was asked.
class FakeDirectory : public directory::Directory {
 public:
  std::pair<directory::Result, Error> Authenticate(const directory::Config& c, const std::string& user,
                                                   const std::string& password, const std::vector<std::string>&,
                                                   const std::vector<std::string>& groups) override {
    ++calls;
    lastConfig = c;
    lastGroups = groups;
    if (fail) return {{}, Error("connection refused")};
    directory::Result r;
    auto it = users.find(user);
    if (it == users.end() || it->second.first != password) return {r, Error()};
    r.bound = true;
    for (const auto& g : groups)
      if (std::find(it->second.second.begin(), it->second.second.end(), g) != it->second.second.end())
        r.groups.push_back(g);
    return {r, Error()};
  }
  std::map<std::string, std::pair<std::string, std::vector<std::string>>> users;
  bool fail = false;
  int calls = 0;
  directory::Config lastConfig;
  std::vector<std::string> lastGroups;
};

class DirectorySignInTest : public testing::ServiceFilesTest {
 protected:
  void SetUp() override {
    ServiceFilesTest::SetUp();
    account::DoInit(std::string(DigestRealm),
                    {{0, global::Ctx().paths.htpasswd}, {1, global::Ctx().paths.htdigest}, {2, global::Ctx().paths.htjwt}},
                    {{"peer2peer", {}}});
    std::ofstream(global::Ctx().paths.persistent + "/deployment.json")
        << R"({"AdminPassword":"Adm1n!pass","JWTKey":"MDEyMzQ1Njc4OWFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3eHl6"})";
    ASSERT_FALSE(global::LoadDeploymentSettings(global::Ctx().paths.persistent));
    global::CreateDefaultBasicAuthenticationFile();
    global::CreateDefaultDigestAuthenticationFile();
    global::CreateDefaultJWTAuthenticationFile();
    global::CreateDefaultAccountsFile();
    account::Load();
    ResetForTest();
    SetHostIPsFunc([] { return std::vector<std::string>{}; });
    auth::DoInit(std::make_shared<BasicAuth>(DigestRealm, global::Ctx().paths.htpasswd),
                 std::make_shared<DigestAuth>(DigestRealm, global::Ctx().paths.htdigest), AuthenticationTypeBasic, "",
                 std::nullopt, account::ValidateJWTPassword);
    SetDirectorySignIn(DirectorySignIn);
    Throttle().SetDirectoryDomain(DirectoryDomain);
    handler = Wrap(
        [this](http::ResponseWriter& w, AuthRequest& ar) {
          seenUser = ar.Username;
          w.WriteHeader(200);
          w.Write("ok");
        },
        account::UserRoleIsAdmin);
    fake = std::make_shared<FakeDirectory>();
    fake->users["alice"] = {"Al1ce!pass", {"Admins", "Readers"}};
    fake->users["bob"] = {"B0b!passw", {"Readers"}};
    fake->users["carol"] = {"C4rol!pass", {}};
    SetDirectory(fake);
    SetLDAPSettings(true, "127.0.0.1", "veltrane.test", {Group("Readers", 1), Group("Admins", 0)});
  }
  void TearDown() override {
    SetDirectory(nullptr);
    SetDirectoryEndpoints({global::LDAPPort, global::LDAPSPort, std::chrono::milliseconds(10000)});
    SetLDAPSettings(std::nullopt, std::nullopt, std::nullopt, {});
    ResetForTest();
    SetHostIPsFunc(nullptr);
    ServiceFilesTest::TearDown();
  }

  http::ResponseWriter Call(const std::string& method, const std::string& user, const std::string& pw) {
    // Each call stands for a client that waited for its previous answer.
    Throttle().Reset();
    http::ResponseWriter w;
    http::Request r = http::Request::Make(method, "/Compute/Devices/x/");
    r.host = "127.0.0.1:8080";
    r.remoteIP = "127.0.0.1";
    r.remoteAddr = "127.0.0.1:5555";
    r.header.Set("Authorization", BasicHeader(user, pw));
    seenUser = "-";
    handler(w, r);
    return w;
  }
  // A GET from `source`, the throttle keeping what came before; its status.
  int CallFrom(const std::string& source, const std::string& user, const std::string& pw) {
    http::ResponseWriter w;
    http::Request r = http::Request::Make("GET", "/Compute/Devices/x/");
    r.remoteIP = source;
    r.remoteAddr = source + ":5555";
    r.header.Set("Authorization", BasicHeader(user, pw));
    handler(w, r);
    return w.Status();
  }
  // Strangers, each on a thread of its own, signing in again and again with
  // a made-up name (`names` and its number) from `source(i, n)` for
  // stranger i's nth try, until End (none of them signs in).
  struct Crowd {
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    std::vector<std::thread> threads;
    void End() {
      *stop = true;
      for (auto& t : threads) t.join();
      threads.clear();
    }
  };
  Crowd Strangers(int count, const std::string& names, std::function<std::string(int i, int n)> source) {
    Crowd c;
    for (int i = 0; i < count; ++i)
      c.threads.emplace_back([this, names, source, stop = c.stop, i] {
        for (int n = 0; !*stop; ++n) {
          if (CallFrom(source(i, n), names + std::to_string(i), "guess") == 200) ADD_FAILURE() << "signed in";
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      });
    return c;
  }
  struct SignInCase {
    std::string method, user, pw;
    int status;
    std::string message;
  };
  // Status, message and the user the handler saw (none unless 200).
  void Check(const std::vector<SignInCase>& cases) {
    for (const auto& c : cases) {
      auto w = Call(c.method, c.user, c.pw);
      EXPECT_EQ(w.Status(), c.status) << c.method << " " << c.user;
      EXPECT_EQ(Message(w), c.message) << c.method << " " << c.user;
      EXPECT_EQ(seenUser, c.status == 200 ? c.user : "-") << c.method << " " << c.user;
    }
  }
  static std::string Message(const http::ResponseWriter& w) {
    auto j = nlohmann::json::parse(w.Body(), nullptr, false);
    return j.is_discarded() ? "" : j["Response"].value("Message", "");
  }

  http::Handler handler;
  std::string seenUser;
  std::shared_ptr<FakeDirectory> fake;
};

TEST_F(DirectorySignInTest, RolesOfDirectoryGroups) {
  Check({
      {"PUT", "alice", "Al1ce!pass", 200, ""},
      {"DELETE", "alice", "Al1ce!pass", 200, ""},
      {"GET", "bob", "B0b!passw", 200, ""},
      {"HEAD", "bob", "B0b!passw", 200, ""},
      {"PUT", "bob", "B0b!passw", 403, "User bob rejected, method:PUT, url:/Compute/Devices/x/"},
      {"POST", "bob", "B0b!passw", 403, "User bob rejected, method:POST, url:/Compute/Devices/x/"},
      {"GET", "carol", "C4rol!pass", 403,
       "User carol rejected, not member of any eligible Group, method:GET, url:/Compute/Devices/x/"},
      {"GET", "bob", "wrong", 401, ""},
      {"GET", "nobody", "x", 401, ""},
  });
  EXPECT_EQ(fake->lastGroups, (std::vector<std::string>{"Readers", "Admins"}));
}

TEST_F(DirectorySignInTest, LocalUsersAndFailuresStayWithTheGate) {
  // The local administrator with the right password never reaches the
  // directory; with a wrong one it does.
  EXPECT_EQ(Call("PUT", "admin", "Adm1n!pass").Status(), 200);
  EXPECT_EQ(fake->calls, 0);
  EXPECT_EQ(Call("PUT", "admin", "wrong").Status(), 401);
  EXPECT_EQ(fake->calls, 1);

  fake->fail = true;
  auto w = Call("GET", "alice", "Al1ce!pass");
  EXPECT_EQ(w.Status(), 401);
  EXPECT_EQ(w.Header().Get("WWW-Authenticate"), "Basic realm=\"Quorvane Corporation\"");
  EXPECT_NE(Log().find("LDAP authentication failed: connection refused"), std::string::npos);
}

TEST_F(DirectorySignInTest, IncompleteSettingsLeaveTheCallerUnsignedIn) {
  struct Case {
    std::optional<bool> enabled;
    std::optional<std::string> server, domain;
    bool groups;
    std::string warning;
  } cases[] = {
      {std::nullopt, "s", "d", true, "LDAP Settings are not enabled"},
      {false, "s", "d", true, "LDAP Settings are not enabled"},
      {true, "", "d", true, "LDAP Server entry is not configured"},
      {true, "s", std::nullopt, true, "LDAP Domain Name entry is not configured"},
      {true, "s", "d", false, "LDAP Groups entry is not configured"},
  };
  for (const auto& c : cases) {
    SetLDAPSettings(
        c.enabled, c.server, c.domain,
        c.groups ? std::vector{Group("Admins", 0)} : std::vector<std::shared_ptr<global::LDAPGroupsAndRoles>>{});
    EXPECT_EQ(Call("GET", "alice", "Al1ce!pass").Status(), 401) << c.warning;
    EXPECT_NE(Log().find("Not a legitimate local user and " + c.warning), std::string::npos) << c.warning;
  }
  EXPECT_EQ(fake->calls, 0);
}

TEST_F(DirectorySignInTest, CertificateFileChoosesTheConnection) {
  SetDirectoryEndpoints({10389, 10636, std::chrono::milliseconds(2000)});
  Call("GET", "alice", "Al1ce!pass");
  EXPECT_EQ(fake->lastConfig.security, directory::Security::StartTLS);
  EXPECT_EQ(fake->lastConfig.port, 10389);
  EXPECT_FALSE(fake->lastConfig.rootsPEM);
  EXPECT_EQ(fake->lastConfig.baseDN, "DC=veltrane,DC=test");
  EXPECT_EQ(fake->lastConfig.server, "127.0.0.1");

  Write(global::Ctx().paths.ldapCert, "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
  Call("GET", "alice", "Al1ce!pass");
  EXPECT_EQ(fake->lastConfig.security, directory::Security::TLS);
  EXPECT_EQ(fake->lastConfig.port, 10636);
  EXPECT_EQ(fake->lastConfig.rootsPEM, "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
}

// A directory user's role is decided once, from the request's head, before
// any body is read, and holds for every later check of the request: an
// administrator by group is one everywhere (the local accounts do not know
// them), a reader only reads.
TEST_F(DirectorySignInTest, TheRoleDecidedAtTheHeadHoldsBeyondTheGate) {
  SetAdminCheck(account::UserRoleIsAdmin);
  static std::optional<bool> seenAdmin;
  netx::httpx::RegisterRoute("/directory-gated/",
                             Wrap(
                                 [](http::ResponseWriter& w, AuthRequest& ar) {
                                   seenAdmin = component::base::IsAdmin(ar.Request, ar.Username);
                                   w.WriteHeader(200);
                                 },
                                 account::UserRoleIsAdmin),
                             true);
  struct Case {
    std::string method, user, pw;
    int refused;  // the status the gate refuses with; zero when it lets the request through
    std::optional<bool> admin;
  } cases[] = {
      {"PUT", "alice", "Al1ce!pass", 0, true},
      {"GET", "bob", "B0b!passw", 0, false},
      {"PUT", "bob", "B0b!passw", 403, std::nullopt},
      {"GET", "carol", "C4rol!pass", 403, std::nullopt},
      {"PUT", "nobody", "x", 401, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.user);
    Throttle().Reset();
    http::ResponseWriter w;
    http::Request r = http::Request::Make(c.method, "/directory-gated/x/");
    r.remoteIP = "127.0.0.1";
    r.header.Set("Authorization", BasicHeader(c.user, c.pw));
    r.header.Set("Content-Type", "multipart/form-data; boundary=b");
    seenAdmin.reset();
    const bool refused = HeaderGate(w, r);
    EXPECT_EQ(refused, c.refused != 0);
    if (refused) {
      EXPECT_EQ(w.Status(), c.refused);
      EXPECT_EQ(w.SendDelay().count() > 0, c.refused == 401);
      continue;
    }
    EXPECT_EQ(r.bodyLimit, c.method == "PUT" ? netx::httpx::kJSONBodyBytes : uint64_t(64 << 10));
    netx::httpx::ServeRoutes(w, r);
    EXPECT_EQ(w.Status(), 200);
    EXPECT_EQ(seenAdmin, c.admin);
  }
}

// A directory that takes connections and never answers (a server whose
// replies are dropped). Strangers from forty sources keep signing in with
// made-up directory names: their sign-ins wait for the directory without
// a place in the request limit, only a few ask it at once (the others are
// answered 503 at once), and the local administrator is served throughout,
// each answer well before the directory's time limit.
TEST_F(DirectorySignInTest, SilentDirectoryLeavesTheAdministratorServed) {
  // Listening, never accepting: connections complete, nothing is answered.
  const int silent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(silent, 1024), 0);
  ASSERT_EQ(getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const int port = ntohs(a.sin_port);
  SetDirectory(nullptr);  // the real client
  SetDirectoryEndpoints({port, port, std::chrono::milliseconds(3000)});
  SetAdminCheck(account::UserRoleIsAdmin);
  constexpr unsigned kMax = 10;
  SetMaxThreads(unsigned(kMax));
  netx::httpx::RegisterRoute("/silent-directory/",
                             Wrap(
                                 [](http::ResponseWriter& w, AuthRequest&) {
                                   w.WriteHeader(200);
                                   w.Write("ok");
                                 },
                                 account::UserRoleIsAdmin),
                             true);
  // The service's pool: the limit, the gates waiting outside it, the refusals.
  http::Server server({.handlerThreads = int(kMax) + 16 + GateThreads(), .headerGate = HeaderGate},
                      netx::httpx::ServeRoutes);
  ASSERT_FALSE(server.Start());
  const int httpPort = server.Port();
  auto get = [httpPort](const std::string& source, const std::string& user, const std::string& pw) {
    return testing::Status(testing::Exchange(httpPort,
                                             "GET /silent-directory/x/ HTTP/1.1\r\nHost: x\r\nAuthorization: " +
                                                 BasicHeader(user, pw) + "\r\n\r\n",
                                             source.c_str()));
  };

  constexpr int kSources = 40, kEach = 3;
  std::atomic<bool> stop{false};
  std::atomic<int> busy{0}, refused{0}, throttled{0}, other{0};
  std::vector<std::thread> strangers;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int i = 0; i < kSources * kEach; ++i)
    strangers.emplace_back([&, i] {
      const std::string source = "127.0.1." + std::to_string(1 + i % kSources);
      for (int n = 0; !stop && std::chrono::steady_clock::now() < end; ++n) {
        const int status = get(source, "jdoe" + std::to_string(i) + "@lab.example", "guess-" + std::to_string(n));
        (status == 503 ? busy : status == 401 ? refused : status == 429 ? throttled : other)++;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  // The directory is asked as much as it will be.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  unsigned inside = 0;
  for (int i = 0; i < 20; ++i) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(get("127.0.0.99", "admin", "Adm1n!pass"), 200) << i;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500)) << i;
    inside = std::max(inside, ActiveThreads());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  stop = true;
  for (auto& t : strangers) t.join();
  close(silent);
  EXPECT_GT(busy.load(), 0);   // past the directory's bound: 503 at once
  EXPECT_EQ(other.load(), 0);  // nothing else came back
  EXPECT_EQ(Log().find("Rejecting call"), std::string::npos);  // no 429 of the request limit
  EXPECT_LE(inside, 1u);       // no stranger waiting for the directory held a place in the limit
  EXPECT_EQ(ActiveThreads(), 0u);
  EXPECT_NE(Log().find("Too many directory sign-ins at once; try again later"), std::string::npos);
}

// A directory that answers its own users at once and holds every other
// sign-in until it is let go (a directory that is slow for names it does
// not know), then refuses it.
class HoldingDirectory : public FakeDirectory {
 public:
  std::pair<directory::Result, Error> Authenticate(const directory::Config& c, const std::string& user,
                                                   const std::string& password, const std::vector<std::string>& attrs,
                                                   const std::vector<std::string>& groups) override {
    if (users.count(user)) return FakeDirectory::Authenticate(c, user, password, attrs, groups);
    std::unique_lock lock(mu);
    maxHeld = std::max(maxHeld, ++held);
    changed.notify_all();
    changed.wait_for(lock, std::chrono::seconds(30), [&] { return !holding; });
    --held;
    return {{}, Error()};
  }
  // Waits until `n` sign-ins are held (false after 10 s).
  bool Holds(int n) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return held >= n; });
  }
  void LetGo() {
    std::lock_guard lock(mu);
    holding = false;
    changed.notify_all();
  }
  std::mutex mu;
  std::condition_variable changed;
  bool holding = true;
  int held = 0, maxHeld = 0;
};

// Eight strangers keep signing in with made-up names while the directory
// holds such sign-ins: one network holds no more than its share of the
// directory's turns, names the directory refused lately take no more than
// half of them from any networks, and a directory user is served all along.
TEST_F(DirectorySignInTest, MadeUpNamesLeaveTheDirectoryToItsUsers) {
  auto held = std::make_shared<HoldingDirectory>();
  held->users = fake->users;
  SetDirectory(held);
  auto call = [this](const std::string& source, const std::string& user, const std::string& pw) {
    return CallFrom(source, user, pw);
  };

  // Eight addresses of one /24.
  Crowd near = Strangers(8, "made-up-", [](int i, int) { return "127.0.1." + std::to_string(i + 1); });
  ASSERT_TRUE(held->Holds(kDirectoryChecksPerNetwork));
  EXPECT_EQ(call("127.0.2.1", "alice", "Al1ce!pass"), 200);
  EXPECT_EQ(call("127.0.3.1", "bob", "B0b!passw"), 200);
  held->LetGo();
  near.End();
  EXPECT_EQ(held->maxHeld, kDirectoryChecksPerNetwork);

  // The directory refuses each made-up name once; then the same names come
  // from eight networks.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(call("127.0.4." + std::to_string(i + 1), "made-up-" + std::to_string(i), "x"), 401);
  {
    std::lock_guard lock(held->mu);
    held->holding = true;
    held->maxHeld = 0;
  }
  Crowd far = Strangers(8, "made-up-", [](int i, int) { return "127.1." + std::to_string(i + 1) + ".1"; });
  ASSERT_TRUE(held->Holds(kDirectoryChecks / 2));
  EXPECT_EQ(call("127.0.2.1", "alice", "Al1ce!pass"), 200);
  EXPECT_EQ(call("127.0.3.1", "bob", "B0b!passw"), 200);
  held->LetGo();
  far.End();
  EXPECT_EQ(held->maxHeld, kDirectoryChecks / 2);
}

// Sixteen strangers from sixteen networks keep the held directory's places
// taken with made-up names. A directory user from the address it signed in
// from, or from the host, takes a turn kept for such sources and is served;
// from an address that never signed in as the name it is refused for want
// of a place (503) and that counts as a failed guess, as it does for a
// local account's name whose wrong password reaches the directory. Once the
// kept turns are taken too (by four host addresses asking about made-up
// names), the directory user from its own address is refused 503 but never
// throttled for it: nothing was guessed. Once the directory has a place
// again, its user is served at once.
TEST_F(DirectorySignInTest, BusyDirectoryHoldsNoTrustedUserBack) {
  SetHostIPsFunc([] { return std::vector<std::string>{"127.0.9.1", "127.0.9.2", "127.0.9.3", "127.0.9.4"}; });
  auto held = std::make_shared<HoldingDirectory>();
  held->users = fake->users;
  held->users["admin"] = {"D1rectory!adm", {"Admins"}};  // answered at once
  SetDirectory(held);
  ASSERT_EQ(CallFrom("127.0.2.1", "alice", "Al1ce!pass"), 200);
  ASSERT_EQ(CallFrom("127.0.4.1", "admin", "Adm1n!pass"), 200);

  Crowd strangers = Strangers(16, "made-up-", [](int i, int) { return "127.1." + std::to_string(i + 1) + ".1"; });
  const bool full = held->Holds(kDirectoryChecks);
  struct Case {
    const char* source;
    const char* user;
    const char* pw;
    int first, then;
    const char* why;
  } cases[] = {
      {"127.0.2.1", "alice", "Al1ce!pass", 200, 200, "the directory user from its own address"},
      {"127.0.0.1", "bob", "B0b!passw", 200, 200, "a directory user from the host itself"},
      {"127.0.3.1", "alice", "Al1ce!pass", 503, 429, "an address that never signed in as alice"},
      {"127.0.4.1", "admin", "wrong", 401, 429, "a wrong password of a local account from its own address"},
      {"127.0.5.1", "admin", "wrong", 503, 429, "a wrong password of a local account from elsewhere"},
  };
  if (full)
    for (const Case& c : cases) {
      EXPECT_EQ(CallFrom(c.source, c.user, c.pw), c.first) << c.why;
      EXPECT_EQ(CallFrom(c.source, c.user, c.pw), c.then) << c.why;
    }
  Crowd host = Strangers(kTrustedDirectoryChecks, "made-up-", [](int i, int) { return "127.0.9." + std::to_string(i + 1); });
  const bool kept = full && held->Holds(kDirectoryChecks + kTrustedDirectoryChecks);
  if (kept) {
    EXPECT_EQ(CallFrom("127.0.2.1", "alice", "Al1ce!pass"), 503);
    EXPECT_EQ(CallFrom("127.0.2.1", "alice", "Al1ce!pass"), 503) << "throttled for a busy directory";
  }
  held->LetGo();
  strangers.End();
  host.End();
  ASSERT_TRUE(full);
  ASSERT_TRUE(kept);
  EXPECT_EQ(held->maxHeld, kDirectoryChecks + kTrustedDirectoryChecks);
  EXPECT_EQ(CallFrom("127.0.2.1", "alice", "Al1ce!pass"), 200);
}

// Strangers hold the directory's places from fresh IPv6 /64s of one /48,
// then from sixteen /48s: one /48 is one network and holds no more than its
// share, and a user who signed in as the name within a day is served from
// its usual address all along, from a share strangers cannot fill, while
// the same user from a new address finds the strangers' places taken.
TEST_F(DirectorySignInTest, FreshNetworksLeaveAUserItsWayIn) {
  auto held = std::make_shared<HoldingDirectory>();
  held->users = fake->users;
  SetDirectory(held);
  ASSERT_EQ(CallFrom("2001:db8:a::1", "alice", "Al1ce!pass"), 200);
  auto end = [&](Crowd& c) {
    held->LetGo();
    c.End();
    std::lock_guard lock(held->mu);
    held->holding = true;
  };
  auto hex = [](int v) {
    char b[8];
    std::snprintf(b, sizeof b, "%x", v & 0xffff);
    return std::string(b);
  };
  // Each request from a /64 never used before, all of one /48.
  Crowd oneNetwork = Strangers(16, "made-up-", [&](int i, int n) { return "2001:db8:bad:" + hex(i * 4096 + n) + "::1"; });
  ASSERT_TRUE(held->Holds(kDirectoryChecksPerNetwork));
  EXPECT_EQ(CallFrom("2001:db8:a::1", "alice", "Al1ce!pass"), 200);
  EXPECT_EQ(CallFrom("2001:db8:b::1", "bob", "B0b!passw"), 200);
  end(oneNetwork);
  EXPECT_EQ(held->maxHeld, kDirectoryChecksPerNetwork);

  // Names of their own: a name the directory refused lately takes no more
  // than half of the places.
  Crowd manyNetworks = Strangers(16, "other-", [&](int i, int n) { return "2001:db8:" + hex(0x100 + i) + ":" + hex(n) + "::1"; });
  ASSERT_TRUE(held->Holds(kDirectoryChecks));
  EXPECT_EQ(CallFrom("2001:db8:a::2", "alice", "Al1ce!pass"), 200) << "another address of its usual /64";
  EXPECT_EQ(CallFrom("2001:db8:c::1", "alice", "Al1ce!pass"), 503) << "a new address";
  end(manyNetworks);
}

// A directory user called "admin" signs in from ten addresses, one of them
// the local administrator's own: it lets none of the others past the local
// admin's turns (their wrong local passwords are checked no more often than
// any stranger's), and the local administrator's kept sign-in stays as it
// was, beside the directory's, and lets it in at once.
TEST_F(DirectorySignInTest, ADirectoryAdminNeverStandsForTheLocalAdmin) {
  fake->users["admin"] = {"D1rectory!adm", {"Admins"}};
  const std::string path = dir / "signins.json";
  Throttle().Keep(path, std::chrono::hours(1));
  ASSERT_EQ(CallFrom("127.0.5.1", "admin", "Adm1n!pass"), 200);  // the local administrator
  for (int i = 1; i <= 10; ++i)
    ASSERT_EQ(CallFrom("127.0.5." + std::to_string(i), "admin", "D1rectory!adm"), 200) << i;
  const int before = fake->calls;
  for (int i = 2; i <= 10; ++i) CallFrom("127.0.5." + std::to_string(i), "admin", "guess");
  // A period may end among them.
  EXPECT_LE(fake->calls - before, 2 * SignInThrottle::kUserChecks);
  EXPECT_EQ(CallFrom("127.0.5.1", "admin", "Adm1n!pass"), 200) << "the name's checks are taken";
  Throttle().Flush();
  const auto doc = nlohmann::json::parse(Read(path));
  int local = 0, directory = 0;
  for (const auto& e : doc["SignIns"]) {
    EXPECT_EQ(e["User"], "admin");
    (e.value("Directory", false) ? directory : local) += 1;
    if (!e.value("Directory", false)) EXPECT_EQ(e["Source"], "127.0.5.1");
  }
  EXPECT_EQ(local, 1);
  EXPECT_EQ(directory, 10);
}

// Every spelling of a directory name (letter case, the domain written out)
// is the one name the directory compares: wrong passwords under them from
// as many networks reach the directory no more often than one spelling's,
// and a name holding a NUL never reaches it.
TEST_F(DirectorySignInTest, SpellingsOfANameShareItsChecks) {
  const std::string spellings[] = {"alice", "ALICE", "Alice", "alice@veltrane.test", "ALICE@Veltrane.Test",
                                   "aLICE", "alicE", "AlIcE", "alice@VELTRANE.TEST", "ALIce"};
  int n = 0;
  for (const std::string& user : spellings) EXPECT_NE(CallFrom("127.2." + std::to_string(++n) + ".1", user, "guess"), 200);
  // A period may end among them.
  EXPECT_LE(fake->calls, 2 * SignInThrottle::kUserChecks);
  const int before = fake->calls;
  EXPECT_EQ(CallFrom("127.3.0.1", std::string("alice@veltrane.test\0", 20) + "x", "Al1ce!pass"), 401);
  EXPECT_EQ(fake->calls, before);
  EXPECT_EQ(CallFrom("127.3.0.1", "alice", "Al1ce!pass"), 429) << "a failed guess of its source";
}

// The whole path against Samba's AD domain controller: nested groups,
// user-principal binds, group names as common names or full DNs, LDAPS with
// the uploaded root, and a certificate that does not name the server.
TEST_F(DirectorySignInTest, ActiveDirectoryController) {
  testing::NetNamespace ns;
  if (!ns.ok()) GTEST_SKIP() << ns.why();
  const std::string peers = dir / "peers";
  std::filesystem::create_directories(peers);
  testing::TLSFiles tls = testing::MakeTLSFiles(peers, "IP:127.0.0.1");
  if (!tls.ok) GTEST_SKIP() << "openssl could not make the test certificates";
  testing::SambaDC dc(peers, tls);
  if (!dc.ok()) GTEST_SKIP() << dc.why();

  SetDirectory(nullptr);
  Write(global::Ctx().paths.ldapCert, Read(tls.ca));
  SetLDAPSettings(true, "127.0.0.1", testing::kADDomain,
                  {Group("VeltraneAdmins", 0), Group("CN=VeltraneReaders,CN=Users,DC=veltrane,DC=test", 1)});
  Check({
      {"PUT", "alice", testing::kAlicePassword, 200, ""},
      {"PUT", "alice@veltrane.test", testing::kAlicePassword, 200, ""},
      {"GET", "bob", testing::kBobPassword, 200, ""},
      {"PUT", "bob", testing::kBobPassword, 403, "User bob rejected, method:PUT, url:/Compute/Devices/x/"},
      {"GET", "carol", testing::kCarolPassword, 403,
       "User carol rejected, not member of any eligible Group, method:GET, url:/Compute/Devices/x/"},
      {"GET", "alice", "wrong", 401, ""},
      {"GET", "alice", "", 401, ""},
      {"GET", "a*)(cn=*", "x", 401, ""},
      {"GET", "ALICE", testing::kAlicePassword, 200, ""},
      {"GET", "  alice", testing::kAlicePassword, 200, ""},  // one name for the throttle too
      {"GET", std::string("alice@veltrane.test\0x", 21), testing::kAlicePassword, 401, ""},
  });

  // The certificate names 127.0.0.1 only.
  SetLDAPSettings(true, "localhost", testing::kADDomain, {Group("VeltraneAdmins", 0)});
  EXPECT_EQ(Call("GET", "alice", testing::kAlicePassword).Status(), 401);
  // Without the root file: StartTLS, checked against the system's roots,
  // which do not hold the test authority.
  std::filesystem::remove(global::Ctx().paths.ldapCert);
  SetLDAPSettings(true, "127.0.0.1", testing::kADDomain, {Group("VeltraneAdmins", 0)});
  EXPECT_EQ(Call("GET", "alice", testing::kAlicePassword).Status(), 401);
  EXPECT_NE(Log().find("LDAP authentication failed: cannot connect to 127.0.0.1:389"), std::string::npos);
}

}  // namespace
}  // namespace veltrane::account
