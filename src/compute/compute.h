// The compute device tree "/Compute/Devices/" of the compute node, the
// enclosure proxy and the access server: one member, the host itself, built
// afresh for every request in one of three forms (the collection's summary,
// the instance with every sub-collection emptied, the instance "Full").
//
//   compute::DoInit(svc);          // start-up: the service context, the device ID
//   compute::RegisterRoutes();     // then the tree with its sub-resources' routes
#pragma once

#include <string>

#include "component/base/service.h"
#include "device/device.h"
#include "libs/logx/exec.h"
#include "platform/http/http.h"

namespace veltrane::compute {

// The tree of one request.
struct Context {
  device::DevicesPtr Devices;
};

// Keeps the service context (the runner, the performance flag, the device
// type) and fixes the device ID (types 1, 8 and 17; nothing on other
// types). Runs no host tool (but `hostname` when the machine ID is unknown).
void DoInit(const component::base::Service& svc);
// The tree for request `r`.
Context NewContext(http::Request& r);
// Registers "/Compute/", "/Compute/Devices/" and the routes of the device's
// sub-resources that have their own (its rows).
void RegisterRoutes();

// The device ID (the machine ID's MakeID form, else the host name's).
const std::string& ComputeID();


}  // namespace veltrane::compute
