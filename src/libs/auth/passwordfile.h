// The checksums and line forms of the three password files:
//   htpasswd  user ":" "{SHA}" Base64(SHA-1(password))
//   htdigest  user ":" realm ":" hex(MD5(user ":" realm ":" password))
//   htjwt     user "::" hex(MD5(user "::" password))
// one line per account, each ending in a line feed.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace veltrane::auth {

// The Digest realm of the service's accounts.
inline constexpr std::string_view DigestRealm = "Quorvane Corporation";

// A checksum that no password produces: an account written with it cannot
// sign in until it is given a password.
inline constexpr std::string_view LockedChecksum = "!";

// "{SHA}" followed by the Base64 text of the SHA-1 digest of the password.
std::string BasicChecksum(std::string_view password);
// 32 lower-case hex digits of MD5(user ":" realm ":" password).
std::string DigestChecksum(std::string_view user, std::string_view realm, std::string_view password);
// The JWT sign-in checksum: the Digest form with an empty realm.
inline std::string JWTChecksum(std::string_view user, std::string_view password) {
  return DigestChecksum(user, "", password);
}

// One line of each file, line feed included. `basicChecksum` carries its
// "{SHA}" prefix.
void AppendHtpasswdLine(std::string& out, std::string_view user, std::string_view basicChecksum);
void AppendHtdigestLine(std::string& out, std::string_view user, std::string_view realm, std::string_view checksum);
void AppendHtjwtLine(std::string& out, std::string_view user, std::string_view checksum);

// Cuts a password file into lines (line feeds; a carriage return before one
// is dropped; the last line needs none) and each line into its ":" fields,
// and calls `line` with the fields of every line, `valid` false when the
// count is not `fields` (a line of 65,536 bytes or more is invalid, its
// fields not given).
// With `lenient` (the request gate's reading) empty lines and lines
// beginning with "#" are passed over silently and leading blanks of each
// field are dropped; without it they are invalid lines.
void ForEachPasswordLine(std::string_view text, size_t fields, bool lenient,
                         const std::function<void(std::span<const std::string_view> f, bool valid)>& line);

}  // namespace veltrane::auth
