// The rule engine on a base of 200 rules (two comparisons each, a mail
// action and the self-retract, plus "RunMeFirstid"), run once per fact on
// 10,000 facts, against the same comparisons written in C++. Both count the
// rules that fire, and must agree.
//
//   cmake --build build --target policyengine_bench && build/bench/policyengine_bench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "policy/policyengine/ruleengine.h"

namespace {

using veltrane::policy::policyengine::DeviceFact;
using veltrane::policy::policyengine::Execute;
using veltrane::policy::policyengine::KnowledgeBase;

constexpr int kRules = 200;
constexpr int kFacts = 10000;

// Rule i: Health_ID != i % 7 && CurrentSpeed > i * 25, or for every third
// rule Type == "Fan" || CurrentReading < -i.
std::string RuleBase() {
  std::string text;
  for (int i = 0; i < kRules; ++i) {
    const std::string name = "r" + std::to_string(i) + "id";
    std::string when = i % 3 == 2 ? "TIRN.Type == \"Fan\" || \n\t\tTIRN.CurrentReading < " + std::to_string(-i)
                                  : "TIRN.Health_ID != " + std::to_string(i % 7) + " && \n\t\tTIRN.CurrentSpeed > " +
                                        std::to_string(i * 25);
    text += "rule " + name + " \"rule " + std::to_string(i) + "\" salience " + std::to_string(i % 101) +
            " {\n\twhen\n\t\t" + when + "\n\tthen\n\t\tTIRN.SendMail(\"r" + std::to_string(i) + "\",\"rule\",\"user\");\n\t\tRetract(\"" +
            name + "\");\n\t\t\n}\n\n";
  }
  text += "rule RunMeFirstid \"List of disabled rules\" salience 99999 {\n\twhen\n\t\ttrue\n\tthen\n\t\t"
          "Retract(\"RunMeFirstid\");\n\t\t\n}\n\n";
  return text;
}

int Fired(const DeviceFact& f) {
  int n = 0;
  for (int i = 0; i < kRules; ++i) {
    const bool holds = i % 3 == 2 ? (f.Type == "Fan" || f.CurrentReading < -i)
                                  : (f.Health_ID != i % 7 && f.CurrentSpeed > i * 25);
    n += holds;
  }
  return n;
}

const std::vector<DeviceFact>& Facts() {
  static const std::vector<DeviceFact> facts = [] {
    std::vector<DeviceFact> out;
    static const char* kTypes[] = {"Fan", "Port", "Media", "Sensor", "Storage"};
    for (int i = 0; i < kFacts; ++i) {
      DeviceFact f;
      f.Name = "dev" + std::to_string(i);
      f.Type = kTypes[i % 5];
      f.Health_ID = i % 9;
      f.CurrentSpeed = (i * 37) % 6000;
      f.CurrentReading = (i * 13) % 400 - 200;
      out.push_back(std::move(f));
    }
    return out;
  }();
  return facts;
}

void BM_RuleEngine(benchmark::State& state) {
  KnowledgeBase kb;
  if (veltrane::Error err = kb.Load(RuleBase())) {
    std::fprintf(stderr, "rule base: %s\n", err.Message().c_str());
    std::abort();
  }
  long long calls = 0;
  auto call = [&](std::string_view, const std::vector<std::string>&) -> veltrane::Error {
    ++calls;
    return {};
  };
  for (auto _ : state) {
    calls = 0;
    for (const DeviceFact& f : Facts()) (void)Execute(kb, f, call);
    benchmark::DoNotOptimize(calls);
  }
  long long want = 0;
  for (const DeviceFact& f : Facts()) want += Fired(f);
  if (calls != want) {
    std::fprintf(stderr, "the engine fired %lld rules, the C++ comparisons %lld\n", calls, want);
    std::abort();
  }
  state.counters["fired"] = static_cast<double>(calls);
  state.counters["facts_per_s"] = benchmark::Counter(static_cast<double>(kFacts), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_RuleEngine)->Unit(benchmark::kMillisecond);

void BM_SameComparisonsInCpp(benchmark::State& state) {
  long long fired = 0;
  for (auto _ : state) {
    fired = 0;
    for (const DeviceFact& f : Facts()) fired += Fired(f);
    benchmark::DoNotOptimize(fired);
  }
  state.counters["fired"] = static_cast<double>(fired);
  state.counters["facts_per_s"] = benchmark::Counter(static_cast<double>(kFacts), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_SameComparisonsInCpp)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
