// The audit log: who asked the service to change what, and every refused
// request, as 300-byte text records in a ring of 10,000 slots
// (CircularAuditLog.txt, mode 0600).
//
// The HTTP layer fills an AuditRequest with plain values of the request and
// calls AuditEntry once per answer:
//
//   logx::AuditRequest a{.Method = "PUT", .Path = "/Chassis/1/", .RawQuery = "",
//                        .RemoteAddr = "10.1.2.3:51234", .User = "admin", .Body = body};
//   logx::AuditEntry(a, /*includeBody=*/true, 200);
//
// A record: label and stamp, "|addr:[ADDR]", "|type:Request" with
// "|method:M" or "|type:Response" with "|status code:N", "|user:U",
// "|path:P[?QUERY]" and, for a request with its body, "|body:B"; padded with
// blanks to 299 bytes (or cut there on a UTF-8 boundary) and ended by a line
// feed. CR, LF, "|" and "\" inside the values are written as \r, \n, \| and
// \\, the other control characters of the user name as \xNN; bodies that
// may hold secrets are replaced by a notice.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "libs/logx/circularlog.h"

namespace veltrane::logx {

inline constexpr uint64_t kAuditLogEntries = 10000;
inline constexpr uint64_t kAuditLogEntrySize = 300;

// The values of one request the audit log records.
struct AuditRequest {
  std::string_view Method{};
  std::string_view Path{};        // the request path
  std::string_view RawQuery{};    // the raw query without "?"; empty when none
  std::string_view RemoteAddr{};  // address and port as the server reports them
  std::string_view User{};        // user of a Basic or Digest Authorization header
  std::optional<std::string_view> Body{};  // absent when it could not be read
};

// Stamp mode: true stamps records with the UTC date and time; false with a
// running number and makes "index:" the label.
void DoInit(bool dateStamps);

// Path of the ring file; CircularAuditLog.txt beside the executable until
// start-up moves it.
void SetAuditLogPath(std::string path);
std::string GetAuditLogPath();

// Opens (creating when missing) the ring at the audit path and, in the
// counter mode, continues the numbering from the last record written.
void OpenAuditLog();
// The ring the records go to (for the resource that serves it).
CircularLog AuditLog();

// Appends the request record (none for GET, HEAD and OPTIONS).
void LogRequest(const AuditRequest& r, bool includeBody);
// Appends the response record (for GET, HEAD and OPTIONS only with 401).
void LogResponse(int status, const AuditRequest& r);
// LogResponse with the number of answers it stands for (shown when more
// than one).
void LogResponseCounted(int status, const AuditRequest& r, uint64_t count);
// LogRequest then LogResponse.
void AuditEntry(const AuditRequest& r, bool includeBody, int status);
// Whether an answer of `status` to a `method` request leaves a record: a
// change always, a read only when refused for its credentials (401).
bool Recorded(std::string_view method, int status);

// Refusals of requests that did not authenticate (wrong or missing
// credentials, the client filter, the request limit) are recorded and
// logged at a bounded rate per source address, so that a flood neither
// pushes the records of authenticated requests out of the ring nor rolls
// the log over. CountRefusal counts one refusal of `source` (its address
// without the port) and returns 0 when it is only counted, or, once a
// second per source, the number of refusals it stands for (itself and
// those counted since the last one let through). Sources beyond a bounded
// table share one count. Across all sources at most a few refusals a second
// are let through (AdmitRefusals): the rest are held and recorded together
// in one summary record ("|type:Refusals|count:N") by the first refusal of a
// later second.
uint64_t CountRefusal(std::string_view source);  // both bounds
uint64_t CountRefusal(std::string_view source, std::chrono::steady_clock::time_point now);  // per source
uint64_t AdmitRefusals(uint64_t count, std::chrono::steady_clock::time_point now);        // in all
void ResetRefusalsForTest();
// AuditEntry without the body for a refusal CountRefusal let through; the
// response record carries "|count:N" when it stands for more than one.
void AuditRefusal(const AuditRequest& r, int status, uint64_t count);

}  // namespace veltrane::logx
