// What the chassis tree's build, router and sub-resources share.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chassis/chassis.h"
#include "libs/cim/records.h"
#include "libs/enclosure/enclosure.h"
#include "component/base/tree.h"
#include "libs/schema/methods.h"

namespace veltrane::chassis {

// Written by DoInit before the servers start; only read afterwards.
struct Package {
  logx::ExecSource exs;
  std::string deviceID;
  std::string instanceURI;  // "/Chassis/Devices/<ID>/"
};
Package& pkg();

std::string DeviceIDToolPath();
std::string PrepareLogsToolPath();

// Method information of the collection, the device and its OperatingSystem.
std::shared_ptr<schema::HTTPInformationSchema> collectionHTTPInformationSchema();
std::shared_ptr<schema::HTTPInformationSchema> instanceHTTPInformationSchema();
std::shared_ptr<schema::HTTPInformationSchema> operatingSystemHTTPInformationSchema();

// Whether the request addresses the collection (no device ID, no "Full").
bool returnSummary(http::Request& r);
// The enclosure member the request's device ID names (exact), or null.
std::shared_ptr<fabric::Enclosure> requestedFabricEnclosure(http::Request& r, const Context& ctx);
bool reqDeviceIDIsID(http::Request& r, const Context& ctx);

// The device documents of the request (one; none for another device ID),
// leaving the enclosure collection in `ctx`.
std::vector<device::DevicePtr> getFabricEnclosures(http::Request& r, Context& ctx, bool registerRoutes);

// One member of an element collection as the health details see it.
struct ElementHealth {
  const std::optional<std::string>* self = nullptr;
  const cim::Status* status = nullptr;
};
// Appends the links of the members whose first health is not OK (slots
// that are not installed or disabled are not listed).
void AppendUnhealthy(std::vector<std::string>& details, const std::vector<ElementHealth>& members, bool slots);

// The full build's sub-collections: the element collections of the
// enclosure's status page (each adding its unhealthy members to `details`),
// Files and Jobs.
void addElements(http::Request& r, device::Device& dv, const enclosure::SesEnclosure& enc,
                 std::vector<std::string>& details, bool registerRoutes);

// Answers 403 for `user` and logs it.
void Refuse403(http::ResponseWriter& w, const http::Request& r, const std::string& user);

// The tree as the frame serves it (handler.cpp).
component::base::Tree DevicesTree();

}  // namespace veltrane::chassis
