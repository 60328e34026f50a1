// Reading the drive documents of a proxied enclosure: 102 drives whose
// documents each answer after 20 ms (the loopback HTTPS enclosure fake of
// tests/peers), fetched as one batch with 6 workers (what the enclosure
// read uses) against 1 worker, in one run.
//
//   cmake --build build --target redfish_drives_bench && build/bench/redfish_drives_bench
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "libs/redfishclient/redfishclient.h"
#include "platform/httpclient/httpclient.h"

namespace {

using namespace veltrane;

constexpr int kDrives = 102;
// The delay sets a floor for each batch: one worker needs at least 102 * 20 ms = 2.04 s, six
// workers 17 rounds or 0.34 s.
constexpr double kDelaySeconds = 0.02;

// The fake enclosure, started once for the whole run.
struct Fake {
  std::filesystem::path dir;
  // Stays -1 until the fork, and the destructor signals only a positive pid; kill with -1 would
  // address every process the user may signal.
  pid_t pid = -1;
  // The read end of the child's stdout. It stays open for the life of the child, since writing to
  // a pipe without a reader would fail or kill it.
  FILE* out = nullptr;
  std::string address;  // "127.0.0.1:<port>"

  Fake() {
    // <root>/<build>/bench/redfish_drives_bench
    const std::filesystem::path root =
        std::filesystem::canonical("/proc/self/exe").parent_path().parent_path().parent_path();
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/redfish-drives-bench-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    dir = tmpl;
    const std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
    const std::string mk = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
                           "-subj /CN=127.0.0.1 -keyout '" + key + "' -out '" + cert + "' >/dev/null 2>&1";
    if (std::system(mk.c_str()) != 0) throw std::runtime_error("openssl");
    const std::string script = (root / "tests/peers/fake_redfish_enclosure.py").string();
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    pid = fork();
    if (pid == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      execlp("python3", "python3", script.c_str(), "--cert", cert.c_str(), "--key", key.c_str(), nullptr);
      // Reached only if execlp fails. _exit skips the exit handlers and buffered output that the
      // child inherited from the benchmark.
      _exit(127);
    }
    // With the parent's copy of the write end closed, fgets sees end of file if the child dies
    // early, instead of waiting forever.
    close(fds[1]);
    out = fdopen(fds[0], "r");
    char line[128] = {};
    if (!out || !fgets(line, sizeof line, out) || std::string(line).rfind("PORT ", 0) != 0)
      throw std::runtime_error("the fake enclosure did not start");
    // The child announces its port on the first line: for "PORT 43121" atoi starts after the five
    // characters of the prefix and stops at the newline.
    address = "127.0.0.1:" + std::to_string(std::atoi(line + 5));
    httpclient::SetPinDirectory("");
    nlohmann::json docs = nlohmann::json::object();
    for (int i = 1; i <= kDrives; ++i)
      docs["/redfish/v1/Systems/Self/Storage/abc/Drives/" + std::to_string(i)] = {
          {"Id", std::to_string(i)}, {"Name", "Disk"}, {"CapacityBytes", 1.2e12}, {"Status", {{"Health", "OK"}}}};
    Control("documents", docs.dump());
    Control("delay", R"({"seconds": )" + std::to_string(kDelaySeconds) + "}");
  }
  ~Fake() {
    if (pid > 0) {
      // The child is stopped and reaped before its certificate directory is removed.
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    if (out) fclose(out);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  void Control(const std::string& what, const std::string& body) const {
    httpclient::Request req{.method = "POST", .url = "https://" + address + "/_fake/" + what, .body = body};
    if (httpclient::Do(req, {}).err) throw std::runtime_error("fake control " + what);
  }
};

Fake& TheFake() {
  static Fake f;
  return f;
}

void BM_DriveBatch(benchmark::State& state) {
  // Fetched before the loop, so starting the enclosure is not timed. Both worker counts share the
  // one instance.
  const Fake& fake = TheFake();
  redfishclient::DeviceCred cred{.known = true, .authorization = httpclient::BasicAuth("bench", "bench")};
  std::vector<std::string> urls;
  for (int i = 1; i <= kDrives; ++i)
    urls.push_back("https://" + fake.address + "/redfish/v1/Systems/Self/Storage/abc/Drives/" + std::to_string(i));
  size_t read = 0;
  for (auto _ : state) {
    // Atomic so that the callback can count from several workers at once. It starts afresh for
    // each batch, so the drives counter shows the last batch.
    std::atomic<size_t> got{0};
    redfishclient::GetRedfishRequests(cred, urls, 120, static_cast<int>(state.range(0)),
                                      [&](size_t, nlohmann::json& doc) {
                                        benchmark::DoNotOptimize(doc);
                                        ++got;
                                      });
    read = got;
  }
  state.counters["drives"] = static_cast<double>(read);
}
// A fixed three iterations keep the one-worker run, over two seconds a batch, short.
BENCHMARK(BM_DriveBatch)->Arg(6)->Arg(1)->ArgName("workers")->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
