// The Location sub-resource of a managed device ("<device URL>/Location/"),
// served through the method dispatcher: GET, HEAD and OPTIONS for anyone
// signed in, PUT (the body replaces the stored entry whole) and DELETE (the
// entry is cleared; the resource stays) for administrators, both with
// If-Match. The device resource has passed its gate and hands the request on:
//
//   if (rest starts with "Location")
//     return base::ServeLocation(c, deviceID, JoinURLAndURI(deviceURL, {cim::LocationURI}));
#pragma once

#include <string>

#include "component/base/call.h"

namespace veltrane::component::base {

// Serves one request on device `deviceID`'s Location, whose self link is
// `self`, on the request's call.
void ServeLocation(Call& c, const std::string& deviceID, const std::string& self);

}  // namespace veltrane::component::base
