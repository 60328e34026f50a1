// Queues that hand items between tasks running beside each other.
//
// A Queue has a capacity chosen by its creator. Posting to a full queue
// waits until an item is taken; with capacity 0 the poster waits until a
// taker has taken its very item. Taking from an empty queue waits. A task
// can poll a queue (TryTake) or wait on several queues at once (Select).
// Nobody closes a queue; it is dropped with its last user.
//
//   chan::Queue<std::string> replies(1);
//   chan::Queue<Error> errs(2);
//   chan::Select(chan::On(replies, [&](std::string r) { ... }),
//                chan::On(errs, [&](Error e) { ... }));
//
// Event loops that also wait on file descriptors use the low-level side:
// Offer/Taken/Withdraw post without waiting, and a Waker registered with
// Watch is woken on every change of the queue.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace veltrane::chan {

// Something waiting on one or more queues. Wake is called with a queue's
// lock held: it must only record the event and return.
class Waker {
 public:
  virtual ~Waker() = default;
  virtual void Wake() = 0;
};

// A waker for a thread that blocks until something changed.
class CondWaker final : public Waker {
 public:
  void Wake() override {
    std::lock_guard<std::mutex> l(mu_);
    woken_ = true;
    cv_.notify_one();
  }
  // Waits until woken (or until `deadline`); returns false on time-out.
  bool Wait(std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) {
    std::unique_lock<std::mutex> l(mu_);
    bool ok = true;
    if (deadline)
      ok = cv_.wait_until(l, *deadline, [&] { return woken_; });
    else
      cv_.wait(l, [&] { return woken_; });
    woken_ = false;
    return ok;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = false;
};

// A stop signal: the value itself is never looked at.
struct Signal {};

template <typename T>
class Queue {
 public:
  // Identifies a post made with Offer. 0 means the post completed at once.
  using Ticket = uint64_t;

  explicit Queue(size_t capacity = 0) : capacity_(capacity) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  size_t Capacity() const { return capacity_; }

  // Posts `v`, waiting while the queue is full (capacity 0: until taken).
  void Put(T v) {
    Ticket t = Offer(std::move(v));
    if (t == 0) return;
    CondWaker w;
    Watch(&w);
    while (!Taken(t)) w.Wait();
    Unwatch(&w);
  }

  // Takes the next item, waiting while there is none.
  T Take() {
    if (auto v = TryTake()) return std::move(*v);
    CondWaker w;
    Watch(&w);
    std::optional<T> v;
    while (!(v = TryTake())) w.Wait();
    Unwatch(&w);
    return std::move(*v);
  }

  // Takes an item if one is there.
  std::optional<T> TryTake() {
    std::lock_guard<std::mutex> l(mu_);
    std::optional<T> out;
    if (!buffer_.empty()) {
      out.emplace(std::move(buffer_.front()));
      buffer_.pop_front();
      // A waiting poster moves into the room just made.
      if (!posters_.empty()) {
        buffer_.push_back(std::move(posters_.front().value));
        done_ = posters_.front().ticket;
        posters_.pop_front();
      }
    } else if (!posters_.empty()) {
      out.emplace(std::move(posters_.front().value));
      done_ = posters_.front().ticket;
      posters_.pop_front();
    } else {
      return out;
    }
    WakeAll();
    return out;
  }

  // Posts `v` without waiting. Returns 0 when the item is in the queue at
  // once; otherwise a ticket: the post completes when Taken(ticket) is true
  // and can be called off with Withdraw while it is not.
  Ticket Offer(T v) {
    std::lock_guard<std::mutex> l(mu_);
    if (posters_.empty() && buffer_.size() < capacity_) {
      buffer_.push_back(std::move(v));
      WakeAll();
      return 0;
    }
    Ticket t = ++next_;
    posters_.push_back({t, std::move(v)});
    WakeAll();
    return t;
  }

  // Whether the post with this ticket has completed. Posters complete in
  // order, so every ticket up to the last completed one is done.
  bool Taken(Ticket t) const {
    std::lock_guard<std::mutex> l(mu_);
    return t <= done_;
  }

  // Calls off a post that has not completed; false when it already had.
  bool Withdraw(Ticket t) {
    std::lock_guard<std::mutex> l(mu_);
    for (auto it = posters_.begin(); it != posters_.end(); ++it) {
      if (it->ticket == t) {
        posters_.erase(it);
        WakeAll();
        return true;
      }
    }
    return false;
  }

  void Watch(Waker* w) {
    std::lock_guard<std::mutex> l(mu_);
    watchers_.push_back(w);
  }
  void Unwatch(Waker* w) {
    std::lock_guard<std::mutex> l(mu_);
    std::erase(watchers_, w);
  }

 private:
  struct Poster {
    Ticket ticket;
    T value;
  };
  void WakeAll() {
    for (Waker* w : watchers_) w->Wake();
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::deque<T> buffer_;
  std::deque<Poster> posters_;
  Ticket next_ = 0;
  Ticket done_ = 0;
  std::vector<Waker*> watchers_;
};

// One alternative of a Select: take from `queue` and hand the item to `fn`.
template <typename T, typename F>
struct Case {
  Queue<T>& queue;
  F fn;
  bool TryRun() {
    auto v = queue.TryTake();
    if (!v) return false;
    fn(std::move(*v));
    return true;
  }
};
template <typename T, typename F>
Case<T, F> On(Queue<T>& q, F fn) {
  return Case<T, F>{q, std::move(fn)};
}

namespace detail {
template <typename... C>
std::optional<size_t> SelectUntil(std::optional<std::chrono::steady_clock::time_point> deadline,
                                  C&... cases) {
  CondWaker w;
  (cases.queue.Watch(&w), ...);
  std::optional<size_t> chosen;
  for (;;) {
    size_t i = 0;
    // Tries the cases in order; the first ready one is served.
    ((!chosen && cases.TryRun() ? (chosen = i, 0) : 0, ++i), ...);
    if (chosen) break;
    if (!w.Wait(deadline)) {
      // One last look: an item may have come with the time-out.
      i = 0;
      ((!chosen && cases.TryRun() ? (chosen = i, 0) : 0, ++i), ...);
      break;
    }
  }
  (cases.queue.Unwatch(&w), ...);
  return chosen;
}
}  // namespace detail

// Waits until one of the queues has an item, takes it and runs its case.
// Returns the index of the case served.
template <typename... C>
size_t Select(C... cases) {
  return *detail::SelectUntil(std::nullopt, cases...);
}

// As Select, but gives up after `timeout`: returns no index then.
template <typename... C>
std::optional<size_t> SelectFor(std::chrono::milliseconds timeout, C... cases) {
  return detail::SelectUntil(std::chrono::steady_clock::now() + timeout, cases...);
}

}  // namespace veltrane::chan
