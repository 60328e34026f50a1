// The Modules collection of the memory appliance: the same records as the
// Media collection of a device, read-only. The appliance's root builds it
// without an enclosure and without a drive inventory, so it has no members;
// given drives, it lists them with the differences of modules (namespace
// pools, "SAS" protocol, no disk type, slot or associations).
//
//   auto modules = memorymodule::New(r, nullptr, nullptr);   // empty
//   memorymodule::Handler(modules, c);                        // GET, HEAD, OPTIONS
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "component/base/element.h"
#include "libs/cim/records.h"
#include "libs/das/das.h"
#include "libs/enclosure/enclosure.h"
#include "libs/schema/schema.h"
#include "platform/http/http.h"
#include "platform/json/bigint.h"
#include "platform/json/record.h"

namespace veltrane::memorymodule {

// The documented title of the four link fields: Allocations, Pools, Slots and Volumes.
inline constexpr std::string_view kLinkTitle = "Self";

// One drive as a module. The record is completed in three steps: the conversion from the NVMe or
// SCSI device sets the drive's own data, New attaches Base and link, and Load derives the links
// from the ID lists. Fields that no step sets stay unset.
struct Module : schema::OptionsDocumentation {
  // Null until New attaches it. It is the same object as the one in the collection's Bases, so a
  // change made through either is seen by both.
  std::shared_ptr<component::base::Base> Base;  // embedded
  // Taken over from SCSI devices; empty for NVMe.
  std::string alternateHandle;
  // The namespace IDs of an NVMe drive; empty for SCSI. Load tests it to decide on the Pools link.
  std::vector<std::string> poolIDs;
  // Partition IDs, for both kinds of drive. Load tests it to decide on the Volumes link.
  std::vector<std::string> volumeIDs;
  // Points at the kind record in module.cpp once New has set it. Info and InfoFor take their text
  // from it.
  component::base::ElementLink link;

  // New does not set it; the associations it gathers go to NewStorage instead.
  std::optional<std::map<std::string, std::vector<std::string>>> Associations;
  schema::SchemaPtr AssociationsSchema;
  // A field declared with SCHEMA_DOC has a JSON_DOC or JSON_DOC_TYPED entry in JSONFields, while
  // plain members use JSON_FIELD or JSON_INTERNAL. The two places have to be changed together.
  // BlockSize itself is not set by either conversion.
  SCHEMA_DOC(BlockSize, std::optional<int64_t>);
  // Parsed from the text that the device's Capacity() returns, for both kinds of drive.
  SCHEMA_DOC(Capacity, std::optional<json::BigInt>);
  SCHEMA_DOC(DeviceHandle, std::optional<std::string>);
  // The NVMe value is the text form of the controller's VID; the SCSI value is trimmed.
  SCHEMA_DOC(Manufacturer, std::optional<std::string>);
  // Trimmed. A SCSI drive without inquiry data or product identification gets an empty string and
  // not an unset field.
  SCHEMA_DOC(Model, std::optional<std::string>);
  // True if the drive's serial number occurs more than once among the drives of the same protocol
  // list.
  SCHEMA_DOC(MultiplePathsDetected, std::optional<bool>);
  SCHEMA_DOC(PredictedLifeLeftPercent, std::optional<int64_t>);
  // A pointer, so null means unset. The conversion chooses it by the list the drive came from:
  // NVMe, or SAS for SCSI devices.
  std::shared_ptr<cim::Protocol> Protocol;
  std::shared_ptr<cim::DiskType> DiskType;
  // The firmware revision: FR of the NVMe controller data, or the SCSI device's FirmwareVersion().
  SCHEMA_DOC(Version, std::optional<std::string>);
  // Not set by the conversions; a SCSI drive's SAS address is stored in DurableName.
  SCHEMA_DOC(SASAddress, std::optional<std::string>);
  // Trimmed for display. The search for multiple paths uses the untrimmed text, so this value is
  // not a key for it.
  SCHEMA_DOC(SerialNumber, std::optional<std::string>);
  // The NVMe subsystem name (SUBNQN), or the SAS address of a SCSI drive. Without inquiry data the
  // SCSI value is an empty string.
  SCHEMA_DOC(DurableName, std::optional<std::string>);
  SCHEMA_DOC(Allocations, std::optional<std::string>);
  // Set by Load if poolIDs has entries, so in practice for NVMe drives with namespaces.
  SCHEMA_DOC(Pools, std::optional<std::string>);
  std::optional<std::string> Sensors;
  schema::SchemaPtr SensorsSchema;
  // Set by Load when the collection has an enclosure and a slot was found for the module's ID.
  SCHEMA_DOC(Slots, std::optional<std::string>);
  // Set by Load if volumeIDs has entries, which means that the drive has partitions.
  SCHEMA_DOC(Volumes, std::optional<std::string>);

  std::string Info() override { return link.Usage(); }
  // Passes the request on so that the usage text can be worded for it; Info gives the text without
  // one.
  std::string InfoFor(const http::Request& r) override { return link.Usage(&r); }

  // Describes the collection as a whole, hence the array type; the single module has its own entry
  // in JSONFields.
  static constexpr json::RecordDoc kCollectionDoc = json::Own("Modules instance.", "Modules", "[]object");
  // Lists every data member of the record, the working ones (alternateHandle, poolIDs, volumeIDs,
  // link) as JSON_INTERNAL. A member added to the struct needs an entry here as well.
  static constexpr auto JSONFields() {
    using R = Module;
    using json::Optional;
    return json::Describe(
        json::Own("Module instance", "Module"), JSON_EMBED(R, Base), JSON_INTERNAL(R, alternateHandle),
        JSON_INTERNAL(R, poolIDs), JSON_INTERNAL(R, volumeIDs), JSON_INTERNAL(R, link),
        JSON_FIELD(R, Associations, Optional), JSON_FIELD(R, AssociationsSchema, Optional),
        JSON_DOC_TYPED(R, BlockSize, "string",
                       "Modules block size in bytes. Model correspondence:{ DMTF | CIM v2.50 | "
                       "LogicalDevice.ModulesAccessDevice.DefaultBlockSize }",
                       "BlockSize", Optional),
        JSON_DOC_TYPED(R, Capacity, "int",
                       "Total storage capacity of modules in bytes. Model correspondence:{ DMTF | CIM v2.50 | "
                       "Core.Resource.Capacity }",
                       "Capacity", Optional),
        JSON_DOC(R, DeviceHandle,
                 "Unique identifier of modules. Model correspondence:{ DMTF | CIM v2.50 | LogicalElement.DeviceID }",
                 "DeviceHandle", Optional),
        JSON_DOC(R, Manufacturer,
                 "Manufacturer of modules. Model correspondence:{ DMTF | CIM v2.50 | "
                 "ManagedSystemElement.Manufacturer }",
                 "Manufacturer", Optional),
        JSON_DOC(R, Model,
                 "Model name or number of Modules. Model correspondence:{ DMTF | CIM v2.50 | "
                 "ManagedSystemElement.Model }",
                 "Model", Optional),
        JSON_DOC(R, MultiplePathsDetected, "Multiple paths detected.", "MultiplePathsDetected", Optional),
        JSON_DOC(R, PredictedLifeLeftPercent,
                 "The current amount of life left for this Modules if applicable. Model correspondence { DMTF | "
                 "Redfish v1 | Drive.PredictedModulesLifeLeftPercent }",
                 "PredictedLifeLeftPercent", Optional),
        JSON_FIELD(R, Protocol, Optional), JSON_FIELD(R, DiskType, Optional),
        JSON_DOC(R, Version,
                 "Modules version. Model correspondence:{ DMTF | CIM v2.50 | Application.Check.Version }", "Version",
                 Optional),
        JSON_DOC(R, SASAddress,
                 "SAS address for the Modules device. Model correspondence:{ DMTF | CIM v2.50 | "
                 "LogicalDevice.LogicalPort.NetworkPort.SASPort.PermanentAddress }",
                 "SASAddress", Optional),
        JSON_DOC(R, SerialNumber,
                 "Serial number of Modules. Model correspondence:{ DMTF | CIM v2.50 | "
                 "ManagedSystemElement.SerialNumber }",
                 "SerialNumber", Optional),
        JSON_DOC(R, DurableName,
                 "Durable Name of Modules, e.g., GUID. Model correspondence:{ DMTF | CIM v2.50 | "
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
                 kLinkTitle, Optional));
  }
  // Goes with JSON_RECORD_DEFINE(Module) in module.cpp; one without the other does not link up.
  JSON_RECORD(Module);
};

using Modules = component::base::ElementCollection<Module>;

// The collection for request `r` from the drives of `inventory` (none: an
// empty one) and, when given, those of enclosure `enc`, which are appended
// to the inventory's lists. Runs Load.
std::shared_ptr<Modules> New(http::Request& r, const enclosure::SesEnclosure* enc, das::Das* inventory);
// Fills each member's links (Pools, Volumes, Slots); removes the LEDs.
void Load(Modules& c, http::Request& r);
// Answers one request on the collection (null: the device has none),
// read-only.
void Handler(const std::shared_ptr<Modules>& modules, component::base::Call& c);

}  // namespace veltrane::memorymodule

namespace veltrane::component::base {
// Keeps every includer from generating the collection's code again; module.cpp holds the one
// instantiation.
extern template struct ElementCollection<memorymodule::Module>;
}
// Its counterpart JSON_FIELD_TYPE_DEFINE is in module.cpp. Both name the type from outside the
// namespace, so it is written out in full.
JSON_FIELD_TYPE(std::shared_ptr<veltrane::memorymodule::Modules>);
