#include "libs/auth/gate.h"

#include <re2/re2.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>

#include "global/devicetype.h"
#include "global/paths.h"
#include "libs/auth/encoding.h"
#include "libs/auth/jwt.h"
#include "libs/auth/signin.h"
#include "libs/logx/log.h"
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
  DirectorySignInFunc directorySignIn;
  std::function<void()> passwordFilesMissing;
  std::function<std::vector<std::string>()> hostIPs;
};
Setup setup;

// The request limit.
std::mutex threadsMutex;
unsigned threads = 0;
std::optional<unsigned> maxThreads;

// The client filter: pattern and expression replaced together.
struct Filter {
  std::string pattern;
  std::unique_ptr<RE2> re;
};
std::mutex filterMutex;
std::shared_ptr<const Filter> filter;
std::mutex filterChangeMutex;  // SetClientFilterViaAPI's set, test and restore

std::shared_ptr<const Filter> CurrentFilter() {
  std::lock_guard lock(filterMutex);
  return filter;
}

void ReplaceFilter(std::shared_ptr<const Filter> f) {
  std::lock_guard lock(filterMutex);
  filter.swap(f);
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
  std::string out = "{Method:" + r.method + " URL:" + r.requestURI + " Header:map[";
  bool first = true;
  for (const auto& [k, v] : r.header.Fields()) {
    if (!first) out.push_back(' ');
    first = false;
    out.append(k).append(":[");
    if (!http::CanonicalHeaderKey(k).starts_with("Authorization")) out.append(v);
    out.push_back(']');
  }
  out.append("] Host:").append(r.host).append(" RemoteAddr:").append(r.remoteAddr).append(" RequestURI:");
  out.append(r.requestURI).push_back('}');
  return out;
}

bool ReadOnlyMethod(std::string_view m) { return m == "GET" || m == "HEAD" || m == "OPTIONS"; }

// An OPTIONS request that passed without credentials gets documentation
// only: the usage text when asked for it, the schema otherwise, never the
// data of an instance.
void DocumentationOnly(http::Request& r) {
  std::string_view doc = r.header.Get("Documentation");
  if (doc != "Info" && doc != "Schema") r.header.Set("Documentation", "Schema");
}

// The role rule and the handler. `basicURL` adds the path to the refusal.
void Authorised(http::ResponseWriter& w, http::Request& r, const std::string& user, const AuthHandler& handler,
                const VerifyAdminRoleFunc& verifyAdmin, bool withURL) {
  if (!verifyAdmin(user) && !ReadOnlyMethod(r.method)) {
    std::string msg = withURL ? fmt::Sprintf("User %s rejected, method:%+v, url:%+v", user, r.method, r.path)
                              : fmt::Sprintf("User %s rejected, method:%+v", user, r.method);
    logx::Error.Print(msg);
    netx::httpx::Page403HandlerFuncWithMessage(w, r, msg);
    return;
  }
  AuthRequest ar{r, user};
  handler(w, ar);
}

void Challenge401(http::ResponseWriter& w) {
  w.Header().Set("Content-Type", "text/plain");
  w.WriteHeader(401);
  w.Write("401 Unauthorized\n");
}

// Returns true when a password file was found missing.
bool BasicCheck(http::ResponseWriter& w, http::Request& r, const AuthHandler& handler,
                const VerifyAdminRoleFunc& verifyAdmin) {
  std::string user;
  const CheckResult res = setup.basic->CheckAuth(r, user);
  if (res == CheckResult::FileMissing) return true;
  if (res == CheckResult::Authenticated || r.method == "OPTIONS") {
    if (res != CheckResult::Authenticated) DocumentationOnly(r);
    logx::Debug.Printf("User (%s) is locally authenticated. LDAP authentication not requested.\n", user);
    Authorised(w, r, user, handler, verifyAdmin, true);
    return false;
  }
  if (setup.directorySignIn && setup.directorySignIn(w, r, handler)) return false;
  netx::httpx::AuditEntry(r, false, 401);
  requireBasicAuth(*setup.basic, w, r);
  return false;
}

bool DigestCheck(http::ResponseWriter& w, http::Request& r, const AuthHandler& handler,
                 const VerifyAdminRoleFunc& verifyAdmin) {
  std::string user;
  const CheckResult res = setup.digest->CheckAuth(r, user);
  if (res == CheckResult::FileMissing) return true;
  if (res == CheckResult::Authenticated || r.method == "OPTIONS") {
    if (res != CheckResult::Authenticated) DocumentationOnly(r);
    Authorised(w, r, user, handler, verifyAdmin, false);
    return false;
  }
  netx::httpx::AuditEntry(r, false, 401);
  w.Header().Set("WWW-Authenticate", setup.digest->Challenge());
  Challenge401(w);
  return false;
}

void JWTRefusal(http::ResponseWriter& w, http::Request& r, int status, const std::string& msg) {
  logx::Error.Print(msg);
  const std::string signin = netx::httpx::JoinURLAndURI(netx::httpx::ProtocolHostPort(r), {"Signin"});
  if (status == 401) {
    netx::httpx::Page401HandlerFuncWithMessage(w, r, msg,
                                               NewJWTErrorResponseBytes(JWTErrorInvalidClientN, msg, signin));
  } else {
    netx::httpx::Page400HandlerFuncWithMessage(w, r, msg,
                                               NewJWTErrorResponseBytes(JWTErrorInvalidRequestN, msg, signin));
  }
}

void JWTCheck(http::ResponseWriter& w, http::Request& r, const AuthHandler& handler,
              const VerifyAdminRoleFunc& verifyAdmin) {
  const auto values = r.header.Values("Authorization");
  if (values.empty()) return JWTRefusal(w, r, 401, "No bearer token provided with request");
  if (values.size() > 1 || values[0].empty()) return JWTRefusal(w, r, 400, "Error getting token from request");
  static const RE2 strip("[bB]earer|\\s");
  std::string token(values[0]);
  RE2::GlobalReplace(&token, strip, "");
  Claims claims;
  std::string desc;
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  switch (ParseToken(token, setup.jwtKey, now, claims, desc)) {
    case TokenFault::SignatureInvalid:
      return JWTRefusal(w, r, 401, fmt::Sprintf("Token signature invalid, err:%+v", desc));
    case TokenFault::Invalid:
      return JWTRefusal(w, r, 400, fmt::Sprintf("Error parsing token in request, err:%+v", desc));
    case TokenFault::None:
      break;
  }
  Authorised(w, r, claims.Username, handler, verifyAdmin, false);
}

void PasswordFilesMissing(http::ResponseWriter& w, http::Request& r) {
  const std::string msg =
      "Password files are missing, returning unauthorized status. Recreating authentication files.";
  logx::Warning.Print(msg);
  netx::httpx::Page401HandlerFuncWithMessage(w, r, msg);
  if (setup.passwordFilesMissing) setup.passwordFilesMissing();
}

bool NamesPasswordFile(std::string_view what) {
  return what.find("htpasswd") != std::string_view::npos || what.find("htdigest") != std::string_view::npos ||
         what.find("htjwt") != std::string_view::npos;
}

}  // namespace

void SetDirectorySignIn(DirectorySignInFunc f) { setup.directorySignIn = std::move(f); }
void SetPasswordFilesMissingHandler(std::function<void()> f) { setup.passwordFilesMissing = std::move(f); }
void SetJWTKeyBase64(std::string key) { setup.jwtKeyBase64 = std::move(key); }
void SetHostIPsFunc(std::function<std::vector<std::string>()> f) { setup.hostIPs = std::move(f); }
int AuthenticationType() { return setup.type.load(std::memory_order_relaxed); }

const std::string& JWTKey() { return setup.jwtKey; }
const JWTPasswordFunc& JWTPasswordVerification() { return setup.jwtPasswordVerification; }

void DoInit(std::shared_ptr<BasicAuth> basic, std::shared_ptr<DigestAuth> digest, int type,
            const std::string& clientFilter, std::optional<unsigned> maxThreadsIn,
            JWTPasswordFunc jwtPasswordVerification) {
  if (setup.basic && setup.digest) {
    logx::Error.Print("Only one authentication type can be active at a time.");
    return;
  }
  setup.basic = std::move(basic);
  setup.digest = std::move(digest);
  setup.type.store(type);
  SetClientFilter(clientFilter);
  if (maxThreadsIn) SetMaxThreads(*maxThreadsIn);
  setup.jwtPasswordVerification = std::move(jwtPasswordVerification);
  if (!Base64Decode(setup.jwtKeyBase64, setup.jwtKey, false)) {
    logx::Error.Printf("Error creating jwtKey, error:%+v", "illegal base64 data");
    setup.jwtKey.clear();
  }
  RegisterRoutes();
}

void ResetForTest() {
  setup.basic.reset();
  setup.digest.reset();
  setup.type.store(AuthenticationTypeBasic);
  setup.jwtKey.clear();
  setup.directorySignIn = nullptr;
  setup.passwordFilesMissing = nullptr;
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
  unsigned count = 0, max = 0;
  bool refused = false;
  {
    std::lock_guard lock(threadsMutex);
    count = ++threads;
    if (maxThreads && *maxThreads < count) {
      refused = true;
      max = *maxThreads;
    }
  }
  if (!refused) {
    logx::Info.Printf("Active threads increasing: %d", count);
    return false;
  }
  // Decided under the lock; answered outside it, so that a slow client
  // never holds up the other requests.
  const std::string msg =
      fmt::Sprintf("Rejecting call, threads: %d, maxThreads: %d, url:%+v", count, max, r.requestURI);
  logx::Error.Print(msg);
  netx::httpx::AddHeaders(w, r, {});
  netx::httpx::Page429HandlerFuncWithMessage(w, r, msg);
  return true;
}

void ActiveThreadsDecreasing() {
  unsigned count;
  {
    std::lock_guard lock(threadsMutex);
    if (threads) --threads;
    count = threads;
  }
  logx::Info.Printf("Active threads decreasing: %d", count);
}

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
  for (const std::string& ip : setup.hostIPs ? setup.hostIPs() : InterfaceIPs())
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
  logx::Debug.Printf("RemoteAddr:%+v filtered by clientFilter:%+v, clientRegexp:%+v", r.remoteAddr, f->pattern,
                     f->re->pattern());
  const std::string msg =
      fmt::Sprintf("ClientFilter is preventing access. Client %+v does not meet host filter: %+v", r.remoteAddr,
                   f->pattern);
  logx::Warning.Print(msg);
  netx::httpx::Page403HandlerFuncWithMessage(w, r, msg);
  return true;
}

Error SetClientFilterViaAPI(http::ResponseWriter& w, const http::Request& r, const std::string& pattern) {
  (void)w;
  std::lock_guard change(filterChangeMutex);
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
  if (logx::Debug.Enabled()) logx::Debug.Printf("HTTP Request:%+v", RequestText(r));
  const auto dt = global::DeviceType;
  netx::httpx::Init(dt == 12 || dt == 13);
  if (dt == 9 || dt == 11) logx::Debug.Printf("OkToExposeClock returned: %t", true);
  if (std::string_view origin = r.header.Get("Origin"); !origin.empty())
    w.Header().Set("Access-Control-Allow-Origin", origin);
  global::UpdateLastRequestFile();
  return FilterClient(w, r);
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
  return [type, handler = std::move(handler), verifyAdmin = std::move(verifyAdmin)](http::ResponseWriter& w,
                                                                                     http::Request& r) {
    bool missing = false;
    std::string failure;
    try {
      if (!handlerCommon(w, r)) {
        if (type == AuthenticationTypeBasic) missing = BasicCheck(w, r, handler, verifyAdmin);
        else if (type == AuthenticationTypeDigest) missing = DigestCheck(w, r, handler, verifyAdmin);
        else JWTCheck(w, r, handler, verifyAdmin);
      }
    } catch (const std::exception& e) {
      failure = e.what();
      if (failure.empty()) failure = "unknown failure";
    } catch (...) {
      failure = "unknown failure";
    }
    ActiveThreadsDecreasing();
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
  };
}

}  // namespace veltrane::auth
