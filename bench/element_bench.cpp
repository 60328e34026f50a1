// A GET of the 102-slot Slots collection through the element frame (the
// collection built from the enclosure's pages, selection, headers, entity
// tag, body) against the JSON writer alone on the same document, and the
// ratio of the two measured side by side in one loop.
//
// The fixture pages come from tests/fixtures/ses/sg7 through the sg_ses
// stand-in, read once; found beside the build directory (or under
// $VELTRANE_SOURCE_DIR).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "libs/logx/exec.h"
#include "libs/logx/log.h"
#include "libs/netx/httpx/route.h"
#include "libs/scsi/ses/pages.h"
#include "element/slot/slot.h"

namespace {

using namespace veltrane;
namespace fs = std::filesystem;

fs::path SourceDir() {
  if (const char* s = getenv("VELTRANE_SOURCE_DIR")) return s;
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path().parent_path();
}

const enclosure::SesEnclosure& Enclosure() {
  static const std::shared_ptr<enclosure::SesEnclosure> enc = [] {
    const fs::path src = SourceDir();
    const std::string path = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", ((src / "tests/peers/sgses").string() + ":" + path).c_str(), 1);
    setenv("SGSES_FIXTURES", (src / "tests/fixtures/ses").c_str(), 1);
    logx::ExecSource runner;
    auto e = std::make_shared<enclosure::SesEnclosure>();
    e->SCSIEnclosureDevice = std::make_shared<scsi::Device>();
    e->SCSIEnclosureDevice->DeviceHandle = "/dev/sg7";
    e->SCSIEnclosureDevice->Pages = std::make_shared<scsi::ses::Pages>();
    e->SCSIEnclosureDevice->Pages->DeviceHandle = "/dev/sg7";
    if (e->SCSIEnclosureDevice->Pages->GetPage02(&runner) || e->SCSIEnclosureDevice->Pages->GetPage0A(&runner))
      std::abort();
    setenv("PATH", path.c_str(), 1);
    return e;
  }();
  return *enc;
}

http::Request Get() {
  http::Request r = http::Request::Make("GET", "/Storage/Devices/5000c500abcdef00/Slots/");
  r.host = "192.168.0.10:8443";
  r.remoteIP = "127.0.0.1";
  netx::httpx::AdmissionOf(r).user = "admin";
  return r;
}

std::size_t ThroughFrame() {
  http::Request r = Get();
  http::ResponseWriter w;
  const auto* enc = &Enclosure();
  component::base::Call c(w, r, "admin");
  element::slot::Handler(element::slot::New(r, enc), c, enc, nullptr);
  if (w.Status() != 200) std::abort();
  return w.Body().size();
}

void BM_SlotsGetThroughFrame(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ThroughFrame());
}
BENCHMARK(BM_SlotsGetThroughFrame);

void BM_SlotsJSONWriterOnly(benchmark::State& state) {
  http::Request r = Get();
  auto slots = element::slot::New(r, &Enclosure());
  for (auto _ : state) benchmark::DoNotOptimize(json::MarshalData(*slots));
  state.counters["bytes"] = static_cast<double>(json::MarshalData(*slots).size());
}
BENCHMARK(BM_SlotsJSONWriterOnly);

// Both in one loop: the frame's time over the writer's.
void BM_SlotsFrameOverWriter(benchmark::State& state) {
  http::Request r = Get();
  auto slots = element::slot::New(r, &Enclosure());
  std::chrono::nanoseconds frame{0}, writer{0};
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(ThroughFrame());
    auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(json::MarshalData(*slots));
    auto t2 = std::chrono::steady_clock::now();
    frame += t1 - t0;
    writer += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["frame_us"] = std::chrono::duration<double, std::micro>(frame).count() / n;
  state.counters["writer_us"] = std::chrono::duration<double, std::micro>(writer).count() / n;
  state.counters["ratio"] = static_cast<double>(frame.count()) / static_cast<double>(writer.count());
}
BENCHMARK(BM_SlotsFrameOverWriter);

}  // namespace

BENCHMARK_MAIN();
