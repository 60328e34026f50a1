// The switch's IP neighbour table (Neighbors): one member per neighbour
// address on one of the switch's interfaces, read from the state database's
// NEIGH_TABLE keys.
//
//   auto c = neighbor::New(r);
//   neighbor::Handler(c, call);
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "component/base/element.h"
#include "libs/cim/records.h"
#include "network/table/table.h"

namespace veltrane::network::neighbor {

namespace base = component::base;

// One address resolved on one interface. Parse sets AdapterName, PortID, IPAddress and NetworkType
// and leaves Base, Associations and link unset.
struct Neighbor : schema::OptionsDocumentation {
  std::shared_ptr<base::Base> Base;  // embedded
  SCHEMA_DOC(AdapterName, std::optional<std::string>);
  std::optional<std::map<std::string, std::vector<std::string>>> Associations;
  schema::SchemaPtr AssociationsSchema;
  // The neighbour's MAC address, from the entry's "neigh" field; it also serves as the row's raw
  // ID.
  SCHEMA_DOC(PortID, std::optional<std::string>);
  // Comes from the key, not from a field of the entry, and keeps the colons of an IPv6 address.
  SCHEMA_DOC(IPAddress, std::optional<std::string>);
  // IPv4 or IPv6, decided by the entry's "family" field and not by the look of the address.
  std::shared_ptr<cim::NetworkType> NetworkType;
  base::ElementLink link;

  std::string Info() override { return link.Usage(); }
  // Passes the request on to the link, which Info has to do without.
  std::string InfoFor(const http::Request& r) override { return link.Usage(&r); }

  static constexpr json::RecordDoc kCollectionDoc = json::Own("Neighbors collection.", "Neighbors", "[]object");
  static constexpr auto JSONFields() {
    using R = Neighbor;
    using json::Optional;
    // NetworkType is listed without a Schema sibling; a new field must be entered here too.
    return json::Describe(
        json::Own("Neighbor instance.", "Neighbor."), JSON_EMBED(R, Base), JSON_FIELD(R, AdapterName, Optional),
        JSON_FIELD(R, AdapterNameSchema, Optional), JSON_FIELD(R, Associations, Optional),
        JSON_FIELD(R, AssociationsSchema, Optional), JSON_FIELD(R, PortID, Optional), JSON_FIELD(R, PortIDSchema, Optional),
        JSON_DOC(R, IPAddress,
                 "IP Address. Model correspondence:{ DMTF | CIM v2.50 | "
                 "ManagedSystemElement.FSIPInterfaceSettingData.IPAddress }",
                 "IPAddress", Optional),
        JSON_FIELD(R, NetworkType, Optional), JSON_INTERNAL(R, link));
  }
  JSON_RECORD(Neighbor);
};

using Neighbors = base::ElementCollection<Neighbor>;
extern const table::Kind kNeighbors;

// When the dump fails, the collection is still built, from no rows.
std::shared_ptr<Neighbors> New(http::Request& r);
// Expects the output of a dump limited to NEIGH_TABLE keys; it does not compare the table name
// itself.
std::vector<table::Row<Neighbor>> Parse(std::string_view dump);
void Handler(const std::shared_ptr<Neighbors>& c, base::Call& call);

}  // namespace veltrane::network::neighbor

namespace veltrane::component::base {
// Matched by the instantiation in neighbor.cpp, which has to stay for the including files to link.
extern template struct ElementCollection<network::neighbor::Neighbor>;
}
JSON_FIELD_TYPE(std::shared_ptr<veltrane::network::neighbor::Neighbors>);
