// The switch's pluggable transceivers (Transceivers): one member per port
// with transceiver data, read from the state database's TRANSCEIVER_INFO
// keys. Every text is served with its surrounding blanks cut.
//
//   auto c = transceiver::New(r);
//   transceiver::Handler(c, call);
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "component/base/element.h"
#include "libs/cim/records.h"
#include "network/table/table.h"

namespace veltrane::network::transceiver {

namespace base = component::base;

// One member as served. Parse fills the fields that come from the switch; table::Build then copies
// the record and adds Base, Associations and link, so a record straight from Parse is not ready to
// serve.
struct Transceiver : schema::OptionsDocumentation {
  // Null until Build sets it. Serve reads the ID through it without a check when it looks for an
  // existing member.
  std::shared_ptr<base::Base> Base;  // embedded
  // The port name from the database key. The macro also supplies the AdapterNameSchema member that
  // JSONFields lists, as it does for the other fields declared this way.
  SCHEMA_DOC(AdapterName, std::optional<std::string>);
  // Set by Build: the member's own ID under "Transceivers" and the ID made from its port under
  // "Adapters".
  std::optional<std::map<std::string, std::vector<std::string>>> Associations;
  schema::SchemaPtr AssociationsSchema;
  SCHEMA_DOC(Manufacturer, std::optional<std::string>);
  SCHEMA_DOC(ManufactureDate, std::optional<std::string>);
  SCHEMA_DOC(Model, std::optional<std::string>);
  // Also the raw text of the member's ID, so Parse must set it before it pushes the row.
  SCHEMA_DOC(SerialNumber, std::optional<std::string>);
  SCHEMA_DOC(Type, std::optional<std::string>);
  SCHEMA_DOC(CableType, std::optional<std::string>);
  SCHEMA_DOC(CableLength, std::optional<std::string>);
  SCHEMA_DOC(Connector, std::optional<std::string>);
  SCHEMA_DOC(Encoding, std::optional<std::string>);
  SCHEMA_DOC(Revision, std::optional<std::string>);
  SCHEMA_DOC(ExtendedIdentifier, std::optional<std::string>);
  // Derived from the is_replaceable field, not copied from it. Build's copy of the record shares
  // this object with the row.
  std::shared_ptr<cim::RemovalConditions> RemovalConditions;
  // Holds a pointer into kTransceivers rather than a copy; both usage methods below go through it.
  base::ElementLink link;

  std::string Info() override { return link.Usage(); }
  std::string InfoFor(const http::Request& r) override { return link.Usage(&r); }

  static constexpr json::RecordDoc kCollectionDoc = json::Own("Transceivers collection.", "Transceivers", "[]object");
  // The list the JSON code works from: a new field needs an entry here, and a second one for its
  // schema if it is declared with SCHEMA_DOC.
  static constexpr auto JSONFields() {
    using R = Transceiver;
    using json::Optional;
    return json::Describe(
        json::Own("Transceiver instance.", "Transceiver."), JSON_EMBED(R, Base), JSON_FIELD(R, AdapterName, Optional),
        JSON_FIELD(R, AdapterNameSchema, Optional), JSON_FIELD(R, Associations, Optional),
        JSON_FIELD(R, AssociationsSchema, Optional), JSON_FIELD(R, Manufacturer, Optional),
        JSON_FIELD(R, ManufacturerSchema, Optional), JSON_FIELD(R, ManufactureDate, Optional),
        JSON_FIELD(R, ManufactureDateSchema, Optional), JSON_FIELD(R, Model, Optional),
        JSON_FIELD(R, ModelSchema, Optional), JSON_FIELD(R, SerialNumber, Optional),
        JSON_FIELD(R, SerialNumberSchema, Optional), JSON_FIELD(R, Type, Optional), JSON_FIELD(R, TypeSchema, Optional),
        JSON_FIELD(R, CableType, Optional), JSON_FIELD(R, CableTypeSchema, Optional),
        JSON_FIELD(R, CableLength, Optional), JSON_FIELD(R, CableLengthSchema, Optional),
        JSON_FIELD(R, Connector, Optional), JSON_FIELD(R, ConnectorSchema, Optional), JSON_FIELD(R, Encoding, Optional),
        JSON_FIELD(R, EncodingSchema, Optional), JSON_FIELD(R, Revision, Optional),
        JSON_FIELD(R, RevisionSchema, Optional), JSON_FIELD(R, ExtendedIdentifier, Optional),
        JSON_FIELD(R, ExtendedIdentifierSchema, Optional), JSON_FIELD(R, RemovalConditions, Optional),
        JSON_INTERNAL(R, link));
  }
  JSON_RECORD(Transceiver);
};

using Transceivers = base::ElementCollection<Transceiver>;
// Collections and members keep pointers to its element part, so it must stay an object of static
// lifetime.
extern const table::Kind kTransceivers;

std::shared_ptr<Transceivers> New(http::Request& r);
// Works on dump text alone and runs no command, so it can be tried on sample text. Rows come back
// in dump order; sorting and the numbering of repeated serials are left to Build.
std::vector<table::Row<Transceiver>> Parse(std::string_view dump);
// Takes a collection from New. Serve's actions hold c by reference, so it must live until the call
// returns.
void Handler(const std::shared_ptr<Transceivers>& c, base::Call& call);

}  // namespace veltrane::network::transceiver

namespace veltrane::component::base {
// Keeps each including file from instantiating the template itself; transceiver.cpp holds the
// definition.
extern template struct ElementCollection<network::transceiver::Transceiver>;
}
JSON_FIELD_TYPE(std::shared_ptr<veltrane::network::transceiver::Transceivers>);
