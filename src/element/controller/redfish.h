// The two actions on a controller module of a Redfish-proxied enclosure:
// its locate LED (Chassis.Locate) and its reset (Chassis.Reset). Both act
// only on a PUT of a proxied request and run under the Redfish guard: a
// failure escaping them has been answered 500 when they return, and
// c.w.WroteHeader() is then true; the caller writes nothing more.
//
//   if (!controller::setRedfishIOMIndicatorLED(c, "IOModuleAFRU", 2)) {
//     if (!c.w.WroteHeader()) httpx::Page400HandlerFuncWithMessage(c.w, c.r, "Error modifying IndicatorLED");
//     return;
//   }
#pragma once

#include <cstdint>
#include <string_view>

#include "component/base/call.h"
#include "platform/error/error.h"

namespace veltrane::element::controller {

// Switches the module's locate LED: `ledState` 2 (Lit) on, anything else
// off. True when the enclosure took the change.
bool setRedfishIOMIndicatorLED(component::base::Call& c, std::string_view moduleID, int64_t ledState);

// Resets the module (no reset type is sent). An error "Enclosure: <reason>"
// when the enclosure refused or was not reached; a request that is no
// proxied PUT gives "Controller: Invalid Device Type or Invalid Method".
Error setRedfishControllerReboot(component::base::Call& c, std::string_view moduleID);

}  // namespace veltrane::element::controller
