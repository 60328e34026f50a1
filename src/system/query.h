// The /Query/ document: what this device is (its device list), where its
// system-level resources are and how its API is set up.
//
//   auto q = system::NewQuery(r);   // built afresh for every request
//
// The device list comes from the device roots of the running device type,
// which start-up wires in (SetDeviceMembers).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device/device.h"
#include "informationStructure/informationstructure.h"
#include "platform/error/error.h"
#include "libs/schema/methods.h"
#include "libs/schema/schema.h"
#include "platform/http/http.h"
#include "platform/json/record.h"

namespace veltrane::system {

struct Query : schema::OptionsDocumentation {
  schema::SchemaPtr Schema;
  std::shared_ptr<schema::HTTPInformationSchema> HTTPInformationSchema;
  SCHEMA_DOC(Self, std::optional<std::string>);
  SCHEMA_DOC(SystemQuery, std::optional<std::string>);
  SCHEMA_DOC(SystemGroups, std::optional<std::string>);
  SCHEMA_DOC(SystemJobs, std::optional<std::string>);
  std::shared_ptr<informationStructure::InformationStructure> InformationStructure;
  device::DevicesPtr Devices;

  // The document as indented JSON, for logs.
  std::string String() const;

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

// The devices of the device roots of the running device type for a request
// (their NewContext, routes not registered). Set once by start-up; unset:
// no members.
using DeviceMembersFunc = std::function<std::vector<device::DevicePtr>(http::Request& r)>;
void SetDeviceMembers(DeviceMembersFunc f);

// The device summary for request `r` ("/Devices/"): the devices of the
// roots, without their write-only action inputs.
device::DevicesPtr NewDevices(http::Request& r);

// The device list of a peer's /Query/ document (`body`); none when the
// document has none. A body that is not such a document is the error.
std::pair<device::DevicesPtr, Error> NewDevicesFromQuery(std::string_view body);

// The /Query/ document for request `r`; runs the host-address discovery
// first (global::Ctx().settings.ipDiscovery, when start-up has set it).
std::shared_ptr<Query> NewQuery(http::Request& r);
// The method information of "/Query/": GET, HEAD and OPTIONS.
std::shared_ptr<schema::HTTPInformationSchema> QueryHTTPInformationSchema();

}  // namespace veltrane::system
