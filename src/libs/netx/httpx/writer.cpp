/*
 * Writes the service's HTTP answers and hands them to the audit log. The page functions lead to
 * GenericHandlerFunc, which sets a missing content type, writes the status, records the request
 * and then writes the body. Error pages first pass through FormatGenericMessage, which wraps the
 * texts in the common JSON envelope. Headers set before the page function is called are kept, so
 * AddHeaders and any content type of the caller's own must come first. The one state shared
 * between requests is the flag that omits the Date header, set through Init.
 */
#include "libs/netx/httpx/writer.h"

#include <atomic>

#include "libs/goutil/goutil.h"
#include "libs/logx/audit.h"
#include "libs/netx/httpx/route.h"
#include "platform/json/parse.h"
#include "platform/json/write.h"

namespace veltrane::netx::httpx {

namespace {

// Written by Init and read while answering. Relaxed order is enough, because the flag protects no
// other data.
std::atomic<bool> clearDateHeader{false};

constexpr std::string_view kHeaderList =
    "Origin, Content-Type, ETag, If-Match, Accept, X-Requested-With, Authorization, remember-me, Documentation";

// Joined without blanks, as in "GET,PUT"; an empty list gives an empty string.
std::string JoinComma(const std::vector<std::string>& allow) {
  std::string out;
  for (const auto& m : allow) {
    if (!out.empty()) out.push_back(',');
    out.append(m);
  }
  return out;
}

void ErrorPage(http::ResponseWriter& w, const http::Request& r, int code, std::string_view msg, std::string_view asr) {
  std::string body = FormatGenericMessage(code, msg, asr);
  GenericHandlerFunc(w, r, code, std::string_view(body));
}

// The request as an audit record names it; `user` outlives the record.
logx::AuditRequest AuditRequestOf(const http::Request& r, std::string_view user) {
  return {.Method = r.method, .Path = r.path, .RawQuery = r.rawQuery, .RemoteAddr = r.remoteAddr, .User = user};
}

}  // namespace

// Hands an answered request to the audit log. A body held in memory is
// passed as it is; of a spooled one (a large upload) only the start is read,
// as a record holds less than that anyway.
void AuditEntry(const http::Request& r, bool includeBody, int status) {
  // The user the gate authenticated (a token's user too), else the name the
  // credentials give.
  const std::string& gate = AdmittedUser(r);
  const std::string user = gate.empty() ? goutil::RequestUsername(r) : gate;
  logx::AuditRequest a = AuditRequestOf(r, user);
  // Declared outside the branches because a.Body may point into it until the record has been
  // written.
  std::string head;
  if (includeBody && !r.body.Spilled()) {
    a.Body = r.body.Memory();
  } else if (includeBody && r.method != "GET" && r.method != "OPTIONS") {
    // A failed read leaves the record without a body instead of stopping it.
    if (!r.body.ReadAll(head, 64 * 1024)) a.Body = std::string_view(head);
  }
  logx::AuditEntry(a, includeBody, status);
}

void AuditRefusal(const http::Request& r, int status, uint64_t count) {
  // A count of 0 means there is nothing to record this time.
  if (count == 0) return;
  // No user was admitted for a refusal, so the name comes from the request's own credentials. The
  // body is not recorded.
  const std::string user = goutil::RequestUsername(r);
  logx::AuditRefusal(AuditRequestOf(r, user), status, count);
}

void Init(bool clearDateHeaderIn) { clearDateHeader.store(clearDateHeaderIn, std::memory_order_relaxed); }

void doClearDateHeader(http::ResponseWriter& w) {
  if (clearDateHeader.load(std::memory_order_relaxed)) w.OmitDate();
}

void AddHeaders(http::ResponseWriter& w, const http::Request& r, const std::vector<std::string>& allow) {
  doClearDateHeader(w);
  bool options = r.method == "OPTIONS";
  http::Header& h = w.Header();
  // The plain text type is only for an OPTIONS request that asks for documentation; everything
  // else is announced as JSON.
  h.Set("Content-Type", options && r.header.Get("Documentation") == "Info" ? "text/plain" : "application/json");
  std::string_view origin = r.header.Get("Origin");
  bool hasOrigin = !origin.empty();
  // The cross-origin headers are added only when the request names an Origin. Methods outside the
  // two branches get just the content type.
  if (r.method == "GET" || r.method == "HEAD" || options) {
    if (hasOrigin) {
      h.Set("Access-Control-Allow-Origin", origin);
      h.Set("Access-Control-Expose-Headers", "ETag");
      h.Set("Access-Control-Allow-Headers", kHeaderList);
    }
    if (options) {
      std::string joined = JoinComma(allow);
      // Allow answers OPTIONS with or without an Origin, while the two headers below matter only
      // to a browser's cross-origin check.
      h.Set("Allow", joined);
      if (hasOrigin) {
        h.Set("Access-Control-Allow-Methods", joined);
        // In seconds: a browser may reuse the permission for up to an hour.
        h.Set("Access-Control-Max-Age", "3600");
      }
    }
  } else if (r.method == "PUT" || r.method == "POST" || r.method == "DELETE") {
    if (hasOrigin) {
      // Without this a script from another origin could not read where a created resource lies.
      h.Set("Access-Control-Expose-Headers", "Location");
      h.Set("Access-Control-Allow-Origin", origin);
      h.Set("Access-Control-Allow-Headers", kHeaderList);
    }
  }
}

std::string_view StatusDescription(int code) {
  switch (code) {
    case 200: return "200 - Status OK";
    case 201: return "201 - Status Created";
    case 202: return "202 - Status Accepted";
    case 204: return "204 - Status No Content";
    case 205: return "205 - Status Reset Content";
    case 301: return "301 - Status MovedPermanently";
    case 304: return "304 - Status Not Modified";
    case 400: return "400 - Bad Request";
    case 401: return "401 - Unauthorized";
    case 403: return "403 - Forbidden";
    case 404: return "404 - Resource Does Not Exist";
    case 405: return "405 - Method Not Allowed";
    case 409: return "409 - Conflict";
    case 412: return "412 - Precondition Failed";
    case 428: return "428 - Precondition Required";
    case 500: return "500 - Internal Server Error";
    case 501: return "501 - Not Implemented";
    case 502: return "502 - Bad Gateway";
    case 503: return "503 - Service Unavailable";
    case 504: return "504 - Gateway Timeout";
    // A code outside the list, such as 413, gets an empty description in the JSON envelope.
    default: return "";
  }
}

void GenericHandlerFunc(http::ResponseWriter& w, const http::Request& r, int httpStatus, OptBody body,
                        std::shared_ptr<const std::string> shared) {
  // A type set earlier wins. Without one, the presence of `body` decides, so an answer passed as
  // `shared` needs `body` as well to be labelled JSON.
  if (!w.Header().Has("Content-Type")) w.Header().Set("Content-Type", body ? "application/json" : "text/html");
  w.WriteHeader(httpStatus);
  // HEAD ends here: no body is written and no audit record is made.
  if (r.method == "HEAD") {
    if (body) w.HeadBody(*body);
    return;
  }
  // The record is made before the body is written, so it holds the chosen status and not whether
  // the client received the answer.
  if (!AdmittedUser(r).empty()) {
    // A request answered before its body was read is recorded without one.
    AuditEntry(r, !r.bodyUnread, httpStatus);
  } else if (logx::Recorded(r.method, httpStatus)) {
    // Nobody signed in: recorded at the bounded rate of refusals per source,
    // so that a flood of such answers cannot push the records of signed-in
    // users out of the ring. Answers that leave no record (the doorbell's
    // reads) are not counted.
    AuditRefusal(r, httpStatus, logx::CountRefusal(r.remoteIP));
  }
  // `shared` takes precedence over `body`.
  if (shared) w.WriteShared(std::move(shared));
  else if (body) w.Write(*body);
}

std::string FormatGenericMessage(int httpStatus, std::string_view msg, std::string_view asr) {
  std::string out;
  // 128 bytes cover the fixed text, so the usual answer needs one allocation.
  out.reserve(128 + msg.size() + asr.size());
  out.append(R"({"Response": { "HTTPStatusCode": )");
  out.append(std::to_string(httpStatus));
  out.append(R"(, "HTTPStatusDescription":")");
  // Added without JSON quoting, which works because the descriptions come from the table above and
  // hold no quotes or backslashes. `msg` comes from outside and is quoted.
  out.append(StatusDescription(httpStatus));
  out.append(R"(", "Message": )");
  json::AppendQuoted(out, msg);
  out.append(R"(, "ApplicationSpecificResponse": )");
  // An application text that is a JSON object is embedded as one; any other
  // text (a broken object included) is a JSON string.
  if (!asr.empty() && asr[0] == '{' && json::Valid(asr)) {
    out.append(asr);
  } else {
    json::AppendQuoted(out, asr);
  }
  // Closes both the inner "Response" object and the outer one.
  out.append("}}");
  return out;
}

void ServerAnswer(http::ResponseWriter& w, const http::Request& r, int status) {
  const std::string body = FormatGenericMessage(status, http::StatusText(status), "");
  // This branch writes directly, because GenericHandlerFunc would go on to the audit decision.
  if (r.method.empty()) {
    // Nothing of the request is known but its sender: no record.
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(status);
    w.Write(body);
    return;
  }
  GenericHandlerFunc(w, r, status, std::string_view(body));
}

void Page200HandlerFuncWithBody(http::ResponseWriter& w, const http::Request& r, OptBody body) {
  GenericHandlerFunc(w, r, 200, body);
}
void Page201HandlerFuncWithBody(http::ResponseWriter& w, const http::Request& r, OptBody body) {
  GenericHandlerFunc(w, r, 201, body);
}
void Page202HandlerFuncWithBody(http::ResponseWriter& w, const http::Request& r, OptBody body) {
  GenericHandlerFunc(w, r, 202, body);
}
// Without a body, GenericHandlerFunc falls back to the type text/html when none was set.
void Page204HandlerFunc(http::ResponseWriter& w, const http::Request& r) { GenericHandlerFunc(w, r, 204, std::nullopt); }

void Page301HandlerFuncWithBody(http::ResponseWriter& w, const http::Request& r, std::string_view location) {
  w.Header().Set("Location", location);
  std::string body = "<a href=\"";
  body.append(location).append("\">Moved Permanently</a>.");
  GenericHandlerFunc(w, r, 301, std::string_view(body));
}

void Page301AddSlash(http::ResponseWriter& w, const http::Request& r) {
  std::string_view target = r.requestURI;
  const size_t q = target.find('?');
  // The slash belongs to the path, so it goes in before the query: "/a?x=1" becomes "/a/?x=1".
  // Without a "?" the whole target is the path.
  std::string location(target.substr(0, q));
  location.push_back('/');
  if (q != std::string_view::npos) location.append(target.substr(q));
  Page301HandlerFuncWithBody(w, r, location);
}

void Page304HandlerFuncWithBody(http::ResponseWriter& w, const http::Request& r, OptBody body) {
  GenericHandlerFunc(w, r, 304, body);
}

void Page403HandlerFunc(http::ResponseWriter& w, const http::Request& r) { GenericHandlerFunc(w, r, 403, std::nullopt); }

// Defines one page function for each error code, its name built from the number. 405 is written
// out by hand below because it also needs the list of allowed methods.
#define VELTRANE_ERROR_PAGE(code)                                                                        \
  void Page##code##HandlerFuncWithMessage(http::ResponseWriter& w, const http::Request& r, std::string_view msg, \
                                          std::string_view asr) {                                        \
    ErrorPage(w, r, code, msg, asr);                                                                     \
  }
VELTRANE_ERROR_PAGE(400)
VELTRANE_ERROR_PAGE(401)
VELTRANE_ERROR_PAGE(403)
VELTRANE_ERROR_PAGE(404)
VELTRANE_ERROR_PAGE(409)
VELTRANE_ERROR_PAGE(412)
VELTRANE_ERROR_PAGE(428)
VELTRANE_ERROR_PAGE(429)
VELTRANE_ERROR_PAGE(500)
VELTRANE_ERROR_PAGE(502)
VELTRANE_ERROR_PAGE(503)
VELTRANE_ERROR_PAGE(504)
#undef VELTRANE_ERROR_PAGE

void PageOutOfMemory(http::ResponseWriter& w, const http::Request& r, std::string_view where) {
  logx::Error.Printf("Out of memory serving a %s request (%s); only that request was ended", r.method, where);
  // Drops whatever was built before memory ran out, headers included, so the ones still needed are
  // set again below.
  w = http::ResponseWriter();
  // Without this header a browser would keep the 503 from a script of another origin.
  if (std::string_view origin = r.header.Get("Origin"); !origin.empty())
    w.Header().Set("Access-Control-Allow-Origin", origin);
  // In seconds.
  w.Header().Set("Retry-After", "5");
  Page503HandlerFuncWithMessage(w, r, "Not enough memory to serve this request now; try again later.");
}

void Page405HandlerFuncWithMessage(http::ResponseWriter& w, const http::Request& r, std::string_view msg,
                                   std::string_view asr, const std::vector<std::string>& allow) {
  std::string joined = JoinComma(allow);
  w.Header().Set("Allow", joined);
  std::string message(msg);
  // `msg` is placed directly in front, so it must bring its own blank. An empty `msg` with GET and
  // PUT allowed gives "Method not allowed. Allowed methods: GET,PUT".
  message.append("Method not allowed. Allowed methods: ").append(joined);
  ErrorPage(w, r, 405, message, asr);
}

void Refuse(http::ResponseWriter& w, const http::Request& r, int status, std::string_view msg,
            const logx::Logger& level, const std::vector<std::string>& allow, std::source_location where) {
  // The log line carries the source location passed in `where`, and is written before the answer.
  level.Print(logx::Fmt(msg, where));
  // A 405 without a list of methods falls through to the plain error page, so no empty Allow
  // header is sent.
  if (status == 405 && !allow.empty()) return Page405HandlerFuncWithMessage(w, r, msg, "", allow);
  ErrorPage(w, r, status, msg, "");
}

}  // namespace veltrane::netx::httpx
