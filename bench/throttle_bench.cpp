// What the sign-in throttle costs when its tables are full against when
// they are empty, under its one lock:
//   NewSignIn      a sign-in not kept yet, from a new source as a new user
//                  name (the kept sign-ins full: one must go for it);
//   NewSourceFails an attempt from a new source that fails (the sources
//                  full of recent failures: the oldest must go for it).
// "empty" starts again from an empty throttle every few thousand
// iterations (outside the timing), so that it never fills up; "full"
// fills the table first and stays full. The two should cost about the same.
#include <benchmark/benchmark.h>

#include <string>

#include "libs/auth/throttle.h"

namespace {

using veltrane::auth::SignInThrottle;

// A distinct IPv4 address for each `i` (16M of them).
std::string Address(uint64_t i) {
  return "10." + std::to_string(i >> 16 & 255) + "." + std::to_string(i >> 8 & 255) + "." + std::to_string(i & 255);
}

constexpr uint64_t kRestart = SignInThrottle::kMaxEntries / 2;

// Times `add`, which adds the `n`th entry to `t`: on a table filled to its
// bound first, or on one emptied (untimed) whenever it is half full.
template <class Add>
void Adding(benchmark::State& state, bool full, SignInThrottle& t, uint64_t& n, Add add) {
  if (full)
    while (n < SignInThrottle::kMaxEntries) add();
  for (auto _ : state) {
    if (!full && n % kRestart == 0) {
      state.PauseTiming();
      t.Reset();
      state.ResumeTiming();
    }
    add();
  }
}

void NewSignIn(benchmark::State& state, bool full) {
  SignInThrottle t;
  uint64_t n = 0;
  // Each sign-in under a name of its own: as many names as the table holds.
  Adding(state, full, t, n,
         [&] { SignInThrottle::Attempt(t, Address(n), "user" + std::to_string(n)).Succeeded(), ++n; });
}

void NewSourceFails(benchmark::State& state, bool full) {
  SignInThrottle t;
  uint64_t n = 0;
  Adding(state, full, t, n, [&] {
    SignInThrottle::Attempt a(t, Address(n++), "");
    if (a.Wait().count() == 0) a.Failed();
  });
}

BENCHMARK_CAPTURE(NewSignIn, empty, false);
BENCHMARK_CAPTURE(NewSignIn, full, true);
BENCHMARK_CAPTURE(NewSourceFails, empty, false);
BENCHMARK_CAPTURE(NewSourceFails, full, true);

}  // namespace

BENCHMARK_MAIN();
