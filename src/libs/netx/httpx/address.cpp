/*
 * Turns text addresses into byte arrays and back, lists the addresses of a CIDR block and writes
 * netmasks. IPRange takes the bytes and the length from ParseIP, clears the host bits, then steps
 * through the block with IPIncrement. IsIPv4Address and NetmaskFromCidr work on the text alone, so
 * they can accept input that ParseIP refuses. The functions share no state beyond two compiled
 * patterns.
 */
#include "libs/netx/httpx/address.h"

#include <arpa/inet.h>

#include <charconv>

#include <re2/re2.h>

#include "platform/fmt/fmt.h"

namespace veltrane::netx::httpx {

namespace {

const RE2& IPv4Regexp() {
  static const RE2 re(
      R"(\b((25[0-5]|(2[0-4]|1{0,1}[0-9]){0,1}[0-9])\.){3,3}(25[0-5]|(2[0-4]|1{0,1}[0-9]){0,1}[0-9])\b)");
  return re;
}

const RE2& IPv4PrefixRegexp() {
  static const RE2 re(R"(\b(3[0-2]|[1-2][0-9]|[0-9])\b)");
  return re;
}

bool Finds(const RE2& re, std::string_view text) { return RE2::PartialMatch(text, re); }

// A decimal number made of digits only; false when empty, signed or too large.
bool ParseDecimal(std::string_view s, int& out) {
  if (s.empty()) return false;
  // from_chars would take a leading minus, so the digits are checked first; callers rely on a
  // result that is never negative.
  for (char c : s)
    if (c < '0' || c > '9') return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

std::string IP::String() const {
  char buf[INET_ADDRSTRLEN];
  if (len == 4) return inet_ntop(AF_INET, bytes.data(), buf, sizeof buf) ? buf : "";
  if (len != 16) return "<nil>";
  // RFC 5952: lower-case hex groups, the longest run of two or more zero
  // groups (the first of equal runs) written as "::", the IPv4-mapped block
  // with a dotted tail. (The C library writes ::/96 with a dotted tail too.)
  uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  const bool mapped = g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xFFFF;
  const int groups = mapped ? 6 : 8;
  // Starting at 1 keeps a lone zero group as "0"; the strict comparison below keeps the first of
  // equal runs.
  int bestAt = -1, bestLen = 1;
  for (int i = 0; i < groups;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < groups && g[j] == 0) ++j;
    if (j - i > bestLen) bestAt = i, bestLen = j - i;
    i = j;
  }
  std::string s;
  for (int i = 0; i < groups; ++i) {
    if (i == bestAt) {
      s += "::";
      i += bestLen - 1;
      continue;
    }
    // After "::" the colon is already there; 2001:db8::1 would otherwise get a third.
    if (!s.empty() && s.back() != ':') s.push_back(':');
    fmt::Appendf(s, "%x", g[i]);
  }
  if (mapped) {
    if (s.back() != ':') s.push_back(':');
    fmt::Appendf(s, "%d.%d.%d.%d", bytes[12], bytes[13], bytes[14], bytes[15]);
  }
  return s;
}

bool ParseIP(std::string_view text, IP& out) {
  std::string s(text);
  out = IP{};
  if (s.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, s.c_str(), out.bytes.data()) != 1) return false;
    out.len = 4;
    return true;
  }
  if (inet_pton(AF_INET6, s.c_str(), out.bytes.data()) != 1) return false;
  out.len = 16;
  return true;
}

bool IsIPv4Address(std::string_view addr) {
  const auto slash = addr.find('/');
  if (slash == std::string_view::npos) return Finds(IPv4Regexp(), addr);
  const std::string_view prefix = addr.substr(slash + 1);
  if (prefix.find('/') != std::string_view::npos) return false;
  return Finds(IPv4Regexp(), addr.substr(0, slash)) && Finds(IPv4PrefixRegexp(), prefix);
}

void IPIncrement(IP& ip) {
  for (int i = ip.len - 1; i >= 0; --i) {
    if (++ip.bytes[i] != 0) break;
  }
}

Error IPRange(std::string_view cidr, std::vector<IP>& out) {
  out.clear();
  const auto slash = cidr.find('/');
  IP first;
  int prefix = -1;
  if (slash == std::string_view::npos || !ParseIP(cidr.substr(0, slash), first) ||
      !ParseDecimal(cidr.substr(slash + 1), prefix) || prefix > first.len * 8)
    return fmt::Errorf("invalid CIDR address: %s", cidr);

  // The checks above keep prefix between 0 and the address width; refusing more than 16 host bits
  // also bounds the shift and the allocation below.
  const int hostBits = first.len * 8 - prefix;
  if (hostBits > 16)
    return fmt::Errorf("address range %s holds more than %d addresses", cidr, MaxIPRangeAddresses);

  // Clear the host bits to get the block's first address.
  for (int i = 0; i < first.len; ++i) {
    const int bitsBefore = i * 8;
    const int keep = std::clamp(prefix - bitsBefore, 0, 8);
    first.bytes[i] &= static_cast<uint8_t>(0xFF00u >> keep);
  }
  const size_t count = size_t{1} << hostBits;
  out.reserve(count);
  IP cur = first;
  for (size_t n = 0; n < count; ++n) {
    out.push_back(cur);
    IPIncrement(cur);
  }
  return {};
}

Error NetmaskFromCidr(std::string_view ip, std::string& netmaskDecimal, std::string& netmaskHex) {
  netmaskDecimal.clear();
  netmaskHex.clear();
  const auto slash = ip.find('/');
  if (slash == std::string_view::npos) return fmt::Errorf("Input IP did not contain CIDR, IP:%s", ip);
  std::string_view cidrText = ip.substr(slash + 1);
  cidrText = cidrText.substr(0, cidrText.find('/'));
  // Accept an optional "+" the way a decimal integer parser does; a sign of
  // "-" or anything else is not a prefix.
  std::string_view digits = cidrText;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int prefix = 0;
  if (!ParseDecimal(digits, prefix))
    return fmt::Errorf("CIDR could not be converted to integer, CIDR:%s", cidrText);

  int bits, groupBits;
  char sep;
  if (ip.find('.') != std::string_view::npos) {
    bits = 32, groupBits = 8, sep = '.';
  } else if (ip.find(':') != std::string_view::npos) {
    bits = 128, groupBits = 16, sep = ':';
  } else {
    return fmt::Errorf("Input IP does not appear to be either IPv4 or IPv6, IP:%s", ip);
  }
  if (prefix > bits)
    return fmt::Errorf("CIDR is longer than the address, CIDR:%s", cidrText);

  for (int g = 0; g * groupBits < bits; ++g) {
    // With /20 the IPv4 groups take 8, 8, 4 and 0 ones; 4 gives 15 << 4 = 240, or F0 in hex.
    const int ones = std::clamp(prefix - g * groupBits, 0, groupBits);
    const unsigned value = ones == 0 ? 0u : (((1u << ones) - 1u) << (groupBits - ones));
    if (g > 0) {
      netmaskDecimal.push_back(sep);
      netmaskHex.push_back(sep);
    }
    fmt::Appendf(netmaskDecimal, "%d", value);
    fmt::Appendf(netmaskHex, groupBits == 8 ? "%02X" : "%04X", value);
  }
  return {};
}

}  // namespace veltrane::netx::httpx
