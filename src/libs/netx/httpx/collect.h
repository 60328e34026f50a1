// Batches of outgoing requests run by a fixed number of workers, one result
// record per request performed. Single requests are a batch of one with one
// worker.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/error/error.h"
#include "platform/httpclient/httpclient.h"
#include "platform/json/budget.h"

namespace veltrane::netx::httpx {

// The result of one outgoing request.
struct URLCollectionData {
  std::string URL;   // the request's URL as text
  std::string Byte;  // the whole body; what was read when reading failed
  std::shared_ptr<const httpclient::Response> Response;  // null when no response came
  Error Err;  // none on success (any status); else transport, TLS, time limit or read error
  std::size_t Index = 0;  // the position of its request in the batch
};

// Performs one request on a connection of its own with "Connection: close";
// `timeout` seconds bound connecting and the whole exchange (0: no limit).
// A stop requested on `stop` cancels the exchange.
httpclient::Result CollectURL(int timeout, const httpclient::Request& req, std::stop_token stop = {});

// Performs the requests with `threads` workers (fewer than one counts as one)
// and returns one record per request performed, in the order they finished.
// A request whose URL is empty or has no path is left out and gets no record.
// Once a stop is requested on `stop`, the exchanges under way are cancelled
// and no further request starts (those left out get no record).
std::vector<URLCollectionData> CollectRequests(const std::vector<httpclient::Request>& requests, int timeout,
                                               int threads, std::stop_token stop = {});

// The budget of the discovery reads of the whole process: the answers of
// scans and of group members being read and parsed at once (32 MiB).
json::Budget& DiscoveryBudget();
// Whether a read failed because the answers being read took the whole
// budget.
bool DiscoveryBudgetSpent(const Error& err);
// Whether a read failed because its answer could never fit in the budget,
// even with nothing else read at once.
bool DiscoveryPastBudget(const Error& err);
// Whether a read gave up waiting for room in the budget (its deadline or a
// stop came first).
bool DiscoveryBudgetWaited(const Error& err);
// The reads of the process that gave up waiting for room so far: a scan
// that compares it before and after tells a deadline passed on the budget.
std::uint64_t DiscoveryWaitsGivenUp();
// Reads the answer of a request made with `opts` into `body`, its storage
// taken from `hold` (json::Append, json::Reserve for an announced length):
// the transfer fails with a DiscoveryBudgetSpent error once the budget is
// spent; `least`, when given, is then the fewest bytes the body needed.
void HoldBody(httpclient::Options& opts, std::string& body, json::Hold& hold, std::size_t* least = nullptr);
// Performs `req` with `opts`, its answer read within `hold`'s budget (into
// the result's body) and, with `parse`, the room of the body's values taken
// too (json::Hold::Prepay: ParseHeld of the body then never finds the
// budget spent). A read refused because other readers hold the budget gives
// back what it holds, waits for room (json::Hold::WaitForRoom) and starts
// again, until `stop` or `deadline` (or after a bounded number of tries):
// then it ends with a DiscoveryBudgetWaited error. An answer that could never fit alone ends
// with a DiscoveryPastBudget error, and a warning naming its URL.
httpclient::Result ReadHeld(const httpclient::Request& req, httpclient::Options opts, json::Hold& hold, bool parse,
                            std::stop_token stop,
                            std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

// CollectRequests that keeps no answer: each record goes to `each` as soon
// as its answer is read, one call at a time on the workers' threads, and
// is dropped when `each` returns. Each answer is read by ReadHeld within
// `budget` (with `parse`, the room of its values taken too, for `each` to
// parse it with json::ParseHeld through the hold it is handed); both are
// given back when `each` returns. A read that finds the budget held by
// others waits for room until `stop`; one stopped while it waits gets no
// record. An answer that could never fit alone ends with a
// DiscoveryPastBudget error in its record. A throw from `each`, or from a
// read (no memory to be had), ends the batch and is thrown again here.
void CollectEach(const std::vector<httpclient::Request>& requests, int timeout, int threads, std::stop_token stop,
                 json::Budget& budget, const std::function<void(URLCollectionData& d, json::Hold& hold)>& each,
                 bool parse = true);

}  // namespace veltrane::netx::httpx
