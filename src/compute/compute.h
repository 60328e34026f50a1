// The compute device tree "/Compute/Devices/" of the compute node, the
// enclosure proxy and the access server: one member, the host itself, built
// afresh for every request in one of three forms (the collection's summary,
// the instance with every sub-collection emptied, the instance "Full").
//
//   compute::DoInit(svc);          // start-up: IDs, the routes of the sub-resources
//   compute::RegisterRoutes();     // then the tree's own routes, with the same service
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
// type), fixes the device ID and
// registers the routes of the device's sub-resources (types 1, 8 and 17;
// nothing on other types). Runs no host tool (but `hostname` when the
// machine ID is unknown).
void DoInit(const component::base::Service& svc);
// The tree for request `r`.
Context NewContext(http::Request& r);
// Registers "/Compute/", "/Compute/Devices/" and the device's
// InformationStructure and ApplicationSettings routes.
void RegisterRoutes();

// The device ID (the machine ID's MakeID form, else the host name's).
const std::string& ComputeID();


}  // namespace veltrane::compute
