// Start-up with a search-engine cluster named in the application settings:
// the first-time set-up, the start after it, a set-up that fails, the
// upgrade of the earlier layout and a node that does not answer. The fake
// engine listens on the node's address, port 9200, inside a network
// namespace of the test's own.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/httpclient/httpclient.h"
#include "support/namespaces.h"
#include "support/peer.h"
#include "support/service.h"
#include "support/tempdir.h"

namespace veltrane {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string kNode = "127.0.0.66";
const std::string kMarker = "supportfiles/setupComplete";

// The fake engine on the node address, its request log read in steps.
class Cluster {
 public:
  explicit Cluster(const std::string& seed = "")
      : peer_(Argv(seed)) {}
  bool Up() const { return peer_.port() == 9200; }

  json Call(const std::string& method, const std::string& path, const std::string& body = "") {
    httpclient::Request req{.method = method, .url = "http://" + kNode + ":9200" + path, .body = body};
    auto res = httpclient::Do(req, {.timeout = 5s});
    return json::parse(res.body, nullptr, false);
  }
  void Fault(const json& spec) { Call("POST", "/_fake/fault", spec.dump()); }

  // "METHOD path" of each request since the last call, and the bodies.
  std::vector<std::string> Requests(std::vector<std::string>* bodies = nullptr) {
    std::vector<std::string> out;
    json all = Call("GET", "/_fake/requests");
    for (std::size_t i = seen_; i < all.size(); ++i) {
      out.push_back(all[i]["method"].get<std::string>() + " " + all[i]["path"].get<std::string>());
      if (bodies) bodies->push_back(all[i]["body"]);
    }
    seen_ = all.size();
    return out;
  }

 private:
  static std::vector<std::string> Argv(const std::string& seed) {
    std::vector<std::string> a = {testing::PeerScript("fake_search_engine.py"), "--host", kNode, "--port", "9200"};
    if (!seed.empty()) a.insert(a.end(), {"--data", seed});
    return a;
  }
  testing::PeerProcess peer_;
  std::size_t seen_ = 0;
};

// The service installed with application settings that name the node.
struct Install {
  testing::ServiceInstall dir;
  Install() {
    std::ofstream(dir / "supportfiles/applicationsettings.json")
        << R"({"ClusterSettings":{"Nodes":[{"IPAddress":")" << kNode << R"(","Username":"elastic","Password":"pw"}]}})";
  }
  // Starts the service and returns its output once it serves (start-up
  // talks to the cluster before the servers start).
  std::string Start() {
    const int http = testing::FreePort(), https = testing::FreePort();
    testing::ServiceRun run(dir, {"-device", "compute", "-loglevel", "debug", "-httpport", std::to_string(http),
                                  "-httpsport", std::to_string(https), "-varnex=false", "-redfish=false",
                                  "-obln=false"});
    EXPECT_TRUE(testing::WaitListening(http, 30)) << run.Output();
    return run.Output();
  }
  bool Marker() const { return std::filesystem::exists(dir / kMarker); }
};

// Runs `body` in a network namespace of its own with loopback up.
template <typename F>
void InOwnNetwork(F body) {
  bool made = testing::InOwnNamespaces(CLONE_NEWNET, [&] {
    ASSERT_EQ(testing::Sh("ip link set lo up"), 0);
    body();
  });
  if (!made) GTEST_SKIP() << "cannot make a network namespace";
}

std::string Golden(const std::string& name) {
  return testing::ReadFile(std::string(VELTRANE_SOURCE_DIR) + "/tests/fixtures/es/" + name);
}

TEST(SearchEngineStartup, FirstStartSetsUpTheClusterAndTheNextOnlyChecks) {
  InOwnNetwork([] {
    Cluster cluster;
    ASSERT_TRUE(cluster.Up());
    Install install;
    std::string out = install.Start();
    EXPECT_NE(out.find("Markup file supportfiles/setupComplete does not exist, setting up ES config"),
              std::string::npos) << out;
    EXPECT_NE(out.find("ES setupComplete marker file created. Finished ES config setup"), std::string::npos) << out;
    std::vector<std::string> bodies;
    const std::vector<std::string> want = {
        "GET /",
        "PUT /_ilm/policy/metric_ilm",
        "PUT /_index_template/template_metric",
        "HEAD /metric-collection",
        "PUT /_data_stream/metric-collection",
        "HEAD /tirn-data",
        "PUT /tirn-data",
        "HEAD /tirn-assets",
        "PUT /tirn-assets",
        "HEAD /tirn-analytics",
        "PUT /tirn-analytics",
        "HEAD /tirn-reports",
        "PUT /tirn-reports",
        "HEAD /installer-info",
        "PUT /installer-info",
        "PUT /installer-info/_alias/installer-info-alias",
        "HEAD /installer-info",
        "PUT /installer-info-alias/_doc/2.0.0",
        "PUT /tirn-data,tirn-assets,tirn-analytics,tirn-reports/_settings",
        "POST /_aliases",
    };
    ASSERT_EQ(cluster.Requests(&bodies), want);
    const std::pair<int, const char*> golden[] = {
        {1, "lifecycle_policy.json"}, {2, "index_template.json"}, {18, "index_settings.json"}, {19, "aliases.json"}};
    for (const auto& [i, name] : golden)
      EXPECT_EQ(nlohmann::ordered_json::parse(bodies[i], nullptr, false), nlohmann::ordered_json::parse(Golden(name)))
          << name;
    EXPECT_EQ(json::parse(bodies[17]), json::parse(R"({"Version":"2.0.0","Id":"2.0.0","IsDataMigrated":false})"));
    // Every request carries the first node's account.
    json log = cluster.Call("GET", "/_fake/requests");
    for (const auto& r : log)
      EXPECT_EQ(r["headers"].value("Authorization", ""), httpclient::BasicAuth("elastic", "pw")) << r["path"];
    struct stat st {};
    ASSERT_EQ(stat((install.dir / kMarker).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    out = install.Start();
    EXPECT_EQ(cluster.Requests(), (std::vector<std::string>{"GET /", "HEAD /installer-info"}));
    EXPECT_NE(out.find("Index installer-info exists, TIRN 2.0.0 is running"), std::string::npos) << out;
  });
}

TEST(SearchEngineStartup, AFailedSetupLeavesNoMarkerAndRunsAgainAtTheNextStart) {
  InOwnNetwork([] {
    Cluster cluster;
    ASSERT_TRUE(cluster.Up());
    Install install;
    cluster.Fault({{"method", "PUT"}, {"path", "/_ilm/policy/metric_ilm"}, {"status", 500}});
    std::string out = install.Start();
    EXPECT_NE(out.find("Error setting up ILM policy"), std::string::npos) << out;
    EXPECT_NE(out.find("Error setting up ELasticsearch: error in ES response: [500 Internal Server Error] "),
              std::string::npos) << out;
    EXPECT_EQ(cluster.Requests(), (std::vector<std::string>{"GET /", "PUT /_ilm/policy/metric_ilm"}));
    EXPECT_FALSE(install.Marker());

    cluster.Fault(json::object());
    out = install.Start();
    EXPECT_EQ(cluster.Requests().size(), 20u);
    EXPECT_TRUE(install.Marker()) << out;
  });
}

TEST(SearchEngineStartup, MarkerWithoutSetupRecordUpgradesTheEarlierLayout) {
  InOwnNetwork([] {
    testing::TempDir seedDir;
    std::ofstream(seedDir / "seed.json")
        << R"({"indices": {"metric-collection": {}, "tirn-data": {}, "tirn-assets": {}},
               "aliases": {"metric-collection-alias": "metric-collection", "tirn-data-alias": "tirn-data",
                           "tirn-assets-alias": "tirn-assets"}})";
    Cluster cluster(seedDir / "seed.json");
    ASSERT_TRUE(cluster.Up());
    Install install;
    std::ofstream(install.dir / kMarker).close();
    std::string out = install.Start();
    std::vector<std::string> bodies;
    auto log = cluster.Requests(&bodies);
    auto at = [&](const std::string& r) { return std::find(log.begin(), log.end(), r) - log.begin(); };
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log[0], "GET /");
    EXPECT_EQ(log[1], "HEAD /installer-info");
    EXPECT_LT(at("GET /_alias/metric-collection-alias"), at("POST /metric-collection/_rollover"));
    ASSERT_LT(at("PUT /installer-info-alias/_doc/2.0.0"), static_cast<long>(log.size())) << out;
    EXPECT_EQ(json::parse(bodies[at("PUT /installer-info-alias/_doc/2.0.0")]),
              json::parse(R"({"Version":"2.0.0","Id":"2.0.0","UpgradedFrom":"1.0.0","IsDataMigrated":false})"));
    EXPECT_NE(out.find("Data stream alias is pointing to \"metric-collection\""), std::string::npos) << out;
    // The new indices are reached through their aliases, not through indices
    // the cluster would make for the alias names.
    json state = cluster.Call("GET", "/_fake/state");
    EXPECT_EQ(state["aliases"]["tirn-analytics-alias"], "tirn-analytics");
    EXPECT_EQ(state["aliases"]["tirn-reports-alias"], "tirn-reports");
    EXPECT_EQ(state["aliases"]["installer-info-alias"], "installer-info");
    EXPECT_TRUE(install.Marker());

    install.Start();
    EXPECT_EQ(cluster.Requests(), (std::vector<std::string>{"GET /", "HEAD /installer-info"}));
  });
}

TEST(SearchEngineStartup, ANodeThatDoesNotAnswerDoesNotHoldStartup) {
  InOwnNetwork([] {
    Cluster cluster;
    ASSERT_TRUE(cluster.Up());
    Install install;
    cluster.Fault({{"method", "GET"}, {"path", "/"}, {"delay", 60}});
    const auto start = std::chrono::steady_clock::now();
    std::string out = install.Start();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 25s);
    EXPECT_NE(out.find("ES connection error:  "), std::string::npos) << out;
    EXPECT_EQ(cluster.Requests(), std::vector<std::string>{"GET /"});
    EXPECT_FALSE(install.Marker());
  });
}

}  // namespace
}  // namespace veltrane
