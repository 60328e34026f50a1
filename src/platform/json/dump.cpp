/*
 * Writes nlohmann values out as text, so that callers need only the library's forward
 * declarations.
 */
#include "platform/json/dump.h"

#include <nlohmann/json.hpp>

namespace veltrane::json {

std::string Dump(const nlohmann::json& v) { return v.dump(); }
std::string Dump(const nlohmann::ordered_json& v) { return v.dump(); }

std::string DumpReplacingInvalidUTF8(const nlohmann::json& v) {
  // The -1 keeps the output on one line; false leaves non-ASCII characters unescaped.
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string Text(const nlohmann::json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

}  // namespace veltrane::json
