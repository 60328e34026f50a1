// Base64 in the two alphabets credentials use: standard with padding
// (Basic credentials, keys, nonces) and URL-safe without padding (tokens).
#pragma once

#include <string>
#include <string_view>

namespace veltrane::auth {

std::string Base64Encode(std::string_view bytes, bool url);
// Strict: standard input must be padded, URL-safe input must not be; any
// other character fails.
bool Base64Decode(std::string_view in, std::string& out, bool url);

}  // namespace veltrane::auth
