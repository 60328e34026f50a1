// The /Storage/Devices/ tree of a device: its device identity, the request
// facts that decide which device a request addresses, and the method
// documentation of the collection and of one device.
//
//   storage::SetDeviceIDTool("/usr/bin/get_device_id");   // tests point it elsewhere
//   auto [id, err] = storage::getTMQDeviceID(runner);      // types 9, 11, 12
//   std::string want = storage::slotNumberCheck(r, reqID);  // "-A"/"-B" for ?SlotNumber=1/2
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "component/base/service.h"
#include "component/base/tree.h"
#include "device/device.h"
#include "libs/enclosure/enclosure.h"
#include "libs/logx/exec.h"
#include "libs/logx/log.h"
#include "libs/netx/httpx/writer.h"
#include "libs/osx/blockdevices.h"
#include "libs/schema/methods.h"
#include "libs/scsi/spc/inquiry.h"
#include "platform/error/error.h"
#include "platform/http/http.h"

namespace veltrane::storage {

// The largest multipart form a firmware or operating-system image upload
// may send (the largest images are some hundreds of MiB).
inline constexpr uint64_t kImageUploadBytes = uint64_t(1) << 30;

inline constexpr std::string_view kDevicesURI = "/Storage/Devices/";

// Start-up, on every device type: keeps the service context (the command
// runner, the performance flag, the device type, the paths, the job
// launcher), hands the runner to the zone sets and makes the tree's
// device ID (kept on types 9, 11 and 12). On the compute node the start-up
// build that registers the enclosures' routes goes on in the background;
// requests under kDevicesURI wait for it (httpx::RouteHold).
void DoInit(const component::base::Service& svc);
// The tree's routes on types 1, 8, 9, 11, 12 and 17: "/Storage/" (always
// refused) and the API information resource below the device ID; beside
// the tree of the host's enclosures, the tree of an enclosure read over
// Redfish (redfish/tree.h) for the requests that name its address.
void RegisterRoutes();

// Serves /Storage/Devices/ and below for the host's own enclosures as the
// registered route does, without the sign-in gate (the caller has checked
// the user). An enclosure named by "?IPAddress=" has a tree of its own (see
// redfish::RegisterRoutes).
void ServeDevices(http::ResponseWriter& w, http::Request& r, const std::string& user);
// The tree of one request, built afresh for each: the collection with its
// members (only the addressed device when the request names one), the
// host's block devices and the enclosure inventory, and what the scan found
// out about the request (the in-band I/O module the request's SlotNumber
// chose, host expansion modules in the enclosure).
struct Context {
  device::DevicesPtr Devices;
  // Read with the first enclosure's drives: a host without enclosures
  // builds its tree without them.
  std::optional<std::vector<osx::BlockDevice>> blockDevices;
  std::shared_ptr<enclosure::SesEnclosures> sesEncs;
  std::string inBandController;  // "", "IOMA" or "IOMB"
  bool hemPresent = false;

  // The device of the request: the first member, or null.
  device::Device* First() const;
};

// The context of request `r`: the host's own enclosures (none but on the
// compute node).
Context NewContext(http::Request& r, bool registerRoutes);
// The collection of request `r` without members (what every context
// starts from).
Context CollectionContext(const http::Request& r);

// The enclosure the request ID names (with "-A"/"-B" for a half of a
// multi-tenant enclosure or for ?SlotNumber=1/2), or null. Records the
// in-band I/O module in the context.
std::shared_ptr<enclosure::SesEnclosure> requestedSesEnclosure(http::Request& r, Context& ctx);
// Whether the request names a device of the context.
bool reqDeviceIDIsID(http::Request& r, Context& ctx);

// The device documents of the host's enclosures (all, or the one the
// request names), summary or full by the request; fills ctx.sesEncs.
std::vector<device::DevicePtr> getSesDevices(http::Request& r, Context& ctx, bool registerRoutes);

// The PUT body as a device document (read with the sub-documents of
// `current`). With returnError a body that cannot be read or decoded is
// answered 400 and its error returned.
std::pair<device::DevicePtr, Error> getReqDevice(component::base::Call& c, bool returnError,
                                                 const device::Device* current = nullptr);

// The collection (instance false) or its first member as JSON, or their
// OPTIONS documentation; nilSchema strips the schema parts and the
// write-only inputs. Prunes the members in place.
std::string toJSON(http::Request& r, const device::DevicesPtr& devices, bool instance, bool nilSchema);

// What a POST to a device's OperatingSystem does with the device (the
// firmware it is given).
using OperatingSystemPost = void (*)(component::base::Call& c, Context& ctx, device::Device& dv);

// Sub-resources the tree answers from the request's context: the device's
// OperatingSystem (its record, and firmware posted to it: through `post`,
// by default the device's own update or an SES enclosure's update job),
// the enclosure's pages (GET, and pages written back with PUT), the storage
// blade's log bundle and the API information resource.
void operatingSystemRoute(component::base::Call& c, Context& ctx, OperatingSystemPost post = nullptr);
void physicalRoute(component::base::Call& c, Context& ctx);
void logsRoute(component::base::Call& c);
void informationStructureRoute(component::base::Call& c, Context& ctx);

// The sub-routes behind a device of the tree, on the request's context
// (the tree's document is a Context). A tree of enclosures read elsewhere
// takes them and puts its own rows in place of those that differ.
std::vector<component::base::SubRoute> deviceRoutes();
// The methods a 405 of a device lists: the device's own (a POST: the
// tree's).
std::vector<std::string> refusedMethods(component::base::Call& c);
// The 404 of a request for a device ID the tree does not know.
void unknownDevice(component::base::Call& c);


// Carries out the one action a PUT body asks of the request's device and
// answers it.
void enclosureActions(component::base::Call& c, Context& ctx, const device::Device& reqDev);

// The storage blade's log-bundle tool (a device program); settable for tests.
void SetLogBundleTool(std::string path);
std::string LogBundleTool();

// The device ID of the tree on types 9, 11 and 12; "" on the others.
std::string TMQDeviceID();
// The service context DoInit kept (the tree is registered with it).
const component::base::Service& Svc();
// The shared command runner the package's commands go through.
const logx::ExecSource& ExecSource();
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
