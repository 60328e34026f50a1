// The Fans collection of a device: the cooling elements of an enclosure's
// status page (speed in RPM, removal conditions, locate LED), or on a switch
// the FAN_INFO entries of its state database (speed in percent, model and
// serial number). The entity tag of a fan document leaves its moving
// "CurrentSpeed" out. PUT of "IndicatorLED" on an enclosure fan switches its
// locate LED through sg_ses, or, for a Redfish-proxied enclosure, through
// the enclosure's Chassis.Locate action.
//
//   auto fans = fan::NewSes(r, enc.get());          // null without an enclosure
//   fan::Handler(fans, c, enc.get(), &runner);   // enc: the enclosure the request names
//   auto sw = fan::NewNetworkDeviceFans(r);          // a switch (runner from SetExecSource)
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "component/base/base.h"
#include "component/base/element.h"
#include "libs/cim/records.h"
#include "libs/logx/exec.h"
#include "libs/schema/schema.h"
#include "platform/json/record.h"

namespace veltrane::element::fan {

namespace base = component::base;

struct Fan : schema::OptionsDocumentation {
  std::shared_ptr<base::Base> Base;  // embedded
  std::optional<std::string> PartNumber;
  schema::SchemaPtr PartNumberSchema;
  std::optional<std::string> SerialNumber;
  schema::SchemaPtr SerialNumberSchema;
  SCHEMA_DOC(CurrentSpeed, std::optional<int64_t>);
  std::shared_ptr<cim::BaseUnits> BaseUnits;
  std::shared_ptr<cim::RateUnits> RateUnits;
  SCHEMA_DOC(UnitModifier, std::optional<int64_t>);
  std::shared_ptr<cim::RemovalConditions> RemovalConditions;
  base::ElementLink link;

  std::string Info() override { return link.Usage(); }
  std::string InfoFor(const http::Request& r) override { return link.Usage(&r); }

  static constexpr json::RecordDoc kCollectionDoc = json::Own("Fans collection.", "Fans", "[]object");
  static constexpr auto JSONFields() {
    using R = Fan;
    using json::Optional;
    return json::Describe(
        json::Own("Fan instance.", "Fan"), JSON_EMBED(R, Base), JSON_FIELD(R, PartNumber, Optional),
        JSON_FIELD(R, PartNumberSchema, Optional), JSON_FIELD(R, SerialNumber, Optional),
        JSON_FIELD(R, SerialNumberSchema, Optional),
        JSON_DOC_TYPED(R, CurrentSpeed, "int",
                       "Current speed. Model correspondence:{ DMTF | CIM v2.50 | LogicalDevice.CoolingDevice.Fan."
                       "DesiredSpeed }",
                       "CurrentSpeed", Optional),
        JSON_FIELD(R, BaseUnits, Optional), JSON_FIELD(R, RateUnits, Optional),
        JSON_DOC_TYPED(R, UnitModifier, "int",
                       "Unit modifier. Model correspondence:{ DMTF | CIM v2.50 | LogicalDevice.Sensor.NumericSensor."
                       "UnitModifier }",
                       "UnitModifier", Optional),
        JSON_FIELD(R, RemovalConditions, Optional), JSON_INTERNAL(R, link));
  }
  JSON_RECORD(Fan);
};

using Fans = base::ElementCollection<Fan>;

// The fans of an enclosure (PUT on a member) and of a switch (read-only).
extern const base::ElementKind kSesFans;
extern const base::ElementKind kSwitchFans;

// The runner of redis-dump on a switch; set once at start-up by the network
// root.
void SetExecSource(const logx::ExecSource& execSource);

// The cooling elements of the enclosure's status page for request `r`; null
// without an enclosure.
std::shared_ptr<Fans> NewSes(http::Request& r, const enclosure::SesEnclosure* enc);
// Fills each member's speed (the element's actual fan speed times 16 on the
// enclosure management blade, times 10 elsewhere), units, removal
// conditions and name, and makes its LED writable.
void loadSes(Fans& c);

// The fans of a switch, read from its state database through the runner of
// SetExecSource; no members when the tool fails.
std::shared_ptr<Fans> NewNetworkDeviceFans(http::Request& r);
// The fans of redis-dump's JSON, sorted by name byte by byte.
std::vector<std::shared_ptr<Fan>> ParseNetworkFans(std::string_view text);

// Answers one request on the collection (null: the device has none). `enc`
// is the enclosure the request names (null: none), whose fan LEDs a PUT
// switches through `execSource`.
void Handler(const std::shared_ptr<Fans>& coll, component::base::Call& c,
             const enclosure::SesEnclosure* enc, const logx::ExecSource* execSource);

// The document without its "CurrentSpeed" members: what the entity tag is
// taken over.
std::string WithoutSpeeds(const std::string& data);

// The sg_ses element argument ("-I3,5") of the fan whose ID holds one of
// the enclosure's fixed fan names; "" when it holds none.
std::string LocateElement(std::string_view fanID);

}  // namespace veltrane::element::fan

namespace veltrane::component::base {
extern template struct ElementCollection<element::fan::Fan>;
}
JSON_FIELD_TYPE(std::shared_ptr<veltrane::element::fan::Fans>);
