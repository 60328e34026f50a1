// The Media collection of an enclosure's 60 SCSI drives, built for a GET of
// the whole collection and for a GET of one drive: the disk type of each
// selected drive costs one "sg_logs" run (a stand-in first on PATH that
// counts its runs), so one drive runs one command where the collection runs
// sixty. Wall time per build and sg_logs runs per build.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "global/devicetype.h"
#include "libs/logx/log.h"
#include "medium/media.h"

namespace {

namespace fs = std::filesystem;
using namespace veltrane;

constexpr int kDrives = 60;

// A drive with INQUIRY data, a SAS target port and a serial number.
std::shared_ptr<scsi::Device> Drive(int i) {
  auto d = std::make_shared<scsi::Device>();
  d->DeviceHandle = "/dev/sg" + std::to_string(i + 1);
  auto inq = std::make_shared<scsi::spc::StandardInquiry>();
  std::string page(36, ' ');
  page[0] = page[1] = page[2] = page[3] = 0;
  page[4] = 31;
  page[5] = page[6] = page[7] = 0;
  page.replace(8, 5, "VELTR");
  page.replace(16, 4, "DISK");
  scsi::spc::ParseStandardInquiry(*inq, page);
  inq->VPDPages = std::make_unique<scsi::spc::VPDPages>();
  std::string vpd = {0, static_cast<char>(0x83), 0, 12, 0x61, static_cast<char>(0x93), 0, 8,
                     0x50, 0, static_cast<char>(0xc5), 0, 0, 0x10, 0, static_cast<char>(i)};
  inq->VPDPages->StandardInquiryVPD83 = std::make_unique<scsi::spc::StandardInquiryVPD83>();
  inq->VPDPages->StandardInquiryVPD83->Parse(vpd);
  d->StandardInquiry = inq;
  d->ReadCapacity = scsi::ReadCapacity{7814037167, 512};
  return d;
}

struct Host {
  fs::path dir;
  std::string oldPath;
  Host() {
    char tmpl[] = "/tmp/veltrane-media-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    const fs::path tool = dir / "sg_logs";
    std::ofstream(tool) << "#!/bin/sh\necho x >> '" << (dir / "runs").string() << "'\nexit 0\n";
    ::chmod(tool.c_str(), 0755);
    const char* p = getenv("PATH");
    oldPath = p ? p : "";
    setenv("PATH", (dir.string() + ":" + oldPath).c_str(), 1);
  }
  ~Host() {
    setenv("PATH", oldPath.c_str(), 1);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  long Runs() const {
    std::ifstream in(dir / "runs");
    long n = 0;
    for (std::string l; std::getline(in, l);) ++n;
    return n;
  }
};

void BM_MediaGet(benchmark::State& state) {
  Host host;
  logx::SetLogging("/dev/null", "error", 1 << 30);
  global::DeviceType = global::DeviceSaranthStorageBladeN;
  logx::ExecSource runner;
  medium::SetExecSource(runner);
  enclosure::SesEnclosure enc;
  enc.SCSIEnclosureDevice = std::make_shared<scsi::Device>();
  for (int i = 0; i < kDrives; ++i) enc.AttachedSCSIDevices.push_back(Drive(i));
  const bool one = state.range(0) == 1;
  // A GET of one drive goes to the compute tree's path form, where the
  // member ID of the path selects.
  global::DeviceType = one ? global::DeviceComputeN : global::DeviceSaranthStorageBladeN;
  const std::string target = one ? "/Compute/Devices/C1/Media/5000c50000100007/" : "/Storage/Devices/D1/Media/";
  std::size_t members = 0;
  for (auto _ : state) {
    http::Request r = http::Request::Make("GET", target);
    r.host = "127.0.0.1:8080";
    das::Das inventory;  // every request has its own
    auto media = medium::New(r, &enc, &inventory);
    members = media->Members.size();
  }
  state.counters["members"] = static_cast<double>(members);
  state.counters["sg_logs_per_get"] = static_cast<double>(host.Runs()) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_MediaGet)->ArgName("one_drive")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
