// Turning one page of a fan-speed retrieval into observations: 10,000
// full-inventory hits with 8 fans each in their inner hits (80,000
// observations), against nlohmann::json parsing the same page alone. Both
// run in one process; the ratio of the two times is the cost of building
// the observations on top of the parse.
//
//   cmake --build build --target analytic_bench && build/bench/analytic_bench
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "analytic/analytic.h"

namespace {

using nlohmann::json;

const std::string& Page() {
  static const std::string page = [] {
    json hits = json::array();
    for (int i = 0; i < 10000; ++i) {
      json fans = json::array();
      for (int f = 0; f < 8; ++f)
        fans.push_back({{"_index", "metric-collection"},
                        {"_id", "d" + std::to_string(i)},
                        {"_nested", {{"field", "Fans.Members"}, {"offset", f}}},
                        {"_source",
                         {{"ID", "Fan" + std::to_string(f)},
                          {"Name", "Fan " + std::to_string(f)},
                          {"CurrentSpeed", 4000 + i % 700 + f},
                          {"BaseUnits", {{"ID", 19}, {"Name", "RPM"}}},
                          {"RateUnits", {{"ID", 0}, {"Name", "None"}}},
                          {"UnitModifier", 0}}}});
      hits.push_back({{"_index", "metric-collection"},
                      {"_id", "d" + std::to_string(i)},
                      {"_score", nullptr},
                      {"_source",
                       {{"@timestamp", "2024-07-01T08:" + std::to_string(10 + i % 50) + ":00.123456789Z"},
                        {"ID", "E1"},
                        {"Name", "Enclosure"},
                        {"SerialNumber", "SN1"}}},
                      {"inner_hits", {{"Fans.Members", {{"hits", {{"total", {{"value", 8}}}, {"hits", fans}}}}}}},
                      {"sort", json::array({"2024-07-01T08:00:00.123456789Z", i})}});
    }
    return json{{"took", 5}, {"pit_id", "p"}, {"hits", {{"total", {{"value", 10000}}}, {"hits", hits}}}}.dump();
  }();
  return page;
}

void BM_ObservationsFromPage(benchmark::State& state) {
  const std::vector<std::string> pages = {Page()};
  const std::vector<std::string_view> fields = {"ID", "Name", "CurrentSpeed", "BaseUnits", "RateUnits", "UnitModifier"};
  std::size_t n = 0;
  for (auto _ : state) {
    std::vector<veltrane::analytic::Observation> out;
    (void)veltrane::analytic::parseESResForAnalytics(pages, fields, "Fans", "CurrentSpeed", true, out);
    n = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["observations"] = static_cast<double>(n);
  state.counters["page_MB"] = static_cast<double>(Page().size()) / 1e6;
}

void BM_ParseOnly(benchmark::State& state) {
  const std::string& page = Page();
  for (auto _ : state) {
    json j = json::parse(page);
    benchmark::DoNotOptimize(j);
  }
}

BENCHMARK(BM_ObservationsFromPage)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ParseOnly)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
