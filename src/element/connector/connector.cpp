/*
 * Turns the SAS connector elements of an enclosure's status page into the Connectors collection.
 * New creates the members, drops those of overall elements and calls Load, which fills each one
 * from the element its SourceIndex names. That index is the only tie between member and page, so
 * it has to stay a position in ElementSASConnectors even when members are removed.
 */
#include "element/connector/connector.h"

#include "component/base/element_impl.h"
#include "libs/cim/tables.h"
#include "libs/logx/log.h"
#include "libs/netx/httpx/uri.h"
#include "libs/scsi/ses/pages.h"

namespace veltrane::component::base {
// The header declares this instantiation extern, so other units rely on the definition made here.
template struct ElementCollection<element::connector::Connector>;
}
JSON_FIELD_TYPE_DEFINE(std::shared_ptr<veltrane::element::connector::Connectors>)

namespace veltrane::element::connector {

namespace httpx = netx::httpx;

JSON_RECORD_DEFINE(ConnectorLayout)
JSON_RECORD_DEFINE(Connector)

const base::ElementKind kConnectors{.collection = "Connectors", .instance = "Connectors", .exampleMember = "Port_0"};

namespace {

// The layout table's numbers and names, ascending; made once.
const std::pair<std::vector<schema::EnumValue>, std::vector<schema::EnumValue>>& LayoutEnums() {
  static const auto enums = [] {
    std::pair<std::vector<schema::EnumValue>, std::vector<schema::EnumValue>> e;
    // Both lists grow together, so a number and its name share the same position.
    for (const cim::Row& row : cim::LayoutPCIEPhysMap.Rows()) {
      e.first.emplace_back(row.id);
      e.second.emplace_back(std::string(row.name));
    }
    return e;
  }();
  return enums;
}

}  // namespace

void ConnectorLayout::Documented() {
  if (IDSchema) IDSchema->SchemaEnum = LayoutEnums().first;
  if (NameSchema) NameSchema->SchemaEnum = LayoutEnums().second;
}

// For example, "Port_1_Left_Rear" splits into four parts and gives "Port 1 Left". A text without
// "_" comes back unchanged.
std::string NameFromDescription(const std::string& description) {
  std::vector<std::string> parts;
  std::size_t from = 0;
  for (std::size_t at; (at = description.find('_', from)) != std::string::npos; from = at + 1)
    parts.push_back(description.substr(from, at - from));
  // Adds what follows the last "_", or the whole text if there is none, so parts[0] always exists.
  parts.push_back(description.substr(from));
  if (parts.size() == 1) return description;
  std::string name = parts[0];
  for (std::size_t i = 1; i < parts.size() && i < 3; ++i) name += " " + parts[i];
  return name;
}

std::shared_ptr<Connectors> New(http::Request& r, const enclosure::SesEnclosure* enc) {
  if (!enc) return nullptr;
  const scsi::ses::Page02* page = base::StatusPage(enc);
  std::vector<scsi::ses::Elementer> elements;
  if (page) elements = base::Elements(page->ElementSASConnectors);
  auto c = base::NewElements<Connector>(r, kConnectors, enc, elements);
  // Each subenclosure's type header has an overall element of its own; none is a connector.
  if (page)
    std::erase_if(c->Members, [&](const auto& m) { return page->ElementSASConnectors[m->Base->SourceIndex].Overall; });
  // Loading after the removal keeps overall elements from being named or from logging a missing
  // layout.
  Load(*c, r);
  return c;
}

void Load(Connectors& c, http::Request&) {
  const scsi::ses::Page02* page = base::StatusPage(c.enclosure);
  for (auto& m : c.Members) {
    base::Base& b = *m->Base;
    // Cleared before the checks, so a member that is skipped below has no indicator LED either.
    b.IndicatorLED.reset();
    if (!page || b.SourceIndex < 0 || static_cast<std::size_t>(b.SourceIndex) >= page->ElementSASConnectors.size())
      continue;
    const scsi::ses::ElementSASConnector& e = page->ElementSASConnectors[b.SourceIndex];
    if (b.Status) b.Status->State = cim::NewSystemState(cim::SystemStateInServiceN);
    m->CablePresent = e.Mated.Uint64() != 0;
    b.Name = NameFromDescription(e.Description);
    // The ID is derived from the name, so the name must be set first.
    b.ID = httpx::MakeID(*b.Name);
    m->ConnectorDescription = std::string(scsi::ses::ConnectorTypeText(e.ConnectorType.Uint64()));
    m->Layout = std::make_shared<ConnectorLayout>();
    const int phys = e.NumberOfPciePhys;
    // For a number outside the table, Layout is still present but its ID and Name stay unset.
    if (cim::LayoutPCIEPhysMap.Contains(phys)) {
      m->Layout->ID = phys;
      m->Layout->Name = std::string(cim::LayoutPCIEPhysMap.Name(phys));
    } else {
      logx::Warning.Printf("Connectors did not find layout for: %+v", phys);
    }
  }
}

void Handler(const std::shared_ptr<Connectors>& coll, component::base::Call& c,
             const enclosure::SesEnclosure*, const logx::ExecSource*) {
  base::ServeElements(coll, kConnectors, c);
}

}  // namespace veltrane::element::connector
