// The device tree "/Memory/Devices/" of the memory appliance: one member,
// the appliance itself, built afresh for every request in one of three
// forms (the collection's summary, the instance with every sub-collection
// emptied, the instance "Full"). The tree only reads: GET, HEAD and OPTIONS.
//
//   memory::DoInit(svc);                       // start-up: the service context, the device ID
//   memory::RegisterRoutes();                  // then the tree with its sub-resources' routes (type 10)
#pragma once

#include <string>

#include "component/base/service.h"
#include "device/device.h"
#include "libs/logx/exec.h"
#include "platform/http/http.h"

namespace veltrane::memory {

// The tree of one request.
struct Context {
  device::DevicesPtr Devices;
};

// Keeps the service context (the runner, the performance flag) and fixes
// the device ID (type 10; nothing on other types).
void DoInit(const component::base::Service& svc);
// The tree for request `r`.
Context NewContext(http::Request& r);
// Registers "/Memory/", "/Memory/Devices/" and the routes of the device's
// sub-resources that have their own (its rows).
void RegisterRoutes();

// The device ID (the machine ID's MakeID form, else the host name's).
const std::string& MemoryID();


}  // namespace veltrane::memory
