// GET /Storage/Devices/<id>/Full/ of a compute node with the 102-slot
// enclosure of tests/fixtures/storage/enc102, served by the stand-in tools of
// tests/peers (ls, sg_map, sg_inq, sg_ses, nvme first on PATH): the whole
// request through the router (without the gate), the context alone (the
// inventory, the page reads and the document), and the writing of the
// document alone (the ETag form and the body from a built context).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "component/base/service.h"
#include "global/context.h"
#include "global/devicetype.h"
#include "global/escredentials.h"
#include "global/paths.h"
#include "job/launcher.h"
#include "libs/logx/exec.h"
#include "libs/logx/log.h"
#include "storage/storage.h"

namespace {

namespace fs = std::filesystem;
using namespace veltrane;

std::string SourceDir() {
  if (const char* s = getenv("VELTRANE_SOURCE_DIR")) return s;
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path().parent_path().string();
}
const char* const kVars[] = {"INVENTORY_FIXTURES", "SGINQ_FIXTURES", "SGSES_FIXTURES", "NVME_FIXTURES"};
constexpr const char* kTarget = "/Storage/Devices/5000c500abcdef00/Full/";

// The fixture host, the stand-ins first on PATH and the service's files in
// a temporary directory, while it lives.
struct Host {
  fs::path dir;
  std::string oldPath;
  logx::ExecSource runner;
  component::base::ServiceSettings settings;
  component::base::ServicePaths paths;
  job::Launcher launcher;
  component::base::Service svc;

  Host() {
    char tmpl[] = "/tmp/veltrane-storage-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    const std::string source = SourceDir();
    for (const char* v : kVars) setenv(v, (source + "/tests/fixtures/storage/enc102").c_str(), 1);
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "tmp");
    {
      std::ofstream lsblk(dir / "bin" / "lsblk");
      lsblk << "#!/bin/sh\necho '{\"blockdevices\": []}'\n";
    }
    ::chmod((dir / "bin" / "lsblk").c_str(), 0755);
    const std::string peers = source + "/tests/peers/";
    const char* p = getenv("PATH");
    oldPath = p ? p : "";
    setenv("PATH",
           ((dir / "bin").string() + ":" + peers + "inventory:" + peers + "sginq:" + peers + "sgses:" + peers +
            "nvme:" + oldPath)
               .c_str(),
           1);
    global::Ctx().paths = global::Paths(dir.string(), (dir / "tmp").string());
    fs::create_directories(global::Ctx().paths.support);
    logx::SetLogging("/dev/null", "error", 1 << 30);
    global::DeviceType = global::DeviceComputeN;
    settings.redfishCredentials = global::RedfishCredentials;
    paths.sesFwUpload = global::Ctx().paths.sesFwUpload;
    svc = {.runner = &runner, .settings = &settings, .deviceType = global::DeviceType, .paths = &paths,
           .jobs = &launcher};
    storage::DoInit(svc);
  }
  ~Host() {
    setenv("PATH", oldPath.c_str(), 1);
    for (const char* v : kVars) unsetenv(v);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

http::Request Request() {
  http::Request r = http::Request::Make("GET", kTarget);
  r.host = "127.0.0.1:8080";
  return r;
}

void BM_StorageFullRequest(benchmark::State& state) {
  Host host;
  for (auto _ : state) {
    http::Request r = Request();
    http::ResponseWriter w;
    storage::ServeDevices(w, r, "admin");
    if (w.Status() != 200) {
      state.SkipWithError("the device was not served");
      break;
    }
    benchmark::DoNotOptimize(w.Body().size());
  }
}
BENCHMARK(BM_StorageFullRequest)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_StorageFullContext(benchmark::State& state) {
  Host host;
  for (auto _ : state) {
    http::Request r = Request();
    storage::Context ctx = storage::NewContext(r, false);
    if (!ctx.First()) {
      state.SkipWithError("no device in the context");
      break;
    }
  }
}
BENCHMARK(BM_StorageFullContext)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_StorageFullWrite(benchmark::State& state) {
  Host host;
  http::Request r = Request();
  storage::Context ctx = storage::NewContext(r, false);
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string tagForm = storage::toJSON(r, ctx.Devices, true, false);
    const std::string body = storage::toJSON(r, ctx.Devices, true, true);
    bytes = body.size();
    benchmark::DoNotOptimize(tagForm.size());
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_StorageFullWrite)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
