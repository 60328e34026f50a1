/*
 * Serves requests to device trees from their declarations. RegisterTree stores a tree under its
 * root and registers the routes; for each request the root's handler picks the local or the
 * proxied tree, makes a Call and runs ServeTree. That sets the allowed methods and common headers,
 * answers a plain HEAD or pre-flight, and leaves the rest to Serve, which chooses between the
 * unknown-device answer, the document and a sub-route. The Call carries the allowed methods, the
 * route and the document from step to step.
 */
#include "component/base/tree.h"

#include <new>
#include <map>
#include <mutex>

#include "component/base/call.h"
#include "component/base/location.h"
#include "component/base/resource.h"
#include "libs/auth/gate.h"
#include "libs/cim/location.h"
#include "libs/cim/records.h"
#include "libs/logx/log.h"
#include "libs/netx/httpx/route.h"
#include "libs/netx/httpx/uri.h"
#include "libs/netx/httpx/writer.h"
#include "libs/schema/document.h"
#include "platform/fmt/fmt.h"

namespace veltrane::component::base {

namespace httpx = netx::httpx;

namespace {

std::vector<std::string> Listed(const std::function<std::vector<std::string>(Call&)>& f, Call& c) {
  return f ? f(c) : c.allowed;
}

// The collection or a device itself.
void ServeDocument(const Tree& t, Call& c) {
  const std::string& m = c.r.method;
  // Each caller of Ready in these functions returns at once when it is false and writes nothing
  // more to the response.
  if (t.precheck && (!c.Ready() || t.precheck(c))) return;
  // A HEAD gets this far only when the tree's headAtOnce declined it.
  if (m == "HEAD") return httpx::GenericHandlerFunc(c.w, c.r, 200, std::nullopt);
  if (m == "GET") {
    if (!c.Ready()) return;
    if (t.beforeGet && t.beforeGet(c)) return;
    // With tagOverData the text is rendered once and serves as both the body and the source of the
    // tag.
    const std::string tagged = t.tagOverData ? std::string() : t.text(c, Form::Tagged);
    const std::string body = t.text(c, Form::Data);
    return ServeTagged(c.w, c.r, c.allowed, body, t.tagOverData ? body : tagged);
  }
  if (m == "OPTIONS") {
    if (!c.Ready()) return;
    return ServeTagged(c.w, c.r, c.allowed, t.text(c, Form::Options));
  }
  if (m == "PUT") {
    // Refusal is decided before this branch asks for the document. Without putAllowed, a PUT on
    // the collection is refused because instance is false.
    if (!t.put || !(t.putAllowed ? t.putAllowed(c) : c.instance))
      return httpx::Page405HandlerFuncWithMessage(c.w, c.r, "", "", Listed(t.putRefused, c));
    if (!c.Ready()) return;
    // The form must be the one GET takes its tag over, or a tag the client got from GET would not
    // match here. A true result ends the request before put changes anything.
    if (Conditional(c.w, c.r, c.allowed, t.text(c, t.tagOverData ? Form::Data : Form::Tagged))) return;
    return t.put(c);
  }
  httpx::Page405HandlerFuncWithMessage(c.w, c.r, "", "", Listed(t.refused, c));
}

}  // namespace

void Call::Build() {
  // Builds at most one document per call; a null result is not remembered, so the next Build asks
  // the tree again.
  if (!treeDoc_ && tree_ && tree_->document) treeDoc_ = tree_->document(*this);
}

// Rewrites only the route name that directly follows root and device ID: under "/Memory/Devices/",
// "files" becomes "Files" and the text before and after it stays. If the target doesn't have that
// shape, nothing changes. After a reroute the name in the path may be a different one, so the
// replaced length is that of nextRoute, not of name.
http::Request& Call::Canonical(std::string_view name) {
  if (!tree_) return r;
  const std::string lead = httpx::JoinURIs({tree_->root, uc.reqID});
  std::string target = r.requestURI;
  const size_t at = target.find(lead);
  if (at != std::string::npos && target.compare(at + lead.size(), uc.nextRoute.size(), uc.nextRoute) == 0) {
    target.replace(at + lead.size(), uc.nextRoute.size(), name);
    r.SetTarget(std::move(target));
    // The route read from the call from here on is the one as spelled.
    uc = SplitRoute(r, tree_->root);
    instance = !uc.reqID.empty();
    // The request's facts are refreshed only when they were split at this tree's root; otherwise
    // their route belongs to another root.
    if (facts.routeRoot == tree_->root) facts.route = uc;
  }
  return r;
}

void Call::NotFound() {
  const std::string_view msg = tree_ ? tree_->defaultMessage : std::string_view();
  if (!tree_ || tree_->defaultLoggedAsError)
    logx::Error.Print(std::string(msg));
  else
    logx::Debug.Print(std::string(msg));
  httpx::Page404HandlerFuncWithMessage(w, r, msg);
}

namespace {

// The sub-route of the tree named `name` (in any letter case) that serves
// requests inside the tree, or null.
const SubRoute* Find(const Tree& t, std::string_view name) {
  // The first matching row wins. A row without serve is passed over, so its name ends in the
  // tree's 404.
  for (const SubRoute& s : t.routes)
    if (s.serve && http::EqualFold(s.name, name)) return &s;
  return nullptr;
}

void Hand(const SubRoute& s, Call& c) {
  // The document is built before the name is respelled, so the tree's builder sees the request as
  // it came in.
  if (s.needsDocument && !c.Ready()) return;
  if (s.canonical) c.Canonical(s.name);
  s.serve(c);
}

// The sub-route a HEAD names when it answers HEAD itself, or null.
const SubRoute* OwnHead(const Tree& t, const Call& c) {
  if (c.r.method != "HEAD" || c.uc.full || c.uc.nextRoute.empty()) return nullptr;
  const SubRoute* s = Find(t, c.uc.nextRoute);
  return s && s->ownHead ? s : nullptr;
}

// Answers a request for a device the tree does not know.
void UnknownDevice(const Tree& t, Call& c) {
  if (t.unknown) return t.unknown(c);
  logx::Debug.Print("Invalid device ID.");
  httpx::Page400HandlerFuncWithMessage(c.w, c.r, "Invalid device ID.");
}

// `head`: the sub-route that answers this HEAD itself (null: none does).
void Serve(const Tree& t, Call& c, const SubRoute* head) {
  if (t.documentFirst && !c.Ready()) return;
  if (head) {
    // As its GET would be: another device's sub-resource is no answer.
    if (c.instance && t.known && !t.known(c)) return UnknownDevice(t, c);
    return Hand(*head, c);
  }
  // A non-empty answer overrides the path: if it is "Files" for a path that names just a device,
  // self is false, the device check is skipped and the Files row is served.
  const std::string_view sent = t.reroute ? t.reroute(c) : std::string_view();
  const bool self = sent.empty() && (c.uc.full || c.uc.nextRoute.empty());
  // A sub-route named "Unknown" is answered as an unknown device.
  if (sent.empty() &&
      ((c.instance && t.known && !t.known(c)) || (!self && http::EqualFold(c.uc.nextRoute, "unknown"))))
    return UnknownDevice(t, c);
  logx::Debug.Printf("%s processing route:%s, summary:%t", t.name, self ? std::string_view("/") : c.uc.nextRoute,
                     !c.instance && !c.uc.full);
  if (self) return ServeDocument(t, c);
  if (const SubRoute* s = Find(t, sent.empty() ? std::string_view(c.uc.nextRoute) : sent)) return Hand(*s, c);
  c.NotFound();
}

}  // namespace

void ServeTree(const Tree& t, Call& c) {
  http::ResponseWriter& w = c.w;
  http::Request& r = c.r;
  // Must be set before anything else runs on the call: Build, Canonical and NotFound all read the
  // tree from here.
  c.tree_ = &t;
  // methods is called without a test, so each tree has to set it; a null result leaves the call's
  // allowed methods as they were.
  if (auto m = t.methods(c.instance)) c.allowed = m->AllowedMethods();
  httpx::AddHeaders(w, r, c.allowed);
  // HEAD and a pre-flight are answered with the headers alone, but for a
  // HEAD of a sub-route that answers its own.
  const SubRoute* head = OwnHead(t, c);
  // An OPTIONS that names a sub-route, or has a Documentation header, is no pre-flight here and
  // goes on to Serve.
  if ((r.method == "HEAD" && !head && (!t.headAtOnce || t.headAtOnce(c))) ||
      (r.method == "OPTIONS" && r.header.Get("Documentation").empty() && c.uc.nextRoute.empty()))
    return httpx::GenericHandlerFunc(w, r, 200, std::nullopt);
  if (!t.answerFailures) return Serve(t, c, head);
  try {
    Serve(t, c, head);
  } catch (const std::bad_alloc&) {
    // Caught ahead of std::exception, its base class, because the general branch formats a message
    // and would need more memory.
    httpx::PageOutOfMemory(w, r, "tree");
  } catch (const std::exception& e) {
    const std::string msg = fmt::Sprintf("Panic : %s", e.what());
    logx::Error.Print(msg);
    httpx::Page500HandlerFuncWithMessage(w, r, msg);
  }
}

void ServeDeviceLocation(Call& c, bool has, std::string_view deviceSelf) {
  if (!has) {
    logx::Error.Print("No Location found.");
    return httpx::Page404HandlerFuncWithMessage(c.w, c.r, "No Location found.");
  }
  ServeLocation(c, c.uc.reqID, httpx::JoinURLAndURI(deviceSelf, {cim::LocationURI}));
}

std::shared_ptr<schema::HTTPInformationSchema> ReadOnlyMethods() {
  // Built on the first call and shared by all callers, so a change made through one pointer would
  // show in every tree that uses it.
  static const auto m = schema::NewHTTPInformationSchema(
      {403, 405, 429}, {}, {200, 304, 401, 403, 404, 429}, {}, {200, 401, 403, 404, 429}, {},  // DELETE GET HEAD
      {200, 403, 404, 429}, {}, {403, 405, 429}, {}, {403, 405, 429}, {});                      // OPTIONS POST PUT
  return m;
}

void ServeOperatingSystem(Call& c, const std::shared_ptr<cim::OperatingSystem>& os,
                          const OperatingSystemRoute& how) {
  // Set before the null check so that the 404 carries these headers too.
  if (how.ownHeaders) httpx::AddHeaders(c.w, c.r, how.allowed);
  if (!os) return httpx::Page404HandlerFuncWithMessage(c.w, c.r, "No OperatingSystem found.");
  const std::string& m = c.r.method;
  if (m == "GET") return ServeTagged(c.w, c.r, how.allowed, schema::Document(os).Data());
  if (m == "PUT" || m == "POST") return httpx::Page405HandlerFuncWithMessage(c.w, c.r, "", "", how.refused);
  // Whatever is not GET, PUT, POST or OPTIONS, HEAD included, gets 200 without a body.
  if (m != "OPTIONS") return httpx::Page200HandlerFuncWithBody(c.w, c.r, std::nullopt);
  const std::string usage =
      os->HTTPInformationSchema ? os->HTTPInformationSchema->MethodsAndResponseCodes(how.collection, "Devices", "single")
                                : std::string();
  const std::string text = schema::Document(os).Options(c.r, usage).first;
  // The tag check runs over the full documentation text even when bareOptions then leaves the body
  // out.
  if (Conditional(c.w, c.r, how.allowed, text)) return;
  if (how.bareOptions && c.r.header.Get("Documentation").empty())
    return httpx::Page200HandlerFuncWithBody(c.w, c.r, std::nullopt);
  httpx::Page200HandlerFuncWithBody(c.w, c.r, text);
}

namespace {

// The trees registered for one root: its own, and the one that serves the
// requests naming an enclosure address (null: the root's own serves them).
struct RootTrees {
  std::shared_ptr<const Tree> local;
  std::shared_ptr<const Tree> proxied;

  // local needs no null check: the handler that calls this is registered only after RegisterTree
  // has stored the local tree.
  const Tree& For(const http::Request& r) const {
    return proxied && FactsOf(r).proxied ? *proxied : *local;
  }
};

// Guards the map and the slots while trees are registered. Requests read the slots without it,
// which is why registration has to be finished before serving starts.
std::mutex rootsMu;
std::map<std::string, std::shared_ptr<RootTrees>, std::less<>>& Roots() {
  static auto* m = new std::map<std::string, std::shared_ptr<RootTrees>, std::less<>>();
  return *m;
}

}  // namespace

void RegisterTree(Tree tree, const Service& svc) {
  tree.service = &svc;
  // The tree is immutable from here on. Its root, top, name, default message and sub-route names
  // are views, so the text behind them must outlive the tree, as string literals do.
  auto t = std::make_shared<const Tree>(std::move(tree));
  std::shared_ptr<RootTrees> trees;
  {
    std::lock_guard lock(rootsMu);
    // Whichever tree of a root comes first creates the slot. The handler holds the same RootTrees
    // object, so a proxied tree registered later is still found; a second tree of the same kind
    // replaces the first.
    std::shared_ptr<RootTrees>& slot = Roots()[std::string(t->root)];
    if (!slot) slot = std::make_shared<RootTrees>();
    (t->proxied ? slot->proxied : slot->local) = t;
    trees = slot;
  }
  if (!t->proxied) {
    httpx::RegisterRoute(t->top, httpx::Page403HandlerFunc, true);
    // The tree is chosen once per request, by the request's target.
    http::Handler h = auth::Wrap(
        [trees](http::ResponseWriter& w, auth::AuthRequest& ar) {
          const Tree& t = trees->For(ar.Request);
          Call c(w, ar.Request, ar.Username, *t.service, t.root);
          ServeTree(t, c);
        },
        [](const std::string& u) { return IsAdmin(u); });
    httpx::RegisterRoute(t->root, std::move(h), true);
  }
  // Runs for local and proxied trees alike.
  for (const SubRoute& s : t->routes)
    if (s.own) httpx::RegisterRoute(httpx::JoinURIs({t->root, t->device, s.name}), s.own, true);
}

}  // namespace veltrane::component::base
