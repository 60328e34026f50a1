// The Connectors collection of an enclosure: its SAS connectors, one member
// per connector element of the status page, with the connector type, whether
// a cable is mated and the lane width. Read-only.
//
//   auto connectors = connector::New(r, enc.get());     // null without an enclosure
//   connector::Handler(connectors, c, enc.get(), runner);
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "component/base/element.h"
#include "libs/logx/exec.h"

namespace veltrane::element::connector {

namespace base = component::base;

// A connector's lane width, from the layout table.
struct ConnectorLayout {
  schema::SchemaPtr Schema;  // embedded
  SCHEMA_DOC(ID, std::optional<int64_t>);
  SCHEMA_DOC(Name, std::optional<std::string>);

  // The layout table's numbers and names as the enumerations.
  void Documented();

  static constexpr auto JSONFields() {
    using R = ConnectorLayout;
    using json::Optional;
    return json::Describe(
        json::Own("Connector layout.  Model correspondence:{ DMTF | CIM v2.50 | PhysicalElement.PhysicalConnector.Layout }",
                  "Layout", "string"),
        JSON_EMBED(R, Schema), JSON_DOC(R, ID, "Connector layout ID.", "ID", Optional),
        JSON_DOC(R, Name, "Connector layout name.", "name", Optional));
  }
  JSON_RECORD(ConnectorLayout);
};

inline constexpr std::string_view kConnectorDoc =
    "Connector instance. Model correspondence:{ DMTF | CIM v2.50 | PhysicalElement.PhysicalConnector }";

struct Connector : schema::OptionsDocumentation {
  std::shared_ptr<base::Base> Base;  // embedded
  SCHEMA_DOC(ConnectorDescription, std::optional<std::string>);
  SCHEMA_DOC(CablePresent, std::optional<bool>);
  std::shared_ptr<ConnectorLayout> Layout;
  // A proxied enclosure's link to the controllers the connector belongs to.
  std::optional<std::string> Controllers;
  base::ElementLink link;

  std::string Info() override { return link.Usage(); }
  std::string InfoFor(const http::Request& r) override { return link.Usage(&r); }

  static constexpr json::RecordDoc kCollectionDoc = json::Own("Connectors collection.", "Connectors", "[]object");
  static constexpr auto JSONFields() {
    using R = Connector;
    using json::Optional;
    return json::Describe(
        json::Own(kConnectorDoc, kConnectorDoc), JSON_EMBED(R, Base),
        JSON_DOC(R, ConnectorDescription,
                 "Connector description.  Model correspondence:{ DMTF | CIM v2.50 | "
                 "PhysicalElement.PhysicalConnector.ConnectorDescription }",
                 "ConnectorDescription", Optional),
        JSON_DOC(R, CablePresent,
                 "Connector Present.  Model correspondence:{ DMTF | CIM v2.50 | "
                 "PhysicalElement.PhysicalConnector.ConnectorPresent }",
                 "ConnectorPresent", Optional),
        JSON_FIELD(R, Layout, Optional),
        JSON_FIELD(R, Controllers, Optional), JSON_INTERNAL(R, link));
  }
  JSON_RECORD(Connector);
};

using Connectors = base::ElementCollection<Connector>;

extern const base::ElementKind kConnectors;

// The collection of the enclosure's SAS connectors for request `r`; null
// without an enclosure.
std::shared_ptr<Connectors> New(http::Request& r, const enclosure::SesEnclosure* enc);
// Fills the members from their elements: cable, name and ID from the
// element description, connector type, layout; no indicator LED.
void Load(Connectors& c, http::Request& r);
// Answers one request on the collection (null: the device has none); the
// enclosure and the runner are not used.
void Handler(const std::shared_ptr<Connectors>& coll, component::base::Call& c,
             const enclosure::SesEnclosure* enc, const logx::ExecSource* execSource);

// A connector's name from its element description: the parts between "_",
// at most the first three, joined by blanks.
std::string NameFromDescription(const std::string& description);

}  // namespace veltrane::element::connector

namespace veltrane::component::base {
extern template struct ElementCollection<element::connector::Connector>;
}
JSON_FIELD_TYPE(std::shared_ptr<veltrane::element::connector::Connectors>);
