// The device tree "/Memory/Devices/" of the memory appliance: one member,
// the appliance itself, built afresh for every request in one of three
// forms (the collection's summary, the instance with every sub-collection
// emptied, the instance "Full"). The tree only reads: GET, HEAD and OPTIONS.
//
//   memory::DoInit(runner, showPerformance);   // start-up: IDs, the routes of the sub-resources
//   memory::RegisterRoutes();                  // then the tree's own routes (type 10)
#pragma once

#include <string>

#include "device/device.h"
#include "libs/logx/exec.h"
#include "platform/http/http.h"

namespace veltrane::memory {

// The tree of one request.
struct Context {
  device::DevicesPtr Devices;
};

// Keeps the runner and the performance flag, fixes the device ID and builds
// the tree once with route registration (type 10; nothing on other types).
void DoInit(const logx::ExecSource& exs, bool showPerformance);
// The tree for request `r`; registerRoutes only from DoInit.
Context NewContext(http::Request& r, bool registerRoutes);
// Registers "/Memory/", "/Memory/Devices/" and the device's
// InformationStructure route.
void RegisterRoutes();

// The device ID (the machine ID's MakeID form, else the host name's).
const std::string& MemoryID();

// The router behind the gate; `user` is the signed-in user.
void DevicesHandler(http::ResponseWriter& w, http::Request& r, const std::string& user);

}  // namespace veltrane::memory
