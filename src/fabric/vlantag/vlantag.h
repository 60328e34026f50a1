// The VLAN tags of a storage device's fabric adapters, at VLANTags/ and
// VLANTags/<ID>/ below the device. Changes come as batches (a POST of an
// array of tags, a DELETE of tag IDs); they are checked, but this device
// applies none of them, and says so. No device root carries a VLANTags
// collection yet.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "component/base/base.h"
#include "component/base/call.h"
#include "libs/cim/records.h"
#include "libs/schema/schema.h"
#include "platform/http/http.h"
#include "platform/json/record.h"

namespace veltrane::fabric::vlantag {

struct VLANTag : schema::OptionsDocumentation {
  std::shared_ptr<component::base::Base> Base;
  std::vector<std::string> adapterIDs;
  std::vector<std::string> pathIDs;
  std::vector<std::string> volumeIDs;
  std::optional<std::string> AdapterID;
  std::shared_ptr<cim::AddressOrigin> AddressOrigin;
  std::optional<std::map<std::string, std::vector<std::string>>> Associations;
  std::optional<std::string> IPv4Address;
  std::optional<std::string> IPv4Gateway;
  std::optional<int64_t> Tag;
  std::optional<std::string> UUID;
  std::optional<std::string> Adapters;
  std::optional<std::string> Paths;
  std::optional<std::string> Volumes;

  std::string Info() override;
  // The text form of its head.
  std::string String() const;

  static constexpr auto JSONFields() {
    using json::Optional;
    using R = VLANTag;
    return json::Describe(json::Own("VLANTag instance.", "VLANTag"), JSON_EMBED(R, Base), JSON_INTERNAL(R, adapterIDs),
                          JSON_INTERNAL(R, pathIDs), JSON_INTERNAL(R, volumeIDs), JSON_FIELD(R, AdapterID, Optional),
                          JSON_FIELD(R, AddressOrigin, Optional), JSON_FIELD(R, Associations, Optional),
                          JSON_FIELD(R, IPv4Address, Optional), JSON_FIELD(R, IPv4Gateway, Optional),
                          JSON_FIELD(R, Tag, Optional), JSON_FIELD(R, UUID, Optional),
                          JSON_FIELD(R, Adapters, Optional), JSON_FIELD(R, Paths, Optional),
                          JSON_FIELD(R, Volumes, Optional));
  }
  JSON_RECORD(VLANTag);
};

struct VLANTags : component::base::TreeUsage {
  std::shared_ptr<component::base::Bases> Bases;
  std::vector<std::shared_ptr<VLANTag>> Members;

  std::string Usage(const std::string& tree) override;
  std::string String() const;
  // The links of every member to its adapters, paths and volumes.
  void Load(const http::Request& r);

  static constexpr auto JSONFields() {
    return json::Describe(json::Own("VLANTags collection.", "VLANTags", "[]object"), JSON_EMBED(VLANTags, Bases),
                          JSON_FIELD(VLANTags, Members, json::Optional));
  }
  JSON_RECORD(VLANTags);
};

// Serves the VLANTags sub-route of a device on its call; `tags` may be null.
// The allowed methods are those of the collection's own method information,
// or of the first member's for a member request.
void Handler(const std::shared_ptr<VLANTags>& tags, component::base::Call& c);

}  // namespace veltrane::fabric::vlantag

JSON_FIELD_TYPE(std::shared_ptr<veltrane::fabric::vlantag::VLANTags>);
