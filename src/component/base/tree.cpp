#include "component/base/tree.h"

#include "component/base/resource.h"
#include "libs/auth/gate.h"
#include "libs/logx/log.h"
#include "libs/netx/httpx/etag.h"
#include "libs/netx/httpx/route.h"
#include "libs/netx/httpx/uri.h"
#include "libs/netx/httpx/writer.h"
#include "platform/fmt/fmt.h"

namespace veltrane::component::base {

namespace httpx = netx::httpx;

namespace {

std::vector<std::string> Listed(const std::function<std::vector<std::string>(TreeCall&)>& f, TreeCall& c) {
  return f ? f(c) : c.allowed;
}

// The collection or a device itself.
void ServeDocument(const Tree& t, TreeCall& c) {
  const std::string& m = c.r.method;
  if (t.precheck && (!c.Ready() || t.precheck(c))) return;
  if (m == "HEAD") return httpx::GenericHandlerFunc(c.w, c.r, 200, std::nullopt);
  if (m == "GET") {
    if (!c.Ready()) return;
    if (t.beforeGet && t.beforeGet(c)) return;
    const std::string tagged = t.tagOverData ? std::string() : t.text(c, Form::Tagged);
    const std::string body = t.text(c, Form::Data);
    if (httpx::CheckEtag(c.w, c.r, t.tagOverData ? body : tagged, c.allowed).statusReturned) return;
    return httpx::Page200HandlerFuncWithBody(c.w, c.r, body);
  }
  if (m == "OPTIONS") {
    if (!c.Ready()) return;
    const std::string text = t.text(c, Form::Options);
    if (httpx::CheckEtag(c.w, c.r, text, c.allowed).statusReturned) return;
    return httpx::Page200HandlerFuncWithBody(c.w, c.r, text);
  }
  if (m == "PUT") {
    if (!t.put || !(t.putAllowed ? t.putAllowed(c) : c.instance))
      return httpx::Page405HandlerFuncWithMessage(c.w, c.r, "", "", Listed(t.putRefused, c));
    if (!c.Ready()) return;
    if (!t.putTagged || t.putTagged(c)) {
      const std::string tagged = t.text(c, t.tagOverData ? Form::Data : Form::Tagged);
      if (httpx::CheckEtag(c.w, c.r, tagged, c.allowed).statusReturned) return;
    }
    return t.put(c);
  }
  httpx::Page405HandlerFuncWithMessage(c.w, c.r, "", "", Listed(t.refused, c));
}

}  // namespace

TreeCall::TreeCall(const Tree& tree, http::ResponseWriter& w, http::Request& r, const std::string& user)
    : w(w), r(r), user(user), uc(global::URIComponentInfo(r, tree.root)), instance(!uc.reqID.empty()), tree_(tree) {
  if (auto m = tree.methods(instance)) allowed = m->AllowedMethods();
}

void TreeCall::Build() {
  if (!doc_ && tree_.document) doc_ = tree_.document(*this);
}

http::Request& TreeCall::Canonical(std::string_view name) {
  const std::string lead = httpx::JoinURIs({tree_.root, uc.reqID});
  std::string target = r.requestURI;
  const size_t at = target.find(lead);
  if (at != std::string::npos && target.compare(at + lead.size(), uc.nextRoute.size(), uc.nextRoute) == 0) {
    target.replace(at + lead.size(), uc.nextRoute.size(), name);
    r.SetTarget(std::move(target));
  }
  return r;
}

void TreeCall::NotFound() {
  if (tree_.defaultLoggedAsError)
    logx::Error.Print(std::string(tree_.defaultMessage));
  else
    logx::Debug.Print(std::string(tree_.defaultMessage));
  httpx::Page404HandlerFuncWithMessage(w, r, tree_.defaultMessage);
}

namespace {

void Serve(const Tree& t, TreeCall& c) {
  http::ResponseWriter& w = c.w;
  http::Request& r = c.r;
  if (t.documentFirst && !c.Ready()) return;
  const std::string_view sent = t.reroute ? t.reroute(c) : std::string_view();
  const bool self = sent.empty() && (c.uc.full || c.uc.nextRoute.empty());
  // A sub-route named "Unknown" is answered as an unknown device.
  if (sent.empty() &&
      ((c.instance && t.known && !t.known(c)) || (!self && http::EqualFold(c.uc.nextRoute, "unknown")))) {
    if (t.unknown) return t.unknown(c);
    logx::Debug.Print("Invalid device ID.");
    return httpx::Page400HandlerFuncWithMessage(w, r, "Invalid device ID.");
  }
  logx::Debug.Printf("%s processing route:%s, summary:%t", t.name, self ? std::string_view("/") : c.uc.nextRoute,
                     !c.instance && !c.uc.full);
  if (self) return ServeDocument(t, c);
  const std::string_view name = sent.empty() ? std::string_view(c.uc.nextRoute) : sent;
  for (const SubRoute& s : t.routes) {
    if (!http::EqualFold(s.name, name)) continue;
    if (s.needsDocument && !c.Ready()) return;
    if (s.canonical) c.Canonical(s.name);
    return s.serve(c);
  }
  c.NotFound();
}

}  // namespace

void ServeTree(const Tree& t, http::ResponseWriter& w, http::Request& r, const std::string& user) {
  TreeCall c(t, w, r, user);
  httpx::AddHeaders(w, r, c.allowed);
  // HEAD and a pre-flight are answered with the headers alone.
  if ((r.method == "HEAD" && (!t.headAtOnce || t.headAtOnce(c))) ||
      (r.method == "OPTIONS" && r.header.Get("Documentation").empty() && c.uc.nextRoute.empty()))
    return httpx::GenericHandlerFunc(w, r, 200, std::nullopt);
  if (!t.answerFailures) return Serve(t, c);
  try {
    Serve(t, c);
  } catch (const std::exception& e) {
    const std::string msg = fmt::Sprintf("Panic : %s", e.what());
    logx::Error.Print(msg);
    httpx::Page500HandlerFuncWithMessage(w, r, msg);
  }
}

void RegisterTree(Tree tree) {
  auto t = std::make_shared<const Tree>(std::move(tree));
  httpx::RegisterRoute(t->top, httpx::Page403HandlerFunc, true);
  http::Handler h = auth::Wrap(
      [t](http::ResponseWriter& w, auth::AuthRequest& ar) { ServeTree(*t, w, ar.Request, ar.Username); }, IsAdmin);
  httpx::RegisterRoute(t->root, std::move(h), true);
}

}  // namespace veltrane::component::base
