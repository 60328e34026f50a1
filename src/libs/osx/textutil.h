// Small text helpers of the host readers: finding and trimming in command
// output and reading decimal integers with an error text that names the input.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error/error.h"

namespace veltrane::osx {

// Whether `part` occurs in `s`.
inline bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// `s` without ASCII white space at either end.
inline std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

// A whole text as a signed decimal integer (an optional "+" or "-" sign,
// then digits). A failure names the text: `parsing "12a": invalid syntax`
// or `parsing "...": value out of range`.
inline std::pair<int64_t, Error> ParseInt64(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int64_t v = 0;
  if (!digits.empty() && (digits.front() != '-' || s.front() != '+')) {
    const char* end = digits.data() + digits.size();
    auto [p, ec] = std::from_chars(digits.data(), end, v);
    if (ec == std::errc() && p == end) return {v, {}};
    if (ec == std::errc::result_out_of_range)
      return {0, Error("parsing \"" + std::string(s) + "\": value out of range")};
  }
  return {0, Error("parsing \"" + std::string(s) + "\": invalid syntax")};
}

}  // namespace veltrane::osx
