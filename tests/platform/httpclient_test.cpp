#include "platform/httpclient/httpclient.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/hostilepeer.h"
#include "support/peer.h"
#include "support/process.h"
#include "support/tempdir.h"

namespace veltrane::httpclient {
namespace {

using testing::PeerProcess;
using testing::PeerScript;

using testing::ReadFile;

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetCAFile("");
    SetPinDirectory(dir / "pins");
  }
  void TearDown() override {
    SetCAFile("");
    SetPinDirectory("");
  }
  // A throwaway self-signed pair for 127.0.0.1; returns the certificate path.
  std::string MakePair(const std::string& name) {
    std::string cert = dir / (name + ".crt"), key = dir / (name + ".key");
    auto r = testing::RunProgram({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                  "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", cert, "-days", "1",
                                  "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return cert;
  }
  std::vector<std::string> TLSPeer(const std::string& name, int port = 0) {
    std::string cert = MakePair(name);
    return {PeerScript("echo_server.py"), "--port", std::to_string(port), "--cert", cert, "--key",
            dir / (name + ".key")};
  }
  testing::TempDir dir;
};

TEST_F(HttpClientTest, ExchangesWithPlainPeer) {
  PeerProcess peer({PeerScript("echo_server.py")});
  ASSERT_NE(peer.port(), 0);
  struct Case {
    std::string method, path, body;
    int status;
  };
  for (const Case& c : std::vector<Case>{{"GET", "/a?x=1", "", 200},
                                         {"POST", "/b", "{\"k\":1}", 200},
                                         {"PUT", "/c", "", 200},
                                         {"DELETE", "/status/404", "", 404},
                                         {"PATCH", "/status/500", "p", 500}}) {
    SCOPED_TRACE(c.method + " " + c.path);
    Request req{.method = c.method, .url = peer.url() + c.path, .body = c.body};
    req.header.Set("Authorization", BasicAuth("Aladdin", "open sesame"));
    req.header.Set("Connection", "keep-alive");  // replaced: every exchange closes
    Result r = Do(req, {.timeout = std::chrono::seconds(10)});
    ASSERT_FALSE(r.err) << r.err.Message();
    ASSERT_TRUE(r.response);
    EXPECT_EQ(r.response->statusCode, c.status);
    EXPECT_EQ(r.response->proto, "HTTP/1.1");
    EXPECT_EQ(r.response->header.Get("content-type"), "application/json");
    auto echo = nlohmann::json::parse(r.body);
    EXPECT_EQ(echo["method"], c.method);
    EXPECT_EQ(echo["path"], c.path);
    EXPECT_EQ(echo["body"], c.body);
    EXPECT_EQ(echo["headers"]["Connection"], "close");
    EXPECT_EQ(echo["headers"]["Authorization"], "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
    EXPECT_FALSE(echo["headers"].contains("Expect"));
  }
  Result head = Do({.method = "HEAD", .url = peer.url() + "/h"}, {.timeout = std::chrono::seconds(10)});
  ASSERT_FALSE(head.err) << head.err.Message();
  EXPECT_EQ(head.response->statusCode, 200);
  EXPECT_TRUE(head.body.empty());
}

TEST_F(HttpClientTest, FailuresCarryNoResponse) {
  testing::SilentListener silent;
  int closedPort;
  {
    testing::SilentListener gone;
    closedPort = gone.port();
  }
  struct Case {
    std::string url;
    std::string detail;
  };
  for (const Case& c : std::vector<Case>{
           {"file:///etc/passwd", "unsupported protocol scheme"},
           {"not a url", ""},
           {"http://127.0.0.1:" + std::to_string(closedPort) + "/x", ""},
           {silent.url() + "/x", "timed out"},
       }) {
    SCOPED_TRACE(c.url);
    Result r = Do({.url = c.url}, {.timeout = std::chrono::milliseconds(300)});
    ASSERT_TRUE(r.err);
    EXPECT_NE(r.err.Message().find(c.detail), std::string::npos) << r.err.Message();
    EXPECT_NE(r.err.Message().find("GET "), std::string::npos) << r.err.Message();
    EXPECT_FALSE(r.response);
    EXPECT_TRUE(r.body.empty());
  }
}

TEST_F(HttpClientTest, CancelEndsAnExchangeWithoutTimeLimit) {
  testing::SilentListener silent;
  std::stop_source stop;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop.request_stop();
  });
  Result r = Do({.url = silent.url() + "/x"}, {.cancel = stop.get_token()});
  ASSERT_TRUE(r.err);
  EXPECT_NE(r.err.Message().find("request canceled"), std::string::npos) << r.err.Message();
}

// A peer's answer costs at most the body limit and the time limit: past the
// limit the transfer ends, the error names the peer and nothing is kept.
TEST_F(HttpClientTest, HostileAnswersEndAtTheirLimits) {
  testing::HostilePeer peer;
  peer.Modes({{"/huge", {{"mode", "huge"}, {"bytes", 400 << 20}}},
              {"/2mb", {{"mode", "huge"}, {"bytes", 2 << 20}}},
              {"/endless", {{"mode", "endless"}}},
              {"/drip", {{"mode", "drip"}, {"interval", 0.1}}},
              {"/hang", {{"mode", "hang"}}}});
  struct Case {
    std::string path;
    std::size_t maxBody;  // none given (0) takes the process default
    bool tooLarge, ok;
  } cases[] = {
      {"/huge", 0, true, false},  {"/endless", 0, true, false}, {"/2mb", 1 << 20, true, false},
      {"/2mb", 4 << 20, false, true}, {"/drip", 0, false, false}, {"/hang", 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.maxBody));
    testing::ResetPeakRSS();
    const auto t0 = std::chrono::steady_clock::now();
    Result r = Do({.url = peer.url() + c.path}, {.timeout = std::chrono::seconds(2), .maxBody = c.maxBody});
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    EXPECT_LT(testing::PeakRSS(), testing::kPeakRSSBound);
    EXPECT_EQ(TooLarge(r.err), c.tooLarge) << r.err.Message();
    if (c.ok) {
      EXPECT_FALSE(r.err) << r.err.Message();
      EXPECT_EQ(r.body.size(), std::size_t{2} << 20);
      continue;
    }
    ASSERT_TRUE(r.err);
    EXPECT_NE(r.err.Message().find(peer.url() + c.path), std::string::npos) << r.err.Message();
    if (c.tooLarge) { EXPECT_TRUE(r.body.empty()); }
  }
  EXPECT_EQ(peer.WaitIdle(), 0);  // every transfer was ended at the peer too
}

// The length a HEAD answer announces is not sent: the answer is taken
// whatever the limit; the same length on a GET is refused.
TEST_F(HttpClientTest, HeadAnswerLengthIsNoSize) {
  testing::HostilePeer peer;
  peer.Modes({{"/big", {{"mode", "huge"}, {"bytes", 9 << 20}}}});
  Result r = Do({.method = "HEAD", .url = peer.url() + "/big"},
                {.timeout = std::chrono::seconds(5), .maxBody = std::size_t{1} << 20});
  EXPECT_FALSE(r.err) << r.err.Message();
  ASSERT_TRUE(r.response);
  EXPECT_EQ(r.response->statusCode, 200);
  EXPECT_EQ(r.response->header.Get("Content-Length"), std::to_string(9 << 20));
  r = Do({.url = peer.url() + "/big"}, {.timeout = std::chrono::seconds(5), .maxBody = std::size_t{1} << 20});
  EXPECT_TRUE(TooLarge(r.err)) << r.err.Message();
}

// A sink takes the body piece by piece (nothing kept in the result), still
// within the limit; its error ends the transfer.
TEST_F(HttpClientTest, SinkTakesTheBodyWithinTheLimit) {
  testing::HostilePeer peer;
  peer.Modes({{"/big", {{"mode", "huge"}, {"bytes", 40 << 20}}}});
  std::size_t got = 0;
  testing::ResetPeakRSS();
  Result r = Do({.url = peer.url() + "/big"}, {.timeout = std::chrono::seconds(20),
                                               .maxBody = std::size_t{64} << 20,
                                               .sink = [&](std::string_view piece) {
                                                 got += piece.size();
                                                 return Error();
                                               }});
  EXPECT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(got, std::size_t{40} << 20);
  EXPECT_TRUE(r.body.empty());
  EXPECT_LT(testing::PeakRSS(), testing::kPeakRSSBound);

  r = Do({.url = peer.url() + "/big"}, {.timeout = std::chrono::seconds(20),
                                        .maxBody = std::size_t{64} << 20,
                                        .sink = [](std::string_view) { return Error("disk full"); }});
  ASSERT_TRUE(r.err);
  EXPECT_NE(r.err.Message().find("disk full"), std::string::npos) << r.err.Message();
  r = Do({.url = peer.url() + "/big"}, {.timeout = std::chrono::seconds(20),
                                        .maxBody = std::size_t{1} << 20,
                                        .sink = [](std::string_view) { return Error(); }});
  EXPECT_TRUE(TooLarge(r.err)) << r.err.Message();
}

TEST_F(HttpClientTest, PinsKeyOnFirstContactAndRefusesChangedKey) {
  auto peer = std::make_unique<PeerProcess>(TLSPeer("first"));
  ASSERT_NE(peer->port(), 0);
  const int port = peer->port();
  const std::string url = peer->url("https") + "/r";
  const std::string pinFile = PinFilePath("127.0.0.1", port);
  EXPECT_FALSE(std::filesystem::exists(pinFile));

  for (int i = 0; i < 2; ++i) {  // first contact, then the pinned key again
    Result r = Do({.url = url}, {.timeout = std::chrono::seconds(10)});
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(r.response->statusCode, 200);
  }
  EXPECT_EQ(ReadFile(pinFile).rfind("sha256//", 0), 0u);
  EXPECT_EQ(std::filesystem::status(dir / "pins").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);

  // Same address, new key.
  peer.reset();
  peer = std::make_unique<PeerProcess>(TLSPeer("second", port));
  ASSERT_EQ(peer->port(), port);
  Result refused = Do({.url = url}, {.timeout = std::chrono::seconds(10)});
  ASSERT_TRUE(refused.err);
  EXPECT_FALSE(refused.response);
  EXPECT_NE(refused.err.Message().find("127.0.0.1:" + std::to_string(port)), std::string::npos);
  EXPECT_NE(refused.err.Message().find("delete " + pinFile), std::string::npos) << refused.err.Message();

  // Clearing the pin accepts the new key.
  std::filesystem::remove(pinFile);
  Result again = Do({.url = url}, {.timeout = std::chrono::seconds(10)});
  EXPECT_FALSE(again.err) << again.err.Message();
}

TEST_F(HttpClientTest, ConfiguredCAFileChecksInsteadOfPins) {
  PeerProcess peer(TLSPeer("served"));
  ASSERT_NE(peer.port(), 0);
  std::string other = MakePair("other");
  const std::string url = peer.url("https") + "/r";

  SetCAFile(dir / "served.crt");
  Result ok = Do({.url = url}, {.timeout = std::chrono::seconds(10)});
  EXPECT_FALSE(ok.err) << ok.err.Message();

  SetCAFile(other);
  Result refused = Do({.url = url}, {.timeout = std::chrono::seconds(10)});
  EXPECT_TRUE(refused.err);
  EXPECT_FALSE(refused.response);
  EXPECT_FALSE(std::filesystem::exists(PinFilePath("127.0.0.1", peer.port())));
}

TEST(HttpClientPins, FileNamesKeepAddressesApart) {
  SetPinDirectory("/p");
  EXPECT_EQ(PinFilePath("10.0.0.5", 443), "/p/10.0.0.5_443.pin");
  EXPECT_EQ(PinFilePath("[FE80::1]", 8443), "/p/fe80%3A%3A1_8443.pin");
  EXPECT_NE(PinFilePath("a_1", 2), PinFilePath("a", 12));
  SetPinDirectory("");
  EXPECT_EQ(PinFilePath("10.0.0.5", 443), "");
}

}  // namespace
}  // namespace veltrane::httpclient
