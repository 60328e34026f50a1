// The zone-set collection of a 102-slot enclosure with a custom zoning in
// force (four fixed sets and the custom one, 510 media names): building and
// writing it for a GET, next to writing an already built one.
#include <benchmark/benchmark.h>

#include "zoneset/zoneset.h"

namespace {

using namespace veltrane;

const std::vector<std::string> kHostLines = {"Host 0 : 0-40",   "Host 1 : 0-40",   "Host 2 : 41-101",
                                             "Host 3 : 41-101", "Host 4 : 41-101", "Host 5 : 41-101"};

void BM_BuildAndWrite(benchmark::State& state) {
  auto r = http::Request::Make("GET", "/Storage/Devices/E1/ZoneSets/");
  for (auto _ : state) {
    auto zs = zoneset::New(r, false, "4", "E1", "H4102-J", zoneset::NewType(1), "", kHostLines);
    std::string body = zs->toJSON(r, "");
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(BM_BuildAndWrite);

void BM_WriteOnly(benchmark::State& state) {
  auto r = http::Request::Make("GET", "/Storage/Devices/E1/ZoneSets/");
  auto zs = zoneset::New(r, false, "4", "E1", "H4102-J", zoneset::NewType(1), "", kHostLines);
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string body = zs->toJSON(r, "");
    bytes = body.size();
    benchmark::DoNotOptimize(body);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_WriteOnly);

}  // namespace

BENCHMARK_MAIN();
