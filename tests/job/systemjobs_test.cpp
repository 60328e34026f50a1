#include "global/context.h"
#include "job/job.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "../global/files_fixture.h"
#include "global/paths.h"
#include "support/jobs.h"

namespace veltrane::job {
namespace systemjobs_test {
namespace {

using nlohmann::json;

const std::vector<std::string> kBlocks = {"Reboot",   "Shutdown", "FactoryReset",           "FirmwareActivate",
                                          "FirmwareUpdate", "FormatBlade", "Sanitize", "TestJob",
                                          "GroupOperationFWUpdate", "VolumeOperation", "IndicatorLED", "PowerMode"};

job::StatePtr Kind(const std::string& id, bool prototype, bool errorNotCompleteAtStart) {
  auto st = std::make_shared<job::State>();
  st->ID = st->FilePath = id;
  st->BlocksJobs = kBlocks;
  st->Prototype = prototype;
  st->ErrorNotCompleteAtStart = errorNotCompleteAtStart;
  return st;
}

// The kinds start-up registers that these tests use.
std::vector<job::StatePtr> Kinds() {
  return {Kind("FirmwareActivate", false, false), Kind("FirmwareUpdate", false, true),
          Kind("TestJob", false, true), Kind("IndicatorLED", true, true), Kind("Reset", true, true)};
}

class SystemJobs : public testing::ServiceFilesTest {
 protected:
  void SetUp() override {
    ServiceFilesTest::SetUp();
    global::Ctx().paths.systemJobsDir = dir / "jobs";
    job::Systems().Reset();
  }
  void TearDown() override {
    job::Systems().Reset();
    ServiceFilesTest::TearDown();
  }
  std::string FileOf(const std::string& id) const { return dir / ("jobs/" + id + ".systemjob.json"); }
  void Record(const std::string& id, const json& rec) {
    json full = {{"StartTime", "t0"},      {"ElapsedTime", "t0"}, {"Action", nullptr},        {"Owner", nullptr},
                 {"Status", nullptr},      {"PercentComplete", 0}, {"Stderr", nullptr},      {"RC", nullptr},
                 {"AnsibleJobIds", json::object()}, {"TempFile", nullptr}};
    full.update(rec);
    std::filesystem::create_directories(dir / "jobs");
    Write(FileOf(id), full.dump());
  }
  json FileJSON(const std::string& id) { return json::parse(Read(FileOf(id))); }
};

TEST_F(SystemJobs, NewRunIsWrittenAndBlocksByPrefix) {
  testing::InitSystemJobs({}, Kinds());
  EXPECT_EQ(Mode(dir / "jobs"), 0755);
  job::StatePtr update = job::Systems().FindState("firmwareupdate");
  ASSERT_TRUE(update);
  EXPECT_EQ(update->ID, "FirmwareUpdate");
  EXPECT_FALSE(job::Systems().Blocked("IndicatorLED"));

  // The stamp is taken to the second: one taken before and one after the
  // write bound it.
  const std::string before = global::GetTimestamp();
  ASSERT_FALSE(job::Systems().InitializeState(*update));
  const std::string after = global::GetTimestamp();
  const std::string written = Read(FileOf("FirmwareUpdate"));
  const auto expected = [](const std::string& t) {
    return "{\"StartTime\":\"" + t + "\",\"ElapsedTime\":\"" + t +
           "\",\"Action\":null,\"Owner\":null,\"Status\":null,\"PercentComplete\":0,\"Stderr\":null,"
           "\"RC\":null,\"AnsibleJobIds\":{},\"TempFile\":null}";
  };
  EXPECT_TRUE(written == expected(before) || written == expected(after)) << written;
  EXPECT_EQ(Mode(FileOf("FirmwareUpdate")), 0600);  // status and messages may name an account
  EXPECT_TRUE(job::Systems().Blocked("IndicatorLED"));
  EXPECT_FALSE(job::Systems().Blocked("Reset"));  // no entry is a prefix of it
  EXPECT_TRUE(job::Systems().Blocked("IndicatorLED1733412345678901234"));

  // A template writes nothing and never blocks; a clone blocks nothing.
  job::StatePtr led = job::Systems().FindState("IndicatorLED");
  EXPECT_FALSE(led->Write());
  EXPECT_FALSE(std::filesystem::exists(FileOf("IndicatorLED")));
  job::Systems().UpdateStateErr("FirmwareUpdate", std::nullopt, {});
  EXPECT_FALSE(job::Systems().Blocked("IndicatorLED"));
  job::StatePtr clone = job::Systems().Clone(*led, "1733412345678901234");
  EXPECT_EQ(clone->FilePath, FileOf("IndicatorLED1733412345678901234"));
  EXPECT_TRUE(clone->BlocksJobs.empty());
  EXPECT_FALSE(clone->Prototype);
  job::Systems().AddState(clone, true);
  ASSERT_FALSE(job::Systems().InitializeState(*clone));
  clone->UpdatePersistentState(4, "https://h/System/Groups/G1/", "s", 10, std::nullopt, std::nullopt,
                               job::AnsibleJobIDs{{"Resource:h1", "j1"}, {"Resource:h2", std::nullopt}}, std::nullopt);
  EXPECT_FALSE(job::Systems().Blocked("IndicatorLED"));
  EXPECT_TRUE(job::Systems().SameOwner("https://h/System/Groups/G1/"));
  EXPECT_FALSE(job::Systems().SameOwner("https://h/System/Groups/g1/"));
  EXPECT_EQ(FileJSON("IndicatorLED1733412345678901234")["AnsibleJobIds"],
            (json{{"Resource:h1", "j1"}, {"Resource:h2", nullptr}}));
  // Registered after both built-ins: starting it is blocked while either runs.
  EXPECT_EQ(job::Systems().FindState("Reboot")->BlocksJobs.back(), "IndicatorLED1733412345678901234");
  // The file is the truth: a table the file no longer holds is gone after a read.
  Record("IndicatorLED1733412345678901234", {{"AnsibleJobIds", {{"Resource:h3", "j3"}}}});
  clone->Read();
  EXPECT_EQ(clone->GetAnsibleJobIdsMap(), (job::AnsibleJobIDs{{"Resource:h3", "j3"}}));
}

// What start-up makes of the runs the previous process left.
TEST_F(SystemJobs, RunsFoundOpenAtStartUp) {
  const std::string temp = dir / "image.bin";
  Write(temp, "x");
  Record("FirmwareUpdate", {{"Status", "x"}, {"PercentComplete", 40}});
  Record("FirmwareActivate", {{"Status", "y"}, {"PercentComplete", 40}});
  Record("TestJob", {{"RC", 1}, {"PercentComplete", 50}, {"Status", "z"}});  // closed, percent not 100
  Record("IndicatorLED1733412345678901234", {{"PercentComplete", 20}, {"TempFile", temp}});
  Record("Reset1733412345678901299", {{"RC", 0}, {"PercentComplete", 100}, {"Status", "done"}});
  Record("Other", {{"PercentComplete", 20}, {"Status", "w"}});  // no template of that name
  Write(dir / "jobs/.FirmwareUpdate.systemjob.json.tmp-ab12cd", "{\"RC\":null}");
  Write(dir / "jobs/FirmwareUpdate.systemjob.json.bak", R"({"PercentComplete":100,"RC":0})");
  testing::InitSystemJobs({}, Kinds());

  struct Case {
    std::string id;
    int rc;
    std::string status;
  } cases[] = {
      {"FirmwareUpdate", 1, "Job not complete at API restart. x"},
      {"FirmwareActivate", 0, "y"},
      {"TestJob", 1, "Job not complete at API restart. z"},
      {"IndicatorLED1733412345678901234", 1, "Job not complete at API restart. "},
      {"Reset1733412345678901299", 0, "done"},
      {"Other", 1, "Job not complete at API restart. w"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    json f = FileJSON(c.id);
    EXPECT_EQ(f["RC"], c.rc);
    EXPECT_EQ(f["PercentComplete"], 100);
    EXPECT_EQ(f["Status"], c.status);
    EXPECT_TRUE(job::Systems().FindState(c.id));
  }
  EXPECT_TRUE(FileJSON("IndicatorLED1733412345678901234")["TempFile"].is_null());
  EXPECT_FALSE(std::filesystem::exists(temp));
  // Hidden temp files are never jobs; a copy with an added ending is one.
  for (const auto& st : job::Systems().States()) EXPECT_EQ(st->ID.find(".tmp"), std::string::npos) << st->ID;
  EXPECT_TRUE(job::Systems().FindState("FirmwareUpdate.bak"));
  EXPECT_NE(Log().find("Not duplicating Job for: FirmwareUpdate"), std::string::npos);
}

TEST_F(SystemJobs, ClosingOperations) {
  testing::InitSystemJobs({}, Kinds());
  job::StatePtr st = job::Systems().FindState("TestJob");
  struct Case {
    std::string name;
    std::function<void()> close;
    int rc;
    json stderrText;
  } cases[] = {
      {"command ok", [] { job::Systems().UpdateStateCmdErr("TestJob", nullptr); }, 0, "prev"},
      {"command failed",
       [] {
         logx::CmdError e{"exit status 3", 3};
         job::Systems().UpdateStateCmdErr("TestJob", &e);
       },
       3, "prev ERROR: exit status 3"},
      {"command not started",
       [] {
         logx::CmdError e{"no such file", -1};
         job::Systems().UpdateStateCmdErr("TestJob", &e);
       },
       -1, "prev"},
      {"no error", [] { job::Systems().UpdateStateErr("TestJob", "owner", {}); }, 0, "prev"},
      {"error", [] { job::Systems().UpdateStateErr("TestJob", std::nullopt, Error("boom")); }, 1, "prev ERROR: boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(job::Systems().InitializeState(*st));
    {
      std::lock_guard lk(st->mu);
      st->Persisted.Stderr = "prev";
      st->SetPercentCompleteLimitIfNoRC(100);
      EXPECT_EQ(st->Persisted.PercentComplete, 99);  // no return code yet
    }
    c.close();
    json f = FileJSON("TestJob");
    EXPECT_EQ(f["RC"], c.rc);
    EXPECT_EQ(f["PercentComplete"], 100);
    EXPECT_EQ(f["Stderr"], c.stderrText);
  }
  job::Systems().UpdateStateErr("TestJob", "owner", {});
  EXPECT_EQ(FileJSON("TestJob")["Owner"], "owner");
  job::Systems().UpdateStateErr("Missing", std::nullopt, {});
  EXPECT_NE(Log().find("No State found for id:Missing"), std::string::npos);

  // The temp file goes with the run; an empty path is left as it is.
  {
    std::lock_guard lk(st->mu);
    st->Persisted.TempFile = "";
    st->DeleteTempFile();
    EXPECT_EQ(st->Persisted.TempFile, "");
    st->Persisted.TempFile = dir / "missing/none";
    st->DeleteTempFile();
    EXPECT_FALSE(st->Persisted.TempFile);
  }
}

}  // namespace
}  // namespace systemjobs_test
}  // namespace veltrane::job
