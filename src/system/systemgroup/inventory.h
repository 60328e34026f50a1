// The steps of the inventory build, for the build itself and its tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error/error.h"
#include "platform/json/record.h"
#include "system/systemgroup/credentials.h"
#include "system/systemgroup/group.h"

namespace veltrane::system::systemgroup {

// One controller of a product-API member's controllers collection.
struct DRALTController {
  std::optional<std::string> HostName;
  std::optional<std::string> ID;
  static constexpr auto JSONFields() {
    return json::Describe(JSON_FIELD(DRALTController, HostName), JSON_FIELD(DRALTController, ID));
  }
};

// Whether the member's /Query/ document lists a device with the proxy
// capability (47104). An error when the document cannot be fetched.
std::pair<bool, Error> isDRALTProxyDevice(const Resource& r);
// Slots 1 and 2 that answer at the member's URL with "slotnumber" set.
std::pair<std::vector<int64_t>, Error> existingDRALTProxyDeviceSlotNumbers(const Resource& r);
// The controllers link of the member's device document.
std::pair<std::string, Error> getDraltStorageDevice(const std::string& self, const MemberCredentials& creds);
// The controllers of a controllers collection.
std::pair<std::vector<DRALTController>, Error> getDraltControllers(const std::string& link,
                                                                   const MemberCredentials& creds);
// The host names of the member's I/O modules.
std::pair<std::vector<std::string>, Error> getDRALTIOMAddresses(const Resource& r, const MemberCredentials& creds);
// The member's URL, without scheme, with its host name's first label
// replaced by `newHostname` (and no port).
std::pair<std::string, Error> generateIOMInventoryEntryWithNewHostname(const Resource& r,
                                                                       const std::string& newHostname);

}  // namespace veltrane::system::systemgroup
