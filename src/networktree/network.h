// The device tree "/Network/Devices/" of a network switch: one member, the
// switch itself, built afresh for every request in the summary form (the
// collection), the instance form (sub-collections as links) or "Full".
// A request below the device builds only the sub-resource it names.
//
//   network::DoInit(svc);                       // start-up: the ID
//   network::RegisterRoutes();                  // then the tree with its sub-resources' routes
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "component/base/service.h"
#include "device/device.h"
#include "libs/logx/exec.h"
#include "platform/http/http.h"

namespace veltrane::network {

// The tree of one request.
struct Context {
  device::DevicesPtr Devices;
};

// Keeps the service context (the runner, the performance flag), hands the runner to the
// switch's readers and fixes the switch ID. Does nothing unless the device
// type is 7.
void DoInit(const component::base::Service& svc);
// Registers "/Network/", "/Network/Devices/" and the routes the switch's
// sub-resources serve themselves (its rows: Accounts, Adapters, Files,
// InformationStructure, Ports, SystemClock, Telemetry).
void RegisterRoutes();
// The collection for request `r` (summary form unless the request names
// the device or "Full").
Context NewContext(http::Request& r);

// The switch ID (MakeID of the machine ID, else of the host name).
const std::string& NetworkID();

// The switch's health from the state database's health entries (the output
// of the health dump): the health value and the detail texts.
std::pair<int64_t, std::vector<std::string>> HealthFromDump(std::string_view dump);

}  // namespace veltrane::network
