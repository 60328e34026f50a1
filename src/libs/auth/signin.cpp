/*
 * Exchanges a user name and password for a signed bearer token. jwtSignInHandler turns away
 * foreign paths, takes the request through the limit and the client filter, and hands it to Serve.
 * Serve answers HEAD, OPTIONS and unsuitable requests itself; for the rest it reads the
 * credentials, asks the throttle for leave, verifies the password and signs the token. The
 * throttle is shared by all requests, so each attempt must report its outcome through Succeeded or
 * Failed.
 */
#include "libs/auth/signin.h"

#include <chrono>

#include "libs/auth/gate.h"
#include "libs/auth/jwt.h"
#include "libs/auth/refusal.h"
#include "libs/auth/throttle.h"
#include "libs/logx/log.h"
#include "libs/netx/httpx/route.h"
#include "libs/netx/httpx/uri.h"
#include "libs/netx/httpx/writer.h"
#include "libs/schema/options.h"
#include "libs/schema/usage.h"
#include "platform/text/text.h"

namespace veltrane::auth {

namespace {

constexpr std::string_view kSigninURI = "/Signin/";

// The first value of `name`, or "".
std::string First(const std::map<std::string, std::vector<std::string>>& q, const std::string& name) {
  auto it = q.find(name);
  return it == q.end() || it->second.empty() ? std::string() : it->second.front();
}

// Serve relies on a true result implying POST.
bool FormPost(const http::Request& r) {
  std::string_view ct = r.header.Get("Content-Type");
  return r.method == "POST" && http::MediaTypeIs(ct, "application/x-www-form-urlencoded");
}

// The route answers only its own path; deeper paths are not its own.
bool OwnPath(const http::Request& r) { return r.path == kSigninURI || r.path == "/signin/"; }

void NotFound(http::ResponseWriter& w) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(404);
  w.Write("404 page not found\n");
}

// A POST whose body is not the sign-in form: what the form is, and what
// came instead.
void WrongBody(http::ResponseWriter& w, http::Request& r) {
  // The header is the client's text and goes into both the log and the answer, so only a short
  // leading part is shown, quoted.
  constexpr std::size_t kShown = 64;
  const std::string_view type = r.header.Get("Content-Type");
  const std::string came = type.empty() ? std::string("no Content-Type")
                                        : fmt::Sprintf("Content-Type %q", type.substr(0, text::CutPoint(type, kShown)));
  const std::string msg = fmt::Sprintf(
      "A POST to %s takes an application/x-www-form-urlencoded body of grant_type=password, username and "
      "password; this request has %s",
      kSigninURI, came);
  logx::Debug.Print(msg);
  const std::string signin = netx::httpx::JoinURLAndURI(netx::httpx::ProtocolHostPort(r), {"Signin"});
  netx::httpx::Page400HandlerFuncWithMessage(w, r, msg,
                                             NewJWTErrorResponseBytes(JWTErrorInvalidRequestN, msg, signin));
}

void Serve(http::ResponseWriter& w, http::Request& r, Pass& p) {
  auto doc = NewSignin();
  const std::vector<std::string> allowed = doc->HTTPInformationSchema->AllowedMethods();
  netx::httpx::AddHeaders(w, r, allowed);
  // GET and POST are announced only after the throttle has let them through, so throttled attempts
  // do not log that line.
  if (r.method != "GET" && r.method != "POST") p.Announce();
  if (r.method == "HEAD") return netx::httpx::Page200HandlerFuncWithBody(w, r, std::nullopt);
  if (r.method == "OPTIONS") {
    auto [body, err] = schema::OptionsFormat(
        r, doc.get(), doc->HTTPInformationSchema->MethodsAndResponseCodes("", kSigninURI, "single"));
    if (err) return netx::httpx::Page500HandlerFuncWithMessage(w, r, err.Message());
    return netx::httpx::Page200HandlerFuncWithBody(w, r, std::string_view(body));
  }
  const bool form = FormPost(r);
  if (r.method == "POST" && !form) return WrongBody(w, r);
  // A POST without the form has already been answered with 400, so this catches other methods,
  // such as PUT or DELETE.
  if (r.method != "GET" && !form) {
    const std::string msg = fmt::Sprintf("%s called with unsupported method: %s", kSigninURI, r.method);
    logx::Debug.Print(msg);
    return netx::httpx::Page405HandlerFuncWithMessage(w, r, msg, {}, allowed);
  }
  std::map<std::string, std::vector<std::string>> form_;
  if (form) {
    std::string body;
    if (Error err = r.body.ReadAll(body)) return netx::httpx::Page400HandlerFuncWithMessage(w, r);
    form_ = http::ParseQuery(body);
    // First gives "" for a missing grant_type, so leaving it out is refused too.
    if (First(form_, "grant_type") != "password") {
      const std::string msg = "The grant type must be password";
      const std::string signin = netx::httpx::JoinURLAndURI(netx::httpx::ProtocolHostPort(r), {"Signin"});
      return netx::httpx::Page400HandlerFuncWithMessage(
          w, r, msg, NewJWTErrorResponseBytes(JWTErrorUnsupportedGrantType, msg, signin));
    }
  }
  // Credentials come from one place only: a form POST ignores its query.
  const auto& params = form ? form_ : r.Query();
  const std::string user = First(params, "username");
  const std::string password = First(params, "password");
  // The constructor claims the source's single running check and may block for a while if another
  // is under way. The destructor releases it on every return, so the object must live until the
  // password has been verified.
  SignInThrottle::Attempt attempt(Throttle(), r.remoteIP, user);
  // A wait other than zero means no check was granted; the password has not been looked at.
  if (attempt.Wait().count()) return Throttled(w, r, attempt.Wait());
  p.Announce();
  if (params.count("username")) logx::Debug.Printf("%s got username:%s", kSigninURI, user);
  // With no verifier set, every sign-in is refused.
  const auto& verify = JWTPasswordVerification();
  // A name no account can have is refused unchecked, as a failed guess.
  if (attempt.Hopeless() || !verify || !verify(user, password)) {
    const std::string msg = "Resource owner credentials invalid";
    // Drawn once and shared, because each call counts another refusal; the log line and the audit
    // record then stand for the same number.
    const uint64_t count = CountRefusal(r);
    LogRefusal(logx::Error, msg, count, r);
    RefusalPage(w, r, 401, msg, "", count);
    // The answer leaves only after the wait; no thread waits for it.
    w.DelaySend(attempt.Failed());
    // Failed() blocks the source for the throttle's period but does not end the running check; the
    // destructor of `attempt` does that here.
    return;
  }
  // Comes before signing, so a signing failure is not held against the user. It lets the throttle
  // remember this source and name, gives back the check counted against the name and ends the
  // running check.
  attempt.Succeeded();
  // Wall-clock time in whole seconds, the unit of "exp". At 1700000000 the token gets 1700001800;
  // ParseToken accepts it through that second and refuses it from the next.
  const int64_t exp = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count() +
                      kTokenLifetimeSeconds;
  JWTResponse resp;
  if (Error err = SignToken(JWTKey(), user, exp, resp.access_token)) {
    const std::string msg = fmt::Sprintf("Error creating JWT token string, error: %+v", err);
    logx::Error.Print(msg);
    return netx::httpx::Page500HandlerFuncWithMessage(w, r, msg);
  }
  // token_type and expires_in keep their defaults; expires_in uses the same constant as `exp`
  // above, so the two agree.
  const std::string body = json::Marshal(resp);
  netx::httpx::Page200HandlerFuncWithBody(w, r, std::string_view(body));
}

}  // namespace

std::shared_ptr<Signin> NewSignin() {
  auto s = std::make_shared<Signin>();
  // The pairs go by position, one per method as marked. Serve takes its allowed methods and the
  // OPTIONS answer from this table, so a change in what it answers belongs here too.
  s->HTTPInformationSchema = schema::NewHTTPInformationSchema({403, 405}, {},                // DELETE
                                                              {200, 401, 403, 404}, {},      // GET
                                                              {200, 403, 404}, {},           // HEAD
                                                              {200, 403, 404}, {},           // OPTIONS
                                                              {200, 400, 401, 403, 405}, {},  // POST (form)
                                                              {403, 405}, {});               // PUT
  return s;
}

std::string Signin::Info() {
  return schema::RenderUsage(
      {.resource = "Signin",
       .uri = "/Signin/",
       .description =
           "Issues the bearer tokens that protected resources accept when the service uses JWT authentication.",
       .usage = "Use allowable HTTP Methods below with the URI to obtain a token.\n"
                "The JWT sign-in follows RFC 6749 section 4.3, \"Resource Owner Password Credentials Grant\",\n"
                "except that there is no client authentication, TLS is not required, and errors come in the\n"
                "ApplicationSpecificResponse of the service's error body.",
       .after = {
           {"Login", "curl -i \"http://127.0.0.1/signin/?grant_type=password&username=admin&password=<password>\""},
           {"", "or POST the same three values as an application/x-www-form-urlencoded body."},
           {"", "Later calls carry the header \"Authorization: Bearer <access_token>\"."},
           {"NOTE",
            "OPTIONS with the request header \"Documentation: Schema\" returns the schema, which lists every possible "
            "member."}}});
}

void jwtSignInHandler(http::ResponseWriter& w, http::Request& r) {
  // Paths below the route are not served here (and their queries, which
  // may carry credentials, are logged nowhere).
  if (!OwnPath(r)) return NotFound(w);
  // The limit and the filter apply; no credential check. A sign-in holds
  // its count only for a local check, so it may take the administrators'
  // reserve (their tokens come from here).
  Pass p;
  // Enter returns true when it has refused, which skips both the filter and Serve. Leave can
  // follow in every case, since it does nothing for a request that was not counted in.
  if (!Enter(w, r, p, true) && !FilterClient(w, r)) Serve(w, r, p);
  Leave(p);
}

// OwnPath must accept each spelling registered here, or that spelling would answer 404.
void RegisterRoutes() { netx::httpx::RegisterRoute(kSigninURI, jwtSignInHandler, true); }

}  // namespace veltrane::auth
