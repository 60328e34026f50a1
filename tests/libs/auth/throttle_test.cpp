#include "libs/auth/throttle.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "support/tempdir.h"

namespace veltrane::auth {
namespace {

using namespace std::chrono_literals;

// A short period, so that turns come round within the test.
constexpr auto kPeriod = 200ms;

// One attempt after another, each checked or refused as the rules say:
// a failure closes its source (an IPv6 source is its /64), a user name is
// checked a few times a period from all the sources it has not signed in
// from, right credentials give their check back, and a source that signed
// in as the user is checked at once however hard the name is guessed.
TEST(SignInThrottle, SourcesAndUserNamesTable) {
  SignInThrottle t(1s, 10s);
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
    if (s.end == kFail) EXPECT_EQ(a.Failed(), 1s);
    if (s.end == kRight) a.Succeeded();
  }
  // A period later the name is checked again, from anywhere.
  std::this_thread::sleep_for(1s + 20ms);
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

// Attempts waiting for their source's turn hold a thread each: only so
// many wait at once, the others are refused at once.
TEST(SignInThrottle, FewAttemptsWaitAtOnce) {
  SignInThrottle t(kPeriod, 10s);
  SignInThrottle::Attempt slow(t, "10.0.0.6", "");  // a check that takes long (a directory sign-in)
  ASSERT_EQ(slow.Wait().count(), 0);
  std::vector<std::thread> waiting;
  for (int i = 0; i < SignInThrottle::kMaxSleepers; ++i)
    waiting.emplace_back([&] { SignInThrottle::Attempt a(t, "10.0.0.6", ""); });
  std::this_thread::sleep_for(200ms);  // all of them asleep by now
  const auto start = SignInThrottle::Clock::now();
  {
    SignInThrottle::Attempt more(t, "10.0.0.7", "");  // another source's turn is free: no wait
    EXPECT_EQ(more.Wait().count(), 0);
    SignInThrottle::Attempt one(t, "10.0.0.6", "");
    EXPECT_EQ(one.Wait(), SignInThrottle::kCheckWait);
  }
  EXPECT_LT(SignInThrottle::Clock::now() - start, 200ms);
  for (auto& w : waiting) w.join();
}

TEST(SignInThrottle, ParallelGuessesFromOneSourceGetOneCheckPerPeriod) {
  SignInThrottle t(kPeriod, 10s);
  std::mutex mu;
  std::vector<SignInThrottle::Clock::time_point> checks;
  const auto end = SignInThrottle::Clock::now() + 3 * kPeriod;
  std::vector<std::thread> guessers;
  for (int i = 0; i < 20; ++i)
    guessers.emplace_back([&] {
      while (SignInThrottle::Clock::now() < end) {
        SignInThrottle::Attempt a(t, "10.0.0.1", "admin");
        if (a.Wait().count()) {
          // The refusal would arrive after the wait; the guesser tries again then.
          std::this_thread::sleep_for(std::min(a.Wait(), std::chrono::milliseconds(20)));
          continue;
        }
        {
          std::lock_guard lock(mu);
          checks.push_back(SignInThrottle::Clock::now());
        }
        std::this_thread::sleep_for(1ms);  // the check
        a.Failed();
      }
    });
  for (auto& g : guessers) g.join();
  ASSERT_GE(checks.size(), 2u);
  EXPECT_LE(checks.size(), 4u);
  std::sort(checks.begin(), checks.end());
  for (size_t i = 1; i < checks.size(); ++i) EXPECT_GE(checks[i] - checks[i - 1], kPeriod) << i;
}

TEST(SignInThrottle, RightPasswordsAreNeverHeldBack) {
  SignInThrottle t(kPeriod, 10s);
  // Parallel successes from one clean source: each is checked.
  std::atomic<int> checked = 0;
  std::vector<std::thread> clients;
  for (int i = 0; i < 20; ++i)
    clients.emplace_back([&] {
      SignInThrottle::Attempt a(t, "10.0.0.5", "admin");
      checked += a.Wait().count() == 0;
      a.Succeeded();
    });
  for (auto& c : clients) c.join();
  EXPECT_EQ(checked.load(), 20);

  // A check that takes long (a directory sign-in) holds the others of its
  // source back only so long.
  SignInThrottle::Attempt slow(t, "10.0.0.6", "u");
  ASSERT_EQ(slow.Wait().count(), 0);
  const auto start = SignInThrottle::Clock::now();
  SignInThrottle::Attempt next(t, "10.0.0.6", "u");
  EXPECT_EQ(next.Wait(), SignInThrottle::kCheckWait);
  EXPECT_LT(SignInThrottle::Clock::now() - start, SignInThrottle::kCheckWait + 300ms);
}


// Three sources guess the owner's name as fast as they are let: the name's
// checks go round the sources that ask, so the owner, from an address it
// never signed in from and asking again when told, is checked within a
// couple of periods, and the guessers still get no more than the name's
// checks a period.
TEST(SignInThrottle, ChecksOfANameGoRoundItsSources) {
  constexpr auto kSlow = 500ms;  // room for a loaded machine within a period
  SignInThrottle t(kSlow, 10s);
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::vector<SignInThrottle::Clock::time_point> guesses;
  std::vector<std::thread> guessers;
  for (int i = 0; i < 3; ++i)
    for (int c = 0; c < 4; ++c)
      guessers.emplace_back([&, i] {
        const std::string source = "10.0.1." + std::to_string(i + 1);
        while (!stop) {
          SignInThrottle::Attempt a(t, source, "admin");
          if (a.Wait().count()) {
            std::this_thread::sleep_for(std::min(a.Wait(), std::chrono::milliseconds(20)));
            continue;
          }
          {
            std::lock_guard lock(mu);
            guesses.push_back(SignInThrottle::Clock::now());
          }
          a.Failed();
        }
      });
  // The guessers hold every check of the name.
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(mu);
      if (guesses.size() >= 6) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  int tries = 0;
  bool served = false;
  while (!served && tries < 10) {
    ++tries;
    SignInThrottle::Attempt owner(t, "10.0.9.9", "admin");
    if (owner.Wait().count()) {
      std::this_thread::sleep_for(owner.Wait());
      continue;
    }
    owner.Succeeded();
    served = true;
  }
  stop = true;
  for (auto& g : guessers) g.join();
  EXPECT_TRUE(served);
  // Refused once or twice while the checks of the period were taken.
  EXPECT_LE(tries, 3);
  std::sort(guesses.begin(), guesses.end());
  for (size_t i = SignInThrottle::kUserChecks; i < guesses.size(); ++i)
    EXPECT_GE(guesses[i] - guesses[i - SignInThrottle::kUserChecks], kSlow - 5ms) << i;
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
  SignInThrottle t(2s, 60s);
  {
    SignInThrottle::Attempt a(t, "10.250.0.1", "typo");
    ASSERT_EQ(a.Wait().count(), 0);
    a.Failed();
  }
  std::this_thread::sleep_for(1s);
  for (size_t n = 0; n < SignInThrottle::kMaxUserNames + 500; ++n) {
    const std::string source = "10." + std::to_string(n >> 16) + "." + std::to_string((n >> 8) & 255) + "." +
                               std::to_string(n & 255);
    // Each check ends without a verdict, so that the bounded table of
    // sources keeps the one failure this test is about.
    SignInThrottle::Attempt a(t, source, "made-up-" + std::to_string(n));
    ASSERT_EQ(a.Wait().count(), 0) << n;
  }
  // The failed source is open again; the names' period is not over.
  std::this_thread::sleep_for(1s + 50ms);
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
