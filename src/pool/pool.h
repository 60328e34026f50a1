// The Pools resource of a device: the read-only view of the block storage
// volumes are carved from, one instance per pool at Pools/<ID>/. Nothing
// builds a Pools collection yet, so a device's Pools sub-route answers 404.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "component/base/base.h"
#include "component/base/call.h"
#include "libs/schema/methods.h"
#include "libs/schema/schema.h"
#include "platform/http/http.h"
#include "platform/json/record.h"

namespace veltrane::pool {

// Capacities of any size, written as JSON numbers.
using BigCapacity = json::Any;

struct Pool : schema::OptionsDocumentation {
  std::shared_ptr<component::base::Base> Base;
  // What the links are made from.
  std::vector<std::string> hostIDs;
  std::vector<std::string> mediumIDs;
  std::vector<std::string> pathIDs;
  std::vector<std::string> poolIDs;
  std::vector<std::string> volumeIDs;

  SCHEMA_DOC(BlockSize, std::optional<int64_t>);
  SCHEMA_DOC(DeviceHandle, std::optional<std::string>);
  SCHEMA_DOC(FsType, std::optional<std::string>);
  SCHEMA_DOC(MountPoint, std::optional<std::string>);
  SCHEMA_DOC(PredictedLifeLeftPercent, std::optional<int64_t>);
  SCHEMA_DOC(RemainingCapacity, BigCapacity);
  SCHEMA_DOC(TotalCapacity, BigCapacity);
  SCHEMA_DOC(UUID, std::optional<std::string>);
  SCHEMA_DOC(Allocations, std::optional<std::string>);
  SCHEMA_DOC(Media, std::optional<std::string>);
  SCHEMA_DOC(Volumes, std::optional<std::string>);
  SCHEMA_DOC(Hosts, std::optional<std::string>);
  SCHEMA_DOC(Paths, std::optional<std::string>);

  std::string Info() override;
  // MakeID of the UUID.
  std::string ID() const;
  std::string String() const;
  void Initialize();

  static constexpr auto JSONFields() {
    using json::Optional;
    using R = Pool;
    return json::Describe(
        json::Own("Pool instance", "Pool"), JSON_EMBED(R, Base), JSON_INTERNAL(R, hostIDs), JSON_INTERNAL(R, mediumIDs),
        JSON_INTERNAL(R, pathIDs), JSON_INTERNAL(R, poolIDs), JSON_INTERNAL(R, volumeIDs),
        JSON_DOC(R, BlockSize, "Pool block size in bytes.", "BlockSize", Optional),
        JSON_DOC(R, DeviceHandle, "Device path of the Pool.", "DeviceHandle", Optional),
        JSON_DOC(R, FsType, "Filesystem type.", "FsType", Optional),
        JSON_DOC(R, MountPoint, "Mount point, if any.", "MountPoint", Optional),
        JSON_DOC(R, PredictedLifeLeftPercent, "Predicted remaining life of the Pool in percent.",
                 "PredictedLifeLeftPercent", Optional),
        JSON_DOC_TYPED(R, RemainingCapacity, "int", "Free capacity of the Pool in bytes.", "RemainingCapacity",
                       Optional),
        JSON_DOC_TYPED(R, TotalCapacity, "int", "Total capacity of the Pool in bytes.", "TotalCapacity", Optional),
        JSON_DOC(R, UUID, "UUID of the Pool.", "UUID", Optional),
        JSON_DOC(R, Allocations, "Link to associated Allocations.", "Allocations", Optional),
        JSON_DOC(R, Media, "Link to associated Media.", "Media", Optional),
        JSON_DOC(R, Volumes, "Link to associated Volumes.", "Volumes", Optional),
        JSON_DOC(R, Hosts, "Link to associated Hosts.", "Hosts", Optional),
        JSON_DOC(R, Paths, "Link to associated Paths.", "Paths", Optional));
  }
  JSON_RECORD(Pool);
};

struct Pools : component::base::TreeUsage {
  std::shared_ptr<component::base::Bases> Bases;
  std::vector<std::shared_ptr<Pool>> Members;

  std::string Usage(const std::string& tree) override;
  std::string String() const;
  // Status "In service" / "OK" and the links of every member.
  void Load(const http::Request& r);

  // The links-only form: the members go, the link stays.
  void LinksOnly() { Members.clear(); }

  static constexpr auto JSONFields() {
    return json::Describe(json::Own("Pools collection.", "Pools", "[]object"), JSON_EMBED(Pools, Bases),
                          JSON_FIELD(Pools, Members, json::Optional));
  }
  JSON_RECORD(Pools);
};

// Serves the Pools sub-route of a device on its call; `pools` may be null
// (the case of every device today).
void Handler(const std::shared_ptr<Pools>& pools, component::base::Call& c);

// GET, HEAD and OPTIONS, for the collection and its members alike.
std::shared_ptr<schema::HTTPInformationSchema> collectionHTTPInformationSchema();
std::shared_ptr<schema::HTTPInformationSchema> instanceHTTPInformationSchema();

}  // namespace veltrane::pool

JSON_FIELD_TYPE(std::shared_ptr<veltrane::pool::Pools>);
