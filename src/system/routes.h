// The system-level routes: the bare prefix "/System/" (403 to everyone) and
// the system resources under it and beside it, each behind the request gate
// with the administrator check (users who are not administrators may only
// read). Registered once at start-up on every device type, after the device
// roots and "/Query/"; each handler decides what it answers on device types
// other than the access server.
//
//   system::RegisterRoutes();
//
// A system resource is one entry of the table in routes.cpp.
#pragma once

#include <string_view>
#include <vector>

#include "component/base/resource.h"
#include "libs/auth/gate.h"

namespace veltrane::system {

struct Route {
  std::string_view path{};  // "/System/Query/"; also registered in lower case
  auth::AuthHandler serve{};  // reached only past the gate and the administrator check
};

// The handler of a dispatcher resource served behind the system gate (the
// resource's own `gate` is not used: the route's gate has run).
auth::AuthHandler Serving(const component::base::Resource& res);

// The table, in registration order.
const std::vector<Route>& Routes();

// Registers "/System/" (403 without a body, no credentials asked) and every
// route of the table, each also in lower case. Routes already registered
// are left alone, so a second call changes nothing.
void RegisterRoutes();

}  // namespace veltrane::system
