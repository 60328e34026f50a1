// Reading back a paged read of 25,000 full-inventory documents (pages of
// 10,000, 10,000 and 5,000 hits, as the paged search returns them): the
// pages decoded into the read-back records, against nlohmann::json parsing
// the same bytes. Time per read of the three pages, and the peak of heap
// bytes in use during one read ("peak_MB"), both in one run.
//
//   cmake --build build --target es_bench && build/bench/es_bench
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "libs/es/es.h"
#include "esstructure/esstructure.h"
#include "platform/json/record.h"

// Heap bytes in use and their peak, for the whole process.
namespace {
std::atomic<long long> inUse{0}, peak{0};
void Count(long long n) {
  long long now = inUse.fetch_add(n, std::memory_order_relaxed) + n;
  long long p = peak.load(std::memory_order_relaxed);
  while (now > p && !peak.compare_exchange_weak(p, now, std::memory_order_relaxed)) {
  }
}
}  // namespace

void* operator new(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  Count(static_cast<long long>(malloc_usable_size(p)));
  return p;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  Count(-static_cast<long long>(malloc_usable_size(p)));
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
// The array forms too: the program's own would otherwise come with the plain ones.
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

namespace {

using nlohmann::json;

// One enclosure's inventory: identity, status, 6 fans, 12 drives.
json Inventory(int i) {
  auto status = [] {
    return json{{"State", {{"ID", 16}, {"Name", "In service"}}}, {"Health", json::array({{{"ID", 5}, {"Name", "OK"}}})}};
  };
  const std::string id = "enc-" + std::to_string(i);
  const std::string self = "http://10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250) +
                           ":8080/Storage/Devices/" + id + "/";
  json fans = json::array(), media = json::array();
  for (int f = 0; f < 6; ++f)
    fans.push_back({{"ID", "fan" + std::to_string(f)}, {"Name", "Fan " + std::to_string(f)}, {"Status", status()},
                    {"CurrentSpeed", 4000 + f * 10 + i % 7}, {"Self", self + "Fans/fan" + std::to_string(f) + "/"}});
  for (int d = 0; d < 12; ++d)
    media.push_back({{"ID", "d" + std::to_string(d)}, {"Name", "Drive " + std::to_string(d)}, {"Status", status()},
                     {"Capacity", 18000207937536ull}, {"Manufacturer", "VENDOR"}, {"Model", "HDD-18T"},
                     {"SerialNumber", "SN" + std::to_string(i * 100 + d)}, {"Version", "A1B2"},
                     {"DurableName", "5000c500" + std::to_string(10000000 + i * 12 + d)},
                     {"Self", self + "Media/d" + std::to_string(d) + "/"}});
  return {{"@timestamp", "2024-03-05T14:07:09.1234Z"},
          {"DocumentType", "varnex-full"},
          {"Self", self},
          {"ID", id},
          {"Name", id},
          {"Model", "E60"},
          {"SerialNumber", "S" + std::to_string(i)},
          {"SystemType", {{"ID", 2}, {"Name", "Storage"}}},
          {"Status", status()},
          {"Memory", 2048},
          {"TotalCapacity", 216002495250432ull},
          {"Fans", {{"Members", fans}}},
          {"Media", {{"Members", media}}}};
}

// The three page answers, as the cluster sends them.
const std::vector<std::string>& Pages() {
  static const std::vector<std::string> pages = [] {
    std::vector<std::string> out;
    int next = 0;
    for (int size : {10000, 10000, 5000}) {
      json hits = json::array();
      for (int k = 0; k < size; ++k, ++next)
        hits.push_back({{"_index", ".ds-metric-collection-2024.03.05-000001"},
                        {"_id", "id" + std::to_string(next)},
                        {"_score", nullptr},
                        {"_source", Inventory(next)},
                        {"sort", json::array({"2024-03-05T14:07:09.1234Z", next})}});
      out.push_back(json{{"pit_id", "pit"}, {"took", 12}, {"timed_out", false},
                         {"hits", {{"total", {{"value", 25000}, {"relation", "eq"}}}, {"max_score", nullptr},
                                   {"hits", hits}}}}
                        .dump());
    }
    // The records must read every page, or the comparison means nothing.
    for (const std::string& p : out) {
      veltrane::es::esstructure::FullDeviceData d;
      if (veltrane::Error err = veltrane::json::Unmarshal(p, d)) {
        std::fprintf(stderr, "page not readable: %s\n", err.Message().c_str());
        std::abort();
      }
    }
    return out;
  }();
  return pages;
}

template <typename Read>
void Run(benchmark::State& state, Read read) {
  const auto& pages = Pages();
  std::size_t bytes = 0;
  for (const auto& p : pages) bytes += p.size();
  long long worst = 0;
  for (auto _ : state) {
    const long long base = inUse.load();
    peak.store(base);
    read(pages);
    worst = std::max(worst, peak.load() - base);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["peak_MB"] = static_cast<double>(worst) / (1 << 20);
  state.counters["pages_MB"] = static_cast<double>(bytes) / (1 << 20);
}

// Every page decoded into the full-inventory records, kept until the read ends.
void BM_PagesIntoRecords(benchmark::State& state) {
  Run(state, [](const std::vector<std::string>& pages) {
    std::vector<veltrane::es::esstructure::FullDeviceData> out(pages.size());
    for (std::size_t i = 0; i < pages.size(); ++i) (void)veltrane::json::Unmarshal(pages[i], out[i]);
    benchmark::DoNotOptimize(out);
  });
}
BENCHMARK(BM_PagesIntoRecords)->Unit(benchmark::kMillisecond)->Iterations(3);

// Every page parsed by nlohmann::json, kept until the read ends.
void BM_PagesIntoNlohmann(benchmark::State& state) {
  Run(state, [](const std::vector<std::string>& pages) {
    std::vector<json> out;
    for (const auto& p : pages) out.push_back(json::parse(p));
    benchmark::DoNotOptimize(out);
  });
}
BENCHMARK(BM_PagesIntoNlohmann)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
