/*
 * Computes the password checksums, writes the account lines of the three password files and cuts
 * such files back into fields. The Append functions put texts in as given, so a user name or realm
 * holding ":" or a line feed would change the fields when ForEachPasswordLine reads the line.
 */
#include "libs/auth/passwordfile.h"

#include <vector>

#include "libs/goutil/goutil.h"

namespace veltrane::auth {

std::string BasicChecksum(std::string_view password) { return "{SHA}" + goutil::SHA1ChecksumBase64(password); }

std::string DigestChecksum(std::string_view user, std::string_view realm, std::string_view password) {
  std::string joined;
  // The 2 is for the two colons.
  joined.reserve(user.size() + realm.size() + password.size() + 2);
  joined.append(user).append(":").append(realm).append(":").append(password);
  return goutil::HexString(goutil::MD5Checksum(joined));
}

void AppendHtpasswdLine(std::string& out, std::string_view user, std::string_view basicChecksum) {
  out.append(user).append(":").append(basicChecksum).push_back('\n');
}

void AppendHtdigestLine(std::string& out, std::string_view user, std::string_view realm, std::string_view checksum) {
  out.append(user).append(":").append(realm).append(":").append(checksum).push_back('\n');
}

// The doubled colon leaves the realm field empty, so "a::x" reads back as three fields: "a", ""
// and "x".
void AppendHtjwtLine(std::string& out, std::string_view user, std::string_view checksum) {
  out.append(user).append("::").append(checksum).push_back('\n');
}

void ForEachPasswordLine(std::string_view text, size_t fields, bool lenient,
                         const std::function<void(std::span<const std::string_view> f, bool valid)>& line) {
  constexpr size_t kMaxLine = 65536;
  std::vector<std::string_view> f;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view l = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // Measured before the carriage return is dropped, so that byte counts towards the limit.
    if (l.size() >= kMaxLine) {
      // No entry is that long: an invalid line, never the end of the file.
      line({}, false);
      continue;
    }
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (lenient && (l.empty() || l.front() == '#')) continue;
    // The vector is reused and its views point into `text`: a callback that keeps fields must copy
    // them.
    f.clear();
    for (;;) {
      size_t c = l.find(':');
      std::string_view part = l.substr(0, c);
      if (lenient) {
        while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
      }
      f.push_back(part);
      if (c == std::string_view::npos) break;
      l.remove_prefix(c + 1);
    }
    // An empty line still yields one empty field, which must not pass as valid when `fields` is 1.
    line(f, f.size() == fields && !(f.size() == 1 && f[0].empty()));
  }
}

}  // namespace veltrane::auth
