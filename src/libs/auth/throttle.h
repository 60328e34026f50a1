// Failed sign-ins slow guessing down, per source and per user name, across
// connections, without holding a handler thread for the delay.
//
// A source is an IPv4 address or the /64 prefix of an IPv6 address (a host
// is handed a whole /64), as for the bound of connections per source.
//
// The credentials of one source are checked one attempt at a time (an
// attempt that finds another of its source being checked waits for it:
// microseconds, as long as a local check takes; at most kMaxSleepers
// attempts wait at once, the others are refused at once). A failed check
// closes the source for kPeriod, and its refusal is sent only then.
//
// A user name is checked at most kUserChecks times a period from all the
// sources that have not signed in as that user before (a check whose
// credentials were right gives its turn back), however many sources guess
// it. The right password from a source that signed in as the user within
// kTrust is checked and answered at once, however hard that user name is
// being guessed elsewhere.
//
// An attempt that finds its source closed or its user name's checks used
// up is refused without a check (429), sent when it opens again.
//
//   SignInThrottle::Attempt a(Throttle(), r.remoteIP, user);
//   if (a.Wait().count()) { refuse without a check; w.DelaySend(a.Wait()); return; }
//   ... check ...
//   if (failed) { refuse; w.DelaySend(a.Failed()); }
//   else a.Succeeded();  // before serving; the destructor ends the check otherwise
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
  // How long a successful sign-in lets its source past the user name's turns.
  static constexpr std::chrono::hours kTrust{24};
  // Checks of one user name a period from sources it has not signed in from.
  static constexpr int kUserChecks = 3;
  // The longest an attempt waits for the check of another of its source.
  static constexpr std::chrono::milliseconds kCheckWait{500};
  // Attempts waiting for their source's turn at once, in all (each holds a
  // handler thread while it waits).
  static constexpr int kMaxSleepers = 16;
  static constexpr size_t kMaxEntries = 4096;  // per table (sources, user names, sign-ins)

  explicit SignInThrottle(std::chrono::milliseconds period = kPeriod, std::chrono::milliseconds memory = kMemory,
                          std::chrono::milliseconds trust = kTrust)
      : period_(period), memory_(memory), trust_(trust) {}

  // The source an address counts for: an IPv4 address as it is, an IPv6
  // one as its /64 prefix ("2001:db8:1:2::/64").
  static std::string SourceOf(std::string_view ip);

  // One check of the credentials of `user` (may be empty) from `source`
  // (the address without the port).
  class Attempt {
   public:
    Attempt(SignInThrottle& t, std::string_view source, std::string user);
    // Ends the check (a failure has been recorded by Failed).
    ~Attempt();
    Attempt(const Attempt&) = delete;
    Attempt& operator=(const Attempt&) = delete;
    // Zero: check now. Otherwise the attempt is refused without a check
    // and its refusal waits this long.
    std::chrono::milliseconds Wait() const { return wait_; }
    // The check failed: recorded; returns how long its refusal waits.
    std::chrono::milliseconds Failed();
    // The credentials were right: the source has signed in as the user, and
    // the check is over (Done).
    void Succeeded();
    // The check is over: the next attempt of the source may go while this
    // request is served (a handler must not hold its source's turn).
    void Done();

   private:
    SignInThrottle& t_;
    std::string source_, user_;
    std::chrono::milliseconds wait_{};
    bool checking_ = false;
    bool userCounted_ = false;  // took one of the user name's checks
    Clock::time_point userWindow_{};
  };

  void Reset();

 private:
  struct Entry {
    Clock::time_point open{};         // closed until then after a failure
    Clock::time_point lastFailure{};  // time_point{} = none
    bool checking = false;
  };
  struct UserEntry {
    Clock::time_point window{};  // the period the checks count in began then
    int checks = 0;
  };
  using Table = std::unordered_map<std::string, Entry>;
  Entry& Get(Table& t, const std::string& key, Clock::time_point now);
  // The user name's entry; null when the table is full of user names being
  // checked this period (the attempt waits for the next one).
  UserEntry* GetUser(const std::string& user, Clock::time_point now);
  bool Trusted(const std::string& source, const std::string& user, Clock::time_point now);
  void Trust(const std::string& source, const std::string& user, Clock::time_point now);
  bool Recent(const Entry& e, Clock::time_point now) const {
    return e.lastFailure != Clock::time_point{} && now - e.lastFailure < memory_;
  }

  const std::chrono::milliseconds period_, memory_, trust_;

  std::mutex mu_;
  std::condition_variable done_;
  int waiting_ = 0;  // attempts asleep on done_
  Table sources_;
  std::unordered_map<std::string, UserEntry> users_;
  std::unordered_map<std::string, Clock::time_point> signedIn_;  // source + '\n' + user -> last sign-in
};

// The throttle of the gate and of /Signin/.
SignInThrottle& Throttle();

}  // namespace veltrane::auth
