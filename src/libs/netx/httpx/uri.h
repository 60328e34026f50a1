// URIs of the service: the normalised form ("/" + parts + "/"), URLs built
// from the scheme and host a client used, member IDs and query links.
#pragma once

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http.h"

namespace veltrane::netx::httpx {

// "/" + the parts joined by "/" + "/"; "/" when no part is kept. A part is
// skipped when empty or "/"; inside a part runs of "/" become one and the
// outer "/" are cut (a part "//" thus remains as an empty element).
std::string JoinURIs(std::initializer_list<std::string_view> parts);
std::string JoinURIs(const std::vector<std::string>& parts);

// The scheme and host of `url` kept, its path joined with the parts.
std::string JoinURLAndURI(std::string_view url, std::initializer_list<std::string_view> parts);

// "https://" for a request that came over TLS, else "http://".
std::string_view Protocol(const http::Request& r);
// Scheme and Host without port, plus "/".
std::string ProtocolHost(const http::Request& r);
// Scheme and Host with a port (the scheme's default when none), plus "/".
std::string ProtocolHostPort(const http::Request& r);
// The request URI as sent, without scheme-and-host prefix, with the trailing
// removable parts (such as "Full") taken out.
std::string CallerURI(const http::Request& r, std::initializer_list<std::string_view> removeURIs);
// ProtocolHostPort joined with CallerURI.
std::string CallerURL(const http::Request& r, std::initializer_list<std::string_view> removeURIs);

// Every character outside a-z, A-Z, 0-9 and "-" becomes "_", runs of "_"
// collapse, "_" is cut at both ends.
std::string MakeID(std::string_view input);
// The ID with "_" replaced by blanks.
std::string MakeNameFromID(std::string_view id);

// The link to a related collection: the part of `url` before `relativeURI`
// (a pattern, letter case ignored) joined with `componentURI`, then
// "?" + fieldName (default "id") + "=" + id. None for an empty id.
std::optional<std::string> CreateQueryStringLink(std::string_view id, std::string_view relativeURI,
                                                 std::string_view componentURI, std::string_view url,
                                                 std::string_view fieldName);

// The text after "http://" / "https://" up to the first ":".
std::string IPOrHostFromURLWithoutPort(std::string_view url);

// The query value `queryName` of `url` when given exactly once as a decimal
// integer.
std::optional<long long> GetIntegerQueryParam(std::string_view url, std::string_view queryName);

// `text` with every URL in it ("scheme://" up to a blank, a quote or an
// angle bracket) shown without its query values: "?pw=s&x" gives "?pw=&x".
// A URL's query may carry a secret that its owner must not show to readers.
std::string WithoutQueryValues(std::string_view text);

// The request's query (name -> values); null without a request.
const std::map<std::string, std::vector<std::string>>* ParseRequestURLQueryMap(const http::Request* r);

}  // namespace veltrane::netx::httpx
