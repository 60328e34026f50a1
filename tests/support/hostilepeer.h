// Test helper: a peer that misbehaves on purpose (tests/peers/hostile_peer.py)
// and the memory bound the tests check against it.
//
//   testing::HostilePeer peer;                        // http://127.0.0.1:<port>
//   peer.Modes({{"/big", {{"mode", "huge"}, {"bytes", 400 << 20}}}});
//   testing::ResetPeakRSS();
//   ... the request ...
//   EXPECT_LT(testing::PeakRSS(), testing::kPeakRSSBound);
//   EXPECT_EQ(peer.Count()["open"], 0);
//
// On port 443 of a loopback address of its own, over TLS (where the service
// sends device credentials): HostilePeer peer(HostilePeer::kServicePort);
// address() is then the "IPAddress" query value.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "platform/httpclient/httpclient.h"
#include "support/peer.h"
#include "support/tempdir.h"

namespace veltrane::testing {

class HostilePeer {
 public:
  // Plain HTTP on a free port of 127.0.0.1.
  HostilePeer() : peer_(std::make_unique<PeerProcess>(std::vector<std::string>{PeerScript("hostile_peer.py")})) {
    host_ = "127.0.0.1:" + std::to_string(peer_->port());
    base_ = "http://" + host_;
    if (peer_->port() == 0) ADD_FAILURE() << "the hostile peer did not start";
  }
  // HTTPS on port 443 of a loopback address of its own.
  enum ServicePort { kServicePort };
  explicit HostilePeer(ServicePort) {
    // One certificate per test program, removed with the program's statics.
    static const TempDir certs;
    static const bool made = [] {
      const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
                              "-subj /CN=127.0.0.1 -keyout '" + (certs / "key.pem") + "' -out '" +
                              (certs / "cert.pem") + "' >/dev/null 2>&1";
      return std::system(cmd.c_str()) == 0;
    }();
    if (!made) ADD_FAILURE() << "openssl could not make a certificate";
    peer_ = StartOnServicePort(
        {PeerScript("hostile_peer.py"), "--cert", certs / "cert.pem", "--key", certs / "key.pem"}, host_);
    base_ = "https://" + host_;
    if (peer_->port() != 443) ADD_FAILURE() << "the hostile peer did not start on port 443";
  }

  // "http://127.0.0.1:<port>" or "https://127.a.b.c".
  const std::string& url() const { return base_; }
  // The address: "127.0.0.1:<port>", or the loopback address on port 443.
  const std::string& address() const { return host_; }

  // Modes by path ("*" at the end of a path: every path it prefixes).
  void Modes(const nlohmann::json& byPath) { Control("modes", byPath.dump()); }
  void Reset() { Control("reset", "{}"); }
  // {"requests": n, "open": k}.
  nlohmann::json Count() {
    httpclient::Result res = httpclient::Do({.url = base_ + "/_hostile/count"}, {.timeout = std::chrono::seconds(10)});
    return nlohmann::json::parse(res.body, nullptr, false);
  }
  // Waits (at most 10 s) until no answer is being sent; the open count.
  int WaitIdle() {
    int open = -1;
    for (int i = 0; i < 100; ++i) {
      nlohmann::json c = Count();
      open = c.is_object() ? c.value("open", -1) : -1;
      if (open == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return open;
  }

 private:
  void Control(const std::string& what, std::string body) {
    httpclient::Request req{.method = "POST", .url = base_ + "/_hostile/" + what, .body = std::move(body)};
    httpclient::Result res = httpclient::Do(req, {.timeout = std::chrono::seconds(10)});
    if (res.err) ADD_FAILURE() << res.err.Message();
  }
  std::unique_ptr<PeerProcess> peer_;
  std::string host_;
  std::string base_;
};

// The bound of a test process's peak memory while it reads a hostile peer.
inline constexpr long kPeakRSSBound = 100L << 20;

// Peak resident memory (VmHWM) of a process, in bytes; -1 when unknown.
inline long PeakRSS(const std::string& pid = "self") {
  std::ifstream in("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6)) * 1024;
  return -1;
}

// Starts the peak of a process afresh at its current size.
inline void ResetPeakRSS(const std::string& pid = "self") { std::ofstream("/proc/" + pid + "/clear_refs") << "5"; }

}  // namespace veltrane::testing
