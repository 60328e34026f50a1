#include "libs/osx/statedb.h"

#include <nlohmann/json.hpp>

namespace veltrane::osx {

void ForEachStateEntry(std::string_view text,
                       const std::function<void(std::string name, const nlohmann::json& fields)>& entry) {
  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object()) return;
  for (const auto& [key, value] : doc.items()) {
    const auto bar = key.find('|');
    if (bar == std::string::npos || !value.is_object()) continue;
    auto fields = value.find("value");
    if (fields == value.end() || !fields->is_object()) continue;
    std::string name = key.substr(bar + 1);
    name.resize(std::min(name.size(), name.find('|')));
    entry(std::move(name), *fields);
  }
}

}  // namespace veltrane::osx
