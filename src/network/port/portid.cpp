#include "network/port/portid.h"

#include <charconv>

#include "libs/netx/httpx/uri.h"

namespace veltrane::network::port {

namespace {

// Four dot-separated numbers of 0 to 255.
bool IsIPv4(std::string_view s) {
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (s.empty() || s.front() != '.') return false;
      s.remove_prefix(1);
    }
    unsigned value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    const std::size_t used = static_cast<std::size_t>(end - s.data());
    if (ec != std::errc() || used == 0 || used > 3 || value > 255) return false;
    s.remove_prefix(used);
  }
  return s.empty();
}

}  // namespace

std::pair<std::string, Error> MakeID(std::string_view mac, std::string_view address) {
  if (mac.empty()) return {{}, Error("MakeID no MAC address, skipping port ")};
  if (address.empty()) return {{}, Error("IP address is empty, skipping this entry for ports")};
  std::string id(mac);
  if (IsIPv4(address)) {
    id += "_inet";
  } else if (address.starts_with("fe80:") || address.starts_with("FE80:")) {
    id += "_inet6ll";
  } else {
    id += "_inet6";
  }
  return {netx::httpx::MakeID(id), {}};
}

}  // namespace veltrane::network::port
