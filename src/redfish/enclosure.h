// The device document of a Redfish-proxied enclosure, read afresh from the
// enclosure's Redfish service for each request: only the documents the
// requested sub-resource needs are fetched, one after another.
//
//   std::vector<device::DevicePtr> dvs = redfish::GetRedfishEnclosure(&c, c.r, false);
//   if (c.w.WroteHeader()) return;      // the read answered (400, 500) itself
//   if (dvs.empty()) ...                // not a Redfish request, or no service root
//   else if (dvs[0]->String() == "{}")  // a firmware that cannot serve the request
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "component/base/call.h"
#include "device/device.h"
#include "platform/http/http.h"

namespace veltrane::redfish {

// The enclosure read of request `r` ("IPAddress" query, a path under
// "/Storage/Devices/"): an empty list, or one device. With the request's
// call, an address that is no known device is answered 400 and a fault in
// the enclosure's documents 500 (the list is then empty), and a sub-route
// the read serves is answered on it; without one both only give the empty
// list.
std::vector<device::DevicePtr> GetRedfishEnclosure(component::base::Call* call, http::Request& r, bool registerRoutes);

// Appends the full inventory of the enclosure that `url` names (a
// "/Storage/Devices/<id>/Full/?IPAddress=..." link of this service; the ID
// "Unknown" takes any enclosure at the address) to the search engine's
// metric data stream as a "redfish-full" document. Without a search engine
// nothing is read.
void RedfishEnclosureDiscovery(const std::string& url);

// Whether the request asks for the collection: neither a device ID nor
// "Full" behind "/Storage/Devices/".
bool returnSummary(http::Request& r);

// A member of a Redfish document as text: a text as it is, a number in its
// shortest form (1e+06 past six digits), true or false, "<nil>" when missing
// or null, other values as JSON.
std::string Text(const nlohmann::json& doc, std::string_view member);
std::string Text(const nlohmann::json& value);

// The firmware version whose enclosures may lack documents.
inline constexpr std::string_view kFwVerChecker = "4.0.31";

}  // namespace veltrane::redfish
