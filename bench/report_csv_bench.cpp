// The CSV form of a report whose one analytic holds 10,000 observations
// (one record of 70,000 JSON Pointer columns), against writing the same
// report as JSON. Both in one run; the ratio of the two times is the cost
// of the CSV form.
//
//   cmake --build build --target report_csv_bench && build/bench/report_csv_bench
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "report/report.h"

namespace {

using nlohmann::json;

veltrane::report::Report Report() {
  json info = json::array();
  for (int i = 0; i < 10000; ++i)
    info.push_back({{"Timestamp", "2024-07-31T11:" + std::to_string(10 + i % 50) + ":00.123Z"},
                    {"ID", "Fan1"},
                    {"Name", "Fan, front"},
                    {"CurrentSpeed", 4000 + i % 700},
                    {"BaseUnits", {{"ID", 19}, {"Name", "RPM"}}},
                    {"UnitModifier", 0}});
  json analytic = {{"ID", "A"},
                   {"Name", "fan speed"},
                   {"AnalyticAttributes",
                    {{"TargetEnclosureID", "E1"}, {"TargetComponent", "Fans"}, {"TargetAttribute", "CurrentSpeed"}}},
                   {"AnalyticInformation", info}};
  veltrane::report::Report r;
  r.ID = "R";
  r.Name = "r";
  r.ReportAttributes = std::make_shared<veltrane::report::ReportAttributes>();
  r.ReportAttributes->Type = std::make_shared<veltrane::report::Type>(veltrane::report::NewType(2));
  r.ReportInformation = std::vector<veltrane::report::Entry>{{analytic.dump()}};
  return r;
}

void BM_CSVForm(benchmark::State& state) {
  const veltrane::report::Report base = Report();
  std::size_t bytes = 0;
  for (auto _ : state) {
    veltrane::report::Report r = base;
    veltrane::report::RenderCSV(r);
    std::string out = veltrane::json::Marshal(r);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["answer_MB"] = static_cast<double>(bytes) / 1e6;
}

void BM_JSONForm(benchmark::State& state) {
  const veltrane::report::Report base = Report();
  std::size_t bytes = 0;
  for (auto _ : state) {
    veltrane::report::Report r = base;
    std::string out = veltrane::json::Marshal(r);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["answer_MB"] = static_cast<double>(bytes) / 1e6;
}

BENCHMARK(BM_CSVForm)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_JSONForm)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
