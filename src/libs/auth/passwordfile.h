// The checksums and line forms of the three password files, as the gate and
// the account store use them. They live with the service's default files
// (which write them at first start); this header names them in auth.
#pragma once

#include "global/passwordfile.h"

namespace veltrane::auth {

using global::AppendHtdigestLine;
using global::AppendHtjwtLine;
using global::AppendHtpasswdLine;
using global::BasicChecksum;
using global::DigestChecksum;
using global::DigestRealm;
using global::ForEachPasswordLine;
using global::JWTChecksum;
using global::LockedChecksum;

}  // namespace veltrane::auth
