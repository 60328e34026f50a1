// The system jobs of the real executable as the access server, in a network
// namespace of the test's own: the runs start-up finds, the jobs resource,
// the test job, and job files cut short by a killed writer.
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "global/context.h"
#include "global/paths.h"
#include "job/jobfiles.h"
#include "support/faketools.h"
#include "support/jobs.h"
#include "support/namespaces.h"
#include "support/rawhttp.h"
#include "support/service.h"
#include "job/job.h"

namespace veltrane::job::systemjobs {
namespace startup_test {
namespace {

using Json = nlohmann::json;
using testing::BodyOf;
using testing::Status;

constexpr const char* kAuth = "Authorization: Basic YWRtaW46am9icy10ZXN0LXNlY3JldC1BMQ==\r\n";  // admin:jobs-test-secret-A1

void InNamespace(const std::function<void()>& body) {
  bool made = testing::InOwnNamespaces(CLONE_NEWNET, [&] {
    ASSERT_EQ(testing::Sh("ip link set lo up"), 0);
    body();
  });
  if (!made) GTEST_SKIP() << "cannot make a network namespace";
}

Json Record(const Json& rec) {
  Json full = {{"StartTime", "t0"}, {"ElapsedTime", "t0"},  {"Action", nullptr}, {"Owner", nullptr},
               {"Status", nullptr}, {"PercentComplete", 0}, {"Stderr", nullptr}, {"RC", nullptr},
               {"AnsibleJobIds", Json::object()}, {"TempFile", nullptr}};
  full.update(rec);
  return full;
}

class Service {
 public:
  explicit Service(const std::string& device) : http_(testing::FreePort()) { device_ = device; }
  void Put(const std::string& id, const Json& rec) {
    std::ofstream(install_ / ("supportfiles/" + id + ".systemjob.json")) << Record(rec).dump();
  }
  Json File(const std::string& id) {
    return Json::parse(testing::ReadFile(install_ / ("supportfiles/" + id + ".systemjob.json")), nullptr, false);
  }
  std::string Path(const std::string& name) { return install_ / name; }
  bool Start() {
    setenv("VELTRANE_ADMIN_PASSWORD", "jobs-test-secret-A1", 1);
    run_ = std::make_unique<testing::ServiceRun>(
        install_, std::vector<std::string>{"-device", device_, "-httpport", std::to_string(http_), "-httpsport",
                                           std::to_string(testing::FreePort()), "-varnex=false", "-redfish=false",
                                           "-obln=false"});
    unsetenv("VELTRANE_ADMIN_PASSWORD");
    return testing::WaitListening(http_, 60);
  }
  std::string Output() { return run_->Output(); }
  std::string Req(const std::string& method, const std::string& path, const std::string& extra = "") {
    return testing::Exchange(http_, method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(http_) +
                                        "\r\n" + kAuth + extra + "\r\n");
  }
  Json Get(const std::string& path) { return Json::parse(BodyOf(Req("GET", path)), nullptr, false); }

 private:
  testing::ServiceInstall install_;
  std::string device_;
  int http_;
  std::unique_ptr<testing::ServiceRun> run_;
};

TEST(SystemJobsStartup, RunsFoundOpenAndTheJobsResource) {
  InNamespace([] {
    testing::FakeTools tools;
    tools.Add("shutdown", "echo 'Shutdown scheduled'");
    tools.Add("ansible", "echo 'ansible [core 2.14.3]'");
    Service s("tirn");
    const std::string temp = s.Path("image.bin");
    std::ofstream(temp) << "x";
    s.Put("FirmwareUpdate", {{"Status", "x"}, {"PercentComplete", 40}});
    s.Put("FirmwareActivate", {{"PercentComplete", 40}});
    s.Put("IndicatorLED1733412345678901234", {{"PercentComplete", 20}, {"TempFile", temp}});
    const std::string hidden = s.Path("supportfiles/.FirmwareUpdate.systemjob.json.tmp-ab12cd");
    std::ofstream(hidden) << "{\"RC\":null}";
    ASSERT_TRUE(s.Start()) << s.Output();

    Json update = s.File("FirmwareUpdate");
    EXPECT_EQ(update["RC"], 1);
    EXPECT_EQ(update["PercentComplete"], 100);
    EXPECT_EQ(update["Status"], "Job not complete at API restart. x");
    EXPECT_EQ(s.File("FirmwareActivate")["RC"], 0);
    EXPECT_EQ(s.File("IndicatorLED1733412345678901234")["RC"], 1);
    EXPECT_FALSE(std::filesystem::exists(temp));
    EXPECT_FALSE(std::filesystem::exists(hidden));

    const std::string bare = s.Req("GET", "/System/Jobs");
    EXPECT_EQ(Status(bare), 301) << bare;
    Json all = s.Get("/System/Jobs/");
    ASSERT_TRUE(all.contains("Members")) << all.dump();
    std::vector<std::string> ids;
    for (const auto& m : all["Members"]) ids.push_back(m["ID"]);
    EXPECT_EQ(ids, (std::vector<std::string>{"FirmwareActivate", "FirmwareUpdate", "IndicatorLED1733412345678901234"}));

    // A test job put there while the service runs: each read counts it up.
    s.Put("TestJob", {{"PercentComplete", 0}});
    for (int pc = 0; pc <= 90; pc += 10) EXPECT_EQ(s.Get("/System/Jobs/TestJob/")["PercentComplete"], pc);
    Json done = s.Get("/System/Jobs/TestJob/");
    EXPECT_EQ(done["Status"]["State"]["ID"], 8);
    EXPECT_EQ(done["Status"]["Details"], Json({"Completed. "}));

    // Deleting: a running job is refused, a closed one goes with its tag.
    s.Put("FormatBlade", {{"PercentComplete", 40}});
    const std::string one = "/System/Jobs/FormatBlade/";
    const std::string tagged = s.Req("GET", one);
    const auto at = tagged.find("Etag: ");
    ASSERT_NE(at, std::string::npos) << tagged;
    const std::string tag = tagged.substr(at + 6, 32);
    EXPECT_EQ(Status(s.Req("DELETE", one)), 428);
    const std::string running = s.Req("DELETE", one, "If-Match: " + tag + "\r\n");
    EXPECT_EQ(Status(running), 409);
    EXPECT_NE(running.find("Tried to delete running systemjob, PercentComplete: 40"), std::string::npos);
    const std::string closed = s.Req("GET", "/System/Jobs/FirmwareUpdate/");
    const std::string closedTag = closed.substr(closed.find("Etag: ") + 6, 32);
    EXPECT_EQ(Status(s.Req("DELETE", "/System/Jobs/FirmwareUpdate/", "If-Match: " + closedTag + "\r\n")), 204);
    EXPECT_EQ(Status(s.Req("GET", "/System/Jobs/FirmwareUpdate/")), 404);
  });
}

TEST(SystemJobsStartup, OtherDeviceTypesHaveNone) {
  InNamespace([] {
    Service s("compute");
    ASSERT_TRUE(s.Start()) << s.Output();
    const std::string answer = s.Req("GET", "/System/Jobs/");
    EXPECT_EQ(Status(answer), 404) << answer;
    EXPECT_NE(answer.find("Jobs is nil or Jobs has no instances."), std::string::npos);
  });
}

// A writer killed at any moment leaves the previous file or the next one,
// never a part; its hidden temp file is no job.
TEST(SystemJobsFiles, KilledWriterLeavesWholeFiles) {
  testing::TempDir dir;
  const std::string saved = global::Ctx().paths.systemJobsDir;
  global::Ctx().paths.systemJobsDir = dir / "jobs";
  for (int round = 0; round < 5; ++round) {
    job::Systems().Reset();
    auto kind = std::make_shared<job::State>();
    kind->ID = kind->FilePath = "TestJob";
    testing::InitSystemJobs({}, {kind});
    ASSERT_FALSE(job::Systems().InitializeState(*kind));
    const pid_t child = fork();
    if (child == 0) {
      const std::string long_status(64 * 1024, 's');
      for (int64_t i = 0;; ++i)
        (void)kind->UpdatePersistentState(i, std::nullopt, long_status, i % 100, std::nullopt,
                                          std::nullopt, job::AnsibleJobIDs{{"Resource:h", std::to_string(i)}},
                                          std::nullopt);
    }
    ASSERT_GT(child, 0);
    usleep(20000 + round * 7000);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    const Json f = Json::parse(testing::ReadFile(dir / "jobs/TestJob.systemjob.json"), nullptr, false);
    ASSERT_TRUE(f.is_object()) << round;
    EXPECT_EQ(f.size(), 10u);
    job::Systems().Reset();
    testing::InitSystemJobs({}, {});
    for (const auto& st : job::Systems().States()) EXPECT_EQ(st->ID.find(".tmp"), std::string::npos) << st->ID;
  }
  job::Systems().Reset();
  global::Ctx().paths.systemJobsDir = saved;
}

TEST(SystemJobsFiles, FailbackMarkerIsARootOwnedRegularFile) {
  testing::TempDir dir;
  const std::string marker = dir / "failback";
  EXPECT_FALSE(job::FailbackMarkerPresent(marker));
  std::ofstream(dir / "target") << "";
  ASSERT_EQ(symlink((dir / "target").c_str(), marker.c_str()), 0);
  EXPECT_FALSE(job::FailbackMarkerPresent(marker));  // a link is not followed
  unlink(marker.c_str());
  std::ofstream(marker) << "";
  EXPECT_EQ(job::FailbackMarkerPresent(marker), geteuid() == 0);
  if (geteuid() == 0) {
    ASSERT_EQ(chown(marker.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(job::FailbackMarkerPresent(marker));
  }
}

}  // namespace
}  // namespace startup_test
}  // namespace veltrane::job::systemjobs
