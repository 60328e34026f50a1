// Character-level helpers shared by the writers and parsers: UTF-8 runes and
// the Base64 alphabet.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace veltrane::text {

// Decodes the UTF-8 sequence at s[i]: its length (1 to 4) with the code point
// in `r`, or 0 when the bytes there are not valid UTF-8 (overlong forms,
// surrogates and values past U+10FFFF included).
std::size_t DecodeRune(std::string_view s, std::size_t i, char32_t& r);

// The longest prefix of `s` of at most `n` bytes that ends on a character
// boundary: a cut there never splits a UTF-8 sequence.
std::size_t CutPoint(std::string_view s, std::size_t n);

// Appends the UTF-8 form of `r`.
void AppendRune(std::string& out, char32_t r);

// The value of a character of the standard Base64 alphabet, or -1.
constexpr int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace veltrane::text
