#include "libs/netx/httpx/requestlog.h"

#include <array>

#include "platform/fmt/fmt.h"

namespace veltrane::netx::httpx {

namespace {

bool CredentialHeader(std::string_view name) {
  return http::EqualFold(name, "Authorization") || http::EqualFold(name, "Proxy-Authorization") ||
         http::EqualFold(name, "Cookie");
}

bool ContainsFold(std::string_view text, std::string_view word) {
  for (size_t i = 0; i + word.size() <= text.size(); ++i) {
    if (http::EqualFold(text.substr(i, word.size()), word)) return true;
  }
  return false;
}

bool SecretName(std::string_view name) {
  static constexpr std::array<std::string_view, 7> kWords = {"password", "passphrase", "secret",    "token",
                                                             "key",      "community",  "credential"};
  for (std::string_view w : kWords) {
    if (ContainsFold(name, w)) return true;
  }
  return false;
}

// The query with the values of secret parameters left out.
void AppendQuery(std::string& out, std::string_view query) {
  bool first = true;
  while (true) {
    const size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    if (!first) out.push_back('&');
    first = false;
    const size_t eq = pair.find('=');
    if (eq != std::string_view::npos && SecretName(http::Unescape(pair.substr(0, eq), true))) {
      out.append(pair.substr(0, eq + 1));
    } else {
      out.append(pair);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
}

}  // namespace

std::string RequestText(const http::Request& r) {
  std::string out = "{Method:" + r.method + " URL:";
  std::string_view target = r.requestURI;
  const size_t q = target.find('?');
  out.append(target.substr(0, q));
  if (q != std::string_view::npos) {
    out.push_back('?');
    AppendQuery(out, target.substr(q + 1));
  }
  out.append(" Header:map[");
  bool first = true;
  for (const auto& [k, v] : r.header.Fields()) {
    if (!first) out.push_back(' ');
    first = false;
    out.append(k).append(":[");
    if (!CredentialHeader(k)) out.append(v);
    out.push_back(']');
  }
  out.append("] Host:").append(r.host).append(" RemoteAddr:").append(r.remoteAddr).push_back('}');
  return out;
}

std::string BodyEcho(std::string_view body) {
  if (body.size() <= kBodyEchoBytes) return std::string(body);
  size_t n = kBodyEchoBytes;
  // Back off continuation bytes so that no character is cut in two.
  while (n > 0 && (static_cast<unsigned char>(body[n]) & 0xC0) == 0x80) --n;
  std::string out(body.substr(0, n));
  out.append("...");
  return out;
}

std::string LoggedEcho(std::string_view body) { return fmt::Quote(BodyEcho(body)); }

}  // namespace veltrane::netx::httpx
