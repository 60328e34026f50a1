/*
 * Drives group firmware updates through a job's whole life and judges them by the job file they
 * leave behind. Most tests clone a job from a template, pass its ID to GroupOperationFWUpdate,
 * which answers 202, and then poll the file until background work has stored a return code. The
 * image comes from a local HTTP peer and goes to a fake ansible-playbook, so both ends can be
 * inspected. The last test runs the DRALT status monitor directly on canned job states. Paths, job
 * registry, monitor periods, download limits and status source are process-wide, so teardown first
 * waits for running work and then resets them.
 */
#include "global/context.h"
#include "tmq/groupfirmware.h"

#include <chrono>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "../global/files_fixture.h"
#include "global/paths.h"
#include "job/launcher.h"
#include "support/faketools.h"
#include "support/hostilepeer.h"
#include "support/jobs.h"
#include "support/paths.h"
#include "support/peer.h"
#include "tmq/groupops.h"

namespace veltrane::tmq {
namespace groupfirmware_test {
namespace {

using nlohmann::json;

// The last path segment is the group ID: the monitor test expects the inventory path of G7, which
// comes from this owner.
constexpr const char* kOwner = "https://10.0.0.5:443/System/Groups/G7/";

class GroupFirmware : public testing::ServiceFilesTest {
 protected:
  // Registers a single prototype state, which Job clones, and keeps it in tmpl_. The base fixture
  // is set up first because the jobs directory is placed under its dir. The 300 ms monitor periods
  // keep a pass from holding up a test; a test that must see no pass sets a longer period itself.
  void SetUp() override {
    ServiceFilesTest::SetUp();
    global::Ctx().paths.systemJobsDir = dir / "jobs";
    global::Ctx().paths.installer = std::string(VELTRANE_SOURCE_DIR) + "/tests/fixtures/ansible/installerFiles";
    job::Systems().Reset();
    auto t = std::make_shared<job::State>();
    t->ID = t->FilePath = "GroupOperationDRALTFWUpdate";
    t->Prototype = true;
    testing::InitSystemJobs({}, {t});
    tmpl_ = t;
    SetFirmwareMonitorPeriods({.dralt = std::chrono::milliseconds(300), .redfish = std::chrono::milliseconds(300)});
  }
  // Work started by a test may still be running after its last assertion, so this waits up to 30 s
  // (600 times 50 ms) for the launcher to go idle. Resetting the status source or the job registry
  // earlier would change them under that work. The periods and limits are set back so that one
  // test's values do not reach the next.
  void TearDown() override {
    for (int i = 0; i < 600 && testing::JobLauncher().Busy() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    SetFirmwareMonitorPeriods({});
    SetImageDownloadLimits({});
    ResetStatusSource();
    job::Systems().Reset();
    ServiceFilesTest::TearDown();
  }
  // Makes a running job named after the template plus n, so n must differ between jobs of one
  // test. InitializeState and the update return or store through the registry's state, whose file
  // the tests then read. The 0 passed here is the starting percent, which the monitor test relies
  // on to notice the first pass.
  job::StatePtr Job(const std::string& n) {
    auto st = job::Systems().Clone(*tmpl_, n);
    job::Systems().AddState(st, true);
    EXPECT_FALSE(job::Systems().InitializeState(*st));
    st->UpdatePersistentState(2, kOwner, std::nullopt, 0, std::nullopt, std::nullopt,
                              job::AnsibleJobIDs{}, std::nullopt);
    return st;
  }
  // Waits until the job has a return code; its file.
  json Closed(job::State& st) {
    // Polls for up to 20 s (400 times 50 ms). The parse is told not to throw, so a file that is
    // not valid JSON at that moment counts as not closed yet and is read again. On timeout the
    // file is returned as it stands, and the caller's assertions fail instead of the test hanging.
    for (int i = 0; i < 400; ++i) {
      json f = json::parse(Read(st.FilePath), nullptr, false);
      if (f.is_object() && !f["RC"].is_null()) return f;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return json::parse(Read(st.FilePath), nullptr, false);
  }
  // Lists downloaded images still in the scratch directory, matched by the prefix "firmware";
  // rfind with position 0 is a prefix test. An empty result after a run shows that the image was
  // removed.
  std::vector<std::string> ImageFiles() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(global::Ctx().paths.scratch))
      if (e.path().filename().string().rfind("firmware", 0) == 0) out.push_back(e.path());
    return out;
  }
  // A fake firmware playbook: copies the image it is given (its variables
  // file without the data tags is JSON), answers for two members (the
  // second failing).
  void FakePlaybook(testing::FakeTools& tools) {
    // Arguments starting with @ name a variables file; the script strips the @ and the !unsafe
    // tags and reads update_image_path from it. Path and image are copied into the tools directory
    // because the update deletes its own image once the run is over.
    tools.Add("ansible-playbook",
              "for a in \"$@\"; do case \"$a\" in @*) p=$(python3 -c 'import json,sys; "
              "print(json.loads(open(sys.argv[1]).read().replace(\"!unsafe \", \"\"))[\"update_image_path\"])' \"${a#@}\"); echo \"$p\" > '" +
                  tools.Dir() + "/path'; cp \"$p\" '" + tools.Dir() + "/image';; esac; done\n"
                  "echo '{\"plays\":[{\"tasks\":[{\"task\":{\"name\":\"Update firmware\"},\"hosts\":{"
                  "\"Resource:h1\":{\"msg\":\"updated\"},"
                  "\"Resource:h2\":{\"msg\":\"x\",\"failed\":true,\"details\":\"image refused\"}}}]}]}'");
  }

  job::StatePtr tmpl_;
};

TEST_F(GroupFirmware, DownloadRefusedClosesTheJob) {
  testing::PeerProcess server({testing::PeerScript("echo_server.py")});
  ASSERT_GT(server.port(), 0);
  testing::FakeTools tools;
  FakePlaybook(tools);
  // The status monitor may make a pass while the download is refused (its
  // period is short here): its status requests are answered apart, so the
  // calls below are the update's own.
  SetStatusSource({.asyncStatus = {},
                   .simpleUpdateStatus = {},
                   .draltJobStatus = [](const std::string&, const std::string&, const std::string&, int)
                       -> std::pair<std::map<std::string, tmq_ansible::DRALTJobStatus>, Error> { return {{}, {}}; }});
  auto st = Job("1");
  // The 202 says that the job was accepted, not that the download worked: the refusal shows up
  // later, in the job file.
  ASSERT_EQ(GroupOperationFWUpdate(st->ID, {{"systemType", "dralt"},
                                            {"updateImageUri", "http://127.0.0.1:" + std::to_string(server.port()) +
                                                                   "/status/404"}}),
            202);
  json f = Closed(*st);
  EXPECT_EQ(f["RC"], 1);
  EXPECT_EQ(f["PercentComplete"], 100);
  // The host before the comma is empty because the failure came before the playbook reached a
  // member. ErrorCode carries the HTTP status, 404, while StatusCode stays 1.
  EXPECT_EQ(f["Stderr"],
            "FAILED: , Unable to download firmware image.  Status code 404.  Please check the URL and credentials., "
            "StatusCode:1, ErrorCode:404, PercentComplete:100");
  EXPECT_TRUE(f["TempFile"].is_null());
  EXPECT_TRUE(ImageFiles().empty());
  // No recorded call means that the playbook was never started for an image that could not be
  // fetched.
  EXPECT_TRUE(tools.Calls().empty());
}

TEST_F(GroupFirmware, ImageHandedToThePlaybookWithOrWithoutCredentials) {
  testing::PeerProcess server({testing::PeerScript("echo_server.py")});
  ASSERT_GT(server.port(), 0);
  const std::string uri = "http://127.0.0.1:" + std::to_string(server.port()) + "/fw.bin";
  // A null authorization stands for a request without the header; the other case expects the HTTP
  // Basic header for its user and password.
  struct Case {
    std::string user, password;
    json authorization;
  } cases[] = {
      {"", "", nullptr},
      {"fw", "pw", "Basic Znc6cHc="},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    testing::FakeTools tools;
    FakePlaybook(tools);
    // No status playbook is asked before the run ends.
    int asked = 0;
    // The counter is captured by reference, so the check at the end of the iteration sees each
    // status query made during the run.
    SetStatusSource({.asyncStatus = {},
                     .simpleUpdateStatus = {},
                     .draltJobStatus = [&asked](const std::string&, const std::string&, const std::string&, int)
                         -> std::pair<std::map<std::string, tmq_ansible::DRALTJobStatus>, Error> {
                       ++asked;
                       return {{}, {}};
                     }});
    // A period longer than the run: the monitor makes no pass.
    SetFirmwareMonitorPeriods({.dralt = std::chrono::seconds(4), .redfish = std::chrono::seconds(4)});
    auto st = Job(std::to_string(++n));
    // Taken from the file clock, so that it can be compared with the write time of a file below.
    const auto began = std::filesystem::file_time_type::clock::now();
    // This request has no systemType, unlike those of the other tests, and must still reach the
    // playbook with a downloaded image.
    ASSERT_EQ(GroupOperationFWUpdate(st->ID, {{"updateImageUri", uri},
                                              {"updateImageUsername", c.user},
                                              {"updateImagePassword", c.password}}),
              202);
    json f = Closed(*st);
    // One member succeeded and one failed, which gives 2; the download failures in the other tests
    // give 1.
    EXPECT_EQ(f["RC"], 2);
    EXPECT_EQ(f["PercentComplete"], 100);
    // The text for h2 is its details, "image refused", and not its msg "x"; h1 has no details, so
    // its msg is used.
    EXPECT_EQ(f["Stderr"],
              "SUCCESS: Resource:h1, Update firmware: updated, StatusCode:0, ErrorCode:0, PercentComplete:100|"
              "FAILED: Resource:h2, Update firmware: image refused, StatusCode:1, ErrorCode:1, PercentComplete:100");
    // The peer answers with a JSON description of the request it got, so the copied image tells
    // which path and headers the download used.
    json served = json::parse(Read(tools.Dir() + "/image"), nullptr, false);
    ASSERT_TRUE(served.is_object()) << Read(tools.Dir() + "/image");
    EXPECT_EQ(served["path"], "/fw.bin");
    EXPECT_EQ(served["headers"].contains("Authorization") ? served["headers"]["Authorization"] : json(),
              c.authorization);
    std::string path = Read(tools.Dir() + "/path");
    // Drops the newline that echo wrote after the path.
    path.pop_back();
    EXPECT_EQ(path.rfind(global::Ctx().paths.scratch + "/firmware", 0), 0u) << path;
    EXPECT_FALSE(std::filesystem::exists(path));
    // On a loaded machine the playbook can outlast the period: then a pass
    // is due.
    if (std::filesystem::last_write_time(tools.Dir() + "/path") - began < std::chrono::seconds(3)) {
      EXPECT_EQ(asked, 0); }
  }
}

TEST_F(GroupFirmware, ImagePastItsLimitsFailsTheJob) {
  testing::HostilePeer server;
  const std::string uri = server.url() + "/fw.bin";
  SetStatusSource({.asyncStatus = {},
                   .simpleUpdateStatus = {},
                   .draltJobStatus = [](const std::string&, const std::string&, const std::string&, int)
                       -> std::pair<std::map<std::string, tmq_ansible::DRALTJobStatus>, Error> { return {{}, {}}; }});
  // The limit in the text is the 64 << 10 of the cases below, 65536 bytes.
  const std::string tooLarge =
      "FAILED: , Unable to download firmware image.  The image is larger than the limit of 65536 bytes., "
      "StatusCode:1, ErrorCode:1, PercentComplete:100";
  struct Case {
    const char* what;
    // Tells the peer how to misbehave for this case. The first announces 400 << 20, that is
    // 419430400 bytes, far past the limit.
    json mode;
    ImageDownloadLimits limits;
    std::string stderrStart;  // the whole text when `exact`
    bool exact;
  } cases[] = {
      {"an image announced larger than the limit", {{"mode", "huge"}, {"bytes", 400 << 20}},
       {.timeout = std::chrono::seconds(10), .maxBytes = 64 << 10}, tooLarge, true},
      // Cut at the limit: part of it was in the file already.
      {"an image without end", {{"mode", "endless"}}, {.timeout = std::chrono::seconds(10), .maxBytes = 64 << 10},
       tooLarge, true},
      {"an image that drips past the time limit", {{"mode", "drip"}, {"interval", 0.05}},
       {.timeout = std::chrono::seconds(1)},
       "FAILED: , Unable to download firmware image.  Please check the URL and credentials.  GET \"" + uri + "\": ",
       false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::FakeTools tools;
    FakePlaybook(tools);
    // Set before the request, since the download starts in the background once the job is
    // accepted.
    SetImageDownloadLimits(c.limits);
    server.Modes({{"/fw.bin", c.mode}});
    auto st = Job("limit" + std::to_string(++n));
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(GroupOperationFWUpdate(st->ID, {{"systemType", "dralt"}, {"updateImageUri", uri}}), 202);
    json f = Closed(*st);
    // Within the time limit and a margin for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, c.limits.timeout + std::chrono::seconds(5));
    EXPECT_EQ(f["RC"], 1);
    EXPECT_EQ(f["PercentComplete"], 100);
    // If Stderr is no string, the whole file is used as the text, so a failing comparison prints
    // what the job did record.
    const std::string text = f["Stderr"].is_string() ? f["Stderr"].get<std::string>() : f.dump();
    if (c.exact) {
      EXPECT_EQ(text, c.stderrStart);
    } else {
      // The end of this message is the transfer's own error text, so the fixed start is compared
      // and the reason is searched for.
      EXPECT_EQ(text.rfind(c.stderrStart, 0), 0u) << text;
      EXPECT_NE(text.find("timed out"), std::string::npos) << text;
    }
    EXPECT_TRUE(f["TempFile"].is_null());
    EXPECT_TRUE(ImageFiles().empty());
    EXPECT_TRUE(tools.Calls().empty());
    EXPECT_EQ(server.WaitIdle(), 0);
  }
}

// Feeds the monitor canned IOM job states and checks the message and percent it stores. A finished
// job alone counts as left over from an earlier update and shows as 1 percent; a finished
// activation counts once its update has been seen, and then shows 99, since the monitor leaves the
// job open.
TEST_F(GroupFirmware, MonitorPassesFromTheIOMJobs) {
  using Row = std::map<std::string, json>;  // host -> {jobExists, percentComplete}
  struct Case {
    std::string name;
    Row rows[4];  // FirmwareUpdate IOM 0, FirmwareActivate IOM 0, FirmwareUpdate IOM 1, FirmwareActivate IOM 1
    std::string message;
    int percent;
  } cases[] = {
      {"IOM 0 update at 50",
       {{{"Resource:h", {{"jobExists", true}, {"percentComplete", 50}}}}, {}, {}, {}},
       "IN PROGRESS: Resource:h, Firmware Update of IOM 0 in progress, StatusCode:1, ErrorCode:0, PercentComplete:30",
       30},
      {"no job yet",
       {{{"Resource:h", {{"jobExists", false}}}}, {}, {}, {}},
       "IN PROGRESS: Resource:h, Uploading firmware image to server., StatusCode:1, ErrorCode:0, PercentComplete:1", 1},
      {"only a finished job of an earlier update",
       {{{"Resource:h", {{"jobExists", true}, {"percentComplete", 100}}}}, {}, {}, {}},
       "IN PROGRESS: Resource:h, Uploading firmware image to server., StatusCode:1, ErrorCode:0, PercentComplete:1", 1},
      {"IOM 1 activation done after its update was seen",
       {{}, {}, {{"Resource:h", {{"jobExists", true}, {"percentComplete", 10}}}},
        {{"Resource:h", {{"jobExists", true}, {"percentComplete", 100}}}}},
       "IN PROGRESS: Resource:h, Firmware Activate of IOM 1 in progress, StatusCode:1, ErrorCode:0, PercentComplete:99",
       99},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetStatusSource({.asyncStatus = {},
                     .simpleUpdateStatus = {},
                     .draltJobStatus = [&c](const std::string&, const std::string& inventory, const std::string& name,
                                            int iom) -> std::pair<std::map<std::string, tmq_ansible::DRALTJobStatus>, Error> {
                       EXPECT_EQ(inventory, global::GetInventoryFilePathForGroupOperation("G7"));
                       // Maps a query to its row: FirmwareActivate on IOM 1 gives 1 + 2 * 1 = 3,
                       // the last one.
                       const int i = (name == "FirmwareActivate" ? 1 : 0) + 2 * iom;
                       std::map<std::string, tmq_ansible::DRALTJobStatus> m;
                       for (const auto& [h, s] : c.rows[i]) m[h] = tmq_ansible::AsDRALTJobStatus(s);
                       return {m, {}};
                     }});
    auto st = Job(std::to_string(++n));
    chan::Queue<bool> ch(0);
    // Passes until the notice.
    std::thread monitor([&] {
      // The injected wait ignores the period it is given and sleeps 5 ms. It returns true each
      // time, so the loop is ended by the stop notice.
      MonitorDRALTFirmwareUpdateJob(*st, ch, [](std::chrono::milliseconds) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return true;
      });
    });
    // Waits up to 2 s for the percent to leave its starting 0, which shows that a pass has been
    // stored. Stopping earlier could end the monitor before it wrote anything.
    for (int i = 0; i < 200 && json::parse(Read(st->FilePath))["PercentComplete"] == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    StopStatusMonitor(ch);
    monitor.join();
    json f = json::parse(Read(st->FilePath));
    EXPECT_EQ(f["PercentComplete"], c.percent);
    EXPECT_TRUE(f["RC"].is_null());
    EXPECT_EQ(f["Stderr"], c.message);
  }
  std::map<std::string, int64_t> pc;
  // A host's percent does not go down: 30 followed by 20 stays 30.
  UpdatePercentComplete(pc, "h", 30);
  UpdatePercentComplete(pc, "h", 20);
  EXPECT_EQ(pc["h"], 30);
}

}  // namespace
}  // namespace groupfirmware_test
}  // namespace veltrane::tmq
