// The SystemClock resource of a device: the local date, time and time zone,
// whether summer time is in effect, and the time since boot. Read only and
// built afresh on every request; its entity tag leaves out what changes
// every second, so that a tag holds for the rest of the minute.
//
//   auto clock = systemclock::New(r, "/Compute/Devices/D1/SystemClock/", false, &runner);
//   row.own = systemclock::RouteHandler("/Compute/Devices/D1/SystemClock/", &runner);
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "component/base/call.h"
#include "libs/logx/exec.h"
#include "libs/schema/methods.h"
#include "libs/schema/schema.h"
#include "platform/http/http.h"
#include "platform/json/record.h"

namespace veltrane::component::systemclock {

struct Uptime {
  schema::SchemaPtr Schema;  // embedded
  SCHEMA_DOC(Duration, std::optional<std::string>);
  SCHEMA_DOC(Days, std::optional<int64_t>);
  SCHEMA_DOC(Hours, std::optional<int64_t>);
  SCHEMA_DOC(Minutes, std::optional<int64_t>);
  SCHEMA_DOC(Seconds, std::optional<int64_t>);

  static constexpr auto JSONFields() {
    using json::Optional;
    return json::Describe(
        json::Own("The system uptime object representing the amount of time since boot", "Runtime", "object"),
        JSON_EMBED(Uptime, Schema),
        JSON_DOC(Uptime, Duration,
                 "Duration of time since boot in PnDTnHnMnS format. Model correspondence:{ ISO | 8601 | Duration }",
                 "Duration", Optional),
        JSON_DOC(Uptime, Days, "Number of days since boot", "Days", Optional),
        JSON_DOC(Uptime, Hours, "Number of hours since boot", "Hours", Optional),
        JSON_DOC(Uptime, Minutes, "Number of minutes since boot", "Minutes", Optional),
        JSON_DOC(Uptime, Seconds, "Number of seconds since boot", "Seconds", Optional));
  }
};

struct SystemClock : component::base::TreeUsage {
  schema::SchemaPtr Schema;  // embedded
  std::shared_ptr<schema::HTTPInformationSchema> HTTPInformationSchema;
  SCHEMA_DOC(Self, std::optional<std::string>);
  SCHEMA_DOC(Date, std::optional<std::string>);
  SCHEMA_DOC(Time, std::optional<std::string>);
  SCHEMA_DOC(TimeZone, std::optional<std::string>);
  SCHEMA_DOC(TimeZoneSetting, std::optional<std::string>);
  SCHEMA_DOC(DST, std::optional<std::string>);
  std::shared_ptr<systemclock::Uptime> Uptime;

  // The links-only form of a device document: the link alone.
  void LinksOnly();
  std::string Usage(const std::string& tree) override;
  // The document as indented JSON (for logs).
  std::string String() const;

  static constexpr auto JSONFields() {
    using json::Optional;
    return json::Describe(
        json::Own("System clock provides the current date, time, timezone, and uptime information.", "SystemClock",
                  "object"),
        JSON_EMBED(SystemClock, Schema), JSON_NEVER(SystemClock, HTTPInformationSchema),
        JSON_DOC(SystemClock, Self,
                 "Self link to SystemClock. Model correspondence:{ IETF | RFC3986 | URI, IETF | RFC5988 | Web Linking }",
                 "Self", Optional),
        JSON_DOC(SystemClock, Date,
                 "Current date. Model correspondence:{ DMTF | CIM v2.50 | ManagedSystemElement.Service.TimeService }",
                 "Date", Optional),
        JSON_DOC(SystemClock, Time,
                 "Current time. Model correspondence:{ DMTF | CIM v2.50 | ManagedSystemElement.Service.TimeService }",
                 "Time", Optional),
        JSON_DOC(SystemClock, TimeZone,
                 "Current time zone value. Model correspondence:{ DMTF | CIM v2.50 | "
                 "ManagedSystemElement.Setting.Timezone }",
                 "TimeZone.", Optional),
        JSON_DOC(SystemClock, TimeZoneSetting,
                 "Current Timezone setting. Model correspondence:{ DMTF | CIM v2.50 | "
                 "ManagedSystemElement.Setting.Timezone }",
                 "TimeZoneSetting", Optional),
        JSON_DOC(SystemClock, DST, "Current daylight savings time setting.", "DST", Optional),
        JSON_FIELD(SystemClock, Uptime, Optional));
  }
  JSON_RECORD(SystemClock);
};

// The document for request `r`, linked as `selfIn` (the device's path
// followed by "SystemClock/"); with registerRoutes that route is registered
// (start-up only, before the servers run). `runner` runs the uptime command
// (null: no uptime is read, it shows zero); it must outlive the process's
// requests.
std::shared_ptr<SystemClock> New(http::Request& r, std::string_view selfIn, bool registerRoutes,
                                 const logx::ExecSource* runner);

// Seconds since boot as a duration ("P%dDT%dH%dM%dS") and its parts.
struct UptimeParts {
  std::string duration;
  int64_t days = 0, hours = 0, minutes = 0, seconds = 0;
};
UptimeParts TimeCalc(double seconds);

// The clock fields of the instant `now` in the process's local zone.
struct LocalClock {
  std::string date;      // 05-Mar-2024
  std::string time;      // 14:07:09
  std::string timeZone;  // (UTC+5.50) IST
  std::string zone;      // IST
  std::string dst;       // "Enabled" or "Disabled"
};
LocalClock ReadClock(std::time_t now);

// The JSON a tag is taken over: `json` without the values of "Time",
// "Duration" and "Seconds".
std::string TagForm(std::string json);

// Serves a request below a device's SystemClock/ that has passed the gate;
// its document is New's with `link` and `runner`.
void Handler(base::Call& c, std::string_view link, const logx::ExecSource* runner);
// The same behind the gate (administrators only).
http::Handler RouteHandler(std::string link, const logx::ExecSource* runner);

}  // namespace veltrane::component::systemclock

JSON_FIELD_TYPE(std::shared_ptr<veltrane::component::systemclock::SystemClock>);
