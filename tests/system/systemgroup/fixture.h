// Test helper of the groups: the groups file, the scratch directory, the
// deployment's credentials, the enabled netmask and the fake search engine
// set for one test, and fake members on loopback.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "../../libs/es/fake_engine.h"
#include "global/context.h"
#include "global/deployment.h"
#include "global/escredentials.h"
#include "global/paths.h"
#include "global/settings.h"
#include "support/peer.h"
#include "support/tempdir.h"
#include "system/systemgroup/group.h"

namespace veltrane::system::systemgroup::testfixture {

using Json = nlohmann::json;

// def:defpw and peer:peerpw.
inline constexpr const char* kDefaultCredential = "ZGVmOmRlZnB3";
inline constexpr const char* kPeerCredential = "cGVlcjpwZWVycHc=";

// A fake member (tests/peers/fake_group_member.py) and the requests it got.
class FakeMember {
 public:
  explicit FakeMember(const testing::TempDir& dir, std::vector<std::string> args, const std::string& host = "127.0.0.1") {
    // The counter lives as long as the test process, so each fake gets its own log file, and
    // several in one directory do not mix their requests.
    static int n = 0;
    log_ = dir / ("member" + std::to_string(++n) + ".log");
    std::vector<std::string> argv{testing::PeerScript("fake_group_member.py"), "--host", host, "--log", log_};
    argv.insert(argv.end(), args.begin(), args.end());
    peer_ = std::make_unique<testing::PeerProcess>(argv);
    // A constructor cannot use the ASSERT macros, so the failure is only recorded and the test
    // runs on with port 0 in its URLs.
    if (peer_->port() == 0) ADD_FAILURE() << "the fake member did not start";
    host_ = host;
  }
  std::string URL(const std::string& path) const {
    return "http://" + host_ + ":" + std::to_string(peer_->port()) + path;
  }
  int Port() const { return peer_->port(); }
  // Every request so far: {"method", "path", "authorization"}.
  std::vector<Json> Requests() const {
    // Reads the log from its start on each call, so the result holds the whole history; a log that
    // does not exist yet gives an empty vector.
    std::vector<Json> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(Json::parse(line));
    return out;
  }

 private:
  std::string log_, host_;
  std::unique_ptr<testing::PeerProcess> peer_;
};

class GroupsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedGroups_ = global::Ctx().paths.systemGroups;
    savedScratch_ = global::Ctx().paths.scratch;
    global::Ctx().paths.systemGroups = dir_ / "groups.json";
    global::Ctx().paths.scratch = dir_.path().string();
    // The credentials are in the environment only for this load. They are unset right after it, so
    // processes started later do not inherit them.
    setenv("VELTRANE_DEFAULT_DEVICE_CREDENTIAL", kDefaultCredential, 1);
    setenv("VELTRANE_PEER_CREDENTIAL", kPeerCredential, 1);
    // A true result means that the load failed.
    if (global::LoadDeploymentSettings(dir_.path())) ADD_FAILURE() << "deployment settings";
    unsetenv("VELTRANE_DEFAULT_DEVICE_CREDENTIAL");
    unsetenv("VELTRANE_PEER_CREDENTIAL");
    SetNetmask("127.0.0.0/8");
  }
  void TearDown() override {
    // The global connection goes first; engine_ itself lives on until the fixture is destroyed.
    global::Elastic.reset();
    SetNetmask("");
    global::Ctx().paths.systemGroups = savedGroups_;
    global::Ctx().paths.scratch = savedScratch_;
  }

  static void SetNetmask(const std::string& cidr) {
    std::unique_lock lock(global::Ctx().settings.lock);
    global::Ctx().settings.netmasks.clear();
    // An empty cidr stops here with the list already cleared, so no netmask is enabled.
    if (cidr.empty()) return;
    auto mask = std::make_shared<global::NetMaskInfo>();
    mask->Netmask = cidr;
    mask->Enabled = true;
    global::Ctx().settings.netmasks = {mask};
  }

  // The fake search engine with these asset documents (ID -> document),
  // made the service's connection.
  void Engine(const Json& assets = Json::object()) {
    // The stream is a temporary, closed at the end of this statement, so the seed is written out
    // before the engine is started with it.
    std::ofstream(dir_ / "seed.json")
        << Json{{"indices", {{"tirn-assets", assets}}}, {"aliases", {{"tirn-assets-alias", "tirn-assets"}}}}.dump();
    engine_ = std::make_unique<es::FakeEngine>(std::vector<std::string>{"--data", dir_ / "seed.json"});
    global::Elastic = engine_->conn;
  }
  static Json Account(const std::string& user, const std::string& password) {
    // The accounts are an array, here with a single entry.
    return {{"Accounts", {{{"UserID", user}, {"BasicAuthentication", {{"UserPassword", password}}}}}}};
  }
  // Needs Engine() first, as engine_ is null until then.
  Json Assets() { return engine_->Call("GET", "/_fake/state")["documents"]["tirn-assets"]; }

  static Resource Member(const std::string& self, const std::string& hostname = "") {
    Resource r;
    r.Self = self;
    // An empty hostname leaves the field unset, which is not the same as holding an empty text.
    if (!hostname.empty()) r.Hostname = hostname;
    return r;
  }

  // Declared first and so destroyed last: the engine is gone before the directory with its seed
  // file.
  testing::TempDir dir_;
  std::unique_ptr<es::FakeEngine> engine_;
  std::string savedGroups_, savedScratch_;
};

}  // namespace veltrane::system::systemgroup::testfixture
