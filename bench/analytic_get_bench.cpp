// A GET of one analytic whose window holds 10,000 observations (one fan of
// 10,000 full inventories), served by the Analytics handler in process
// against the loopback fake search engine (started once, seeded from a
// file), and the reduction of that answer's text for its entity tag alone.
// The share of the request spent on the tag is the ratio of the two.
//
//   cmake --build build --target analytic_get_bench && build/bench/analytic_get_bench
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "analytic/analytic.h"
#include "global/escredentials.h"
#include "libs/es/es.h"
#include "platform/http/http.h"

namespace {

using nlohmann::json;

// Times an in-process GET and its tag reduction over the same answer. TheFake builds one Fake for
// the whole process: it writes a seed file, starts a Python child on it, reads the port from the
// child's first output line and stores the connection in global::Elastic. Serve then runs the
// handler against that connection, so a benchmark calls TheFake before Serve. At normal exit the
// Fake's destructor stops the child and deletes the directory.
constexpr int kDocuments = 10000;

struct Fake {
  std::filesystem::path dir;
  pid_t pid = -1;
  FILE* out = nullptr;

  Fake() {
    // <root>/<build>/bench/analytic_get_bench
    const std::filesystem::path root =
        std::filesystem::canonical("/proc/self/exe").parent_path().parent_path().parent_path();
    // mkdtemp writes the generated name over the X's, so the template has to be a writable array.
    char tmpl[] = "/tmp/analytic-get-bench-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    dir = tmpl;
    const auto now = std::chrono::system_clock::now();
    json stream = json::object();
    for (int i = 0; i < kDocuments; ++i) {
      json fans = json::array();
      for (int f = 0; f < 8; ++f)
        fans.push_back({{"ID", "Fan" + std::to_string(f)},
                        {"Name", "Fan " + std::to_string(f)},
                        {"CurrentSpeed", 4000 + i % 700},
                        {"BaseUnits", {{"ID", 19}, {"Name", "RPM"}}},
                        {"RateUnits", {{"ID", 0}, {"Name", "None"}}},
                        {"UnitModifier", 0}});
      // Documents are half a second apart and start two hours back: the last, i = 9999, falls
      // 4999.5 s later, about 37 minutes before now. No timestamp lies in the future and no two
      // are equal.
      stream["d" + std::to_string(i)] = {
          {"@timestamp", veltrane::es::TimestampRFC3339Nano(now - std::chrono::hours(2) + std::chrono::milliseconds(i * 500))},
          {"DocumentType", "varnex-full"},
          {"ID", "E1"},
          {"Name", "Enclosure"},
          {"Fans", {{"Members", fans}}}};
    }
    // The analytic singles out one attribute of Fan3, so each stored document has exactly one
    // matching fan among its eight.
    json analytic = {{"ID", "A"},
                     {"Name", "fan speed"},
                     {"Type", {{"ID", 1}, {"Name", "Descriptive Data Analytics"}}},
                     {"AnalyticAttributes",
                      {{"TargetEnclosureID", "E1"}, {"TargetComponent", "Fans"}, {"TargetComponentID", "Fan3"},
                       {"TargetAttribute", "CurrentSpeed"}}}};
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before the child is started to read it.
    std::ofstream((dir / "seed.json").string())
        << json{{"indices", {{"metric-collection", stream}, {"tirn-analytics", {{"A", analytic}}}}},
                {"aliases",
                 {{"metric-collection-alias", "metric-collection"}, {"tirn-analytics-alias", "tirn-analytics"}}}}
               .dump();
    const std::string script = (root / "tests/peers/fake_search_engine.py").string();
    const std::string seed = (dir / "seed.json").string();
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    pid = fork();
    if (pid == 0) {
      // The child's standard output becomes the pipe; both original descriptors are then surplus.
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      execlp("python3", "python3", script.c_str(), "--data", seed.c_str(), nullptr);
      // Reached only if execlp fails. _exit leaves without running the parent's exit handlers or
      // flushing its copied stdio buffers a second time.
      _exit(127);
    }
    // With the parent's write end closed, fgets sees end of file if the child dies early, instead
    // of blocking for good.
    close(fds[1]);
    out = fdopen(fds[0], "r");
    char line[128] = {};
    if (!out || !fgets(line, sizeof line, out) || std::string(line).rfind("PORT ", 0) != 0)
      throw std::runtime_error("the fake search engine did not start");
    std::shared_ptr<const veltrane::es::ElasticSearch> conn;
    // Skips the five characters of "PORT "; atoi stops at the newline, so "PORT 40123" gives
    // 40123. A true result from New means failure.
    if (veltrane::es::New({"http://127.0.0.1:" + std::to_string(std::atoi(line + 5))}, "", "", conn))
      throw std::runtime_error("connection");
    veltrane::global::Elastic = conn;
  }
  ~Fake() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      // Reaps the child, so it has ended before its pipe is closed and its seed directory removed.
      waitpid(pid, nullptr, 0);
    }
    if (out) fclose(out);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Fake& TheFake() {
  static Fake f;
  return f;
}

std::string Serve() {
  veltrane::http::Request r = veltrane::http::Request::Make("GET", "/Compute/Devices/D1/Analytics/A/");
  r.host = "127.0.0.1:8080";
  veltrane::http::ResponseWriter w;
  veltrane::component::base::Call c(w, r, "admin");
  veltrane::analytic::Handler(c);
  // Any other status throws, so an error answer can't pass as a fast request.
  if (w.Status() != 200) throw std::runtime_error("GET answered " + std::to_string(w.Status()) + ": " + w.Body());
  return w.Body();
}

void BM_GetMember(benchmark::State& state) {
  // Starts the engine ahead of the loop, which keeps the child's startup out of the measured time.
  TheFake();
  std::size_t bytes = 0, observations = 0;
  for (auto _ : state) {
    const std::string body = Serve();
    bytes = body.size();
    benchmark::DoNotOptimize(body.data());
    // Parsing the body just to count observations would swamp the result, so the clock is stopped
    // for it. A body without the key counts as 0.
    state.PauseTiming();
    observations = json::parse(body)["AnalyticInformation"].size();
    state.ResumeTiming();
  }
  state.counters["observations"] = static_cast<double>(observations);
  state.counters["body_MB"] = static_cast<double>(bytes) / 1e6;
}

void BM_TagReduction(benchmark::State& state) {
  TheFake();
  // Served once outside the loop; only the reduction is timed.
  const std::string body = Serve();
  for (auto _ : state) {
    std::string reduced = veltrane::analytic::AnalyticTagBasis(body);
    benchmark::DoNotOptimize(reduced.data());
  }
}

// Three fixed iterations here, as one request is long; the reduction repeats for at least a
// second. Both report milliseconds, so the times divide directly.
BENCHMARK(BM_GetMember)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_TagReduction)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
