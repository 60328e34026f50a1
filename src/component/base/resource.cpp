/*
 * Carries a request from its gate to the function that answers it. Handler wraps a Resource in the
 * gate it asks for, and the gate makes a Call and passes it to Serve. Serve resolves the target,
 * fills the Call's id and method lists, then branches to Options, Get or Change, which build the
 * document first and stop if that step already answered. The administrator check is the one piece
 * of state shared between requests, kept behind a mutex.
 */
#include "component/base/resource.h"

#include <new>
#include <algorithm>
#include <exception>
#include <mutex>
#include <shared_mutex>

#include "global/paths.h"
#include "libs/auth/gate.h"
#include "libs/logx/log.h"
#include "libs/netx/httpx/etag.h"
#include "libs/netx/httpx/requestlog.h"
#include "libs/netx/httpx/route.h"
#include "libs/netx/httpx/transfer.h"
#include "libs/netx/httpx/writer.h"
#include "platform/fmt/fmt.h"
#include "platform/http/server.h"

namespace veltrane::component::base {

namespace httpx = netx::httpx;

namespace {

// Guards adminCheck: requests take it shared, SetAdminCheck takes it exclusively. The check runs
// with the shared lock held, so it must not call SetAdminCheck itself, which would deadlock.
std::shared_mutex adminMutex;
std::function<bool(const std::string&)> adminCheck;

bool ReadMethod(std::string_view m) { return m == "GET" || m == "HEAD" || m == "OPTIONS"; }

// Compares names exactly and gives the first match, or null. The pointer leads into res.methods,
// so it is valid only as long as the resource is.
const Method* Find(const Resource& res, std::string_view name) {
  for (const Method& m : res.methods) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

// A read that needs an administrator, refused as the gate refuses a change:
// with the path under Basic, without under the other types.
void RefuseRead(Call& c) {
  const std::string msg =
      auth::AuthenticationType() == auth::AuthenticationTypeBasic
          ? fmt::Sprintf("User %s rejected, method:%+v, url:%+v", c.user, c.r.method, c.r.path)
          : fmt::Sprintf("User %s rejected, method:%+v", c.user, c.r.method);
  logx::Error.Print(msg);
  httpx::Page403HandlerFuncWithMessage(c.w, c.r, msg);
}

// Builds the current document; false when the document function answered.
bool BuildDocument(const Resource& res, Call& c) {
  // A written header is the sign that the document function answered, for example with 404;
  // callers must then send nothing more. Without a document function c.doc stays as it was.
  if (res.document) c.doc = res.document(c);
  return !c.w.WroteHeader();
}

void Options(const Resource& res, const Target& t, Call& c) {
  // A pre-flight: the headers alone.
  if (c.r.header.Get("Documentation").empty() && !t.optionsAlwaysDocumented)
    return httpx::Page200HandlerFuncWithBody(c.w, c.r, std::nullopt);
  if (!BuildDocument(res, c)) return;
  const auto& described = t.documented ? t.documented : t.methods;
  const std::string usage =
      described && !t.bareUsage ? described->MethodsAndResponseCodes(t.collection, t.instance, t.kind) : "";
  // An error here is only logged; the answer is still 200 with the body that came back.
  auto [body, err] = c.doc.Options(c.r, usage);
  if (err) logx::Error.Printf("%v", err);
  httpx::Page200HandlerFuncWithBody(c.w, c.r, body);
}

// Also serves HEAD, with the method of the request unchanged. A GET function of the resource's own
// runs after the document is built, so it can use c.doc, and must do its own tagging.
void Get(const Resource& res, const Method* m, Call& c) {
  if (!BuildDocument(res, c)) return;
  if (m) return m->fn(c);
  const std::string body = c.doc.Data();
  if (res.tagBasis) return ServeTagged(c, body, res.tagBasis(body));
  ServeTagged(c, body);
}

bool Allowed(const Call& c) { return std::find(c.allowed.begin(), c.allowed.end(), c.r.method) != c.allowed.end(); }

// The order decides which answer wins: a missing member's 404 comes before the 400 of an
// unreadable `bodyFirst` body, then 405, then 428 or 412. A PUT that is both not allowed and
// without If-Match therefore gets 405.
void Change(const Resource& res, const Target& t, const Method* m, Call& c) {
  if (!BuildDocument(res, c)) return;
  if (m && !m->bodyFirst.empty() && !c.ReadAhead(m->bodyFirst)) return;
  if (!m || (!Allowed(c) && !t.serveUnlisted)) return httpx::Page405HandlerFuncWithMessage(c.w, c.r, "", "", c.refused);
  // Other methods, such as POST, go to their function without an If-Match check.
  if ((c.r.method == "PUT" || c.r.method == "DELETE") && !t.unconditional) {
    // Kept on the Call, so the method function can see the text its If-Match was compared with.
    c.current = res.tagBasis ? res.tagBasis(c.doc.Data()) : c.doc.Data();
    if (Conditional(c, c.current)) return;
  }
  m->fn(c);
}

// The doorbell's gate: request limit, debug log, last-request stamp and
// client filter, and the 500 of a failure; no credentials.
void Doorbell(const Resource& res, http::ResponseWriter& w, http::Request& r) {
  try {
    // True means the request was already answered and must go no further; FilterClient below works
    // the same way.
    if (!auth::ActiveThreadsIncreasing(w, r)) {
      if (logx::Debug.Enabled()) logx::Debug.Printf("HTTP Request (%s):%+v", res.name, httpx::RequestText(r));
      global::StampLastRequest();
      if (!auth::FilterClient(w, r)) {
        Call c(w, r, {});
        Serve(res, c);
      }
    }
  } catch (const std::bad_alloc&) {
    httpx::PageOutOfMemory(w, r, "doorbell");
  } catch (const std::exception& e) {
    httpx::LogPanic(e.what(), http::CurrentStack());
    // The stack stays in the log; the client learns only that it failed.
    if (!w.WroteHeader()) httpx::Page500HandlerFuncWithMessage(w, r, fmt::Sprintf("Panic: %s", e.what()));
  } catch (...) {
    httpx::LogPanic("unknown failure", http::CurrentStack());
    if (!w.WroteHeader()) httpx::Page500HandlerFuncWithMessage(w, r, "Panic: unknown failure");
  }
  // Stands after the handlers so that a refusal, a normal answer and a caught exception all reach
  // it, pairing it with ActiveThreadsIncreasing.
  auth::ActiveThreadsDecreasing();
}

}  // namespace

// A body read ahead is moved out and can be taken only once; a second call would go back to the
// request. On false the line has been logged and the caller just returns.
bool Call::Body(std::string& body, std::string_view logLine) {
  if (body_) {
    body = std::move(*body_);
    body_.reset();
    return true;
  }
  if (httpx::GetBodyFromRequest(w, r, body)) {
    logx::Error.Print(std::string(logLine));
    return false;
  }
  return true;
}

// Body empties the holding slot, so storing the text again here is what lets the method function
// fetch it later through the same Body call.
bool Call::ReadAhead(std::string_view logLine) {
  std::string body;
  if (!Body(body, logLine)) return false;
  body_ = std::move(body);
  return true;
}

// Gives false in every case, so a decoding caller can return this result directly after the 400.
bool Call::DecodeFailed(std::string_view body, std::string_view what, const Error& err) {
  logx::Error.Printf("Error calling Unmarshal (invalid JSON) on body for %s, error:%v", what, err);
  httpx::Page400HandlerFuncWithMessage(
      w, r, fmt::Sprintf("Error calling Unmarshal (invalid JSON) on body for %s:%s", what, httpx::BodyEcho(body)));
  return false;
}

void Call::Refuse(int status, std::string_view msg, const logx::Logger& level, const std::vector<std::string>& allow,
                  std::source_location where) {
  httpx::Refuse(w, r, status, msg, level, allow, where);
}

void Call::BadRequest(std::string_view msg) {
  logx::Error.Print(std::string(msg));
  httpx::Page400HandlerFuncWithMessage(w, r, msg);
}

bool IsAdmin(const std::string& user) {
  std::shared_lock lock(adminMutex);
  // With no check set the result is false, so nobody is an administrator.
  return adminCheck && adminCheck(user);
}

bool IsAdmin(const http::Request& r, const std::string& user) {
  // The gate's decision counts only when it was made for this same user; for another name, or when
  // none was recorded, the check is asked.
  if (const auto decided = httpx::AdmittedAdmin(r); decided && httpx::AdmittedUser(r) == user) return *decided;
  return IsAdmin(user);
}

void SetAdminCheck(std::function<bool(const std::string&)> isAdmin) {
  std::unique_lock lock(adminMutex);
  adminCheck = std::move(isAdmin);
}

// The Call must be fresh or reusable: id, allowed and refused are overwritten here before any
// document or method function runs.
void Serve(const Resource& res, Call& c) {
  http::ResponseWriter& w = c.w;
  http::Request& r = c.r;
  const Method* m = Find(res, r.method);
  if (res.gate == Gate::Open || !res.target) {
    // A function listed for the exact method goes before the "*" one. No target is resolved on
    // this path, so the 405 has no methods to list.
    if (const Method* any = m ? m : Find(res, "*")) return any->fn(c);
    return httpx::Page405HandlerFuncWithMessage(w, r, "", "", {});
  }
  Target t = res.target(r);
  // Comes before the headers, the role check and the method, so a path without its final "/" gets
  // the redirect whatever the method.
  if (t.addSlash) return httpx::Page301AddSlash(w, r);
  c.id = std::move(t.id);
  c.allowed.clear();
  if (t.methods) c.allowed = t.methods->AllowedMethods();
  c.refused = t.refused.empty() ? c.allowed : t.refused;
  httpx::AddHeaders(w, r, c.allowed);
  // Changes that need an administrator were refused by the gate already.
  if (m && m->access == Access::Admin && ReadMethod(r.method) && !IsAdmin(r, c.user)) return RefuseRead(c);
  if (r.method == "HEAD") {
    // Unlike a GET function, a HEAD function runs without the document having been built.
    if (m) return m->fn(c);
    // The answer of a GET without its body: status, tag, type and length.
    const Method* get = Find(res, "GET");
    // HEAD shows the tag and length of the GET answer, so it needs the same role as GET.
    if (get && get->access == Access::Admin && !IsAdmin(r, c.user)) return RefuseRead(c);
    return Get(res, get, c);
  }
  if (r.method == "OPTIONS") return Options(res, t, c);
  if (r.method == "GET") return Get(res, m, c);
  Change(res, t, m, c);
}

http::Handler Handler(Resource res) {
  // The handlers are copyable functions; sharing one constant Resource spares copies and keeps it
  // alive for as long as any of them exists.
  auto shared = std::make_shared<const Resource>(std::move(res));
  switch (shared->gate) {
    case Gate::Open:
      return [shared](http::ResponseWriter& w, http::Request& r) {
        Call c(w, r, {});
        Serve(*shared, c);
      };
    case Gate::Doorbell:
      return [shared](http::ResponseWriter& w, http::Request& r) { Doorbell(*shared, w, r); };
    case Gate::SignedIn:
      break;
  }
  // The gate refuses a change to anyone who is not an administrator; a
  // change any signed-in user may make goes through a gate that does not.
  auto serve = [shared](http::ResponseWriter& w, auth::AuthRequest& ar) {
    Call c(w, ar.Request, ar.Username);
    Serve(*shared, c);
  };
  http::Handler admin = auth::Wrap(serve, [](const std::string& u) { return IsAdmin(u); });
  http::Handler anyone = auth::Wrap(serve, [](const std::string&) { return true; });
  // Both gates must exist, since the choice between them is made per request.
  if (!admin || !anyone) return nullptr;
  // Marked gated so that the server's header gate checks credentials before
  // any of the body is read.
  return httpx::GatedHandler{[shared, admin = std::move(admin), anyone = std::move(anyone)](http::ResponseWriter& w,
                                                                                           http::Request& r) {
    const Method* m = Find(*shared, r.method);
    // A POST listed with Access::Read takes the open-to-all-users gate. Reads and unlisted methods
    // take the other one, and Serve checks the role for reads marked Admin.
    if (m && m->access == Access::Read && !ReadMethod(r.method)) return anyone(w, r);
    admin(w, r);
  }};
}

void Register(std::string_view route, Resource res) { httpx::RegisterRoute(route, Handler(std::move(res)), true); }

// True means the answer has been sent and the caller must write nothing more.
bool Conditional(http::ResponseWriter& w, const http::Request& r, const std::vector<std::string>& allowed,
                 std::string_view tagged) {
  return httpx::CheckEtag(w, r, tagged, allowed).statusReturned;
}

void ServeTagged(http::ResponseWriter& w, const http::Request& r, const std::vector<std::string>& allowed,
                 std::string_view body, std::optional<std::string_view> tagged) {
  // Without `tagged` the tag is taken over the body itself.
  if (Conditional(w, r, allowed, tagged.value_or(body))) return;
  httpx::Page200HandlerFuncWithBody(w, r, body);
}

void ServeShared(Call& c, std::shared_ptr<const std::string> body) {
  if (Conditional(c, *body)) return;
  // The view is made before `body` is moved away in the call below; it stays valid because the
  // moved pointer still owns the string.
  const std::string_view text = *body;
  httpx::GenericHandlerFunc(c.w, c.r, 200, text, std::move(body));
}

}  // namespace veltrane::component::base
