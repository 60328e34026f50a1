// Decoding a 1 KiB page laid out as a table of 250 byte-field descriptors:
// time per page, and bytes of memory per decoded page (the Items themselves
// plus what they allocate).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "libs/abd/item.h"

// Counting allocator of this executable: every new goes to malloc, so the
// frees below match even where the compiler cannot see it.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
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
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {
using veltrane::abd::Item;

constexpr int kItems = 250;

// The layout: mostly 4-byte fields, every third one a masked bit field,
// every tenth a 24-byte text field, all over one 1 KiB page.
std::vector<Item> MakeLayout() {
  std::vector<Item> layout;
  layout.reserve(kItems);
  for (int i = 0; i < kItems; ++i) {
    const auto off = static_cast<uint16_t>(i * 4);
    if (i % 10 == 0)
      layout.push_back(Item(off, 24).NewBE());
    else if (i % 3 == 0)
      layout.push_back(Item(off, 1, {0xF0}).NewBE());
    else
      layout.push_back(Item(off, 4).NewBE());
  }
  return layout;
}

std::string MakePage() {
  std::string page(1024, '\0');
  for (std::size_t i = 0; i < page.size(); ++i) page[i] = static_cast<char>(i % 40 < 24 ? 'A' + i % 26 : i * 7);
  return page;
}

void BM_DecodePage(benchmark::State& state) {
  const std::vector<Item> layout = MakeLayout();
  const std::string page = MakePage();
  std::size_t bytes = 0, allocs = 0;
  for (auto _ : state) {
    const std::size_t before = gAllocated.load(), beforeN = gAllocations.load();
    std::vector<Item> decoded;
    decoded.reserve(layout.size());
    for (const Item& proto : layout) {
      decoded.push_back(proto);
      decoded.back().LoadData(page);
    }
    benchmark::DoNotOptimize(decoded.data());
    bytes = gAllocated.load() - before;
    allocs = gAllocations.load() - beforeN;
  }
  state.counters["bytes_per_page"] = static_cast<double>(bytes);
  state.counters["allocs_per_page"] = static_cast<double>(allocs);
  state.counters["sizeof_Item"] = sizeof(Item);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1024);
}
BENCHMARK(BM_DecodePage);

void BM_DecodeAndNumbers(benchmark::State& state) {
  const std::vector<Item> layout = MakeLayout();
  const std::string page = MakePage();
  std::vector<Item> decoded = layout;
  for (auto _ : state) {
    uint64_t sum = 0;
    for (Item& it : decoded) {
      it.LoadData(page);
      sum += it.Uint64();
    }
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_DecodeAndNumbers);

void BM_PageJSON(benchmark::State& state) {
  std::vector<Item> decoded = MakeLayout();
  const std::string page = MakePage();
  for (Item& it : decoded) it.LoadData(page);
  std::string out;
  for (auto _ : state) {
    out.clear();
    out.push_back('[');
    for (const Item& it : decoded) {
      it.AppendJSON(out);
      out.push_back(',');
    }
    out.back() = ']';
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["json_bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_PageJSON);

}  // namespace

BENCHMARK_MAIN();
