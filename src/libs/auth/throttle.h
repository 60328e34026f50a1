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
// it. The checks go round the sources that ask, in turn: a source refused
// for want of the name's turn takes a place in the name's line, and a check
// goes to a source only while fewer sources that came before it still wait
// than checks are left this period. A place is kept for two periods after
// the source last asked (it is told when to come back), so a source that
// asks for the first time is checked within a period or two while a few
// others guess, and addresses that guess once and go keep only each other
// waiting.
//
// The right password from a source that signed in as the user within
// kTrust, or from one of the host's own addresses (loopback and the
// addresses of its interfaces), is checked and answered at once, however
// hard that user name is being guessed elsewhere. Who signed in from where
// is kept (Keep) in a file of its own, so that it outlives a restart: the
// source, the user name and the time, never anything of the password. It
// is written when a source signs in as a user for the first time or its
// stamp in the file is kSaveAfter old, not on every sign-in.
//
// The user names being checked are bounded by kMaxUserNames: once full, a
// source that failed lately is refused a name the table does not hold, and
// any other source pushes out the name asked for least lately.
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
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace veltrane::auth {

class SignInThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kPeriod{2000};
  static constexpr std::chrono::minutes kMemory{5};
  // How long a successful sign-in lets its source past the user name's turns.
  static constexpr std::chrono::hours kTrust{24};
  // A sign-in already in the file is written again once its stamp there is this old.
  static constexpr std::chrono::hours kSaveAfter{1};
  // Checks of one user name a period from sources it has not signed in from.
  static constexpr int kUserChecks = 3;
  // The longest an attempt waits for the check of another of its source.
  static constexpr std::chrono::milliseconds kCheckWait{500};
  // Attempts waiting for their source's turn at once, in all (each holds a
  // handler thread while it waits).
  static constexpr int kMaxSleepers = 16;
  static constexpr size_t kMaxEntries = 4096;  // sources, and sign-ins kept
  // User names being checked (each some hundred bytes with its line).
  static constexpr size_t kMaxUserNames = 16384;
  // Places in the lines of all user names together (some hundred bytes each).
  static constexpr size_t kMaxWaiting = 65536;
  // How often the host's own addresses are read again.
  static constexpr std::chrono::seconds kHostRefresh{60};

  // The time the throttle goes by: the steady clock, or one a test moves.
  class Time {
   public:
    virtual ~Time() = default;
    virtual Clock::time_point Now() = 0;
    // Sleeps on `cv` (`lock` held) until it is notified (no_timeout, which
    // may also be a spurious wake-up) or `until` has come on this time.
    virtual std::cv_status SleepUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                                      Clock::time_point until) = 0;
  };
  // Clock::now, and the condition variable's own wait.
  static Time& SteadyTime();

  // `time` must outlive the throttle.
  explicit SignInThrottle(std::chrono::milliseconds period = kPeriod, std::chrono::milliseconds memory = kMemory,
                          std::chrono::milliseconds trust = kTrust, Time& time = SteadyTime())
      : period_(period), memory_(memory), trust_(trust), time_(time) {}

  // The source an address counts for: an IPv4 address as it is, an IPv6
  // one as its /64 prefix ("2001:db8:1:2::/64").
  static std::string SourceOf(std::string_view ip);

  // One check of the credentials of `user` (may be empty) from `address`
  // (the client's address without the port).
  class Attempt {
   public:
    Attempt(SignInThrottle& t, std::string_view address, std::string user);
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

  // Keeps who signed in from where in the file at `path` (made 0600,
  // replaced whole): reads what it holds now (sign-ins older than the trust
  // dropped; a file that cannot be read is logged and left to be replaced)
  // and writes it again as sources sign in.
  void Keep(std::string path);
  // The host's own addresses besides 127.0.0.1 and ::1 (read again every
  // kHostRefresh). Not set: those two only.
  void SetHostAddresses(std::function<std::vector<std::string>()> f);

  // Forgets everything but the host's addresses (the file is no longer written).
  void Reset();

 private:
  struct Entry {
    Clock::time_point open{};         // closed until then after a failure
    Clock::time_point lastFailure{};  // time_point{} = none
    bool checking = false;
  };
  // A source's place in a user name's line.
  struct Waiter {
    std::string source;
    Clock::time_point asked;  // last time it asked for the name
  };
  struct UserEntry {
    std::string name;
    Clock::time_point window{};  // the period the checks count in began then
    int checks = 0;
    uint64_t tickets = 0;                       // places handed out
    std::map<uint64_t, Waiter> line;            // by place
    std::unordered_map<std::string, uint64_t> places;  // source -> place
  };
  struct SignedIn {
    Clock::time_point last;   // the last sign-in
    Clock::time_point saved;  // the stamp in the file
  };
  using Table = std::unordered_map<std::string, Entry>;
  using UserList = std::list<UserEntry>;  // least lately asked first

  Entry& Get(Table& t, const std::string& key, Clock::time_point now);
  // The user name's entry, now the most lately asked; null when the table
  // is full and the source failed lately.
  UserEntry* GetUser(const std::string& user, bool failedLately, Clock::time_point now);
  void DropUser(UserList::iterator it);
  // Whether `source` may take one of the name's checks now (fewer sources
  // before it in the line still wait than checks are left); drops the
  // places that were not asked for in time on the way.
  bool ItsTurn(UserEntry& u, const std::string& source, Clock::time_point now);
  void TakePlace(UserEntry& u, const std::string& source, Clock::time_point now);
  void LeaveLine(UserEntry& u, const std::string& source);
  bool Trusted(const std::string& source, const std::string& user, Clock::time_point now);
  // Records the sign-in; true when the file should be written.
  bool Trust(const std::string& source, const std::string& user, Clock::time_point now);
  bool HostAddress(std::string_view ip);
  void Save();
  bool Recent(const Entry& e, Clock::time_point now) const {
    return e.lastFailure != Clock::time_point{} && now - e.lastFailure < memory_;
  }

  const std::chrono::milliseconds period_, memory_, trust_;
  Time& time_;

  std::mutex mu_;
  std::condition_variable done_;
  int waiting_ = 0;  // attempts asleep on done_
  Table sources_;
  UserList users_;
  std::unordered_map<std::string_view, UserList::iterator> userIndex_;  // keys view UserEntry::name
  size_t placesHeld_ = 0;                                               // in all the lines
  std::unordered_map<std::string, SignedIn> signedIn_;  // source + '\n' + user
  std::string path_;                                     // the file of the sign-ins; "" = none
  bool unsaved_ = false;

  std::mutex saveMu_;  // one write of the file at a time, outside mu_

  std::mutex hostMu_;
  std::function<std::vector<std::string>()> hostAddresses_;
  std::shared_ptr<const std::unordered_set<std::string>> hosts_;
  Clock::time_point hostsRead_{};
};

// The throttle of the gate and of /Signin/.
SignInThrottle& Throttle();

}  // namespace veltrane::auth
