// One read of a host fact shared by every request that wants it at the
// same time, and reused for a short while after it ended: a console that
// polls the sub-resources of one device, or a hundred clients asking at
// once, cost one read.
//
//   sync::SharedRead<std::string> names{std::chrono::seconds(1)};
//   std::shared_ptr<const std::string> v = names.Get("eth0", [&] { return ReadName("eth0"); });
//   names.Drop("eth0");      // a change made by the service: the next Get reads afresh
//   names.DropAll();
//
// A caller that finds a read of its key under way waits for it; a read
// that ended within `reuse` answers at once. Drop makes the next Get read
// again (a read under way still answers those already waiting for it). A
// read that throws answers its waiters with the exception and is not kept.
// A reuse of zero shares reads in flight only; kKeep keeps every read that
// succeeded until it is dropped.
//
// Tests steer two things, process-wide: the clock the reuse time goes by
// (SetReuseClock) and a call each time a caller joins a read under way
// (SetJoinHook), so that a test holds a read open until its callers are
// in. Unset, each costs one relaxed load.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace veltrane::sync {

// The reuse time of the changing host facts.
inline constexpr std::chrono::milliseconds kFactReuse{1000};

// The time the reuse goes by: the steady clock, or what `now` answers
// (nullptr: the steady clock again).
using ReuseClock = std::chrono::steady_clock::time_point (*)();
// Called (outside the lock) by each caller that joined a read under way,
// before it waits for it.
using JoinHook = void (*)();

namespace detail {
inline std::atomic<ReuseClock> reuseClock{nullptr};
inline std::atomic<JoinHook> joinHook{nullptr};
}  // namespace detail

inline void SetReuseClock(ReuseClock now) { detail::reuseClock.store(now); }
inline void SetJoinHook(JoinHook hook) { detail::joinHook.store(hook); }

template <class T>
class SharedRead {
 public:
  using Ptr = std::shared_ptr<const T>;
  using Clock = std::chrono::steady_clock;

  static constexpr std::chrono::milliseconds kKeep = std::chrono::milliseconds::max();

  explicit SharedRead(std::chrono::milliseconds reuse = kFactReuse) : reuse_(reuse) {}
  SharedRead(const SharedRead&) = delete;
  SharedRead& operator=(const SharedRead&) = delete;

  // The key is copied only when a read starts: a caller may build it in a
  // buffer it reuses, even during the read.
  template <class F>
  Ptr Get(std::string_view key, F&& read) {
    std::shared_future<Ptr> wait;
    std::promise<Ptr> mine;
    uint64_t generation = 0;
    std::string owned;
    {
      std::lock_guard lock(mu_);
      auto it = entries_.find(key);
      if (it != entries_.end() && (it->second.pending || Fresh(it->second))) {
        wait = it->second.value;
      } else {
        owned = key;
        if (it == entries_.end()) it = entries_.emplace(owned, Entry{}).first;
        Entry& e = it->second;
        e.value = mine.get_future().share();
        e.pending = true;
        e.generation = ++generation_;
        generation = e.generation;
      }
    }
    if (wait.valid()) {
      if (JoinHook joined = detail::joinHook.load(std::memory_order_relaxed)) joined();
      return wait.get();
    }
    try {
      Ptr v = std::make_shared<const T>(read());
      mine.set_value(v);
      Finish(owned, generation, true);
      return v;
    } catch (...) {
      mine.set_exception(std::current_exception());
      Finish(owned, generation, false);
      throw;
    }
  }

  void Drop(const std::string& key) {
    std::lock_guard lock(mu_);
    entries_.erase(key);
  }
  void DropAll() {
    std::lock_guard lock(mu_);
    entries_.clear();
  }

 private:
  struct Entry {
    std::shared_future<Ptr> value;
    Clock::time_point done{};
    bool pending = false;
    uint64_t generation = 0;
  };

  static Clock::time_point Now() {
    ReuseClock now = detail::reuseClock.load(std::memory_order_relaxed);
    return now ? now() : Clock::now();
  }

  bool Fresh(const Entry& e) const {
    if (reuse_ == kKeep) return true;
    return Now() - e.done < std::chrono::duration_cast<Clock::duration>(reuse_);
  }

  // The read of `generation` ended: kept for the reuse time (unless dropped
  // meanwhile, or failed).
  void Finish(const std::string& key, uint64_t generation, bool ok) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.generation != generation) return;
    if (!ok || reuse_.count() == 0) {
      entries_.erase(it);
      return;
    }
    it->second.pending = false;
    it->second.done = Now();
  }

  const std::chrono::milliseconds reuse_;
  std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;
  uint64_t generation_ = 0;
};

}  // namespace veltrane::sync
