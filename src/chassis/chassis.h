// The /Chassis/Devices/ tree of the enclosure management blade: one member,
// the enclosure the blade sits in, whose pages come from the enclosure
// manager over its socket. Every request builds its own tree; nothing is
// kept between requests but the device ID fixed at start-up.
//
//   chassis::DoInit(svc);               // start-up: device ID
//   chassis::RegisterRoutes();          // then "/Chassis/", "/Chassis/Devices/" and the sub-resource routes
//   chassis::Context ctx = chassis::NewContext(r, false);   // e.g. a peer query
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "component/base/service.h"
#include "device/device.h"
#include "libs/logx/exec.h"
#include "platform/error/error.h"
#include "platform/http/http.h"
#include "fabric/fabric.h"

namespace veltrane::chassis {

inline constexpr std::string_view kDevicesURI = "/Chassis/Devices/";
// The SCSI device handle the enclosure is known by (no device node: its
// pages travel over the enclosure manager's socket).
inline constexpr std::string_view kEnclosureHandle = "enc_bmc";

// The tree of one request.
struct Context {
  device::DevicesPtr Devices;
  // The enclosure collection the device document was built for: one member
  // (none when the request names another ID) carrying the enclosure and its
  // pages, and sharing the device's status record.
  std::shared_ptr<fabric::Enclosures> fabricEnclosures;
};

// Keeps the service context. On the enclosure management blade also fixes the device
// ID and moves the page transport to the enclosure manager's socket.
void DoInit(const component::base::Service& svc);
// "/Chassis/" (always refused) and "/Chassis/Devices/" behind the gate, and
// the routes of the device's Accounts, Adapters, Files, Jobs, Ports and
// clock.
void RegisterRoutes();

// The tree for request `r`; registerRoutes only from DoInit.
Context NewContext(http::Request& r, bool registerRoutes);

// The device ID fixed by DoInit ("" before).
const std::string& DeviceID();

// The device ID: the identity tool's output, else the machine ID, else the
// host name, as a resource ID. The error is always empty.
std::pair<std::string, Error> getFabricEnclosuresID(const logx::ExecSource& exs);


// Device programs, settable for tests: the identity tool and the log
// bundle tool (both run by path, without sudo).
void SetDeviceIDTool(std::string path);
void SetPrepareLogsTool(std::string path);

}  // namespace veltrane::chassis
