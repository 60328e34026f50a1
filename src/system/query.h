// The /Query/ document: what this device is (its device list), where its
// system-level resources are and how its API is set up.
//
//   auto q = system::NewQuery(r);   // built afresh for every request
//
// The device list comes from the device roots of the running device type;
// until they are wired in (SetDeviceMembers), it holds no members.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "informationStructure/informationstructure.h"
#include "libs/schema/methods.h"
#include "libs/schema/schema.h"
#include "platform/http/http.h"
#include "platform/json/record.h"

namespace veltrane::system {

// The device summary of this system ("/Devices/").
struct DeviceSummary {
  schema::SchemaPtr Schema;
  std::shared_ptr<schema::HTTPInformationSchema> HTTPInformationSchema;
  SCHEMA_DOC(Self, std::optional<std::string>);
  std::vector<json::Any> Members;
  static constexpr auto JSONFields() {
    using R = DeviceSummary;
    return json::Describe(json::Own("Array of Devices.", "Devices"), JSON_EMBED(R, Schema),
                          JSON_NEVER(R, HTTPInformationSchema),
                          JSON_DOC(R, Self,
                                   "Self link to Devices. Model correspondence:{ IETF | RFC3986 | URI, IETF | RFC5988 "
                                   "| Web Linking }",
                                   "Self", json::Optional),
                          JSON_FIELD(R, Members, json::Optional));
  }
  JSON_RECORD(DeviceSummary);
};

struct Query : schema::OptionsDocumentation {
  schema::SchemaPtr Schema;
  std::shared_ptr<schema::HTTPInformationSchema> HTTPInformationSchema;
  SCHEMA_DOC(Self, std::optional<std::string>);
  SCHEMA_DOC(SystemQuery, std::optional<std::string>);
  SCHEMA_DOC(SystemGroups, std::optional<std::string>);
  SCHEMA_DOC(SystemJobs, std::optional<std::string>);
  std::shared_ptr<informationStructure::InformationStructure> InformationStructure;
  std::shared_ptr<DeviceSummary> Devices;

  std::string Info() override;

  static constexpr auto JSONFields() {
    using R = Query;
    using json::Optional;
    return json::Describe(
        json::Own("Query returns a response indicating this system is running Veltrane API.", "Query"),
        JSON_EMBED(R, Schema), JSON_NEVER(R, HTTPInformationSchema),
        JSON_DOC(R, Self,
                 "Self link to Query. Model correspondence:{ IETF | RFC3986 | URI, IETF | RFC5988 | Web Linking }",
                 "Self", Optional),
        JSON_DOC(R, SystemQuery, "List of Queries for Devices that this Device is managing.", "SystemQuery", Optional),
        JSON_DOC(R, SystemGroups, "List of Groups that this Device is managing.", "SystemGroups", Optional),
        JSON_DOC(R, SystemJobs, "List of System Level Jobs that this Device is managing.", "SystemJobs", Optional),
        JSON_FIELD(R, InformationStructure, Optional), JSON_FIELD(R, Devices, Optional));
  }
  JSON_RECORD(Query);
};

// The members of the device summary for a request (the device roots of the
// running device type). Set once by start-up; unset: no members.
using DeviceMembersFunc = std::function<std::vector<json::Any>(http::Request& r)>;
void SetDeviceMembers(DeviceMembersFunc f);

// The device summary for request `r`.
std::shared_ptr<DeviceSummary> NewDevices(http::Request& r);

// The /Query/ document for request `r`; runs the host-address discovery
// first (global::IPDiscovery, when start-up has set it).
std::shared_ptr<Query> NewQuery(http::Request& r);
// The method information of "/Query/": GET, HEAD and OPTIONS.
std::shared_ptr<schema::HTTPInformationSchema> QueryHTTPInformationSchema();

}  // namespace veltrane::system
