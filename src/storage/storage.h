// The /Storage/Devices/ tree of a device: its device identity, the request
// facts that decide which device a request addresses, and the method
// documentation of the collection and of one device.
//
//   storage::SetDeviceIDTool("/usr/bin/get_device_id");   // tests point it elsewhere
//   auto [id, err] = storage::getTMQDeviceID(runner);      // types 9, 11, 12
//   std::string want = storage::slotNumberCheck(r, reqID);  // "-A"/"-B" for ?SlotNumber=1/2
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "libs/logx/exec.h"
#include "libs/schema/methods.h"
#include "libs/scsi/spc/inquiry.h"
#include "platform/error/error.h"
#include "platform/http/http.h"

namespace veltrane::storage {

inline constexpr std::string_view kDevicesURI = "/Storage/Devices/";

// Start-up, on every device type: keeps the command runner and the
// performance flag, hands the runner to the zone sets and makes the tree's
// device ID (kept on types 9, 11 and 12).
void DoInit(const logx::ExecSource& execSource, bool performance);
// The tree's routes on types 1, 8, 9, 11, 12 and 17: "/Storage/" (always
// refused) and the API information resource below the device ID.
void RegisterRoutes();
// The device ID of the tree on types 9, 11 and 12; "" on the others.
std::string TMQDeviceID();
bool ShowPerformance();

// The device-identity tool (a device program); settable for tests.
void SetDeviceIDTool(std::string path);
std::string DeviceIDTool();

// The device ID of the tree on the enclosure, storage-system and blade
// types: the identity tool's output (not tried on 9 and 11), else the
// machine ID, else the host name, as a resource ID. The error is always
// empty.
std::pair<std::string, Error> getTMQDeviceID(const logx::ExecSource& execSource);

// The ID the request asks for, with "-A" or "-B" appended for a
// "SlotNumber" query of "1" or "2" (the I/O module A or B).
std::string slotNumberCheck(const http::Request& r, std::string reqID);

// The enclosure device's SAS address (the last NAA-5 target-port designator
// of VPD page 0x83, upper-case hex), or "" without that page.
std::string getSASAddress(const scsi::spc::StandardInquiry* inquiry);

// Whether the request addresses the collection (no device ID, no "Full").
bool returnSummary(http::Request& r);

// The request path for a log line, with "?" and the raw query when it has one.
std::string cntxtDevicePath(const http::Request& r);

// The method documentation of "/Storage/Devices/" and of one device.
std::shared_ptr<schema::HTTPInformationSchema> collectionHTTPInformationSchema();
std::shared_ptr<schema::HTTPInformationSchema> instanceHTTPInformationSchema();

}  // namespace veltrane::storage
