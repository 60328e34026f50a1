// Failed sign-ins slow guessing down, per source address and per user
// name, across connections, without holding a handler thread for the
// delay.
//
// The credentials of one source are checked one attempt at a time (an
// attempt that finds another of its source being checked waits for it:
// microseconds, as long as a check takes). A failed check closes the
// source for kPeriod, and its refusal is sent only then. A source with a
// failure in the last kMemory also takes turns of the user name it names:
// a user name it guesses is closed for kPeriod after a failure, for every
// such source. An attempt that finds its source or user name closed is
// refused without a check (429), sent when it opens again. A source with
// no recent failure is never held back by the user name, so the right
// password from there is checked and answered at once, however hard that
// user name is being guessed elsewhere. Whatever the number of parallel
// connections, one guess per period per source and per user name is
// checked.
//
//   SignInThrottle::Attempt a(Throttle(), r.remoteIP, user);
//   if (a.Wait().count()) { refuse without a check; w.DelaySend(a.Wait()); return; }
//   ... check ...
//   if (failed) { refuse; w.DelaySend(a.Failed()); }
//   a.Done();  // before serving; the destructor does it otherwise
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace veltrane::auth {

class SignInThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kPeriod{2000};
  static constexpr std::chrono::minutes kMemory{5};
  // The longest an attempt waits for the check of another of its source.
  static constexpr std::chrono::milliseconds kCheckWait{500};
  static constexpr size_t kMaxEntries = 4096;  // per table (sources, user names)

  explicit SignInThrottle(std::chrono::milliseconds period = kPeriod, std::chrono::milliseconds memory = kMemory)
      : period_(period), memory_(memory) {}

  // One check of the credentials of `user` (may be empty) from `source`
  // (the address without the port).
  class Attempt {
   public:
    Attempt(SignInThrottle& t, std::string source, std::string user);
    // Ends the check (a failure has been recorded by Failed).
    ~Attempt();
    Attempt(const Attempt&) = delete;
    Attempt& operator=(const Attempt&) = delete;
    // Zero: check now. Otherwise the attempt is refused without a check
    // and its refusal waits this long.
    std::chrono::milliseconds Wait() const { return wait_; }
    // The check failed: recorded; returns how long its refusal waits.
    std::chrono::milliseconds Failed();
    // The check is over: the next attempt of the source may go while this
    // request is served (a handler must not hold its source's turn).
    void Done();

   private:
    SignInThrottle& t_;
    std::string source_, user_;
    std::chrono::milliseconds wait_{};
    bool checking_ = false, userTurn_ = false;
  };

  void Reset();

 private:
  struct Entry {
    Clock::time_point open{};         // closed until then after a failure
    Clock::time_point lastFailure{};  // time_point{} = none
    bool checking = false;
  };
  using Table = std::unordered_map<std::string, Entry>;
  Entry& Get(Table& t, const std::string& key, Clock::time_point now);
  bool Recent(const Entry& e, Clock::time_point now) const {
    return e.lastFailure != Clock::time_point{} && now - e.lastFailure < memory_;
  }

  const std::chrono::milliseconds period_, memory_;

  std::mutex mu_;
  std::condition_variable done_;
  int waiting_ = 0;  // attempts asleep on done_
  Table sources_;
  Table users_;
};

// The throttle of the gate and of /Signin/.
SignInThrottle& Throttle();

}  // namespace veltrane::auth
