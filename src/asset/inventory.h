// Where the assets come from and go: every load rebuilds the inventory from
// the search engine (the newest system-query document of the last 100
// minutes lists the devices, each device's newest full inventory of that
// window makes its asset, the assets index gives its accounts and, when an
// administrator loads it, keeps a copy of it); a change saves the file and
// the changed asset's document.
//
// assetsMutex() makes each asset's read-and-write-back of a load, and each
// change from its load to its save, one step: a load that began before a
// change never writes back what the change replaced or removed.
#pragma once

#include <map>

#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "asset/asset.h"
#include "libs/es/es.h"
#include "platform/error/error.h"

namespace veltrane::asset {

inline constexpr const char* kAssetsIndex = "tirn-assets";
inline constexpr const char* kDataStream = "metric-collection";

std::mutex& assetsMutex();

// The inventory now. A failed search of the store gives fewer or no assets
// and, when `failure` is given, the search's error there (a store that
// could not be read is not an empty inventory). `locked`: the caller holds
// assetsMutex() already. `writeBack` (an administrator's request): each
// asset's copy in the assets index is made or brought up to date; without
// it the load only reads, and an asset without a stored copy shows the
// accounts stored under its address, as its first copy would take them.
// `unreadable`, when given, receives the key and error of each asset whose
// stored copy in the assets index could not be read (its accounts are then
// not known: the asset must not be written back).
AssetsPtr load(std::stop_token ctx, bool locked = false, Error* failure = nullptr, bool writeBack = false,
               std::map<std::string, Error>* unreadable = nullptr);

// Writes assets.json (when toFile; the maps only, mode 0600) and, when
// `changed` names one, that asset's document in the assets index. The
// first failure is the result; the caller holds assetsMutex().
Error save(Assets& assets, bool toFile, std::stop_token ctx, const std::optional<std::string>& changed);

// The device IDs of the newest system-query document of the last 100
// minutes, in their order (duplicates kept).
std::vector<std::string> fetchSystemQueryforAssets(std::stop_token ctx, Error* failure = nullptr);
// The search body for the newest full inventory of each device of `ids`;
// none when it cannot be made.
std::optional<std::string> constructQuery(const std::vector<std::string>& ids);
// Adds an asset for each newest device document of the search answer; an
// answer that does not decode is an error (and adds nothing of it).
Error processFullAssetDataFromEDB(es::Answer& answer, Assets& inventory);

// The device address an asset's information names: the first "IPAddress"
// query value of its Self, else the Self's host without port; "" when the
// information has no Self.
std::string AddressOf(const nlohmann::json& information);

}  // namespace veltrane::asset
