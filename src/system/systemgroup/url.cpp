/*
 * Splits a URL into its parts as written, checks them, and puts them together again. ParseURL
 * takes the text apart in a fixed order: fragment, scheme, query, authority, and what remains is
 * the path. The has... flags record that a delimiter was there even when the part after it is
 * empty, and String relies on them. Percent escapes stay undecoded in URL; only QueryValue and
 * EncodeQuery pass the query through http::ParseQuery.
 */
#include "system/systemgroup/url.h"

#include <map>
#include <vector>

#include "platform/http/http.h"

namespace veltrane::system::systemgroup {

namespace {

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

char LowerChar(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// No control characters, blanks or broken percent escapes.
bool CleanText(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Unsigned, because bytes from 0x80 up could be negative as plain char and would then fail the
    // control character test.
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c <= 0x20 || c == 0x7f) return false;
    if (c == '%') {
      // Both digits must lie inside the text: "%4" has size 2, so 0 + 2 >= 2 refuses it, while
      // "%41" passes.
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return false;
      i += 2;
    }
  }
  return true;
}

bool ValidScheme(std::string_view s) {
  if (s.empty()) return false;
  if (!((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'))) return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// Accepts "host", "host:port", "[v6]" and "[v6]:port". An empty host and an empty port ("host:")
// pass too, so a caller that needs either must check for it.
bool ValidHost(std::string_view host) {
  std::string_view port;
  if (!host.empty() && host[0] == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      // After "]" only a port may follow: "[::1]x" is refused.
      if (rest[0] != ':') return false;
      port = rest.substr(1);
    }
  } else {
    // For "fd00::5" the last colon leaves "fd00:", which still holds one, so the text is refused
    // rather than read as port 5.
    const std::size_t colon = host.rfind(':');
    if (colon != std::string_view::npos) {
      if (host.substr(0, colon).find(':') != std::string_view::npos) return false;  // IPv6 needs brackets
      port = host.substr(colon + 1);
    }
    for (char c : host.substr(0, colon == std::string_view::npos ? host.size() : colon))
      if (c == '[' || c == ']' || c == '/' || c == '?' || c == '#' || c == '@') return false;
  }
  for (char c : port)
    if (c < '0' || c > '9') return false;
  return true;
}

// Escapes a query name or value: letters, digits, "-", "_", "." and "~"
// stay, a blank becomes "+", everything else is percent-encoded.
std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      // "/" is 0x2F: the high half gives '2' and the low half 15 gives 'F', so "%2F".
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

// On failure `out` may hold the parts found so far; use it only after true. The fragment goes
// first, so a ":", "/" or "?" inside it cannot be taken for a delimiter.
bool ParseURL(std::string_view text, URL& out) {
  out = URL{};
  if (!CleanText(text)) return false;
  std::string_view rest = text;
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    out.hasFragment = true;
    out.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  // A scheme ends at the first ":" before any "/", "?".
  const std::size_t colon = rest.find(':');
  const std::size_t stop = rest.find_first_of("/?");
  if (colon != std::string_view::npos && (stop == std::string_view::npos || colon < stop)) {
    if (!ValidScheme(rest.substr(0, colon))) return false;
    for (char c : rest.substr(0, colon)) out.scheme += LowerChar(c);
    rest = rest.substr(colon + 1);
  }
  // Cut before the authority is looked for, so in "//h?x=/y" the slash in the query does not start
  // a path.
  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    out.hasQuery = true;
    out.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    out.hasAuthority = true;
    rest = rest.substr(2);
    const std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // The last "@" divides: "a@b@h" gives userinfo "a@b" and host "h".
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      out.hasUserinfo = true;
      out.userinfo = std::string(authority.substr(0, at));
      authority = authority.substr(at + 1);
    }
    if (!ValidHost(authority)) return false;
    out.host = std::string(authority);
  }
  out.path = std::string(rest);
  return true;
}

std::string URL::Hostname() const {
  std::string_view h = host;
  if (!h.empty() && h[0] == '[') {
    // For "[fd00::5]:443" the bracket closes at 8, so 7 characters from 1 give "fd00::5".
    const std::size_t close = h.find(']');
    return std::string(h.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  const std::size_t colon = h.rfind(':');
  return std::string(colon == std::string_view::npos ? h : h.substr(0, colon));
}

std::string URL::Port() const {
  std::string_view h = host;
  std::size_t from = 0;
  if (!h.empty() && h[0] == '[') {
    // The search for ":" starts at the closing bracket, which skips the colons inside the address.
    from = h.find(']');
    if (from == std::string_view::npos) return {};
  }
  const std::size_t colon = h.find(':', from);
  return colon == std::string_view::npos ? std::string() : std::string(h.substr(colon + 1));
}

std::string URL::QueryValue(std::string_view name) const {
  if (!hasQuery) return {};
  const auto q = http::ParseQuery(rawQuery);
  auto it = q.find(std::string(name));
  // An absent parameter and one with an empty value give the same answer.
  if (it == q.end() || it->second.empty()) return {};
  return it->second.front();
}

std::string URL::Origin() const {
  std::string h;
  for (char c : host) h += LowerChar(c);
  return scheme + "://" + h;
}

// Gives back the text ParseURL accepted, except that the scheme is in lower case; "/p?" keeps its
// bare "?".
std::string URL::String() const {
  std::string s;
  if (!scheme.empty()) s += scheme + ":";
  if (hasAuthority) {
    s += "//";
    if (hasUserinfo) s += userinfo + "@";
    s += host;
  }
  s += path;
  if (hasQuery) s += "?" + rawQuery;
  if (hasFragment) s += "#" + fragment;
  return s;
}

std::string EncodeQuery(const std::string& rawQuery, std::string_view setName, std::string_view setValue) {
  std::map<std::string, std::vector<std::string>> q = http::ParseQuery(rawQuery);
  // Replaces the whole list of values: "b=2&a=1&a=5" with a set to "x y" becomes "a=x+y&b=2".
  q[std::string(setName)] = {std::string(setValue)};
  std::string out;
  for (const auto& [name, values] : q) {
    for (const std::string& v : values) {
      if (!out.empty()) out += '&';
      out += QueryEscape(name) + "=" + QueryEscape(v);
    }
  }
  return out;
}

}  // namespace veltrane::system::systemgroup
