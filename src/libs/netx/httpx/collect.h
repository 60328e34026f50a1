// Batches of outgoing requests run by a fixed number of workers, one result
// record per request performed. Single requests are a batch of one with one
// worker.
#pragma once

#include <atomic>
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

// The most one answer of a kind may hold while it is read and, when it is
// parsed, while its values are counted: each kind's documents are a few
// kilobytes, so a bound far above them and far under the budget lets an
// answer no such document can be refused from its header or first bytes,
// without waiting for room or reading megabytes per address.
// A Redfish enclosure's chassis, module, interface or firmware document.
inline constexpr std::size_t kEnclosureAnswerBytes = std::size_t{128} << 10;
// A document of an instance of the service: its /Query/ document with
// its schemas (a compute node's is some 24 KB of text and 1,000 values), a
// device or a collection of a group member.
inline constexpr std::size_t kServiceAnswerBytes = std::size_t{1} << 20;
// A web page of a resource-manager host (its text only).
inline constexpr std::size_t kHostPageBytes = std::size_t{256} << 10;
// The body of a probe whose status alone counts.
inline constexpr std::size_t kProbeAnswerBytes = std::size_t{64} << 10;
// Whether a read failed because the answers being read took the whole
// budget.
bool DiscoveryBudgetSpent(const Error& err);
// Whether a read failed because its answer could never fit in the budget,
// even with nothing else read at once.
bool DiscoveryPastBudget(const Error& err);
// Whether a read gave up waiting for room in the budget (its deadline or a
// stop came first).
bool DiscoveryBudgetWaited(const Error& err);
// Whether a read was refused because its answer is larger than its kind
// may be (the response, when one came, is kept; its body is not).
bool DiscoveryTooLarge(const Error& err);

// Counts the reads made under one stop token (a scan's) that gave up
// waiting for room in the budget, while it lives: a scan stopped at its
// deadline tells from it whether its own reads were still waiting, whatever
// other reads of the process did meanwhile.
class WaitsGivenUp {
 public:
  explicit WaitsGivenUp(std::stop_token stop);
  ~WaitsGivenUp();
  WaitsGivenUp(const WaitsGivenUp&) = delete;
  WaitsGivenUp& operator=(const WaitsGivenUp&) = delete;
  std::uint64_t Count() const { return count_.load(std::memory_order_relaxed); }

 private:
  friend void CountWaitGivenUp(const std::stop_token& stop);
  std::stop_token stop_;
  std::atomic<std::uint64_t> count_{0};
};
// Reads the answer of a request made with `opts` into `body`, its storage
// taken from `hold` (json::Append, json::Reserve for an announced length):
// the transfer fails with a DiscoveryBudgetSpent error once the budget is
// spent; `least`, when given, is then the fewest bytes the body needed.
// With `most` (0: none), an answer announced or grown past `most` bytes
// fails the transfer with a DiscoveryTooLarge error.
void HoldBody(httpclient::Options& opts, std::string& body, json::Hold& hold, std::size_t* least = nullptr,
              std::size_t most = 0);
// Performs `req` with `opts`, its answer read within `hold`'s budget (into
// the result's body) and, with `parse`, the room of the body's values taken
// too (json::Hold::Prepay: ParseHeld of the body then never finds the
// budget spent). A read refused because other readers hold the budget gives
// back what it holds, waits for room (json::Hold::WaitForRoom) and starts
// again, until `stop` or `deadline` (or after a bounded number of tries):
// then it ends with a DiscoveryBudgetWaited error. An answer that could never fit alone ends
// with a DiscoveryPastBudget error, and a warning naming its URL. With
// `most` (0: none), an answer whose text, or text and values, would hold
// more than `most` bytes ends at once with a DiscoveryTooLarge error and a
// warning naming its URL: it never waits for room.
httpclient::Result ReadHeld(const httpclient::Request& req, httpclient::Options opts, json::Hold& hold, bool parse,
                            std::stop_token stop,
                            std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max(),
                            std::size_t most = 0);

// CollectRequests that keeps no answer: each record goes to `each` as soon
// as its answer is read, one call at a time on the workers' threads, and
// is dropped when `each` returns. Each answer is read by ReadHeld within
// `budget` (with `parse`, the room of its values taken too, for `each` to
// parse it with json::ParseHeld through the hold it is handed); both are
// given back when `each` returns. A read that finds the budget held by
// others waits for room until `stop`; one stopped while it waits gets no
// record. An answer that could never fit alone ends with a
// DiscoveryPastBudget error in its record, and one past `most` (the bound
// of its kind, 0: none) with a DiscoveryTooLarge error. A throw from
// `each`, or from a read (no memory to be had), ends the batch and is
// thrown again here.
void CollectEach(const std::vector<httpclient::Request>& requests, int timeout, int threads, std::stop_token stop,
                 json::Budget& budget, const std::function<void(URLCollectionData& d, json::Hold& hold)>& each,
                 bool parse = true, std::size_t most = 0);

}  // namespace veltrane::netx::httpx
