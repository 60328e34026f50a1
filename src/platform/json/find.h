// Key lookup on the generic value by the record reader's rule: the exact key
// first, otherwise the first key equal to it without regard to ASCII letter
// case. For answers read as generic values where the records would be read
// leniently (search answers, device documents kept undecoded).
//
//   if (const nlohmann::json* hits = json::Find(answer, "hits")) ...
#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace veltrane::json {

// The member `key` of `obj`; null when `obj` is no object or has no such
// member.
const nlohmann::json* Find(const nlohmann::json& obj, std::string_view key);

// Removes every member of `obj` whose key equals `key` without regard to
// ASCII letter case.
void EraseFold(nlohmann::json& obj, std::string_view key);

}  // namespace veltrane::json
