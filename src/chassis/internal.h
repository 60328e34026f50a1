// What the chassis tree's build, router and sub-resources share.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "chassis/chassis.h"
#include "libs/cim/records.h"
#include "libs/enclosure/enclosure.h"
#include "component/base/part.h"
#include "component/base/tree.h"
#include "libs/schema/methods.h"

namespace veltrane::chassis {

// What the rows build the device's sub-documents from.
struct Build {
  device::Device& dv;
  http::Request& r;
  const std::string& self;
  const enclosure::SesEnclosure& enc;
  bool registerRoutes = false;
};

// Written by DoInit before the servers start; only read afterwards.
struct Package {
  component::base::Service svc;
  logx::ExecSource exs;
  std::string deviceID;
  std::string instanceURI;  // "/Chassis/Devices/<ID>/"
  std::vector<component::base::Part<Build>> parts;  // see Parts

  // The helper tools, which may be replaced while the service runs.
  std::mutex toolMutex;
  std::string deviceIDTool = "/usr/bin/get_device_id";     // guarded by toolMutex
  std::string prepareLogsTool = "/usr/bin/prepare_logs";  // guarded by toolMutex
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

// The device's sub-resources in the order its document shows them (made
// by MakeParts in elements.cpp, once the device ID is known).
std::vector<component::base::Part<Build>> MakeParts();
const std::vector<component::base::Part<Build>>& Parts();
// Appends the links of the unhealthy members of the device's element
// collections: fans, power supplies, slots, sensors.
void AppendUnhealthyElements(const device::Device& dv, std::vector<std::string>& details);

// Sub-resources answered here (subresources.cpp).
void operatingSystemRoute(component::base::Call& c, Context& ctx);
void supportRoute(component::base::Call& c, Context& ctx);
void physicalRoute(component::base::Call& c, const std::shared_ptr<fabric::Enclosure>& member);
void bistRoute(component::base::Call& c, const fabric::Enclosure* member);
void logsRoute(component::base::Call& c);
// The element collections' hand-off (elements.cpp): false when the route
// names none of them.
bool elementRoute(const std::string& route, component::base::Call& c, Context& ctx, const fabric::Enclosure* member);

// The message of a 403 for the call's user.
std::string Rejected(const component::base::Call& c);

// The tree as the frame serves it (handler.cpp).
component::base::Tree DevicesTree();

}  // namespace veltrane::chassis
