/*
 * Builds the expander collection from the enclosure's status page and answers requests on it.
 * Members are first created by the shared element code, then stripped of overall elements, and
 * last refined by Load, which splits each underscore-joined ID into name, version and durable
 * name.
 */
#include "element/expander/expander.h"

#include <algorithm>
#include <cctype>

#include "component/base/element_impl.h"
#include "libs/netx/httpx/uri.h"
#include "libs/scsi/ses/pages.h"

namespace veltrane::component::base {
template struct ElementCollection<element::expander::Expander>;
}
JSON_FIELD_TYPE_DEFINE(std::shared_ptr<veltrane::element::expander::Expanders>)

namespace veltrane::element::expander {

JSON_RECORD_DEFINE(Expander)

const base::ElementKind kExpanders{.collection = "Expanders", .instance = "Expander", .exampleMember = "Expander_A"};

std::shared_ptr<Expanders> New(http::Request& r, const enclosure::SesEnclosure* enc) {
  if (!enc) return nullptr;
  const scsi::ses::Page02* page = base::StatusPage(enc);
  std::vector<scsi::ses::Elementer> elements;
  // Without a status page the element list stays empty and a collection is still returned; only a
  // missing enclosure gives null.
  if (page) elements = base::Elements(page->ElementSASExpanders);
  auto c = base::NewElements<Expander>(r, kExpanders, enc, elements);
  // Each subenclosure's type header has an overall element of its own; none is an expander.
  if (page)
    std::erase_if(c->Members, [&](const auto& m) { return page->ElementSASExpanders[m->Base->SourceIndex].Overall; });
  Load(*c, r);
  return c;
}

void Load(Expanders& c, http::Request&) {
  for (auto& m : c.Members) {
    base::Base& b = *m->Base;
    b.IndicatorLED.reset();
    const std::string id = b.ID.value_or("");
    std::vector<std::string> parts;
    std::size_t from = 0;
    for (std::size_t at; (at = id.find('_', from)) != std::string::npos; from = at + 1)
      parts.push_back(id.substr(from, at - from));
    // Adds the piece after the last underscore, so there is at least one part even for an empty
    // ID.
    parts.push_back(id.substr(from));
    std::string name;
    // Three parts or fewer hold only a name: "Expander_A" becomes "Expander A" with empty version
    // and durable name.
    if (parts.size() <= 3) {
      name = id;
      std::replace(name.begin(), name.end(), '_', ' ');
      m->Version = "";
      m->DurableName = "";
    } else {
      // With more parts the last two are read from the end: "SAS_Expander_A_0102_5000ABCD" gives
      // name "SAS Expander A", version "0102" and durable name "5000abcd".
      std::string durable = parts.back();
      // The unsigned char parameter keeps std::tolower defined for bytes above 127.
      std::transform(durable.begin(), durable.end(), durable.begin(),
                     [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
      m->DurableName = std::move(durable);
      m->Version = parts[parts.size() - 2];
      name = parts[0] + " " + parts[1] + " " + parts[2];
    }
    // The ID is rebuilt from the name alone, so it must come after the split of the old one.
    b.ID = netx::httpx::MakeID(name);
    b.Name = std::move(name);
  }
}

void Handler(const std::shared_ptr<Expanders>& coll, component::base::Call& c) {
  base::ServeElements(coll, kExpanders, c);
}

}  // namespace veltrane::element::expander
