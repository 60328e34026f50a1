#include "libs/netx/httpx/collect.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include "libs/logx/log.h"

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
  auto worker = [&] {
    for (std::size_t i; !stop.stop_requested() && (i = next.fetch_add(1)) < queue.size();) {
      const httpclient::Request& req = requests[queue[i]];
      httpclient::Result r = CollectURL(timeout, req, stop);
      URLCollectionData d{req.url, std::move(r.body), std::move(r.response), std::move(r.err), queue[i]};
      std::lock_guard lock(mu);
      results.push_back(std::move(d));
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

  for (const auto& d : results) logx::Debug.Printf("CollectRequests url:%v, error:%v", d.URL, d.Err);
  return results;
}

namespace {
constexpr std::string_view kDiscoverySpent = "the answers being read take the whole budget of";
}  // namespace

json::Budget& DiscoveryBudget() {
  static json::Budget* budget = new json::Budget(std::size_t{32} << 20);
  return *budget;
}

bool DiscoveryBudgetSpent(const Error& err) {
  return err && err.Message().find(kDiscoverySpent) != std::string::npos;
}

void HoldBody(httpclient::Options& opts, std::string& body, json::Hold& hold) {
  auto spent = [&hold] {
    return Error(std::string(kDiscoverySpent) + " " + std::to_string(hold.budget() ? hold.budget()->Total() : 0) +
                 " bytes");
  };
  opts.sink = [&body, &hold, spent](std::string_view piece) {
    return json::Append(body, piece, hold) ? Error() : spent();
  };
  opts.announced = [&body, &hold, spent](std::size_t length) {
    return json::Reserve(body, length, hold) ? Error() : spent();
  };
}

void CollectEach(const std::vector<httpclient::Request>& requests, int timeout, int threads, std::stop_token stop,
                 json::Budget& budget, const std::function<void(URLCollectionData& d, json::Hold& hold)>& each) {
  std::vector<std::size_t> queue;
  queue.reserve(requests.size());
  for (std::size_t i = 0; i < requests.size(); ++i)
    if (HasPath(requests[i].url)) queue.push_back(i);
  std::mutex mu;  // the calls of `each`
  std::exception_ptr thrown;
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    for (std::size_t i; !stop.stop_requested() && (i = next.fetch_add(1)) < queue.size();) {
      const httpclient::Request& req = requests[queue[i]];
      json::Hold hold(budget);
      std::string body;
      httpclient::Options opts;
      opts.timeout = std::chrono::seconds(timeout > 0 ? timeout : 0);
      opts.closeConnection = true;
      opts.cancel = stop;
      HoldBody(opts, body, hold);
      httpclient::Result r = httpclient::Do(req, opts);
      URLCollectionData d{req.url, std::move(body), std::move(r.response), std::move(r.err), queue[i]};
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
