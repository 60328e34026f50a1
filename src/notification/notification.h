// The Notifications resource of the access server: the targets its policy
// alerts go to, an SMTP server with named recipient lists or an SNMP trap
// manager. The only store is notifications.json in the persistent
// directory (0600: it holds the mail password and the trap pass phrases),
// read afresh for every request and every send.
//
//   notification::DoInit();                              // start-up, once
//   auto n = notification::NewNotifications(r, true, true);  // the device document's copy, masked
//   notification::SendNotification("mail", text, rule, "user", {});
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "component/base/base.h"
#include "component/base/call.h"
#include "component/base/named.h"
#include "libs/schema/methods.h"
#include "libs/schema/schema.h"
#include "platform/error/error.h"
#include "platform/http/http.h"
#include "platform/json/record.h"

namespace veltrane::notification {

// 1 "SMTPAlert" (e-mail), 2 "SNMPTrap".
using NotificationTypeN = int64_t;
inline constexpr NotificationTypeN kSMTPAlert = 1;
inline constexpr NotificationTypeN kSNMPTrap = 2;
const std::map<int64_t, std::string>& notificationTypeMap();

// What answers show in place of a stored secret.
inline constexpr std::string_view kMask = "*******";

struct Type {
  schema::SchemaPtr Schema;  // embedded
  SCHEMA_DOC(ID, std::optional<NotificationTypeN>);
  SCHEMA_DOC(Name, std::optional<std::string>);

  void Documented();  // the type enumerations
  static constexpr auto JSONFields() {
    using R = Type;
    using json::Optional;
    return json::Describe(json::Own("Notification type.", "Notification type"), JSON_EMBED(R, Schema),
                          JSON_DOC_TYPED(R, ID, "int", "Notification type numeric value.", "ID",
                                         Optional | json::Writable),
                          JSON_DOC(R, Name, "Notification type description.", "Name", Optional));
  }
  JSON_RECORD(Type);
};

struct SMTPSettings {
  schema::SchemaPtr Schema;  // embedded
  SCHEMA_DOC(Server, std::optional<std::string>);
  SCHEMA_DOC(Subject, std::optional<std::string>);
  SCHEMA_DOC(Port, std::optional<int64_t>);
  std::optional<std::string> Username;
  std::optional<std::string> Password;
  std::optional<std::string> From;

  static constexpr auto JSONFields() {
    using R = SMTPSettings;
    using json::Optional;
    using json::Writable;
    return json::Describe(json::Own("SMTP Settings object.", "SMTPSettings"), JSON_EMBED(R, Schema),
                          JSON_DOC(R, Server, "SMTP Server IP Address or Hostname.", "Server", Optional | Writable),
                          JSON_DOC(R, Subject, "SMTP Subject Line.", "Subject", Optional | Writable),
                          JSON_DOC_TYPED(R, Port, "int", "SMTP Server Port number.", "Port", Optional | Writable),
                          JSON_FIELD(R, Username, Optional), JSON_FIELD(R, Password, Optional),
                          JSON_FIELD(R, From, Optional));
  }
  JSON_RECORD(SMTPSettings);
};

struct SNMPSettings {
  schema::SchemaPtr Schema;  // embedded
  SCHEMA_DOC(TargetIP, std::optional<std::string>);
  SCHEMA_DOC(TargetPort, std::optional<uint16_t>);
  SCHEMA_DOC(Version, std::optional<std::string>);
  SCHEMA_DOC(Community, std::optional<std::string>);
  SCHEMA_DOC(UserName, std::optional<std::string>);
  SCHEMA_DOC(EngineID, std::optional<std::string>);
  SCHEMA_DOC(AuthenticationProtocol, std::optional<std::string>);
  SCHEMA_DOC(AuthenticationPassphrase, std::optional<std::string>);
  SCHEMA_DOC(PrivacyProtocol, std::optional<std::string>);
  SCHEMA_DOC(PrivacyPassphrase, std::optional<std::string>);

  static constexpr auto JSONFields() {
    using R = SNMPSettings;
    using json::Optional;
    using json::Writable;
    return json::Describe(
        json::Own("SNMP Settings object.", "SNMPSettings"), JSON_EMBED(R, Schema),
        JSON_DOC(R, TargetIP, "SNMP Trap Manager Server IP Address.", "TargetIP", Optional | Writable),
        JSON_DOC_TYPED(R, TargetPort, "int", "SNMP Trap Manager Server Port.", "TargetPort", Optional | Writable),
        JSON_DOC(R, Version, "SNMP Trap Version.", "Version", Optional | Writable),
        JSON_DOC(R, Community, "SNMP Trap Community String(Used for Trap Version 2c).", "Community",
                 Optional | Writable),
        JSON_DOC(R, UserName, "SNMP Trap Username (Used for Trap Version 3).", "UserName", Optional | Writable),
        JSON_DOC(R, EngineID, "SNMP Trap EngineID (Used for Trap Version 3).", "EngineID", Optional | Writable),
        JSON_DOC(R, AuthenticationProtocol, "SNMP Trap AuthenticationProtocol(Used for Trap Version 3).",
                 "AuthenticationProtocol", Optional | Writable),
        JSON_DOC(R, AuthenticationPassphrase, "SNMP Trap AuthenticationPassphrase(Used for Trap Version 3).",
                 "AuthenticationPassphrase", Optional | Writable),
        JSON_DOC(R, PrivacyProtocol, "SNMP Trap PrivacyProtocol(Used for Trap Version 3).", "PrivacyProtocol",
                 Optional | Writable),
        JSON_DOC(R, PrivacyPassphrase, "SNMP Trap PrivacyPassphrase(Used for Trap Version 3).", "PrivacyPassphrase",
                 Optional | Writable));
  }
  JSON_RECORD(SNMPSettings);
};

struct Distribution {
  schema::SchemaPtr Schema;  // embedded
  SCHEMA_DOC(Name, std::optional<std::string>);
  SCHEMA_DOC(Recipients, std::optional<std::vector<std::string>>);

  static constexpr auto JSONFields() {
    using R = Distribution;
    using json::Optional;
    using json::Writable;
    return json::Describe(json::Own("Distribution object.", "Distribution"), JSON_EMBED(R, Schema),
                          JSON_DOC(R, Name, "Distribution Name", "Name", Optional | Writable),
                          JSON_DOC_TYPED(R, Recipients, "[]string", "Recepient list for this Distribution Name",
                                         "Receipient", Optional | Writable));
  }
  JSON_RECORD(Distribution);
};
using DistributionPtr = std::shared_ptr<Distribution>;

struct Notification : schema::OptionsDocumentation {
  schema::SchemaPtr Schema;  // embedded
  std::shared_ptr<schema::HTTPInformationSchema> HTTPInformationSchema;
  SCHEMA_DOC(Self, std::optional<std::string>);
  SCHEMA_DOC(ID, std::optional<std::string>);
  SCHEMA_DOC(Name, std::optional<std::string>);
  SCHEMA_DOC(Description, std::optional<std::string>);
  SCHEMA_DOC(CreateDate, std::optional<std::string>);
  SCHEMA_DOC(LastModified, std::optional<std::string>);
  std::shared_ptr<notification::Type> Type;
  std::shared_ptr<notification::SMTPSettings> SMTPSettings;
  std::shared_ptr<notification::SNMPSettings> SNMPSettings;
  std::optional<std::vector<DistributionPtr>> Distributions;

  std::string Info() override;
  std::string String() const;
  void Documented();  // lengths and read-only flags

  static constexpr auto JSONFields() {
    using R = Notification;
    using json::Optional;
    using json::Writable;
    return json::Describe(
        json::Own("Notification instance. Model correspondence:{ DMTF | CIM v2.50 | ManagedElement.Notification }",
                  "Notification"),
        JSON_EMBED(R, Schema), JSON_NEVER(R, HTTPInformationSchema),
        JSON_DOC(R, Self, component::base::kSelfDescription, "Self", Optional),
        JSON_DOC(R, ID,
                 "Identifier for this object. Model correspondence:{ DMTF | CIM v2.50 | LogicalElement.DeviceID }",
                 "ID", Optional),
        JSON_DOC(R, Name, "Name for this object. Model correspondence:{ DMTF | CIM v2.50 | LogicalElement.Name }",
                 "Message", Optional | Writable),
        // The text ends without its closing brace, as published.
        JSON_DOC(R, Description, "Description. Model correspondence:{ DMTF | CIM v2.50 | ManagedElement.Description",
                 "Description", Optional | Writable),
        JSON_DOC(R, CreateDate,
                 "The date and time the notification was created. Model correspondence:{ DMTF | CIM | "
                 "ManagedSystemElement.InstallDate }",
                 "CreateDate", Optional),
        JSON_DOC(R, LastModified,
                 "The date and time the notification was last modified. Model correspondence:{ DMTF | CIM | "
                 "LogicalElement.TimeOfLastStateChange }",
                 "LastModified", Optional),
        JSON_FIELD(R, Type, Optional), JSON_FIELD(R, SMTPSettings, Optional), JSON_FIELD(R, SNMPSettings, Optional),
        JSON_FIELD(R, Distributions, Optional));
  }
  JSON_RECORD(Notification);
};
using NotificationPtr = std::shared_ptr<Notification>;

struct NotificationKeys {
  static constexpr std::string_view kMap = "NotificationMap";
  static constexpr json::RecordDoc kDoc =
      json::Own("Notifications information.", "Notifications information.", "[]object");
};

struct Notifications : component::base::TreeUsage,
                       component::base::NamedCollection<Notification, NotificationKeys> {
  std::string Usage(const std::string& tree) override;
  // The links-only form of the device document.
  void LinksOnly() { Members.clear(); }

  // Writes the collection whole to the file (Members emptied first); the
  // error text is "Error persisting notification data:" and the cause.
  Error save(bool ntfcnSave);

  static constexpr auto JSONFields() { return Describe<Notifications>(); }
  JSON_RECORD(Notifications);
};
using NotificationsPtr = std::shared_ptr<Notifications>;

// Guards the file: every read and write, and a changing request's whole
// load-change-save.
std::mutex& notificationsMutex();

// Builds the type enumerations; called once before any request.
void DoInit();

// The collection read from the file; masked replaces each stored secret by
// kMask. `unreadable` (when given) receives why a file that is there could
// not be read whole (refused as a file, or what it held did not decode),
// logged at error level: rewriting it would lose what it holds.
NotificationsPtr load(bool maskSensitive, Error* unreadable = nullptr);
// The same with notificationsMutex already held by the caller.
NotificationsPtr loadLocked(bool maskSensitive, Error* unreadable = nullptr);

// The collection of request `r`: only the member the request names, or
// every visible member. With registerRoutes the route is registered.
NotificationsPtr NewNotifications(http::Request& r, bool maskSensitive, bool registerRoutes);

// Copies holding the given record's values (absent ones stay absent).
std::shared_ptr<notification::SMTPSettings> NewSMTPSettings(const notification::SMTPSettings& in);
std::shared_ptr<notification::SNMPSettings> NewSNMPSettings(const notification::SNMPSettings& in);
DistributionPtr NewDistribution(const Distribution& in);
std::vector<DistributionPtr> NewDistributions(const std::vector<DistributionPtr>& in);
std::shared_ptr<notification::Type> NewType(NotificationTypeN nt);
// A new notification with a fresh ID (CreateDate and LastModified are the
// caller's); null with the random source's error.
std::pair<NotificationPtr, Error> NewNotification(const std::string& name, const std::string& description,
                                                  NotificationTypeN type,
                                                  const std::vector<DistributionPtr>& distributions,
                                                  const notification::SMTPSettings& smtp,
                                                  const notification::SNMPSettings& snmp);

std::shared_ptr<schema::HTTPInformationSchema> collectionHTTPInformationSchema();
std::shared_ptr<schema::HTTPInformationSchema> instanceHTTPInformationSchema();

// Serves one request on the collection or a member that passed the gate.
void Handler(component::base::Call& c);
// The handler of the route under the device, behind the gate.
http::Handler RouteHandler();

// ---- Sending (send.cpp) ----

// Trap values: "parentType", "type", "name", "id", "self", "paramId",
// "paramName".
using TrapValues = std::map<std::string, std::string>;

// The enterprise OID of every trap the service sends, dotted with a leading
// "."; its last number is the version-1 specific-trap code.
void SetTrapEnterpriseOID(std::string oid);
std::string TrapEnterpriseOID();

// Sends `fact` as mail ("mail") to the Admin lists ("system") or the Admin
// and Operator lists ("user") of every SMTPAlert target, or a trap ("trap")
// made of `df` to every SNMPTrap target. Every outcome is logged.
void SendNotification(const std::string& notiType, const std::string& fact, const std::string& rulename,
                      const std::string& policyType, const std::optional<TrapValues>& df);

// One variable binding of a trap.
struct Binding {
  std::string oid;         // dotted, with the leading "."
  bool isOID = false;      // an OBJECT IDENTIFIER value, else an OCTET STRING
  std::string value;
  bool operator==(const Binding&) const = default;
};
// The seven bindings of a trap, or none when `df` allows no trap (logged).
std::vector<Binding> preparePDUs(const TrapValues& df);

// Sends one mail / one trap (each outcome logged).
void sendMail(const std::string& fact, const std::string& rulename, const std::string& to,
              const notification::SMTPSettings& smtp);
void sendTrap(const TrapValues& df, const notification::SNMPSettings* snmp);

// The timeticks of version-1 traps (300) and the wait for a mail step.
inline constexpr uint32_t kTrapV1TimeStamp = 300;

}  // namespace veltrane::notification

JSON_FIELD_TYPE(std::shared_ptr<veltrane::notification::Notifications>);
