// Where a route stands in a request path, and the self links of proxied resources.
#pragma once

#include <string>
#include <string_view>

#include "platform/http/http.h"

namespace veltrane::global {

// Where a resource's relative URI stands in a request's path or URL: its
// first occurrence as written, else its first in any letter case (the
// routes match in any case, so what splits the path behind them does too).
size_t FindRelativeURI(std::string_view text, std::string_view part);

// The self link of a resource of a Redfish-proxied enclosure: `self` without
// "/Full", carrying the request's query.
std::string UpdateRedfishSelfEntry(const http::Request& r, std::string_view self);

}  // namespace veltrane::global
