/*
 * Exercises the device-level actions (reboot, shutdown, factory reset, format and sanitize) and
 * the set of jobs registered for a device type. DeviceOps moves the support and persistent
 * directories into a temporary one and shortens the start delay; InitAs then rebuilds the job
 * registry for a given type. Tests start a job through its start hook and poll the job file until
 * it has a return code, since accepted work goes on after the 202. The device type, paths, delay
 * and registry are global, so TearDown puts them back.
 */
#include "global/context.h"
#include "tmq/device.h"

#include <sys/mount.h>

#include <cstring>
#include <filesystem>
#include <future>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include <gtest/gtest.h>

#include "global/devicetype.h"
#include "global/paths.h"
#include "job/job.h"
#include "main/startup.h"
#include "support/faketools.h"
#include "support/jobs.h"
#include "support/namespaces.h"
#include "support/tempdir.h"

namespace veltrane::tmq {
namespace device_test {
namespace {

using global::DeviceTypeN;

class DeviceOps : public ::testing::Test {
 protected:
  void SetUp() override {
    savedType_ = global::DeviceType;
    savedSupport_ = global::Ctx().paths.support;
    savedPersistent_ = global::Ctx().paths.persistent;
    global::Ctx().paths.support = global::Ctx().paths.persistent = dir_ / "pelmar";
    job::SetStartDelay(std::chrono::milliseconds(10));
  }
  void TearDown() override {
    job::SetStartDelay(std::chrono::seconds(15));
    job::Devices().Reset();
    global::DeviceType = savedType_;
    global::Ctx().paths.support = savedSupport_;
    global::Ctx().paths.persistent = savedPersistent_;
  }
  // The type has to be set before jobsInit, because the jobs it registers depend on it. The job
  // directory is kept, so files from an earlier InitAs in the same test are still there for the
  // next one.
  void InitAs(DeviceTypeN type) {
    global::DeviceType = type;
    job::Devices().Reset();
    main::jobsInit(testing::JobLauncher(), 1, dir_ / "failback");
  }
  // Gives a null value when the file is missing or empty, which lets callers poll before the job
  // has been written.
  nlohmann::json File(const std::string& id) {
    const std::string text = testing::ReadFile(global::JoinPath(global::Ctx().paths.support, id + ".job.json"));
    return text.empty() ? nlohmann::json() : nlohmann::json::parse(text);
  }
  // Waits (bounded) until the job has a return code.
  nlohmann::json WaitClosed(const std::string& id) {
    // Waits up to 500 times 10 ms, about 5 seconds. Indexing a JSON object that has no "RC" yields
    // null, so a file without the member counts as still open.
    for (int i = 0; i < 500; ++i) {
      auto j = File(id);
      if (j.is_object() && !j["RC"].is_null()) return j;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return File(id);
  }
  // Starts `id` as a device action would, calling its start hook.
  int StartExecute(const std::string& id) {
    auto st = job::Devices().FindState(id);
    return job::Devices()
        .Start(*st, "/Storage/Devices/b1/", [&] { return st->start({.jobs = job::Devices(), .jobID = id}); })
        .status;
  }

  testing::TempDir dir_;
  DeviceTypeN savedType_;
  std::string savedSupport_, savedPersistent_;
};

TEST_F(DeviceOps, WorkNothingDoesIsRefused) {
  struct Case {
    DeviceTypeN type;
    bool powerRefused;
    int factoryReset;
  } cases[] = {
      {global::DeviceComputeN, false, 501},  // the host's own reboot and shutdown are built in
      {global::DeviceZantheEMIN, true, 501},  // the enclosures run nothing
      {global::DeviceTollenCrestN, true, 501},
  };
  for (const auto& c : cases) {
    InitAs(c.type);
    EXPECT_EQ(job::Devices().FindState("FactoryReset")->start({.jobs = job::Devices()}), c.factoryReset) << c.type;
    EXPECT_EQ(Format(512, 1, 2), 501);
    EXPECT_EQ(Sanitize(2), 501);
    // The power jobs are started here only for types expected to refuse them, so the test does not
    // set off a reboot or shutdown of the machine it runs on.
    if (c.powerRefused) {
      for (const char* id : {"Reboot", "Shutdown"}) {
        EXPECT_EQ(StartExecute(id), 501) << c.type << id;
        EXPECT_EQ(File(id)["RC"], 1) << c.type << id;  // closed as failed, never as done
      }
    }
  }
}

// The refused format must not leave its job open, or Reboot would stay blocked by work that is not
// happening.
TEST_F(DeviceOps, FormatBlocksNoLaterReboot) {
  InitAs(global::DeviceSaranthStorageBladeN);
  auto fmt = job::Devices().FindState("FormatBlade");
  auto s = job::Devices().Start(*fmt, std::nullopt, [&] {
    return fmt->start({.jobs = job::Devices(), .jobID = fmt->ID, .secureErase = 1, .setCount = 4});
  });
  EXPECT_EQ(s.status, 501);
  EXPECT_FALSE(job::Devices().Blocked("Reboot"));
}

TEST_F(DeviceOps, BladeToolsCloseTheirJobsWithTheOutcome) {
  testing::TempDir tools;
  // The body comes after the line that logs the call, so a tool that exits with an error is
  // recorded as well.
  auto script = [&](const std::string& name, const std::string& body) {
    std::ofstream(tools / name) << "#!/bin/sh\necho \"$0 [$*]\" >> " << (tools / "calls") << "\n" << body << "\n";
    std::filesystem::permissions(tools / name, std::filesystem::perms(0755));
  };
  script("pelmar-reboot", "echo E >&2; exit 3");
  script("pelmar-shutdown", "exit 0");
  // Deletes the directory that also holds the job files, then fails. The service has to recreate
  // it before it can record the outcome.
  script("factory_reset", "rm -rf '" + global::Ctx().paths.persistent + "'; echo failed >&2; exit 1");

  bool made = testing::InOwnNamespaces(CLONE_NEWNS, [&] {
    // In an overlay the leftmost lower directory lies on top, so the scripts hide tools of the
    // same name while the rest of /usr/bin stays usable. The mount is made inside a separate mount
    // namespace and does not change the machine's own /usr/bin.
    const std::string opts = "lowerdir=" + tools.path().string() + ":/usr/bin";
    if (mount("overlay", "/usr/bin", "overlay", MS_RDONLY, opts.c_str()) != 0) {
      ADD_FAILURE() << "overlay over /usr/bin: " << strerror(errno);
      return;
    }
    InitAs(global::DeviceSaranthStorageBladeN);
    ASSERT_EQ(StartExecute("Reboot"), 202);
    EXPECT_TRUE(File("Reboot")["RC"].is_null());  // nothing happens before the delay
    auto j = WaitClosed("Reboot");
    EXPECT_EQ(j["RC"], 3);
    EXPECT_EQ(j["PercentComplete"], 100);
    // The script's own "E" is not part of the message; the job reports the exit status alone.
    EXPECT_EQ(j["Stderr"], " ERROR: exit status 3");

    ASSERT_EQ(StartExecute("Shutdown"), 202);
    EXPECT_EQ(WaitClosed("Shutdown")["RC"], 0);

    ASSERT_EQ(StartExecute("FactoryReset"), 202);
    j = WaitClosed("FactoryReset");
    EXPECT_EQ(j["RC"], 1);
    EXPECT_EQ(j["PercentComplete"], 100);
    EXPECT_EQ(j["Stderr"], " ERROR: exit status 1");
    // The tool removed the persistent directory: back, with the job file.
    EXPECT_EQ(std::filesystem::status(global::Ctx().paths.persistent).permissions() & std::filesystem::perms::all,
              std::filesystem::perms(0755));
  });
  if (!made) GTEST_SKIP() << "cannot make a mount namespace";
  const std::string calls = testing::ReadFile(tools / "calls");
  EXPECT_NE(calls.find("/usr/bin/pelmar-reboot []"), std::string::npos) << calls;
  EXPECT_NE(calls.find("/usr/bin/factory_reset []"), std::string::npos) << calls;  // one empty argument
}

TEST_F(DeviceOps, AccessServerShutdownClosesTheSystemJob) {
  testing::FakeTools tools;
  tools.Add("shutdown", "echo 'Shutdown scheduled for later'");
  const std::string savedJobs = global::Ctx().paths.systemJobsDir;
  global::Ctx().paths.systemJobsDir = dir_ / "systemjobs";
  global::DeviceType = global::DeviceTIRNN;
  job::Systems().Reset();
  EXPECT_FALSE(SanitizeStatus("x"));  // no system job "Sanitize"
  auto sanitize = std::make_shared<job::State>();
  sanitize->ID = sanitize->FilePath = "Sanitize";
  testing::InitSystemJobs({}, {sanitize});
  EXPECT_TRUE(SanitizeStatus("x"));

  job::StatePtr st = job::Systems().FindState("Shutdown");
  ASSERT_FALSE(job::Systems().InitializeState(*st));
  EXPECT_EQ(Shutdown(), 202);
  // Read refreshes the state from the job file in each round. RC is optional, so a return code of
  // 0 ends the loop while an unset one keeps it going for up to 5 seconds.
  for (int i = 0; i < 500 && !st->Snapshot().RC; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    (void)st->Read();
  }
  EXPECT_EQ(st->Snapshot().RC, 0);
  EXPECT_EQ(tools.Calls(), std::vector<std::string>{"shutdown -P 1"});
  job::Systems().Reset();
  global::Ctx().paths.systemJobsDir = savedJobs;
}

TEST_F(DeviceOps, JobKindsPerDeviceType) {
  std::filesystem::create_directories(global::Ctx().paths.support);
  std::ofstream(dir_ / "failback") << "";
  InitAs(global::DeviceSaranthBMCBladeN);
  std::vector<std::string> ids;
  for (const auto& st : job::Devices().States()) ids.push_back(st->ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"FactoryReset", "FirmwareActivate", "FirmwareUpdate", "FormatBlade",
                                           "Sanitize", "VolumeOperation", "Reboot", "Shutdown"}));
  EXPECT_EQ(File("FirmwareUpdate")["Action"], 6);
  // The job is registered, as the list above shows, but jobsInit writes no file for it.
  EXPECT_FALSE(std::filesystem::exists(global::JoinPath(global::Ctx().paths.support, "VolumeOperation.job.json")));

  // The support directory still holds the blade's job files, and that is why FirmwareUpdate is
  // expected at the end of this list.
  InitAs(global::DeviceNetworkN);
  ids.clear();
  for (const auto& st : job::Devices().States()) ids.push_back(st->ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"Reboot", "Shutdown", "FirmwareUpdate"}));  // the file found above
}

}  // namespace
}  // namespace device_test
}  // namespace veltrane::tmq
