#include "libs/auth/throttle.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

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
  struct Step {
    const char* source;
    const char* user;
    bool checked;
    End end;
    const char* why;
  } steps[] = {
      {"10.0.0.1", "admin", true, kRight, "the owner signs in"},
      {"10.0.1.1", "admin", true, kFail, "a guess from a clean source"},
      {"10.0.1.2", "admin", true, kFail, "another"},
      {"10.0.1.3", "admin", true, kFail, "the last check of the name this period"},
      {"10.0.1.4", "admin", false, kNone, "a clean source finds the name's checks used up"},
      {"10.0.0.9", "admin", false, kNone, "so does the owner from an address it never signed in from"},
      {"10.0.0.1", "admin", true, kRight, "the owner's address is checked at once"},
      {"10.0.0.1", "admin", true, kRight, "again"},
      {"10.0.1.4", "bob", true, kFail, "another name is checked"},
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
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.source) + " " + s.user + ": " + s.why);
    SignInThrottle::Attempt a(t, s.source, s.user);
    EXPECT_EQ(a.Wait().count() == 0, s.checked);
    if (!s.checked) {
      EXPECT_LE(a.Wait(), 1s);
      continue;
    }
    if (s.end == kFail) { EXPECT_EQ(a.Failed(), 1s); }
    if (s.end == kRight) a.Succeeded();
  }
  // Until the period ends the name's checks stay used up; then it is
  // checked again, from anywhere.
  time.Advance(1s - 1ms);
  EXPECT_EQ(SignInThrottle::Attempt(t, "10.0.1.5", "admin").Wait(), 1ms);
  time.Advance(1ms);
  SignInThrottle::Attempt later(t, "10.0.1.4", "admin");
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
  };
  for (const auto& [ip, want] : cases) EXPECT_EQ(SignInThrottle::SourceOf(ip), want) << ip;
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

// Three sources guess the owner's name as fast as they are let: the name's
// checks go round the sources that ask, so the owner, from an address it
// never signed in from and asking again when told, is checked within a
// couple of periods, and the guessers still get no more than the name's
// checks a period.
TEST(SignInThrottle, ChecksOfANameGoRoundItsSources) {
  TestTime time;
  SignInThrottle t(kPeriod, 10s, SignInThrottle::kTrust, time);
  constexpr auto kStep = kPeriod / 10;
  std::mutex mu;
  std::vector<Clock::time_point> guesses;
  auto guessed = [&] {
    std::lock_guard lock(mu);
    return guesses.size();
  };
  int tries = 0;
  bool served = false;
  {
    // Four threads for each of three sources, each trying at every step
    // before the owner does.
    Guessers crowd(time, 12, [&](int i) {
      SignInThrottle::Attempt a(t, "10.0.1." + std::to_string(i % 3 + 1), "admin");
      if (a.Wait().count()) return;
      {
        std::lock_guard lock(mu);
        guesses.push_back(time.Now());
      }
      a.Failed();
    });
    ASSERT_TRUE(crowd.Started());
    // The guessers hold every check of the name.
    for (int i = 0; i < 100 && guessed() < 6; ++i) ASSERT_TRUE(crowd.Step(kStep));
    ASSERT_GE(guessed(), 6u);
    Clock::time_point back = time.Now();
    for (int i = 0; i < 100 && !served; ++i) {
      if (time.Now() >= back) {
        ++tries;
        SignInThrottle::Attempt owner(t, "10.0.9.9", "admin");
        if (owner.Wait().count() == 0) {
          owner.Succeeded();
          served = true;
          break;
        }
        back = time.Now() + owner.Wait();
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

// Who signed in from where is kept in a file of its own: a new throttle
// over the file lets the owner's address past the name's turns at once,
// however hard the name is guessed; a sign-in past the trust is dropped;
// signing in again from a known address writes nothing; the file is 0600
// and holds the address, the name and the time only. The host's own
// addresses are let past the name's turns as well.
TEST(SignInThrottle, SignInsOutliveARestart) {
  testing::TempDir dir;
  const std::string path = (dir.path() / "signins.json").string();
  struct stat before {};
  {
    SignInThrottle first(kPeriod, 10s);
    first.Keep(path);
    SignInThrottle::Attempt(first, "10.0.0.1", "admin").Succeeded();
    SignInThrottle::Attempt(first, "2001:db8:1:2::7", "admin").Succeeded();
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    EXPECT_EQ(before.st_mode & 0777, 0600u);
    SignInThrottle::Attempt(first, "10.0.0.1", "admin").Succeeded();
  }
  struct stat after {};
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);  // not written again
  std::string text;
  {
    std::ifstream in(path);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  const auto doc = nlohmann::json::parse(text, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << text;
  ASSERT_EQ(doc["SignIns"].size(), 2u) << text;
  for (const auto& s : doc["SignIns"]) {
    EXPECT_EQ(s.size(), 3u) << s;  // Source, User, Time
    EXPECT_EQ(s["User"], "admin");
  }
  EXPECT_NE(text.find("\"2001:db8:1:2::/64\""), std::string::npos) << text;

  SignInThrottle second(kPeriod, 10s);
  second.Keep(path);
  second.SetHostAddresses([] { return std::vector<std::string>{"192.0.2.7"}; });
  for (const char* guesser : {"10.0.1.1", "10.0.1.2", "10.0.1.3"}) {
    SignInThrottle::Attempt a(second, guesser, "admin");
    ASSERT_EQ(a.Wait().count(), 0);
    a.Failed();
  }
  const std::pair<const char*, bool> owners[] = {
      {"10.0.0.1", true},         {"2001:db8:1:2::99", true}, {"127.0.0.1", true},  {"::1", true},
      {"192.0.2.7", true},        {"10.0.0.2", false},        {"192.0.2.8", false},
  };
  for (const auto& [source, checked] : owners) {
    SignInThrottle::Attempt a(second, source, "admin");
    EXPECT_EQ(a.Wait().count() == 0, checked) << source;
  }

  // A sign-in older than the trust counts for nothing.
  const auto day = std::chrono::duration_cast<std::chrono::seconds>(
                       (std::chrono::system_clock::now() - std::chrono::hours(25)).time_since_epoch())
                       .count();
  std::ofstream(path) << R"({"SignIns":[{"Source":"10.0.0.1","User":"admin","Time":)" << day << "}]}";
  SignInThrottle third(kPeriod, 10s, std::chrono::hours(24));
  third.Keep(path);
  for (const char* guesser : {"10.0.1.1", "10.0.1.2", "10.0.1.3"}) SignInThrottle::Attempt(third, guesser, "admin");
  EXPECT_NE(SignInThrottle::Attempt(third, "10.0.0.1", "admin").Wait().count(), 0);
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
}

}  // namespace
}  // namespace veltrane::auth
