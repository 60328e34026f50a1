// The Media collection of a device: its NVMe and SCSI drives, from the
// compute node's direct-attached inventory or from one enclosure's slots,
// with identity, capacity, protocol, disk type, the volumes and slot each
// drive is associated with, and (on request) its SMART data. Built afresh
// for every request; the inventory handed in is changed in place (the
// enclosure's drives appended, paths merged on a compute node).
//
//   auto das = das::New(runner);                      // one inventory per request
//   auto media = medium::New(r, nullptr, das.get());
//   std::string body = json::MarshalData(*media);     // members sorted by ID
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "component/base/base.h"
#include "component/base/call.h"
#include "libs/cim/records.h"
#include "libs/das/das.h"
#include "libs/enclosure/enclosure.h"
#include "libs/logx/exec.h"
#include "libs/schema/schema.h"
#include "platform/http/http.h"
#include "platform/json/bigint.h"
#include "platform/json/raw.h"
#include "platform/json/record.h"

namespace veltrane::medium {

inline constexpr std::string_view kLinkTitle = "Self";

struct Medium {
  std::shared_ptr<component::base::Base> Base;  // embedded
  std::string alternateHandle;
  std::vector<std::string> poolIDs;
  std::vector<std::string> volumeIDs;  // the IDs of its partitions

  std::optional<std::map<std::string, std::vector<std::string>>> Associations;
  schema::SchemaPtr AssociationsSchema;
  SCHEMA_DOC(BlockSize, std::optional<int64_t>);
  SCHEMA_DOC(Capacity, std::optional<json::BigInt>);
  SCHEMA_DOC(AlternateDeviceHandle, std::optional<std::string>);
  SCHEMA_DOC(DeviceHandle, std::optional<std::string>);
  SCHEMA_DOC(Manufacturer, std::optional<std::string>);
  SCHEMA_DOC(Model, std::optional<std::string>);
  SCHEMA_DOC(MultiplePathsDetected, std::optional<bool>);
  SCHEMA_DOC(PredictedLifeLeftPercent, std::optional<int64_t>);
  std::shared_ptr<cim::Protocol> Protocol;
  std::shared_ptr<cim::DiskType> DiskType;
  SCHEMA_DOC(Version, std::optional<std::string>);
  SCHEMA_DOC(SASAddress, std::optional<std::string>);
  SCHEMA_DOC(SerialNumber, std::optional<std::string>);
  SCHEMA_DOC(DurableName, std::optional<std::string>);
  SCHEMA_DOC(Allocations, std::optional<std::string>);
  SCHEMA_DOC(Pools, std::optional<std::string>);
  std::optional<std::string> Sensors;
  schema::SchemaPtr SensorsSchema;
  SCHEMA_DOC(Slots, std::optional<std::string>);
  SCHEMA_DOC(Volumes, std::optional<std::string>);
  std::optional<json::RawJSON> SmartLog;

  static constexpr auto JSONFields() {
    using R = Medium;
    using json::Optional;
    return json::Describe(
        json::Own("Medium instance", "Medium"), JSON_EMBED(R, Base), JSON_INTERNAL(R, alternateHandle),
        JSON_INTERNAL(R, poolIDs), JSON_INTERNAL(R, volumeIDs), JSON_FIELD(R, Associations, Optional),
        JSON_FIELD(R, AssociationsSchema, Optional),
        JSON_DOC_TYPED(R, BlockSize, "string",
                       "Media block size in bytes. Model correspondence:{ DMTF | CIM v2.50 | "
                       "LogicalDevice.MediaAccessDevice.DefaultBlockSize }",
                       "BlockSize", Optional),
        JSON_DOC_TYPED(R, Capacity, "int",
                       "Total storage capacity of media in bytes. Model correspondence:{ DMTF | CIM v2.50 | "
                       "Core.Resource.Capacity }",
                       "Capacity", Optional),
        JSON_DOC(R, AlternateDeviceHandle,
                 "Unique identifier of media at the Filesystem. Model correspondence:{ DMTF | CIM v2.50 | "
                 "LogicalElement.DeviceID }",
                 "DeviceHandle", Optional),
        JSON_DOC(R, DeviceHandle,
                 "Unique identifier of media. Model correspondence:{ DMTF | CIM v2.50 | LogicalElement.DeviceID }",
                 "DeviceHandle", Optional),
        JSON_DOC(R, Manufacturer,
                 "Manufacturer of media. Model correspondence:{ DMTF | CIM v2.50 | "
                 "ManagedSystemElement.Manufacturer }",
                 "Manufacturer", Optional),
        JSON_DOC(R, Model,
                 "Model name or number of Media. Model correspondence:{ DMTF | CIM v2.50 | "
                 "ManagedSystemElement.Model }",
                 "Model", Optional),
        JSON_DOC(R, MultiplePathsDetected, "Multiple paths detected.", "MultiplePathsDetected", Optional),
        JSON_DOC(R, PredictedLifeLeftPercent,
                 "The current amount of life left for this Media if applicable. Model correspondence { DMTF | "
                 "Redfish v1 | Drive.PredictedMediaLifeLeftPercent }",
                 "PredictedLifeLeftPercent", Optional),
        JSON_FIELD(R, Protocol, Optional), JSON_FIELD(R, DiskType, Optional),
        JSON_DOC(R, Version,
                 "Media version. Model correspondence:{ DMTF | CIM v2.50 | Application.Check.Version }", "Version",
                 Optional),
        JSON_DOC(R, SASAddress,
                 "SAS address for the Media device. Model correspondence:{ DMTF | CIM v2.50 | "
                 "LogicalDevice.LogicalPort.NetworkPort.SASPort.PermanentAddress }",
                 "SASAddress", Optional),
        JSON_DOC(R, SerialNumber,
                 "Serial number of Media. Model correspondence:{ DMTF | CIM v2.50 | "
                 "ManagedSystemElement.SerialNumber }",
                 "SerialNumber", Optional),
        JSON_DOC(R, DurableName,
                 "Durable Name of Media, e.g., GUID. Model correspondence:{ DMTF | CIM v2.50 | "
                 "ManagedSystemElement.DurableName }",
                 "DurableName", Optional),
        JSON_DOC(R, Allocations,
                 "Link to associated Allocations. Model correspondence:{ IETF | RFC3986 | URI, IETF | RFC5988 | "
                 "Web Linking }",
                 kLinkTitle, Optional),
        JSON_DOC(R, Pools,
                 "Link to associated Pools. Model correspondence:{ IETF | RFC3986 | URI, IETF | RFC5988 | Web "
                 "Linking }",
                 kLinkTitle, Optional),
        JSON_FIELD(R, Sensors, Optional), JSON_FIELD(R, SensorsSchema, Optional),
        JSON_DOC(R, Slots,
                 "Link to associated Slots. Model correspondence:{ IETF | RFC3986 | URI, IETF | RFC5988 | Web "
                 "Linking }",
                 kLinkTitle, Optional),
        JSON_DOC(R, Volumes,
                 "Link to associated Volumes. Model correspondence:{ IETF | RFC3986 | URI, IETF | RFC5988 | Web "
                 "Linking }",
                 kLinkTitle, Optional),
        JSON_FIELD(R, SmartLog, Optional));
  }
  JSON_RECORD(Medium);
};

struct Media {
  std::shared_ptr<component::base::Bases> Bases;  // embedded
  const enclosure::SesEnclosure* enc = nullptr;   // the enclosure it was built from, or none
  std::vector<std::shared_ptr<Medium>> Members;

  // Orders the members by ID in byte order (done before a collection is
  // written).
  void SortMembers();

  // The links-only form: the members go, the link stays.
  void LinksOnly() { Members.clear(); }

  static constexpr auto JSONFields() {
    using R = Media;
    return json::Describe(json::Own("Media instance.", "Media", "[]object"), JSON_EMBED(R, Bases),
                          JSON_INTERNAL(R, enc), JSON_FIELD(R, Members, json::Optional));
  }
  JSON_RECORD(Media);
};

// The runner the package's commands go through; set once at start-up.
void SetExecSource(const logx::ExecSource& execSource);
const logx::ExecSource& PackageRunner();

// Answers one request on the Media of a device (null: the device has none)
// on the request's call: the reads, "smartlog=true" (each drive's SMART
// data, no entity tag), "e6log=true" (the drives' E6 log bundle) and PUT of
// a Redfish-proxied drive. `enclosureModel` is the model of the device that
// owns the collection.
void Handler(const std::shared_ptr<Media>& media, component::base::Call& c, const std::string& enclosureModel);

// The drives' E6 log bundle in a working directory
// paths.scratch/tirn_e6Logs_<device ID>_media_<stamp>: one bundle per drive
// (`mediumID`: that drive's alone, sent as the answer) or, for the whole
// collection, "e6Log_<device ID>_Media_Collection_<stamp>.tgz" of them. A
// request whose URI holds "telemetry=true" (or no writer) sends nothing
// and keeps the directory for the device's telemetry bundle; the first
// check of a request removes the device's earlier directories. Gives the
// failing outcome of the named drive; a bundle that cannot be packed
// answers 500.
logx::CmdError e6LogCheck(http::ResponseWriter* w, http::Request& r, Media& media, const std::string& mediumID);

// Builds the collection for request `r` from the drives of `inventory`
// (none: an empty one) and, when given, those of enclosure `enc`, which are
// appended to the inventory's lists. Runs Load.
std::shared_ptr<Media> New(http::Request& r, const enclosure::SesEnclosure* enc, das::Das* inventory);

// Fills each member's links (Pools, Volumes, Slots) and, when the request
// asks for "Full/?SmartLog=true", its SMART data; removes the LEDs.
void Load(Media& media, http::Request& r);

// 3 "SSD" when "sg_logs <handle> -p 0x11" (the solid state media page)
// succeeds, else 2 "HDD".
std::shared_ptr<cim::DiskType> getScsiDiskType(const std::string& handle, const logx::ExecSource& execSource);

// The description, as an ID, of the slot element of enclosure `enc` that
// holds the drive known as `key`; "" without one (or without page 02/0A).
std::string SlotID(const enclosure::SesEnclosure* enc, const std::string& key);
// The link to slot `slot` beside the collection named `collection` whose
// parent URL is `parent`.
std::string SlotLink(std::string_view parent, std::string_view collection, const std::string& slot);

// A member's name from its slot IDs ("Slot_05" gives "Slot 05"); "" when
// they hold no "_".
std::string getMediumName(const std::vector<std::string>& slotIDs);

}  // namespace veltrane::medium

JSON_FIELD_TYPE(std::shared_ptr<veltrane::medium::Media>);
