// The doorbell, the API information resource and the GUI pages of the real
// executable, run in a directory of its own.
#include <stdlib.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/rawhttp.h"
#include "support/service.h"

namespace veltrane {
namespace {

using namespace std::chrono_literals;
using testing::Exchange;
using testing::FreePort;
using testing::Listening;
using testing::WaitListening;
using testing::Status;
using testing::Header;
using testing::ServiceInstall;
using testing::ServiceRun;

constexpr const char* kInfoPassword = "info-test-secret-A1";
// admin:info-test-secret-A1
constexpr const char* kInfoAuth = "Authorization: Basic YWRtaW46aW5mby10ZXN0LXNlY3JldC1BMQ==\r\n";




std::string Request(int port, const std::string& method, const std::string& path, const std::string& extra = {},
                     const std::string& body = {}) {
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + extra;
  if (!body.empty()) req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  return Exchange(port, req + "\r\n" + body);
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("VELTRANE_ADMIN_PASSWORD", kInfoPassword, 1);
    http_ = FreePort();
    https_ = FreePort();
    run_ = std::make_unique<ServiceRun>(
        install_, std::vector<std::string>{"-httpport", std::to_string(http_), "-httpsport", std::to_string(https_),
                                           "-varnex=false", "-redfish=false", "-obln=false"});
    ASSERT_TRUE(WaitListening(http_)) << run_->Output();
  }
  void TearDown() override {
    run_.reset();
    unsetenv("VELTRANE_ADMIN_PASSWORD");
  }
  std::string Etag() {
    return Header(Request(http_, "GET", "/Query/InformationStructure/", kInfoAuth), "Etag");
  }
  std::string Put(const std::string& body) {
    return Request(http_, "PUT", "/Query/InformationStructure/", std::string(kInfoAuth) + "If-Match: " + Etag() + "\r\n",
                   body);
  }
  std::string Stored() { return testing::ReadFile(install_ / "supportfiles/informationstructure.json"); }

  ServiceInstall install_;
  std::unique_ptr<ServiceRun> run_;
  int http_ = 0, https_ = 0;
};

TEST_F(ServiceTest, DoorbellWithoutCredentials) {
  std::string head = Request(http_, "HEAD", "/Query/");
  EXPECT_EQ(Status(head), 200) << head;
  EXPECT_EQ(Header(head, "Server"), "Veltrane API");

  std::string get = Request(http_, "GET", "/query/");
  ASSERT_EQ(Status(get), 200) << get;
  auto doc = nlohmann::json::parse(testing::BodyOf(get));
  EXPECT_EQ(doc["InformationStructure"]["HTTPPort"], http_);
  EXPECT_EQ(doc["Self"], "http://127.0.0.1:" + std::to_string(http_) + "/Query/");

  // The information resource itself asks for credentials.
  EXPECT_EQ(Status(Request(http_, "GET", "/Query/InformationStructure/")), 401);
}

TEST_F(ServiceTest, SettingsChangesThroughTheInformationResource) {
  std::string answer = Put(R"({"LogLevel":"debug"})");
  EXPECT_EQ(Status(answer), 200) << answer << run_->Output();
  const std::string stored = Stored();
  EXPECT_NE(stored.find(R"("LogLevel":"debug")"), std::string::npos) << stored;

  answer = Put(R"({"Discovery":{"Netmasks":[{"Netmask":"10.0.0.0/8","Enabled":true}]}})");
  EXPECT_EQ(Status(answer), 400) << answer;
  EXPECT_EQ(Stored(), stored);

  // A new HTTP port: redirected there, and it listens once the servers restart.
  const int moved = FreePort();
  answer = Put(R"({"HTTPPort":)" + std::to_string(moved) + "}");
  EXPECT_EQ(Status(answer), 301) << answer;
  EXPECT_EQ(Header(answer, "Location"),
            "http://127.0.0.1:" + std::to_string(moved) + "/Query/InformationStructure/");
  // The servers restart a few seconds after the answer; a loaded machine
  // may take longer.
  ASSERT_TRUE(WaitListening(moved, 40)) << run_->Output();
  EXPECT_EQ(Header(Request(moved, "HEAD", "/Query/"), "Server"), "Veltrane API");
}

TEST_F(ServiceTest, GuiPages) {
  // The page shows the HTTPS port once that server listens, a moment after
  // the HTTP server does.
  std::string home;
  for (int i = 0; i < 200 && home.find(">" + std::to_string(https_) + "<") == std::string::npos; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    home = Request(http_, "GET", "/");
  }
  EXPECT_EQ(Status(home), 200) << home;
  EXPECT_NE(home.find("<title>Veltrane API</title>"), std::string::npos);
  EXPECT_NE(home.find(">" + std::to_string(https_) + "<"), std::string::npos);
  EXPECT_EQ(Status(Request(http_, "GET", "/static/style.css")), 200);
  EXPECT_EQ(Status(Request(http_, "GET", "/one")), 200);
  for (std::string path : {"/dist/../supportfiles/htpasswd", "/dist/%2e%2e/supportfiles/htpasswd",
                           "/dist/..%2fsupportfiles%2fhtpasswd", "/static/%2E%2E/%2E%2E/supportfiles/htpasswd"}) {
    std::string answer = Request(http_, "GET", path);
    EXPECT_EQ(Status(answer), 404) << path << "\n" << answer;
    EXPECT_EQ(answer.find("admin:"), std::string::npos) << path;
  }
}

}  // namespace
}  // namespace veltrane
