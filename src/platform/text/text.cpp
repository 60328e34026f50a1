/*
 * Reads, cuts and writes UTF-8 one character at a time, working on the raw lead and continuation
 * bytes. DecodeRune accepts only the shortest valid form of a code point, and AppendRune picks
 * that same form by the size of the value.
 */
#include "platform/text/text.h"

namespace veltrane::text {

// The caller keeps i below s.size(). On a result of 0, r may already hold a partial value and must
// not be used.
std::size_t DecodeRune(std::string_view s, std::size_t i, char32_t& r) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    r = c;
    return 1;
  }
  std::size_t n;
  // The smallest code point that needs this length: C0 AF decodes to 0x2F, below 0x80, and is
  // refused as overlong.
  char32_t min;
  if ((c & 0xE0) == 0xC0) {
    n = 2, r = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, r = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, r = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    r = (r << 6) | (cc & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  return n;
}

// For "é" (C3 A9) and n = 1, s[1] is a continuation byte, so the cut moves back to 0.
std::size_t CutPoint(std::string_view s, std::size_t n) {
  if (n >= s.size()) return s.size();
  // Back off the continuation bytes of the character that s[n] belongs to.
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return n;
}

void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    // 0xE9 becomes C3 A9: the upper bits give 3, the low six give 0x29.
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

}  // namespace veltrane::text
