// The request gate and /Signin/ of the real executable, tried the way an
// attacker would: secrets in sign-in queries, forged and orphaned tokens,
// replayed Digest counts, parallel guessing, refusal floods against the
// audit ring. Each client picks its own loopback source address.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "libs/goutil/goutil.h"
#include "platform/text/base64.h"
#include "support/computeid.h"
#include "support/hostilepeer.h"
#include "support/rawhttp.h"
#include "support/service.h"

namespace veltrane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::BodyOf;
using testing::FreePort;
using testing::Header;
using testing::ServiceInstall;
using testing::ServiceRun;
using testing::Status;

constexpr const char* kAdminPassword = "Attack-test-Adm1n";
const std::string kKey = "attack-test-signing-key-of-36-bytes!";  // 36 bytes
const std::string kAccounts = testing::DeviceAccountsPath();

// What comes back on `fd` until the service closes it or `timeout` ends.
std::string ReadAnswer(int fd, std::chrono::milliseconds timeout) {
  std::string out;
  {
    char buf[16384];
    pollfd p{fd, POLLIN, 0};
    const auto end = Clock::now() + timeout;
    while (Clock::now() < end &&
           poll(&p, 1, int(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count())) > 0) {
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, size_t(n));
    }
  }
  return out;
}

// One exchange from a loopback source address of our choice ("127.0.0.N").
std::string ExchangeFrom(const std::string& source, int port, const std::string& request,
                         std::chrono::milliseconds timeout = 10s) {
  const int fd = testing::DialLocal(port, source.c_str());
  if (fd < 0) return "";
  std::string out;
  if (testing::SendAll(fd, request)) out = ReadAnswer(fd, timeout);
  close(fd);
  return out;
}

std::string Basic(const std::string& user, const std::string& password) {
  return "Authorization: Basic " + text::Base64Encode(user + ":" + password, false) + "\r\n";
}
std::string Bearer(const std::string& token) { return "Authorization: Bearer " + token + "\r\n"; }

std::string Message(const std::string& answer) {
  auto doc = nlohmann::json::parse(BodyOf(answer), nullptr, false);
  return doc.is_object() && doc.contains("Response") ? doc["Response"].value("Message", "") : "";
}

// A token signed HS256 with `key` over the given claims.
std::string Token(const std::string& key, const nlohmann::json& claims) {
  const std::string signing = text::Base64Encode(R"({"alg":"HS256","typ":"JWT"})", true) + "." +
                              text::Base64Encode(claims.dump(), true);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(signing.data()),
       signing.size(), mac, &n);
  return signing + "." + text::Base64Encode(std::string(reinterpret_cast<char*>(mac), n), true);
}

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// How many of the throttle's 2 s periods of a user name's checks the
// checks made within `span` can fall in (a period begins with the first
// check after the last one ended, so a period may begin before the span).
int64_t NamePeriodsWithin(Clock::duration span) {
  constexpr Clock::duration kNamePeriod = 2s;
  return (span + kNamePeriod - Clock::duration(1)) / kNamePeriod + 1;
}

size_t Count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

// The service in a directory of its own, with a known admin password and
// signing key.
class AttackTest : public ::testing::Test {
 protected:
  void TearDown() override {
    run_.reset();
    unsetenv("VELTRANE_ADMIN_PASSWORD");
    unsetenv("VELTRANE_JWT_KEY");
  }

  void Start(const std::string& auth, std::vector<std::string> extra = {},
             const std::string& keyBase64 = text::Base64Encode(kKey, false)) {
    setenv("VELTRANE_ADMIN_PASSWORD", kAdminPassword, 1);
    setenv("VELTRANE_JWT_KEY", keyBase64.c_str(), 1);
    port_ = FreePort();
    std::vector<std::string> args = {"-device",       "compute", "-auth", auth, "-httpport", std::to_string(port_),
                                     "-httpsport",    std::to_string(FreePort()),  "-varnex=false",
                                     "-redfish=false", "-obln=false"};
    args.insert(args.end(), extra.begin(), extra.end());
    args[7] = std::to_string(httpsPort_ = FreePort());
    run_ = std::make_unique<ServiceRun>(install_, args, prefix_);
  }
  void StartListening(const std::string& auth, std::vector<std::string> extra = {}) {
    Start(auth, std::move(extra));
    ASSERT_TRUE(testing::WaitListening(port_)) << run_->Output();
  }

  // Public for the lambdas of the guessing modes.
 public:
  std::string Send(const std::string& method, const std::string& target, const std::string& headers = {},
                   const std::string& body = {}, const std::string& source = "127.0.0.1") {
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n" +
                      headers;
    if (!body.empty()) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return ExchangeFrom(source, port_, req + "\r\n" + body);
  }
 protected:
  std::string SignIn(const std::string& user, const std::string& password, const std::string& source = "127.0.0.1") {
    auto answer = Send("GET", "/Signin/?grant_type=password&username=" + user + "&password=" + password, {}, {},
                       source);
    auto doc = nlohmann::json::parse(BodyOf(answer), nullptr, false);
    return Status(answer) == 200 && doc.is_object() ? doc.value("access_token", "") : "";
  }
  // A change with the If-Match of the current document.
  std::string Change(const std::string& method, const std::string& path, const std::string& auth,
                     const std::string& body = {}) {
    const std::string etag = Header(Send("GET", path, auth), "Etag");
    return Send(method, path, auth + "If-Match: " + etag + "\r\nContent-Type: application/json\r\n", body);
  }
  std::string Audit() { return testing::ReadFile(install_ / "CircularAuditLog.txt"); }
  std::string Supportfile(const std::string& name) { return install_ / ("supportfiles/" + name); }

  ServiceInstall install_;
  std::unique_ptr<ServiceRun> run_;
  std::vector<std::string> prefix_;  // runs the service through another program
  int port_ = 0;
  int httpsPort_ = 0;
};

// Sends `head` from `source`, then pushes a body of up to `total` bytes for
// as long as the service reads it: the answer, and the body bytes that went
// out before it came (or the connection ended).
struct Pushed {
  std::string answer;
  uint64_t sent = 0;
};
Pushed PushFrom(const std::string& source, int port, const std::string& head, uint64_t total,
                std::chrono::milliseconds timeout = 20s) {
  Pushed out;
  const int fd = testing::DialLocal(port, source.c_str());
  if (fd < 0) return out;
  if (!testing::SendAll(fd, head)) {
    close(fd);
    return out;
  }
  const std::string chunk(256 << 10, 'x');
  const auto end = Clock::now() + timeout;
  char buf[16384];
  bool sending = true;
  while (Clock::now() < end) {
    pollfd p{fd, short(POLLIN | (sending && out.sent < total ? POLLOUT : 0)), 0};
    if (poll(&p, 1, 100) <= 0) continue;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      out.answer.append(buf, size_t(n));
      continue;
    }
    const ssize_t n = send(fd, chunk.data(), size_t(std::min<uint64_t>(chunk.size(), total - out.sent)),
                           MSG_DONTWAIT | MSG_NOSIGNAL);
    // The service ended the connection: the answer it sent before may
    // still wait to be read.
    if (n <= 0 && errno != EAGAIN) sending = false;
    if (n > 0) out.sent += uint64_t(n);
  }
  close(fd);
  return out;
}

TEST_F(AttackTest, SigninSecretsReachNoLogLineAndNoAuditRecord) {
  const std::string log = install_ / "veltrane.log";
  StartListening("jwt", {"-logfile", log, "-loglevel", "debug", "-maxthreads", "1"});
  // Every secret below is a distinct text; each request comes from a source
  // of its own, so that each refusal is the first of its source and recorded.
  struct Case {
    std::string method, target, headers, body;
    int status;
  };
  const std::vector<Case> cases = {
      {"GET", "/Signin/?grant_type=password&username=admin&password=Secret-q1", "", "", 401},
      {"GET", "/signin/?username=admin&password=Secret-q2&password=Secret-q3", "", "", 401},
      {"GET", "/Signin/x?username=admin&password=Secret-q4", "", "", 404},
      {"GET", "/Signin/x/y?password=Secret-q5", "", "", 404},
      {"GET", "/signin/anything?password=Secret-q6", "", "", 404},
      {"POST", "/Signin/", "Content-Type: application/x-www-form-urlencoded\r\n",
       "grant_type=password&username=admin&password=Secret-f1", 401},
      {"GET", kAccounts, Bearer("Secret-t1.Secret-t2.Secret-t3"), "", 400},
      {"GET", kAccounts, Bearer(Token("Secret-wrong-key", {{"Username", "admin"}, {"exp", Now() + 60}})), "", 401},
      {"PUT", kAccounts, Basic("admin", "Secret-b1"), "", 400},
  };
  int source = 10;
  for (const auto& c : cases) {
    const std::string answer = Send(c.method, c.target, c.headers, c.body, "127.0.0." + std::to_string(source++));
    EXPECT_EQ(Status(answer), c.status) << c.method << " " << c.target << "\n" << answer;
  }
  // Many sign-ins at once over a limit of one: the limit refuses some with
  // its message, which names the request. Each round connects every client
  // first and then sends all the requests at once; a round in which none
  // overlapped another (a loaded machine may serve them one by one), or
  // whose limit lines all lost to the burst's wrong passwords (the log
  // takes a few refusal lines a second in all), is made again after a
  // pause, from sources not seen before, until both are seen.
  std::atomic<int> limited = 0;
  std::string logged;
  const auto readLog = [&] {
    logged = testing::ReadFile(log);
    if (std::filesystem::exists(log + ".old")) logged += testing::ReadFile(log + ".old");
  };
  constexpr int kClients = 50;
  for (int round = 0; round < 100; ++round) {
    std::vector<std::thread> clients;
    std::atomic<int> ready = 0;
    for (int i = 0; i < kClients; ++i)
      clients.emplace_back([&, i, round] {
        const std::string source = "127." + std::to_string(1 + round / 200) + "." + std::to_string(1 + round % 200) +
                                   "." + std::to_string(1 + i);
        const int fd = testing::DialLocal(port_, source.c_str());
        ++ready;
        while (ready < kClients) std::this_thread::yield();
        if (fd < 0) return;
        const std::string request = "GET /Signin/?username=admin&password=Secret-burst-" + std::to_string(i) +
                                    " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n";
        if (testing::SendAll(fd, request) && Message(ReadAnswer(fd, 10s)).starts_with("Rejecting call")) ++limited;
        close(fd);
      });
    for (auto& t : clients) t.join();
    readLog();
    if (limited > 0 && logged.find("Rejecting call") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  }
  EXPECT_GT(limited.load(), 0);

  const std::string audit = Audit();
  EXPECT_NE(logged.find("Rejecting call"), std::string::npos);
  EXPECT_NE(logged.find("url:/Signin/\n"), std::string::npos);
  for (const std::string& where : {logged, audit, run_->Output()}) EXPECT_EQ(where.find("Secret-"), std::string::npos);
  // The refusals are recorded, without their queries.
  EXPECT_NE(audit.find("|status code:401|user:|path:/Signin/ "), std::string::npos) << audit.substr(0, 2000);
  EXPECT_NE(audit.find("|path:/signin/ "), std::string::npos);
  EXPECT_NE(audit.find("|method:POST|user:|path:/Signin/ "), std::string::npos);
}

TEST_F(AttackTest, UndecodableOrShortSigningKeyStopsJWTStartUp) {
  // Keys an attacker could guess or a typo could leave: never used.
  const std::vector<std::string> refused = {"not Base64 at all!", "AAAA",
                                            text::Base64Encode(std::string(31, 'k'), false)};
  for (const auto& key : refused) {
    SCOPED_TRACE(key);
    Start("jwt", {}, key);
    EXPECT_EQ(run_->Wait(), 3) << run_->Output();
    const std::string out = run_->Output();
    EXPECT_NE(out.find("JWT authentication needs a token signing key"), std::string::npos) << out;
    EXPECT_NE(out.find("VELTRANE_JWT_KEY"), std::string::npos) << out;
    EXPECT_EQ(out.find(key), std::string::npos) << out;
    EXPECT_EQ(out.find("JWT authentication running"), std::string::npos) << out;
  }
  // 32 bytes is enough.
  Start("jwt", {}, text::Base64Encode(std::string(32, 'k'), false));
  ASSERT_TRUE(testing::WaitListening(port_)) << run_->Output();
  EXPECT_FALSE(SignIn("admin", kAdminPassword).empty());

  // Without JWT authentication the service runs, but signs no token.
  Start("basic", {}, "not Base64 at all!");
  ASSERT_TRUE(testing::WaitListening(port_)) << run_->Output();
  const auto answer = Send("GET", std::string("/Signin/?username=admin&password=") + kAdminPassword);
  EXPECT_EQ(Status(answer), 500) << answer;
  EXPECT_EQ(Status(Send("GET", kAccounts, Basic("admin", kAdminPassword))), 200);
}

TEST_F(AttackTest, TokensNeedAnExpiryAndAUserWhoseCurrentRoleApplies) {
  StartListening("jwt");
  const std::string admin = Bearer(SignIn("admin", kAdminPassword));
  ASSERT_NE(admin, Bearer(""));
  auto answer = Send("POST", kAccounts, admin + "Content-Type: application/json\r\n",
                     R"({"UserID":"bob","Role":{"ID":0},"JWTAuthentication":{"UserPassword":"Bob-pass1!"}})");
  ASSERT_EQ(Status(answer), 201) << answer;
  const std::string bob = Bearer(SignIn("bob", "Bob-pass1!"));
  ASSERT_NE(bob, Bearer(""));

  // A change made with bob's token is bob's in the audit log.
  answer = Send("POST", kAccounts, bob + "Content-Type: application/json\r\n",
                R"({"UserID":"carol","Role":{"ID":1},"JWTAuthentication":{"UserPassword":"Carol-pass1!"}})");
  ASSERT_EQ(Status(answer), 201) << answer;
  EXPECT_NE(Audit().find("|type:Request|method:POST|user:bob|path:" + kAccounts), std::string::npos);

  // The role bob has now applies to the token he got before.
  answer = Change("PUT", std::string(kAccounts) + "bob/", admin, R"({"Role":{"ID":1}})");
  ASSERT_EQ(Status(answer), 200) << answer;
  EXPECT_EQ(Status(Send("GET", kAccounts, bob)), 200);
  EXPECT_EQ(Status(Change("DELETE", std::string(kAccounts) + "carol/", bob)), 403);

  // Once the account is gone, so is the token.
  EXPECT_EQ(Status(Change("DELETE", std::string(kAccounts) + "bob/", admin)), 204);
  answer = Send("GET", kAccounts, bob);
  EXPECT_EQ(Status(answer), 401) << answer;

  // Tokens signed with the service's key but not issued by it.
  struct Case {
    const char* name;
    nlohmann::json claims;
    int status;
  };
  const std::vector<Case> forged = {
      {"no expiry", {{"Username", "admin"}}, 400},
      {"no user", {{"exp", Now() + 600}}, 401},
      {"unknown user", {{"Username", "ghost"}, {"exp", Now() + 600}}, 401},
      {"expired", {{"Username", "admin"}, {"exp", Now() - 10}}, 400},
  };
  for (const auto& c : forged) {
    answer = Send("GET", kAccounts, Bearer(Token(kKey, c.claims)));
    EXPECT_EQ(Status(answer), c.status) << c.name << "\n" << answer;
  }
  // Nor is one signed with an empty key.
  EXPECT_EQ(Status(Send("GET", kAccounts, Bearer(Token("", {{"Username", "admin"}, {"exp", Now() + 600}})))), 401);
}

TEST_F(AttackTest, DigestNonceCountsStartAtOneAndOnlyGoUp) {
  StartListening("digest");
  const std::string path = kAccounts;
  const std::string challenge = Header(Send("GET", path), "Www-Authenticate");
  auto param = [&](const std::string& name) {
    const auto at = challenge.find(name + "=\"") + name.size() + 2;
    return challenge.substr(at, challenge.find('"', at) - at);
  };
  const std::string nonce = param("nonce"), opaque = param("opaque"), realm = param("realm");
  ASSERT_FALSE(nonce.empty()) << challenge;
  auto md5 = [](const std::string& s) { return goutil::HexString(goutil::MD5Checksum(s)); };
  const std::string ha1 = md5("admin:" + realm + ":" + kAdminPassword);
  auto request = [&](const std::string& nc) {
    const std::string response = md5(ha1 + ":" + nonce + ":" + nc + ":c0ffee:auth:" + md5("GET:" + path));
    return Send("GET", path,
                "Authorization: Digest username=\"admin\", realm=\"" + realm + "\", nonce=\"" + nonce +
                    "\", uri=\"" + path + "\", qop=auth, nc=" + nc + ", cnonce=\"c0ffee\", response=\"" + response +
                    "\", opaque=\"" + opaque + "\"\r\n");
  };
  const std::vector<std::pair<std::string, int>> steps = {
      {"00000000", 401}, {"00000000", 401}, {"00000001", 200}, {"00000001", 401},
      {"00000003", 200}, {"00000002", 401}, {"00000004", 200},
  };
  for (const auto& [nc, status] : steps) {
    const auto start = Clock::now();
    const auto answer = request(nc);
    EXPECT_EQ(Status(answer), status) << "nc=" << nc << "\n" << answer;
    // A replayed count with the right answer is no guess: not delayed (a
    // failed check's refusal waits 2 s).
    EXPECT_LT(Clock::now() - start, 2s) << nc;
  }
}

// Guessers from four sources, in parallel, against one user; the user's
// own sign-ins come from a fifth source, which signed in before the
// guessing began. Guessing runs for 6 s at least, and on until more guesses
// were refused than there are guessers: at one checked guess per 2 s per
// source and three per 2 s for the user name from all of them, the bound is
// plain after three periods. It is counted over the periods the run took,
// however long a busy machine made it.
TEST_F(AttackTest, ParallelGuessingGetsOneGuessPerPeriodAndTheOwnerStillSignsIn) {
  struct Mode {
    std::string auth;
    std::function<std::string(AttackTest&, const std::string& password, const std::string& source)> attempt;
  };
  const std::vector<Mode> modes = {
      {"jwt",
       [](AttackTest& t, const std::string& pw, const std::string& src) {
         return t.Send("GET", "/Signin/?grant_type=password&username=admin&password=" + pw, {}, {}, src);
       }},
      {"basic",
       [](AttackTest& t, const std::string& pw, const std::string& src) {
         return t.Send("GET", kAccounts, Basic("admin", pw), {}, src);
       }},
  };
  constexpr auto kRun = 6s;
  constexpr int kSources = 4, kClients = 100;
  for (const auto& mode : modes) {
    SCOPED_TRACE(mode.auth);
    StartListening(mode.auth, {"-maxthreads", "200"});
    ASSERT_EQ(Status(mode.attempt(*this, kAdminPassword, "127.0.0.99")), 200);
    std::atomic<int> checked = 0, throttled = 0, other = 0;
    std::atomic<bool> stop{false};
    const auto begin = Clock::now();
    std::vector<std::thread> guessers;
    for (int i = 0; i < kClients; ++i)
      guessers.emplace_back([&, i] {
        const std::string source = "127.0.0." + std::to_string(20 + i % kSources);
        for (int n = 0; !stop; ++n) {
          const int status = Status(mode.attempt(*this, "guess-" + std::to_string(i) + "-" + std::to_string(n), source));
          // Answers that arrive after the run are not counted.
          if (stop) break;
          (status == 401 ? checked : status == 429 ? throttled : other)++;
        }
      });
    std::vector<double> ms;
    for (;;) {
      std::this_thread::sleep_for(500ms);
      const auto start = Clock::now();
      const auto answer = mode.attempt(*this, kAdminPassword, "127.0.0.99");
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      EXPECT_EQ(Status(answer), 200) << answer;
      const auto ran = Clock::now() - begin;
      if ((ran >= kRun && throttled > kClients) || ran >= 60s) break;
    }
    stop = true;
    const auto span = Clock::now() - begin;
    for (auto& t : guessers) t.join();
    run_.reset();

    // Three checks of the user name a period, from all the sources (a run
    // of 6 s spans at most four periods).
    EXPECT_LE(checked.load(), 3 * NamePeriodsWithin(span)) << std::chrono::duration<double>(span).count() << " s";
    EXPECT_GT(throttled.load(), kClients);
    EXPECT_EQ(other.load(), 0);
    std::sort(ms.begin(), ms.end());
    ASSERT_FALSE(ms.empty());
    // The owner is never made to sit out a failure's delay (2 s); how fast
    // it is served otherwise is for the benchmarks to say.
    EXPECT_LT(ms[ms.size() / 2], 1000.0) << "slowest sign-in " << ms.back() << " ms";
  }
}

// One guess each from many sources (addresses are cheap): the user name is
// checked three times a period in all, the others are refused without a
// check, and the owner, from where it signed in before, is served at once.
TEST_F(AttackTest, OneGuessEachFromManySourcesGetsAFewChecksAPeriod) {
  StartListening("basic", {"-maxthreads", "200"});
  ASSERT_EQ(Status(Send("GET", kAccounts, Basic("admin", kAdminPassword), {}, "127.0.0.99")), 200);
  constexpr int kThreads = 10, kEach = 40;
  std::atomic<int> checked = 0, throttled = 0, other = 0;
  const auto begin = Clock::now();
  std::vector<std::thread> guessers;
  for (int t = 0; t < kThreads; ++t)
    guessers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const int n = t * kEach + i;
        const std::string source = "127.6." + std::to_string(n / 200) + "." + std::to_string(1 + n % 200);
        // A checked guess is answered after the failure delay, a refused
        // one at once.
        const int status = Status(Send("GET", kAccounts, Basic("admin", "guess-" + std::to_string(n)), {}, source));
        (status == 401 ? checked : status == 429 ? throttled : other)++;
      }
    });
  EXPECT_EQ(Status(Send("GET", kAccounts, Basic("admin", kAdminPassword), {}, "127.0.0.99")), 200);
  for (auto& g : guessers) g.join();
  const auto span = Clock::now() - begin;
  EXPECT_LE(checked.load(), 3 * NamePeriodsWithin(span)) << std::chrono::duration<double>(span).count() << " s";
  EXPECT_EQ(checked + throttled, kThreads * kEach);
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(Status(Send("GET", kAccounts, Basic("admin", kAdminPassword), {}, "127.0.0.99")), 200);
}

// Three addresses guess the administrator's name as fast as they are
// answered, after a restart: the administrator is served at once from the
// workstation it signed in from before the restart (the sign-in is kept
// beside the accounts, 0600, without the password, written at the latest
// when the service stops) and from the host itself, and from an address it
// never used once it asks again when told.
TEST_F(AttackTest, GuessesAtTheOwnersNameLeaveItsWayIn) {
  StartListening("basic", {"-maxthreads", "200"});
  ASSERT_EQ(Status(Send("GET", kAccounts, Basic("admin", kAdminPassword), {}, "127.0.0.99")), 200);
  ASSERT_EQ(kill(run_->Pid(), SIGTERM), 0);
  EXPECT_EQ(run_->Wait(), 0) << run_->Output();
  run_.reset();
  const std::string kept = install_ / "supportfiles/signins.json";
  struct stat st {};
  ASSERT_EQ(stat(kept.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = testing::ReadFile(kept);
  EXPECT_NE(text.find("\"127.0.0.99\""), std::string::npos) << text;
  EXPECT_EQ(text.find(kAdminPassword), std::string::npos) << text;

  StartListening("basic", {"-maxthreads", "200"});
  std::atomic<bool> stop{false};
  std::atomic<int> checked{0}, other{0};
  std::vector<std::thread> guessers;
  for (int i = 0; i < 12; ++i)
    guessers.emplace_back([&, i] {
      const std::string source = "127.0.0." + std::to_string(20 + i % 3);
      for (int n = 0; !stop; ++n) {
        const int status = Status(Send("GET", kAccounts, Basic("admin", "guess-" + std::to_string(n)), {}, source));
        if (status == 401) ++checked;
        else if (status == 429) std::this_thread::sleep_for(20ms);
        else ++other;
      }
    });
  for (int i = 0; i < 3000 && checked < 3; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(checked.load(), 3);
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(Status(Send("GET", kAccounts, Basic("admin", kAdminPassword), {}, "127.0.0.99")), 200) << i;
  EXPECT_EQ(Status(Send("GET", kAccounts, Basic("admin", kAdminPassword), {}, "127.0.0.1")), 200);
  int tries = 0, status = 0;
  while (tries < 6) {
    ++tries;
    const std::string answer = Send("GET", kAccounts, Basic("admin", kAdminPassword), {}, "127.0.0.150");
    status = Status(answer);
    if (status != 429) break;
    std::this_thread::sleep_for(std::chrono::seconds(std::max(1, std::atoi(Header(answer, "Retry-After").c_str()))));
  }
  stop = true;
  for (auto& g : guessers) g.join();
  EXPECT_EQ(status, 200);
  EXPECT_LE(tries, 3);
  EXPECT_EQ(other.load(), 0);
}

// Enabled once the Accounts resource answers an OPTIONS without credentials
// from its description alone, without looking the member up.
TEST_F(AttackTest, AnonymousOptionsTellsNoAccountApart) {
  StartListening("basic");
  const auto existing = Send("OPTIONS", std::string(kAccounts) + "admin/");
  const auto missing = Send("OPTIONS", std::string(kAccounts) + "nosuchuser/");
  EXPECT_EQ(Status(existing), Status(missing)) << existing << "\n" << missing;
  EXPECT_EQ(BodyOf(existing), BodyOf(missing));
  // GET tells them apart no better.
  EXPECT_EQ(Status(Send("GET", std::string(kAccounts) + "admin/")), 401);
  EXPECT_EQ(Status(Send("GET", std::string(kAccounts) + "nosuchuser/")), 401);
}

TEST_F(AttackTest, RefusalFloodLeavesTheAdministratorsRecordsAndTheLog) {
  // Start-up clears away what a crash left of atomic writes, and nothing else.
  const std::string tmp = install_ / "tmp";
  std::filesystem::create_directories(tmp);
  setenv("TMPDIR", tmp.c_str(), 1);
  std::filesystem::create_directories(install_ / "supportfiles");
  const std::vector<std::pair<std::string, bool>> leftovers = {
      {".accounts.json.tmp-Ab12Cd", false}, {".htpasswd.tmp-000000", false}, {".accounts.json.tmp-Ab12C", true},
      {"accounts.json.tmp-Ab12Cd", true},   {".notes.tmp-Ab1_Cd", true}};
  for (const auto& [name, kept] : leftovers) std::ofstream(Supportfile(name)) << "{";
  std::filesystem::create_symlink(Supportfile("accounts.json"), Supportfile(".deployment.json.tmp-Zz99Zz"));

  const std::string log = install_ / "veltrane.log";
  StartListening("basic", {"-logfile", log});
  unsetenv("TMPDIR");
  for (const auto& [name, kept] : leftovers) EXPECT_EQ(std::filesystem::exists(Supportfile(name)), kept) << name;
  EXPECT_TRUE(std::filesystem::is_symlink(Supportfile(".deployment.json.tmp-Zz99Zz")));
  EXPECT_TRUE(std::filesystem::exists(tmp + "/lastRequest"));

  const std::string admin = Basic("admin", kAdminPassword);
  auto answer = Send("POST", kAccounts, admin + "Content-Type: application/json\r\n",
                     R"({"UserID":"dave","Role":{"ID":1},"BasicAuthentication":{"UserPassword":"Dave-pass1!"}})");
  ASSERT_EQ(Status(answer), 201) << answer;
  const size_t logBefore = testing::ReadFile(log).size();

  // A flood of unauthenticated requests (no credentials: challenged at once).
  const auto start = Clock::now();
  std::atomic<int> refused = 0;
  std::vector<std::thread> flood;
  for (int t = 0; t < 8; ++t)
    flood.emplace_back([&] {
      for (int i = 0; i < 400; ++i) refused += Status(Send("GET", kAccounts)) == 401;
    });
  for (auto& t : flood) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ASSERT_EQ(refused.load(), 3200);
  // The next refusal after a quiet second carries what was only counted.
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(Status(Send("GET", kAccounts)), 401);

  const std::string audit = Audit();
  EXPECT_NE(audit.find("|type:Request|method:POST|user:admin|path:" + kAccounts), std::string::npos);
  size_t records = 0, refusals = 0;
  for (size_t at = audit.find("|status code:401|"); at != std::string::npos;
       at = audit.find("|status code:401|", at + 1)) {
    ++records;
    const std::string rest = audit.substr(at + 17, 20);
    refusals += rest.starts_with("count:") ? std::stoul(rest.substr(6)) : 1;
  }
  EXPECT_LE(records, size_t(seconds) + 3) << seconds << " s";
  EXPECT_EQ(refusals, 3201u);
  // The log grew by a few lines, not by thousands.
  const std::string grown = testing::ReadFile(log).substr(logBefore);
  EXPECT_LE(Count(grown, "\n"), 20u) << grown.substr(0, 3000);
}

// Member names written with escapes are the same names once decoded: the
// audit never shows the password they carry, nor a body it cannot decode.
TEST_F(AttackTest, EscapedPasswordNamesAreRedactedInTheAudit) {
  StartListening("basic");
  const std::string admin = Basic("admin", kAdminPassword);
  const std::string json = "Content-Type: application/json\r\n";
  struct Case {
    std::string method, path, body;
    int status;
  };
  const std::vector<Case> cases = {
      {"POST", kAccounts, R"({"UserID":"esc1","Role":{"ID":1},"BasicAuthentication":{"UserPassw\u006Frd":"Esc-pass-1!"}})",
       201},
      {"PUT", kAccounts + "esc1/", R"({"BasicAuthentication":{"UserP\u0061ssword":"Esc-pass-2!"}})", 200},
      {"PUT", kAccounts + "esc1/", R"({"BasicAuthentication":{"UserPassword":"Esc-pass-3!"}})", 200},
      {"PUT", kAccounts + "esc1/", R"({"BasicAuthentication":{"UserPassword":"Esc-pass-4!")", 400},
      {"PUT", kAccounts + "esc1/", R"({"Role":{"ID":1},"Esc-pass-5")", 400},
  };
  for (const auto& c : cases) {
    const auto answer = c.method == "POST" ? Send(c.method, c.path, admin + json, c.body)
                                           : Change(c.method, c.path, admin + json, c.body);
    EXPECT_EQ(Status(answer), c.status) << c.body << "\n" << answer;
  }
  // The escaped names did change the password.
  EXPECT_EQ(Status(Send("GET", kAccounts, Basic("esc1", "Esc-pass-3!"))), 200);
  const std::string audit = Audit();
  EXPECT_EQ(audit.find("Esc-pass"), std::string::npos) << audit.substr(0, 3000);
  EXPECT_EQ(Count(audit, "|body:Body removed because it may contain a password."), 4u) << audit.substr(0, 3000);
  EXPECT_EQ(Count(audit, "|body:Body removed because it is not JSON."), 1u);
}

// A full disk under the accounts: the answer says what failed, never the
// server's directories.
TEST_F(AttackTest, FullDiskAnswersNameNoServerPath) {
  if (geteuid() != 0 || std::system("unshare -m true") != 0) GTEST_SKIP() << "needs a mount namespace";
  const std::string support = install_ / "supportfiles";
  testing::TempDir copy;
  std::filesystem::copy(support, copy / "s", std::filesystem::copy_options::recursive);
  prefix_ = {"unshare", "-m", "sh", "-c",
             "mount -t tmpfs -o size=16m none '" + support + "' && cp -a '" + (copy / "s") + "/.' '" + support +
                 "/' && exec \"$0\" \"$@\""};
  StartListening("basic");
  // The service's file system, seen from here through its root.
  const std::string filler = "/proc/" + std::to_string(run_->Pid()) + "/root" + support + "/filler";
  {
    std::ofstream fill(filler, std::ios::binary);
    const std::string block(1 << 20, 'f');
    for (int i = 0; i < 64 && fill; ++i) fill << block << std::flush;
  }
  ASSERT_TRUE(std::filesystem::exists(filler));
  const std::string admin = Basic("admin", kAdminPassword) + "Content-Type: application/json\r\n";
  const std::string body = R"({"UserID":"fred","Role":{"ID":1},"BasicAuthentication":{"UserPassword":"Fred-pass1!"}})";
  auto answer = Send("POST", kAccounts, admin, body);
  EXPECT_EQ(Status(answer), 500) << answer;
  EXPECT_NE(Message(answer).find("No space left on device"), std::string::npos) << answer;
  EXPECT_EQ(answer.find(install_.path().string()), std::string::npos) << answer;
  // Room again: the change goes through.
  std::filesystem::remove(filler);
  answer = Send("POST", kAccounts, admin, body);
  EXPECT_EQ(Status(answer), 201) << answer;
}

// Each refusal from another address (an IPv6 /64 gives an attacker as many
// as it likes): the bound across all sources keeps the ring for the
// administrator's changes, and the summaries still count every refusal.
TEST_F(AttackTest, RefusalFloodFromManySourcesLeavesTheAdministratorsRecords) {
  StartListening("basic", {"-maxthreads", "200"});
  const std::string admin = Basic("admin", kAdminPassword);
  auto answer = Send("POST", kAccounts, admin + "Content-Type: application/json\r\n",
                     R"({"UserID":"erin","Role":{"ID":1},"BasicAuthentication":{"UserPassword":"Erin-pass1!"}})");
  ASSERT_EQ(Status(answer), 201) << answer;

  constexpr int kThreads = 8, kEach = 500;
  const auto start = Clock::now();
  std::atomic<int> refused = 0;
  std::vector<std::thread> flood;
  for (int t = 0; t < kThreads; ++t)
    flood.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const int n = t * kEach + i;
        const std::string source = "127.3." + std::to_string(n / 250) + "." + std::to_string(1 + n % 250);
        refused += Status(Send("GET", kAccounts, {}, {}, source)) == 401;
      }
    });
  for (auto& t : flood) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ASSERT_EQ(refused.load(), kThreads * kEach);
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(Status(Send("GET", kAccounts, {}, {}, "127.4.0.1")), 401);

  const std::string audit = Audit();
  EXPECT_NE(audit.find("|type:Request|method:POST|user:admin|path:" + kAccounts), std::string::npos);
  size_t records = 0, counted = 0;
  for (size_t at = audit.find("|type:"); at != std::string::npos; at = audit.find("|type:", at + 1)) {
    const std::string rest = audit.substr(at, 60);
    if (!rest.starts_with("|type:Response|status code:401|") && !rest.starts_with("|type:Refusals|")) continue;
    ++records;
    const auto c = rest.find("|count:");
    counted += c == std::string::npos ? 1 : std::stoul(rest.substr(c + 7));
  }
  // A few records a second in all, not one a source.
  EXPECT_LE(records, size_t(10 * (seconds + 3))) << seconds << " s";
  EXPECT_EQ(counted, size_t(kThreads * kEach + 1));
}

// Requests without valid credentials are refused on their header: the body
// they announce is never waited for (the resources' handlers register as
// gated routes).
TEST_F(AttackTest, RefusalsComeBeforeTheBody) {
  for (const std::string auth : {"basic", "digest", "jwt"}) {
    SCOPED_TRACE(auth);
    StartListening(auth);
    const auto start = Clock::now();
    const std::string answer =
        ExchangeFrom("127.0.0.1", port_,
                     "PUT " + kAccounts + "admin/ HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                     "Content-Length: 100000000\r\n\r\n{",
                     5s);
    EXPECT_EQ(Status(answer), 401) << answer;
    EXPECT_LT(Clock::now() - start, 3s);
  }
}

// An administrator's body for a JSON resource, which is parsed whole, has a
// limit of its own: a longer one is refused by its announced length before
// it is read, a chunked one once it grows past the limit, and a multipart
// form (an upload's shape, which the header lets through) by the resource.
// The service stays small whatever was announced or sent.
TEST_F(AttackTest, JSONBodiesPastTheirLimitAreRefused) {
  StartListening("basic");
  const std::string admin = Basic("admin", kAdminPassword);
  const size_t limit = 4 << 20;
  auto head = [&](const std::string& method, const std::string& path, const std::string& fields) {
    return method + " " + path + " HTTP/1.1\r\nHost: x\r\n" + admin + fields + "\r\n";
  };
  // The limit in chunks, then one more small one.
  std::string chunked;
  for (size_t sent = 0; sent < limit; sent += 0x10000) chunked += "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
  chunked += "400\r\n" + std::string(0x400, ' ') + "\r\n";
  const std::string boundary = "b0undary";
  const std::string form = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\n" +
                           std::string(limit, ' ') + "\r\n--" + boundary + "--\r\n";
  const std::string padded = R"({"pad":")" + std::string(limit - 12, 'p') + R"("})";
  struct Case {
    const char* what;
    std::string request;
    int status;
    std::string message;  // of the refusal
  } cases[] = {
      {"50 MB announced", head("PUT", "/Query/InformationStructure/",
                               "Content-Type: application/json\r\nContent-Length: 50000000\r\n") + "{\"x\":[{}",
       413, "Request Entity Too Large"},
      {"200 MB announced", head("POST", kAccounts, "Content-Type: application/json\r\nContent-Length: 200000000\r\n") +
                               "{",
       413, "Request Entity Too Large"},
      {"chunked past the limit",
       head("POST", kAccounts, "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n") + chunked, 413,
       "Request Entity Too Large"},
      // Refused from its head (the route takes no upload): the form is not
      // sent.
      {"a form to a JSON resource",
       head("POST", kAccounts,
            "Content-Type: multipart/form-data; boundary=" + boundary + "\r\nContent-Length: " +
                std::to_string(form.size()) + "\r\n"),
       413, "Request Entity Too Large"},
      // At the limit the resource reads it (and wants the document's tag).
      {"a body at the limit",
       head("PUT", "/Query/InformationStructure/",
            "Content-Type: application/json\r\nContent-Length: " + std::to_string(padded.size()) + "\r\n") + padded,
       428},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto start = Clock::now();
    const std::string answer = ExchangeFrom("127.0.0.1", port_, c.request, 20s);
    EXPECT_EQ(Status(answer), c.status) << answer.substr(0, 300);
    if (!c.message.empty()) {
      EXPECT_EQ(Message(answer), c.message);
    }
    EXPECT_LT(Clock::now() - start, 10s);
  }
  // The administrator's refused changes are audited, without the body that
  // was never read.
  const std::string audit = Audit();
  EXPECT_EQ(Count(audit, "|status code:413|user:admin|"), 4u) << audit;
  EXPECT_EQ(Count(audit, "|body: "), 0u) << audit;
  const long peak = testing::PeakRSS(std::to_string(run_->Pid()));
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, testing::kPeakRSSBound);
}

// No body is read before the service knows who sends it and that they may
// send it there: a stranger, a made-up account and a reader pushing a
// gigabyte are answered from the head, as are bodies a route cannot take,
// long before 16 MiB went out (so nothing was spooled either).
TEST_F(AttackTest, StrangersAndReadersAreAnsweredBeforeTheirBodies) {
  StartListening("basic");
  const std::string admin = Basic("admin", kAdminPassword);
  auto answer = Send("POST", kAccounts, admin + "Content-Type: application/json\r\n",
                     R"({"UserID":"erin","Role":{"ID":1},"BasicAuthentication":{"UserPassword":"Erin-pass1!"}})");
  ASSERT_EQ(Status(answer), 201) << answer;
  const std::string reader = Basic("erin", "Erin-pass1!");
  const std::string device = "/Compute/Devices/" + testing::ComputeDeviceID() + "/";
  const std::string form = "Content-Type: multipart/form-data; boundary=b0undary\r\n";
  constexpr uint64_t kGiB = uint64_t(1) << 30;
  struct Case {
    const char* what;
    std::string method, path, auth;
    uint64_t length;
    int status;
  } cases[] = {
      {"no account", "PUT", device, "", kGiB, 401},
      {"a made-up account", "PUT", device, Basic("nobody", "wrong"), kGiB, 401},
      {"a reader's change", "PUT", device, reader, kGiB, 403},
      {"a reader's upload", "POST", device + "Files/cert_pem/", reader, kGiB, 403},
      {"a reader's read with a body", "GET", device, reader, 200 << 20, 413},
      {"a form where no upload is taken", "PUT", device, admin, kGiB, 413},
      {"a certificate past its upload limit", "POST", device + "Files/cert_pem/", admin, 1 << 20, 413},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto start = Clock::now();
    const Pushed p = PushFrom("127.0.6." + std::to_string(++n), port_,
                              c.method + " " + c.path + " HTTP/1.1\r\nHost: x\r\n" + c.auth + form +
                                  "Content-Length: " + std::to_string(c.length) + "\r\n\r\n",
                              c.length);
    EXPECT_EQ(Status(p.answer), c.status) << p.answer.substr(0, 300);
    EXPECT_LT(p.sent, uint64_t(16) << 20);
    EXPECT_LT(Clock::now() - start, 10s);
  }
  // The reader's changes refused from the head are recorded without a body.
  const std::string audit = Audit();
  EXPECT_EQ(Count(audit, "|status code:403|user:erin|"), 2u) << audit;
  EXPECT_EQ(Count(audit, "|body: "), 0u) << audit;
  const long peak = testing::PeakRSS(std::to_string(run_->Pid()));
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, testing::kPeakRSSBound);
}

// Many sources, each within its bound, holding connections with bodies
// that trickle in (a stranger's POST to the open doorbell, a made-up
// account's and a reader's uploads) do not keep an administrator out: what
// nobody signed in for is answered from its head or gives way when the
// pool is full. The pool is small here (a low descriptor limit).
TEST_F(AttackTest, SlowBodiesFromManySourcesLeaveTheDoorOpen) {
  prefix_ = {"prlimit", "--nofile=512:512"};
  StartListening("basic");
  const std::string admin = Basic("admin", kAdminPassword);
  auto answer = Send("POST", kAccounts, admin + "Content-Type: application/json\r\n",
                     R"({"UserID":"erin","Role":{"ID":1},"BasicAuthentication":{"UserPassword":"Erin-pass1!"}})");
  ASSERT_EQ(Status(answer), 201) << answer;
  const std::string device = "/Compute/Devices/" + testing::ComputeDeviceID() + "/";
  const std::string form = "Content-Type: multipart/form-data; boundary=b0undary\r\nContent-Length: 100000000\r\n";
  const std::string heads[] = {
      "POST /Query/ HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 60000\r\n\r\n",
      "PUT " + device + " HTTP/1.1\r\nHost: x\r\n" + Basic("nobody", "wrong") + form + "\r\n",
      "PUT " + device + " HTTP/1.1\r\nHost: x\r\n" + Basic("erin", "Erin-pass1!") + form + "\r\n",
  };
  // 480 connections: more than the pool (some 220), and more than the
  // descriptors left would hold if the pool were not bounded by them.
  constexpr int kSources = 40, kEach = 12;
  std::vector<int> fds;
  for (int src = 0; src < kSources; ++src)
    for (int i = 0; i < kEach; ++i) {
      const std::string from = "127.0.7." + std::to_string(src + 1);
      const int fd = testing::DialLocal(port_, from.c_str());
      if (fd < 0) continue;
      fcntl(fd, F_SETFL, O_NONBLOCK);
      (void)send(fd, heads[i % 3].data(), heads[i % 3].size(), MSG_NOSIGNAL);
      fds.push_back(fd);
    }
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    while (!done) {
      for (int fd : fds) (void)send(fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      for (int i = 0; i < 20 && !done; ++i) std::this_thread::sleep_for(100ms);
    }
  });
  int served = 0;
  for (int i = 0; i < 10; ++i) {
    const std::string a = ExchangeFrom("127.0.8.1", port_,
                                       "GET /Query/InformationStructure/ HTTP/1.1\r\nHost: x\r\n" + admin + "\r\n",
                                       5s);
    served += Status(a) == 200;
  }
  done = true;
  trickle.join();
  for (int fd : fds) close(fd);
  EXPECT_GE(served, 9);
}

TEST_F(AttackTest, NoFileIsCreatedBeforeStartUp) {
  const std::string tmp = install_ / "tmp-version";
  std::filesystem::create_directories(tmp);
  setenv("TMPDIR", tmp.c_str(), 1);
  ServiceRun version(install_, {"-version"});
  unsetenv("TMPDIR");
  EXPECT_EQ(version.Wait(), 0) << version.Output();
  EXPECT_TRUE(std::filesystem::is_empty(tmp));
}

}  // namespace
}  // namespace veltrane
