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
// it. The checks go round the sources that ask, in turn, and a source with
// no failure on record goes before every source that failed: a source
// refused for want of the name's turn takes a place in the name's line (a
// source that failed a check of the name takes one at the back of the
// failed sources' line at once, and one that failed anywhere within
// kMemory waits in that line as well), and a check goes to a source only
// while fewer sources still wait before it than checks are left this
// period. A place is kept for two periods after the source last asked (it
// is told when to come back), so a source that never failed is checked
// within a period or two however many sources keep guessing, and addresses
// that guess once and go keep only each other waiting.
//
// The right password from a source that signed in as the user within
// kTrust, or from one of the host's own addresses (loopback and the
// addresses of its interfaces), is checked and answered at once, however
// hard that user name is being guessed elsewhere. Who signed in from where
// is kept (Keep) in a file of its own, so that it outlives a restart: the
// source, the user name, the time and whether the directory signed it in,
// never anything of the password. A user name keeps at most
// kMaxSignInsPerUser sources (its least lately used goes first); when all
// kMaxEntries are taken, the entry that goes is the least lately used of
// the user name holding the most, so one account's sign-ins never push out
// another's that holds fewer. A directory sign-in pushes out only a
// directory name's, never a local account's (the directory signs in any
// spelling of a name, each a user name of its own). The file is written
// from a task of its own kSaveEvery after a source signs in as a user for
// the first time or its stamp in the file grows kSaveAfter old (never on a
// request's thread), and at a stop (Flush).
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
#include <thread>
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
  // How long after a change the file is written (and so, how often at most).
  static constexpr std::chrono::seconds kSaveEvery{5};
  // Checks of one user name a period from sources it has not signed in from.
  static constexpr int kUserChecks = 3;
  // The longest an attempt waits for the check of another of its source.
  static constexpr std::chrono::milliseconds kCheckWait{500};
  // Attempts waiting for their source's turn at once, in all (each holds a
  // handler thread while it waits).
  static constexpr int kMaxSleepers = 16;
  static constexpr size_t kMaxEntries = 4096;  // sources, and sign-ins kept
  // Sign-ins kept of one user name (its sources).
  static constexpr size_t kMaxSignInsPerUser = 256;
  // The longest source ("<IPv6 /64 prefix>/64") and user name a kept
  // sign-in may have (a local account's name has at most 64 bytes, a
  // directory name such as an e-mail address at most 254).
  static constexpr size_t kMaxSourceBytes = 48;
  static constexpr size_t kMaxUserBytes = 256;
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
  // Writes what changed since the file was last written.
  ~SignInThrottle();
  SignInThrottle(const SignInThrottle&) = delete;
  SignInThrottle& operator=(const SignInThrottle&) = delete;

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
    // Whether the source passed the user name's turns: it signed in as the
    // user within the trust, or it is one of the host's own addresses.
    bool Trusted() const { return trusted_; }
    // The check failed: recorded; returns how long its refusal waits.
    std::chrono::milliseconds Failed();
    // The credentials were right (`directory`: the directory signed the
    // user in, not a local account): the source has signed in as the user,
    // and the check is over (Done).
    void Succeeded(bool directory = false);
    // The check is over: the next attempt of the source may go while this
    // request is served (a handler must not hold its source's turn).
    void Done();

   private:
    SignInThrottle& t_;
    std::string source_, user_;
    std::chrono::milliseconds wait_{};
    bool checking_ = false;
    bool trusted_ = false;
    bool userCounted_ = false;  // took one of the user name's checks
    Clock::time_point userWindow_{};
  };

  // Keeps who signed in from where in the file at `path` (made 0600,
  // replaced whole): reads what it holds now and writes it again from a
  // task of its own `every` after sources sign in. Only a regular file of
  // at most what kMaxEntries sign-ins take is read; one that is not, or
  // does not decode, is logged and left to be replaced. Sign-ins older than
  // the trust, of a source or user name longer than any can be, or past a
  // user name's bound, are dropped; a time in the future counts as now.
  void Keep(std::string path, std::chrono::milliseconds every = kSaveEvery);
  // Writes the file now when the sign-ins changed since it was last
  // written (at a stop).
  void Flush();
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
  using Line = std::map<uint64_t, Waiter>;  // by place
  struct Place {
    uint64_t ticket;
    bool failed;  // in the line of the sources that failed
  };
  struct UserEntry {
    std::string name;
    Clock::time_point window{};  // the period the checks count in began then
    int checks = 0;
    uint64_t tickets = 0;  // places handed out
    Line clean, failed;    // the sources with no failure on record go first
    Clock::time_point placed{};  // the latest time a place was taken or kept
    std::unordered_map<std::string, Place> places;  // source -> place
  };
  // The sign-ins of one user name (their keys in signedIn_), least lately
  // used first.
  using Order = std::list<const std::string*>;
  struct SignedIn {
    Clock::time_point last;   // the last sign-in
    Clock::time_point saved;  // the stamp in the file
    bool directory = false;   // the directory signed the user in
    Order::iterator at;       // in the user name's order
  };
  using SignIns = std::unordered_map<std::string, SignedIn>;  // source + '\n' + user
  using Table = std::unordered_map<std::string, Entry>;
  using UserList = std::list<UserEntry>;  // least lately asked first

  Entry& Get(Table& t, const std::string& key, Clock::time_point now);
  // The user name's entry, now the most lately asked; null when the table
  // is full and the source failed lately.
  UserEntry* GetUser(const std::string& user, bool failedLately, Clock::time_point now);
  void DropUser(UserList::iterator it);
  // Whether `source` may take one of the name's checks now (fewer sources
  // before it in the lines still wait than checks are left); drops the
  // places that were not asked for in time on the way.
  bool ItsTurn(UserEntry& u, const std::string& source, bool failed, Clock::time_point now);
  // The sources still waiting in `line` before `source` (all of them when it
  // has no place there), counted up to `most`.
  int Before(UserEntry& u, Line& line, const std::string* source, int most, Clock::time_point now);
  void TakePlace(UserEntry& u, const std::string& source, bool failed, Clock::time_point now);
  void LeaveLine(UserEntry& u, const std::string& source);
  bool Trusted(const std::string& source, const std::string& user, Clock::time_point now);
  // Records the sign-in; true when the file should be written.
  bool Trust(const std::string& source, const std::string& user, bool directory, Clock::time_point now);
  // Adds a sign-in not kept yet (`key` of `user`) as the least (`oldest`)
  // or the most lately used of its user name.
  void AddSignIn(std::string key, const std::string& user, bool directory, Clock::time_point last,
                 Clock::time_point saved, bool oldest);
  void DropSignIn(SignIns::iterator it);
  // Makes room for one more sign-in in the full table (directory: for a
  // directory sign-in); false when nothing may go for it.
  bool MakeRoom(bool directory, Clock::time_point now);
  std::unordered_map<std::string, Order>& OrdersOf(bool directory) { return directory ? directoryUsers_ : localUsers_; }
  bool HostAddress(std::string_view ip);
  void Save();
  // The writing task: the file kSaveEvery after a change, until stopped.
  void Write(std::chrono::milliseconds every);
  void Changed();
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
  SignIns signedIn_;
  // Each user name's sign-ins, of local accounts and of the directory.
  std::unordered_map<std::string, Order> localUsers_, directoryUsers_;
  std::string path_;  // the file of the sign-ins; "" = none
  bool unsaved_ = false;

  std::mutex saveMu_;  // one write of the file at a time, outside mu_

  std::mutex writerMu_;
  std::condition_variable writerCv_;
  bool changed_ = false, stop_ = false;
  std::thread writer_;

  std::mutex hostMu_;
  std::function<std::vector<std::string>()> hostAddresses_;
  std::shared_ptr<const std::unordered_set<std::string>> hosts_;
  Clock::time_point hostsRead_{};
};

// The throttle of the gate and of /Signin/.
SignInThrottle& Throttle();

}  // namespace veltrane::auth
