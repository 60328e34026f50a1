/*
 * Spreads numbered work items over a bounded set of threads that draw the next index from one
 * shared counter, the calling thread being one of them.
 */
#include "libs/logx/parallel.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>
#include <vector>

#include "libs/logx/log.h"

namespace veltrane::logx {

namespace {
std::atomic<int> parallelism{8};
}  // namespace

void SetDeviceReadParallelism(int n) { parallelism.store(std::max(1, n), std::memory_order_relaxed); }
int DeviceReadParallelism() { return parallelism.load(std::memory_order_relaxed); }

void ForEachBounded(std::size_t n, const ExecSource& execSource, const std::function<void(std::size_t)>& work) {
  std::size_t workers = execSource.ExecLogFile.empty() ? static_cast<std::size_t>(DeviceReadParallelism()) : 1;
  workers = std::min(workers, n);
  std::atomic<std::size_t> next{0};
  const KeptFacts::Scope kept = KeptFacts::Current();
  auto run = [&] {
    KeptFacts scope(kept);
    // Each index is handed out once; a worker ends at its first index of n or more.
    for (std::size_t i; (i = next.fetch_add(1)) < n;) {
      try {
        work(i);
      } catch (const std::exception& e) {
        Error.Printf("Reading device %d of %d failed: %v", i, n, e.what());
      }
    }
  };
  if (workers <= 1) {
    run();
    return;
  }
  std::vector<std::thread> pool;
  pool.reserve(workers - 1);
  // Starts at 1 because the caller is a worker too: 8 workers mean 7 new threads.
  for (std::size_t i = 1; i < workers; ++i) pool.emplace_back(run);
  run();
  for (auto& t : pool) t.join();
}

}  // namespace veltrane::logx
