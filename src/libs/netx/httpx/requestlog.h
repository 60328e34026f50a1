// Requests as logs and error answers may show them: never a credential,
// never a whole body.
//
//   logx::Debug.Printf("HTTP Request:%+v", httpx::RequestText(r));
//   httpx::Page400HandlerFuncWithMessage(w, r, "Bad body:" + httpx::BodyEcho(body));
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/http/http.h"

namespace veltrane::netx::httpx {

// The request for the debug log, in the form
// {Method:GET URL:/a/?x=1 Header:map[Accept:[*/*]] Host:h RemoteAddr:a:p}.
// The values of credential headers (Authorization, Proxy-Authorization,
// Cookie) and of query parameters whose names speak of a secret (password,
// passphrase, secret, token, key, community, credential) are left out.
std::string RequestText(const http::Request& r);

// How many bytes of a body an error answer echoes at most.
inline constexpr size_t kBodyEchoBytes = 128;
// The body as an error message may quote it: the whole when short, else its
// first kBodyEchoBytes bytes (cut on a character boundary) and "...".
std::string BodyEcho(std::string_view body);
// BodyEcho of a body that may hold passwords: the text value of every
// member whose name ends in "password" (any case) shown as "*******".
std::string MaskedBodyEcho(std::string_view body);
// A peer's answer as a log line may quote it: BodyEcho's excerpt in double
// quotes with its line breaks and control characters escaped, so that the
// text can neither pass for lines of the log nor fill it.
std::string LoggedEcho(std::string_view body);

}  // namespace veltrane::netx::httpx
