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

#include <chrono>
#include <nlohmann/json.hpp>

#include "libs/logx/log.h"
#include "policy/policy.h"
#include "policy/policyengine/engine.h"
#include "policy/policyengine/ruleengine.h"
#include "policy/policyengine/ruletext.h"

namespace {

using veltrane::policy::policyengine::DeviceFact;
using veltrane::policy::policyengine::Execute;
using veltrane::policy::policyengine::KnowledgeBase;

// RuleBase writes rules 0 to kRules - 1 as text and Fired walks the same indexes in C++. A change
// to a formula in one has to be made in the other too, or BM_RuleEngine aborts on the mismatch.
constexpr int kRules = 200;
constexpr int kFacts = 10000;

// Rule i: Health_ID != i % 7 && CurrentSpeed > i * 25, or for every third
// rule Type == "Fan" || CurrentReading < -i.
std::string RuleBase() {
  std::string text;
  for (int i = 0; i < kRules; ++i) {
    const std::string name = "r" + std::to_string(i) + "id";
    // Indexes 2, 5, 8 and so on take the || form: rule 5 reads Type == "Fan" || CurrentReading <
    // -5, while rule 9 reads Health_ID != 2 && CurrentSpeed > 225.
    std::string when = i % 3 == 2 ? "TIRN.Type == \"Fan\" || \n\t\tTIRN.CurrentReading < " + std::to_string(-i)
                                  : "TIRN.Health_ID != " + std::to_string(i % 7) + " && \n\t\tTIRN.CurrentSpeed > " +
                                        std::to_string(i * 25);
    // Salience wraps at 101, so rule 150 gets 49. Each body holds one SendMail, which lets the
    // callback count stand for the rules fired, and the Retract of the rule's own name keeps it
    // from firing again on the same fact.
    text += "rule " + name + " \"rule " + std::to_string(i) + "\" salience " + std::to_string(i % 101) +
            " {\n\twhen\n\t\t" + when + "\n\tthen\n\t\tTIRN.SendMail(\"r" + std::to_string(i) + "\",\"rule\",\"user\");\n\t\tRetract(\"" +
            name + "\");\n\t\t\n}\n\n";
  }
  // Its salience lies above the 0 to 100 of the numbered rules. It sends no mail, so Fired needs
  // no term for it.
  text += "rule RunMeFirstid \"List of disabled rules\" salience 99999 {\n\twhen\n\t\ttrue\n\tthen\n\t\t"
          "Retract(\"RunMeFirstid\");\n\t\t\n}\n\n";
  return text;
}

// For fact dev100 (Fan, health 1, speed 3700, reading -100) rule 1 fails because 1 % 7 equals the
// health, rule 2 holds on the type alone, and rule 3 holds since 1 != 3 and 3700 > 75.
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
  // Built once, on the first call, and then handed out by reference, so the engine and the C++
  // loop see identical facts.
  static const std::vector<DeviceFact> facts = [] {
    std::vector<DeviceFact> out;
    static const char* kTypes[] = {"Fan", "Port", "Media", "Sensor", "Storage"};
    for (int i = 0; i < kFacts; ++i) {
      DeviceFact f;
      f.Name = "dev" + std::to_string(i);
      f.Type = kTypes[i % 5];
      f.Health_ID = i % 9;
      // Speeds run from 0 to 5999 against thresholds of at most 4975, and readings from -200 to
      // 199 against thresholds of -2 to -197, so the comparisons both hold and fail across the
      // set.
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
  // Stands in for the mail action: it ignores the arguments, counts the call and returns an empty
  // Error.
  auto call = [&](std::string_view, const std::vector<std::string>&) -> veltrane::Error {
    ++calls;
    return {};
  };
  for (auto _ : state) {
    // Reset on each pass, so that after the loop the count covers one pass over the facts and can
    // be compared with a single sum of Fired.
    calls = 0;
    for (const DeviceFact& f : Facts()) (void)Execute(kb, f, call);
    benchmark::DoNotOptimize(calls);
  }
  long long want = 0;
  for (const DeviceFact& f : Facts()) want += Fired(f);
  // Summed outside the timed loop. A differing count means the two sides did different work, so
  // the run stops before any counter is set.
  if (calls != want) {
    std::fprintf(stderr, "the engine fired %lld rules, the C++ comparisons %lld\n", calls, want);
    std::abort();
  }
  state.counters["fired"] = static_cast<double>(calls);
  // The library multiplies this by the iterations and divides by the time: 10 passes in 2 s give
  // 50,000 facts per second.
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

// One cycle of the loop over the full inventories of 100 devices of 7
// components each (800 facts: the page decoded, the facts filled, the rules
// run), against 50 rules of 5 policies, the actions counted instead of sent.
// "rules_share" is the part of the cycle spent running the rules.
namespace pe = veltrane::policy::policyengine;

std::string InventoryPage() {
  nlohmann::json hits = nlohmann::json::array();
  static const char* kLists[] = {"Connectors", "Controllers", "Expanders", "Media", "Ports", "Sensors", "Fans"};
  for (int d = 0; d < 100; ++d) {
    // The extra pair of braces makes Health an array of one object, while State is a plain object.
    // Devices 0, 3, 6 and so on carry health 20, the others 5.
    nlohmann::json dev = {{"ID", "dev" + std::to_string(d)},
                          {"Name", "device " + std::to_string(d)},
                          {"Self", "/Storage/Devices/dev" + std::to_string(d) + "/"},
                          {"SystemType", {{"ID", 2}, {"Name", "Storage"}}},
                          {"Status", {{"State", {{"ID", 5}, {"Name", "In service"}}},
                                      {"Health", {{{"ID", d % 3 ? 5 : 20}, {"Name", "x"}}}}}}};
    for (int l = 0; l < 7; ++l) {
      // Values vary with both indexes so that the rules don't all decide alike: for d = 3 and l =
      // 1 the health is 20 (4 % 4 is 0), the speed 1000 and the reading 13.
      nlohmann::json m = {{"ID", std::string(kLists[l]) + std::to_string(d)},
                          {"Name", kLists[l]},
                          {"Status", {{"Health", {{{"ID", (d + l) % 4 ? 5 : 20}, {"Name", "x"}}}}}},
                          {"CablePresent", l % 2 == 0},
                          {"Speed", 1000 * l},
                          {"CurrentReading", 10 * l + d % 50},
                          {"SensorType", {{"ID", 2}, {"Name", "Temperature"}}}};
      dev[kLists[l]] = {{"Members", {m}}};
    }
    hits.push_back({{"_source", dev}});
  }
  // Returned as text, because decoding the page is part of the cycle being timed.
  return nlohmann::json{{"hits", {{"hits", hits}}}}.dump();
}

std::string FiftyRules() {
  using namespace veltrane::policy;
  static const char* kMembers[] = {"Health_ID", "CurrentSpeed", "CurrentReading", "State_ID", "SensorType_ID"};
  std::string text;
  std::vector<std::string> disabled;
  for (int p = 0; p < 5; ++p) {
    std::vector<Rule> rules;
    for (int i = 0; i < 10; ++i) {
      Rule r;
      // Numbered across the policies, r0 to r49, so names stay unique once the five texts are
      // joined into one base.
      r.Name = "r" + std::to_string(p * 10 + i);
      r.Description = "rule";
      r.Salience = i * 10;
      Condition c1, c2;
      c1.Member = kMembers[i % 5];
      // Even rules test for == 20 and odd ones for > 5 * i: rule 0 of a policy asks Health_ID ==
      // 20, rule 7 CurrentReading > 35. The second condition then excludes facts of type Fan.
      c1.Operator = i % 2 ? ">" : "==";
      c1.ValueInt = i % 2 ? 5 * i : 20;
      c1.IsEnd = false;
      c2.Member = "Type";
      c2.Operator = "!=";
      c2.ValueString = "Fan";
      c2.IsEnd = true;
      r.Conditions = std::vector<Condition>{c1, c2};
      // One operator joins two conditions; the list is one shorter than Conditions, and only the
      // last condition has IsEnd set.
      r.ConditionsOperator = std::vector<std::string>{"&&"};
      ActionMethod a;
      a.Name = i % 2 ? "SendTrap" : "SendMail";
      r.ActionMethods = {a};
      rules.push_back(r);
    }
    std::string part;
    // The same disabled list goes through all five calls, which is why MakeDisableRules runs after
    // the loop.
    if (veltrane::Error err = pe::MakeRule(rules, "p" + std::to_string(p), true, &disabled, 0, part)) {
      std::fprintf(stderr, "rule text: %s\n", err.Message().c_str());
      std::abort();
    }
    text += part;
  }
  return text + pe::MakeDisableRules(disabled);
}

void BM_CycleOverFullInventories(benchmark::State& state) {
  (void)veltrane::logx::SetLogLevel("error");
  KnowledgeBase kb;
  if (veltrane::Error err = kb.Load(FiftyRules())) {
    std::fprintf(stderr, "rule base: %s\n", err.Message().c_str());
    std::abort();
  }
  long long actions = 0;
  // The callback holds a reference to the local counter, so it has to be unset before this
  // function returns; the SetNotify(nullptr) below does that.
  pe::SetNotify([&](const std::string&, const std::string&, const std::string&, const std::string&,
                    const std::optional<std::map<std::string, std::string>>&) { ++actions; });
  const std::string page = InventoryPage();
  long long facts = 0;
  std::chrono::nanoseconds inRules{0}, total{0};
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const nlohmann::json body = nlohmann::json::parse(page);
    for (const auto& hit : body["hits"]["hits"]) {
      pe::FactsOfFullInventory(hit["_source"], [&](const DeviceFact& f) {
        // Timed per fact inside the span that total covers, so what remains of total is parsing,
        // filling the facts and the clock reads themselves.
        const auto r0 = std::chrono::steady_clock::now();
        veltrane::Error err = pe::ExcuteEngine(f, kb);
        inRules += std::chrono::steady_clock::now() - r0;
        ++facts;
        return err;
      });
    }
    total += std::chrono::steady_clock::now() - t0;
  }
  pe::SetNotify(nullptr);
  // Unlike in BM_RuleEngine, facts and actions add up over all iterations, hence the division here
  // and the plain kIsRate for facts_per_s.
  state.counters["facts_per_cycle"] = static_cast<double>(facts) / static_cast<double>(state.iterations());
  state.counters["actions_per_cycle"] = static_cast<double>(actions) / static_cast<double>(state.iterations());
  state.counters["facts_per_s"] = benchmark::Counter(static_cast<double>(facts), benchmark::Counter::kIsRate);
  // A ratio from 0 to 1: 6 ms in the rules out of a 10 ms total gives 0.6.
  state.counters["rules_share"] = static_cast<double>(inRules.count()) / static_cast<double>(total.count());
}
BENCHMARK(BM_CycleOverFullInventories)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
