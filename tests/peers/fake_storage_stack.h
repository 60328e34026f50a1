// Test helper: the fake storage stack (fake_storage_stack.py) started in a
// temp directory of its own, with the client pointed at its socket for the
// life of the helper.
#pragma once

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "libs/fabric/spdk/rpc.h"
#include "support/peer.h"
#include "support/tempdir.h"

namespace veltrane::testing {

class FakeStorageStack {
 public:
  // One step per connection, in order (see the script's description).
  explicit FakeStorageStack(const nlohmann::json& steps = nlohmann::json::array()) {
    std::ofstream(dir_ / "script.json") << steps.dump();
    peer_ = std::make_unique<PeerProcess>(std::vector<std::string>{
        PeerScript("fake_storage_stack.py"), "--socket", socket(), "--script", dir_ / "script.json", "--log",
        dir_ / "requests.log"});
    fabric::spdk::SetSocketPath(socket());
  }
  ~FakeStorageStack() {
    peer_.reset();
    fabric::spdk::SetSocketPath(std::string(fabric::spdk::kDefaultSocketPath));
  }

  bool Started() const { return peer_->port() != 0; }
  std::string socket() const { return dir_ / "stack.sock"; }
  // The requests recorded so far: "raw", "parsed" (python's reading),
  // "first" and "last_write".
  std::vector<nlohmann::json> Requests() const {
    std::vector<nlohmann::json> out;
    std::istringstream in(ReadFile(dir_ / "requests.log"));
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  std::vector<std::string> Raw() const {
    std::vector<std::string> out;
    for (auto& r : Requests()) out.push_back(r["raw"]);
    return out;
  }

 private:
  TempDir dir_;
  std::unique_ptr<PeerProcess> peer_;
};

}  // namespace veltrane::testing
