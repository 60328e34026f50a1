#include "libs/auth/gate.h"

#include <new>
#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <unordered_map>

#include "libs/auth/encoding.h"
#include "libs/auth/jwt.h"
#include "libs/auth/refusal.h"
#include "libs/auth/signin.h"
#include "libs/auth/throttle.h"
#include "libs/goutil/goutil.h"
#include "libs/logx/audit.h"
#include "libs/logx/log.h"
#include "libs/netx/httpx/route.h"
#include "libs/netx/httpx/transfer.h"
#include "libs/netx/httpx/uri.h"
#include "libs/netx/httpx/writer.h"
#include "libs/netx/interfaces.h"
#include "platform/http/server.h"

namespace veltrane::auth {

namespace {

// Set up once by DoInit, before any request; only read afterwards.
struct Setup {
  std::shared_ptr<BasicAuth> basic;
  std::shared_ptr<DigestAuth> digest;
  std::atomic<int> type{AuthenticationTypeBasic};
  std::string jwtKeyBase64;
  std::string jwtKey;
  JWTPasswordFunc jwtPasswordVerification;
  UserExistsFunc userExists;
  DirectorySignInFunc directorySignIn;
  VerifyAdminRoleFunc adminCheck;
  std::function<void()> passwordFilesMissing;
  std::function<std::vector<std::string>()> hostIPs;
};

// The request limit.
std::mutex threadsMutex;
unsigned threads = 0;
std::optional<unsigned> maxThreads;

// The client filter: pattern and expression replaced together.
struct Filter {
  std::string pattern;
  std::unique_ptr<RE2> re;
};

// What the gate keeps for the process besides the request count: its
// setup, the request hooks and the client filter. Made on first use: the
// hooks are set from other files' static initialisers.
struct GateState {
  Setup setup;
  RequestHooks hooks;
  std::mutex filterMutex;
  std::shared_ptr<const Filter> filter;
  std::mutex filterChangeMutex;  // SetClientFilterViaAPI's set, test and restore
};
GateState& Gate() {
  static auto* g = new GateState();
  return *g;
}
RequestHooks& requestHooks() { return Gate().hooks; }

std::shared_ptr<const Filter> CurrentFilter() {
  std::lock_guard lock(Gate().filterMutex);
  return Gate().filter;
}

void ReplaceFilter(std::shared_ptr<const Filter> f) {
  std::lock_guard lock(Gate().filterMutex);
  Gate().filter.swap(f);
}

std::vector<std::string> InterfaceIPs() {
  std::vector<std::string> out;
  for (const auto& i : netx::NewInterfaces("")) {
    for (const std::string& a : i->IPAddresses) out.push_back(a.substr(0, a.find('/')));
  }
  return out;
}

// True when the filter lets `addr` through: a match of at least one
// character at the leftmost matching position.
bool FilterPasses(const Filter& f, std::string_view addr) {
  re2::StringPiece m;
  return f.re->Match(re2::StringPiece(addr.data(), addr.size()), 0, addr.size(), RE2::UNANCHORED, &m, 1) &&
         !m.empty();
}

// The request as the debug log shows it: never the Authorization value.
std::string RequestText(const http::Request& r) {
  const std::string uri = logx::LoggableURI(r.requestURI, r.path);
  std::string out = "{Method:" + r.method + " URL:" + uri + " Header:map[";
  bool first = true;
  for (const auto& [k, v] : r.header.Fields()) {
    if (!first) out.push_back(' ');
    first = false;
    out.append(k).append(":[");
    if (!http::CanonicalHeaderKey(k).starts_with("Authorization")) out.append(v);
    out.push_back(']');
  }
  out.append("] Host:").append(r.host).append(" RemoteAddr:").append(r.remoteAddr).append(" RequestURI:");
  out.append(uri).push_back('}');
  return out;
}

bool ReadOnlyMethod(std::string_view m) { return m == "GET" || m == "HEAD" || m == "OPTIONS"; }

// Whether a local account (or a token's user) is an administrator; unset
// when the service set no check (the routes' own rule decides then).
std::optional<bool> LocalAdmin(const std::string& user) {
  if (!Gate().setup.adminCheck) return std::nullopt;
  return Gate().setup.adminCheck(user);
}

// The refusal of a change by a user who may not make one. `withURL` adds
// the path to the message.
void RejectChange(http::ResponseWriter& w, http::Request& r, const std::string& user, bool withURL) {
  std::string msg = withURL ? fmt::Sprintf("User %s rejected, method:%+v, url:%+v", user, r.method, r.path)
                            : fmt::Sprintf("User %s rejected, method:%+v", user, r.method);
  logx::Error.Print(msg);
  netx::httpx::Page403HandlerFuncWithMessage(w, r, msg);
}

// An OPTIONS request that passed without credentials gets documentation
// only: the usage text when asked for it, the schema otherwise, never the
// data of an instance.
void DocumentationOnly(http::Request& r) {
  std::string_view doc = r.header.Get("Documentation");
  if (doc != "Info" && doc != "Schema") r.header.Set("Documentation", "Schema");
}

// The common steps after the limit: request log, Date switch, CORS origin,
// last-request stamp, filter. True = refused and answered.
bool CommonSteps(http::ResponseWriter& w, http::Request& r) {
  if (logx::Debug.Enabled()) logx::Debug.Printf("HTTP Request:%+v", RequestText(r));
  const RequestHooks& hooks = requestHooks();
  netx::httpx::Init(hooks.withoutDate && hooks.withoutDate());
  if (hooks.logsClock && hooks.logsClock()) logx::Debug.Printf("OkToExposeClock returned: %t", true);
  if (std::string_view origin = r.header.Get("Origin"); !origin.empty())
    w.Header().Set("Access-Control-Allow-Origin", origin);
  if (hooks.requestSeen) hooks.requestSeen();
  return FilterClient(w, r);
}

// The role rule and the handler. `admin` is the user's role as decided
// (local account or directory); a route may let others change it too
// (`verifyAdmin`). `withURL` adds the path to the refusal.
void Authorised(http::ResponseWriter& w, http::Request& r, const std::string& user, std::optional<bool> admin,
                const AuthHandler& handler, const VerifyAdminRoleFunc& verifyAdmin, bool withURL, Pass& p) {
  p.Announce();
  netx::httpx::Admission& call = netx::httpx::AdmissionOf(r);
  call.user = user;  // the audit records name the authenticated user
  call.admin = admin;
  if (!admin.value_or(false) && !ReadOnlyMethod(r.method) && !verifyAdmin(user))
    return RejectChange(w, r, user, withURL);
  AuthRequest ar{r, user};
  handler(w, ar);
}

// An OPTIONS request without valid credentials: documentation only, with
// an empty user. Wrong credentials count as a failed sign-in all the same
// (the answer would otherwise tell right ones from wrong ones at once).
void Anonymous(http::ResponseWriter& w, http::Request& r, const AuthHandler& handler,
               const VerifyAdminRoleFunc& verifyAdmin, bool withURL, Pass& p,
               std::optional<SignInThrottle::Attempt>& attempt, bool wrongCredentials) {
  const std::chrono::milliseconds delay = attempt && wrongCredentials ? attempt->Failed() : std::chrono::milliseconds{};
  if (attempt) attempt->Done();
  DocumentationOnly(r);
  if (withURL) logx::Debug.Printf("User (%s) is locally authenticated. LDAP authentication not requested.\n", "");
  Authorised(w, r, "", false, handler, verifyAdmin, withURL, p);
  if (delay.count()) w.DelaySend(delay);
}

void Challenge401(http::ResponseWriter& w) {
  w.Header().Set("Content-Type", "text/plain");
  w.WriteHeader(401);
  w.Write("401 Unauthorized\n");
}

// The user named by Basic credentials ("" when they do not decode); false
// when the request carries none.
bool BasicCredentials(const http::Request& r, std::string& user) {
  std::string_view h = r.header.Get("Authorization");
  if (!h.starts_with("Basic ")) return false;
  std::string decoded;
  if (Base64Decode(h.substr(6), decoded, false)) user = decoded.substr(0, decoded.find(':'));
  return true;
}

bool DigestCredentials(const http::Request& r, std::string& user) {
  std::string_view h = r.header.Get("Authorization");
  if (!h.starts_with("Digest ")) return false;
  auto p = ParseDigestParams(h.substr(7));
  if (auto it = p.find("username"); it != p.end()) user = it->second;
  return true;
}

// The directory sign-ins asked now. Strangers share kDirectoryChecks: one
// network (as a user name's turns count it: SignInThrottle::NetworkOf)
// holds at most kDirectoryChecksPerNetwork of them, and a sign-in whose
// user name or network the directory refused lately only takes one while
// fewer than half are asked, so that the rest stay for names that did not
// fail. A source trusted for the name (Attempt::Trusted) takes one of
// kTrustedDirectoryChecks first, which no stranger takes; each source
// asks one at a time (the throttle checks a source's attempts one by one).
class DirectoryTurns {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kMaxFailures = 4096;  // per table
  enum Turn { kNone, kShared, kKept };

  // Takes a turn of `user` (its counted form); kNone when there is none
  // for this sign-in now.
  Turn Take(const std::string& network, const std::string& user, bool trusted) {
    std::lock_guard lock(mu_);
    if (trusted && kept_ < kTrustedDirectoryChecks) {
      ++kept_;
      return kKept;
    }
    const Clock::time_point now = Clock::now();
    const bool failedLately = Lately(failedNetworks_, network, now) || Lately(failedUsers_, user, now);
    if (inFlight_ >= kDirectoryChecks || (failedLately && inFlight_ >= kDirectoryChecks / 2)) return kNone;
    int& ofNetwork = perNetwork_[network];
    if (ofNetwork >= kDirectoryChecksPerNetwork) return kNone;
    ++ofNetwork;
    ++inFlight_;
    return kShared;
  }
  // Gives the turn back; `failed`: the directory did not sign the caller in.
  void Give(Turn turn, const std::string& network, const std::string& user, bool failed) {
    std::lock_guard lock(mu_);
    if (turn == kKept) {
      --kept_;
    } else {
      --inFlight_;
      if (auto it = perNetwork_.find(network); it != perNetwork_.end() && --it->second <= 0) perNetwork_.erase(it);
    }
    if (!failed) return;
    const Clock::time_point now = Clock::now();
    Remember(failedNetworks_, network, now);
    Remember(failedUsers_, user, now);
  }
  void Reset() {
    std::lock_guard lock(mu_);
    failedNetworks_.clear();
    failedUsers_.clear();
  }

 private:
  using Failures = std::unordered_map<std::string, Clock::time_point>;
  static bool Lately(const Failures& f, const std::string& key, Clock::time_point now) {
    auto it = f.find(key);
    return it != f.end() && now - it->second < SignInThrottle::kMemory;
  }
  static void Remember(Failures& f, const std::string& key, Clock::time_point now) {
    if (!f.contains(key) && f.size() >= kMaxFailures) {
      std::erase_if(f, [&](const auto& e) { return now - e.second >= SignInThrottle::kMemory; });
      if (f.size() >= kMaxFailures)
        f.erase(std::min_element(f.begin(), f.end(), [](const auto& a, const auto& b) { return a.second < b.second; }));
    }
    f[key] = now;
  }

  std::mutex mu_;
  int inFlight_ = 0;  // of the shared turns
  int kept_ = 0;      // of those kept for trusted sources
  std::unordered_map<std::string, int> perNetwork_;
  Failures failedNetworks_, failedUsers_;
};
DirectoryTurns& Directory() {
  static auto* d = new DirectoryTurns();
  return *d;
}

// Asks the directory about credentials the local check refused (of user
// `named`). False when the directory was not asked (answered 503 at once):
// as many directory sign-ins as it takes are being asked already, or as
// many as the caller's network may hold (a source trusted for the name
// finds a turn kept for such sources first). The local check failed all the
// same, so the attempt counts as a failure (a busy directory lets no local
// guess go unthrottled), unless its source is trusted for the name (it
// signed in as it, or is the host's) and the name is no local account:
// then nothing was guessed, and the directory's user is not held back on
// its own way in. Right credentials (signed in, or refused for want of a
// group) end the attempt as a success. `counted`: the request's place in
// the limit, given up while the directory is asked.
bool AskDirectory(http::ResponseWriter& w, http::Request& r, SignInThrottle::Attempt& attempt, const std::string& named,
                  DirectoryOutcome& d, bool counted) {
  // A name no directory user can have: nothing to ask.
  if (attempt.Hopeless()) {
    d.kind = DirectoryOutcome::kNotSignedIn;
    return true;
  }
  const std::string network = SignInThrottle::NetworkOf(r.remoteIP);
  const DirectoryTurns::Turn taken = Directory().Take(network, attempt.Name(), attempt.Trusted());
  if (taken == DirectoryTurns::kNone) {
    if (!attempt.Trusted() || Gate().setup.basic->Holds(named)) attempt.Failed();
    w.Header().Set("Retry-After", "2");
    const std::string msg = "Too many directory sign-ins at once; try again later";
    const uint64_t count = CountRefusal(r);
    LogRefusal(logx::Warning, msg, count, r);
    RefusalPage(w, r, 503, msg, "", count);
    return false;
  }
  if (counted) Recount(false);
  struct Turn {
    DirectoryTurns::Turn taken;
    const std::string& network;
    const std::string& name;
    bool counted;
    bool failed = true;
    ~Turn() {
      Directory().Give(taken, network, name, failed);
      if (counted) Recount(true);
    }
  } turn{taken, network, attempt.Name(), counted};
  d = Gate().setup.directorySignIn(w, r);
  turn.failed = d.kind == DirectoryOutcome::kNotSignedIn;
  if (!turn.failed) attempt.Succeeded(true);
  return true;
}

// Starts the throttled attempt of a request that carries credentials;
// true when it was refused without a check (answered).
bool StartAttempt(std::optional<SignInThrottle::Attempt>& attempt, http::ResponseWriter& w, const http::Request& r,
              std::string user) {
  attempt.emplace(Throttle(), r.remoteIP, std::move(user));
  if (!attempt->Wait().count()) return false;
  Throttled(w, r, attempt->Wait());
  return true;
}

// Returns true when a password file was found missing.
bool BasicCheck(http::ResponseWriter& w, http::Request& r, const AuthHandler& handler,
                const VerifyAdminRoleFunc& verifyAdmin, Pass& p) {
  std::string named;
  std::optional<SignInThrottle::Attempt> attempt;
  const bool presented = BasicCredentials(r, named);
  if (presented && StartAttempt(attempt, w, r, named)) return false;
  std::string user;
  const CheckResult res =
      attempt && attempt->Hopeless() ? CheckResult::Refused : Gate().setup.basic->CheckAuth(r, user);
  if (res == CheckResult::FileMissing) return true;
  if (res == CheckResult::Authenticated) {
    if (attempt) attempt->Succeeded();
    logx::Debug.Printf("User (%s) is locally authenticated. LDAP authentication not requested.\n", user);
    Authorised(w, r, user, LocalAdmin(user), handler, verifyAdmin, true, p);
    return false;
  }
  if (r.method == "OPTIONS") {
    Anonymous(w, r, handler, verifyAdmin, true, p, attempt, true);
    return false;
  }
  // The directory is asked only about credentials (a request without any
  // is challenged at once).
  if (Gate().setup.directorySignIn && presented) {
    DirectoryOutcome d;
    if (!AskDirectory(w, r, *attempt, named, d, true)) return false;
    if (d.kind == DirectoryOutcome::kRefused) return false;
    if (d.kind == DirectoryOutcome::kSignedIn) {
      Authorised(w, r, d.user, d.admin, handler, verifyAdmin, true, p);
      return false;
    }
  }
  const std::chrono::milliseconds delay = attempt ? attempt->Failed() : std::chrono::milliseconds{};
  AuditRefusal(r, 401, CountRefusal(r));
  requireBasicAuth(*Gate().setup.basic, w, r);
  if (delay.count()) w.DelaySend(delay);
  return false;
}

bool DigestCheck(http::ResponseWriter& w, http::Request& r, const AuthHandler& handler,
                 const VerifyAdminRoleFunc& verifyAdmin, Pass& p) {
  std::string named;
  std::optional<SignInThrottle::Attempt> attempt;
  if (DigestCredentials(r, named) && StartAttempt(attempt, w, r, named)) return false;
  std::string user;
  const CheckResult res =
      attempt && attempt->Hopeless() ? CheckResult::Refused : Gate().setup.digest->CheckAuth(r, user);
  if (res == CheckResult::FileMissing) return true;
  if (res == CheckResult::Authenticated) {
    if (attempt) attempt->Succeeded();
    Authorised(w, r, user, LocalAdmin(user), handler, verifyAdmin, false, p);
    return false;
  }
  // A right answer to a nonce that is gone or already used at that count
  // is no guess: challenged again without a delay.
  const bool wrong = res == CheckResult::Refused;
  if (r.method == "OPTIONS") {
    Anonymous(w, r, handler, verifyAdmin, false, p, attempt, wrong);
    return false;
  }
  const std::chrono::milliseconds delay = attempt && wrong ? attempt->Failed() : std::chrono::milliseconds{};
  AuditRefusal(r, 401, CountRefusal(r));
  w.Header().Set("WWW-Authenticate", Gate().setup.digest->Challenge(!wrong));
  Challenge401(w);
  if (delay.count()) w.DelaySend(delay);
  return false;
}

void JWTRefusal(http::ResponseWriter& w, http::Request& r, int status, const std::string& msg) {
  const uint64_t count = CountRefusal(r);
  LogRefusal(logx::Error, msg, count, r);
  const std::string signin = netx::httpx::JoinURLAndURI(netx::httpx::ProtocolHostPort(r), {"Signin"});
  RefusalPage(w, r, status, msg,
              NewJWTErrorResponseBytes(status == 401 ? JWTErrorInvalidClientN : JWTErrorInvalidRequestN, msg, signin),
              count);
}

void JWTCheck(http::ResponseWriter& w, http::Request& r, const AuthHandler& handler,
              const VerifyAdminRoleFunc& verifyAdmin, Pass& p) {
  const auto values = r.header.Values("Authorization");
  if (values.empty()) return JWTRefusal(w, r, 401, "No bearer token provided with request");
  if (values.size() > 1 || values[0].empty()) return JWTRefusal(w, r, 400, "Error getting token from request");
  std::optional<SignInThrottle::Attempt> attempt;
  if (StartAttempt(attempt, w, r, "")) return;
  static const RE2 strip("[bB]earer|\\s");
  std::string token(values[0]);
  RE2::GlobalReplace(&token, strip, "");
  Claims claims;
  std::string desc;
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  switch (ParseToken(token, Gate().setup.jwtKey, now, claims, desc)) {
    case TokenFault::SignatureInvalid: {
      const auto delay = attempt->Failed();
      JWTRefusal(w, r, 401, fmt::Sprintf("Token signature invalid, err:%+v", desc));
      w.DelaySend(delay);
      return;
    }
    case TokenFault::Invalid:
      return JWTRefusal(w, r, 400, fmt::Sprintf("Error parsing token in request, err:%+v", desc));
    case TokenFault::None:
      break;
  }
  // A token is good only for a user who still has an account.
  if (!Gate().setup.userExists || !Gate().setup.userExists(claims.Username))
    return JWTRefusal(w, r, 401, "Token user has no account");
  attempt->Succeeded();
  Authorised(w, r, claims.Username, LocalAdmin(claims.Username), handler, verifyAdmin, false, p);
}

void PasswordFilesMissing(http::ResponseWriter& w, http::Request& r) {
  const std::string msg =
      "Password files are missing, returning unauthorized status. Recreating authentication files.";
  logx::Warning.Print(msg);
  netx::httpx::Page401HandlerFuncWithMessage(w, r, msg);
  if (Gate().setup.passwordFilesMissing) Gate().setup.passwordFilesMissing();
}

bool NamesPasswordFile(std::string_view what) {
  return what.find("htpasswd") != std::string_view::npos || what.find("htdigest") != std::string_view::npos ||
         what.find("htjwt") != std::string_view::npos;
}

}  // namespace

// ---------------------------------------------------------------------------
// Refusals of requests that did not authenticate

uint64_t CountRefusal(const http::Request& r) { return logx::CountRefusal(r.remoteIP); }

void LogRefusal(const logx::Logger& level, std::string_view msg, uint64_t count, const http::Request& r,
                std::source_location where) {
  if (count == 0 || !level.Enabled()) return;
  if (count == 1) return level.Print(logx::Fmt(msg, where));
  const std::string line = fmt::Sprintf("%s (%d refusals from %s since the last line)", msg, count, r.remoteIP);
  level.Print(logx::Fmt(line, where));
}

void RefusalPage(http::ResponseWriter& w, const http::Request& r, int status, std::string_view msg,
                 std::string_view asr, uint64_t count) {
  const std::string body = netx::httpx::FormatGenericMessage(status, msg, asr);
  if (!w.Header().Has("Content-Type")) w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  if (r.method == "HEAD") return;
  AuditRefusal(r, status, count);
  w.Write(body);
}

void Throttled(http::ResponseWriter& w, const http::Request& r, std::chrono::milliseconds wait) {
  const std::string msg = "Too many failed sign-ins from this address or for this user; try again later";
  const uint64_t count = CountRefusal(r);
  LogRefusal(logx::Warning, msg, count, r);
  RefusalPage(w, r, 429, msg, "", count);
  w.DelaySend(wait);
}

// ---------------------------------------------------------------------------
// The count of requests inside

void Pass::Announce() {
  if (announced) return;
  announced = true;
  logx::Info.Printf("Active threads increasing: %d", count);
}

namespace {

// The bound a request meets when `count` requests are inside with it:
// the whole limit for an administrator's, the limit less the reserve for
// any other. 0 = no limit.
unsigned BoundFor(bool admin) {
  if (!maxThreads) return 0;
  return admin ? *maxThreads : *maxThreads - AdministratorsReserve(*maxThreads);
}

// Answers 429 for a request that found `count` inside with it (itself
// included) past the bound of its kind.
void RefuseOverLimit(http::ResponseWriter& w, const http::Request& r, unsigned count, unsigned max, bool reserved) {
  const std::string url = logx::LoggableURI(r.requestURI, r.path);
  const std::string msg =
      reserved ? fmt::Sprintf("Rejecting call, threads: %d, maxThreads: %d (%d kept for administrators), url:%+v",
                              count, max, AdministratorsReserve(max), url)
               : fmt::Sprintf("Rejecting call, threads: %d, maxThreads: %d, url:%+v", count, max, url);
  const uint64_t refusals = CountRefusal(r);
  LogRefusal(logx::Error, msg, refusals, r);
  netx::httpx::AddHeaders(w, r, {});
  RefusalPage(w, r, 429, msg, "", refusals);
}

}  // namespace

unsigned AdministratorsReserve(unsigned maxThreads) {
  // At least one place whenever there is more than one.
  return maxThreads < 2 ? 0 : std::max(1u, maxThreads / 5);
}

int GateThreads() { return kDirectoryChecks + kTrustedDirectoryChecks + SignInThrottle::kMaxSleepers; }

// Counts the request in; true when it was refused (answered 429).
bool Enter(http::ResponseWriter& w, const http::Request& r, Pass& p, bool admin) {
  unsigned max = 0, bound = 0;
  bool refused = false;
  {
    std::lock_guard lock(threadsMutex);
    p.count = threads + 1;
    bound = BoundFor(admin);
    if (maxThreads && bound < p.count) {
      refused = true;
      max = *maxThreads;
    } else {
      ++threads;
      p.counted = true;
    }
  }
  if (!refused) return false;
  // Decided under the lock; answered outside it, so that a slow client
  // never holds up the other requests.
  RefuseOverLimit(w, r, p.count, max, bound < max);
  return true;
}

bool Full(http::ResponseWriter& w, const http::Request& r, bool admin) {
  unsigned count = 0, max = 0, bound = 0;
  {
    std::lock_guard lock(threadsMutex);
    count = threads + 1;
    bound = BoundFor(admin);
    if (!maxThreads || count <= bound) return false;
    max = *maxThreads;
  }
  RefuseOverLimit(w, r, count, max, bound < max);
  return true;
}

// Counts the request out. Nothing is logged: the line of the next request
// in tells the count, and a request writes one log line of its own.
void Leave(const Pass& p) {
  if (!p.counted) return;
  std::lock_guard lock(threadsMutex);
  if (threads) --threads;
}

void Recount(bool in) {
  std::lock_guard lock(threadsMutex);
  if (in) ++threads;
  else if (threads) --threads;
}

void SetDirectorySignIn(DirectorySignInFunc f) { Gate().setup.directorySignIn = std::move(f); }
void SetAdminCheck(VerifyAdminRoleFunc f) { Gate().setup.adminCheck = std::move(f); }
void SetPasswordFilesMissingHandler(std::function<void()> f) { Gate().setup.passwordFilesMissing = std::move(f); }
void SetRequestHooks(RequestHooks h) { requestHooks() = std::move(h); }
void SetJWTKeyBase64(std::string key) { Gate().setup.jwtKeyBase64 = std::move(key); }
void SetHostIPsFunc(std::function<std::vector<std::string>()> f) { Gate().setup.hostIPs = std::move(f); }
int AuthenticationType() { return Gate().setup.type.load(std::memory_order_relaxed); }

const std::string& JWTKey() { return Gate().setup.jwtKey; }
const JWTPasswordFunc& JWTPasswordVerification() { return Gate().setup.jwtPasswordVerification; }

void SetUserExists(UserExistsFunc f) { Gate().setup.userExists = std::move(f); }

Error DoInit(std::shared_ptr<BasicAuth> basic, std::shared_ptr<DigestAuth> digest, int type,
             const std::string& clientFilter, std::optional<unsigned> maxThreadsIn,
             JWTPasswordFunc jwtPasswordVerification) {
  if (Gate().setup.basic && Gate().setup.digest) {
    logx::Error.Print("Only one authentication type can be active at a time.");
    return {};
  }
  Gate().setup.basic = std::move(basic);
  Gate().setup.digest = std::move(digest);
  Gate().setup.type.store(type);
  SetClientFilter(clientFilter);
  // The host's own addresses take no turn of a user name.
  Throttle().SetHostAddresses([] { return Gate().setup.hostIPs ? Gate().setup.hostIPs() : InterfaceIPs(); });
  // Nor does a directory sign-in stand for a local account.
  Throttle().SetLocalAccounts([](std::string_view user) { return Gate().setup.basic->Holds(user); });
  if (maxThreadsIn) SetMaxThreads(*maxThreadsIn);
  Gate().setup.jwtPasswordVerification = std::move(jwtPasswordVerification);
  // Never an empty key: tokens are neither signed nor accepted without one.
  Error keyErr;
  if (Gate().setup.jwtKeyBase64.empty()) keyErr = Error("no signing key is set");
  else if (!Base64Decode(Gate().setup.jwtKeyBase64, Gate().setup.jwtKey, false)) keyErr = Error("illegal base64 data");
  else if (Gate().setup.jwtKey.size() < kMinJWTKeyBytes) keyErr = Error("signing key shorter than 32 bytes");
  if (keyErr) {
    logx::Error.Printf("Error creating jwtKey, error:%+v", keyErr);
    Gate().setup.jwtKey.clear();
  }
  RegisterRoutes();
  return keyErr;
}

void ResetForTest() {
  Gate().setup.basic.reset();
  Gate().setup.digest.reset();
  Gate().setup.type.store(AuthenticationTypeBasic);
  Gate().setup.jwtKey.clear();
  Gate().setup.directorySignIn = nullptr;
  Gate().setup.adminCheck = nullptr;
  Gate().setup.passwordFilesMissing = nullptr;
  Gate().setup.userExists = nullptr;
  Throttle().Reset();
  Throttle().SetHostAddresses(nullptr);
  Throttle().SetLocalAccounts(nullptr);
  Throttle().SetDirectoryDomain(nullptr);
  Directory().Reset();
  logx::ResetRefusalsForTest();
  {
    std::lock_guard lock(threadsMutex);
    threads = 0;
    maxThreads.reset();
  }
  ReplaceFilter(nullptr);
}

// ---------------------------------------------------------------------------
// The request limit

bool ActiveThreadsIncreasing(http::ResponseWriter& w, const http::Request& r) {
  Pass p;
  if (Enter(w, r, p, false)) {
    Recount(true);  // the caller counts it out
    return true;
  }
  p.Announce();
  return false;
}

void ActiveThreadsDecreasing() { Recount(false); }

void SetMaxThreads(unsigned& m) {
  if (m == 0) m = 1;
  std::lock_guard lock(threadsMutex);
  maxThreads = m;
}
void SetMaxThreads(unsigned&& m) {
  unsigned v = m;
  SetMaxThreads(v);
}

std::optional<unsigned> MaxThreads() {
  std::lock_guard lock(threadsMutex);
  return maxThreads;
}

unsigned ActiveThreads() {
  std::lock_guard lock(threadsMutex);
  return threads;
}

// ---------------------------------------------------------------------------
// The client filter

Error SetClientFilter(const std::string& pattern) {
  if (pattern.empty()) {
    ReplaceFilter(nullptr);
    return {};
  }
  // The operator's pattern, then the addresses that are always let in, each
  // escaped and anchored.
  std::string expr = pattern + "|^" + RE2::QuoteMeta("127.0.0.1") + "$";
  for (const std::string& ip : Gate().setup.hostIPs ? Gate().setup.hostIPs() : InterfaceIPs())
    expr += "|^" + RE2::QuoteMeta(ip) + "$";
  auto f = std::make_shared<Filter>();
  f->pattern = pattern;
  f->re = std::make_unique<RE2>(expr, RE2::Quiet);
  if (!f->re->ok()) {
    Error err(f->re->error());
    logx::Error.Printf("clientFilter regexp was invalid, error:%+v", err);
    return err;
  }
  logx::Debug.Printf("clientFilter regexp: %+v", expr);
  ReplaceFilter(std::move(f));
  return {};
}

std::optional<std::string> ClientFilter() {
  auto f = CurrentFilter();
  if (!f) return std::nullopt;
  return f->pattern;
}

bool FilterClient(http::ResponseWriter& w, const http::Request& r) {
  auto f = CurrentFilter();
  if (!f || FilterPasses(*f, r.remoteIP)) return false;
  const uint64_t count = CountRefusal(r);
  if (count && logx::Debug.Enabled())
    logx::Debug.Printf("RemoteAddr:%+v filtered by clientFilter:%+v, clientRegexp:%+v", r.remoteAddr, f->pattern,
                       f->re->pattern());
  const std::string msg =
      fmt::Sprintf("ClientFilter is preventing access. Client %+v does not meet host filter: %+v", r.remoteAddr,
                   f->pattern);
  LogRefusal(logx::Warning, msg, count, r);
  RefusalPage(w, r, 403, msg, "", count);
  return true;
}

Error SetClientFilterViaAPI(http::ResponseWriter& w, const http::Request& r, const std::string& pattern) {
  (void)w;
  std::lock_guard change(Gate().filterChangeMutex);
  auto previous = CurrentFilter();
  if (Error err = SetClientFilter(pattern)) {
    ReplaceFilter(previous);
    return err;
  }
  auto now = CurrentFilter();
  if (now && !FilterPasses(*now, r.remoteIP)) {
    ReplaceFilter(previous);
    const std::string msg = "ClientFilter not changed as this host would be filtered";
    logx::Debug.Print(msg);
    return Error(msg);
  }
  return {};
}

// ---------------------------------------------------------------------------
// The gate

bool handlerCommon(http::ResponseWriter& w, http::Request& r) {
  if (ActiveThreadsIncreasing(w, r)) return true;
  return CommonSteps(w, r);
}

void requireBasicAuth(const BasicAuth& basic, http::ResponseWriter& w, const http::Request& r) {
  if (r.header.Get("X-Requested-With") != "XMLHttpRequest")
    w.Header().Set("WWW-Authenticate", "Basic realm=\"" + basic.Realm() + "\"");
  Challenge401(w);
}

http::Handler Wrap(AuthHandler handler, VerifyAdminRoleFunc verifyAdmin) {
  const int type = AuthenticationType();
  if (type != AuthenticationTypeBasic && type != AuthenticationTypeDigest && type != AuthenticationTypeJWT) {
    logx::Error.Print("Invalid useAuthenticationType.");
    return nullptr;
  }
  return netx::httpx::GatedHandler{[type, handler = std::move(handler), verifyAdmin = std::move(verifyAdmin)](
                                        http::ResponseWriter& w, http::Request& r) {
    bool missing = false;
    bool outOfMemory = false;
    std::string failure;
    Pass p;
    try {
      // The header gate decided who sends the request: an administrator's
      // may take the reserve.
      const netx::httpx::Admission& decided = netx::httpx::AdmissionOf(r);
      if (!Enter(w, r, p, decided.passed && decided.admin.value_or(false)) && !CommonSteps(w, r)) {
        if (const netx::httpx::Admission& call = netx::httpx::AdmissionOf(r); call.passed)
          Authorised(w, r, call.user, call.admin, handler, verifyAdmin,
                     type == AuthenticationTypeBasic, p);
        else if (type == AuthenticationTypeBasic) missing = BasicCheck(w, r, handler, verifyAdmin, p);
        else if (type == AuthenticationTypeDigest) missing = DigestCheck(w, r, handler, verifyAdmin, p);
        else JWTCheck(w, r, handler, verifyAdmin, p);
      }
    } catch (const std::bad_alloc&) {
      outOfMemory = true;
    } catch (const std::exception& e) {
      failure = e.what();
      if (failure.empty()) failure = "unknown failure";
    } catch (...) {
      failure = "unknown failure";
    }
    Leave(p);
    if (outOfMemory) return netx::httpx::PageOutOfMemory(w, r, "handler");
    if (!failure.empty() && failure.find("No such file") != std::string::npos && NamesPasswordFile(failure))
      missing = true;
    if (!failure.empty()) {
      // What the handler began is dropped; the CORS origin stays.
      w = http::ResponseWriter();
      if (std::string_view origin = r.header.Get("Origin"); !origin.empty())
        w.Header().Set("Access-Control-Allow-Origin", origin);
    }
    if (missing) return PasswordFilesMissing(w, r);
    if (!failure.empty()) {
      const std::string msg = fmt::Sprintf("Error recovering from panic, error:%+v", failure);
      logx::Error.Print(msg);
      netx::httpx::Page500HandlerFuncWithMessage(w, r, msg);
      logx::Error.Printf("Panic: %s\nStack:%s ", failure, http::CurrentStack());
    }
  }};
}

// ---------------------------------------------------------------------------
// The header gate

namespace {

// Answers a throttled attempt in the header phase: at once, with the time
// to wait in Retry-After (no body has been read, nothing is held).
bool ThrottledNow(http::ResponseWriter& w, const http::Request& r, std::chrono::milliseconds wait) {
  w.Header().Set("Retry-After", std::to_string((wait.count() + 999) / 1000));
  const std::string msg = "Too many failed sign-ins from this address or for this user; try again later";
  const uint64_t count = CountRefusal(r);
  LogRefusal(logx::Warning, msg, count, r);
  RefusalPage(w, r, 429, msg, "", count);
  return true;
}

// Signs the request in for `user` with the role decided; refuses (true,
// answered 403) a change by a user who may not make one, before any of its
// body is read.
bool Passed(http::ResponseWriter& w, http::Request& r, const std::string& user, std::optional<bool> admin,
            bool withURL) {
  netx::httpx::Admission& call = netx::httpx::AdmissionOf(r);
  call.passed = true;
  call.user = user;
  call.admin = admin;
  if (admin == false && !ReadOnlyMethod(r.method)) {
    RejectChange(w, r, user, withURL);
    return true;
  }
  r.signedIn = true;
  return false;
}

// A failed sign-in refused from the head: the answer waits for the failure
// delay, no body is read.
void FailedNow(http::ResponseWriter& w, const http::Request& r, SignInThrottle::Attempt& attempt) {
  const std::chrono::milliseconds delay = attempt.Failed();
  AuditRefusal(r, 401, CountRefusal(r));
  if (delay.count()) w.DelaySend(delay);
}

bool BasicHeader(http::ResponseWriter& w, http::Request& r) {
  std::string named;
  if (!BasicCredentials(r, named)) {
    if (r.method == "OPTIONS") return false;  // documentation, by the route
    AuditRefusal(r, 401, CountRefusal(r));
    requireBasicAuth(*Gate().setup.basic, w, r);
    return true;
  }
  SignInThrottle::Attempt attempt(Throttle(), r.remoteIP, named);
  if (attempt.Wait().count()) return ThrottledNow(w, r, attempt.Wait());
  std::string user;
  // A name no account can have is no check: a failed guess all the same.
  const CheckResult res = attempt.Hopeless() ? CheckResult::Refused : Gate().setup.basic->CheckAuth(r, user);
  if (res == CheckResult::Authenticated) {
    attempt.Succeeded();
    return Passed(w, r, user, LocalAdmin(user), true);
  }
  // A password file missing, or documentation for wrong credentials: the
  // route answers, reading at most the small body of a request nobody
  // signed in for.
  if (res == CheckResult::FileMissing || r.method == "OPTIONS") return false;
  if (Gate().setup.directorySignIn) {
    DirectoryOutcome d;
    if (!AskDirectory(w, r, attempt, named, d, false)) return true;
    if (d.kind == DirectoryOutcome::kRefused) return true;
    if (d.kind == DirectoryOutcome::kSignedIn) return Passed(w, r, d.user, d.admin, true);
  }
  requireBasicAuth(*Gate().setup.basic, w, r);
  FailedNow(w, r, attempt);
  return true;
}

bool DigestHeader(http::ResponseWriter& w, http::Request& r) {
  std::string named;
  const bool presented = DigestCredentials(r, named);
  std::optional<SignInThrottle::Attempt> attempt;
  if (presented) {
    attempt.emplace(Throttle(), r.remoteIP, named);
    if (attempt->Wait().count()) return ThrottledNow(w, r, attempt->Wait());
    std::string user;
    const CheckResult res =
        attempt->Hopeless() ? CheckResult::Refused : Gate().setup.digest->CheckAuth(r, user);
    if (res == CheckResult::Authenticated) {
      attempt->Succeeded();
      return Passed(w, r, user, LocalAdmin(user), false);
    }
    if (res == CheckResult::FileMissing || r.method == "OPTIONS") return false;  // the route answers
    if (res == CheckResult::Refused) {
      w.Header().Set("WWW-Authenticate", Gate().setup.digest->Challenge(false));
      Challenge401(w);
      FailedNow(w, r, *attempt);
      return true;
    }
  }
  if (r.method == "OPTIONS") return false;
  AuditRefusal(r, 401, CountRefusal(r));
  w.Header().Set("WWW-Authenticate", Gate().setup.digest->Challenge(presented));
  Challenge401(w);
  return true;
}

bool JWTHeader(http::ResponseWriter& w, http::Request& r) {
  const auto values = r.header.Values("Authorization");
  if (values.empty()) {
    JWTRefusal(w, r, 401, "No bearer token provided with request");
    return true;
  }
  if (values.size() > 1 || values[0].empty()) {
    JWTRefusal(w, r, 400, "Error getting token from request");
    return true;
  }
  SignInThrottle::Attempt attempt(Throttle(), r.remoteIP, "");
  if (attempt.Wait().count()) return ThrottledNow(w, r, attempt.Wait());
  static const RE2 strip("[bB]earer|\\s");
  std::string token(values[0]);
  RE2::GlobalReplace(&token, strip, "");
  Claims claims;
  std::string desc;
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  switch (ParseToken(token, Gate().setup.jwtKey, now, claims, desc)) {
    case TokenFault::SignatureInvalid: {
      // A failed sign-in: refused after the delay.
      const auto delay = attempt.Failed();
      JWTRefusal(w, r, 401, fmt::Sprintf("Token signature invalid, err:%+v", desc));
      w.DelaySend(delay);
      return true;
    }
    case TokenFault::Invalid:
      JWTRefusal(w, r, 400, fmt::Sprintf("Error parsing token in request, err:%+v", desc));
      return true;
    case TokenFault::None:
      break;
  }
  if (!Gate().setup.userExists || !Gate().setup.userExists(claims.Username)) {
    JWTRefusal(w, r, 401, "Token user has no account");
    return true;
  }
  attempt.Succeeded();
  return Passed(w, r, claims.Username, LocalAdmin(claims.Username), false);
}

// At most this much of a body is read for a request nobody signed in for
// (a sign-in, documentation, a refusal the route writes) and for a method
// that takes no body.
constexpr uint64_t kUncheckedBodyBytes = 64 << 10;

bool Bodyless(std::string_view m) { return ReadOnlyMethod(m) || m == "DELETE"; }

// The body limit of a request the gate let through.
uint64_t BodyLimit(const http::Request& r) {
  if (!r.signedIn || Bodyless(r.method)) return kUncheckedBodyBytes;
  if (!netx::httpx::MultipartForm(r)) return netx::httpx::kJSONBodyBytes;
  // A form sent where no upload is taken is read, if at all, as a JSON body.
  const uint64_t upload = netx::httpx::UploadLimit(r);
  return upload ? upload : netx::httpx::kJSONBodyBytes;
}

}  // namespace

bool HeaderGate(http::ResponseWriter& w, http::Request& r) {
  // What the gate decides is kept here for the handler.
  netx::httpx::Admission& call = netx::httpx::AdmissionOf(r);
  call = netx::httpx::Admission();
  if (!Gate().setup.basic || !Gate().setup.digest) return false;
  if (!netx::httpx::RouteGated(r.path)) {
    r.bodyLimit = kUncheckedBodyBytes;
    return false;
  }
  // The limit is tested, not counted: the route counts the request. A
  // request waiting for the directory or for another check of its source
  // holds no place in the limit.
  bool refused = Full(w, r, true);
  if (!refused) {
    if (std::string_view origin = r.header.Get("Origin"); !origin.empty())
      w.Header().Set("Access-Control-Allow-Origin", origin);
    refused = FilterClient(w, r);
  }
  try {
    if (!refused) {
      const int type = AuthenticationType();
      if (type == AuthenticationTypeBasic) refused = BasicHeader(w, r);
      else if (type == AuthenticationTypeDigest) refused = DigestHeader(w, r);
      else if (type == AuthenticationTypeJWT) refused = JWTHeader(w, r);
    }
  } catch (...) {
    // Whatever failed is the route's to answer, with the small body of a
    // request nobody signed in for.
    w = http::ResponseWriter();
    call = netx::httpx::Admission();
    r.signedIn = false;
    refused = false;
  }
  // Only an administrator's request reaches the reserve.
  if (!refused && call.passed && !call.admin.value_or(false)) refused = Full(w, r, false);
  if (!refused) r.bodyLimit = BodyLimit(r);
  return refused;
}

}  // namespace veltrane::auth
