// "/System/Query/" and "/Devices/": the Query documents of every device this
// service can see (read back from the search engine, or gathered now by a
// scan and the peer queries), and this system's own device summary.
//
//   auto c = system::newContainer(r);          // Self and no members
//   auto members = system::GatherMembers(r);   // one scan and its queries, merged
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "component/base/resource.h"
#include "libs/netx/httpx/collect.h"
#include "libs/schema/methods.h"
#include "libs/schema/schema.h"
#include "platform/http/http.h"
#include "platform/json/record.h"
#include "system/query.h"

namespace veltrane::system {

struct Container : schema::OptionsDocumentation {
  schema::SchemaPtr Schema;
  std::shared_ptr<schema::HTTPInformationSchema> HTTPInformationSchema;
  SCHEMA_DOC(Self, std::optional<std::string>);
  SCHEMA_DOC(DiscoveryTimeout, std::optional<uint64_t>);
  SCHEMA_DOC(Netmask, std::optional<std::string>);
  SCHEMA_DOC(QueryTimeout, std::optional<uint64_t>);
  SCHEMA_DOC(Threads, std::optional<uint64_t>);
  SCHEMA_DOC(Dynamic, std::optional<bool>);
  std::vector<std::shared_ptr<Query>> Members;

  std::string Info() override;
  // The document as indented JSON, for logs.
  std::string String() const;

  static constexpr auto JSONFields() {
    using R = Container;
    using json::Optional;
    using json::Writable;
    return json::Describe(
        json::Own("Array of SystemQuery.", "SystemQuery", "[]object"), JSON_EMBED(R, Schema),
        JSON_NEVER(R, HTTPInformationSchema),
        JSON_DOC(R, Self,
                 "Self link to System Query. Model correspondence:{ IETF | RFC3986 | URI, IETF | RFC5988 | Web "
                 "Linking }",
                 "Self", Optional),
        JSON_DOC(R, DiscoveryTimeout, "Timeout for system discovery.", "DiscoveryTimeout", Optional | Writable),
        JSON_DOC(R, Netmask, "Netmask for system discovery.", "Netmask", Optional | Writable),
        JSON_DOC(R, QueryTimeout, "Timeout for system query.", "QueryTimeout", Optional | Writable),
        JSON_DOC(R, Threads, "Threads used for system discovery.", "Threads", Optional | Writable),
        JSON_DOC(R, Dynamic, "Dynamic discovery or fetch from ES.", "Dynamic", Optional | Writable),
        JSON_FIELD(R, Members, Optional));
  }
  JSON_RECORD(Container);
};

// An empty container: Self is the request's base URL with "/System/Query/".
std::shared_ptr<Container> newContainer(http::Request& r);

// What one scan found: the merged documents, and the instance URLs that the
// peer query confirmed (the origins a peer credential may go to).
struct Gathered {
  std::vector<std::shared_ptr<Query>> members;
  std::vector<std::string> confirmed;
};

// The placeholder document of a peer whose answer did not decode.
std::shared_ptr<Query> PeerPlaceholder(const netx::httpx::URLCollectionData& entry);

// One scan of the enabled ranges (access server) and the three peer queries
// as their switches say, under the scan lock; `who` names the caller in the
// log lines ("queriesHandlerFunc", "DeviceDiscovery"). A stop requested on
// `stop` (also while it waits for the lock) ends it with what it has.
Gathered GatherMembers(http::Request& r, bool placeholders, std::string_view who, std::stop_token stop = {});

// The handlers of the two routes (behind the system routes' gate).
const component::base::Resource& DevicesResource();
const component::base::Resource& QueriesResource();

}  // namespace veltrane::system
