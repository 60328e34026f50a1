/*
 * Checks what becomes of background job work, and of its job files, when the launcher is told to
 * stop. Open registers a job and starts its run, Devices().Run hands the work to the launcher, and
 * the tests then call Stop and read the job file. The launcher and the registry are shared by the
 * tests, so TearDown stops the one, restarts it and resets the other. A last test covers how a
 * job's URL is formed.
 */
#include "global/context.h"
#include "job/launcher.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include <gtest/gtest.h>

#include "global/paths.h"
#include "support/jobs.h"
#include "support/tempdir.h"

namespace veltrane::job {
namespace launcher_test {
namespace {

using namespace std::chrono_literals;
using testing::ReadFile;

class JobLauncher : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = global::Ctx().paths.support;
    global::Ctx().paths.support = dir_ / "support";
    Devices().Reset();
    testing::InitDeviceJobs({}, {});
  }
  void TearDown() override {
    // Work has to end before the registry is reset, since it may still update its job there.
    // Restart then lets the next test's work run.
    testing::JobLauncher().Stop(5s);
    testing::JobLauncher().Restart();
    Devices().Reset();
    global::Ctx().paths.support = saved_;
  }
  // A new job, registered and open.
  StatePtr Open(const std::string& id) {
    // The new job is modelled on the registered Reboot kind, which InitDeviceJobs provides without
    // being asked.
    StatePtr st = Devices().NewJob(id, Devices().FindState("Reboot").get());
    EXPECT_FALSE(Devices().AddAndStart(st, "/Compute/Devices/d1/").blocked);
    return st;
  }
  nlohmann::json File(const StatePtr& st) { return nlohmann::json::parse(ReadFile(st->FilePath)); }
  testing::TempDir dir_;
  std::string saved_;
};

TEST_F(JobLauncher, StopWakesWaitingWorkAndClosesWhatItLeftOpen) {
  Launcher& l = testing::JobLauncher();
  StatePtr waiting = Open("Reboot_w");
  StatePtr finished = Open("Reboot_f");
  EXPECT_EQ(waiting->FilePath, global::JoinPath(global::Ctx().paths.support, "Reboot_w.job.json"));

  std::atomic<bool> woke{false};
  // Wait returns false when the stop cuts it short, so woke turns true through Stop and not
  // through the hour passing.
  Devices().Run(waiting->ID, [&](const Work& work) { woke = !work.Wait(1h); });
  // Closing with no error text gives RC 0. The ID is captured by value because the work runs apart
  // from this scope.
  Devices().Run(finished->ID, [id = finished->ID](const Work&) { Devices().UpdateStateErr(id, std::nullopt, {}); });
  // Polls for up to 500 times 10 ms, about 5 seconds, until just the waiting work is left.
  for (int i = 0; i < 500 && l.Busy() > 1; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(l.Busy(), 1u);
  EXPECT_TRUE(File(waiting)["RC"].is_null());

  // Woken, the work ends long before the bound.
  const auto began = std::chrono::steady_clock::now();
  l.Stop(2min);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1min);
  EXPECT_TRUE(woke);
  EXPECT_EQ(l.Busy(), 0u);
  auto cut = File(waiting);
  EXPECT_EQ(cut["RC"], 1);
  EXPECT_EQ(cut["PercentComplete"], 100);
  EXPECT_EQ(cut["Stderr"], " ERROR: " + std::string(kStoppedBeforeFinished));
  auto done = File(finished);
  EXPECT_EQ(done["RC"], 0) << "a run its work closed stays as it was";
  EXPECT_TRUE(done["Stderr"].is_null());

  // Once stopping, new work does not run and its run is closed at once.
  StatePtr late = Open("Reboot_l");
  std::atomic<bool> ran{false};
  // Run returns with the job already closed as failed, so the file can be checked without polling.
  Devices().Run(late->ID, [&](const Work&) { ran = true; });
  EXPECT_FALSE(ran);
  EXPECT_EQ(File(late)["RC"], 1);
}

TEST_F(JobLauncher, WorkBusyPastTheBoundIsLeftToTheNextStart) {
  Launcher& l = testing::JobLauncher();
  StatePtr busy = Open("Reboot_b");
  std::atomic<bool> release{false};
  Devices().Run(busy->ID, [&](const Work&) {
    // A command that does not look at the stop.
    while (!release) std::this_thread::sleep_for(5ms);
  });
  // The 100 ms bound passes while the work is still looping, so Stop returns with the run open and
  // its RC null.
  l.Stop(100ms);
  EXPECT_TRUE(File(busy)["RC"].is_null()) << "still running: the next start-up judges it";
  // The work refers to this local flag, so it has to be released and seen to end before the test
  // returns.
  release = true;
  for (int i = 0; i < 500 && l.Busy() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(l.Busy(), 0u);
}

TEST(JobLocation, KeepsTheQueryOfAProxiedDevice) {
  EXPECT_EQ(Location("http://h/Storage/Devices/d1/", "Reboot_d1"), "http://h/Storage/Devices/d1/Jobs/Reboot_d1/");
  // The Jobs part goes into the path, ahead of the query, rather than onto the end of the whole
  // string.
  EXPECT_EQ(Location("http://h/Storage/Devices/d1/?IPAddress=10.0.0.5", "Reboot_d1"),
            "http://h/Storage/Devices/d1/Jobs/Reboot_d1/?IPAddress=10.0.0.5");
}

}  // namespace
}  // namespace launcher_test
}  // namespace veltrane::job
