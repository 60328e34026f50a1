// The JSON byte rules of the service, shared by every writer:
// strings escape ", \, control characters, <, >, &, U+2028 and U+2029, and
// replace invalid UTF-8 with U+FFFD; floats are written in shortest
// round-trip form, in exponent form outside 1e-6 <= |f| < 1e21; table keys
// are in ascending byte order. The same value gives the same bytes every
// time (ETags are digests of them).
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace veltrane::json {

// Appends `s` as a quoted JSON string.
void AppendQuoted(std::string& out, std::string_view s);
// Appends a float in the shortest form that reads back to the same value.
void AppendFloat(std::string& out, double f);
// The same for a 32-bit float, shortest at float precision (0.1f -> 0.1).
void AppendFloat32(std::string& out, float f);

// Writes a generic value. With indent, nested levels are indented by two
// blanks and keys are followed by ": ".
void AppendValue(std::string& out, const nlohmann::json& v, bool indent = false, int depth = 0);

inline std::string Marshal(const nlohmann::json& v) {
  std::string out;
  AppendValue(out, v, false);
  return out;
}
inline std::string MarshalIndent(const nlohmann::json& v) {
  std::string out;
  AppendValue(out, v, true);
  return out;
}

// Appends a line break and two blanks per level.
void AppendIndent(std::string& out, int depth);

}  // namespace veltrane::json
