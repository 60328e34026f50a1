// Member URLs as the groups read them: the parts of an absolute or relative
// URL, undecoded, and the few edits the refresh and the inventory make.
#pragma once

#include <string>
#include <string_view>

namespace veltrane::system::systemgroup {

struct URL {
  std::string scheme;    // lower case; "" for a relative reference
  std::string userinfo;  // without "@"
  bool hasUserinfo = false;
  std::string host;      // host and port as written ("[fd00::5]:443")
  bool hasAuthority = false;
  std::string path;      // as written (percent escapes kept)
  std::string rawQuery;  // after "?", undecoded
  bool hasQuery = false;
  std::string fragment;  // after "#"
  bool hasFragment = false;

  // The host without port and without IPv6 brackets.
  std::string Hostname() const;
  // The port ("" without one).
  std::string Port() const;
  // The first value of query parameter `name` ("" when absent).
  std::string QueryValue(std::string_view name) const;
  // "scheme://host" (lower-case scheme and host), for comparing origins.
  std::string Origin() const;
  // The whole text: scheme "://" [userinfo "@"] host path ["?" query]
  // ["#" fragment].
  std::string String() const;
};

// Parses `text`: an optional scheme, an authority after "//", a path, query
// and fragment. Fails (false) on control characters, blanks, a bad percent
// escape, a port that is not a decimal number, an unclosed IPv6 bracket or
// a first path segment holding ":" without a valid scheme.
bool ParseURL(std::string_view text, URL& out);

// A query text with its parameters sorted by name (values in their order),
// each name and value escaped as a query component ("+" for a blank).
std::string EncodeQuery(const std::string& rawQuery, std::string_view setName, std::string_view setValue);

// Whether `address` is an IPv6 literal (holds ":").
inline bool IsIPv6Literal(std::string_view address) { return address.find(':') != std::string_view::npos; }

}  // namespace veltrane::system::systemgroup
