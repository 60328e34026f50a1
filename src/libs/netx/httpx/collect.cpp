#include "libs/netx/httpx/collect.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include "libs/logx/log.h"
#include "platform/json/parse.h"

namespace veltrane::netx::httpx {

namespace {

// Whether the URL has a path: something starting with "/" right after the
// authority ("http://host" and "http://host?q" have none).
bool HasPath(std::string_view url) {
  if (url.empty()) return false;
  if (std::size_t sep = url.find("://"); sep != std::string_view::npos) {
    std::size_t end = url.find_first_of("/?#", sep + 3);
    return end != std::string_view::npos && url[end] == '/';
  }
  return url.find_first_of("?#") != 0;
}

}  // namespace

httpclient::Result CollectURL(int timeout, const httpclient::Request& req, std::stop_token stop) {
  httpclient::Options opts;
  opts.timeout = std::chrono::seconds(timeout > 0 ? timeout : 0);
  opts.closeConnection = true;
  opts.cancel = std::move(stop);
  return httpclient::Do(req, opts);
}

std::vector<URLCollectionData> CollectRequests(const std::vector<httpclient::Request>& requests, int timeout,
                                               int threads, std::stop_token stop) {
  std::vector<std::size_t> queue;  // positions of the requests performed
  queue.reserve(requests.size());
  for (std::size_t i = 0; i < requests.size(); ++i)
    if (HasPath(requests[i].url)) queue.push_back(i);

  std::vector<URLCollectionData> results;
  results.reserve(queue.size());
  std::mutex mu;
  std::atomic<std::size_t> next{0};
  std::exception_ptr thrown;
  auto worker = [&] {
    // A throw on a worker (no memory to be had) ends the batch and is
    // thrown again on the caller's thread.
    try {
      for (std::size_t i; !stop.stop_requested() && (i = next.fetch_add(1)) < queue.size();) {
        const httpclient::Request& req = requests[queue[i]];
        httpclient::Result r = CollectURL(timeout, req, stop);
        URLCollectionData d{req.url, std::move(r.body), std::move(r.response), std::move(r.err), queue[i]};
        std::lock_guard lock(mu);
        results.push_back(std::move(d));
      }
    } catch (...) {
      std::lock_guard lock(mu);
      if (!thrown) thrown = std::current_exception();
      next.store(queue.size());
    }
  };
  std::size_t n = threads < 1 ? 1 : static_cast<std::size_t>(threads);
  if (n > queue.size()) n = queue.size();
  std::vector<std::jthread> workers;
  workers.reserve(n);
  for (std::size_t i = 1; i < n; ++i) {
    try {
      workers.emplace_back(worker);
    } catch (const std::system_error& e) {
      // No thread to be had (the process table is full): the batch goes
      // on with the workers it has.
      logx::Warning.Printf("CollectRequests runs with %d workers: %s", static_cast<int64_t>(workers.size() + 1), e.what());
      break;
    }
  }
  if (n > 0) worker();  // the caller's task is one of the workers
  workers.clear();      // joins
  if (thrown) std::rethrow_exception(thrown);

  for (const auto& d : results) logx::Debug.Printf("CollectRequests url:%v, error:%v", d.URL, d.Err);
  return results;
}

namespace {
constexpr std::string_view kDiscoverySpent = "the answers being read take the whole budget of";
constexpr std::string_view kPastBudget = "the answer could never fit in the budget of the discovery reads,";
constexpr std::string_view kWaited = "no room came in the budget of the discovery reads before the read's deadline";
constexpr std::string_view kTooLarge = "the answer is larger than an answer of its kind may be:";

// The counters of the scans under way (few at once: a scan lock orders them).
std::mutex countersMu;
std::vector<WaitsGivenUp*>& Counters() {
  static auto* counters = new std::vector<WaitsGivenUp*>;
  return *counters;
}

Error TooLarge(std::size_t most) {
  return Error(std::string(kTooLarge) + " at most " + std::to_string(most) + " bytes");
}
}  // namespace

WaitsGivenUp::WaitsGivenUp(std::stop_token stop) : stop_(std::move(stop)) {
  std::lock_guard lock(countersMu);
  Counters().push_back(this);
}

WaitsGivenUp::~WaitsGivenUp() {
  std::lock_guard lock(countersMu);
  std::erase(Counters(), this);
}

void CountWaitGivenUp(const std::stop_token& stop) {
  if (!stop.stop_possible()) return;  // a read of nobody's scan
  std::lock_guard lock(countersMu);
  for (WaitsGivenUp* c : Counters())
    if (c->stop_ == stop) c->count_.fetch_add(1, std::memory_order_relaxed);
}

json::Budget& DiscoveryBudget() {
  static json::Budget* budget = new json::Budget(std::size_t{32} << 20);
  return *budget;
}

bool DiscoveryBudgetSpent(const Error& err) {
  return err && err.Message().find(kDiscoverySpent) != std::string::npos;
}

bool DiscoveryPastBudget(const Error& err) { return err && err.Message().find(kPastBudget) != std::string::npos; }

bool DiscoveryBudgetWaited(const Error& err) { return err && err.Message().find(kWaited) != std::string::npos; }

bool DiscoveryTooLarge(const Error& err) { return err && err.Message().find(kTooLarge) != std::string::npos; }

void HoldBody(httpclient::Options& opts, std::string& body, json::Hold& hold, std::size_t* least, std::size_t most) {
  auto spent = [&hold] {
    return Error(std::string(kDiscoverySpent) + " " + std::to_string(hold.budget() ? hold.budget()->Total() : 0) +
                 " bytes");
  };
  opts.sink = [&body, &hold, spent, least, most](std::string_view piece) {
    const std::size_t want = body.size() + piece.size();  // a body that cannot grow is emptied
    if (most && want > most) {
      std::string().swap(body);
      return TooLarge(most);
    }
    if (json::Append(body, piece, hold)) return Error();
    if (least) *least = want;
    return spent();
  };
  opts.announced = [&body, &hold, spent, least, most](std::size_t length) {
    if (most && length > most) return TooLarge(most);
    if (json::Reserve(body, length, hold)) return Error();
    if (least) *least = length;
    return spent();
  };
}

httpclient::Result ReadHeld(const httpclient::Request& req, httpclient::Options opts, json::Hold& hold, bool parse,
                            std::stop_token stop, std::chrono::steady_clock::time_point deadline, std::size_t most) {
  // A peer whose answer grows each time it is read again is read a bounded
  // number of times.
  constexpr int kMostTries = 16;
  // An answer past `most`: its text and what it holds go at once.
  auto tooLarge = [&](httpclient::Result& r, std::string& body) {
    std::string().swap(body);
    r.body.clear();
    hold.Release();
    logx::Warning.Printf("The answer of %s is larger than an answer of its kind may be (%d bytes): it is not read",
                         req.url, static_cast<int64_t>(most));
    r.err = TooLarge(most);
    return std::move(r);
  };
  for (int tries = 1;; ++tries) {
    std::string body;
    std::size_t least = 0;
    HoldBody(opts, body, hold, &least, most);
    httpclient::Result r = httpclient::Do(req, opts);
    if (DiscoveryTooLarge(r.err)) return tooLarge(r, body);
    const std::size_t total = hold.budget() ? hold.budget()->Total() : 0;
    std::size_t need = 0;  // what a read refused for room needs
    if (DiscoveryBudgetSpent(r.err)) {
      need = least;
    } else if (!r.err && parse && (hold.budget() || most) && !body.empty()) {
      // The values are counted only up to what the bound or the budget
      // could hold: a text of many small values is refused before its tree.
      std::size_t room = total ? total : most;
      if (most && most < room) room = most;
      const json::TextShape shape = json::ShapeOf(body, room / json::kValueBytes + 1);
      const std::size_t cost = shape.values * json::kValueBytes;
      if (most && !shape.tooDeep && body.size() + cost > most) return tooLarge(r, body);
      if (hold.budget() && !shape.tooDeep && !hold.Prepay(cost)) need = body.size() + cost;
    }
    if (need == 0) {
      r.body = std::move(body);
      return r;
    }
    std::string().swap(body);
    r.body.clear();
    if (need > total) {
      hold.Release();
      logx::Warning.Printf("The answer of %s needs %d bytes, more than the budget of the discovery reads (%d bytes): "
                           "it gives no entry",
                           req.url, static_cast<int64_t>(need), static_cast<int64_t>(total));
      r.err = Error(std::string(kPastBudget) + " " + std::to_string(total) + " bytes");
      return r;
    }
    if (tries == kMostTries || !hold.WaitForRoom(need, stop, deadline)) {
      hold.Release();
      CountWaitGivenUp(stop);
      logx::Warning.Printf("The read of %s waited for room in the budget of the discovery reads until its deadline",
                           req.url);
      r.err = Error(std::string(kWaited));
      return r;
    }
  }
}

void CollectEach(const std::vector<httpclient::Request>& requests, int timeout, int threads, std::stop_token stop,
                 json::Budget& budget, const std::function<void(URLCollectionData& d, json::Hold& hold)>& each,
                 bool parse, std::size_t most) {
  std::vector<std::size_t> queue;
  queue.reserve(requests.size());
  for (std::size_t i = 0; i < requests.size(); ++i)
    if (HasPath(requests[i].url)) queue.push_back(i);
  std::mutex mu;  // the calls of `each`
  std::exception_ptr thrown;
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    // A throw on a worker (no memory to be had) ends the batch and is
    // thrown again on the caller's thread, never out of the thread.
    try {
      for (std::size_t i; !stop.stop_requested() && (i = next.fetch_add(1)) < queue.size();) {
        const httpclient::Request& req = requests[queue[i]];
        json::Hold hold(budget);
        httpclient::Options opts;
        opts.timeout = std::chrono::seconds(timeout > 0 ? timeout : 0);
        opts.closeConnection = true;
        opts.cancel = stop;
        httpclient::Result r =
            ReadHeld(req, opts, hold, parse, stop, std::chrono::steady_clock::time_point::max(), most);
        if (DiscoveryBudgetWaited(r.err) && stop.stop_requested()) continue;  // stopped while it waited: no record
        URLCollectionData d{req.url, std::move(r.body), std::move(r.response), std::move(r.err), queue[i]};
        logx::Debug.Printf("CollectRequests url:%v, error:%v", d.URL, d.Err);
        {
          std::lock_guard lock(mu);
          if (!thrown) {
            try {
              each(d, hold);
            } catch (...) {
              thrown = std::current_exception();
              next.store(queue.size());
            }
          }
        }
        // The budget is given back only once the answer's memory is back
        // with the system: no other read builds on pages still resident.
        std::string().swap(d.Byte);
        json::GiveBackAfter(hold.Peak());
      }
    } catch (...) {
      std::lock_guard lock(mu);
      if (!thrown) thrown = std::current_exception();
      next.store(queue.size());
    }
  };
  std::size_t n = threads < 1 ? 1 : static_cast<std::size_t>(threads);
  if (n > queue.size()) n = queue.size();
  {
    std::vector<std::jthread> workers;
    workers.reserve(n);
    for (std::size_t i = 1; i < n; ++i) {
      try {
        workers.emplace_back(worker);
      } catch (const std::system_error& e) {
        logx::Warning.Printf("CollectRequests runs with %d workers: %s", static_cast<int64_t>(workers.size() + 1),
                             e.what());
        break;
      }
    }
    if (n > 0) worker();
  }
  if (thrown) std::rethrow_exception(thrown);
}

}  // namespace veltrane::netx::httpx
