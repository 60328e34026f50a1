#include "global/context.h"
#include "tmq/fwsocket.h"

#include <sys/mount.h>
#include <sys/stat.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include <gtest/gtest.h>

#include "global/devicetype.h"
#include "global/paths.h"
#include "job/job.h"
#include "main/startup.h"
#include "support/jobs.h"
#include "support/namespaces.h"
#include "support/peer.h"
#include "support/tempdir.h"

namespace veltrane::tmq {
namespace {

class FwSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    savedType_ = global::DeviceType;
    savedSupport_ = global::Ctx().paths.support;
    global::Ctx().paths.support = dir_ / "pelmar";
    global::DeviceType = global::DeviceSaranthStorageBladeN;
    job::Devices().Reset();
    main::jobsInit(testing::JobLauncher(), 1, dir_ / "failback");
  }
  void TearDown() override {
    job::Devices().Reset();
    global::DeviceType = savedType_;
    global::Ctx().paths.support = savedSupport_;
  }
  nlohmann::json Job() {
    return nlohmann::json::parse(testing::ReadFile(global::JoinPath(global::Ctx().paths.support, "FirmwareUpdate.job.json")));
  }
  // Runs the client (as `user` when given); its exit status.
  static int Client(std::vector<std::string> steps, const std::string& user = "") {
    std::string line = user.empty() ? "" : "setpriv --reuid=" + user + " --regid=" + user + " --clear-groups ";
    line += "/usr/bin/python3 " + testing::PeerScript("fw_status_client.py") + " " + kFwSocketPath;
    for (auto& s : steps) line += " '" + s + "'";
    return testing::Sh(line + " 2>/dev/null");
  }
  // Waits (bounded) until the job shows `status`.
  bool WaitStatus(const std::string& status) {
    for (int i = 0; i < 300; ++i) {
      if (Job()["Status"] == status) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  testing::TempDir dir_;
  global::DeviceTypeN savedType_;
  std::string savedSupport_;
};

TEST_F(FwSocket, StatusMessagesUpdateTheRunningUpdate) {
  bool made = testing::InOwnNamespaces(CLONE_NEWNS, [&] {
    if (mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) {
      ADD_FAILURE() << "tmpfs over /run: " << strerror(errno);
      return;
    }
    auto st = job::Devices().FindState("FirmwareUpdate");
    ASSERT_FALSE(job::Devices().InitializeState(*st, "/Storage/Devices/b1/"));
    std::stop_source stop;
    std::thread server([&] { ServeFwSocket(kFwSocketPath, stop.get_token()); });
    struct stat sb{};
    for (int i = 0; i < 300 && stat(kFwSocketPath, &sb) != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(sb.st_mode & 0777, 0600u);

    // Another user's report is refused.
    Client({R"({"ID":0,"Action":5,"CustomerMessage":"intruder"})", "sleep:0.3"}, "65534");
    EXPECT_TRUE(Job()["Status"].is_null());

    // A valid status, then one with another ID and one without an ID while
    // the client stays: only the first counts; the percent is held at 99.
    EXPECT_EQ(Client({R"({"ID":0,"Action":3,"PercentComplete":100,"CustomerMessage":"x"})", "sleep:0.4",
                      R"({"ID":1,"Action":5,"CustomerMessage":"y"})", R"({"Action":5,"CustomerMessage":"z"})",
                      "sleep:0.5"}),
              0);
    EXPECT_TRUE(WaitStatus("x"));  // a loaded machine may still be writing it
    auto j = Job();
    EXPECT_EQ(j["Action"], 3);
    EXPECT_EQ(j["PercentComplete"], 99);
    EXPECT_EQ(j["Status"], "x");

    // The next client is served; a report without a percent clears it.
    // A client that connects while the server still closes the previous
    // connection lands on the closing listener and its report is lost (the
    // listener stays until its connection has ended): it reports again.
    bool next = false;
    for (int i = 0; i < 5 && !next; ++i) {
      EXPECT_EQ(Client({R"({"ID":0,"Action":4,"CustomerMessage":"next"})", "sleep:0.3"}), 0);
      next = WaitStatus("next");
    }
    EXPECT_TRUE(next);
    EXPECT_TRUE(Job()["PercentComplete"].is_null());

    // A closed run is not reopened by a late report.
    job::Devices().UpdateStateErr("FirmwareUpdate", std::nullopt, {});
    EXPECT_EQ(Client({R"({"ID":0,"Action":3,"CustomerMessage":"late"})", "sleep:0.4"}), 0);
    j = Job();
    EXPECT_EQ(j["Status"], "next");
    EXPECT_EQ(j["RC"], 0);

    stop.request_stop();
    server.join();
    EXPECT_NE(stat(kFwSocketPath, &sb), 0);  // the socket file goes with the server
  });
  if (!made) GTEST_SKIP() << "cannot make a mount namespace";
}

}  // namespace
}  // namespace veltrane::tmq
