// The real executable under hostile requests: each ends at worst its own
// connection, the doorbell keeps answering at once and memory comes back.
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/computeid.h"
#include "support/rawhttp.h"
#include "support/service.h"
#include "support/tlshello.h"

namespace veltrane {
namespace {

using namespace std::chrono_literals;
using testing::BodyOf;
using testing::Curl;
using testing::Exchange;
using testing::FreePort;
using testing::ServiceInstall;
using testing::ServiceRun;
using testing::Status;

constexpr const char* kPassword = "hostile-test-secret-A1";
// admin:hostile-test-secret-A1
constexpr const char* kAuth = "Authorization: Basic YWRtaW46aG9zdGlsZS10ZXN0LXNlY3JldC1BMQ==\r\n";

// Resident memory of a process in KiB: now (VmRSS) or at its peak (VmHWM).
long RssKiB(pid_t pid, const char* field = "VmRSS:") {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string_view(field).size()));
  }
  return -1;
}

std::string Nested(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += "{\"a\":";
  s += "0";
  s.append(size_t(depth), '}');
  return s;
}

class HostileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("VELTRANE_ADMIN_PASSWORD", kPassword, 1);
    http_ = FreePort();
    https_ = FreePort();
    run_ = std::make_unique<ServiceRun>(
        install_, std::vector<std::string>{"-device", "compute", "-httpport", std::to_string(http_), "-httpsport",
                                           std::to_string(https_), "-varnex=false", "-redfish=false", "-obln=false"});
    ASSERT_TRUE(testing::WaitListening(http_)) << run_->Output();
    ASSERT_TRUE(testing::WaitListening(https_)) << run_->Output();
  }
  void TearDown() override {
    run_.reset();
    unsetenv("VELTRANE_ADMIN_PASSWORD");
  }

  // From 127.0.0.1, or from `from` (another client source).
  std::string Request(const std::string& method, const std::string& path, const std::string& extra = {},
                      const std::string& body = {}, const char* from = nullptr) {
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra;
    if (!body.empty()) req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    return Exchange(http_, req + "\r\n" + body, from);
  }

  // A change with the If-Match of the current document.
  std::string Change(const std::string& path, const std::string& body) {
    std::string etag = testing::Header(Request("GET", path, kAuth), "Etag");
    return Request("PUT", path, std::string(kAuth) + "If-Match: " + etag + "\r\n", body);
  }

  // The doorbell answers at once: well within the server's 30 s time-outs
  // that a stalled service would wait for, with room for a loaded machine.
  void ExpectServing(const std::string& after) {
    auto t0 = std::chrono::steady_clock::now();
    std::string a = Request("GET", "/Query/");
    EXPECT_EQ(Status(a), 200) << after << "\n" << a << run_->Output().substr(0, 4000);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << after;
  }

  ServiceInstall install_;
  std::unique_ptr<ServiceRun> run_;
  int http_ = 0, https_ = 0;
};

TEST_F(HostileTest, EachAttackEndsOnlyItsConnection) {
  ExpectServing("start");
  for (int i = 0; i < 20; ++i) Request("GET", "/Query/");  // warm up before measuring memory
  const long before = RssKiB(run_->Pid());
  const std::string big(70000, 'a');
  std::string route;
  for (int i = 0; i < 200000; ++i) route += "/a";
  const std::string https = "https://127.0.0.1:" + std::to_string(https_) + "/Query/";
  // Many TLS connections held open from one source (silent, or stopped
  // after their first byte) while a TLS client from another asks for the
  // doorbell; then all closed. The service has the same descriptor limit as
  // this process.
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  const size_t held = std::min<size_t>(1500, rl.rlim_cur > 400 ? rl.rlim_cur - 200 : 200);
  auto holdTLS = [&](std::string_view first) {
    std::vector<int> fds;
    for (size_t i = 0; i < held; ++i) {
      int fd = testing::DialLocal(https_);
      if (fd < 0) break;
      if (!first.empty()) testing::SendAll(fd, first);
      fds.push_back(fd);
    }
    std::this_thread::sleep_for(300ms);
    auto r = Curl({"-k", "-s", "--interface", "127.0.0.2", "-o", "/dev/null", "-w", "%{http_code}", https});
    for (int fd : fds) close(fd);
    if (fds.size() != held) return -int(fds.size());
    return r.out.empty() ? 0 : std::stoi(r.out);
  };

  struct Attack {
    std::string name;
    std::function<int()> run;  // the status answered, 0 for a closed connection
    int want;
  } attacks[] = {
      {"65,534-byte field value",
       [&] { return Status(Request("GET", "/Query/", "X: " + std::string(65534, 'v') + "\r\n")); }, 431},
      {"70,000-byte field name", [&] { return Status(Request("GET", "/Query/", big + ": 1\r\n")); }, 431},
      {"long field over TLS",
       [&] {
         auto r = Curl({"-k", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-H", "X: " + big, https});
         return r.out.empty() ? 0 : std::stoi(r.out);
       },
       431},
      {"400 KB target of /a segments, 70 at once (from two sources: one holds 64 at most)",
       [&] {
         std::vector<std::thread> ts;
         std::vector<int> got(70);
         for (int i = 0; i < 70; ++i)
           ts.emplace_back([&, i] {
             got[size_t(i)] = Status(Request("GET", "/Query" + route + "/", {}, {}, i % 2 ? "127.0.0.2" : nullptr));
           });
         for (auto& t : ts) t.join();
         for (int g : got)
           if (g != got[0]) return -g;
         return got[0];
       },
       414},
      {"70,000 levels in a free-form value",
       [&] {
         std::string body = R"({"SchemaProperties":)" + Nested(70000) + "}";
         return Status(Change("/Query/InformationStructure/", body));
       },
       400},
      {"silent TLS connections", [&] { return holdTLS(""); }, 200},
      {"TLS connections stopped after their first byte", [&] { return holdTLS("\x16"); }, 200},
      {"100,000 levels on an account",
       [&] {
         return Status(Change(testing::DeviceAccountsPath() + "admin/", Nested(100000)));
       },
       400},
  };
  for (const auto& a : attacks) {
    EXPECT_EQ(a.run(), a.want) << a.name;
    ExpectServing(a.name);
  }
  // Closed connections are let go by the service as it sees them close.
  long after = RssKiB(run_->Pid());
  for (int i = 0; i < 50 && after - before >= 20 * 1024; ++i) {
    std::this_thread::sleep_for(100ms);
    after = RssKiB(run_->Pid());
  }
  EXPECT_LT(after - before, 20 * 1024) << "RSS " << before << " KiB -> " << after << " KiB";
}

// Thousands of TLS clients that each send all of their hello but its last
// bytes and wait cost little each (no TLS state is made for a part of a
// hello), and the administrator is served over HTTPS meanwhile.
TEST_F(HostileTest, HalfSentHellosStayWithinAMemoryBound) {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  const size_t count = std::min<size_t>(3000, rl.rlim_cur > 600 ? rl.rlim_cur - 300 : 300);
  const std::string https = "https://127.0.0.1:" + std::to_string(https_) + "/Query/InformationStructure/";
  auto admin = [&] {
    auto r = Curl({"-k", "-s", "--interface", "127.0.0.2", "-u", std::string("admin:") + kPassword, "-o", "/dev/null",
                   "-w", "%{http_code}", https});
    return r.out;
  };
  ASSERT_EQ(admin(), "200");
  const std::string hello = testing::ClientHelloRecord();
  ASSERT_GT(hello.size(), 100u);
  ASSERT_EQ(hello[0], '\x16');
  const std::string_view part(hello.data(), hello.size() - 16);
  const long before = RssKiB(run_->Pid(), "VmHWM:");
  std::vector<int> fds;
  for (size_t i = 0; i < count; ++i) {
    // Sixty from each source, under its bound.
    const std::string from = "127.0.3." + std::to_string(1 + i / 60);
    const int fd = testing::DialLocal(https_, from.c_str());
    if (fd < 0) break;
    testing::SendAll(fd, part);
    fds.push_back(fd);
  }
  EXPECT_EQ(fds.size(), count);
  EXPECT_EQ(admin(), "200");
  const long peak = RssKiB(run_->Pid(), "VmHWM:");
  for (int fd : fds) close(fd);
  // A TLS stream with its buffers is some 100 KiB: made for each, the peak
  // would be hundreds of MiB.
  EXPECT_LT(peak - before, long(count) * 8) << "peak " << before << " KiB -> " << peak << " KiB for " << count;
  ExpectServing("half-sent hellos");
}

}  // namespace
}  // namespace veltrane
