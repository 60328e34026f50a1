// Reading and decoding the pages 0x01, 0x02, 0x07 and 0x0A of a 102-slot
// enclosure (page 0x00 is read first, as always): time per enclosure
// through an enclosure manager on a Unix socket, through the sg_ses
// stand-in (five program runs); heap bytes a decoded page set holds, the
// size of one slot record, and allocations per enclosure.
//
// The fixture pages come from tests/fixtures/ses/sg7, found beside the
// build directory (or under $VELTRANE_SOURCE_DIR).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <thread>

#include "libs/logx/exec.h"
#include "libs/scsi/ses/pages.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
// Usable bytes of the blocks currently allocated through operator new; HeldBytes takes the
// difference of two readings.
std::atomic<long> gLive{0};
// Only ever grows, so the difference around a loop is the number of allocations made in it.
std::atomic<std::size_t> gAllocations{0};
}  // namespace

void* operator new(std::size_t n) {
  // malloc(0) may return null, but operator new has to return a valid pointer, hence the minimum
  // of one byte.
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  // Counts the usable size, not n, because the unsized delete knows only the pointer. Asking
  // malloc for the size on both sides makes each free cancel its allocation exactly.
  gLive.fetch_add(static_cast<long>(malloc_usable_size(p)), std::memory_order_relaxed);
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  return p;
}
// The array and sized forms forward to the plain ones, so each block is counted once on either
// side.
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept {
  if (p) gLive.fetch_sub(static_cast<long>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

namespace {

namespace ses = veltrane::scsi::ses;
namespace fs = std::filesystem;

const std::vector<uint8_t> kPages = {0x01, 0x02, 0x07, 0x0A};

fs::path SourceDir() {
  if (const char* s = getenv("VELTRANE_SOURCE_DIR")) return s;
  // Three steps up from the executable: /src/build/bench/ses_bench leads to /src.
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path().parent_path();
}

// A file that can't be opened gives an empty string, not an error.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// An enclosure manager serving the fixture pages, one request a connection.
class Manager {
 public:
  Manager(const std::string& path, const fs::path& pages) {
    for (int code : {0x00, 0x01, 0x02, 0x07, 0x0A}) {
      char name[16];
      std::snprintf(name, sizeof name, "page%02x.bin", code);
      pages_[code] = ReadFile(pages / name);
    }
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    ::unlink(path.c_str());
    // The socket is listening before the thread starts, so a client may connect as soon as the
    // constructor returns.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) std::abort();
    thread_ = std::thread([this] { Serve(); });
  }
  ~Manager() {
    // The order matters: raise the flag, wait for Serve to leave its loop, and only then close the
    // descriptor it polls.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms timeout bounds how long the destructor waits, since stop_ is looked at only
      // between polls.
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      uint8_t req[10];
      std::size_t got = 0;
      // A stream socket may deliver the ten bytes in pieces, so reading goes on until they are
      // complete or the peer closes.
      while (got < sizeof req) {
        ssize_t n = ::recv(c, req + got, sizeof req - got, 0);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      // The last request byte selects the page; a short request gets page 0x00.
      const std::string& data = pages_[got == sizeof req ? req[9] : 0];
      // An eight-byte header precedes the page: bytes 2 and 3 echo the request, and the last two
      // hold the length, high byte first. A page of 1500 bytes (0x05DC) gives 0x05, 0xDC.
      std::string reply = {1, 1, static_cast<char>(req[2]), static_cast<char>(req[3]), 0, 0,
                           static_cast<char>(data.size() >> 8), static_cast<char>(data.size() & 0xFF)};
      reply += data;
      for (std::size_t off = 0; off < reply.size();) {
        // MSG_NOSIGNAL turns a client that has gone away into an error return instead of a SIGPIPE
        // that would end the benchmark.
        ssize_t n = ::send(c, reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
      ::close(c);
    }
  }

  int fd_ = -1;
  // 256 entries, so any value of the request byte is a valid index; codes that weren't loaded give
  // an empty page.
  std::string pages_[256];
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void Report(benchmark::State& state, std::size_t allocations, long held) {
  state.counters["allocs/enclosure"] =
      benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(state.iterations()));
  state.counters["held_bytes"] = static_cast<double>(held);
  state.counters["slot_record_bytes"] = sizeof(ses::ElementArrayDeviceSlot);
}

// Heap bytes one decoded page set holds (the record itself included).
long HeldBytes(const std::function<void(ses::Pages&)>& read) {
  const long before = gLive.load();
  auto p = std::make_unique<ses::Pages>();
  read(*p);
  // Read while the page set is still alive. Buffers that were freed during the read have already
  // cancelled out.
  const long held = gLive.load() - before;
  return held;
}

void BM_ReadDecode102_Socket(benchmark::State& state) {
  char dir[] = "/tmp/ses-bench-XXXXXX";
  if (!mkdtemp(dir)) std::abort();
  const std::string sock = std::string(dir) + "/em.sock";
  Manager em(sock, SourceDir() / "tests/fixtures/ses/sg7");
  ses::SetEnclosureManagerAddress(sock);
  ses::Implementation = ses::Socket;
  auto read = [](ses::Pages& p) {
    if (p.GetSesSupportedPages(nullptr, kPages)) std::abort();
  };
  // Taken after the setup, so starting the manager isn't counted.
  const std::size_t a0 = gAllocations.load();
  for (auto _ : state) {
    ses::Pages p;
    read(p);
    benchmark::DoNotOptimize(p.Page02->ElementArrayDeviceSlots.data());
  }
  // Computed before HeldBytes, whose extra read would otherwise add to the count.
  const std::size_t allocations = gAllocations.load() - a0;
  Report(state, allocations, HeldBytes(read));
  // BM_ReadDecode102_SgSes doesn't choose an implementation itself, so the socket must not stay
  // selected.
  ses::Implementation = ses::SgUtils;
  ses::SetEnclosureManagerAddress("localhost:44441");
  fs::remove_all(dir);
}
BENCHMARK(BM_ReadDecode102_Socket)->Unit(benchmark::kMicrosecond);

void BM_ReadDecode102_SgSes(benchmark::State& state) {
  // Copied to a string, because the setenv below may invalidate the pointer from getenv; the copy
  // also restores PATH at the end.
  const std::string path = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", ((SourceDir() / "tests/peers/sgses").string() + ":" + path).c_str(), 1);
  setenv("SGSES_FIXTURES", (SourceDir() / "tests/fixtures/ses").c_str(), 1);
  unsetenv("SGSES_LOG");
  veltrane::logx::ExecSource runner;
  auto read = [&](ses::Pages& p) {
    p.DeviceHandle = "/dev/sg7";
    if (p.GetSesSupportedPages(&runner, kPages)) std::abort();
  };
  const std::size_t a0 = gAllocations.load();
  for (auto _ : state) {
    ses::Pages p;
    read(p);
    benchmark::DoNotOptimize(p.Page02->ElementArrayDeviceSlots.data());
  }
  const std::size_t allocations = gAllocations.load() - a0;
  Report(state, allocations, HeldBytes(read));
  setenv("PATH", path.c_str(), 1);
}
BENCHMARK(BM_ReadDecode102_SgSes)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
