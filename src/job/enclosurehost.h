// The address of a Redfish-proxied enclosure as a client names it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace veltrane::job {

// The host part of the enclosure's URL: an IP address or a host name, each
// with an optional port; none for anything else (the address comes from the
// client and must not shape the URL).
std::optional<std::string> EnclosureHost(std::string_view address);

}  // namespace veltrane::job
