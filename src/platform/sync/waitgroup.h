// A wait group: a count of running tasks that one can wait to reach zero.
#pragma once

#include <condition_variable>
#include <mutex>

namespace veltrane::sync {

class WaitGroup {
 public:
  void Add(int n = 1) {
    std::lock_guard lock(mu_);
    count_ += n;
    if (count_ <= 0) {
      count_ = 0;
      zero_.notify_all();
    }
  }
  void Done() { Add(-1); }
  // Blocks until the count is zero.
  void Wait() {
    std::unique_lock lock(mu_);
    zero_.wait(lock, [this] { return count_ == 0; });
  }
  // Waits at most `timeout`; true when the count reached zero.
  template <typename Duration>
  bool WaitFor(Duration timeout) {
    std::unique_lock lock(mu_);
    return zero_.wait_for(lock, timeout, [this] { return count_ == 0; });
  }
  int Count() const {
    std::lock_guard lock(mu_);
    return count_;
  }
  // Back to zero, waking every waiter.
  void Reset() {
    std::lock_guard lock(mu_);
    count_ = 0;
    zero_.notify_all();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable zero_;
  int count_ = 0;
};

}  // namespace veltrane::sync
