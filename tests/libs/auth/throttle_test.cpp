#include "libs/auth/throttle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace veltrane::auth {
namespace {

using namespace std::chrono_literals;

// A short period, so that turns come round within the test.
constexpr auto kPeriod = 200ms;

TEST(SignInThrottle, FailuresCloseTheSourceAndTheUserNameButNotForCleanSources) {
  SignInThrottle t(kPeriod, 10s);
  {
    SignInThrottle::Attempt a(t, "10.0.0.1", "admin");
    ASSERT_EQ(a.Wait().count(), 0);
    EXPECT_EQ(a.Failed(), kPeriod);
  }
  // The source is closed for the period, whatever the user name.
  for (const char* user : {"admin", "other", ""}) {
    SignInThrottle::Attempt a(t, "10.0.0.1", user);
    EXPECT_GT(a.Wait().count(), 0) << user;
    EXPECT_LE(a.Wait(), kPeriod) << user;
  }
  // A clean source is checked at once, also for the guessed user name.
  {
    SignInThrottle::Attempt b(t, "10.0.0.2", "admin");
    EXPECT_EQ(b.Wait().count(), 0);
    b.Failed();  // now 10.0.0.2 has failed too; "admin" is closed again
  }
  std::this_thread::sleep_for(kPeriod + 20ms);
  {
    // Both sources are open again, and take turns of "admin" now.
    SignInThrottle::Attempt a(t, "10.0.0.1", "admin");
    ASSERT_EQ(a.Wait().count(), 0);
    a.Failed();
  }
  SignInThrottle::Attempt b(t, "10.0.0.2", "admin");
  EXPECT_GT(b.Wait().count(), 0);
  SignInThrottle::Attempt b2(t, "10.0.0.2", "bob");
  EXPECT_EQ(b2.Wait().count(), 0);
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

}  // namespace
}  // namespace veltrane::auth
