// Base64 in the two alphabets the service uses: standard with padding
// (Basic credentials, keys, nonces) and URL-safe without padding (tokens).
#pragma once

#include <string>
#include <string_view>

namespace veltrane::text {

std::string Base64Encode(std::string_view bytes, bool url);
// Strict: standard input must be padded, URL-safe input must not be; any
// other character fails.
bool Base64Decode(std::string_view in, std::string& out, bool url);

}  // namespace veltrane::text
