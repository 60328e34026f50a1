// The Volumes resource of a device: every partition of the drives the host
// sees, read-only, at Volumes/<ID>/ (built afresh for each request), and the
// storage-stack variant, whose members live in the NVMe-oF storage stack
// and are created, changed and deleted through "VolumeOperation" jobs.
//
//   auto vols = volume::New(r, nullptr, &drives);   // the partitions of the drives
//   volume::Handler(vols, w, r);                    // the device root's "Volumes" sub-route
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "component/base/base.h"
#include "libs/fabric/spdk/records.h"
#include "libs/schema/methods.h"
#include "libs/schema/schema.h"
#include "libs/scsi/devices.h"
#include "platform/http/http.h"
#include "platform/json/record.h"
#include "component/base/call.h"

namespace veltrane::das {
struct Das;
}

namespace veltrane::volume {

// The kind of a collection: partitions (read-only) or storage-stack volumes.
enum typeN : int64_t { VolumeTypeNormal = 0, VolumeTypeSPDK = 1 };
// The storage-stack operations a volume job carries out.
enum spdkVolOpN : int64_t { spdkVolOpCreate = 0, spdkVolOpDelete = 1, spdkVolOpModify = 2 };

// The drives a collection is made from, as far as volumes need them.
struct PartitionSource {
  int64_t Capacity = 0;
  int64_t RemainingCapacity = 0;
  std::string DeviceHandle;
  std::string FsType;
  std::string MountPoint;
  std::string UUID;
};
struct NamespaceSource {
  std::string ID;         // the namespace's resource ID
  int64_t BlockSize = 0;  // bytes per block of the format in use (0 unknown)
  std::vector<PartitionSource> Partitions;
};
struct NVMeDrive {
  std::string ID;  // the drive's resource ID ("" unknown)
  std::vector<NamespaceSource> Namespaces;
};
struct SCSIDrive {
  std::string ID;         // from the INQUIRY data ("" without)
  int64_t BlockSize = 0;  // READ CAPACITY block length (0 without)
  std::vector<PartitionSource> Partitions;
};
struct Drives {
  std::vector<NVMeDrive> NVMe;
  std::vector<SCSIDrive> SCSI;
};

// The SCSI drives of a device list, with their partitions.
std::vector<SCSIDrive> FromSCSI(const scsi::Devices& devs);
// The drives of a host's inventory: its NVMe drives with their namespaces
// and partitions, and its SCSI drives.
Drives FromInventory(const das::Das& inventory);

struct RemoteConnection {
  schema::SchemaPtr Schema;
  std::optional<std::string> Connection;
  static constexpr auto JSONFields() {
    return json::Describe(JSON_EMBED(RemoteConnection, Schema),
                          json::Field("RemoteConnection", &RemoteConnection::Connection, json::Optional));
  }
};
struct RemoteConnections {
  schema::SchemaPtr Schema;
  std::vector<RemoteConnection> Members;
  static constexpr auto JSONFields() {
    return json::Describe(JSON_EMBED(RemoteConnections, Schema), JSON_FIELD(RemoteConnections, Members, json::Optional));
  }
};

using AssociationMap = std::map<std::string, std::vector<std::string>>;

// One volume: a partition, or a volume of the storage stack.
struct Volume : component::base::TreeUsage {
  std::shared_ptr<component::base::Base> Base;
  // What the links are made from.
  std::vector<std::string> hostIDs;
  std::vector<std::string> mediumIDs;
  std::vector<std::string> pathIDs;
  std::vector<std::string> poolIDs;

  SCHEMA_DOC(BlockSize, std::optional<int64_t>);
  SCHEMA_DOC(Capacity, std::optional<int64_t>);
  SCHEMA_DOC(RemainingCapacity, std::optional<int64_t>);
  SCHEMA_DOC(DeviceHandle, std::optional<std::string>);
  SCHEMA_DOC(FsType, std::optional<std::string>);
  SCHEMA_DOC(MountPoint, std::optional<std::string>);
  SCHEMA_DOC(UUID, std::optional<std::string>);
  std::optional<AssociationMap> Associations;
  SCHEMA_DOC(Allocations, std::optional<std::string>);
  SCHEMA_DOC(Media, std::optional<std::string>);
  SCHEMA_DOC(Pools, std::optional<std::string>);
  std::optional<std::string> Hosts;
  std::optional<std::string> Paths;
  std::optional<bool> AllowAnyHost;
  std::optional<int64_t> ActiveQPairs;
  std::optional<int64_t> Connections;
  std::optional<std::string> CreateDate;
  std::optional<std::string> Description;
  std::optional<bool> Extendable;
  std::optional<std::string> LastModified;
  std::optional<std::string> Manufacturer;
  std::optional<std::string> Model;
  std::optional<std::string> Name;
  std::optional<std::string> NQN;
  std::optional<std::string> PoolID;
  std::shared_ptr<volume::RemoteConnections> RemoteConnections;
  std::optional<std::string> SerialNumber;
  std::optional<int64_t> SetID;  // never written nor read

  std::string Usage(const std::string& tree) override;
  // MakeID of the UUID.
  std::string ID() const;
  std::string String() const;
  void Initialize();

  static constexpr auto JSONFields() {
    using json::Optional;
    using R = Volume;
    return json::Describe(
        json::Own("Volume instance", "Volume"), JSON_EMBED(R, Base), JSON_INTERNAL(R, hostIDs),
        JSON_INTERNAL(R, mediumIDs), JSON_INTERNAL(R, pathIDs), JSON_INTERNAL(R, poolIDs),
        JSON_DOC_TYPED(R, BlockSize, "string",
                       "Volume block size. Model correspondence:{ DMTF | CIM v2.50 | "
                       "LogicalDevice.MediaAccessDevice.DefaultBlockSize }",
                       "BlockSize", Optional),
        JSON_DOC_TYPED(R, Capacity, "string",
                       "Storage capacity of Volume in bytes. Model correspondence:{ DMTF | CIM v2.50 | "
                       "EnabledLogicalElement.FileSystem.FileSystemSize }",
                       "Capacity", Optional),
        JSON_DOC_TYPED(R, RemainingCapacity, "string",
                       "Remaining Storage capacity of Volume in bytes. Model correspondence:{ DMTF | CIM v2.50 | "
                       "EnabledLogicalElement.FileSystem.FileSystemSize }",
                       "Capacity", Optional),
        JSON_DOC_TYPED(R, DeviceHandle, "string",
                       "Unique identifier of Volume. Model correspondence:{ DMTF | CIM v2.50 | LogicalElement.DeviceID }",
                       "DeviceHandle", Optional),
        JSON_DOC_TYPED(R, FsType, "string",
                       "Filesystem type. Model correspondence:{ DMTF | CIM v2.50 | "
                       "EnabledLogicalElement.FileSystem.FileSystemType }",
                       "FsType", Optional),
        JSON_DOC_TYPED(R, MountPoint, "string",
                       "Mount point, if any. Model correspondence:{ DMTF | CIM v2.50 | "
                       "EnabledLogicalElement.Share.InstanceID }",
                       "MountPoint", Optional),
        JSON_DOC_TYPED(R, UUID, "string", "UUID. Model correspondence:{ DMTF | CIM v2.50 | LogicalElement.DeviceID }",
                       "UUID", Optional),
        JSON_FIELD(R, Associations, Optional),
        JSON_DOC_TYPED(R, Allocations, "string",
                       "Link to associated Allocations. Model correspondence:{ IETF | RFC3986 | URI, IETF | RFC5988 | "
                       "Web Linking }",
                       "Allocations", Optional),
        JSON_DOC_TYPED(R, Media, "string",
                       "Link to associated Media. Model correspondence:{ IETF | RFC3986 | URI, IETF | RFC5988 | Web "
                       "Linking }",
                       "Media", Optional),
        JSON_DOC_TYPED(R, Pools, "string",
                       "Link to associated Pools. Model correspondence:{ IETF | RFC3986 | URI, IETF | RFC5988 | Web "
                       "Linking }",
                       "Pools", Optional),
        JSON_FIELD(R, Hosts, Optional), JSON_FIELD(R, Paths, Optional), JSON_FIELD(R, AllowAnyHost, Optional),
        JSON_FIELD(R, ActiveQPairs, Optional), JSON_FIELD(R, Connections, Optional),
        JSON_FIELD(R, CreateDate, Optional), JSON_FIELD(R, Description, Optional), JSON_FIELD(R, Extendable, Optional),
        JSON_FIELD(R, LastModified, Optional), JSON_FIELD(R, Manufacturer, Optional), JSON_FIELD(R, Model, Optional),
        JSON_FIELD(R, Name, Optional), JSON_FIELD(R, NQN, Optional), JSON_FIELD(R, PoolID, Optional),
        JSON_FIELD(R, RemoteConnections, Optional), JSON_FIELD(R, SerialNumber, Optional), JSON_INTERNAL(R, SetID));
  }
  JSON_RECORD(Volume);
};

// What a POST or PUT body of a storage-stack collection may carry.
struct VolumeRequest {
  std::optional<std::string> Name;
  std::optional<int64_t> Capacity;
  std::optional<std::string> PoolID;
  std::optional<bool> AllowAnyHost;
  std::optional<std::string> Description;
  std::optional<std::string> NQN;
  std::optional<bool> Extendable;
  std::optional<std::string> CreateDate;
  std::optional<std::string> LastModified;
  std::optional<std::string> SerialNumber;
  std::optional<std::string> UUID;

  // The storage stack's volume: NewVolume with the request's values;
  // SetID from PoolID (false and an error text when PoolID is not a
  // decimal number).
  std::pair<fabric::spdk::Volume, std::optional<std::string>> toSPDKVolume() const;

  static constexpr auto JSONFields() {
    using json::Optional;
    using R = VolumeRequest;
    return json::Describe(JSON_FIELD(R, Name, Optional), JSON_FIELD(R, Capacity, Optional),
                          JSON_FIELD(R, PoolID, Optional), JSON_FIELD(R, AllowAnyHost, Optional),
                          JSON_FIELD(R, Description, Optional), JSON_FIELD(R, NQN, Optional),
                          JSON_FIELD(R, Extendable, Optional), JSON_FIELD(R, CreateDate, Optional),
                          JSON_FIELD(R, LastModified, Optional), JSON_FIELD(R, SerialNumber, Optional),
                          JSON_FIELD(R, UUID, Optional));
  }
};

struct Volumes : component::base::TreeUsage {
  std::shared_ptr<component::base::Bases> Bases;
  typeN volumeType = VolumeTypeNormal;
  std::vector<std::shared_ptr<Volume>> Members;

  std::string Usage(const std::string& tree) override;
  std::string String() const;
  // The links and names of the members.
  void Load(const http::Request& r);
  // The first member whose UUID is `uuid` (the empty text included).
  std::shared_ptr<Volume> getVolume(const std::string& uuid) const;

  // The links-only form: the members go, the link stays.
  void LinksOnly() { Members.clear(); }

  static constexpr auto JSONFields() {
    return json::Describe(json::Own("Volumes collection.", "Volumes", "[]object"), JSON_EMBED(Volumes, Bases),
                          JSON_INTERNAL(Volumes, volumeType), JSON_FIELD(Volumes, Members, json::Optional));
  }
  JSON_RECORD(Volumes);
};

// The partition volumes of an enclosure's drives and the direct-attached
// drives (either may be null), as the request selects them.
std::shared_ptr<Volumes> New(http::Request& r, const Drives* enclosure, const Drives* directAttached);

// Serves the Volumes sub-route of a device on its call; `vols` may be null.
void Handler(const std::shared_ptr<Volumes>& vols, component::base::Call& c);

// The method documentation: what every Volumes request allows (GET, HEAD,
// OPTIONS), and what the collection and its members document by device
// type (the changes of the storage-stack variant).
std::shared_ptr<schema::HTTPInformationSchema> collectionHTTPInformationSchema();
std::shared_ptr<schema::HTTPInformationSchema> instanceHTTPInformationSchema();
std::shared_ptr<schema::HTTPInformationSchema> collectionDocumentation();
std::shared_ptr<schema::HTTPInformationSchema> instanceDocumentation();

}  // namespace veltrane::volume

JSON_FIELD_TYPE(std::shared_ptr<veltrane::volume::Volumes>);
