// The actions on a drive of a Redfish-proxied enclosure: its locate LED
// (Drive.Locate) and its power (Drive.Power), addressed by the enclosure's
// storage ID and the drive ID. Both act only on a PUT of a proxied request
// and run under the Redfish guard: a failure escaping them has been
// answered 500 when they return (c.w.WroteHeader() is then true).
//
//   if (!medium::SetRedfishDrivePowerState(c, "E1", "5", 2) && !c.w.WroteHeader()) ... 400
#pragma once

#include <cstdint>
#include <string_view>

#include "component/base/call.h"

namespace veltrane::medium {

// Locate LED on for `ledState` 2 (Lit), off for anything else. True when the
// enclosure took the change.
bool setRedfishDriveIndicatorLED(component::base::Call& c, std::string_view storageID, std::string_view driveID,
                                 int64_t ledState);
// Power on for `powerState` 2 (On), off for anything else. True when the
// enclosure took the change.
bool SetRedfishDrivePowerState(component::base::Call& c, std::string_view storageID, std::string_view driveID,
                               int64_t powerState);

}  // namespace veltrane::medium
