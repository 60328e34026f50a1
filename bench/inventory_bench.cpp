// The enclosure inventory of a host with a 102-slot enclosure and 100 SAS
// drives in its slots, served by the stand-in tools of tests/peers (ls,
// sg_map, sg_inq, sg_raw, sg_ses, nvme first on PATH) over the pages that
// tests/fixtures/inventory/make_fixtures.py --big writes: list the devices,
// read every drive's INQUIRY, VPD pages and capacity, the enclosure's pages,
// and match the slots. Wall time per inventory, one device at a time against
// the default of several at once.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "libs/enclosure/enclosure.h"
#include "libs/logx/exec.h"
#include "libs/logx/log.h"
#include "libs/logx/parallel.h"

namespace {

namespace fs = std::filesystem;
using namespace veltrane;

// The source tree: $VELTRANE_SOURCE_DIR, else the parent of the build
// directory the benchmark runs from.
std::string SourceDir() {
  if (const char* s = getenv("VELTRANE_SOURCE_DIR")) return s;
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path().parent_path().string();
}
constexpr int kDrives = 100;
const char* const kVars[] = {"INVENTORY_FIXTURES", "SGINQ_FIXTURES", "SGSES_FIXTURES", "NVME_FIXTURES"};

// The fixture host, and the stand-ins first on PATH, while it lives.
struct Host {
  fs::path dir;
  std::string oldPath;
  bool ok = false;

  Host() {
    char tmpl[] = "/tmp/veltrane-inventory-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    const std::string source = SourceDir();
    const std::string make =
        "python3 '" + source + "/tests/fixtures/inventory/make_fixtures.py' --big '" + dir.string() + "'";
    ok = std::system(make.c_str()) == 0;
    for (const char* v : kVars) setenv(v, dir.c_str(), 1);
    const std::string peers = source + "/tests/peers/";
    const char* p = getenv("PATH");
    oldPath = p ? p : "";
    setenv("PATH",
           (peers + "inventory:" + peers + "sginq:" + peers + "sgses:" + peers + "nvme:" + oldPath).c_str(), 1);
  }
  ~Host() {
    setenv("PATH", oldPath.c_str(), 1);
    for (const char* v : kVars) unsetenv(v);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

void BM_EnclosureInventory(benchmark::State& state) {
  Host host;
  if (!host.ok) {
    state.SkipWithError("the fixture host could not be written");
    return;
  }
  logx::SetLogging("/dev/null", "error", 1 << 30);
  logx::ExecSource runner;
  logx::SetDeviceReadParallelism(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto encs = enclosure::New(runner);
    if (encs->size() != 1 || (*encs)[0]->AttachedSCSIDevices.size() != kDrives) {
      state.SkipWithError("the inventory did not attach every drive");
      break;
    }
  }
  state.counters["drives"] = kDrives;
  logx::SetDeviceReadParallelism(8);
}
BENCHMARK(BM_EnclosureInventory)
    ->ArgName("parallel")
    ->Arg(1)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
