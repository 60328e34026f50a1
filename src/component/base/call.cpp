/*
 * Works out once per request who asks, which enclosure is meant and what path lies behind the
 * served route, and keeps the answers in the request's admission record. FactsOf creates them
 * through Decide on first use; the Call constructor, TreeWordOf and RouteOf read them from there.
 * RouteOf also keeps the first split that SplitRoute makes. Once a request's target is replaced,
 * RefreshFacts has to run before the facts are read again.
 */
#include "component/base/call.h"

#include <memory>
#include <vector>

#include "component/base/service.h"
#include "global/devicetype.h"
#include "global/settings.h"
#include "global/uri.h"
#include "libs/logx/log.h"
#include "libs/netx/httpx/route.h"
#include "libs/netx/httpx/uri.h"

namespace veltrane::component::base {

namespace {

std::shared_ptr<const Facts> Decide(const http::Request& r) {
  auto f = std::make_shared<Facts>();
  f->user = netx::httpx::AdmittedUser(r);
  f->address = netx::httpx::QueryAddress(r);
  f->proxied = !f->address.empty();
  f->treeWord = f->proxied;
  return f;
}

Route Done(Route c) {
  logx::Debug.Printf(
      "SplitRoute isRelativeURIRequest:%+v, reqID:%+v, full:%+v, nextRoute:%+v, needsRedirect:%+v, nextRouteID:%+v",
      c.isRelativeURIRequest, c.reqID, c.full, c.nextRoute, c.needsRedirect, c.nextRouteID);
  return c;
}

}  // namespace

const Service& NoService() {
  // A function static, because a Call made with the default argument keeps a reference to it.
  static const Service none;
  return none;
}

Call::Call(http::ResponseWriter& w, http::Request& r, std::string user, const Service& svc, std::string_view route)
    : svc(svc), w(w), r(r), facts(FactsOf(r)), user(std::move(user)) {
  if (route.empty()) return;
  // A copy: a later RefreshFacts changes what `facts` shows but leaves uc and instance as they
  // were.
  uc = RouteOf(r, route);
  instance = !uc.reqID.empty();
}

const Facts& FactsOf(const http::Request& r) {
  // The facts are the request's own, kept in its mark: made here once.
  netx::httpx::Admission& a = netx::httpx::AdmissionOf(const_cast<http::Request&>(r));
  if (!a.facts) a.facts = Decide(r);
  return *static_cast<const Facts*>(a.facts.get());
}

std::string TreeWordOf(const http::Request& r) { return global::GetDeviceType(FactsOf(r).treeWord); }
std::string TreeWordOf(const http::Request* r) { return r ? TreeWordOf(*r) : global::GetDeviceType(); }

std::string TreeUsage::Info() { return Usage(global::GetDeviceType()); }
std::string TreeUsage::InfoFor(const http::Request& r) { return Usage(TreeWordOf(r)); }

void RefreshFacts(http::Request& r) {
  netx::httpx::Admission& a = netx::httpx::AdmissionOf(r);
  // Comes with an empty routeRoot, so the assignment below also drops the kept split and the next
  // RouteOf splits the new path.
  std::shared_ptr<const Facts> fresh = Decide(r);
  if (!a.facts) {
    a.facts = std::move(fresh);
    return;
  }
  // In place: a call running the request holds a reference to them. (Each
  // request's facts are its own, made by Decide or CarryFacts.)
  *const_cast<Facts*>(static_cast<const Facts*>(a.facts.get())) = *fresh;
}

void CarryFacts(http::Request& to, const http::Request& from) {
  const Facts& f = FactsOf(from);
  const netx::httpx::Admission& a = netx::httpx::AdmissionOf(const_cast<http::Request&>(from));
  netx::httpx::Admission& b = netx::httpx::AdmissionOf(to);
  b.passed = a.passed;
  b.user = a.user;
  // The same caller and target; the path is the copy's own.
  auto carried = std::make_shared<Facts>(f);
  carried->routeRoot.clear();
  carried->route = {};
  b.facts = std::move(carried);
}

Route RouteOf(const http::Request& r, std::string_view route) {
  const Facts& f = FactsOf(r);
  // Empty means nothing is kept yet. The first route wins: a different one, even if only in letter
  // case, is split anew on each request for it and not stored.
  if (f.routeRoot.empty()) {
    f.route = SplitRoute(r, route);
    f.routeRoot = route;
    return f.route;
  }
  return f.routeRoot == route ? f.route : SplitRoute(r, route);
}

Route SplitRoute(const http::Request& r, std::string_view route) {
  using netx::httpx::JoinURIs;
  const std::string& uri = r.requestURI;
  logx::Debug.Printf("SplitRoute processing RequestURI:%s, route:%s", uri, route);
  const std::string relN = JoinURIs({route});
  const std::string joined = JoinURIs({uri});
  std::string_view rawPath = std::string_view(uri).substr(0, uri.find('?'));
  std::string_view uriNoQuery = std::string_view(joined).substr(0, joined.find('?'));
  const size_t at = global::FindRelativeURI(uriNoQuery, relN);
  // Not in the path (only inside the query, or not at all): nothing behind it.
  if (at == std::string_view::npos) return Done({});
  std::string_view after = uriNoQuery.substr(at + relN.size());
  // Cuts at a second occurrence of the route; without one the search gives npos and the whole rest
  // stays.
  after = after.substr(0, global::FindRelativeURI(after, relN));
  std::vector<std::string_view> parts;
  for (size_t pos = 0;;) {
    size_t slash = after.find('/', pos);
    // For the last part slash is npos and substr clips the count at the end. One part, perhaps
    // empty, is pushed even for empty text, so parts[0] exists.
    parts.push_back(after.substr(pos, slash - pos));
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }

  Route c;
  const bool hasQuery = uri.find('?') != std::string::npos;
  // The slash is looked for in the path as written, not in the joined form. With a query there is
  // no redirect.
  if (parts[0].empty() && !hasQuery && !rawPath.empty() && rawPath.back() != '/') {
    c.needsRedirect = true;
    return Done(std::move(c));
  }
  if (parts[0].empty() && !global::collectionQueryRequestCheck(uri)) {
    c.isRelativeURIRequest = true;
    return Done(std::move(c));
  }
  // Behind the route, "A/B/C" gives reqID A, nextRoute B and nextRouteID C; "A/full" gives reqID A
  // and full. A collection query that passed the check above arrives with an empty reqID.
  c.reqID = parts[0];
  if (parts.size() > 1) {
    std::string_view p1 = parts[1];
    if (http::EqualFold(p1, "Full")) {
      c.full = true;
      return Done(std::move(c));
    }
    c.nextRoute = p1;
    if (parts.size() > 2) c.nextRouteID = parts[2];
  } else {
    // With no sub-collection the member stands for both: "A" gives reqID A and nextRouteID A.
    c.nextRouteID = c.reqID;
  }
  return Done(std::move(c));
}

}  // namespace veltrane::component::base
