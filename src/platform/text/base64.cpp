/*
 * Converts bytes to Base64 and back, with one flag choosing the standard or the URL-safe alphabet.
 * Encoding takes three bytes at a time and handles a tail of one or two separately; decoding feeds
 * 6-bit values from a reverse table, built at compile time, into a bit accumulator.
 */
#include "platform/text/base64.h"

#include <array>
#include <cstdint>

namespace veltrane::text {

namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<int8_t, 256> Reverse(const char* alphabet) {
  std::array<int8_t, 256> r{};
  // Zero is the value of 'A', so characters outside the alphabet need -1 to be told apart.
  for (auto& v : r) v = -1;
  for (int i = 0; i < 64; ++i) r[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return r;
}

constexpr auto kStdRev = Reverse(kStd);
constexpr auto kURLRev = Reverse(kURL);

}  // namespace

std::string Base64Encode(std::string_view in, bool url) {
  const char* a = url ? kURL : kStd;
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (uint32_t(uint8_t(in[i])) << 16) | (uint32_t(uint8_t(in[i + 1])) << 8) | uint8_t(in[i + 2]);
    out.push_back(a[v >> 18]);
    out.push_back(a[(v >> 12) & 63]);
    out.push_back(a[(v >> 6) & 63]);
    out.push_back(a[v & 63]);
  }
  const size_t rest = in.size() - i;
  if (rest) {
    // The missing bytes count as zero bits: "M" (0x4D) gives the values 19 and 16, hence "TQ==",
    // or "TQ" in the URL form.
    uint32_t v = uint32_t(uint8_t(in[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(in[i + 1])) << 8;
    out.push_back(a[v >> 18]);
    out.push_back(a[(v >> 12) & 63]);
    if (rest == 2) out.push_back(a[(v >> 6) & 63]);
    if (!url) out.append(rest == 2 ? "=" : "==");
  }
  return out;
}

bool Base64Decode(std::string_view in, std::string& out, bool url) {
  const auto& rev = url ? kURLRev : kStdRev;
  size_t pad = 0;
  if (!url) {
    // At most two '=' are stripped; a third, or one elsewhere, meets -1 in the table and fails.
    if (in.size() % 4) return false;
    while (pad < 2 && !in.empty() && in[in.size() - 1 - pad] == '=') ++pad;
    in.remove_suffix(pad);
  } else if (in.size() % 4 == 1) {
    // A single character over a multiple of four carries 6 bits, too few for a byte.
    return false;
  }
  out.clear();
  out.reserve(in.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int8_t d = rev[static_cast<unsigned char>(c)];
    if (d < 0) return false;
    // Older bits may shift out of the top: at most 12 are pending here, and 0, 2, 4 or 6 remain
    // after a step. "TR==" ends with 0001 left over and is refused.
    acc = (acc << 6) | uint32_t(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Leftover bits must be zero (one encoding per byte string).
  return (acc & ((1u << bits) - 1)) == 0;
}

}  // namespace veltrane::text
