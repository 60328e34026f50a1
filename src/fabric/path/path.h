// The NVMe-oF paths of a storage device (each connects one host with one
// volume), at Paths/ and Paths/<ID>/ below the device. A POST creates a
// path in the storage stack, a DELETE of a member removes it, a DELETE of
// the collection with {"HostUUID": ...} removes every path of that host.
// No device root carries a Paths collection yet.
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

namespace veltrane::fabric::path {

struct Path : schema::OptionsDocumentation {
  std::shared_ptr<component::base::Base> Base;
  std::vector<std::string> hostIDs;
  std::vector<std::string> poolIDs;
  std::vector<std::string> volumeIDs;
  SCHEMA_DOC(HostNQN, std::optional<std::string>);
  SCHEMA_DOC(HostUUID, std::optional<std::string>);
  SCHEMA_DOC(VolumeNQN, std::optional<std::string>);
  SCHEMA_DOC(VolumeUUID, std::optional<std::string>);
  SCHEMA_DOC(UUID, std::optional<std::string>);
  SCHEMA_DOC(Hosts, std::optional<std::string>);
  SCHEMA_DOC(Pools, std::optional<std::string>);
  SCHEMA_DOC(Volumes, std::optional<std::string>);

  std::string Info() override;
  // The text form of its head.
  std::string String() const;
  veltrane::fabric::spdk::Path toSPDKPath() const;

  static constexpr auto JSONFields() {
    using json::Optional;
    using json::Writable;
    using R = Path;
    return json::Describe(
        json::Own("Path instance.", "Path."), JSON_EMBED(R, Base), JSON_INTERNAL(R, hostIDs), JSON_INTERNAL(R, poolIDs),
        JSON_INTERNAL(R, volumeIDs), JSON_DOC(R, HostNQN, "Host nqn.", "Host nqn.", Optional | Writable),
        JSON_DOC(R, HostUUID, "Host uuid.", "Host uuid.", Optional | Writable),
        JSON_DOC(R, VolumeNQN, "Volume nqn.", "Volume nqn.", Optional | Writable),
        JSON_DOC(R, VolumeUUID, "Volume uuid.", "Volume uuid.", Optional | Writable),
        JSON_DOC(R, UUID, "uuid", "uuid", Optional),
        JSON_DOC(R, Hosts,
                 "Link to associated Hosts. Model correspondence:{ IETF | RFC3986 | URI, IETF | RFC5988 | Web Linking }",
                 "Hosts", Optional),
        JSON_DOC(R, Pools,
                 "Link to associated Pools. Model correspondence:{ IETF | RFC3986 | URI, IETF | RFC5988 | Web Linking }",
                 "Pools", Optional),
        JSON_DOC(R, Volumes,
                 "Link to associated Volumes. Model correspondence:{ IETF | RFC3986 | URI, IETF | RFC5988 | Web "
                 "Linking }",
                 "Volumes", Optional));
  }
  JSON_RECORD(Path);
};

struct Paths : component::base::TreeUsage {
  std::shared_ptr<component::base::Bases> Bases;
  std::vector<std::shared_ptr<Path>> Members;
  // The host whose paths a DELETE of the collection removes (read from a
  // body only).
  SCHEMA_DOC(HostUUID, std::optional<std::string>);

  std::string Usage(const std::string& tree) override;
  std::string String() const;
  // The links of every member to its hosts, pools and volumes.
  void Load(const http::Request& r);

  // The links-only form: the members go, the link stays.
  void LinksOnly() { Members.clear(); }

  static constexpr auto JSONFields() {
    return json::Describe(json::Own("Paths collection.", "Paths", "[]object"), JSON_EMBED(Paths, Bases),
                          JSON_FIELD(Paths, Members, json::Optional),
                          JSON_DOC(Paths, HostUUID, "Host uuid.", "HostUUID", json::Optional | json::Writable));
  }
  JSON_RECORD(Paths);
};

// A path from the storage stack's record, with a fresh head and the
// member's method documentation.
std::shared_ptr<Path> newFromSPDKPath(const veltrane::fabric::spdk::Path& rec);

// Serves the Paths sub-route of a device on its call; `paths` may be null.
void Handler(const std::shared_ptr<Paths>& paths, component::base::Call& c);

std::shared_ptr<schema::HTTPInformationSchema> collectionHTTPInformationSchema();
std::shared_ptr<schema::HTTPInformationSchema> instanceHTTPInformationSchema();
// A member's own method documentation (GET, DELETE, HEAD, OPTIONS).
std::shared_ptr<schema::HTTPInformationSchema> memberHTTPInformationSchema();

}  // namespace veltrane::fabric::path

JSON_FIELD_TYPE(std::shared_ptr<veltrane::fabric::path::Paths>);
