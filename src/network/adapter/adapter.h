// The Adapters collection of a device: one member per host network
// interface that the caller's filter selects, linked to the ports of that
// interface. Built afresh for every request; nothing is stored.
//
//   auto adapters = adapter::NewAdapters(r, ".*", true);   // registers <device>/Adapters/
//   adapter::Handler(adapters, c);                           // answers a request below Adapters/ on its call
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "component/base/base.h"
#include "component/base/call.h"
#include "libs/schema/methods.h"
#include "libs/schema/schema.h"
#include "platform/http/http.h"
#include "platform/json/record.h"

namespace veltrane::network::adapter {

namespace base = component::base;

struct Adapter : schema::OptionsDocumentation {
  std::vector<std::string> vlanIDs;  // never filled here
  std::shared_ptr<base::Base> Base;  // embedded
  std::string ipv4Address;
  std::string ipv6Address;
  SCHEMA_DOC(Associations, std::optional<std::map<std::string, std::vector<std::string>>>);
  SCHEMA_DOC(HostName, std::optional<std::string>);
  SCHEMA_DOC(Ports, std::optional<std::string>);

  void Initialize();
  void Documented();
  std::string Info() override;
  std::string String() const;

  static constexpr auto JSONFields() {
    using json::Optional;
    using A = Adapter;
    return json::Describe(
        json::Own("Adapter instance", "Adapter"), JSON_INTERNAL(A, vlanIDs), JSON_EMBED(A, Base),
        JSON_INTERNAL(A, ipv4Address), JSON_INTERNAL(A, ipv6Address),
        JSON_DOC_TYPED(A, Associations, "map[string][]string", "Associations for this object.", "Associations",
                       Optional),
        JSON_FIELD(A, HostName, Optional), JSON_FIELD(A, HostNameSchema, Optional),
        JSON_DOC(A, Ports,
                 "Link to associated Ports. Model correspondence:{ IETF | RFC3986 | URI, IETF | RFC5988 | Web "
                 "Linking }",
                 "Ports", Optional));
  }
  JSON_RECORD(Adapter);
};
using AdapterPtr = std::shared_ptr<Adapter>;

struct Adapters : component::base::TreeUsage {
  std::shared_ptr<base::Bases> Bases;  // embedded
  std::vector<AdapterPtr> Members;

  // Each member's Ports link: the device's Ports collection filtered to
  // the adapter.
  void Load(http::Request& r);
  void LinksOnly() { Members.clear(); }
  std::string Usage(const std::string& tree) override;
  std::string String() const;

  static constexpr auto JSONFields() {
    return json::Describe(json::Own("Adapters collection", "Adapters", "[]object"), JSON_EMBED(Adapters, Bases),
                          JSON_FIELD(Adapters, Members, json::Optional));
  }
  JSON_RECORD(Adapters);
};
using AdaptersPtr = std::shared_ptr<Adapters>;

std::shared_ptr<schema::HTTPInformationSchema> collectionHTTPInformationSchema();
std::shared_ptr<schema::HTTPInformationSchema> instanceHTTPInformationSchema();

// The adapters of the host's interfaces whose names `ifaceFilter` matches
// (a non-empty match; empty: every interface); registers the collection's
// route under the request's device when asked.
AdaptersPtr NewAdapters(http::Request& r, const std::string& ifaceFilter, bool registerRoutes);

// The answer body for a request: the member named (compID) when it is the
// one left, else the collection; OPTIONS documents at most one member.
std::string toJSON(const AdaptersPtr& a, http::Request& r, const std::string& compID);

// Answers a request below a device's Adapters/ on its call (the collection
// may be absent).
void Handler(const AdaptersPtr& adapters, base::Call& c);

// The collection's route behind the gate: builds the collection with the
// filter of the device type and hands the request to Handler.
http::Handler RouteHandler();
// The same for a request that has passed the gate already (the device
// root's router, for the route in another letter case).
void ServeRoute(base::Call& c);

}  // namespace veltrane::network::adapter

JSON_FIELD_TYPE(std::shared_ptr<veltrane::network::adapter::Adapters>);
