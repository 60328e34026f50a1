#include "libs/auth/throttle.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <climits>
#include <filesystem>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "libs/logx/log.h"
#include "support/tempdir.h"

namespace veltrane::auth {
namespace {

using namespace std::chrono_literals;
using Clock = SignInThrottle::Clock;

constexpr auto kPeriod = 200ms;

// Time that moves only when the test moves it, so that no verdict depends
// on how fast the machine runs. An attempt asleep for the check of another
// of its source wakes when the throttle notifies it or the time is moved.
class TestTime final : public SignInThrottle::Time {
 public:
  Clock::time_point Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }

  std::cv_status SleepUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                            Clock::time_point until) override {
    const std::pair key(&cv, lock.mutex());
    {
      std::lock_guard l(mu_);
      if (now_ >= until) return std::cv_status::timeout;
      ++asleep_[key];
    }
    // Advance takes the throttle's lock before it notifies: no wake-up is
    // lost between the look at the time above and this wait.
    cv.wait(lock);
    std::lock_guard l(mu_);
    if (--asleep_[key] == 0) asleep_.erase(key);
    return now_ >= until ? std::cv_status::timeout : std::cv_status::no_timeout;
  }

  void Advance(Clock::duration d) {
    std::map<std::pair<std::condition_variable*, std::mutex*>, int> asleep;
    {
      std::lock_guard lock(mu_);
      now_ += d;
      asleep = asleep_;
    }
    moved_.notify_all();
    for (const auto& [key, n] : asleep) {
      std::lock_guard lock(*key.second);
      key.first->notify_all();
    }
  }

  // Blocks until the time is no longer `seen`.
  void WaitPast(Clock::time_point seen) {
    std::unique_lock lock(mu_);
    moved_.wait(lock, [&] { return now_ != seen; });
  }

  // Attempts asleep in SleepUntil now.
  int Asleep() {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& [key, count] : asleep_) n += count;
    return n;
  }

 private:
  std::mutex mu_;
  std::condition_variable moved_;
  Clock::time_point now_ = Clock::now();
  std::map<std::pair<std::condition_variable*, std::mutex*>, int> asleep_;
};

// Waits (boundedly) for a condition another thread brings about.
template <typename F>
bool Eventually(F done) {
  for (int i = 0; i < 30000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

// One attempt after another, each checked or refused as the rules say:
// a failure closes its source (an IPv6 source is its /64), a user name is
// checked a few times a period from all the sources it has not signed in
// from, right credentials give their check back, and a source that signed
// in as the user is checked at once however hard the name is guessed.
TEST(SignInThrottle, SourcesAndUserNamesTable) {
  TestTime time;
  SignInThrottle t(1s, 10s, SignInThrottle::kTrust, time);
  enum End { kFail, kRight, kNone };
  const std::string longest(SignInThrottle::kMaxUserBytes, 'n'), longer(SignInThrottle::kMaxUserBytes + 1, 'n');
  struct Step {
    const char* source;
    std::string user;
    bool checked;
    End end;
    const char* why;
  } steps[] = {
      {"10.0.0.1", "admin", true, kRight, "the owner signs in"},
      {"10.0.1.1", "admin", true, kFail, "a guess from a clean source"},
      {"10.0.5.5", "admin", true, kFail, "another, of another network"},
      {"10.0.1.3", "admin", false, kNone, "a new source waits behind its network's that failed"},
      {"10.0.6.6", "admin", true, kFail, "the last check of the name this period"},
      {"10.0.4.4", "admin", false, kNone, "a clean source finds the name's checks used up"},
      {"10.0.0.9", "admin", false, kNone, "so does the owner from an address it never signed in from"},
      {"10.0.0.1", "admin", true, kRight, "the owner's address is checked at once"},
      {"10.0.0.1", "admin", true, kRight, "again"},
      {"10.0.4.4", "bob", true, kFail, "another name is checked"},
      {"10.0.1.1", "bob", false, kNone, "a source that failed is closed, whatever the name"},
      {"10.0.1.1", "", false, kNone, "also without one"},
      {"10.0.2.1", "dave", true, kRight, "right credentials give their check back"},
      {"10.0.2.2", "dave", true, kRight, ""},
      {"10.0.2.3", "dave", true, kRight, ""},
      {"10.0.2.4", "dave", true, kRight, ""},
      {"2001:db8:1:2::7", "carol", true, kFail, "an IPv6 guess"},
      {"2001:db8:1:2:ffff::9", "erin", false, kNone, "another address of the same /64 is the same source"},
      {"2001:db8:1:3::7", "erin", true, kRight, "another /64 is another source"},
      {"10.0.3.1", "", true, kFail, "no user name: the source alone counts"},
      {"10.0.3.2", "", true, kFail, ""},
      {"10.0.3.3", "", true, kFail, ""},
      {"10.0.3.4", "", true, kFail, ""},
      {"10.0.7.1", longest, true, kFail, "a name as long as any account's or directory user's is checked"},
      {"10.0.8.1", longer, true, kFail, "a longer one is hopeless: no name's check, its source's failure"},
      {"10.0.8.1", "admin", false, kNone, "its source is closed"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.source) + " " + s.user.substr(0, 16) + ": " + s.why);
    SignInThrottle::Attempt a(t, s.source, s.user);
    EXPECT_EQ(a.Wait().count() == 0, s.checked);
    EXPECT_EQ(a.Hopeless(), s.user.size() > SignInThrottle::kMaxUserBytes);
    if (!s.checked) {
      EXPECT_LE(a.Wait(), 1s);
      continue;
    }
    if (s.end == kFail) { EXPECT_EQ(a.Failed(), 1s); }
    if (s.end == kRight) a.Succeeded();
  }
  // Until the period ends the name's checks stay used up; then it is
  // checked again, first from the sources that never failed.
  time.Advance(1s - 1ms);
  EXPECT_EQ(SignInThrottle::Attempt(t, "10.0.1.5", "admin").Wait(), 1ms);
  time.Advance(1ms);
  EXPECT_GT(SignInThrottle::Attempt(t, "10.0.4.4", "admin").Wait().count(), 0) << "it failed as bob";
  SignInThrottle::Attempt later(t, "10.0.0.9", "admin");
  EXPECT_EQ(later.Wait().count(), 0);
}

TEST(SignInThrottle, SourceOf) {
  const std::pair<const char*, const char*> cases[] = {
      {"10.1.2.3", "10.1.2.3"},
      {"2001:db8:1:2::5", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"fe80::1%eth0", "fe80::/64"},
      {"::1", "::/64"},
      {"not:an:address", "not:an:address"},
      // An IPv4 client inside IPv6 is its IPv4 address: mapped, under 6to4
      // (any /64 of its /48), behind a translator.
      {"::ffff:192.0.2.1", "192.0.2.1"},
      {"2002:c000:201::1", "192.0.2.1"},
      {"2002:c000:201:ffff::9", "192.0.2.1"},
      {"64:ff9b::c000:201", "192.0.2.1"},
      {"64:ff9b::192.0.2.1", "192.0.2.1"},
      {"64:ff9b:1:abcd::c000:201", "192.0.2.1"},
      {"64:ff9b:2::c000:201", "64:ff9b:2::/64"},  // past the translators' prefixes
      {"2003:c000:201::1", "2003:c000:201::/64"},
  };
  for (const auto& [ip, want] : cases) EXPECT_EQ(SignInThrottle::SourceOf(ip), want) << ip;
  const std::pair<const char*, const char*> networks[] = {
      {"10.1.2.3", "10.1.2.0/24"},
      {"2001:db8:1:2::5", "2001:db8:1::/48"},
      {"fe80::1%eth0", "fe80::/48"},
      {"not.an.address", "not.an.address"},
      {"::ffff:192.0.2.1", "192.0.2.0/24"},
      {"2002:c000:2fe::1", "192.0.2.0/24"},
      {"64:ff9b::c000:201", "192.0.2.0/24"},
      {"64:ff9b:1::c000:201", "192.0.2.0/24"},
  };
  for (const auto& [ip, want] : networks) EXPECT_EQ(SignInThrottle::NetworkOf(ip), want) << ip;
}

// Guessers on threads of their own, driven by the test: each makes one
// attempt at every time the test moves the clock to, so that what happens
// in a period does not depend on how the threads are scheduled.
class Guessers {
 public:
  // `guess` runs on guesser `i`'s thread for each of its attempts. The
  // first round is at the present time.
  Guessers(TestTime& time, int n, std::function<void(int i)> guess) : time_(time), n_(n) {
    for (int i = 0; i < n; ++i)
      threads_.emplace_back([this, i, guess] {
        for (;;) {
          const Clock::time_point seen = time_.Now();
          if (stop_) return;
          guess(i);
          {
            std::lock_guard lock(mu_);
            ++tried_;
          }
          tried_cv_.notify_all();
          time_.WaitPast(seen);
        }
      });
    first_ = Round();
  }
  ~Guessers() {
    stop_ = true;
    time_.Advance(1h);  // wakes the guessers, also any asleep in an attempt
    for (auto& t : threads_) t.join();
  }
  // Every guesser tried at the first time.
  bool Started() const { return first_; }
  // Moves the time on; true once every guesser tried at the new time.
  bool Step(Clock::duration d) {
    time_.Advance(d);
    return Round();
  }

 private:
  bool Round() {
    ++rounds_;
    std::unique_lock lock(mu_);
    return tried_cv_.wait_for(lock, 30s, [&] { return tried_ == n_ * rounds_; });
  }

  TestTime& time_;
  const int n_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable tried_cv_;
  int tried_ = 0, rounds_ = 0;
  bool first_ = false;
  std::vector<std::thread> threads_;
};

// Attempts waiting for their source's turn hold a thread each: only so
// many wait at once, the others are refused at once. Those asleep give up
// once their wait is over, while the long check still goes on.
TEST(SignInThrottle, FewAttemptsWaitAtOnce) {
  TestTime time;
  SignInThrottle t(kPeriod, 10s, SignInThrottle::kTrust, time);
  SignInThrottle::Attempt slow(t, "10.0.0.6", "");  // a check that takes long (a directory sign-in)
  ASSERT_EQ(slow.Wait().count(), 0);
  std::atomic<int> gaveUp = 0;
  std::vector<std::thread> waiting;
  for (int i = 0; i < SignInThrottle::kMaxSleepers; ++i)
    waiting.emplace_back([&] { gaveUp += SignInThrottle::Attempt(t, "10.0.0.6", "").Wait() == SignInThrottle::kCheckWait; });
  const bool allAsleep = Eventually([&] { return time.Asleep() == SignInThrottle::kMaxSleepers; });
  // While they sleep (the time does not move), more attempts come.
  auto more = std::async(std::launch::async, [&] {
    SignInThrottle::Attempt other(t, "10.0.0.7", "");  // another source's turn is free: no wait
    SignInThrottle::Attempt one(t, "10.0.0.6", "");
    return std::tuple(other.Wait(), one.Wait(), time.Asleep());
  });
  const bool answered = more.wait_for(30s) == std::future_status::ready;
  time.Advance(SignInThrottle::kCheckWait);
  for (auto& w : waiting) w.join();
  ASSERT_TRUE(allAsleep);
  ASSERT_TRUE(answered) << "an attempt past the bound went to sleep";
  const auto [other, one, asleep] = more.get();
  EXPECT_EQ(other.count(), 0);
  EXPECT_EQ(one, SignInThrottle::kCheckWait);
  EXPECT_EQ(asleep, SignInThrottle::kMaxSleepers);
  EXPECT_EQ(gaveUp.load(), SignInThrottle::kMaxSleepers);
}

TEST(SignInThrottle, ParallelGuessesFromOneSourceGetOneCheckPerPeriod) {
  TestTime time;
  SignInThrottle t(kPeriod, 10s, SignInThrottle::kTrust, time);
  std::mutex mu;
  std::vector<Clock::time_point> checks;
  {
    Guessers crowd(time, 20, [&](int) {
      SignInThrottle::Attempt a(t, "10.0.0.1", "admin");
      if (a.Wait().count()) return;
      {
        std::lock_guard lock(mu);
        checks.push_back(time.Now());
      }
      std::this_thread::sleep_for(1ms);  // the check, while the others of the source try
      a.Failed();
    });
    ASSERT_TRUE(crowd.Started());
    // Three periods in quarters, every guesser trying at each.
    for (int i = 0; i < 12; ++i) ASSERT_TRUE(crowd.Step(kPeriod / 4)) << i;
  }
  // One at the start and one as each period ends.
  ASSERT_EQ(checks.size(), 4u);
  for (size_t i = 1; i < checks.size(); ++i) EXPECT_GE(checks[i] - checks[i - 1], kPeriod) << i;
}

TEST(SignInThrottle, RightPasswordsAreNeverHeldBack) {
  TestTime time;
  SignInThrottle t(kPeriod, 10s, SignInThrottle::kTrust, time);
  // Parallel successes from one clean source: each is checked (as many as
  // can wait for each other's check at once).
  constexpr int kClients = SignInThrottle::kMaxSleepers + 1;
  std::atomic<int> checked = 0;
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i)
    clients.emplace_back([&] {
      SignInThrottle::Attempt a(t, "10.0.0.5", "admin");
      checked += a.Wait().count() == 0;
      a.Succeeded();
    });
  for (auto& c : clients) c.join();
  EXPECT_EQ(checked.load(), kClients);

  // A check that takes long (a directory sign-in) holds the others of its
  // source back only so long: the next gives up when its wait is over,
  // while the check still goes on.
  SignInThrottle::Attempt slow(t, "10.0.0.6", "u");
  ASSERT_EQ(slow.Wait().count(), 0);
  auto next = std::async(std::launch::async, [&] { return SignInThrottle::Attempt(t, "10.0.0.6", "u").Wait(); });
  const bool asleep = Eventually([&] { return time.Asleep() == 1; });
  time.Advance(SignInThrottle::kCheckWait);
  const bool gaveUp = next.wait_for(30s) == std::future_status::ready;
  slow.Done();
  ASSERT_TRUE(asleep);
  ASSERT_TRUE(gaveUp);
  EXPECT_EQ(next.get(), SignInThrottle::kCheckWait);
}

// Uses up the name's checks of this period with guesses from three other
// sources, each of a network of its own; then whether `source` is still
// checked: it passes the name's turns.
bool PassesTurns(SignInThrottle& t, const std::string& source, const std::string& user) {
  static std::atomic<int> guessers = 0;
  for (int i = 0; i < SignInThrottle::kUserChecks; ++i) {
    const int n = guessers++;
    SignInThrottle::Attempt a(t, "100." + std::to_string(64 + n / 256 % 64) + "." + std::to_string(n % 256) + ".1",
                              user);
    if (a.Wait().count() == 0) a.Failed();
  }
  SignInThrottle::Attempt a(t, source, user);
  return a.Wait().count() == 0;
}

// Who signed in from where is kept in a file of its own: written by a task
// of its own after a while (never on the request's thread) or at a stop,
// and not again for a source signing in again; 0600, with the address, the
// name, the time and whether the directory signed it in only. A new
// throttle over the file lets the owner's address past the name's turns at
// once, however hard the name is guessed. The host's own addresses are let
// past the name's turns as well.
TEST(SignInThrottle, SignInsOutliveARestart) {
  testing::TempDir dir;
  const std::string path = dir / "signins.json";
  struct stat before {};
  const std::string longest(SignInThrottle::kMaxUserBytes, 'n');
  {
    SignInThrottle first(kPeriod, 10s);
    first.Keep(path, 1h);
    SignInThrottle::Attempt(first, "10.0.0.1", "admin").Succeeded();
    SignInThrottle::Attempt(first, "2001:db8:1:2::7", "admin").Succeeded();
    SignInThrottle::Attempt(first, "10.0.0.2", "alice").Succeeded(true);
    // The longest name a sign-in can have is kept; a source longer than
    // any address is not (the file is bounded by both).
    SignInThrottle::Attempt(first, "10.0.0.3", longest).Succeeded();
    SignInThrottle::Attempt(first, std::string(SignInThrottle::kMaxSourceBytes + 1, 'x'), "admin").Succeeded();
    for (int i = 0; i < 300; ++i)
      SignInThrottle::Attempt(first, "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256), "reader")
          .Succeeded();
    EXPECT_FALSE(std::filesystem::exists(path)) << "written before its time";
    first.Flush();
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    EXPECT_EQ(before.st_mode & 0777, 0600u);
    SignInThrottle::Attempt(first, "10.0.0.1", "admin").Succeeded();
  }
  struct stat after {};
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);  // not written again
  const std::string text = testing::ReadFile(path);
  const auto doc = nlohmann::json::parse(text, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << text;
  ASSERT_EQ(doc["SignIns"].size(), 4 + SignInThrottle::kMaxSignInsPerUser) << text;
  for (const auto& s : doc["SignIns"]) {
    if (s["User"] == "alice") {
      EXPECT_EQ(s.size(), 4u) << s;
      EXPECT_EQ(s["Directory"], true);
    } else {
      EXPECT_EQ(s.size(), 3u) << s;  // Source, User, Time
    }
  }
  EXPECT_NE(text.find("\"2001:db8:1:2::/64\""), std::string::npos) << text;

  TestTime time;
  SignInThrottle second(kPeriod, 10s, SignInThrottle::kTrust, time);
  second.Keep(path);
  second.SetHostAddresses([] { return std::vector<std::string>{"192.0.2.7"}; });
  const std::tuple<const char*, std::string, bool> owners[] = {
      {"10.0.0.1", "admin", true},   {"2001:db8:1:2::99", "admin", true}, {"127.0.0.1", "admin", true},
      {"::1", "admin", true},        {"192.0.2.7", "admin", true},        {"10.0.0.2", "alice", true},
      {"10.0.0.2", "admin", false},  {"192.0.2.8", "admin", false},       {"10.1.1.43", "reader", true},
      {"10.1.0.0", "reader", false},  // the name's least lately used went
      {"10.0.0.3", longest, true},
  };
  for (const auto& [source, user, passes] : owners)
    EXPECT_EQ(PassesTurns(second, source, user), passes) << source << " " << user.substr(0, 16);

  // The writing task writes on its own, a while after the change.
  const std::string soon = dir / "soon.json";
  SignInThrottle third(kPeriod, 10s);
  third.Keep(soon, 1ms);
  SignInThrottle::Attempt(third, "10.0.0.1", "admin").Succeeded();
  EXPECT_TRUE(Eventually([&] { return std::filesystem::exists(soon); }));
}

// A name's checks are counted by the form the directory compares: every
// spelling of one name (letter case, spaces around it, the directory's own
// domain added) shares them, whatever spells it, while a local account is
// still trusted only as spelt. A directory sign-in lets its source past the turns of a
// name no local account has only, and keeps its own entry beside a local
// account's sign-in from the same source.
TEST(SignInThrottle, SpellingsOfANameShareItsChecksAndDirectorySignInsStandForNoLocalAccount) {
  const std::tuple<const char*, const char*, const char*> names[] = {
      {"alice", "veltrane.test", "alice"},
      {"ALICE", "veltrane.test", "alice"},
      {"Alice@Veltrane.Test", "veltrane.test", "alice"},
      {"   Alice", "veltrane.test", "alice"},  // the directory binds it as "alice"
      {" alice@veltrane.test ", "veltrane.test", "alice"},
      {"alice@other.test", "veltrane.test", "alice@other.test"},
      {"alice@veltrane.test", "", "alice@veltrane.test"},        // no directory
      {"a(b@veltrane.test", "veltrane.test", "a(b@veltrane.test"},  // no e-mail address: the domain is added
      {"@veltrane.test", "veltrane.test", "@veltrane.test"},
  };
  for (const auto& [user, domain, want] : names) EXPECT_EQ(SignInThrottle::NameOf(user, domain), want) << user;

  TestTime time;
  SignInThrottle t(kPeriod, 10s, SignInThrottle::kTrust, time);
  t.SetDirectoryDomain([] { return std::string("veltrane.test"); });
  t.SetLocalAccounts([](std::string_view u) { return u == "admin"; });
  const char* spellings[] = {"alice", "ALICE", "Alice", "alice@veltrane.test", "ALICE@VELTRANE.TEST", "aLiCe"};
  int checked = 0;
  for (int i = 0; i < 6; ++i) {
    SignInThrottle::Attempt a(t, "10.5." + std::to_string(i) + ".1", spellings[i]);
    if (a.Wait().count() == 0) {
      ++checked;
      a.Failed();
    }
  }
  EXPECT_EQ(checked, SignInThrottle::kUserChecks);
  EXPECT_EQ(SignInThrottle::Attempt(t, "10.6.0.1", "alice@other.test").Wait().count(), 0) << "another name";
  time.Advance(3 * kPeriod);  // the refused guessers' places lapse

  testing::TempDir dir;
  const std::string path = dir / "signins.json";
  t.Keep(path, 1h);
  auto signIn = [&](const char* source, const char* user, bool directory) {
    SignInThrottle::Attempt a(t, source, user);
    EXPECT_EQ(a.Wait().count(), 0) << source << " " << user;
    a.Succeeded(directory);
  };
  signIn("10.7.0.1", "Alice", true);  // the directory's alice
  signIn("10.7.0.2", "admin", true);  // the directory's "admin"
  signIn("10.7.0.3", "admin", false);  // the local admin, then
  signIn("10.7.0.3", "ADMIN", true);   // the directory's from there too
  signIn("10.7.0.4", "admin", true);
  const std::tuple<const char*, const char*, bool> rows[] = {
      {"10.7.0.1", "alice@VELTRANE.test", true},
      {"10.7.0.2", "admin", false},  // a directory sign-in stands for no local account
      {"10.7.0.2", "Admin", true},   // but for its own name, which only the directory has
      {"10.7.0.3", "admin", true},   // the local sign-in is kept beside the directory's
      {"10.7.0.4", "admin", false},
  };
  for (const auto& [source, user, passes] : rows) EXPECT_EQ(PassesTurns(t, source, user), passes) << source << " " << user;
  t.Flush();
  const auto doc = nlohmann::json::parse(testing::ReadFile(path));
  std::multiset<std::string> kept;
  for (const auto& e : doc["SignIns"])
    kept.insert(e["Source"].get<std::string>() + " " + e["User"].get<std::string>() +
                (e.value("Directory", false) ? " directory" : ""));
  EXPECT_EQ(kept, (std::multiset<std::string>{"10.7.0.1 alice directory", "10.7.0.2 admin directory",
                                               "10.7.0.3 admin", "10.7.0.3 admin directory",
                                               "10.7.0.4 admin directory"}));
}

// An address of network 10.`net`.0.0/16.
std::string Address(int net, int i) {
  return "10." + std::to_string(net) + "." + std::to_string(i / 256) + "." + std::to_string(i % 256);
}

// A reader signs in with its right password from 5,000 new addresses, then
// twenty more accounts from as many as each may keep (more than the table
// holds), then a directory user under 5,000 spellings of its name: the
// administrator's kept addresses stay through all of it, a name loses only
// its own least lately used or those of the name holding the most, and the
// directory's names never push out a local account's.
TEST(SignInThrottle, OneAccountsSignInsNeverPushOutAnothers) {
  TestTime time;
  SignInThrottle t(kPeriod, 10s, SignInThrottle::kTrust, time);
  auto signIn = [&](const std::string& source, const std::string& user, bool directory) {
    time.Advance(1ms);  // each later than the one before
    SignInThrottle::Attempt a(t, source, user);
    EXPECT_EQ(a.Wait().count(), 0) << source << " " << user;
    a.Succeeded(directory);
  };
  const char* admins[] = {"192.0.2.1", "192.0.2.2", "192.0.2.3"};
  for (const char* a : admins) signIn(a, "admin", false);
  signIn("192.0.2.4", "alice", true);
  auto ownersKept = [&] {
    for (const char* a : admins) EXPECT_TRUE(PassesTurns(t, a, "admin")) << a;
  };

  for (int i = 0; i < 5000; ++i) signIn(Address(1, i), "reader", false);
  ownersKept();
  EXPECT_TRUE(PassesTurns(t, "192.0.2.4", "alice"));
  EXPECT_TRUE(PassesTurns(t, Address(1, 4999), "reader"));
  EXPECT_FALSE(PassesTurns(t, Address(1, 5000 - SignInThrottle::kMaxSignInsPerUser - 1), "reader"));

  constexpr int kAccounts = 20;
  static_assert((kAccounts + 1) * SignInThrottle::kMaxSignInsPerUser > SignInThrottle::kMaxEntries);
  for (int u = 0; u < kAccounts; ++u)
    for (size_t i = 0; i < SignInThrottle::kMaxSignInsPerUser; ++i)
      signIn(Address(2 + u, int(i)), "user" + std::to_string(u), false);
  ownersKept();
  EXPECT_TRUE(PassesTurns(t, "192.0.2.4", "alice"));
  EXPECT_TRUE(PassesTurns(t, Address(2 + kAccounts - 1, 255), "user" + std::to_string(kAccounts - 1)));

  for (int i = 0; i < 5000; ++i) signIn("198.51.100.1", "Bob" + std::to_string(i), true);
  ownersKept();
  EXPECT_TRUE(PassesTurns(t, Address(2 + kAccounts - 1, 255), "user" + std::to_string(kAccounts - 1)));
  EXPECT_TRUE(PassesTurns(t, "198.51.100.1", "Bob4999"));
}

// Sources guess the owner's name as fast as they are let, every one of a
// single network (an IPv4 /24, an IPv6 /48): a few sources with many
// threads each, a hundred that failed already, a hundred new ones, a
// hundred threads that each guess from an address never used before. The
// name's checks go round the networks that ask, those with no failure on
// record first, so the owner, from a new address of another network and
// asking again when told, is checked within a period or two, also after
// mistyping once; the guessers still get no more than the name's checks a
// period; nor do two thousand sources that guess once each.
TEST(SignInThrottle, ChecksOfANameGoRoundNetworksThenTheirSources) {
  // Guesser `i`'s address for its `n`th guess.
  using AddressOf = std::function<std::string(int i, int n)>;
  const AddressOf fixed100 = [](int i, int) { return Address(1, i); };
  std::atomic<int> fresh = 0;  // the addresses used so far by those that rotate
  const AddressOf rotating = [&](int, int) { return "10.1.0." + std::to_string(1 + fresh++ % 250); };
  const AddressOf rotating64 = [&](int, int) {
    char a[64];
    std::snprintf(a, sizeof a, "2001:db8:1:%x::1", fresh++ % 0x10000);
    return std::string(a);
  };
  struct Crowd {
    const char* what;
    int threads;
    AddressOf address;
    int failedFirst;  // the sources that all failed before the owner comes (0: it comes after one round)
    const char* owner;
    bool mistypes;  // the owner's first check fails
    // An address of guesser `i`'s network that failed just before the crowd
    // comes (a check of no user name); none: its networks never failed.
    std::function<std::string(int i)> neighbourFailed = nullptr;
  } crowds[] = {
      {"3 sources of 4 threads each, failed", 12, [](int i, int) { return Address(1, i % 3); }, 3, "192.0.2.9"},
      {"100 sources, failed", 100, fixed100, 100, "192.0.2.9"},
      {"100 new sources", 100, fixed100, 0, "192.0.2.9"},
      {"100 guessers, each guess from a new address", 100, rotating, 0, "192.0.2.9"},
      {"100 guessers, each guess from a new /64, IPv6 owner", 100, rotating64, 0, "2001:db8:2::9"},
      {"100 guessers, each guess from a new /64, IPv4 owner", 100, rotating64, 0, "192.0.2.9"},
      {"100 sources, failed; the owner mistypes once", 100, fixed100, 100, "192.0.2.9", true},
      {"100 new sources, each of a network of its own where another address failed", 100,
       [](int i, int) { return "10.2." + std::to_string(i) + ".1"; }, 0, "192.0.2.9", false,
       [](int i) { return "10.2." + std::to_string(i) + ".200"; }},
  };
  for (const Crowd& c : crowds) {
    SCOPED_TRACE(c.what);
    TestTime time;
    SignInThrottle t(kPeriod, 10s, SignInThrottle::kTrust, time);
    if (c.neighbourFailed)
      for (int i = 0; i < c.threads; ++i) {
        SignInThrottle::Attempt a(t, c.neighbourFailed(i), "");
        ASSERT_EQ(a.Wait().count(), 0);
        a.Failed();
      }
    constexpr auto kStep = kPeriod / 10;
    std::mutex mu;
    std::vector<Clock::time_point> guesses;
    std::set<std::string> failed;  // the sources checked so far
    std::vector<int> tried(size_t(c.threads), 0);
    auto warm = [&] {
      std::lock_guard lock(mu);
      return failed.size() == size_t(c.failedFirst) && guesses.size() >= 2 * SignInThrottle::kUserChecks;
    };
    int tries = 0;
    bool served = false, mistyped = false;
    {
      // Each thread tries at every step, before the owner does.
      Guessers crowd(time, c.threads, [&](int i) {
        const std::string source = c.address(i, tried[size_t(i)]++);
        SignInThrottle::Attempt a(t, source, "admin");
        if (a.Wait().count()) return;
        {
          std::lock_guard lock(mu);
          guesses.push_back(time.Now());
          failed.insert(source);
        }
        a.Failed();
      });
      ASSERT_TRUE(crowd.Started());
      // The guessers hold every check of the name, none new to it; or the
      // owner comes right after the crowd's first round.
      for (int i = 0; i < 2000 && c.failedFirst && !warm(); ++i) ASSERT_TRUE(crowd.Step(kStep));
      if (c.failedFirst) { ASSERT_TRUE(warm()); }
      Clock::time_point back = time.Now();
      for (int i = 0; i < 100 && !served; ++i) {
        if (time.Now() >= back) {
          ++tries;
          SignInThrottle::Attempt owner(t, c.owner, "admin");
          if (owner.Wait().count() == 0) {
            if (c.mistypes && !mistyped) {
              mistyped = true;
              tries = 0;  // counted again from the mistake
              back = time.Now() + owner.Failed();
            } else {
              owner.Succeeded();
              served = true;
              break;
            }
          } else {
            back = time.Now() + owner.Wait();
          }
        }
        ASSERT_TRUE(crowd.Step(kStep));
      }
    }
    EXPECT_TRUE(served);
    // Refused once or twice while the checks of the period were taken.
    EXPECT_LE(tries, 3);
    std::sort(guesses.begin(), guesses.end());
    for (size_t i = SignInThrottle::kUserChecks; i < guesses.size(); ++i)
      EXPECT_GE(guesses[i] - guesses[i - SignInThrottle::kUserChecks], kPeriod) << i;
  }

  TestTime time;
  SignInThrottle t(kPeriod, 10s, SignInThrottle::kTrust, time);
  for (int period = 0; period < 2; ++period) {
    int checked = 0;
    for (int i = 0; i < 2000; ++i) {
      SignInThrottle::Attempt a(t, Address(10 + period, i), "root");
      if (a.Wait().count() == 0) {
        ++checked;
        a.Failed();
      }
    }
    EXPECT_LE(checked, SignInThrottle::kUserChecks) << period;
    time.Advance(kPeriod);
  }
}

// What a damaged file or one put in its place holds is not trusted, and
// none holds the start: each is logged naming the file (never its text),
// the throttle goes on, and the next write replaces it with a file a new
// throttle reads.
TEST(SignInThrottle, DamagedSignInFilesLeaveTheThrottleUsable) {
  testing::TempDir dir;
  logx::SetLogging(dir / "log", "debug", 1 << 30);
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  auto entry = [](const std::string& source, const std::string& user, int64_t time) {
    return R"({"Source":")" + source + R"(","User":")" + user + R"(","Time":)" + std::to_string(time) + "}";
  };
  const std::string longText(12 << 10, 'x');
  struct Row {
    const char* what;
    std::function<void(const std::string& path)> make;
    const char* logged;  // "" = nothing
    bool ownerPasses;    // 10.0.0.1 as admin
  } rows[] = {
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, "it is not a regular file",
       false},
      {"a link to /dev/zero",
       [](const std::string& p) { std::filesystem::create_symlink("/dev/zero", p); }, "it is a symbolic link", false},
      {"larger than any file of sign-ins",
       [](const std::string& p) {
         std::ofstream(p) << "{";
         std::filesystem::resize_file(p, 1ull << 30);
       },
       "it is larger than the sign-ins can be", false},
      {"cut short inside a name",
       [&](const std::string& p) {
         std::ofstream(p) << R"({"SignIns":[)" << entry("10.0.0.1", "admin", now) << R"(,{"Source":"10.0.0.1","User":"secret-text)";
       },
       "it does not decode: json: line 1, column", false},
      {"sources and names longer than any",
       [&](const std::string& p) {
         std::ofstream(p) << R"({"SignIns":[)" << entry(longText, "admin", now) << ","
                          << entry("10.0.0.2", longText, now) << "," << entry("10.0.0.1", "admin", now) << "]}";
       },
       "", true},
      {"stamps of the first and the last second and one past the trust",
       [&](const std::string& p) {
         std::ofstream(p) << R"({"SignIns":[)" << entry("10.0.0.1", "admin", INT64_MIN) << ","
                          << entry("10.0.0.1", "admin", now - 25 * 3600) << ","
                          << entry("10.0.0.3", "admin", INT64_MAX) << "]}";
       },
       "", false},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string path = dir / ("signins-" + std::to_string(n++) + ".json");
    row.make(path);
    if (::testing::Test::HasFatalFailure()) return;
    const size_t logged = testing::ReadFile(dir / "log").size();
    TestTime time;
    auto t = std::make_unique<SignInThrottle>(kPeriod, 10s, SignInThrottle::kTrust, time);
    t->Keep(path, 1h);  // returns at once, whatever is there
    const std::string log = testing::ReadFile(dir / "log").substr(logged);
    if (*row.logged) {
      EXPECT_NE(log.find(path), std::string::npos) << log;
      EXPECT_NE(log.find(row.logged), std::string::npos) << log;
    } else {
      EXPECT_EQ(log, "");
    }
    EXPECT_EQ(log.find("secret-text"), std::string::npos) << log;
    EXPECT_EQ(PassesTurns(*t, "10.0.0.1", "admin"), row.ownerPasses);
    EXPECT_FALSE(PassesTurns(*t, "10.0.0.2", "admin"));
    // The file of a future time counts as signed in now.
    EXPECT_EQ(PassesTurns(*t, "10.0.0.3", "admin"), std::string_view(row.what).starts_with("stamps"));
    time.Advance(1s);
    SignInThrottle::Attempt(*t, "10.0.0.9", "admin").Succeeded();
    t.reset();  // the stop writes
    SignInThrottle again(kPeriod, 10s, SignInThrottle::kTrust, time);
    again.Keep(path, 1h);
    EXPECT_LT(std::filesystem::file_size(path), 1024u);
    EXPECT_TRUE(PassesTurns(again, "10.0.0.9", "admin"));
    EXPECT_EQ(PassesTurns(again, "10.0.0.1", "admin"), row.ownerPasses);
  }
  logx::SetLogging("", "error", 1 << 30);
}

// Strangers fill the table of user names being checked with made-up names,
// each from an address of its own, within one period: the owner's name
// from an address that never failed is still checked, and only a source
// that failed lately is refused a name the table does not hold.
TEST(SignInThrottle, FullNameTableRefusesOnlySourcesThatFailedLately) {
  TestTime time;
  SignInThrottle t(2s, 60s, SignInThrottle::kTrust, time);
  {
    SignInThrottle::Attempt a(t, "10.250.0.1", "typo");
    ASSERT_EQ(a.Wait().count(), 0);
    a.Failed();
  }
  time.Advance(1s);
  for (size_t n = 0; n < SignInThrottle::kMaxUserNames + 500; ++n) {
    const std::string source = "10." + std::to_string(n >> 16) + "." + std::to_string((n >> 8) & 255) + "." +
                               std::to_string(n & 255);
    // Each check ends without a verdict, so that the bounded table of
    // sources keeps the one failure this test is about.
    SignInThrottle::Attempt a(t, source, "made-up-" + std::to_string(n));
    ASSERT_EQ(a.Wait().count(), 0) << n;
  }
  // The failed source is open again; the names' period is not over.
  time.Advance(1s);
  {
    SignInThrottle::Attempt owner(t, "10.251.0.1", "admin");
    EXPECT_EQ(owner.Wait().count(), 0);
    owner.Succeeded();
  }
  EXPECT_EQ(SignInThrottle::Attempt(t, "10.251.0.2", "another-made-up").Wait().count(), 0);
  EXPECT_GT(SignInThrottle::Attempt(t, "10.250.0.1", "yet-another").Wait().count(), 0);

  // Made-up names guessed once each and left (each guess failing, its
  // source waiting in the name's line for a while) are done with as new
  // ones come: the table never fills.
  SignInThrottle once(2s, 60s, SignInThrottle::kTrust, time);
  constexpr int kNames = int(SignInThrottle::kMaxUserNames) + 500;
  for (int n = 0; n < kNames; ++n) {
    SignInThrottle::Attempt a(once, Address(n >> 16, n & 0xffff), "made-up-" + std::to_string(n));
    ASSERT_EQ(a.Wait().count(), 0) << n;
    a.Failed();
    time.Advance(1ms);
  }
  time.Advance(2s);  // the last one, which failed lately, is open again
  constexpr int kLast = kNames - 1;
  EXPECT_EQ(SignInThrottle::Attempt(once, Address(kLast >> 16, kLast & 0xffff), "yet-another").Wait().count(), 0);
}

}  // namespace
}  // namespace veltrane::auth
