// The order of a device document's sub-documents among its own properties,
// as the text of an answer shows them: the trees set their links in their
// own order, the document keeps the one it always had.
//
//   EXPECT_EQ(testing::DeviceKeys(body), testing::InDeviceOrder(testing::DeviceKeys(body)));
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace veltrane::testing {

// The keys whose order is checked: the sub-documents and the properties
// around the places they show at.
inline const std::vector<std::string>& DeviceOrder() {
  static const std::vector<std::string> order = {
      "ChassisPackageType", "InformationStructure", "ApplicationSettings", "Domain", "Memory", "RemainingMemory",
      "PowerState", "Rackmountable", "TotalCapacity", "RemainingBandwidth", "MaximumBandwidth", "Connections",
      "Neighbors", "Transceivers", "EnclosureCover", "Location", "IndicatorLED", "Accounts", "Adapters",
      "Connectors", "Controllers", "Expanders", "Fans", "Files", "Hosts", "Jobs", "Media", "Paths", "Performance",
      "Pools", "Ports", "PowerSupplies", "Processors", "Sensors", "Slots", "Support", "SystemClock", "VLANs",
      "VLANTags", "Volumes", "Modules", "ZoneSets", "Assets", "Analytics", "Notifications", "Policies", "Reports",
      "Telemetry"};
  return order;
}

// Those keys of the device document `body` (a JSON object) in the order its
// text has them.
inline std::vector<std::string> DeviceKeys(std::string_view body) {
  std::vector<std::string> keys;
  const nlohmann::ordered_json doc = nlohmann::ordered_json::parse(body);
  for (const auto& [k, v] : doc.items())
    if (std::find(DeviceOrder().begin(), DeviceOrder().end(), k) != DeviceOrder().end()) keys.push_back(k);
  return keys;
}

// `keys` in the document's order.
inline std::vector<std::string> InDeviceOrder(std::vector<std::string> keys) {
  auto at = [](const std::string& k) { return std::find(DeviceOrder().begin(), DeviceOrder().end(), k); };
  std::stable_sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) { return at(a) < at(b); });
  return keys;
}

}  // namespace veltrane::testing
