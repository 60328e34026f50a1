// Parsing text from outside (request bodies, peers' answers, tools' output)
// into a generic value that is safe to walk, copy and write back.
//
//   nlohmann::json j = json::ParseOrDiscarded(body);
//   if (j.is_discarded()) ... answer 400
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace veltrane::json {

// Arrays and objects nested deeper than this are refused: copying, comparing
// and writing a value recurse once per level.
inline constexpr int kMaxNesting = 512;

// Whether arrays and objects in `text` nest deeper than kMaxNesting. Text
// inside strings does not count; malformed text is left to the parser.
bool NestsTooDeep(std::string_view text);

// The value of `text`, or a discarded value when it is no JSON or nests
// deeper than kMaxNesting.
template <class J = nlohmann::json>
J ParseOrDiscarded(std::string_view text) {
  if (NestsTooDeep(text)) return J(J::value_t::discarded);
  return J::parse(text, nullptr, false);
}

}  // namespace veltrane::json
