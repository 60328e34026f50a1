// Test helper: the real executable as the access server with the fake
// search engine on the cluster node's address, inside a network namespace
// of the test's own, and the service's clock held by libfaketime.
//
//   class MyTest : public testing::AccessServer {};
//   TEST_F(MyTest, X) {
//     InOwnNetwork([&] {
//       Cluster(stream, analytics, reports);   // the indices' documents
//       Start("2024-07-31 12:00:00");          // frozen; SetTime moves it
//       std::string answer = Req("GET", Path("Analytics/"));
//     });
//   }
#pragma once

#include <gtest/gtest.h>
#include <sched.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/httpclient/httpclient.h"
#include "support/namespaces.h"
#include "support/peer.h"
#include "support/rawhttp.h"
#include "support/service.h"
#include "support/tempdir.h"

namespace veltrane::testing {

// The output of a shell line, without its trailing line end.
inline std::string ShellOutput(const std::string& line) {
  std::string out;
  if (FILE* p = popen(line.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// `date -u -d` of a time text, in the service's UTC form.
inline std::string UTC(const std::string& when) {
  return ShellOutput("date -u -d '" + when + "' +%Y-%m-%dT%H:%M:%SZ");
}

class AccessServer : public ::testing::Test {
 protected:
  using json = nlohmann::json;
  static constexpr const char* kNode = "127.0.0.66";
  static constexpr const char* kPassword = "analytics-test-secret-A1";
  // admin:analytics-test-secret-A1
  static constexpr const char* kAuth = "Authorization: Basic YWRtaW46YW5hbHl0aWNzLXRlc3Qtc2VjcmV0LUEx\r\n";
  // Runs the whole test inside its own network namespace.
  template <typename F>
  void InOwnNetwork(F body) {
    bool made = ::veltrane::testing::InOwnNamespaces(CLONE_NEWNET, [&] {
      ASSERT_EQ(::veltrane::testing::Sh("ip link set lo up"), 0);
      body();
    });
    if (!made) GTEST_SKIP() << "cannot make a network namespace";
  }

  // The fake cluster with the stream, the stored analytics and reports.
  void Cluster(const json& stream, const json& analytics, const json& reports) {
    std::ofstream(seed_ / "seed.json") << json{
        {"indices",
         {{"metric-collection", stream},
          {"tirn-analytics", analytics},
          {"tirn-reports", reports},
          {"installer-info", json::object()}}},
        {"aliases",
         {{"metric-collection-alias", "metric-collection"},
          {"tirn-analytics-alias", "tirn-analytics"},
          {"tirn-reports-alias", "tirn-reports"},
          {"installer-info-alias", "installer-info"}}}}
                                          .dump();
    peer_ = std::make_unique<::veltrane::testing::PeerProcess>(std::vector<std::string>{
        ::veltrane::testing::PeerScript("fake_search_engine.py"), "--host", kNode, "--port", "9200", "--data", seed_ / "seed.json"});
    ASSERT_EQ(peer_->port(), 9200);
  }

  // The service at time `now` (frozen; SetTime moves it).
  void Start(const std::string& now) {
    std::ofstream(install_ / "supportfiles/applicationsettings.json")
        << R"({"ClusterSettings":{"Nodes":[{"IPAddress":")" << kNode << R"(","Username":"e","Password":"p"}]}})";
    std::ofstream(install_ / "supportfiles/setupComplete").close();
    SetTime(now);
    const std::string library = ShellOutput("dpkg -L libfaketime | grep 'libfaketime.so.1$' | head -1");
    ASSERT_FALSE(library.empty());
    setenv("VELTRANE_ADMIN_PASSWORD", kPassword, 1);
    http_ = ::veltrane::testing::FreePort();
    const int https = ::veltrane::testing::FreePort();
    run_ = std::make_unique<::veltrane::testing::ServiceRun>(
        install_,
        std::vector<std::string>{"-device", "tirn", "-httpport", std::to_string(http_), "-httpsport",
                                 std::to_string(https), "-varnex=false", "-redfish=false", "-obln=false"},
        std::vector<std::string>{"env", "LD_PRELOAD=" + library, "FAKETIME_TIMESTAMP_FILE=" + (seed_ / "time"),
                                 "FAKETIME_NO_CACHE=1", "FAKETIME_DONT_FAKE_MONOTONIC=1"});
    ASSERT_TRUE(::veltrane::testing::WaitListening(http_, 60)) << run_->Output();
    std::string all = Req("GET", "/Compute/Devices/");
    ASSERT_EQ(Status(all), 200) << all << run_->Output();
    id_ = json::parse(BodyOf(all))["Members"][0]["ID"];
  }
  void SetTime(const std::string& now) { std::ofstream(seed_ / "time", std::ios::trunc) << now << "\n"; }
  void TearDown() override {
    run_.reset();
    unsetenv("VELTRANE_ADMIN_PASSWORD");
  }

  std::string Req(const std::string& method, const std::string& path, const std::string& extra = {},
                  const std::string& body = {}) {
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(http_) + "\r\n" +
                      kAuth + extra;
    if (!body.empty() || method == "POST" || method == "PUT")
      req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    return ::veltrane::testing::Exchange(http_, req + "\r\n" + body);
  }
  std::string Path(const std::string& rest = "") const { return "/Compute/Devices/" + id_ + "/" + rest; }
  static std::string Message(const std::string& answer) {
    json j = json::parse(BodyOf(answer), nullptr, false);
    return j.is_object() ? j["Response"]["Message"].get<std::string>() : answer;
  }
  void Fault(const json& spec) {
    httpclient::Request req{.method = "POST", .url = "http://" + std::string(kNode) + ":9200/_fake/fault", .body = spec.dump()};
    httpclient::Do(req, {.timeout = std::chrono::seconds(5)});
  }
  // The stored analytics documents.
  json StoredDocs() {
    httpclient::Request req{.method = "GET", .url = "http://" + std::string(kNode) + ":9200/_fake/state"};
    auto res = httpclient::Do(req, {.timeout = std::chrono::seconds(5)});
    return json::parse(res.body, nullptr, false)["documents"]["tirn-analytics"];
  }

  ::veltrane::testing::TempDir seed_;
  std::unique_ptr<::veltrane::testing::PeerProcess> peer_;
  ::veltrane::testing::ServiceInstall install_;
  std::unique_ptr<::veltrane::testing::ServiceRun> run_;
  int http_ = 0;
  std::string id_;
};

}  // namespace veltrane::testing
