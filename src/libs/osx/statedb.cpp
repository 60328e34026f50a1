/*
 * Walks a redis-dump answer and hands each well-formed entry to a callback. The general walker
 * parses the text and splits the keys; the shorter overload builds on it and passes on just the
 * name, and a callback can read single fields as text through StateField.
 */
#include "libs/osx/statedb.h"

#include <nlohmann/json.hpp>

#include "libs/logx/log.h"
#include "platform/json/dump.h"
#include "platform/json/parse.h"

namespace veltrane::osx {

void ForEachStateEntry(std::string_view text, char sep, std::size_t minParts,
                       const std::function<void(const std::vector<std::string_view>& parts,
                                                const nlohmann::json& fields)>& entry) {
  const nlohmann::json doc = veltrane::json::ParseOrDiscarded(text);
  if (!doc.is_object()) return;
  std::vector<std::string_view> parts;
  for (const auto& [key, value] : doc.items()) {
    parts.clear();
    std::string_view rest = key;
    // With '|' as separator the key "A|B|C" gives A, B and C; a key ending in the separator gives
    // an empty last part.
    for (std::size_t at; (at = rest.find(sep)) != std::string_view::npos; rest.remove_prefix(at + 1))
      parts.push_back(rest.substr(0, at));
    parts.push_back(rest);
    const nlohmann::json* fields = nullptr;
    if (value.is_object()) {
      auto v = value.find("value");
      if (v != value.end() && v->is_object()) fields = &*v;
    }
    if (parts.size() < minParts || !fields) {
      logx::Debug.Printf("State database entry %q passed over: not of the table's shape", key);
      continue;
    }
    // The parts and fields point into the local document, so a callback must copy what it keeps.
    entry(parts, *fields);
  }
}

void ForEachStateEntry(std::string_view text,
                       const std::function<void(std::string name, const nlohmann::json& fields)>& entry) {
  ForEachStateEntry(text, '|', 2, [&](const std::vector<std::string_view>& parts, const nlohmann::json& fields) {
    // The minimum of 2 guarantees that parts[1] exists.
    entry(std::string(parts[1]), fields);
  });
}

std::string StateField(const nlohmann::json& fields, std::string_view name) {
  auto f = fields.find(name);
  if (f == fields.end()) return {};
  return json::Text(*f);
}

}  // namespace veltrane::osx
