#include "libs/auth/passwordfile.h"

#include "libs/goutil/goutil.h"

namespace veltrane::auth {

std::string BasicChecksum(std::string_view password) {
  return "{SHA}" + goutil::SHA1ChecksumBase64(password);
}

std::string DigestChecksum(std::string_view user, std::string_view realm, std::string_view password) {
  std::string joined;
  joined.reserve(user.size() + realm.size() + password.size() + 2);
  joined.append(user).append(":").append(realm).append(":").append(password);
  return goutil::HexString(goutil::MD5Checksum(joined));
}

void AppendHtpasswdLine(std::string& out, std::string_view user, std::string_view basicChecksum) {
  out.append(user).append(":").append(basicChecksum).push_back('\n');
}

void AppendHtdigestLine(std::string& out, std::string_view user, std::string_view realm,
                        std::string_view checksum) {
  out.append(user).append(":").append(realm).append(":").append(checksum).push_back('\n');
}

void AppendHtjwtLine(std::string& out, std::string_view user, std::string_view checksum) {
  out.append(user).append("::").append(checksum).push_back('\n');
}

}  // namespace veltrane::auth
