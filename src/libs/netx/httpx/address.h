// Address tools: the IPv4 test, every address of a CIDR block, netmasks.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"

namespace veltrane::netx::httpx {

// An IPv4 (4 bytes) or IPv6 (16 bytes) address.
struct IP {
  std::array<uint8_t, 16> bytes{};
  uint8_t len = 0;  // 4 or 16; 0 for no address

  bool IsIPv4() const { return len == 4; }
  // Dotted decimal for IPv4, the compressed text form for IPv6.
  std::string String() const;
  bool operator==(const IP&) const = default;
};

// The most addresses IPRange lists: larger blocks are refused.
inline constexpr uint64_t MaxIPRangeAddresses = 65536;

// True when `addr` holds an IPv4 address, optionally followed by "/" and a
// prefix from 0 to 32 (either may lie inside a longer text).
bool IsIPv4Address(std::string_view addr);

// Every address of the block `cidr` (address/prefix), first to last.
// A malformed block, or one of more than MaxIPRangeAddresses addresses,
// is an error.
Error IPRange(std::string_view cidr, std::vector<IP>& out);

// Adds one to the address in place, carrying across bytes.
void IPIncrement(IP& ip);

// The netmask of an address/prefix text, in decimal groups and in hex
// groups: "10.1.2.3/24" gives "255.255.255.0" and "FF.FF.FF.00".
Error NetmaskFromCidr(std::string_view ip, std::string& netmaskDecimal, std::string& netmaskHex);

// Parses a text address; false when it is not one.
bool ParseIP(std::string_view text, IP& out);

}  // namespace veltrane::netx::httpx
