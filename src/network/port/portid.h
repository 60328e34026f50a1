// The ID of a management port: its MAC address and the kind of its address.
//
//   auto [id, err] = port::MakeID("00:50:56:aa:bb:01", "10.0.0.7");  // "00_50_56_aa_bb_01_inet"
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "platform/error/error.h"

namespace veltrane::network::port {

// The MAC text followed by "_inet" for an IPv4 address (a dotted quad,
// optionally with "/" and a prefix of 0 to 32), "_inet6ll" for a
// link-local IPv6 address (beginning "fe80:" or "FE80:"), else "_inet6",
// made an ID. An empty MAC or address is an error and gives no ID.
std::pair<std::string, Error> MakeID(std::string_view mac, std::string_view address);

}  // namespace veltrane::network::port
