/*
 * Builds and takes apart the service's URIs as plain text. AppendPart holds the slash rules, and
 * both Join and JoinURLAndURI build on it, so links made here have the same form. The request
 * functions combine the scheme from the TLS state with the Host text, taking care that the colons
 * of a bracketed IPv6 address are not mistaken for a port. The others turn names into IDs, make
 * query links, read integer query values and hide query values in text. The only shared state is
 * the mutex-guarded cache of compiled patterns.
 */
#include "libs/netx/httpx/uri.h"

#include <re2/re2.h>

#include <charconv>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace veltrane::netx::httpx {

namespace {

void AppendPart(std::string& out, std::string_view part, bool& any) {
  if (part.empty() || part == "/") return;
  // Tells the caller that at least one part was kept.
  any = true;
  // "/" and the part's segments, one "/" between two: the outer "/" are
  // cut, inner runs kept as one (a part of slashes alone leaves the "/").
  out.push_back('/');
  size_t at = part.find_first_not_of('/');
  while (at != std::string_view::npos) {
    const size_t slash = part.find('/', at);
    // Without a further slash the length is larger than what remains, and substr cuts it to the
    // end of the part.
    out.append(part.substr(at, slash - at));
    if (slash == std::string_view::npos) break;
    at = part.find_first_not_of('/', slash);
    if (at != std::string_view::npos) out.push_back('/');
  }
}

// AppendPart writes a slash before each kept part, and the last slash is added here: {"api",
// "/v1//x/"} gives "/api/v1/x/".
template <class Range>
std::string Join(const Range& parts) {
  std::string out;
  bool any = false;
  for (const auto& p : parts) AppendPart(out, std::string_view(p), any);
  if (!any) return "/";
  out.push_back('/');
  return out;
}

// Changes only A-Z, whatever the locale; the bytes of UTF-8 characters stay as they are.
std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
  }
  return out;
}

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  // An empty `from` matches everywhere without moving `pos`, so the loop would not end.
  if (from.empty()) return;
  std::string out;
  size_t pos = 0;
  for (size_t hit; (hit = s.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
    out.append(s, pos, hit - pos).append(to);
  }
  // A hit moves `pos` past at least one character, so 0 means that nothing was found and `s` can
  // stay untouched.
  if (pos == 0) return;
  out.append(s, pos, std::string::npos);
  s = std::move(out);
}

void RemoveFirst(std::string& s, std::string_view what) {
  if (what.empty()) return;
  size_t p = s.find(what);
  if (p != std::string::npos) s.erase(p, what.size());
}

// Calls each(c) for every character of `host` outside its bracketed
// addresses ("[" hex digits and ":" "]"), until each returns false.
template <class F>
void OutsideBrackets(std::string_view host, F&& each) {
  // For "[::1]:8080" only ":8080" is passed on. A "[" that is not closed after hex digits and
  // colons is treated as an ordinary character.
  for (size_t i = 0; i < host.size(); ++i) {
    if (host[i] == '[') {
      size_t j = i + 1;
      while (j < host.size() && (std::isxdigit(static_cast<unsigned char>(host[j])) || host[j] == ':')) ++j;
      if (j < host.size() && host[j] == ']') {
        // The loop's own step then moves past the "]".
        i = j;
        continue;
      }
    }
    if (!each(host[i])) return;
  }
}

// Whether `host` has a ":" outside its bracketed addresses, without copying it.
bool HasColonOutsideBrackets(std::string_view host) {
  bool found = false;
  // Stores the test in `found` and returns its opposite, so the walk stops at the first colon.
  OutsideBrackets(host, [&](char c) { return !(found = c == ':'); });
  return found;
}

// The host text with every bracketed address removed.
std::string WithoutBracketed(std::string_view host) {
  std::string out;
  OutsideBrackets(host, [&](char c) {
    out.push_back(c);
    return true;
  });
  return out;
}

// The last element of a "/"-separated path; trailing "/" ignored, "." for "".
std::string_view PathBase(std::string_view p) {
  // "/a/b/" gives "b" and "/" gives "/". The result is a view into `p` or a literal.
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  size_t slash = p.rfind('/');
  if (slash != std::string_view::npos) p = p.substr(slash + 1);
  return p.empty() ? std::string_view("/") : p;
}

// Compiled case-insensitive patterns of relative URIs. They come from the
// code (a small fixed set), so the cache stays small; it is capped anyway.
std::shared_ptr<const RE2> FoldPattern(std::string_view pattern) {
  static std::mutex mu;
  static std::unordered_map<std::string, std::shared_ptr<const RE2>> cache;
  // The lock covers lookup and compilation. The shared pointer lets callers match after the lock
  // is released.
  std::lock_guard lk(mu);
  auto it = cache.find(std::string(pattern));
  if (it != cache.end()) return it->second;
  RE2::Options o;
  o.set_case_sensitive(false);
  o.set_log_errors(false);
  auto re = std::make_shared<const RE2>(re2::StringPiece(pattern.data(), pattern.size()), o);
  // When the cache is full, known patterns stay and a new one is compiled on each call. A pattern
  // that fails to compile is stored too, so callers must test ok().
  if (cache.size() < 1024) cache.emplace(std::string(pattern), re);
  return re;
}

}  // namespace

std::string JoinURIs(std::initializer_list<std::string_view> parts) { return Join(parts); }
std::string JoinURIs(const std::vector<std::string>& parts) { return Join(parts); }

std::string JoinURLAndURI(std::string_view url, std::initializer_list<std::string_view> parts) {
  // Built in place: one allocation for the whole link.
  size_t size = url.size() + 2;
  // One extra byte for each part's leading slash; inner slashes can only become fewer, so the
  // reserve is enough.
  for (std::string_view p : parts) size += p.size() + 1;
  std::string out;
  out.reserve(size);
  std::string_view rest = url;
  if (size_t sep = url.find("://"); sep != std::string_view::npos) {
    out.append(url.substr(0, sep)).append(":/");
    rest = url.substr(sep + 3);
  }
  const size_t prefix = out.size();
  bool any = false;
  AppendPart(out, rest, any);
  for (std::string_view p : parts) AppendPart(out, p, any);
  if (!any) out.resize(prefix);
  out.push_back('/');
  return out;
}

std::string_view Protocol(const http::Request& r) { return r.tls ? "https://" : "http://"; }

std::string ProtocolHost(const http::Request& r) {
  std::string host = r.host;
  std::string copy = WithoutBracketed(host);
  size_t colon = copy.find(':');
  if (colon != std::string::npos) {
    std::string_view second = std::string_view(copy).substr(colon + 1);
    second = second.substr(0, second.find(':'));
    RemoveFirst(host, ":" + std::string(second));
  }
  return JoinURLAndURI(Protocol(r), {host});
}

std::string ProtocolHostPort(const http::Request& r) {
  const std::string_view protocol = Protocol(r);
  const bool portless = !HasColonOutsideBrackets(r.host);
  std::string out;
  // The 5 extra bytes are for ":443" and the final slash.
  out.reserve(protocol.size() + r.host.size() + 5);
  out.append(protocol).append(r.host);
  if (portless) out.append(r.tls ? ":443" : ":80");
  out.push_back('/');
  return out;
}

std::string CallerURI(const http::Request& r, std::initializer_list<std::string_view> removeURIs) {
  std::string s = r.requestURI;
  RemoveFirst(s, ProtocolHostPort(r));
  RemoveFirst(s, ProtocolHost(r));
  for (std::string_view rm : removeURIs) {
    // The last element is tested anew for each name, so the order of names matters: "/a/Full/Raw"
    // with Raw before Full becomes "/a", but with Full first only "/Raw" goes.
    if (!http::EqualFold(PathBase(s), rm)) continue;
    ReplaceAll(s, "/" + std::string(rm), "");
    ReplaceAll(s, "/" + AsciiLower(rm), "");
  }
  return s;
}

std::string CallerURL(const http::Request& r, std::initializer_list<std::string_view> removeURIs) {
  return JoinURLAndURI(ProtocolHostPort(r), {CallerURI(r, removeURIs)});
}

std::string MakeID(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (size_t i = 0; i < input.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(input[i]);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (keep) {
      out.push_back(char(c));
      continue;
    }
    // A character of several bytes counts once.
    if (c >= 0xC0) {
      while (i + 1 < input.size() && (static_cast<unsigned char>(input[i + 1]) & 0xC0) == 0x80) ++i;
    }
    // " My  Node#1 " becomes "_My_Node_1_" here, and the cut at both ends below leaves
    // "My_Node_1".
    if (out.empty() || out.back() != '_') out.push_back('_');
  }
  size_t b = out.find_first_not_of('_');
  // Input without a single kept character gives an empty ID.
  if (b == std::string::npos) return {};
  size_t e = out.find_last_not_of('_');
  return out.substr(b, e - b + 1);
}

// Not an exact reverse of MakeID: "a#b" becomes "a_b" there and "a b" here.
std::string MakeNameFromID(std::string_view id) {
  std::string out(id);
  for (char& c : out) {
    if (c == '_') c = ' ';
  }
  return out;
}

std::optional<std::string> CreateQueryStringLink(std::string_view id, std::string_view relativeURI,
                                                 std::string_view componentURI, std::string_view url,
                                                 std::string_view fieldName) {
  if (id.empty()) return std::nullopt;
  // Stays the whole URL when the pattern is not found or does not compile.
  std::string_view base = url;
  auto re = FoldPattern(relativeURI);
  re2::StringPiece m;
  if (re->ok() && re->Match(re2::StringPiece(url.data(), url.size()), 0, url.size(), RE2::UNANCHORED, &m, 1)) {
    base = url.substr(0, size_t(m.data() - url.data()));
  }
  std::string out = JoinURLAndURI(base, {componentURI});
  out.append("?").append(fieldName.empty() ? std::string_view("id") : fieldName).append("=").append(id);
  return out;
}

std::string IPOrHostFromURLWithoutPort(std::string_view url) {
  std::string s(url);
  // The scheme has to go first, because its own colon would otherwise end the text.
  RemoveFirst(s, "http://");
  RemoveFirst(s, "https://");
  return s.substr(0, s.find(':'));
}

std::optional<long long> GetIntegerQueryParam(std::string_view url, std::string_view queryName) {
  size_t q = url.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = url.substr(q + 1);
  query = query.substr(0, query.find('#'));
  auto values = http::ParseQuery(query);
  auto it = values.find(std::string(queryName));
  if (it == values.end() || it->second.size() != 1) return std::nullopt;
  std::string_view v = it->second[0];
  // from_chars accepts "-" but not "+", so a plus sign is cut beforehand.
  if (!v.empty() && v[0] == '+') v.remove_prefix(1);
  long long n = 0;
  auto res = std::from_chars(v.data(), v.data() + v.size(), n);
  // The number must fill the whole value: "12x" stops early and is refused, as are an empty value
  // and one too large for long long.
  if (v.empty() || res.ec != std::errc() || res.ptr != v.data() + v.size()) return std::nullopt;
  return n;
}

const std::map<std::string, std::vector<std::string>>* ParseRequestURLQueryMap(const http::Request* r) {
  return r ? &r->Query() : nullptr;
}

std::string WithoutQueryValues(std::string_view text) {
  auto ends = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '"' || c == '\'' || c == '<' || c == '>';
  };
  std::string out;
  // Everything before `done` is already copied or deliberately left out.
  size_t done = 0;
  for (size_t at = text.find("://"); at != std::string_view::npos; at = text.find("://", at + 3)) {
    size_t end = at + 3;
    while (end < text.size() && !ends(text[end])) ++end;
    const size_t q = text.find('?', at + 3);
    // Also true when there is no "?" at all, as npos exceeds `end`. The URL is copied later with
    // the text around it.
    if (q >= end) {
      // The loop adds 3 before searching again, so this continues the search at the end of the
      // URL.
      at = end - 3 > at ? end - 3 : at;
      continue;
    }
    out.append(text.substr(done, q + 1 - done));
    // Each "name=value" keeps its name and "="; a fragment stays.
    bool value = false;
    size_t i = q + 1;
    for (; i < end && text[i] != '#'; ++i) {
      const char c = text[i];
      if (c == '&' || c == ';') {
        value = false;
      } else if (value) {
        // Drops the characters of a value, including any further "=" in it.
        continue;
      } else if (c == '=') {
        value = true;
      }
      out.push_back(c);
    }
    done = i;
    at = end - 3 > at ? end - 3 : at;
  }
  // No URL had a query, so the text is returned unchanged.
  if (done == 0) return std::string(text);
  out.append(text.substr(done));
  return out;
}

}  // namespace veltrane::netx::httpx
