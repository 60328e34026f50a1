// Device credentials kept in the search engine's assets index, and the shared
// search-engine connection they are read through.
#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <utility>

#include "libs/es/es.h"
#include "libs/redfishclient/redfishclient.h"

namespace veltrane::global {

// The one search-engine connection; start-up sets it once (absent when no
// cluster is configured) before any task reads it.
inline std::shared_ptr<const es::ElasticSearch> Elastic;

// The index of asset documents the lookup reads.
inline constexpr const char* kAssetsIndex = "tirn-assets";

// The user ID and password of the first account that the assets index holds
// for the device at `IPAddress`, or two empty texts (no search engine, no
// document, no account, a failed search or a document of another shape).
// The search is bound to `ctx` and to 2 seconds.
std::pair<std::string, std::string> GetCredForIPFromES(const std::string& IPAddress,
                                                       std::stop_token ctx = {});

// What the Redfish client may use now: the deployment's default device
// credential, its known enclosures and the enabled netmasks of the settings
// and, with a search engine, the accounts of the assets index.
redfishclient::Credentials RedfishCredentials();

}  // namespace veltrane::global
