// A scan of 100 SCSI generic devices served by stand-in tools (sg_map, ls,
// sg_inq, sg_raw as small shell scripts first on PATH): list the devices,
// read every INQUIRY to split off enclosures, then read every capacity.
// Wall time per scan, one device at a time against the default of several
// at once.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "libs/logx/exec.h"
#include "libs/logx/log.h"
#include "libs/scsi/devices.h"

namespace {

namespace fs = std::filesystem;
using namespace veltrane;

constexpr int kDevices = 100;

void Script(const fs::path& path, const std::string& body) {
  std::ofstream(path, std::ios::trunc) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
}

// A directory of stand-ins and device pages, first on PATH while it lives.
struct Host {
  fs::path dir;
  std::string oldPath;

  Host() {
    char tmpl[] = "/tmp/veltrane-scan-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    std::string inquiry(36, '\0');  // a direct-access disk
    inquiry[2] = 0x06;
    inquiry[4] = 31;
    inquiry.replace(8, 24, "BENCH   VIRTUAL DISK    ");
    inquiry.replace(32, 4, "0001");
    std::string capacity(32, '\0');  // last block 0x1fffff of 512 bytes
    capacity[5] = 0x1f, capacity[6] = '\xff', capacity[7] = '\xff', capacity[10] = 0x02;
    std::ofstream map(dir / "sg_map.out"), list(dir / "ls.out");
    for (int i = 0; i < kDevices; ++i) {
      const std::string sg = "sg" + std::to_string(i);
      fs::create_directories(dir / sg);
      std::ofstream(dir / sg / "inq.bin", std::ios::binary) << inquiry;
      std::ofstream(dir / sg / "rc.bin", std::ios::binary) << capacity;
      map << "/dev/" << sg << "  /dev/sd" << static_cast<char>('a' + i % 26) << i / 26 << "\n";
      list << "/dev/" << sg << "\n";
    }
    const std::string d = dir.string();
    Script(dir / "sg_map", "exec /bin/cat '" + d + "/sg_map.out'");
    Script(dir / "ls", "exec /bin/cat '" + d + "/ls.out'");
    Script(dir / "sg_inq", "eval \"dev=\\${$#}\"; exec /bin/cat '" + d + "/'\"${dev##*/}\"/inq.bin");
    Script(dir / "sg_raw", "exec /bin/cat '" + d + "/'\"${4##*/}\"/rc.bin");
    const char* p = getenv("PATH");
    oldPath = p ? p : "";
    setenv("PATH", (d + ":" + oldPath).c_str(), 1);
  }
  ~Host() {
    setenv("PATH", oldPath.c_str(), 1);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

void BM_Scan(benchmark::State& state) {
  Host host;
  logx::SetLogging("/dev/null", "error", 1 << 30);
  logx::ExecSource runner;
  scsi::SetScanParallelism(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    scsi::Devices devs = scsi::New(runner);
    scsi::Devices ses = devs.DevicesOnly(runner);
    devs.GetReadCapacities(runner);
    if (devs.size() != kDevices || ses.size() != 0 || devs[kDevices - 1]->Capacity() != "1073741824") {
      state.SkipWithError("the scan did not read every device");
      break;
    }
  }
  state.counters["devices"] = kDevices;
  scsi::SetScanParallelism(8);
}
BENCHMARK(BM_Scan)->ArgName("parallel")->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
