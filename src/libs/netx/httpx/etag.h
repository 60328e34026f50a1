// Entity tags and conditional requests. The tag is the MD5 digest of the
// exact JSON bytes of a resource's document, in lower-case hex, compared
// with the client's If-Match (PUT, DELETE) or If-None-Match (other
// methods) as exact text.
//
//   auto [match, answered] = httpx::CheckEtag(w, r, doc, allowed);
//   if (answered) return;          // 304, 412 or 428 already sent
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http.h"

namespace veltrane::netx::httpx {

// The tag of a document.
std::string MakeEtag(std::string_view bytes);

struct EtagTest {
  bool etagsMatch = false;
  std::string newEtag;
  bool statusReturned = false;
};
// The tag and the PUT/DELETE rule: a different If-Match answers 412, none 428.
EtagTest etagGeneratorAndTester(http::ResponseWriter& w, const http::Request& r, std::string_view resourceCurrentJSONState);

struct EtagCheck {
  bool etagMatch = false;
  bool statusReturned = false;
};
// GET and HEAD get the Etag header and, when the client's tag matches and
// the URL has no query, a 304 without body. PUT and DELETE are refused
// unless If-Match carries the current tag.
EtagCheck CheckEtag(http::ResponseWriter& w, const http::Request& r, std::string_view objectJSON,
                    const std::vector<std::string>& allowedMethods);

}  // namespace veltrane::netx::httpx
