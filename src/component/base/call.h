// The facts of one request, decided once by the frame right behind the gate
// and read by every handler of the request (tree sub-routes, element kinds,
// resources) instead of looking at the request's target again: the user,
// the target (this host, or the enclosure proxied to by "?IPAddress=") and
// the tree word of the answer. The frame also owns the one path splitter
// behind a route.
//
//   const base::Facts& f = base::FactsOf(r);   // made on first use
//   if (f.proxied) ... f.address ...
//   base::Route rt = base::RouteOf(r, "/Storage/Devices/");
#pragma once

#include <string>
#include <string_view>

#include "libs/schema/schema.h"
#include "platform/http/http.h"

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

}  // namespace veltrane::component::base
