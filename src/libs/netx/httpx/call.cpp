/*
 * Works out a request's address facts on first use and keeps them in its mark, where later calls
 * find them. CallOf, ReparseCall and Proxied may write the mark; the functions taking a const
 * request only read it.
 */
#include "libs/netx/httpx/call.h"

namespace veltrane::netx::httpx {

namespace {

const std::string& CallQueryAddress(const http::Request& r) {
  static const std::string none;
  const auto& q = r.Query();
  auto it = q.find("IPAddress");
  return it == q.end() || it->second.empty() ? none : it->second.front();
}

// Leaves gatePassed, user and treeMark alone, so ReparseCall keeps them. With "?IPAddress=" the
// address is empty and redfish false, yet targetNamesAddress is true.
void ParseCallFacts(http::Request& r, Call& c) {
  c.address = CallQueryAddress(r);
  c.redfish = !c.address.empty();
  c.targetNamesAddress = r.requestURI.find("IPAddress") != std::string::npos;
  c.parsed = true;
}

}  // namespace

Call& CallOf(http::Request& r) {
  Call& c = r.mark.Get<Call>();
  if (!c.parsed) ParseCallFacts(r, c);
  return c;
}

const Call* FindCall(const http::Request& r) { return r.mark.Find<Call>(); }

const std::string& GateUser(const http::Request& r) {
  static const std::string none;
  const Call* c = FindCall(r);
  return c ? c->user : none;
}

void ReparseCall(http::Request& r) { ParseCallFacts(r, r.mark.Get<Call>()); }

const std::string& AddressOf(const http::Request& r) {
  const Call* c = FindCall(r);
  return c && c->parsed ? c->address : CallQueryAddress(r);
}

bool Proxied(http::Request& r) {
  Call& c = CallOf(r);
  c.treeMark = c.redfish;
  return c.redfish;
}

}  // namespace veltrane::netx::httpx
