// The Slots collection of an enclosure: its drive slots, one member per
// array device slot element of the status page, with health, locate LED,
// power state and a link to the drive in the slot (from the additional
// status page). PUT on a slot switches its locate LED or its drive's power
// through sg_ses.
//
//   auto slots = slot::New(r, enc.get());            // null without an enclosure
//   slot::Handler(slots, c, enc.get(), &runner);  // enc: the enclosure the request names
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "component/base/element.h"
#include "libs/logx/exec.h"

namespace veltrane::element::slot {

namespace base = component::base;

struct Slot : schema::OptionsDocumentation {
  std::shared_ptr<base::Base> Base;  // embedded
  // "Slots": the slot's ID; "Media": the serial number or SAS address of
  // its drive.
  std::optional<std::map<std::string, std::vector<std::string>>> Associations;
  schema::SchemaPtr AssociationsSchema;
  SCHEMA_DOC(Medium, std::optional<std::string>);
  // Read from a PUT body only (a power request); never reported.
  std::optional<bool> PowerOn;
  schema::SchemaPtr PowerOnSchema;
  base::ElementLink link;

  std::string Info() override { return link.Usage(); }
  std::string InfoFor(const http::Request& r) override { return link.Usage(&r); }

  static constexpr json::RecordDoc kCollectionDoc = json::Own("Slots collection.", "Slots", "[]object");
  static constexpr auto JSONFields() {
    using R = Slot;
    using json::Optional;
    return json::Describe(json::Own("Slot instance.", "Slot"), JSON_EMBED(R, Base),
                          JSON_FIELD(R, Associations, Optional), JSON_FIELD(R, AssociationsSchema, Optional),
                          JSON_DOC(R, Medium, "Links to associated Medium", "Medium", Optional),
                          JSON_FIELD(R, PowerOn, Optional), JSON_FIELD(R, PowerOnSchema, Optional),
                          JSON_INTERNAL(R, link));
  }
  JSON_RECORD(Slot);
};

using Slots = base::ElementCollection<Slot>;

extern const base::ElementKind kSlots;

// The collection of the enclosure's array device slots for request `r`,
// each with its power state; null without an enclosure.
std::shared_ptr<Slots> New(http::Request& r, const enclosure::SesEnclosure* enc);
// Fills each member's associations and drive link, and makes its LED
// writable.
void Load(Slots& c, http::Request& r);
// Answers one request on the collection (null: the device has none); `enc`
// is the enclosure the request names (null: none), whose device a PUT
// changes through `execSource`.
void Handler(const std::shared_ptr<Slots>& coll, component::base::Call& c,
             const enclosure::SesEnclosure* enc, const logx::ExecSource* execSource);

// The power state a slot element reports: 6 "Off" when not installed (5)
// or powered off by DEVICE OFF (unless no access is allowed, 8), else 2.
int64_t PowerStateOf(uint64_t statusCode, bool deviceOff);

}  // namespace veltrane::element::slot

namespace veltrane::component::base {
extern template struct ElementCollection<element::slot::Slot>;
}
JSON_FIELD_TYPE(std::shared_ptr<veltrane::element::slot::Slots>);
