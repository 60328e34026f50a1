// The Subscriptions collection of a device document and its members.
// Nothing builds, routes or stores it yet: a device document leaves
// "Subscriptions" out.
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

namespace veltrane::subscription {

// The common resource part with the subscription's own ID and Name in place
// of the common ones.
struct Subscription : component::base::TreeUsage {
  // Joined in through JSON_EMBED, so JSONFields gives it no member name of its own.
  schema::SchemaPtr Schema;  // embedded
  // The SCHEMA_DOC fields are optionals, so a value that was not given can be told from false,
  // zero or an empty string.
  SCHEMA_DOC(Self, std::optional<std::string>);
  // The three cim records are held by pointer and listed as Optional, so null stands for not
  // given.
  std::shared_ptr<cim::IndicatorLed> IndicatorLED;
  std::shared_ptr<cim::PowerState> PowerState;
  std::shared_ptr<cim::Status> Status;
  SCHEMA_DOC(Reboot, std::optional<bool>);
  SCHEMA_DOC(ID, std::optional<std::string>);
  SCHEMA_DOC(Name, std::optional<std::string>);
  SCHEMA_DOC(Description, std::optional<std::string>);
  SCHEMA_DOC(CreateDate, std::optional<std::string>);
  SCHEMA_DOC(LastModified, std::optional<std::string>);
  SCHEMA_DOC(Enabled, std::optional<bool>);
  SCHEMA_DOC(Severity, std::optional<std::string>);
  // Signed 64-bit here, while JSONFields names its schema type "int" by hand through
  // JSON_DOC_TYPED.
  SCHEMA_DOC(Interval, std::optional<int64_t>);
  SCHEMA_DOC(UseOutboundProxy, std::optional<bool>);
  SCHEMA_DOC(UseSecure, std::optional<bool>);
  SCHEMA_DOC(StartTime, std::optional<std::string>);
  SCHEMA_DOC(LastTimeSent, std::optional<std::string>);
  SCHEMA_DOC(Notification, std::optional<std::string>);

  std::string String() const;
  // The tree is the path prefix that the example links on the page start from.
  std::string Usage(const std::string& tree) override;

  // A field added above reaches the JSON form only when it is listed here too. The name in quotes
  // is the member name clients see, so changing it changes the document even if the C++ field
  // keeps its name.
  static constexpr auto JSONFields() {
    using R = Subscription;
    using json::Optional;
    return json::Describe(
        json::Own("Subscription instance.", "Subscription"), JSON_EMBED(R, Schema),
        JSON_DOC(R, Self, component::base::kSelfDescription, "Self", Optional), JSON_FIELD(R, IndicatorLED, Optional),
        JSON_FIELD(R, PowerState, Optional), JSON_FIELD(R, Status, Optional),
        JSON_DOC(R, Reboot, "Reboot required.", "Reboot", Optional),
        JSON_DOC(R, ID, "Identifier for this subscription.", "ID", Optional),
        JSON_DOC(R, Name, "Name for this subscription.", "Name", Optional),
        JSON_DOC(R, Description, "Description of this subscription.", "Description", Optional),
        JSON_DOC(R, CreateDate, "The date and time the subscription was created.", "CreateDate", Optional),
        JSON_DOC(R, LastModified, "The date and time the subscription was last modified.", "LastModified", Optional),
        JSON_DOC(R, Enabled, "Whether the subscription is enabled.", "Enabled", Optional),
        JSON_DOC(R, Severity, "Severity of what is sent.", "Severity", Optional),
        JSON_DOC_TYPED(R, Interval, "int", "Interval between sends.", "Interval", Optional),
        JSON_DOC(R, UseOutboundProxy, "Whether sends go through the outbound proxy.", "UseOutboundProxy", Optional),
        JSON_DOC(R, UseSecure, "Whether sends are secured.", "UseSecure", Optional),
        JSON_DOC(R, StartTime, "Start time.", "StartTime", Optional),
        JSON_DOC(R, LastTimeSent, "The date and time of the last send.", "LastTimeSent", Optional),
        JSON_DOC(R, Notification, "The notification used.", "Notification", Optional));
  }
  JSON_RECORD(Subscription);
};
using SubscriptionPtr = std::shared_ptr<Subscription>;

// Handed to NamedCollection as a template argument: kMap names the collection's map and kDoc
// describes the collection as a whole. Both are compile-time constants, so the collection stores
// nothing extra for them.
struct SubscriptionKeys {
  static constexpr std::string_view kMap = "SubscriptionMap";
  static constexpr json::RecordDoc kDoc = json::Own("Subscriptions collection.", "Subscriptions", "[]object");
};

// Members and their handling come from NamedCollection; this type adds the help page and the
// record plumbing. A change to how members are kept therefore belongs in the base, not here.
struct Subscriptions : component::base::TreeUsage,
                       component::base::NamedCollection<Subscription, SubscriptionKeys> {
  std::string Usage(const std::string& tree) override;
  // Describe comes from NamedCollection and is given this type, so the description is made for the
  // derived record and not for its base.
  static constexpr auto JSONFields() { return Describe<Subscriptions>(); }
  JSON_RECORD(Subscriptions);
};

}  // namespace veltrane::subscription
