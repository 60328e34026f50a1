#include "global/context.h"
#include "job/job.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "global/paths.h"
#include "global/settings.h"
#include "support/faketools.h"
#include "support/jobs.h"
#include "support/tempdir.h"

namespace veltrane::job {
namespace job_test {
namespace {

using testing::ReadFile;

const std::vector<std::string> kBlocks = {"Reboot",         "Shutdown",   "FactoryReset", "FirmwareActivate",
                                          "FirmwareUpdate", "FormatBlade", "Sanitize",     "VolumeOperation"};

StatePtr Kind(const std::string& id, bool errorAtStart = true) {
  auto st = std::make_shared<State>();
  st->ID = st->FilePath = id;
  st->BlocksJobs = kBlocks;
  st->ErrorNotCompleteAtStart = errorAtStart;
  return st;
}

class JobRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = global::Ctx().paths.support;
    global::Ctx().paths.support = dir_ / "support";
    Devices().Reset();
  }
  void TearDown() override {
    Devices().Reset();
    global::Ctx().paths.support = saved_;
  }
  void Init() { testing::InitDeviceJobs({}, {Kind("FactoryReset"), Kind("FirmwareUpdate"), Kind("FormatBlade")}); }
  void Put(const std::string& name, const std::string& text) {
    std::filesystem::create_directories(global::Ctx().paths.support);
    std::ofstream(global::JoinPath(global::Ctx().paths.support, name)) << text;
  }
  nlohmann::json File(const std::string& id) {
    return nlohmann::json::parse(ReadFile(global::JoinPath(global::Ctx().paths.support, id + ".job.json")));
  }
  testing::TempDir dir_;
  std::string saved_;
};

TEST_F(JobRegistry, StartedJobFileHoldsNineKeysInOrder) {
  Init();
  EXPECT_EQ(std::filesystem::status(global::Ctx().paths.support).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0755));
  auto st = Devices().FindState("firmwareupdate");
  ASSERT_TRUE(st);
  auto started = Devices().Start(*st, "/Storage/Devices/d1/", [] { return 202; });
  EXPECT_FALSE(started.blocked);
  EXPECT_EQ(started.status, 202);
  const std::string text = ReadFile(st->FilePath);
  auto j = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"StartTime", "ElapsedTime", "Action", "Owner", "Affected", "Status",
                                            "PercentComplete", "Stderr", "RC"}));
  EXPECT_EQ(text, j.dump());  // compact
  EXPECT_EQ(j["StartTime"], j["ElapsedTime"]);
  EXPECT_EQ(j["Owner"], "/Storage/Devices/d1/");
  EXPECT_EQ(j["PercentComplete"], 0);
  for (const char* k : {"Action", "Affected", "Status", "Stderr", "RC"}) EXPECT_TRUE(j[k].is_null()) << k;
  EXPECT_EQ(std::filesystem::status(st->FilePath).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0644));
}

TEST_F(JobRegistry, RestartClosesUnfinishedRuns) {
  const std::string running = R"({"StartTime":"t","PercentComplete":40,"Status":"busy","RC":null})";
  // A reboot that began before the host last started has taken place; one
  // that began after it never ran.
  const std::string rebooted =
      R"({"StartTime":"01-Jan-2000 00:00:00 UTC","PercentComplete":0,"Status":"busy","RC":null})";
  const std::string notRebooted =
      R"({"StartTime":")" + global::GetTimestamp() + R"(","PercentComplete":0,"Status":"busy","RC":null})";
  Put("FirmwareUpdate.job.json", running);
  Put("Reboot.job.json", rebooted);
  Put("Shutdown.job.json", notRebooted);
  Put("FormatBlade.job.json", R"({"PercentComplete":50,"RC":0})");  // a return code but not 100: unfinished
  Put("FactoryReset.job.json", "{\"PercentComplete\":3,");          // damaged
  Put("Reboot_dev7.job.json", rebooted);                            // a per-device job of an earlier run
  Put("FactoryReset_d1.job.json", running);                         // its kind unknown until used again
  Put("shutdown.job.json", running);                                 // a kind in other letter case: skipped
  Put(".FirmwareUpdate.job.json.tmp-Ab12Cd", running);               // an interrupted write
  Init();

  const std::string stopped = " ERROR: " + std::string(kStoppedBeforeFinished);
  struct Case {
    std::string id;
    int rc, pc;
    nlohmann::json status, stderr_;
  } cases[] = {
      {"FirmwareUpdate", 1, 100, "Job not complete at API restart.", stopped},
      {"Reboot", 0, 100, "busy", nullptr},
      {"Shutdown", 1, 100, "busy", stopped},
      {"FormatBlade", 1, 100, "Job not complete at API restart.", stopped},
      {"Reboot_dev7", 1, 100, "busy", stopped},
      {"FactoryReset_d1", 1, 100, "busy", stopped},
  };
  for (const auto& c : cases) {
    auto j = File(c.id);
    EXPECT_EQ(j["RC"], c.rc) << c.id;
    EXPECT_EQ(j["PercentComplete"], c.pc) << c.id;
    EXPECT_EQ(j["Status"], c.status) << c.id;
    EXPECT_EQ(j["Stderr"], c.stderr_) << c.id;
  }
  auto damaged = File("FactoryReset");
  EXPECT_EQ(damaged["RC"], 1);
  EXPECT_EQ(damaged["PercentComplete"], 100);
  EXPECT_NE(damaged["Status"].get<std::string>().find("unreadable"), std::string::npos);

  ASSERT_TRUE(Devices().FindState("Reboot_dev7"));
  EXPECT_EQ(Devices().FindState("Reboot_dev7")->FilePath, global::JoinPath(global::Ctx().paths.support, "Reboot_dev7.job.json"));
  for (const auto& st : Devices().States()) EXPECT_NE(st->ID.front(), '.') << st->ID;
  EXPECT_EQ(Devices().States().size(), 7u);  // three kinds, two built-ins, Reboot_dev7, FactoryReset_d1
  EXPECT_NE(ReadFile(global::JoinPath(global::Ctx().paths.support, "shutdown.job.json")).find("null"),
            std::string::npos);  // left unread
  // After the restart nothing runs.
  EXPECT_FALSE(Devices().Blocked("Reboot"));
}

TEST_F(JobRegistry, BlockingFollowsRunningJobsAndPrefixes) {
  Init();
  auto reset = Devices().FindState("FactoryReset");
  auto dev = Kind("Reboot_dev1");
  dev->FilePath = global::JoinPath(global::Ctx().paths.support, "Reboot_dev1.job.json");
  dev->BlocksJobs.clear();
  Devices().AddState(dev, false);
  EXPECT_EQ(Devices().FindState("Reboot")->BlocksJobs, (std::vector<std::string>{"Shutdown", "Reboot_dev1"}));

  ASSERT_FALSE(Devices().Start(*reset, std::nullopt, [] { return 202; }).blocked);
  EXPECT_TRUE(Devices().Blocked("Reboot_dev1"));  // prefix "Reboot"
  EXPECT_TRUE(Devices().Blocked("FactoryReset"));
  EXPECT_FALSE(Devices().Blocked("factoryreset"));  // case counts
  EXPECT_TRUE(Devices().Start(*dev, std::nullopt, [] { return 202; }).blocked);
  EXPECT_FALSE(std::filesystem::exists(dev->FilePath));

  ASSERT_FALSE(reset->Delete());  // a running job without its file blocks nothing
  EXPECT_FALSE(Devices().Blocked("Reboot_dev1"));

  auto proto = Kind("VolumeOperation");
  proto->Prototype = true;
  proto->FilePath = global::JoinPath(global::Ctx().paths.support, "VolumeOperation.job.json");
  Devices().AddState(proto, false);
  ASSERT_FALSE(Devices().Start(*proto, std::nullopt, [] { return 202; }).err);
  EXPECT_FALSE(std::filesystem::exists(proto->FilePath));
  EXPECT_FALSE(Devices().Blocked("Reboot"));
}

TEST_F(JobRegistry, OfConcurrentStartsOneRuns) {
  Init();
  auto st = Devices().FindState("FirmwareUpdate");
  std::atomic<int> ran{0}, blocked{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&] {
      auto s = Devices().Start(*st, std::nullopt, [&] {
        ++ran;
        return 202;
      });
      if (s.blocked) ++blocked;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(blocked.load(), 7);
}

TEST_F(JobRegistry, NewJobsRegisteredInTheirStartStep) {
  // Jobs made per request (one ID each) that block their own kind: of
  // concurrent starts one is registered and runs; the others leave no file.
  Init();
  std::atomic<int> blocked{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&, i] {
      auto st = Kind("VolumeOperation" + std::to_string(i));
      st->FilePath = global::JoinPath(global::Ctx().paths.support, st->ID + ".job.json");
      if (Devices().AddAndStart(st, "/Storage/Devices/d1/Volumes/").blocked) ++blocked;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(blocked.load(), 7);
  int files = 0, registered = 0;
  for (int i = 0; i < 8; ++i) {
    const std::string id = "VolumeOperation" + std::to_string(i);
    if (std::filesystem::exists(global::JoinPath(global::Ctx().paths.support, id + ".job.json"))) ++files;
    if (Devices().FindState(id)) {
      ++registered;
      EXPECT_EQ(File(id)["Owner"], "/Storage/Devices/d1/Volumes/");
      // The built-in reboot now waits for it.
      EXPECT_TRUE(Devices().Blocked("Reboot"));
    }
  }
  EXPECT_EQ(files, 1);
  EXPECT_EQ(registered, 1);
}

TEST_F(JobRegistry, HookRefusingClosesItsRunAsFailed) {
  Init();
  auto fmt = Devices().FindState("FormatBlade");
  auto s = Devices().Start(*fmt, std::nullopt, [] { return 501; });
  EXPECT_EQ(s.status, 501);
  auto j = File("FormatBlade");
  EXPECT_EQ(j["RC"], 1);
  EXPECT_EQ(j["PercentComplete"], 100);
  EXPECT_FALSE(Devices().Blocked("Reboot"));
  // A hook that answered the request itself (0) leaves the run going.
  ASSERT_FALSE(Devices().Start(*fmt, std::nullopt, [] { return 0; }).blocked);
  EXPECT_TRUE(File("FormatBlade")["RC"].is_null());
}

TEST_F(JobRegistry, ProgressAndClosing) {
  Init();
  auto st = Devices().FindState("FirmwareUpdate");
  ASSERT_FALSE(Devices().InitializeState(*st, std::nullopt));
  Devices().UpdateState("FirmwareUpdate", 2, 100, "almost");
  auto j = File("FirmwareUpdate");
  EXPECT_EQ(j["PercentComplete"], 99);  // no 100 without a return code
  EXPECT_EQ(j["Action"], 2);
  Devices().UpdateStateCmdErr("FirmwareUpdate", nullptr);
  j = File("FirmwareUpdate");
  EXPECT_EQ(j["PercentComplete"], 100);
  EXPECT_EQ(j["RC"], 0);

  struct Case {
    logx::CmdError err;
    int rc;
    std::string stderrText;
  } cases[] = {{{"did not start", -1}, -1, ""}, {{"E", 3}, 3, " ERROR: E"}};
  for (const auto& c : cases) {
    ASSERT_FALSE(Devices().InitializeState(*st, std::nullopt));
    Devices().UpdateStateCmdErr("FirmwareUpdate", &c.err);
    j = File("FirmwareUpdate");
    EXPECT_EQ(j["RC"], c.rc);
    EXPECT_EQ(j["PercentComplete"], 100);
    EXPECT_EQ(j["Stderr"], c.stderrText);
  }

  ASSERT_FALSE(Devices().InitializeState(*st, "/x/"));
  Devices().UpdateStateErr("FirmwareUpdate", std::nullopt, Error("first"));
  Devices().UpdateStateErr("FirmwareUpdate", std::nullopt, Error("second"));
  j = File("FirmwareUpdate");
  EXPECT_EQ(j["RC"], 1);
  EXPECT_EQ(j["Stderr"], " ERROR: first ERROR: second");

  // An absent percent clears it; later percents are then ignored.
  ASSERT_FALSE(Devices().InitializeState(*st, std::nullopt));
  Devices().UpdateState("FirmwareUpdate", std::nullopt, std::nullopt, std::nullopt);
  Devices().UpdateStatePercentComplete("FirmwareUpdate", 30);
  EXPECT_TRUE(File("FirmwareUpdate")["PercentComplete"].is_null());
}

// The end of a firmware run renews the kept device identity reads, once;
// the end of another run does not.
TEST_F(JobRegistry, FirmwareRunsEndRenewTheDevicesIdentity) {
  Init();
  auto fw = Devices().FindState("FirmwareUpdate");
  auto fmt = Devices().FindState("FormatBlade");
  ASSERT_FALSE(Devices().InitializeState(*fw, std::nullopt));
  ASSERT_FALSE(Devices().InitializeState(*fmt, std::nullopt));
  const uint64_t before = logx::DeviceIdentityRenewal();
  Devices().UpdateState("FirmwareUpdate", 2, 50, "writing");
  Devices().UpdateStateCmdErr("FormatBlade", nullptr);
  EXPECT_EQ(logx::DeviceIdentityRenewal(), before);
  Devices().UpdateStateCmdErr("FirmwareUpdate", nullptr);
  EXPECT_EQ(logx::DeviceIdentityRenewal(), before + 1);
  ASSERT_FALSE(fw->Write());  // the closed run written again
  EXPECT_EQ(logx::DeviceIdentityRenewal(), before + 1);
}

TEST_F(JobRegistry, StatusFileFeedsTheRun) {
  Init();
  auto st = Devices().FindState("FirmwareUpdate");
  st->StatusFilePath = dir_ / "install_action";
  ASSERT_FALSE(Devices().InitializeState(*st, std::nullopt));
  EXPECT_FALSE(Devices().UpdateFromFileStatus("FirmwareUpdate"));  // no file yet
  std::ofstream(st->StatusFilePath) << R"({"progress":120,"STATUS":"Installing"})";
  EXPECT_TRUE(Devices().UpdateFromFileStatus("FirmwareUpdate"));
  auto j = File("FirmwareUpdate");
  EXPECT_EQ(j["PercentComplete"], 99);
  EXPECT_EQ(j["Status"], "Installing");
  std::ofstream(st->StatusFilePath) << "not json";
  EXPECT_FALSE(Devices().UpdateFromFileStatus("FirmwareUpdate"));
}

TEST_F(JobRegistry, BuiltInRebootSchedulesTheHost) {
  testing::FakeTools tools;
  tools.Add("shutdown", "echo 'Shutdown scheduled for later'");
  SetStartDelay(std::chrono::milliseconds(10));
  Init();
  auto reboot = Devices().FindState("Reboot");
  ASSERT_EQ(Devices().Start(*reboot, std::nullopt, [&] { return reboot->start({.jobs = Devices()}); }).status, 202);
  for (int i = 0; i < 500 && File("Reboot")["RC"].is_null(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  SetStartDelay(std::chrono::seconds(15));
  EXPECT_EQ(File("Reboot")["RC"], 0);
  EXPECT_EQ(tools.Calls(), std::vector<std::string>{"shutdown -r 1"});
}

// The writer child of the crash test: writes job files until it is killed.
TEST(JobFilesWriter, Loop) {
  const char* dir = getenv("VELTRANE_JOB_WRITER_DIR");
  if (dir == nullptr) GTEST_SKIP() << "runs only as the crash test's child";
  global::Ctx().paths.support = dir;
  Devices().Reset();
  testing::InitDeviceJobs({}, {Kind("FirmwareUpdate")});
  auto st = Devices().FindState("FirmwareUpdate");
  const std::string big(3000, 'x');
  for (int64_t i = 0;; ++i) {
    std::lock_guard lk(st->mu);
    st->Persisted.PercentComplete = i % 100;
    st->Persisted.Status = big;
    (void)st->WriteLocked();
  }
}

TEST_F(JobRegistry, KilledWritersLeaveWholeFiles) {
  std::filesystem::create_directories(global::Ctx().paths.support);
  std::mt19937 rng(42);
  std::string self(4096, '\0');
  self.resize(static_cast<size_t>(readlink("/proc/self/exe", self.data(), self.size())));
  // Everything the child needs is made before fork: it only execs.
  std::vector<std::string> envText;
  for (char** e = environ; *e != nullptr; ++e) envText.emplace_back(*e);
  envText.push_back("VELTRANE_JOB_WRITER_DIR=" + global::Ctx().paths.support);
  std::vector<char*> env;
  for (auto& e : envText) env.push_back(e.data());
  env.push_back(nullptr);
  std::string filter = "--gtest_filter=JobFilesWriter.Loop";
  char* argv[] = {self.data(), filter.data(), nullptr};
  for (int round = 0; round < 10; ++round) {
    const std::string jobFile = global::JoinPath(global::Ctx().paths.support, "FirmwareUpdate.job.json");
    std::filesystem::remove(jobFile);
    const pid_t pid = fork();
    if (pid == 0) {
      execve(self.c_str(), argv, env.data());
      _exit(127);
    }
    ASSERT_GT(pid, 0);
    // Killed at a random moment once it writes (its start takes long under load).
    for (int i = 0; i < 500 && !std::filesystem::exists(jobFile); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 30000));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    for (const auto& e : std::filesystem::directory_iterator(global::Ctx().paths.support)) {
      const std::string name = e.path().filename().string();
      if (name.front() == '.') continue;  // an interrupted temp file
      EXPECT_TRUE(nlohmann::json::accept(ReadFile(e.path().string()))) << name;
    }
  }
  ASSERT_TRUE(std::filesystem::exists(global::JoinPath(global::Ctx().paths.support, "FirmwareUpdate.job.json")));
  Devices().Reset();
  Init();
  for (const auto& st : Devices().States()) EXPECT_NE(st->ID.front(), '.') << st->ID;
  EXPECT_EQ(File("FirmwareUpdate")["RC"], 1);
  global::RemoveStaleTempFiles(global::Ctx().paths.support);
  for (const auto& e : std::filesystem::directory_iterator(global::Ctx().paths.support))
    EXPECT_NE(e.path().filename().string().front(), '.');
}

}  // namespace
}  // namespace job_test
}  // namespace veltrane::job
