// The request gate in front of every protected route: the limit of
// concurrent requests (429), the client-address filter (403), the check of
// the authentication type chosen at start-up (Basic, Digest or a bearer
// token from /Signin/), the role rule (403) and then the route's handler.
//
// Start-up, once, before any route is registered:
//   auth::SetJWTKeyBase64(deployment.JWTKey);
//   auth::SetPasswordFilesMissingHandler(account::RebuildMissingPasswordFiles);
//   auth::SetUserExists(auth::JWTUsers::Of(htjwtPath));
//   auth::DoInit(std::make_shared<auth::BasicAuth>(auth::DigestRealm, htpasswdPath),
//                std::make_shared<auth::DigestAuth>(auth::DigestRealm, htdigestPath),
//                auth::AuthenticationTypeBasic, clientFilter, maxThreads, account::ValidateJWTPassword);
// Every protected route:
//   httpx::RegisterRoute("/Compute/Fans/", auth::Wrap(FansHandler, account::UserRoleIsAdmin), true);
//   void FansHandler(http::ResponseWriter& w, auth::AuthRequest& ar) { ... ar.Username ... }
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/auth/checkers.h"
#include "platform/error/error.h"
#include "platform/http/http.h"

namespace veltrane::auth {

enum UseAuthenticationTypeN : int {
  AuthenticationTypeBasic = 0,
  AuthenticationTypeDigest = 1,
  AuthenticationTypeJWT = 2,
  AuthenticationTypeInvalid = 3,
};

// The request a protected handler receives: the request as received and
// the authenticated user (empty for an OPTIONS that passed without
// credentials under Basic or Digest).
struct AuthRequest {
  http::Request& Request;
  std::string Username;
};

// The plain request of an authenticated one (the user name is not carried).
inline http::Request& AuthRequestToHTTPRequest(AuthRequest& ar) { return ar.Request; }

using AuthHandler = std::function<void(http::ResponseWriter&, AuthRequest&)>;
// True when the user may use every method.
using VerifyAdminRoleFunc = std::function<bool(const std::string& user)>;
using JWTPasswordFunc = std::function<bool(const std::string& user, const std::string& password)>;

// The directory sign-in of Basic callers whose credentials do not match the
// Basic password file, asked from the request's head (no body is read
// before it has answered): the caller is signed in with the role the
// directory gives, refused (it wrote the 403), or not signed in (nothing
// written; the gate challenges). Not set: no directory sign-in.
struct DirectoryOutcome {
  enum Kind { kNotSignedIn, kRefused, kSignedIn } kind = kNotSignedIn;
  std::string user;
  bool admin = false;
};
using DirectorySignInFunc = std::function<DirectoryOutcome(http::ResponseWriter& w, http::Request& r)>;
void SetDirectorySignIn(DirectorySignInFunc f);

// Whether a local account (or a token's user) is an administrator. The
// gate records the role it decides in the request's admission, for the
// later checks of the request (netx::httpx::AdmittedAdmin). Not set: none is.
void SetAdminCheck(VerifyAdminRoleFunc f);

// Called (on the request's task, after the 401 is written) when a check
// found a password file missing: writes the missing files again.
void SetPasswordFilesMissingHandler(std::function<void()> f);

// What the gate does for the service on each request, after the request
// limit and before the client filter: whether the answer goes without a
// Date header, whether the clock line is logged, and the note that a
// request came (the last-request stamp). Set once before any request;
// unset members do nothing (answers keep their Date header).
struct RequestHooks {
  std::function<bool()> withoutDate;
  std::function<bool()> logsClock;
  std::function<void()> requestSeen;
};
void SetRequestHooks(RequestHooks h);

// The token signing key, standard Base64 of 36 bytes. Set before DoInit;
// DoInit decodes it and refuses (returns an error, keeps no key) one that is
// not Base64 or decodes to fewer than kMinJWTKeyBytes.
inline constexpr size_t kMinJWTKeyBytes = 32;
void SetJWTKeyBase64(std::string key);

// Whether a user still has an account: a token is good only for such a
// user, with the role the account has now. Not set: no token is good.
using UserExistsFunc = std::function<bool(const std::string& user)>;
void SetUserExists(UserExistsFunc f);

// Sets the gate up (once; a second call is refused and logged), applies the
// client filter, decodes the signing key and registers /Signin/.
// `maxThreads` absent = no limit; 0 counts as 1. Returns the error of a
// signing key that is missing or does not decode (logged; no key is then
// in force, so no token is signed or accepted): start-up refuses to run
// with JWT authentication then.
Error DoInit(std::shared_ptr<BasicAuth> basic, std::shared_ptr<DigestAuth> digest, int type,
            const std::string& clientFilter, std::optional<unsigned> maxThreads,
            JWTPasswordFunc jwtPasswordVerification);
// Forgets the gate's set-up, the limit and the filter (tests only).
void ResetForTest();

// The handler of a protected route, with the check of the authentication
// type in force now. An invalid type logs and gives an empty handler. A
// request the header gate let through (netx::httpx::Admission::passed) is not
// checked again: its user goes straight to the role rule.
http::Handler Wrap(AuthHandler handler, VerifyAdminRoleFunc verifyAdmin);

// The server's header gate (http::ServerOptions::headerGate), run before
// any of a request's body is read. For a request that the router hands to
// a protected route it decides who sends it and whether they may: it
// refuses (true, answered) the request limit, the client filter, missing,
// malformed or wrong credentials (their refusal sent after the failure
// delay; a directory user is asked of the directory here), attempts the
// sign-in throttle holds back, and a change by a user who may not make
// one. Right credentials set the call's admission (user and role) and mark
// the request signed in. Every request gets its body limit here: 64 KiB
// for one nobody signed in for and for methods that take no body, the
// route's upload limit for a multipart form (netx::httpx::UploadLimit), and
// the JSON limit for any other.
bool HeaderGate(http::ResponseWriter& w, http::Request& r);

// The part of the request limit (a fifth, at least one place when the
// limit is above 1) that only administrators' requests reach: the others
// are refused (429) once the rest is taken, so that no reader's slow
// requests keep an administrator out.
unsigned AdministratorsReserve(unsigned maxThreads);

// Directory sign-ins asked at once by strangers: past this many a sign-in
// that would ask the directory is answered 503 at once. A request waiting
// for the directory does not count against the request limit.
inline constexpr int kDirectoryChecks = 8;
// Of those, the most one network (an IPv4 /24, an IPv6 /48, an IPv4
// address inside IPv6 as that IPv4: SignInThrottle::NetworkOf) holds. A
// sign-in whose user name (however spelt) or network the directory refused
// lately takes one only while fewer than half are asked.
inline constexpr int kDirectoryChecksPerNetwork = 2;
// Directory sign-ins asked at once besides those, by sources trusted for
// the name (signed in as it within a day, or the host's own): strangers
// never take them, so a crowd keeps no user out from where it signs in.
inline constexpr int kTrustedDirectoryChecks = 4;
// Gates that may hold a handler thread at once outside the request limit
// (directory checks and sign-ins waiting for their source's turn): the
// server's pool leaves room for them.
int GateThreads();

// The request limit. Increasing returns true when the request was refused
// (already answered 429); whatever it returns the caller calls Decreasing
// once when done with the request.
bool ActiveThreadsIncreasing(http::ResponseWriter& w, const http::Request& r);
void ActiveThreadsDecreasing();
// Replaces the limit; 0 is taken as 1 (and written back).
void SetMaxThreads(unsigned& maxThreads);
void SetMaxThreads(unsigned&& maxThreads);
std::optional<unsigned> MaxThreads();
unsigned ActiveThreads();

// The client filter. FilterClient returns true when the request was refused
// (already answered 403).
bool FilterClient(http::ResponseWriter& w, const http::Request& r);
// An empty pattern removes the filter; a pattern that does not compile
// leaves the filter as it was and is returned as the error.
Error SetClientFilter(const std::string& pattern);
// As SetClientFilter, but refused (old filter kept) when the new filter
// would refuse the requesting client. Writes no answer.
Error SetClientFilterViaAPI(http::ResponseWriter& w, const http::Request& r, const std::string& pattern);
// The pattern in force, absent when there is no filter.
std::optional<std::string> ClientFilter();
// The host addresses the filter always lets through besides 127.0.0.1;
// the host's interface addresses unless a test sets its own.
void SetHostIPsFunc(std::function<std::vector<std::string>()> f);

// The authentication type in force.
int AuthenticationType();
// The decoded signing key and the JWT password check (for /Signin/).
const std::string& JWTKey();
const JWTPasswordFunc& JWTPasswordVerification();

// The common steps of every protected request (limit, request log, Date
// switch, CORS origin, last-request stamp, filter). True = refused and
// answered; the caller calls ActiveThreadsDecreasing either way.
bool handlerCommon(http::ResponseWriter& w, http::Request& r);

// The Basic challenge: 401 with "WWW-Authenticate" (left out for
// "X-Requested-With: XMLHttpRequest").
void requireBasicAuth(const BasicAuth& basic, http::ResponseWriter& w, const http::Request& r);

}  // namespace veltrane::auth
