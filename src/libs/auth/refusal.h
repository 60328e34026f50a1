// How the gate and /Signin/ refuse requests that did not authenticate: the
// answer goes out as usual, while its log line and audit record are let
// through at a bounded rate per source address (logx::CountRefusal).
#pragma once

#include <chrono>
#include <cstdint>
#include <source_location>
#include <string_view>

#include "libs/logx/log.h"
#include "libs/netx/httpx/writer.h"
#include "platform/http/http.h"

namespace veltrane::auth {

// One request's way through the limit. The "Active threads" line of a
// request (the count inside, itself included) is logged only once it has
// passed the checks (Announce), so that refused requests log no more than
// their bounded refusal lines.
struct Pass {
  unsigned count = 0;  // the number of requests inside, this one included
  bool announced = false;
  bool counted = false;  // inside (a refused request is not)
  void Announce();
};
// Counts the request in; true when it was refused (answered 429; it is
// not counted, so that a flood of refused requests never shuts anyone else
// out). An administrator's request (`admin`) may take the whole limit, any
// other stops short of the administrators' reserve.
bool Enter(http::ResponseWriter& w, const http::Request& r, Pass& p, bool admin);
// Counts the request out (nothing when it was not counted in).
void Leave(const Pass& p);
// Whether a request of its kind would be refused now (answered 429),
// without counting it in: the test of a request that is counted later.
bool Full(http::ResponseWriter& w, const http::Request& r, bool admin);
// Counts a request that was counted in out while it waits (false), and in
// again after (true), with no test of the limit.
void Recount(bool in);

// Counts a refusal of `r`'s source: 0 = log and record nothing, otherwise
// the number of refusals the line and the record stand for.
uint64_t CountRefusal(const http::Request& r);

// Logs `msg` at `level` when `count` lets it through, with the number of
// refusals it stands for when more than one.
void LogRefusal(const logx::Logger& level, std::string_view msg, uint64_t count, const http::Request& r,
                std::source_location where = std::source_location::current());

// Records the refusal in the audit log when `count` lets it through.
using netx::httpx::AuditRefusal;

// Answers with the common error body (Message `msg`, application-specific
// response `asr`) and records the answer when `count` lets it through.
void RefusalPage(http::ResponseWriter& w, const http::Request& r, int status, std::string_view msg,
                 std::string_view asr, uint64_t count);

// An attempt refused by the sign-in throttle without a check: 429, sent
// after `wait`.
void Throttled(http::ResponseWriter& w, const http::Request& r, std::chrono::milliseconds wait);

}  // namespace veltrane::auth
