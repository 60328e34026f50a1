// The switch's VLANs: one member per VLAN with its name, number, IPv4
// address and member ports (tagged or not), read from the state database:
// the VLAN list, then the interface and the member keys of each VLAN
// (1 + 2N runs of the dump for N VLANs).
//
//   auto c = vlan::New(r);
//   vlan::Handler(c, call);
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "component/base/element.h"
#include "network/table/table.h"

namespace veltrane::network::vlan {

namespace base = component::base;

struct Port {
  schema::SchemaPtr Schema;  // embedded
  SCHEMA_DOC(Name, std::optional<std::string>);
  SCHEMA_DOC(Tagged, std::optional<bool>);
  static constexpr auto JSONFields() {
    using json::Optional;
    return json::Describe(json::Own("Port instance", "Port"), JSON_EMBED(Port, Schema),
                          JSON_DOC(Port, Name, "Port Name", "Name", Optional),
                          JSON_DOC(Port, Tagged, "Port Tagged", "Tagged", Optional));
  }
  JSON_RECORD(Port);
};

struct VLAN : schema::OptionsDocumentation {
  std::shared_ptr<base::Base> Base;  // embedded
  SCHEMA_DOC(Name, std::optional<std::string>);
  SCHEMA_DOC(IPv4Address, std::optional<std::string>);
  std::optional<std::map<std::string, std::vector<std::string>>> Associations;
  schema::SchemaPtr AssociationsSchema;
  std::vector<std::shared_ptr<vlan::Port>> Ports;
  base::ElementLink link;

  std::string Info() override { return link.Usage(); }
  std::string InfoFor(const http::Request& r) override { return link.Usage(&r); }

  static constexpr json::RecordDoc kCollectionDoc = json::Own("VLANs collection.", "VLANs", "[]object");
  static constexpr auto JSONFields() {
    using R = VLAN;
    using json::Optional;
    return json::Describe(json::Own("VLAN instance.", "VLAN."), JSON_EMBED(R, Base), JSON_FIELD(R, Name, Optional),
                          JSON_FIELD(R, NameSchema, Optional),
                          JSON_DOC(R, IPv4Address,
                                   "IPv4Address. Model correspondence:{ DMTF | CIM v2.50 | "
                                   "EnabledLogicalElement.ServiceAccessPoint.ProtocolEndpoint.IPProtocolEndpoint."
                                   "IPv4Address }",
                                   "IPv4Address", Optional),
                          JSON_FIELD(R, Associations, Optional), JSON_FIELD(R, AssociationsSchema, Optional),
                          JSON_FIELD(R, Ports), JSON_INTERNAL(R, link));
  }
  JSON_RECORD(VLAN);
};

using VLANs = base::ElementCollection<VLAN>;
extern const table::Kind kVLANs;

// The VLANs for request `r`. A failing list gives none; a failing read of
// one VLAN's interfaces or members ends the reading with the VLANs read
// before it.
std::shared_ptr<VLANs> New(http::Request& r);
void Handler(const std::shared_ptr<VLANs>& c, base::Call& call);

}  // namespace veltrane::network::vlan

namespace veltrane::component::base {
extern template struct ElementCollection<network::vlan::VLAN>;
}
JSON_FIELD_TYPE(std::shared_ptr<veltrane::network::vlan::VLANs>);
