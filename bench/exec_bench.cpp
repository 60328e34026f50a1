// Cost of running one local command through the runner, next to a bare
// posix_spawnp + waitpid of the same program. The difference is the
// runner's overhead per command (pipes, process group, poll loop, time
// limit, sudo scan, the debug-line check).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include "libs/logx/exec.h"
#include "libs/logx/log.h"
#include "platform/proc/proc.h"

extern char** environ;

namespace {

void BM_BarePosixSpawn(benchmark::State& state) {
  char prog[] = "true";
  char* argv[] = {prog, nullptr};
  for (auto _ : state) {
    pid_t pid;
    if (posix_spawnp(&pid, prog, nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("spawn failed");
      break;
    }
    int st;
    waitpid(pid, &st, 0);
  }
}
BENCHMARK(BM_BarePosixSpawn)->UseRealTime();

void BM_ProcRun(benchmark::State& state) {
  const std::vector<std::string> argv = {"true"};
  veltrane::proc::Options opt;
  opt.timeLimit = std::chrono::seconds(120);
  for (auto _ : state) {
    auto r = veltrane::proc::Run(argv, opt);
    benchmark::DoNotOptimize(r.exitStatus);
  }
}
BENCHMARK(BM_ProcRun)->UseRealTime();

void BM_LoggedExec(benchmark::State& state) {
  veltrane::logx::SetLogging("/dev/null", "info", 20'000'000);
  veltrane::logx::ExecSource runner;
  const std::vector<std::string> argv = {"true"};
  for (auto _ : state) {
    auto r = runner.LoggedExec(argv);
    benchmark::DoNotOptimize(r.Err.ReturnCode);
  }
}
BENCHMARK(BM_LoggedExec)->UseRealTime();

// Output capture: a program writing 1 MiB.
void BM_LoggedExecOutput1MiB(benchmark::State& state) {
  veltrane::logx::SetLogging("/dev/null", "info", 20'000'000);
  veltrane::logx::ExecSource runner;
  const std::vector<std::string> argv = {"head", "-c", "1048576", "/dev/zero"};
  for (auto _ : state) {
    auto r = runner.LoggedExec(argv, {.raw = true});
    benchmark::DoNotOptimize(r.Output.size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1048576);
}
BENCHMARK(BM_LoggedExecOutput1MiB)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
