#include "libs/auth/passwordfile.h"

#include <openssl/evp.h>

#include <vector>

namespace veltrane::auth {

namespace {

// Digest of the parts joined, with `md` (SHA-1 or MD5).
std::string Digest(const EVP_MD* md, std::initializer_list<std::string_view> parts) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, md, nullptr);
  for (auto p : parts) EVP_DigestUpdate(ctx, p.data(), p.size());
  EVP_DigestFinal_ex(ctx, out, &n);
  EVP_MD_CTX_free(ctx);
  return std::string(reinterpret_cast<char*>(out), n);
}

}  // namespace

std::string BasicChecksum(std::string_view password) {
  const std::string d = Digest(EVP_sha1(), {password});
  unsigned char b64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(b64, reinterpret_cast<const unsigned char*>(d.data()),
                                static_cast<int>(d.size()));
  return "{SHA}" + std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(n));
}

std::string DigestChecksum(std::string_view user, std::string_view realm, std::string_view password) {
  const std::string d = Digest(EVP_md5(), {user, ":", realm, ":", password});
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(d.size() * 2);
  for (unsigned char c : d) {
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 0xF]);
  }
  return out;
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

void ForEachPasswordLine(std::string_view text, size_t fields, bool lenient,
                         const std::function<void(std::span<const std::string_view> f, bool valid)>& line) {
  constexpr size_t kMaxLine = 65536;
  std::vector<std::string_view> f;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view l = text.substr(0, nl);
    if (l.size() >= kMaxLine) return;
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (lenient && (l.empty() || l.front() == '#')) continue;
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
    line(f, f.size() == fields && !(f.size() == 1 && f[0].empty()));
  }
}

}  // namespace veltrane::auth
