/*
 * Builds a port's ID from its MAC text and a suffix for the address kind, then passes it through
 * httpx::MakeID.
 */
#include "network/port/portid.h"

#include "libs/netx/httpx/address.h"
#include "libs/netx/httpx/uri.h"

namespace veltrane::network::port {

std::pair<std::string, Error> MakeID(std::string_view mac, std::string_view address) {
  if (mac.empty()) return {{}, Error("MakeID no MAC address, skipping port ")};
  if (address.empty()) return {{}, Error("IP address is empty, skipping this entry for ports")};
  std::string id(mac);
  if (netx::httpx::IsIPv4Address(address)) {
    id += "_inet";
  } else if (address.starts_with("fe80:") || address.starts_with("FE80:")) {
    id += "_inet6ll";
  } else {
    // No parsing happens here: whatever non-empty text failed both tests gets this suffix.
    id += "_inet6";
  }
  return {netx::httpx::MakeID(id), {}};
}

}  // namespace veltrane::network::port
