// The one response writer of the service, the common headers and the error
// body. Resource handlers answer only through these operations.
//
// Error bodies have the form
//   {"Response": { "HTTPStatusCode": 404, "HTTPStatusDescription":"404 - Resource Does Not Exist",
//    "Message": "...", "ApplicationSpecificResponse": "..."}}
// (on one line); the message and the application text are JSON strings, the
// application text is embedded as it is when it is a JSON object.
#pragma once

#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "libs/logx/log.h"
#include "platform/http/http.h"

namespace veltrane::netx::httpx {

// An optional body: std::nullopt is "no body" (content type text/html),
// an empty view is an empty JSON body.
using OptBody = std::optional<std::string_view>;

// Whether answers prepared by AddHeaders leave out the Date header.
void Init(bool clearDateHeaderIn);
void doClearDateHeader(http::ResponseWriter& w);

// Content type, CORS headers and (for OPTIONS) Allow.
void AddHeaders(http::ResponseWriter& w, const http::Request& r, const std::vector<std::string>& allow);

// The status text of the error body ("404 - Resource Does Not Exist"), ""
// for a code without one.
std::string_view StatusDescription(int code);

// The one writer: content type when none is set, status, audit record
// (not for HEAD), body (for HEAD only its length). With `shared` (whose text
// `body` is), the body is sent from there without a copy.
void GenericHandlerFunc(http::ResponseWriter& w, const http::Request& r, int httpStatus, OptBody body,
                        std::shared_ptr<const std::string> shared = nullptr);

// Records an answered request in the audit log (the body only when asked).
void AuditEntry(const http::Request& r, bool includeBody, int status);
// The audit record (without the body) of an answer to a request nobody
// signed in for, when `count` (logx::CountRefusal) lets it through.
void AuditRefusal(const http::Request& r, int status, uint64_t count);

std::string FormatGenericMessage(int httpStatus, std::string_view msg, std::string_view asr);

// The HTTP server's own answers, given before any route (http::ServerOptions::
// answer): the error body with the status's reason phrase as its message,
// through the one writer, so that a change refused there (413, 507, ...) is
// audited like any other; a request whose head was never read leaves no
// record.
void ServerAnswer(http::ResponseWriter& w, const http::Request& r, int status);

void Page200HandlerFuncWithBody(http::ResponseWriter& w, const http::Request& r, OptBody body);
void Page201HandlerFuncWithBody(http::ResponseWriter& w, const http::Request& r, OptBody body);
void Page202HandlerFuncWithBody(http::ResponseWriter& w, const http::Request& r, OptBody body);
void Page204HandlerFunc(http::ResponseWriter& w, const http::Request& r);
void Page301HandlerFuncWithBody(http::ResponseWriter& w, const http::Request& r, std::string_view location);
// 301 to the request's own path (as sent) with "/" appended, its query kept:
// the answer to a resource named without its final "/".
void Page301AddSlash(http::ResponseWriter& w, const http::Request& r);
void Page304HandlerFuncWithBody(http::ResponseWriter& w, const http::Request& r, OptBody body = std::nullopt);
void Page400HandlerFuncWithMessage(http::ResponseWriter& w, const http::Request& r, std::string_view msg = {},
                                   std::string_view asr = {});
void Page401HandlerFuncWithMessage(http::ResponseWriter& w, const http::Request& r, std::string_view msg = {},
                                   std::string_view asr = {});
// Also the handler of the bare tree prefixes ("/Storage/", ...): 403, no body.
void Page403HandlerFunc(http::ResponseWriter& w, const http::Request& r);
void Page403HandlerFuncWithMessage(http::ResponseWriter& w, const http::Request& r, std::string_view msg = {},
                                   std::string_view asr = {});
void Page404HandlerFuncWithMessage(http::ResponseWriter& w, const http::Request& r, std::string_view msg = {},
                                   std::string_view asr = {});
// Allow header and "Method not allowed. Allowed methods: ..." after msg.
void Page405HandlerFuncWithMessage(http::ResponseWriter& w, const http::Request& r, std::string_view msg,
                                   std::string_view asr, const std::vector<std::string>& allow);
void Page409HandlerFuncWithMessage(http::ResponseWriter& w, const http::Request& r, std::string_view msg = {},
                                   std::string_view asr = {});
void Page412HandlerFuncWithMessage(http::ResponseWriter& w, const http::Request& r, std::string_view msg = {},
                                   std::string_view asr = {});
void Page428HandlerFuncWithMessage(http::ResponseWriter& w, const http::Request& r, std::string_view msg = {},
                                   std::string_view asr = {});
void Page429HandlerFuncWithMessage(http::ResponseWriter& w, const http::Request& r, std::string_view msg = {},
                                   std::string_view asr = {});
void Page500HandlerFuncWithMessage(http::ResponseWriter& w, const http::Request& r, std::string_view msg = {},
                                   std::string_view asr = {});
void Page502HandlerFuncWithMessage(http::ResponseWriter& w, const http::Request& r, std::string_view msg = {},
                                   std::string_view asr = {});
void Page503HandlerFuncWithMessage(http::ResponseWriter& w, const http::Request& r, std::string_view msg = {},
                                   std::string_view asr = {});
void Page504HandlerFuncWithMessage(http::ResponseWriter& w, const http::Request& r, std::string_view msg = {},
                                   std::string_view asr = {});

// The answer to a request that ran out of memory: 503 with Retry-After, the
// request alone ended (logged at error level with `where`).
void PageOutOfMemory(http::ResponseWriter& w, const http::Request& r, std::string_view where);

// The one refusal: logs msg at the given level (from the caller's line) and
// answers status with msg as the error body's message. An allow list makes
// it a 405 answer, with the Allow header and the allowed methods after msg.
void Refuse(http::ResponseWriter& w, const http::Request& r, int status, std::string_view msg,
            const logx::Logger& level = logx::Error, const std::vector<std::string>& allow = {},
            std::source_location where = std::source_location::current());

}  // namespace veltrane::netx::httpx
