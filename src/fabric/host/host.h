// The NVMe-oF hosts of a storage device (the initiators the storage stack
// lets connect to volumes), at Hosts/ and Hosts/<ID>/ below the device. A
// POST creates a host in the stack, a PUT changes one, a DELETE removes one.
// No device root carries a Hosts collection yet.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "component/base/base.h"
#include "component/base/call.h"
#include "libs/fabric/spdk/records.h"
#include "libs/schema/methods.h"
#include "libs/schema/schema.h"
#include "platform/http/http.h"
#include "platform/json/record.h"

namespace veltrane::fabric::host {


struct Host : schema::OptionsDocumentation {
  std::shared_ptr<component::base::Base> Base;
  std::vector<std::string> pathIDs;
  std::vector<std::string> poolIDs;
  std::vector<std::string> volumeIDs;
  SCHEMA_DOC(Description, std::optional<std::string>);
  SCHEMA_DOC(Name, std::optional<std::string>);
  SCHEMA_DOC(NQN, std::optional<std::string>);
  SCHEMA_DOC(UUID, std::optional<std::string>);
  SCHEMA_DOC(Paths, std::optional<std::string>);
  SCHEMA_DOC(Pools, std::optional<std::string>);
  SCHEMA_DOC(Volumes, std::optional<std::string>);

  std::string Info() override;
  std::string String() const;
  // The storage stack's host record with this host's values.
  veltrane::fabric::spdk::Host toSPDKHost() const;

  static constexpr auto JSONFields() {
    using json::Optional;
    using json::Writable;
    using R = Host;
    return json::Describe(
        json::Own("Host instance.", "Host."), JSON_EMBED(R, Base), JSON_INTERNAL(R, pathIDs), JSON_INTERNAL(R, poolIDs),
        JSON_INTERNAL(R, volumeIDs),
        JSON_DOC(R, Description, "description", "description", Optional | Writable),
        JSON_DOC(R, Name, "name", "name", Optional | Writable), JSON_DOC(R, NQN, "nqn", "nqn", Optional | Writable),
        JSON_DOC(R, UUID, "uuid", "uuid", Optional),
        JSON_DOC(R, Paths,
                 "Link to associated Paths. Model correspondence:{ IETF | RFC3986 | URI, IETF | RFC5988 | Web Linking }",
                 "Paths", Optional),
        JSON_DOC(R, Pools,
                 "Link to associated Pools. Model correspondence:{ IETF | RFC3986 | URI, IETF | RFC5988 | Web Linking }",
                 "Pools", Optional),
        JSON_DOC(R, Volumes,
                 "Link to associated Volumes. Model correspondence:{ IETF | RFC3986 | URI, IETF | RFC5988 | Web "
                 "Linking }",
                 "Volumes", Optional));
  }
  JSON_RECORD(Host);
};

struct Hosts : component::base::TreeUsage {
  std::shared_ptr<component::base::Bases> Bases;
  std::vector<std::shared_ptr<Host>> Members;

  std::string Usage(const std::string& tree) override;
  std::string String() const;
  // The links of every member to its paths, pools and volumes.
  void Load(const http::Request& r);

  // The links-only form: the members go, the link stays.
  void LinksOnly() { Members.clear(); }

  static constexpr auto JSONFields() {
    return json::Describe(json::Own("Hosts collection.", "Hosts", "[]object"), JSON_EMBED(Hosts, Bases),
                          JSON_FIELD(Hosts, Members, json::Optional));
  }
  JSON_RECORD(Hosts);
};

// A host from the storage stack's record: a fresh head (status "Unknown",
// health "OK"), the record's values, the member's method documentation.
std::shared_ptr<Host> newFromSPDKHost(const veltrane::fabric::spdk::Host& rec);

// Serves the Hosts sub-route of a device on its call; `hosts` may be null.
void Handler(const std::shared_ptr<Hosts>& hosts, component::base::Call& c);

// What a Hosts request allows: GET, HEAD, OPTIONS (the collection and a
// member alike).
std::shared_ptr<schema::HTTPInformationSchema> collectionHTTPInformationSchema();
std::shared_ptr<schema::HTTPInformationSchema> instanceHTTPInformationSchema();
// A member's own method documentation (GET, PUT, DELETE, HEAD, OPTIONS).
std::shared_ptr<schema::HTTPInformationSchema> memberHTTPInformationSchema();

}  // namespace veltrane::fabric::host

JSON_FIELD_TYPE(std::shared_ptr<veltrane::fabric::host::Hosts>);
