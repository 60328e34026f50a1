/*
 * Finds a route's part of a path, exact spelling first, and builds self links from a stored link
 * and the request's query.
 */
#include "global/uri.h"

#include <vector>

#include "libs/netx/httpx/uri.h"

namespace veltrane::global {

size_t FindRelativeURI(std::string_view text, std::string_view part) {
  const size_t exact = text.find(part);
  if (exact != std::string_view::npos) return exact;
  // Adding on the left avoids the unsigned wrap of a subtraction when `part` is longer than
  // `text`.
  for (size_t i = 0; i + part.size() <= text.size(); ++i)
    if (http::EqualFold(text.substr(i, part.size()), part)) return i;
  return std::string_view::npos;
}

std::string UpdateRedfishSelfEntry(const http::Request& r, std::string_view self) {
  std::string url = netx::httpx::CallerURL(r, {"Full"});
  std::string piece;
  size_t q = url.find('?');
  if (q != std::string::npos) {
    // Only the text between the first and second '?' is kept: "u?a=1?b=2" gives "a=1".
    size_t q2 = url.find('?', q + 1);
    piece = url.substr(q + 1, q2 == std::string::npos ? std::string::npos : q2 - q - 1);
  }
  std::erase(piece, '/');
  std::string out(self);
  for (std::string_view rm : {"/Full", "/full"}) {
    std::string kept;
    size_t pos = 0;
    // Copies what lies between the hits; "/FULL" matches neither spelling and stays.
    for (size_t hit; (hit = out.find(rm, pos)) != std::string::npos; pos = hit + rm.size()) kept.append(out, pos, hit - pos);
    kept.append(out, pos, std::string::npos);
    out = std::move(kept);
  }
  return out + "?" + piece;
}

}  // namespace veltrane::global
