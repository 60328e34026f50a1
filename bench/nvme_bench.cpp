// NVMe controller data: the cost of laying out one Identify Controller page
// (time, bytes allocated per record) next to the cost of the command that
// fetches it (a stand-in "nvme" run through the runner), as a ratio; and the
// start-up load of the PCI vendor and IEEE OUI listings with the vendor
// filter (time, entries kept).
#include <benchmark/benchmark.h>
#include <re2/re2.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <random>

#include "global/settings.h"
#include "libs/logx/exec.h"
#include "libs/logx/log.h"
#include "libs/nvme/identify.h"
#include "libs/nvme/names.h"

// Bytes handed out by operator new, counted while `gCounting` is set.
namespace {
std::atomic<bool> gCounting{false};
std::atomic<std::size_t> gAllocated{0};
}  // namespace

void* operator new(std::size_t n) {
  if (gCounting.load(std::memory_order_relaxed)) gAllocated.fetch_add(n, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
// The array forms too: the program's own would otherwise come with the plain ones.
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

namespace {

using namespace veltrane;

std::string Page() {
  std::mt19937 rnd(42);
  std::string page(4096, '\0');
  for (char& c : page) c = static_cast<char>(rnd());
  page.replace(4, 20, "S3XNA0R123456       ");
  page.replace(24, 40, std::string("Model 3000 NVMe") + std::string(25, ' '));
  page[256] = 0x06;
  page[257] = 0x00;
  return page;
}

// A directory first on PATH with an "nvme" that prints the page.
struct StandIn {
  std::filesystem::path dir;
  std::string oldPath;
  StandIn() {
    char tmpl[] = "/tmp/nvme-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    std::ofstream(dir / "idctrl.bin", std::ios::binary) << Page();
    const auto script = dir / "nvme";
    std::ofstream(script) << "#!/bin/sh\nexec cat '" << (dir / "idctrl.bin").string() << "'\n";
    chmod(script.c_str(), 0755);
    oldPath = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (dir.string() + ":" + oldPath).c_str(), 1);
  }
  ~StandIn() {
    setenv("PATH", oldPath.c_str(), 1);
    std::filesystem::remove_all(dir);
  }
};

void Quiet() { logx::SetLogging("/dev/null", "info", 20'000'000); }

void BM_DecodeIdentifyController(benchmark::State& state) {
  Quiet();
  const std::string page = Page();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string data = page;
    gAllocated = 0;
    gCounting = true;
    auto id = nvme::DecodeIdentifyController("/dev/nvme0", std::move(data));
    gCounting = false;
    bytes = gAllocated + page.size();  // the page the record keeps
    benchmark::DoNotOptimize(id);
  }
  state.counters["bytes_per_record"] = static_cast<double>(bytes);
  state.counters["sizeof_record"] = static_cast<double>(sizeof(nvme::IdentifyController));
}
BENCHMARK(BM_DecodeIdentifyController);

void BM_StandInIdCtrlCommand(benchmark::State& state) {
  Quiet();
  StandIn standIn;
  logx::ExecSource runner;
  for (auto _ : state) {
    auto r = runner.LoggedExec({"nvme", "id-ctrl", "-b", "/dev/nvme0"}, {.raw = true});
    if (r.Output.size() != 4096) state.SkipWithError("stand-in gave no page");
  }
}
BENCHMARK(BM_StandInIdCtrlCommand)->UseRealTime();

// One NewIdentifyController, split into its command and its layout.
void BM_IdCtrlDecodeToCommandRatio(benchmark::State& state) {
  Quiet();
  StandIn standIn;
  logx::ExecSource runner;
  using Clock = std::chrono::steady_clock;
  Clock::duration command{}, decode{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto r = runner.LoggedExec({"nvme", "id-ctrl", "-b", "/dev/nvme0"}, {.raw = true});
    const auto t1 = Clock::now();
    auto id = nvme::DecodeIdentifyController("/dev/nvme0", std::move(r.Output));
    decode += Clock::now() - t1;
    command += t1 - t0;
    benchmark::DoNotOptimize(id);
  }
  const double n = static_cast<double>(state.iterations());
  const double c = std::chrono::duration<double, std::micro>(command).count() / n;
  const double d = std::chrono::duration<double, std::micro>(decode).count() / n;
  state.counters["command_us"] = c;
  state.counters["decode_us"] = d;
  state.counters["decode_per_command"] = d / c;
}
BENCHMARK(BM_IdCtrlDecodeToCommandRatio)->UseRealTime();

void BM_LoadDebianListings(benchmark::State& state) {
  Quiet();
  const std::string pci = "/usr/share/misc/pci.ids", oui = "/usr/share/ieee-data/oui.txt";
  if (!std::filesystem::exists(pci) || !std::filesystem::exists(oui)) {
    state.SkipWithError("pci.ids or ieee-data not installed");
    return;
  }
  const RE2 filter(global::PciVendorFilter);
  std::size_t vendors = 0, devices = 0, ouis = 0;
  for (auto _ : state) {
    auto p = nvme::ReadPciIds(pci, &filter);
    auto o = nvme::ReadIeeeOuis(oui, &filter);
    vendors = p.size();
    devices = 0;
    for (const auto& [k, v] : p) devices += v.PciVendorDevices.size();
    ouis = o.size();
  }
  state.counters["pci_vendors_kept"] = static_cast<double>(vendors);
  state.counters["pci_devices_kept"] = static_cast<double>(devices);
  state.counters["ouis_kept"] = static_cast<double>(ouis);
}
BENCHMARK(BM_LoadDebianListings)->Unit(benchmark::kMillisecond);

void BM_LoadPciIds(benchmark::State& state) {
  Quiet();
  const RE2 filter(global::PciVendorFilter);
  for (auto _ : state) benchmark::DoNotOptimize(nvme::ReadPciIds("/usr/share/misc/pci.ids", &filter));
}
BENCHMARK(BM_LoadPciIds)->Unit(benchmark::kMillisecond);

void BM_LoadIeeeOuis(benchmark::State& state) {
  Quiet();
  const RE2 filter(global::IEEEOrgFilter);
  for (auto _ : state) benchmark::DoNotOptimize(nvme::ReadIeeeOuis("/usr/share/ieee-data/oui.txt", &filter));
}
BENCHMARK(BM_LoadIeeeOuis)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
