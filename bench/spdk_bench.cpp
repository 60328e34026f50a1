// One blade read from the storage stack, end to end (lock, request record,
// connection and its task, reply conversion and decoding), against a bare
// Unix-socket exchange of the same bytes with the same in-process peer.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "libs/fabric/spdk/records.h"
#include "libs/fabric/spdk/rpc.h"

namespace {

const std::string kRequest = R"({"jsonrpc":"2.0","method":"tmq_get_blade","id":1})";
const std::string kReply =
    R"({"jsonrpc":"2.0","id":1,"result":{"active_q_pairs":12,"description":"rack 4 blade 2","fault_led":0,)"
    R"("firmware_revision":"2.14.0","fna":4,"identify_led":0,"manufacture_date":"2023-05-02",)"
    R"("manufacturer":"Maker","max_q_pairs":256,"model":"B200","part_number":"P-77","power_on_led":1,)"
    R"("ready_to_remove_led":0,"sanicap":1,"serial_number":"S1234567","slot_number":3,"usage":41,)"
    R"("uuid":"7f3c2a8e-0d51-4c7b-9a52-1e7d2b9c4f10","sets":[{"set_id":1,"free_bytes":1099511627776,)"
    R"("total_bytes":4398046511104,"usage":75,"state":{"id":1,"name":"OK","reason":"","temperature":38}}]}})";

// The copy stops one byte short of sun_path and the struct starts zeroed, so the path always ends
// in a NUL; a longer path is cut.
sockaddr_un Addr(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  return a;
}

// Answers every connection with kReply once the whole request came.
class Peer {
 public:
  // The socket listens before the constructor returns, so a client may connect at once: until
  // accept4 takes it, the connection waits in the backlog.
  Peer() {
    char tmpl[] = "/tmp/veltrane-bench-XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/stack.sock";
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a = Addr(path_);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    thread_ = std::thread([this] {
      char buf[4096];
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // Fails once the destructor has shut the listening socket down, which is how the thread
        // ends.
        if (c < 0) return;
        size_t got = 0;
        // A stream may deliver the request in pieces, so bytes are counted, not compared. The
        // client must send at least as many as kRequest holds, or close, before it gets a reply.
        while (got < kRequest.size()) {
          ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          got += static_cast<size_t>(n);
        }
        (void)!::send(c, kReply.data(), kReply.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~Peer() {
    ::shutdown(fd_, SHUT_RDWR);
    // Joined before the descriptor is closed, so the thread never calls accept4 on a number that
    // has been closed or given to another file.
    thread_.join();
    ::close(fd_);
    std::filesystem::remove_all(dir_);
  }
  const std::string& path() const { return path_; }

 private:
  std::string dir_, path_;
  int fd_ = -1;
  std::thread thread_;
};

void BM_TmqGetBlade(benchmark::State& state) {
  Peer peer;
  veltrane::fabric::spdk::SetSocketPath(peer.path());
  for (auto _ : state) {
    auto got = veltrane::fabric::spdk::TmqGetBlade();
    // Slot 3 is the slot_number of kReply, so the check shows that the reply was decoded and not
    // just received.
    if (!got.Ok() || got.Blade.SlotNumber != 3) state.SkipWithError("blade not read");
    benchmark::DoNotOptimize(got);
  }
  // Put back before Peer removes its directory, so that no later read goes to a socket that is
  // gone.
  veltrane::fabric::spdk::SetSocketPath(std::string(veltrane::fabric::spdk::kDefaultSocketPath));
}
// Wall time, because part of each exchange is spent waiting for the peer's thread, which the CPU
// time of this thread would leave out.
BENCHMARK(BM_TmqGetBlade)->UseRealTime();

void BM_BareUnixExchange(benchmark::State& state) {
  Peer peer;
  sockaddr_un a = Addr(peer.path());
  std::string reply;
  char buf[65536];
  for (auto _ : state) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    (void)!::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL);
    reply.clear();
    // The peer closes after its reply, so a recv of 0 marks the end and no length has to be
    // parsed.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<size_t>(n));
    ::close(fd);
    if (reply.size() != kReply.size()) state.SkipWithError("short reply");
  }
}
BENCHMARK(BM_BareUnixExchange)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
