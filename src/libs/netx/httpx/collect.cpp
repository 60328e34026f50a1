#include "libs/netx/httpx/collect.h"

#include <atomic>
#include <chrono>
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

}  // namespace veltrane::netx::httpx
