// Cost of a log call at a disabled and at an enabled level.
#include <benchmark/benchmark.h>

#include "libs/logx/log.h"

namespace {

void BM_LogDisabled(benchmark::State& state) {
  veltrane::logx::SetLogging("/dev/null", "error", 20'000'000);
  std::string name = "drive";
  for (auto _ : state) {
    veltrane::logx::Info.Printf("reading %s page %d of %v", name, 42, 3.5);
  }
}
BENCHMARK(BM_LogDisabled);

void BM_LogEnabled(benchmark::State& state) {
  veltrane::logx::SetLogging("/dev/null", "info", 1LL << 62);
  std::string name = "drive";
  for (auto _ : state) {
    veltrane::logx::Info.Printf("reading %s page %d of %v", name, 42, 3.5);
  }
}
BENCHMARK(BM_LogEnabled);

}  // namespace

BENCHMARK_MAIN();
