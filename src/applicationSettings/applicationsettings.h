// The ApplicationSettings resource of the compute device root: this
// application's name and version and the search-engine cluster it keeps its
// data in. The cluster lives in applicationsettings.json (mode 0600: it holds
// the nodes' passwords); clients never see a password, only its mask.
//
//   auto doc = applicationSettings::New(r, "/Compute/Devices/" + id);   // for the device document
//   {.name = "ApplicationSettings", .own = applicationSettings::RouteHandler()}   // the device's row
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "component/base/call.h"
#include "libs/schema/methods.h"
#include "libs/schema/schema.h"
#include "platform/error/error.h"
#include "platform/http/http.h"
#include "platform/json/record.h"

namespace veltrane::applicationSettings {

inline constexpr std::string_view kName = "Orbeline Data Center";
inline constexpr std::string_view kVersion = "2.0.0";
inline constexpr std::string_view kPasswordMask = "*******";

struct Node {
  schema::SchemaPtr Schema;  // embedded
  SCHEMA_DOC(IPAddress, std::optional<std::string>);
  SCHEMA_DOC(Username, std::optional<std::string>);
  SCHEMA_DOC(Password, std::optional<std::string>);

  static constexpr auto JSONFields() {
    using json::Optional;
    using json::Writable;
    return json::Describe(json::Own("Cluster Node.", "Node", "object", false), JSON_EMBED(Node, Schema),
                          JSON_DOC(Node, IPAddress, "IPAddress of a Cluster Node.", "IPAddress", Optional | Writable),
                          JSON_DOC(Node, Username, "Username of a Cluster Node.", "Username", Optional | Writable),
                          JSON_DOC(Node, Password, "Password of a Cluster Node.", "Password", Optional | Writable));
  }
};
using NodePtr = std::shared_ptr<Node>;

struct ClusterSettings {
  schema::SchemaPtr Schema;  // embedded
  std::optional<std::vector<NodePtr>> Nodes;

  static constexpr auto JSONFields() {
    return json::Describe(json::Own("Cluster Settings", "ClusterSettings"), JSON_EMBED(ClusterSettings, Schema),
                          JSON_FIELD(ClusterSettings, Nodes, json::Optional));
  }
};

struct ApplicationSettings : schema::OptionsDocumentation {
  schema::SchemaPtr Schema;  // embedded
  std::shared_ptr<schema::HTTPInformationSchema> HTTPInformationSchema;
  SCHEMA_DOC(Self, std::optional<std::string>);
  SCHEMA_DOC(Name, std::optional<std::string>);
  SCHEMA_DOC(Version, std::optional<std::string>);
  std::shared_ptr<applicationSettings::ClusterSettings> ClusterSettings;

  // Leaves only the link.
  void LinksOnly();
  std::string Info() override;
  std::string InfoFor(const http::Request& r) override;
  void Documented();

  static constexpr auto JSONFields() {
    using json::Optional;
    return json::Describe(
        json::Own("Information about the system running Orbeline Data Center.", "ApplicationSettings"),
        JSON_EMBED(ApplicationSettings, Schema), JSON_NEVER(ApplicationSettings, HTTPInformationSchema),
        JSON_DOC(ApplicationSettings, Self,
                 "Self link to System Query. Model correspondence:{ IETF | RFC3986 | URI, IETF | RFC5988 | Web "
                 "Linking }",
                 "Self", Optional),
        JSON_DOC(ApplicationSettings, Name, "Name of this Application", "Name", Optional),
        JSON_DOC(ApplicationSettings, Version, "Current version of this Application", "Version", Optional),
        JSON_FIELD(ApplicationSettings, ClusterSettings, Optional));
  }
  JSON_RECORD(ApplicationSettings);
};
using ApplicationSettingsPtr = std::shared_ptr<ApplicationSettings>;

// The document for request `r`: its link is `relativeURI` joined with
// "ApplicationSettings" (the request path when empty); passwords masked.
ApplicationSettingsPtr New(http::Request& r, std::string_view relativeURI);
// The cluster as stored (real passwords): one empty node without a file.
std::shared_ptr<ClusterSettings> NewClusterSettings();
// Checked node records: an address and a user name are required.
std::pair<NodePtr, Error> NewNode(const NodePtr& node);
std::pair<std::vector<NodePtr>, Error> NewNodes(const std::vector<NodePtr>& nodes);

std::shared_ptr<schema::HTTPInformationSchema> HTTPInformation();

// Serves one request that passed the gate, on its call.
void Handler(component::base::Call& c);
// The handler of its route under the device, behind the gate (changes for
// administrators).
http::Handler RouteHandler();

// The search-engine address of a stored node: an "https://" or "http://"
// URL is taken as it is, a bare address or host name becomes
// "http://<address>:9200" (an IPv6 address in brackets).
std::string NodeURL(std::string_view address);

}  // namespace veltrane::applicationSettings

JSON_FIELD_TYPE(std::shared_ptr<veltrane::applicationSettings::ApplicationSettings>);
