// The Alerts collection of a device document and its members. Nothing
// builds, routes or stores it yet: a device document leaves "Alerts" out.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "component/base/base.h"
#include "component/base/call.h"
#include "component/base/named.h"
#include "libs/cim/records.h"
#include "libs/schema/schema.h"
#include "platform/json/record.h"

namespace veltrane::alert {

using AlertTypeN = int64_t;
// 0 "Unknown", 1 "Debug", 2 "Info", 3 "Warning", 4 "Error", 5 "Fatal".
const std::map<int64_t, std::string>& alertTypeMap();

// Number and name are two independent fields and nothing here keeps them in step. Code that fills
// one sets the other from alertTypeMap(), for example ID 3 with Name "Warning".
struct AlertType {
  schema::SchemaPtr Schema;  // embedded
  // Optional because 0 is a real type ("Unknown"), so zero cannot stand for an alert type that was
  // not given.
  SCHEMA_DOC(ID, std::optional<AlertTypeN>);
  SCHEMA_DOC(Name, std::optional<std::string>);
  static constexpr auto JSONFields() {
    using R = AlertType;
    using json::Optional;
    // The ID is documented as "int", whatever integer width the field has in C++.
    return json::Describe(json::Own("Alert type.", "Alert type."), JSON_EMBED(R, Schema),
                          JSON_DOC_TYPED(R, ID, "int", "Alert type numeric value.", "ID", Optional),
                          JSON_DOC(R, Name, "Alert type description.", "Name", Optional));
  }
  JSON_RECORD(AlertType);
};

// The common resource part with the alert's own Name in place of the
// common one.
struct Alert : component::base::TreeUsage {
  schema::SchemaPtr Schema;  // embedded
  SCHEMA_DOC(Self, std::optional<std::string>);
  SCHEMA_DOC(ID, std::optional<std::string>);
  // The records held by pointer are shared when an Alert is copied: a change made through one
  // copy's PowerState shows in the other, so a copy that is to be changed needs its own records.
  std::shared_ptr<cim::IndicatorLed> IndicatorLED;
  std::shared_ptr<cim::PowerState> PowerState;
  std::shared_ptr<cim::Status> Status;
  // Three states: required, not required, and not stated when empty.
  SCHEMA_DOC(Reboot, std::optional<bool>);
  SCHEMA_DOC(Name, std::optional<std::string>);
  SCHEMA_DOC(Message, std::optional<std::string>);
  // Plain text; the record neither parses it nor checks its format.
  SCHEMA_DOC(CreateDate, std::optional<std::string>);
  std::shared_ptr<AlertType> Type;

  // The indented JSON of the common part, for logs.
  std::string String() const;
  std::string Usage(const std::string& tree) override;

  static constexpr auto JSONFields() {
    using R = Alert;
    using json::Optional;
    // Type is listed without a text because AlertType brings its own description in its
    // JSONFields().
    return json::Describe(
        json::Own("Alert instance.", "Alert"), JSON_EMBED(R, Schema),
        JSON_DOC(R, Self, component::base::kSelfDescription, "Self", Optional),
        JSON_DOC(R, ID, "Identifier for this object.", "ID", Optional), JSON_FIELD(R, IndicatorLED, Optional),
        JSON_FIELD(R, PowerState, Optional), JSON_FIELD(R, Status, Optional),
        JSON_DOC(R, Reboot, "Reboot required.", "Reboot", Optional),
        JSON_DOC(R, Name, "Name for this object.", "Name", Optional),
        JSON_DOC(R, Message, "Alert message.", "Message", Optional),
        JSON_DOC(R, CreateDate, "The date and time the alert was created.", "CreateDate", Optional),
        JSON_FIELD(R, Type, Optional));
  }
  JSON_RECORD(Alert);
};
using AlertPtr = std::shared_ptr<Alert>;

// Compile-time settings for the NamedCollection template: the name used for its map and the
// documentation of the collection. No object of this type is needed.
struct AlertKeys {
  static constexpr std::string_view kMap = "AlertMap";
  static constexpr json::RecordDoc kDoc = json::Own("Alerts collection.", "Alerts", "[]object");
};

// Storage of the members comes from NamedCollection, the usage interface from TreeUsage. Describe
// is called with the derived type and no arguments because the collection adds no fields of its
// own.
struct Alerts : component::base::TreeUsage, component::base::NamedCollection<Alert, AlertKeys> {
  std::string Usage(const std::string& tree) override;
  static constexpr auto JSONFields() { return Describe<Alerts>(); }
  JSON_RECORD(Alerts);
};

}  // namespace veltrane::alert
