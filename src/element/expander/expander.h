// The Expanders collection of an enclosure: its SAS expanders, one member
// per expander element of the status page, with a name, a version and a
// durable name read from the element description
// ("SAS_Expander_IOMA_0213_500A0B1C2D3E4F5A"). Read-only.
//
//   expander::Handler(expander::New(c.r, enc.get()), c);
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "component/base/element.h"

namespace veltrane::element::expander {

namespace base = component::base;

struct Expander : schema::OptionsDocumentation {
  std::shared_ptr<base::Base> Base;  // embedded
  std::optional<std::string> Version;
  std::optional<std::string> DurableName;
  // A proxied enclosure's link to the controllers the expander belongs to.
  std::optional<std::string> Controllers;
  base::ElementLink link;

  std::string Info() override { return link.Usage(); }
  std::string InfoFor(const http::Request& r) override { return link.Usage(&r); }

  static constexpr json::RecordDoc kCollectionDoc = json::Own("Expanders collection.", "Expanders", "[]object");
  static constexpr auto JSONFields() {
    using R = Expander;
    using json::Optional;
    return json::Describe(json::Own("Expander instance.", "Expander"), JSON_EMBED(R, Base),
                          JSON_FIELD(R, Version, Optional), JSON_FIELD(R, DurableName, Optional),
                          JSON_FIELD(R, Controllers, Optional), JSON_INTERNAL(R, link));
  }
  JSON_RECORD(Expander);
};

using Expanders = base::ElementCollection<Expander>;

extern const base::ElementKind kExpanders;

// The collection of the enclosure's SAS expanders for request `r`; null
// without an enclosure.
std::shared_ptr<Expanders> New(http::Request& r, const enclosure::SesEnclosure* enc);
// Fills name, ID, version and durable name from each member's ID; no
// indicator LED.
void Load(Expanders& c, http::Request& r);
// Answers one request on the collection (null: the device has none).
void Handler(const std::shared_ptr<Expanders>& coll, component::base::Call& c);

}  // namespace veltrane::element::expander

namespace veltrane::component::base {
extern template struct ElementCollection<element::expander::Expander>;
}
JSON_FIELD_TYPE(std::shared_ptr<veltrane::element::expander::Expanders>);
