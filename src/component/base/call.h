// One request as every handler sees it. The frame makes one `Call` right
// behind the gate and hands the same object down: the device tree, its
// sub-routes, the element kinds and the resources a sub-route passes the
// request on to. It carries the writer and the request, the service
// context, the signed-in user, the request's facts (the target - this host,
// or the enclosure proxied to by "?IPAddress=" - and the tree word of the
// answer, decided once) and the route behind the root it was served under.
//
//   void Handler(base::Call& c) {
//     if (c.facts.proxied) ... c.facts.address ...
//     if (c.uc.reqID.empty()) ...
//     base::Serve(resource, c);     // the resource answers on the same call
//   }
//
// The frame also owns the one path splitter behind a route.
#pragma once

#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "libs/logx/log.h"
#include "libs/schema/document.h"
#include "libs/schema/schema.h"
#include "platform/error/error.h"
#include "platform/http/http.h"
#include "platform/json/record.h"

namespace veltrane::component::base {

// The request path behind a route.
struct Route {
  bool isRelativeURIRequest = false;  // the collection itself
  std::string reqID;                  // the member ID behind the route
  bool full = false;                  // the part after the ID is "Full" (any case)
  std::string nextRoute;              // a sub-collection of the member
  bool needsRedirect = false;         // the collection named without its "/"
  std::string nextRouteID;            // the member ID inside the sub-collection
};

struct Facts {
  // The authenticated user the gate recorded ("" when none).
  std::string user;
  // The address of the enclosure the request is for: the first "IPAddress"
  // query value ("" for this host).
  std::string address;
  // The request is for an enclosure proxied over Redfish (`address` set).
  bool proxied = false;
  // The answer's links and usage texts speak of the storage tree of the
  // access server (the proxied enclosure's) rather than its own.
  bool treeWord = false;

  // The path behind the first route it was split for (the frame's root of
  // the request), kept for every later reader of the same route.
  mutable std::string routeRoot;
  mutable Route route;
};

// The facts of `r`, made once on first use.
const Facts& FactsOf(const http::Request& r);
// The root word the answer's links and usage texts name ("Compute",
// "Storage", ...): the device type's own, or the proxied enclosure's.
std::string TreeWordOf(const http::Request& r);
// The same, the device type's own without a request.
std::string TreeWordOf(const http::Request* r);
// A document whose usage text names the tree its request is answered under:
// it writes the text for a tree word, OPTIONS asks with the request's
// (without a request: the device type's own).
struct TreeUsage : schema::OptionsDocumentation {
  virtual std::string Usage(const std::string& tree) = 0;
  std::string Info() override;
  std::string InfoFor(const http::Request& r) override;
};

// Decides the facts again after the request's target was replaced.
void RefreshFacts(http::Request& r);
// Gives `to` (a request made for the same caller) the facts of `from`.
void CarryFacts(http::Request& to, const http::Request& from);

// Splits the request path behind `route` (its first occurrence as written,
// else its first in any letter case: routes match in any case).
Route SplitRoute(const http::Request& r, std::string_view route);
// The same, split once per request for the root the frame served it under
// (the first route asked for).
Route RouteOf(const http::Request& r, std::string_view route);

struct Service;
struct Tree;

// The service context of calls made outside a device tree (no runner, no
// settings, the device type unset).
const Service& NoService();

class Call {
 public:
  // `user` is the signed-in user the gate admitted: "" at the doorbell and
  // for an OPTIONS that came without credentials (which must answer
  // documentation only). `route` is the root the request was served under
  // ("" outside a tree: no route split).
  Call(http::ResponseWriter& w, http::Request& r, std::string user, const Service& svc = NoService(),
       std::string_view route = {});
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  // The service the tree or resource was registered with.
  const Service& svc;
  http::ResponseWriter& w;
  http::Request& r;
  // The request's facts (the frame makes them once, behind the gate).
  const Facts& facts;
  const std::string user;
  // The request's path behind the root it was served under.
  Route uc;
  // The request names a member or device (not the collection).
  bool instance = false;
  // The member the request names (a resource's Target::id).
  std::string id;
  // The allowed methods of what the request names (for the headers, the
  // entity-tag check and a 405).
  std::vector<std::string> allowed;
  // The methods a 405 lists (Target::refused, else the allowed ones).
  std::vector<std::string> refused;
  // A resource's current document: built before GET, OPTIONS, PUT and
  // DELETE reach their function (PUT and DELETE: already reduced to its
  // data form).
  schema::Document doc;
  // Its data form as checked against If-Match (PUT and DELETE; the tag
  // basis when the resource has one).
  std::string current;

  // The tree's document of this request, built on first use (the tree's
  // `document` function). A document function that answered the request
  // itself leaves it null.
  template <class T>
  T& Document() {
    Build();
    return *static_cast<T*>(treeDoc_.get());
  }
  // Builds the tree's document; false when its function answered the
  // request.
  bool Ready() {
    Build();
    return !w.WroteHeader();
  }
  // The request with its sub-route segment spelled `name`, as the
  // sub-resource's own handler looks for it.
  http::Request& Canonical(std::string_view name);
  // Answers the tree's 404 of a route it does not serve (a sub-route whose
  // collection this device lacks).
  void NotFound();

  // Typed state a document function keeps for the method function of the
  // same request (the record the document was made from, a loaded store).
  template <class T>
  void Keep(std::shared_ptr<T> state) {
    kept_ = std::move(state);
  }
  template <class T>
  T& Kept() const {
    return *static_cast<T*>(kept_.get());
  }

  // The whole request body (the one the dispatcher read already for a
  // `bodyFirst` method). Missing or unreadable: 400 answered, `logLine`
  // logged at error level, false.
  bool Body(std::string& body, std::string_view logLine = "Error getting body from request.");
  // Reads the body ahead for a later Body; false as Body.
  bool ReadAhead(std::string_view logLine);
  // Reads the body into `rec`. A body that cannot be read or decoded answers
  // 400 "Error calling Unmarshal (invalid JSON) on body for <what>:<the
  // body's first bytes>" and gives false.
  template <class R>
  bool Decode(R& rec, std::string_view what) {
    std::string body;
    return Body(body) && DecodeBody(body, rec, what);
  }
  // The same for a body already read.
  template <class R>
  bool DecodeBody(std::string_view body, R& rec, std::string_view what) {
    if (Error err = json::Unmarshal(body, rec)) return DecodeFailed(body, what, err);
    return true;
  }
  // Logs `msg` at error level and answers 400 with it.
  void BadRequest(std::string_view msg);
  // The one refusal: logs `msg` at `level` (with the caller's line) and
  // answers `status` with it; an allow list makes it a 405 with "Allow".
  void Refuse(int status, std::string_view msg, const logx::Logger& level = logx::Error,
              const std::vector<std::string>& allow = {},
              std::source_location where = std::source_location::current());

 private:
  friend void ServeTree(const Tree& tree, Call& c);
  void Build();
  bool DecodeFailed(std::string_view body, std::string_view what, const Error& err);
  const Tree* tree_ = nullptr;
  std::shared_ptr<void> treeDoc_;
  std::shared_ptr<void> kept_;
  std::optional<std::string> body_;  // read ahead by the dispatcher
};

}  // namespace veltrane::component::base
