// Test helper: the fake search engine (tests/peers/fake_search_engine.py)
// with a connection to it, its request log read in steps and its fault
// switch.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "libs/es/es.h"
#include "platform/httpclient/httpclient.h"
#include "support/peer.h"

namespace veltrane::es {

struct FakeEngine {
  testing::PeerProcess peer;
  std::shared_ptr<const ElasticSearch> conn;

  explicit FakeEngine(std::vector<std::string> args = {}) : peer(Argv(std::move(args))) {
    // peer is declared before conn, so the process is started and its URL known before this body
    // connects to it. A failed connect only records a test failure, and construction goes on.
    EXPECT_FALSE(New({peer.url()}, "u", "p", conn));
  }
  static std::vector<std::string> Argv(std::vector<std::string> args) {
    // The script path has to come first; the caller's arguments follow it.
    args.insert(args.begin(), testing::PeerScript("fake_search_engine.py"));
    return args;
  }
  void Fault(const nlohmann::json& spec) { Call("POST", "/_fake/fault", spec.dump()); }
  nlohmann::json Call(std::string method, std::string path, std::string body = "") {
    httpclient::Request req;
    req.method = std::move(method);
    req.url = peer.url() + path;
    req.body = std::move(body);
    httpclient::Options opts;
    opts.timeout = std::chrono::seconds(5);
    auto res = httpclient::Do(req, opts);
    // Text that is not JSON gives a discarded value instead of an exception.
    return nlohmann::json::parse(res.body, nullptr, false);
  }
  // "METHOD path" of every request since the last call.
  std::vector<std::string> Requests(std::vector<std::string>* bodies = nullptr) {
    std::vector<std::string> out;
    for (const auto& r : Call("GET", "/_fake/requests")) {
      out.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
      if (bodies) bodies->push_back(r["body"].get<std::string>());
    }
    std::size_t total = out.size();
    // The whole log is read each time and the part handed out before is cut off: after a call that
    // saw 5 entries, a log of 7 yields the last 2. Bodies are cut by the same count, so the
    // caller's vector must be empty on entry.
    out.erase(out.begin(), out.begin() + std::min(total, seen_));
    if (bodies) bodies->erase(bodies->begin(), bodies->begin() + std::min(bodies->size(), seen_));
    seen_ = total;
    return out;
  }

 private:
  std::size_t seen_ = 0;
};

}  // namespace veltrane::es
