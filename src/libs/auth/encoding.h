// Base64 as the credential code uses it (standard with padding for Basic
// credentials, keys and nonces; URL-safe without padding for tokens).
#pragma once

#include "platform/text/base64.h"

namespace veltrane::auth {

using text::Base64Decode;
using text::Base64Encode;

}  // namespace veltrane::auth
