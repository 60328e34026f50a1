// Failed sign-ins slow guessing down, per source and per user name, across
// connections, without holding a handler thread for the delay.
//
// A source is an IPv4 address or the /64 prefix of an IPv6 address (a host
// is handed a whole /64), as for the bound of connections per source; an
// IPv6 address that carries an IPv4 one (http::CarriedIPv4: mapped, 6to4,
// a translator's) is that IPv4 source, and of its /24 network.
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
// it. The checks go round the networks that ask (an IPv4 /24, an IPv6
// /48), one check per network in turn, and a network's own sources take
// its turns in the order they came: a source refused for want of the
// name's turn takes a place at the back of its network's sources, and its
// network, when it has none yet, a place at the back of a line of the
// name's. A network with no failure on record goes before every network
// with one: a network with a source that failed a check of the name takes
// a place at the back of the failed networks' line at once, and one with a
// failure anywhere within kMemory waits in that line as well. A check goes
// to a source only while fewer sources still wait before it in this round
// (every network ahead of its own giving one, its own network's earlier
// sources one each, and so on) than checks are left this period; a network
// whose source was checked goes to the back of its line. A place is kept
// for two periods after the source last asked (it is told when to come
// back), and a network keeps its place while one of its sources does; so
// a source in a network that never failed, and one in a network that
// failed, among networks that failed too, is checked within a period or
// two however many addresses of a few other networks keep guessing, and
// addresses that guess once and go keep only each other waiting. A crowd
// spread over many networks, each with a place before it, can still delay
// a new source (the sources below pass the turns whatever the crowd).
//
// A user name's checks are counted by the form the directory compares
// (NameOf: letters in lower case, without spaces around it or the
// directory's own domain), so every spelling of one name shares its
// checks; a local account is still
// matched as it is spelt. A user name longer than any account's or
// directory user's can be (kMaxUserBytes), or holding a control character,
// takes no place in any table: the attempt is its source's alone, and
// Hopeless tells the caller to refuse it as a failed check without
// checking it.
//
// The right password from a source that signed in as the user within
// kTrust, or from one of the host's own addresses (loopback and the
// addresses of its interfaces), is checked and answered at once, however
// hard that user name is being guessed elsewhere. A local account's
// sign-in is kept under the name as it is spelt, a directory sign-in under
// the name's counted form and apart from it: a directory sign-in lets its
// source past the turns of a name that is no local account's only (a
// directory user called as a local account stands for nothing local), and
// never replaces or changes a local account's sign-in. Who signed in from
// where is kept (Keep) in a file of its own, so that it outlives a
// restart: the source, the user name, the time and whether the directory
// signed it in, never anything of the password. A user name keeps at most
// kMaxSignInsPerUser sources (its least lately used goes first); when all
// kMaxEntries are taken, the entry that goes is the least lately used of
// the user name holding the most, so one account's sign-ins never push out
// another's that holds fewer. A directory sign-in pushes out only a
// directory name's, never a local account's. The file is written
// from a task of its own kSaveEvery after a source signs in as a user for
// the first time or its stamp in the file grows kSaveAfter old (never on a
// request's thread), and at a stop (Flush).
//
// The user names being checked are bounded by kMaxUserNames (each at most
// kMaxUserBytes long, so their names take 4 MiB at most): once full, a
// source that failed lately is refused a name the table does not hold, and
// any other source pushes out the name asked for least lately. The tables
// of sources and networks keep kMaxEntries each; once full, the idle entry
// whose failure is longest ago goes; once the kept sign-ins are full, the
// sign-ins past the trust go, then the least lately used of the user name
// holding the most: each found without walking the table.
//
// An attempt that finds its source closed or its user name's checks used
// up is refused without a check (429), sent when it opens again.
//
//   SignInThrottle::Attempt a(Throttle(), r.remoteIP, user);
//   if (a.Wait().count()) { refuse without a check; w.DelaySend(a.Wait()); return; }
//   if (a.Hopeless()) { refuse; w.DelaySend(a.Failed()); return; }  // no check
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
#include <set>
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
  static constexpr size_t kMaxEntries = 4096;  // sources, networks, and sign-ins kept
  // Sign-ins kept of one user name (its sources).
  static constexpr size_t kMaxSignInsPerUser = 256;
  // The longest source ("<IPv6 /64 prefix>/64") and user name a kept
  // sign-in may have (a local account's name has at most 64 bytes, a
  // directory name such as an e-mail address at most 254).
  static constexpr size_t kMaxSourceBytes = 48;
  static constexpr size_t kMaxUserBytes = 256;
  // User names being checked (each some hundred bytes with its line; their
  // names, of at most kMaxUserBytes, take 4 MiB at most).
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

  // The source an address counts for: an IPv4 address as it is, also one
  // an IPv6 address carries ("2002:c000:201::1" is "192.0.2.1"), any other
  // IPv6 one as its /64 prefix ("2001:db8:1:2::/64").
  static std::string SourceOf(std::string_view ip);
  // The network an address counts for among a user name's turns and the
  // directory's: an IPv4 /24 ("192.0.2.0/24"; also of an IPv4 address an
  // IPv6 one carries), an IPv6 /48 ("2001:db8:1::/48").
  static std::string NetworkOf(std::string_view ip);
  // The form the checks of `user` are counted by: the name as the
  // directory compares it, ASCII letters in lower case, and without
  // "@<domain>" when the name is an e-mail address of the directory's own
  // `domain` (lower case; "" for none), which the directory adds to a plain
  // name ("Alice", "alice" and "ALICE@<domain>" are one name).
  static std::string NameOf(std::string_view user, std::string_view domain);
  // Whether `user` holds a control character (C0, DEL or C1), which no
  // account's or directory user's name has.
  static bool HasControl(std::string_view user);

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
    // local account within the trust, as the directory's user of a name no
    // local account has, or it is one of the host's own addresses.
    bool Trusted() const { return trusted_; }
    // The user name is longer than any account's or directory user's can
    // be, or holds a control character: the credentials cannot be right.
    // The caller refuses them as a failed check (Failed) without checking
    // them (Wait is zero), and asks no directory.
    bool Hopeless() const { return hopeless_; }
    // The user name's counted form (NameOf); "" without a user name.
    const std::string& Name() const { return name_; }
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
    std::string source_, network_, user_, name_;
    std::chrono::milliseconds wait_{};
    bool checking_ = false;
    bool trusted_ = false;
    bool hopeless_ = false;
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
  // The directory's domain as its bind names carry it, in lower case ("":
  // no directory), asked at each attempt with a user name (NameOf). Not
  // set: none. Set before attempts are made.
  void SetDirectoryDomain(std::function<std::string()> f) { domain_ = std::move(f); }
  // Whether a user name, as spelt, is a local account's. Not set: none is.
  // Set before attempts are made.
  void SetLocalAccounts(std::function<bool(std::string_view)> f) { localAccounts_ = std::move(f); }

  // Forgets everything but the host's addresses (the file is no longer written).
  void Reset();

 private:
  // Kept in the order of the failures (see Failures).
  using FailureOrder = std::list<const std::string*>;
  // A source or a network with something against it.
  struct Entry {
    Clock::time_point open{};         // closed until then after a failure
    Clock::time_point lastFailure{};  // time_point{} = none
    bool checking = false;
    FailureOrder::iterator byFailure;  // when it failed
  };
  using Table = std::unordered_map<std::string, Entry>;
  // The sources (or networks) being checked, closed or failed within the
  // memory, at most kMaxEntries; those that failed in the order of their
  // last failure, so that the failure longest ago is at hand.
  struct Failures {
    Table table;
    FailureOrder order;  // the key of each entry that failed, longest ago first
  };
  Entry* Find(Failures& f, const std::string& key);
  // The entry of `key`, made when there is none: when the table is full,
  // the failures past the memory go, then the idle one longest ago.
  Entry& Get(Failures& f, const std::string& key, Clock::time_point now);
  // Records a failure of `key` now; its entry.
  Entry& Fail(Failures& f, const std::string& key, Clock::time_point now);
  void Erase(Failures& f, Table::iterator it);

  // A source's place among its network's.
  struct Waiter {
    std::string source;
    Clock::time_point asked;  // last time it asked for the name
  };
  // A network with sources waiting for a user name's checks.
  struct Net {
    uint64_t ticket = 0;  // its place in its line
    bool failed = false;  // in the line of the networks that failed
    std::map<uint64_t, Waiter> sources;  // by place: in the order they came
  };
  using Line = std::map<uint64_t, const std::string*>;  // by place: the network (a key of UserEntry::nets)
  struct Place {
    const std::string* network;  // a key of UserEntry::nets
    uint64_t ticket;             // in the network's sources
  };
  struct UserEntry {
    std::string name;
    Clock::time_point window{};  // the period the checks count in began then
    int checks = 0;
    uint64_t tickets = 0;  // places handed out
    Line clean, failed;    // the networks with no failure on record go first
    std::unordered_map<std::string, Net> nets;
    Clock::time_point placed{};  // the latest time a place was taken or kept
    std::unordered_map<std::string, Place> places;  // source -> place
  };
  using UserList = std::list<UserEntry>;  // least lately asked first

  // The user name's entry, now the most lately asked; null when the table
  // is full and the source failed lately.
  UserEntry* GetUser(const std::string& user, bool failedLately, Clock::time_point now);
  void DropUser(UserList::iterator it);
  // Whether `source` of `network` may take one of the name's checks now
  // (fewer sources wait before it this round than checks are left); drops
  // the places that were not asked for in time on the way.
  bool ItsTurn(UserEntry& u, const std::string& source, const std::string& network, bool failed,
               Clock::time_point now);
  // The sources waiting before `source` of `network` this round, counted up
  // to `most`.
  int Before(UserEntry& u, const std::string& source, const std::string& network, bool failed, int most,
             Clock::time_point now);
  // The sources of `n` still waiting before `stop` (all of them when it is
  // null or has no place there), counted up to `most`.
  int Waiting(UserEntry& u, Net& n, const std::string* stop, int most, Clock::time_point now);
  void ToFailedLine(UserEntry& u, Net& n);
  void DropNet(UserEntry& u, const std::string& network);
  void TakePlace(UserEntry& u, const std::string& source, const std::string& network, bool failed,
                 Clock::time_point now);
  // The source was checked: it leaves its place, and its network goes to
  // the back of its line (or leaves it, when none of it waits).
  void LeaveLine(UserEntry& u, const std::string& source, const std::string& network);

  // Sign-ins (their keys in signedIn_), least lately used first.
  using Order = std::list<const std::string*>;
  struct SignedIn {
    Clock::time_point last;   // the last sign-in
    Clock::time_point saved;  // the stamp in the file
    bool directory = false;   // the directory signed the user in
    Order::iterator at;       // in the user name's order
    Order::iterator all;      // in every sign-in's order
  };
  // By SignInKey: its kind, source and user name.
  using SignIns = std::unordered_map<std::string, SignedIn>;
  struct UserSignIns;
  // A user name's place among those that keep sign-ins: the most first,
  // then the one whose least lately used is oldest.
  struct Rank {
    size_t count;
    Clock::time_point oldest;
    const UserSignIns* of;
    bool operator<(const Rank& o) const;
    bool Before(const Rank& o) const { return count != o.count ? count > o.count : oldest < o.oldest; }
  };
  using Ranks = std::set<Rank>;
  struct UserSignIns {
    Order order;
    Ranks::iterator rank;
  };
  struct SignInUsers {
    std::unordered_map<std::string, UserSignIns> users;
    Ranks ranks;
  };
  // The key of a kept sign-in: "D" (the directory's) or "L", the source,
  // "\n", the user name (a local account's as spelt, a directory user's
  // counted form).
  static std::string SignInKey(bool directory, std::string_view source, std::string_view user);
  static std::string_view KeySource(std::string_view key) { return key.substr(1, key.find('\n') - 1); }
  static std::string_view KeyUser(std::string_view key) { return key.substr(key.find('\n') + 1); }
  bool Trusted(const std::string& key, Clock::time_point now);
  // Records the sign-in; true when the file should be written.
  bool Trust(const std::string& source, const std::string& user, bool directory, Clock::time_point now);
  // Adds a sign-in not kept yet (`key` of `user`) as the least (`oldest`)
  // or the most lately used of its user name and of all.
  void AddSignIn(std::string key, const std::string& user, bool directory, Clock::time_point last,
                 Clock::time_point saved, bool oldest);
  void DropSignIn(SignIns::iterator it);
  // Places the user name's entry among the ranks again after its order changed.
  void ReRank(SignInUsers& users, UserSignIns& u, bool fresh);
  // Makes room for one more sign-in in the full table (directory: for a
  // directory sign-in); false when nothing may go for it.
  bool MakeRoom(bool directory, Clock::time_point now);
  SignInUsers& UsersOf(bool directory) { return directory ? directoryUsers_ : localUsers_; }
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
  Failures sources_, networks_;
  UserList users_;
  std::unordered_map<std::string_view, UserList::iterator> userIndex_;  // keys view UserEntry::name
  size_t placesHeld_ = 0;                                               // in all the lines
  SignIns signedIn_;
  Order allSignIns_;  // every sign-in, least lately used first
  // Each user name's sign-ins, of local accounts and of the directory.
  SignInUsers localUsers_, directoryUsers_;
  std::string path_;  // the file of the sign-ins; "" = none
  bool unsaved_ = false;

  std::mutex saveMu_;  // one write of the file at a time, outside mu_

  std::mutex writerMu_;
  std::condition_variable writerCv_;
  bool changed_ = false, stop_ = false;
  std::thread writer_;

  std::function<std::string()> domain_;
  std::function<bool(std::string_view)> localAccounts_;

  std::mutex hostMu_;
  std::function<std::vector<std::string>()> hostAddresses_;
  std::shared_ptr<const std::unordered_set<std::string>> hosts_;
  Clock::time_point hostsRead_{};
};

// The throttle of the gate and of /Signin/.
SignInThrottle& Throttle();

}  // namespace veltrane::auth
