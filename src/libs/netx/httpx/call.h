// The facts of one call on the service, worked out once from the request
// and kept with it (in the request's mark): what the gate decided and
// whether the call is for a Redfish-proxied enclosure. Every layer reads
// them from here instead of looking at the request's query again.
//
//   httpx::Call& c = httpx::CallOf(r);   // parsed on first use
//   if (c.redfish) ... c.address ...
#pragma once

#include <string>

#include "platform/http/http.h"

namespace veltrane::netx::httpx {

struct Call {
  // The header gate let the request through, for `user`.
  bool gatePassed = false;
  // The authenticated user (set by the gate; empty before it).
  std::string user;
  // The first "IPAddress" query value: the address of the proxied enclosure.
  std::string address;
  // The call is for a Redfish-proxied enclosure (`address` is not empty).
  bool redfish = false;
  // The request target names "IPAddress" anywhere (path or query).
  bool targetNamesAddress = false;
  // Whether the answer speaks of the storage tree on the access server (the
  // tree word of links and usage texts). A resource that splits the path
  // behind its relative URI sets it from targetNamesAddress; a layer asking
  // whether the call is proxied (Proxied) sets it from `redfish`.
  bool treeMark = false;

  bool parsed = false;
};

// The call facts of `r`, parsed from its target on first use.
Call& CallOf(http::Request& r);
// The facts when they were parsed, else null.
const Call* FindCall(const http::Request& r);
// Parses the target's facts again (after the target was replaced).
void ReparseCall(http::Request& r);

// The proxied enclosure's address of a request that cannot be marked (its
// facts when parsed, else read from the query).
const std::string& AddressOf(const http::Request& r);

// Whether the call is for a Redfish-proxied enclosure; the answer's tree
// word follows it from here on.
bool Proxied(http::Request& r);
// The tree word's mark (see Call::treeMark); false before any layer set it.
inline bool TreeMark(const http::Request& r) {
  const Call* c = FindCall(r);
  return c && c->treeMark;
}
// The authenticated user the gate recorded ("" when none).
const std::string& GateUser(const http::Request& r);

}  // namespace veltrane::netx::httpx
