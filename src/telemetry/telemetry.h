// The Telemetry resource of a device: on request, the current information
// of the system the device belongs to, as the device type's provider makes
// it, with the resource's link and the time it was read.
#pragma once

#include <functional>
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

namespace veltrane::telemetry {

// JSON text written into a document as it is (it must be valid JSON).
struct RawJSON {
  std::string text;
  bool empty() const { return text.empty(); }
  void AppendJSON(std::string& out, bool indent, int depth) const;
};

struct Telemetry : component::base::TreeUsage {
  schema::SchemaPtr Schema;
  std::shared_ptr<schema::HTTPInformationSchema> HTTPInformationSchema;
  SCHEMA_DOC(Self, std::optional<std::string>);
  SCHEMA_DOC(LastAccessed, std::optional<std::string>);
  std::optional<RawJSON> Members;

  std::string Usage(const std::string& tree) override;
  std::string String() const;
  // The links-only form: the members go, the link stays.
  void LinksOnly() { Members.reset(); }

  static constexpr auto JSONFields() {
    using json::Optional;
    return json::Describe(
        json::Own("Telemetry provides the ability to get current instantaneous information about this system.",
                  "Telemetry", "object"),
        JSON_EMBED(Telemetry, Schema), JSON_NEVER(Telemetry, HTTPInformationSchema),
        JSON_DOC(Telemetry, Self,
                 "Self link to Telemetry. Model correspondence:{ IETF | RFC3986 | URI, IETF | RFC5988 | Web Linking }",
                 "Self", Optional),
        JSON_DOC(Telemetry, LastAccessed,
                 "The date and time the Telemetry was last accessed. Model correspondence:{ DMTF | CIM | "
                 "LogicalElement.LastAccessed }",
                 "LastAccessed", Optional),
        JSON_FIELD(Telemetry, Members, Optional));
  }
  JSON_RECORD(Telemetry);
};

// The provider of the device type: the raw JSON payload for a request.
// Unset on the types without one (their Telemetry answers 404).
extern std::function<std::string(http::Request&)> GetTelemetry;
// The shared command runner (set by start-up with the provider).
extern const logx::ExecSource* execSource;

// The document for request `r`: its link is `self` (a route such as
// "/Compute/Devices/D1/Telemetry", registered for the handler when
// `registerRoutes`) or, when `self` is empty, the request's own path.
std::shared_ptr<Telemetry> New(http::Request& r, std::string_view self, std::string telemetryData,
                               bool registerRoutes);
// The registration alone, as New does it for `self`.
void RegisterRoute(std::string_view self);

// Serves a request below a device's Telemetry/ that has passed the gate.
void Handler(component::base::Call& c);
// The same behind the gate (any signed-in user reads).
http::Handler RouteHandler();

}  // namespace veltrane::telemetry

JSON_FIELD_TYPE(std::shared_ptr<veltrane::telemetry::Telemetry>);
