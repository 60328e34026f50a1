// The compute device tree of the real executable, on the compute node and on
// the access server, with stand-ins for the host tools.
#include <stdlib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/faketools.h"
#include "support/rawhttp.h"
#include "support/service.h"

namespace veltrane {
namespace {

using testing::BodyOf;
using testing::FreePort;
using testing::Header;
using testing::Status;
using Json = nlohmann::json;

constexpr const char* kPassword = "compute-test-secret";
// admin:compute-test-secret
constexpr const char* kAuth = "Authorization: Basic YWRtaW46Y29tcHV0ZS10ZXN0LXNlY3JldA==\r\n";

class ComputeTree : public ::testing::Test {
 protected:
  void Start(const std::string& device, const std::string& machineID = "0123456789abcdef0123456789abcdef") {
    tools_.Add("hostname", "echo node-7");
    // The DMI chassis type 10 is "Notebook".
    tools_.Add("cat", "case \"$1\" in /sys/class/dmi/id/chassis_type) echo 10;; /etc/machine-id) echo " +
                          machineID + ";; *) exec /bin/cat \"$@\";; esac");
    tools_.Add("dmidecode", "case \"$*\" in *chassis-type*) echo Notebook;; *) echo Maker;; esac");
    for (const char* t : {"lsblk", "ls", "nvme", "sg_inq", "sg_scan", "sg_map", "sg_readcap", "lscpu", "mpstat"})
      tools_.Add(t, "");
    setenv("VELTRANE_ADMIN_PASSWORD", kPassword, 1);
    http_ = FreePort();
    run_ = std::make_unique<testing::ServiceRun>(
        install_, std::vector<std::string>{"-device", device, "-httpport", std::to_string(http_), "-httpsport",
                                           std::to_string(FreePort()), "-varnex=false", "-redfish=false",
                                           "-obln=false"});
    ASSERT_TRUE(testing::WaitListening(http_)) << run_->Output();
    std::string all = Get("/Compute/Devices/");
    ASSERT_EQ(Status(all), 200) << all << run_->Output();
    Json doc = Json::parse(BodyOf(all));
    ASSERT_EQ(doc["Members"].size(), 1u) << all;
    id_ = doc["Members"][0]["ID"];
  }
  void TearDown() override {
    run_.reset();
    unsetenv("VELTRANE_ADMIN_PASSWORD");
  }
  std::string Req(const std::string& method, const std::string& path, const std::string& extra = {},
                  const std::string& body = {}) {
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(http_) + "\r\n" +
                      kAuth + extra;
    if (!body.empty()) req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    return testing::Exchange(http_, req + "\r\n" + body);
  }
  std::string Get(const std::string& path) { return Req("GET", path); }
  static std::string Message(const std::string& answer) {
    return Json::parse(BodyOf(answer))["Response"]["Message"];
  }
  std::string Device() const { return "/Compute/Devices/" + id_ + "/"; }

  testing::FakeTools tools_;
  testing::ServiceInstall install_;
  std::unique_ptr<testing::ServiceRun> run_;
  int http_ = 0;
  std::string id_;
};

TEST_F(ComputeTree, ThreeFormsAndTheRootsAnswers) {
  Start("compute");
  EXPECT_EQ(id_, "0123456789abcdef0123456789abcdef");
  Json all = Json::parse(BodyOf(Get("/Compute/Devices/")));
  const Json& summary = all["Members"][0];
  EXPECT_FALSE(summary.contains("Location"));
  EXPECT_FALSE(summary.contains("Accounts"));
  EXPECT_FALSE(summary.contains("Bios"));
  EXPECT_EQ(summary["Name"], "node-7");
  // The chassis type "Notebook" makes the host a laptop.
  std::vector<int> caps;
  for (const auto& c : summary["Capabilities"]["Members"]) caps.push_back(c["ID"]);
  EXPECT_EQ(caps, (std::vector<int>{14, 16, 33, 47101}));

  Json instance = Json::parse(BodyOf(Get(Device())));
  EXPECT_TRUE(instance.contains("Location"));
  ASSERT_TRUE(instance.contains("Accounts")) << instance.dump();
  EXPECT_FALSE(instance["Accounts"].contains("Members"));
  Json full = Json::parse(BodyOf(Get(Device() + "FULL/")));
  EXPECT_FALSE(full["Accounts"]["Members"].empty());
  EXPECT_FALSE(full.contains("Format"));

  std::string other = Get("/Compute/Devices/other/");
  EXPECT_EQ(Status(other), 400);
  EXPECT_EQ(Message(other), "Invalid device ID.");
  std::string head = Req("HEAD", "/Compute/Devices/other/");
  EXPECT_EQ(Status(head), 200);
  EXPECT_EQ(BodyOf(head), "");
  std::string nosuch = Get(Device() + "nosuch/");
  EXPECT_EQ(Status(nosuch), 404);
  EXPECT_EQ(Message(nosuch), "Compute default route, no valid ID or component found in URI.");
  // Jobs, Adapters and Ports are not in this document: the same 404.
  for (const char* route : {"Jobs/", "adapters/", "Performance/"}) EXPECT_EQ(Status(Get(Device() + route)), 404);
  // The accounts are served under the device.
  EXPECT_EQ(Status(Get(Device() + "Accounts/")), 200);
  // The drives: none on this host.
  std::string media = Get(Device() + "Media/");
  EXPECT_EQ(Status(media), 200) << media;
  EXPECT_FALSE(Json::parse(BodyOf(media)).contains("Members")) << media;
  std::string drive = Get(Device() + "Media/x/");
  EXPECT_EQ(Status(drive), 404);
  EXPECT_EQ(Message(drive), "Media is nil or Media has no instances.");
  // A reading tree: PUT is refused.
  const std::string tag = Header(Get(Device()), "Etag");
  EXPECT_EQ(Status(Req("PUT", Device(), "If-Match: " + tag + "\r\n", R"({"Reboot":true})")), 405);
}

TEST_F(ComputeTree, AccessServerFactoryResetAsAJob) {
  Start("tirn", "");  // no machine ID: the host name names the device
  EXPECT_EQ(id_, "node-7");
  const std::string tag = Header(Get(Device()), "Etag");
  ASSERT_FALSE(tag.empty());
  EXPECT_EQ(Status(Req("PUT", Device(), "", "{}")), 428);
  EXPECT_EQ(Status(Req("PUT", Device(), "If-Match: stale\r\n", "{}")), 412);
  std::string none = Req("PUT", Device(), "If-Match: " + tag + "\r\n", "{}");
  EXPECT_EQ(Status(none), 400) << none;
  EXPECT_EQ(Message(none), "No valid inputs found causing action.");
  // The reboot is no action of this tree.
  EXPECT_EQ(Status(Req("PUT", Device(), "If-Match: " + tag + "\r\n", R"({"Reboot":true})")), 400);

  std::string reset = Req("PUT", Device(), "If-Match: " + tag + "\r\n", R"({"FactoryReset":true})");
  ASSERT_EQ(Status(reset), 202) << reset << run_->Output();
  const std::string location = Header(reset, "Location");
  EXPECT_EQ(location, "http://127.0.0.1:" + std::to_string(http_) + Device() + "Jobs/FactoryReset_" + id_ + "/");
  std::string job = Get(Device() + "Jobs/FactoryReset_" + id_ + "/");
  ASSERT_EQ(Status(job), 200) << job;
  EXPECT_EQ(Json::parse(BodyOf(job))["Status"]["State"]["ID"], 16);
  EXPECT_EQ(Status(Req("PUT", Device(), "If-Match: " + tag + "\r\n", R"({"FactoryReset":true})")), 409);

  // The application settings of the access server are in its document.
  Json instance = Json::parse(BodyOf(Get(Device())));
  EXPECT_EQ(instance["ApplicationSettings"]["Self"],
            "http://127.0.0.1:" + std::to_string(http_) + Device() + "ApplicationSettings/");
  EXPECT_EQ(Status(Get(Device() + "ApplicationSettings/")), 200);
}

}  // namespace
}  // namespace veltrane
