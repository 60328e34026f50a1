// "/System/Query/" and "/Devices/": the Query documents of every device this
// service can see (read back from the search engine, or gathered now by a
// scan and the peer queries), and this system's own device summary.
//
//   auto c = system::newContainer(r);          // Self and no members
//   auto g = system::GatherMembers(r, true, "queriesHandlerFunc");  // one scan, merged, within the bound
//   std::string body = system::ResultText(self, g);
#pragma once

#include <map>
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
#include "platform/json/parse.h"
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
  std::vector<std::string> PeersLeftOut;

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
        JSON_FIELD(R, Members, Optional), JSON_FIELD(R, PeersLeftOut, Optional));
  }
  JSON_RECORD(Container);
};

// The bound of a stored system query, shared by the scan that makes one and
// by every reader of systemquery.json: its text and its JSON values. A scan
// stops taking peers' documents before its result would pass either, so a
// result that was stored always reads back.
inline constexpr std::size_t kStoredQueryBytes = std::size_t{16} << 20;
inline constexpr std::size_t kStoredQueryValues = json::kStoredFileValues;
// What the container around the members may take of that bound: its Self
// (the request's host) and the peers it names as left out.
inline constexpr std::size_t kContainerRoom = std::size_t{256} << 10;
// The most peers PeersLeftOut names (the log names every one).
inline constexpr std::size_t kMaxNamedLeftOut = 1024;

// A member's text, written as it is.
struct MemberText {
  std::string_view text;
  void AppendJSON(std::string& out, bool, int) const { out += text; }
};

// The data form of a system query whose members are kept as the text they
// are stored in: what a GET answers and stores.
struct ResultDocument {
  std::optional<std::string> Self;
  std::vector<MemberText> Members;
  std::vector<std::string> PeersLeftOut;

  static constexpr auto JSONFields() {
    using R = ResultDocument;
    using json::Optional;
    return json::Describe(JSON_FIELD(R, Self, Optional), JSON_FIELD(R, Members, Optional),
                          JSON_FIELD(R, PeersLeftOut, Optional));
  }
  JSON_RECORD(ResultDocument);
};

// An empty container: Self is the request's base URL with "/System/Query/".
std::shared_ptr<Container> newContainer(http::Request& r);

// One document of a result: its data-form text, and the URL of the answer
// it came from (whose origin alone its links may be followed to).
struct StoredMember {
  std::string text;
  std::string source;
};

// What one scan found: the merged documents within the bound, and the peers
// whose documents were left out because they would have passed it.
struct Gathered {
  std::vector<StoredMember> members;
  std::vector<std::string> leftOut;  // at most kMaxNamedLeftOut, then "... and N more"
  std::size_t bytes = 0, values = 0;  // what the members' texts take
};

// The documents of a result as they come: each without its devices' repeats,
// one per Self (the first kept), the Query documents without devices left
// out, and a document that would take the result past its bound left out
// and named (a warning line per peer). Holds the texts alone.
class ResultBuilder {
 public:
  explicit ResultBuilder(std::string_view who) : who_(who) {}
  // Takes `q`, which came in the answer of `source`.
  void Add(const std::shared_ptr<Query>& q, const std::string& source);
  Gathered Take() &&;

 private:
  std::string who_;
  Gathered g_;
  std::map<std::string, bool> seen_;
  std::size_t unnamed_ = 0;
};

// The JSON of a result under `self` (empty: none), as a GET answers it.
std::string ResultText(const std::string& self, const Gathered& g);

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
