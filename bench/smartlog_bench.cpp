// Decoding SMART data: an ATA data and threshold block pair with a full
// attribute table, and an NVMe health log page, each decoded and written as
// its JSON document. Time per document and allocations per document.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "medium/smartlog/ata/ata.h"
#include "medium/smartlog/nvme/nvme.h"
#include "platform/json/record.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
// The sum of the requested sizes. Frees are not subtracted, so it measures allocation traffic and
// not memory in use.
std::atomic<std::size_t> gAllocated{0};
std::atomic<std::size_t> gAllocations{0};
}  // namespace

void* operator new(std::size_t n) {
  gAllocated.fetch_add(n, std::memory_order_relaxed);
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
// The replaced operator new takes its memory from malloc, so each form of delete has to hand it
// back to free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {
using namespace veltrane::medium::smartlog;

// A drive reporting 24 known attributes (the usual count of a disk).
void AtaBlocks(std::string& data, std::string& thr) {
  static constexpr uint8_t kIds[] = {1,   3,   4,   5,   7,   9,   10,  12,  183, 184, 187, 188,
                                     189, 190, 191, 192, 193, 194, 197, 198, 199, 240, 241, 242};
  data.assign(512, '\0');
  thr.assign(512, '\0');
  int n = 0;
  for (uint8_t id : kIds) {
    // Entries are 12 bytes long and start at offset 2: the first at 2, the second at 14, the 24th
    // at 278, ending before byte 290.
    const std::size_t at = 2 + 12 * static_cast<std::size_t>(n++);
    data[at] = static_cast<char>(id);
    data[at + 1] = 0x33;
    data[at + 3] = 100;
    data[at + 4] = 90;
    // Fills the raw value with bytes that differ per attribute; the cast keeps the low eight bits,
    // so id 194 starts at 1358 % 256 = 78.
    for (std::size_t k = 0; k < 7; ++k) data[at + 5 + k] = static_cast<char>(id * 7 + k);
    // The threshold entry has the same id at the same offset as its data entry, and its limit of
    // 10 lies below the values 100 and 90 set above.
    thr[at] = static_cast<char>(id);
    thr[at + 1] = 10;
  }
  data[362] = static_cast<char>(0x82);
  data[373] = static_cast<char>(0xFF);
  data[375] = 0x0C;
  data[376] = 0x01;
}

// Runs the callable once per iteration and takes the counter differences around it. They are
// overwritten each time, so the figures are those of the last document, not an average.
template <typename F>
void Measure(benchmark::State& state, F&& decodeAndWrite) {
  std::size_t bytes = 0, allocs = 0, jsonBytes = 0;
  for (auto _ : state) {
    const std::size_t before = gAllocated.load(), beforeN = gAllocations.load();
    std::string doc = decodeAndWrite();
    benchmark::DoNotOptimize(doc.data());
    jsonBytes = doc.size();
    bytes = gAllocated.load() - before;
    allocs = gAllocations.load() - beforeN;
  }
  state.counters["allocs_per_doc"] = static_cast<double>(allocs);
  state.counters["bytes_per_doc"] = static_cast<double>(bytes);
  state.counters["json_bytes"] = static_cast<double>(jsonBytes);
}

void BM_AtaDecode(benchmark::State& state) {
  std::string data, thr;
  AtaBlocks(data, thr);
  const std::string sense = "count=0x0 lba=0xc24f00 device=0xa0 status=0x50";
  Measure(state, [&] { return veltrane::json::Marshal(ata::buildSmartLogData(data, thr, sense)); });
}
BENCHMARK(BM_AtaDecode);

void BM_NvmeDecode(benchmark::State& state) {
  std::string page(512, '\0');
  // A pattern over the first 232 bytes gives the decoder non-zero fields to write; the rest of the
  // page stays zero.
  for (std::size_t i = 0; i < 232; ++i) page[i] = static_cast<char>(i * 13);
  // Set after the pattern, which would overwrite it. Bytes 1 and 2 are the composite temperature
  // in kelvin, low byte first: 0x013A is 314 K, about 41 °C.
  page[1] = 0x3A;
  page[2] = 0x01;
  Measure(state, [&] { return veltrane::json::Marshal(nvme::Decode(page)); });
}
BENCHMARK(BM_NvmeDecode);

}  // namespace

BENCHMARK_MAIN();
