/*
 * Turns requests and bodies into short text for logs and error answers, with secrets masked.
 * RequestText builds one line from a request, passing the query through AppendQuery and blanking
 * credential headers. The echo functions share BodyEcho, which limits the length. MaskedBodyEcho
 * hides passwords first, through MaskJSON when the body parses and through MaskRaw when it does
 * not.
 */
#include "libs/netx/httpx/requestlog.h"

#include <array>

#include <nlohmann/json.hpp>

#include "platform/fmt/fmt.h"
#include "platform/json/dump.h"
#include "platform/json/parse.h"

namespace veltrane::netx::httpx {

namespace {

bool CredentialHeader(std::string_view name) {
  return http::EqualFold(name, "Authorization") || http::EqualFold(name, "Proxy-Authorization") ||
         http::EqualFold(name, "Cookie");
}

bool ContainsFold(std::string_view text, std::string_view word) {
  // Adding on the left avoids an unsigned underflow when text is shorter than word: 3 bytes
  // against 5 gives 0 + 5 <= 3, so the loop does not start.
  for (size_t i = 0; i + word.size() <= text.size(); ++i) {
    if (http::EqualFold(text.substr(i, word.size()), word)) return true;
  }
  return false;
}

// Masks the text value after each `password"` key (any case, any prefix)
// of a body that is no JSON document.
std::string MaskRaw(std::string_view body) {
  std::string out;
  std::size_t i = 0;
  while (i < body.size()) {
    constexpr std::string_view kKey = "password\"";
    if (!http::EqualFold(body.substr(i, kKey.size()), kKey)) {
      out += body[i++];
      continue;
    }
    out += body.substr(i, kKey.size());
    i += kKey.size();
    std::size_t j = i;
    while (j < body.size() && (body[j] == ' ' || body[j] == ':' || body[j] == '\t')) ++j;
    if (j >= body.size() || body[j] != '"') continue;
    out += body.substr(i, j - i);
    // A backslash skips two bytes, so an escaped quote does not end the value: "ab\"c" is masked
    // as a whole.
    std::size_t end = j + 1;
    while (end < body.size() && body[end] != '"') end += body[end] == '\\' ? 2 : 1;
    out += "\"*******\"";
    // An unterminated value is masked to the end of the body; end can then lie one past the size
    // after a final backslash, hence the clamp.
    i = end < body.size() ? end + 1 : body.size();
  }
  return out;
}

// Masks the value of every member whose name ends in "password" (any case).
void MaskJSON(nlohmann::ordered_json& j) {
  if (j.is_object()) {
    constexpr std::string_view kName = "password";
    for (auto it = j.begin(); it != j.end(); ++it) {
      const std::string& key = it.key();
      // The value is replaced whatever its type, so an object under such a name is not descended
      // into. For "NewPassword" the last 8 of 11 bytes, "Password", are compared.
      if (key.size() >= kName.size() && http::EqualFold(std::string_view(key).substr(key.size() - kName.size()), kName))
        it.value() = "*******";
      else
        MaskJSON(it.value());
    }
  } else if (j.is_array()) {
    for (auto& v : j) MaskJSON(v);
  }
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
    // The name is unescaped for the test, so that pass%77ord is recognised, but written as it
    // came. For example, a=1&token=x&b becomes a=1&token=&b.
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

// Cutting before quoting keeps an escape sequence from being split; the quoted text may therefore
// be longer than the excerpt.
std::string LoggedEcho(std::string_view body) { return fmt::Quote(BodyEcho(body)); }

std::string MaskedBodyEcho(std::string_view body) {
  nlohmann::ordered_json j = veltrane::json::ParseOrDiscarded<nlohmann::ordered_json>(body);
  // Masking comes before the cut in both branches, since a shortened document would no longer
  // parse.
  if (j.is_discarded()) return BodyEcho(MaskRaw(body));
  MaskJSON(j);
  return BodyEcho(json::Dump(j));
}

}  // namespace veltrane::netx::httpx
