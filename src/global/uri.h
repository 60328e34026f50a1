// Decomposition of a request path behind a resource's relative URI.
#pragma once

#include <string>
#include <string_view>

#include "platform/http/http.h"

namespace veltrane::global {

struct URIComponents {
  bool isRelativeURIRequest = false;  // the collection itself
  std::string reqID;                  // the member ID behind the relative URI
  bool full = false;                  // the part after the ID is "Full" (any case)
  std::string nextRoute;              // a sub-collection of the member
  bool needsRedirect = false;         // the collection named without its "/"
  std::string nextRouteID;            // the member ID inside the sub-collection
};

// Where a resource's relative URI stands in a request's path or URL: its
// first occurrence as written, else its first in any letter case (the
// routes match in any case, so what splits the path behind them does too).
size_t FindRelativeURI(std::string_view text, std::string_view part);

// Splits the request path behind `relativeURI` (found by FindRelativeURI).
// When the relative URI
// occurs, the call's tree word follows whether the target names
// "IPAddress" (netx::httpx::Call::treeMark).
URIComponents URIComponentInfo(http::Request& r, std::string_view relativeURI);
// Only the member ID of URIComponentInfo.
std::string URIReqDeviceID(http::Request& r, std::string_view relativeURI);

// The self link of a resource of a Redfish-proxied enclosure: `self` without
// "/Full", carrying the request's query.
std::string UpdateRedfishSelfEntry(const http::Request& r, std::string_view self);

}  // namespace veltrane::global
