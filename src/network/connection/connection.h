// The switch's LLDP neighbours (Connections): one member per port on which
// a remote system announced itself, read from the state database's
// LLDP_ENTRY_TABLE keys. The capability and chassis-ID subtype codes are
// tables of data (connection.cpp).
//
//   auto c = connection::New(r);           // the table for this request
//   connection::Handler(c, call);
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "component/base/element.h"
#include "network/table/table.h"

namespace veltrane::network::connection {

namespace base = component::base;

// One capability a remote system announced (one bit of its mask).
struct Capability {
  // Shared by the whole record, next to the schemas that SCHEMA_DOC adds for single fields, such
  // as IDSchema and NameSchema.
  schema::SchemaPtr Schema;  // embedded
  // The bit's value, not its position: Router is 8, not 3.
  SCHEMA_DOC(ID, std::optional<int64_t>);
  SCHEMA_DOC(Name, std::optional<std::string>);
  // Comes from the same table row as the name, but Documented adds no enumeration for it.
  SCHEMA_DOC(CapabilityDescription, std::optional<std::string>);
  // Lists the codes of the capability table in IDSchema and NameSchema; does nothing when either
  // of them is null.
  void Documented();
  static constexpr auto JSONFields() {
    using json::Optional;
    return json::Describe(
        json::Own("Enumeration indicating the capabilities to which the Device is dedicated, if any, and what "
                  "functionality is provided. Model correspondence:{ DMTF | CIM v2.50 | System.ComputerSystem.Dedicated }",
                  "Capability"),
        JSON_EMBED(Capability, Schema), JSON_DOC(Capability, ID, "Capability numeric value.", "ID", Optional),
        JSON_DOC(Capability, Name, "Capability name.", "Name", Optional),
        JSON_DOC(Capability, CapabilityDescription, "Capability description.", "CapabilityDescription", Optional));
  }
  // Goes with JSON_RECORD_DEFINE(Capability) in connection.cpp; add or remove the two together.
  JSON_RECORD(Capability);
};

// The decoded mask of one remote system. NewCapabilities puts in at least one member, since an
// empty mask counts as End Station.
struct Capabilities {
  schema::SchemaPtr Schema;  // embedded
  std::vector<std::shared_ptr<Capability>> Members;
  static constexpr auto JSONFields() {
    return json::Describe(json::Own("Capabilities collection.", "Capabilities", "[]object"),
                          JSON_EMBED(Capabilities, Schema), JSON_FIELD(Capabilities, Members, json::Optional));
  }
  JSON_RECORD(Capabilities);
};

// A chassis-ID or port-ID subtype.
struct ChassisIDSubtype {
  schema::SchemaPtr Schema;  // embedded
  // Holds the number as read, even one the subtype table lacks; text that is not a number has
  // become 0 by then.
  SCHEMA_DOC(ID, std::optional<int64_t>);
  // NewChassisIDSubtype sets this in every case, to an empty string when the number has no table
  // entry.
  SCHEMA_DOC(Name, std::optional<std::string>);
  // Works like Capability::Documented, with the subtype codes 0 to 7.
  void Documented();
  static constexpr auto JSONFields() {
    using json::Optional;
    return json::Describe(json::Own("ChassisIDSubtype", "ChassisIDSubtype"), JSON_EMBED(ChassisIDSubtype, Schema),
                          JSON_DOC(ChassisIDSubtype, ID, "ChassisIDSubtype numeric value.", "ID", Optional),
                          JSON_DOC(ChassisIDSubtype, Name, "ChassisIDSubtype description.", "Name", Optional));
  }
  JSON_RECORD(ChassisIDSubtype);
};

// The management addresses of a remote system.
struct IPAddress {
  schema::SchemaPtr Schema;  // embedded
  // The field has the name of its struct. C++ allows that only while the struct declares no
  // constructor, so adding one here would stop it compiling.
  SCHEMA_DOC(IPAddress, std::optional<std::string>);
  static constexpr auto JSONFields() {
    return json::Describe(
        json::Own("IP addresses for the API on this Device. Model correspondence:{ DMTF | CIM v2.50 | "
                  "ManagedSystemElement.FSIPInterfaceSettingData.IPAddress }",
                  "IPAddress"),
        JSON_EMBED(IPAddress, Schema),
        JSON_DOC(IPAddress, IPAddress,
                 "IP addresses for the API on this Device. Model correspondence:{ DMTF | CIM v2.50 | "
                 "ManagedSystemElement.FSIPInterfaceSettingData.IPAddress }",
                 "IPAddress", json::Optional));
  }
};

// Parse creates this list even when the entry has no management address; Members is then empty
// rather than the pointer null.
struct IPAddresses {
  schema::SchemaPtr Schema;  // embedded
  std::vector<std::shared_ptr<connection::IPAddress>> Members;
  static constexpr auto JSONFields() {
    return json::Describe(
        json::Own("Array of listening IP addresses for the API on this Device. Model correspondence:{ DMTF | CIM "
                  "v2.50 | ManagedSystemElement.FSIPInterfaceSettingData.IPAddress }",
                  "IPAddresses", "[]object"),
        JSON_EMBED(IPAddresses, Schema), JSON_FIELD(IPAddresses, Members, json::Optional));
  }
};

// What one local port heard from its remote system. Parse fills the fields read from the entry and
// leaves Base, Associations and link unset; the raw ID and the link to the adapter travel beside
// the record in its table::Row.
struct Connection : schema::OptionsDocumentation {
  std::shared_ptr<base::Base> Base;  // embedded
  SCHEMA_DOC(Name, std::optional<std::string>);  // never filled
  // The local interface, taken from the database key and not from the entry's fields.
  SCHEMA_DOC(AdapterName, std::optional<std::string>);
  std::optional<std::map<std::string, std::vector<std::string>>> Associations;
  schema::SchemaPtr AssociationsSchema;
  SCHEMA_DOC(SystemName, std::optional<std::string>);
  SCHEMA_DOC(SystemDescription, std::optional<std::string>);
  // The type is written with connection:: because the member takes over the name inside this
  // struct; the same holds for ChassisIDSubtype and IPAddresses.
  std::shared_ptr<connection::Capabilities> Capabilities;
  SCHEMA_DOC(ChassisID, std::optional<std::string>);
  std::shared_ptr<connection::ChassisIDSubtype> ChassisIDSubtype;
  SCHEMA_DOC(PortID, std::optional<std::string>);
  // Uses the chassis-ID record and its code table for the port ID as well.
  std::shared_ptr<connection::ChassisIDSubtype> PortIDSubtype;
  SCHEMA_DOC(PortDescription, std::optional<std::string>);
  // In the order of the comma-separated text they are read from.
  std::shared_ptr<connection::IPAddresses> IPAddresses;
  // The source of the usage text for both overrides below; described as JSON_INTERNAL, unlike the
  // fields.
  base::ElementLink link;

  std::string Info() override { return link.Usage(); }
  // Differs from Info in handing the request to the link, which Info calls without one.
  std::string InfoFor(const http::Request& r) override { return link.Usage(&r); }

  // The collection is a template instance with no description of its own here, so the element type
  // carries it; the Own entry in JSONFields describes a single member.
  static constexpr json::RecordDoc kCollectionDoc = json::Own("Connections collection.", "Connections", "[]object");
  static constexpr auto JSONFields() {
    using R = Connection;
    using json::Optional;
    // Plain values are listed together with their Schema sibling. Capabilities, the two subtypes
    // and IPAddresses have none, because those records embed a schema themselves. A new field has
    // to be entered here as well as declared above.
    return json::Describe(
        json::Own("Connection instance.", "Connection."), JSON_EMBED(R, Base), JSON_FIELD(R, Name, Optional),
        JSON_FIELD(R, NameSchema, Optional), JSON_FIELD(R, AdapterName, Optional),
        JSON_FIELD(R, AdapterNameSchema, Optional), JSON_FIELD(R, Associations, Optional),
        JSON_FIELD(R, AssociationsSchema, Optional), JSON_FIELD(R, SystemName, Optional),
        JSON_FIELD(R, SystemNameSchema, Optional), JSON_FIELD(R, SystemDescription, Optional),
        JSON_FIELD(R, SystemDescriptionSchema, Optional), JSON_FIELD(R, Capabilities, Optional),
        JSON_FIELD(R, ChassisID, Optional), JSON_FIELD(R, ChassisIDSchema, Optional),
        JSON_FIELD(R, ChassisIDSubtype, Optional), JSON_FIELD(R, PortID, Optional), JSON_FIELD(R, PortIDSchema, Optional),
        JSON_FIELD(R, PortIDSubtype, Optional), JSON_FIELD(R, PortDescription, Optional),
        JSON_FIELD(R, PortDescriptionSchema, Optional), JSON_FIELD(R, IPAddresses, Optional), JSON_INTERNAL(R, link));
  }
  JSON_RECORD(Connection);
};

using Connections = base::ElementCollection<Connection>;
// This declaration gives the constant external linkage; a const defined at namespace scope without
// it would be private to connection.cpp.
extern const table::Kind kConnections;

// The capabilities of an 8-bit mask, in bit order (0 counts as 1).
std::shared_ptr<Capabilities> NewCapabilities(uint8_t mask);
// Used for chassis and port subtypes alike; a number outside 0 to 7 is kept with an empty name.
std::shared_ptr<ChassisIDSubtype> NewChassisIDSubtype(int64_t n);

// The table for request `r`; a failed read gives no members.
std::shared_ptr<Connections> New(http::Request& r);
// The records of a dump's text, unsorted, with their raw IDs.
std::vector<table::Row<Connection>> Parse(std::string_view dump);
void Handler(const std::shared_ptr<Connections>& c, base::Call& call);

}  // namespace veltrane::network::connection

namespace veltrane::component::base {
// Stops each including file from instantiating the collection itself; they link against the
// instantiation in connection.cpp, which must therefore stay.
extern template struct ElementCollection<network::connection::Connection>;
}
JSON_FIELD_TYPE(std::shared_ptr<veltrane::network::connection::Connections>);
