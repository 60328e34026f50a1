#include "job/systemjobs.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "../global/files_fixture.h"
#include "component/base/resource.h"
#include "global/context.h"
#include "global/devicetype.h"
#include "global/paths.h"
#include "global/settings.h"
#include "libs/netx/httpx/etag.h"
#include "support/faketools.h"
#include "support/jobs.h"
#include "tmq/testjob.h"

namespace veltrane::job::systemjobs {
namespace resource_test {
namespace {

using nlohmann::json;

job::StatePtr Kind(const std::string& id, bool prototype = false) {
  auto st = std::make_shared<job::State>();
  st->ID = st->FilePath = id;
  st->BlocksJobs = {"Reboot", "FirmwareUpdate", "IndicatorLED"};
  st->Prototype = prototype;
  st->ErrorNotCompleteAtStart = true;
  return st;
}

class SystemJobsResource : public testing::ServiceFilesTest {
 protected:
  void SetUp() override {
    ServiceFilesTest::SetUp();
    component::base::SetAdminCheck([](const std::string& u) { return u == "admin"; });
    savedType_ = global::DeviceType;
    global::DeviceType = global::DeviceTIRNN;
    global::Ctx().paths.systemJobsDir = dir / "jobs";
    job::Systems().Reset();
    auto update = Kind("FirmwareUpdate");
    update->ActionToSystemState = {{3, cim::SystemStateActivateNeededN},
                                  {4, cim::SystemStateActivateWithRebootNeededN},
                                  {5, cim::SystemStateActivateInvalidatedByRebootN}};
    auto test = Kind("TestJob");
    test->StatusUpdate = tmq::TestStatus;
    testing::InitSystemJobs({}, {update, Kind("FormatBlade"), test, Kind("IndicatorLED", true)});
  }
  void TearDown() override {
    component::base::SetAdminCheck(nullptr);
    job::Systems().Reset();
    global::Ctx().settings.jobTestJobPC.store(0);
    global::DeviceType = savedType_;
    ServiceFilesTest::TearDown();
  }
  std::string FileOf(const std::string& id) const { return dir / ("jobs/" + id + ".systemjob.json"); }
  // A run record written after start-up, as a running service finds it.
  void Record(const std::string& id, const json& rec) {
    json full = {{"StartTime", "t0"}, {"ElapsedTime", "t0"},  {"Action", nullptr}, {"Owner", nullptr},
                 {"Status", nullptr}, {"PercentComplete", 0}, {"Stderr", nullptr}, {"RC", nullptr},
                 {"AnsibleJobIds", json::object()}, {"TempFile", nullptr}};
    full.update(rec);
    Write(FileOf(id), full.dump());
  }
  json FileJSON(const std::string& id) { return json::parse(Read(FileOf(id))); }
  // A job file as it stands: its text and its inode (an atomic rewrite
  // makes a new one, even of the same text).
  std::pair<std::string, ino_t> Stamp(const std::string& id) const {
    struct stat st {};
    EXPECT_EQ(stat(FileOf(id).c_str(), &st), 0) << id;
    return {Read(FileOf(id)), st.st_ino};
  }

  static http::ResponseWriter Serve(const std::string& method, const std::string& target,
                                    std::vector<std::pair<std::string, std::string>> headers = {},
                                    const std::string& user = "admin") {
    http::Request r = http::Request::Make(method, target);
    r.host = "127.0.0.1:8443";
    r.remoteIP = "127.0.0.1";
    for (auto& [k, v] : headers) r.header.Add(k, v);
    http::ResponseWriter w;
    component::base::Call c(w, r, user);
    JobsHandler(c);
    return w;
  }
  static json Get(const std::string& target) {
    http::ResponseWriter w = Serve("GET", target);
    EXPECT_EQ(w.Status(), 200) << target << " " << w.Body();
    return json::parse(w.Body(), nullptr, false);
  }
  static json Details(const json& m) {
    const json& status = m.at("Status");
    return status.contains("Details") && !status.at("Details").is_null() ? status.at("Details") : json::array();
  }
  static std::string Message(const http::ResponseWriter& w) {
    auto j = json::parse(w.Body(), nullptr, false);
    return j.is_object() && j.contains("Response") ? j["Response"]["Message"].get<std::string>() : std::string();
  }

  global::DeviceTypeN savedType_{};
};

constexpr const char* kJobs = "/System/Jobs/";

TEST_F(SystemJobsResource, CollectionRedirectAndOtherDeviceTypes) {
  http::ResponseWriter bare = Serve("GET", "/System/Jobs");
  EXPECT_EQ(bare.Status(), 301);
  EXPECT_EQ(bare.Header().Get("Location"), "/System/Jobs/");
  json empty = Get(kJobs);
  EXPECT_EQ(empty["Self"], "http://127.0.0.1:8443/System/Jobs/");
  EXPECT_FALSE(empty.contains("Members"));

  Record("FormatBlade", {{"RC", 0}, {"PercentComplete", 100}});
  json doc = Get(kJobs);
  ASSERT_EQ(doc["Members"].size(), 1u);  // templates and jobs without a file are not listed
  EXPECT_EQ(doc["Members"][0]["Self"], "http://127.0.0.1:8443/System/Jobs/FormatBlade/");
  EXPECT_EQ(Serve("GET", std::string(kJobs) + "formatblade/").Status(), 404);  // the ID as it is
  EXPECT_EQ(Serve("HEAD", std::string(kJobs) + "FormatBlade/").Status(), 200);

  global::DeviceType = global::DeviceComputeN;
  for (const char* method : {"GET", "HEAD", "DELETE"}) {
    http::ResponseWriter w = Serve(method, std::string(kJobs) + "FormatBlade/");
    EXPECT_EQ(w.Status(), 404) << method;
    if (std::string(method) == "GET") { EXPECT_EQ(Message(w), "Jobs is nil or Jobs has no instances."); }
  }
  EXPECT_EQ(Serve("GET", "/System/Jobs").Status(), 404);
}

// What a member shows, and what its file holds afterwards, per run record.
TEST_F(SystemJobsResource, MemberStatusByReturnCode) {
  struct Case {
    std::string id;
    json rec;
    int state, health, percent;
    std::vector<std::string> details;
    json fileRC, fileStderr;
  } cases[] = {
      {"FormatBlade", {{"RC", 2}, {"PercentComplete", 60}}, 8, 10, 100, {}, 2, nullptr},
      {"FormatBlade", {{"RC", -2}, {"PercentComplete", 40}, {"Stderr", "x"}}, 16, 10, 99,
       {"Could not get Job Status"}, nullptr, "Could not get Job Status"},
      {"FormatBlade", {{"RC", -3}, {"PercentComplete", 40}}, 16, 5, 99, {}, nullptr, nullptr},
      {"FormatBlade", {{"RC", 1}, {"PercentComplete", 40}}, 8, 25, 100, {}, 1, nullptr},
      {"FormatBlade", {{"RC", 0}, {"PercentComplete", 40}, {"Status", "s"}, {"Stderr", "b|a|"}}, 8, 5, 100,
       {"s", "", "a", "b"}, 0, "b|a|"},
      {"FormatBlade", {{"PercentComplete", 30}, {"Status", ""}}, 16, 5, 30, {}, nullptr, nullptr},
      {"FirmwareUpdate", {{"Action", 4}, {"RC", 0}, {"PercentComplete", 100}}, 65541, 5, 100, {}, 0, nullptr},
      {"FirmwareUpdate", {{"Action", 6}, {"RC", 1}, {"PercentComplete", 100}}, 8, 25, 100, {}, 1, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " " + c.rec.dump());
    Record(c.id, c.rec);
    json m = Get(std::string(kJobs) + c.id + "/");
    EXPECT_EQ(m["ID"], c.id);
    EXPECT_EQ(m["PercentComplete"], c.percent);
    EXPECT_EQ(m["Status"]["State"]["ID"], c.state);
    EXPECT_EQ(m["Status"]["Health"][0]["ID"], c.health);
    EXPECT_EQ(Details(m), json(c.details));
    json f = FileJSON(c.id);
    EXPECT_EQ(f["RC"], c.fileRC);
    EXPECT_EQ(f["Stderr"], c.fileStderr);
    EXPECT_EQ(f["PercentComplete"], c.percent);
  }
  EXPECT_NE(Log().find("Action 6 not in map: map[3:65540 4:65541 5:65542]"), std::string::npos);
  // The member's keys in their order, without schema parts.
  const std::string body = Serve("GET", std::string(kJobs) + "FirmwareUpdate/").Body();
  EXPECT_LT(body.find("\"Self\""), body.find("\"ID\""));
  EXPECT_LT(body.find("\"ID\""), body.find("\"StartTime\""));
  EXPECT_LT(body.find("\"PercentComplete\""), body.find("\"Status\""));
  EXPECT_EQ(body.find("Schema"), std::string::npos);
}

TEST_F(SystemJobsResource, DeleteOnlyClosedJobsWithTheirTag) {
  const std::string one = std::string(kJobs) + "FormatBlade/";
  Record("FormatBlade", {{"PercentComplete", 40}});
  const std::string tag = netx::httpx::MakeEtag(Serve("GET", one).Body());
  EXPECT_EQ(Serve("DELETE", one).Status(), 428);
  EXPECT_EQ(Serve("DELETE", one, {{"If-Match", "stale"}}).Status(), 412);
  http::ResponseWriter running = Serve("DELETE", one, {{"If-Match", tag}});
  EXPECT_EQ(running.Status(), 409);
  EXPECT_EQ(Message(running), "Tried to delete running systemjob, PercentComplete: 40");
  EXPECT_EQ(Serve("DELETE", kJobs, {{"If-Match", tag}}).Status(), 405);

  Record("FormatBlade", {{"RC", 0}, {"PercentComplete", 100}});
  const std::string doneTag = netx::httpx::MakeEtag(Serve("GET", one).Body());
  EXPECT_EQ(Serve("DELETE", one, {{"If-Match", doneTag}}).Status(), 204);
  EXPECT_FALSE(std::filesystem::exists(FileOf("FormatBlade")));
  EXPECT_EQ(Serve("GET", one).Status(), 404);
  EXPECT_FALSE(Get(kJobs).contains("Members"));
  EXPECT_TRUE(job::Systems().FindState("FormatBlade"));  // still registered
}

// A reader's read runs no status hook (the test job's runs a tool) and
// writes no job file: it shows the records as the files hold them, in the
// form an administrator's read gives them. The administrator's read then
// runs the hook and records.
TEST_F(SystemJobsResource, AReadersReadChangesNothing) {
  testing::FakeTools tools;
  tools.Add("ansible", "echo 'ansible [core 2.14.3]'", 0);
  const std::vector<std::string> ids = {"FirmwareUpdate", "FormatBlade", "TestJob"};
  Record("FirmwareUpdate", {{"Action", 4}, {"RC", 0}, {"PercentComplete", 40}});
  Record("FormatBlade", {{"RC", -2}, {"PercentComplete", 40}, {"Stderr", "x"}});
  Record("TestJob", {{"PercentComplete", 30}});
  std::vector<std::pair<std::string, ino_t>> before;
  for (const auto& id : ids) before.push_back(Stamp(id));

  http::ResponseWriter read = Serve("GET", kJobs, {}, "reader");
  ASSERT_EQ(read.Status(), 200) << read.Body();
  http::Request r = http::Request::Make("GET", kJobs);  // nobody signed in
  ASSERT_EQ(New(r, false)->Members.size(), 3u);
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(Stamp(ids[i]), before[i]) << ids[i];
  EXPECT_TRUE(tools.Calls().empty());
  const json shown = json::parse(read.Body())["Members"];
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0]["PercentComplete"], 100);
  EXPECT_EQ(shown[0]["Status"]["State"]["ID"], 65541);
  EXPECT_EQ(shown[1]["PercentComplete"], 99);
  EXPECT_EQ(shown[1]["Status"]["Health"][0]["ID"], 10);
  EXPECT_EQ(Details(shown[1]), json({"Could not get Job Status"}));
  EXPECT_EQ(shown[2]["PercentComplete"], 30);

  const json byAdmin = Get(kJobs)["Members"];
  EXPECT_EQ(byAdmin[0], shown[0]);
  EXPECT_EQ(byAdmin[1], shown[1]);
  EXPECT_EQ(tools.Calls().size(), 1u);
  EXPECT_EQ(FileJSON("FirmwareUpdate")["PercentComplete"], 100);
  EXPECT_TRUE(FileJSON("FormatBlade")["RC"].is_null());
}

// The test job's status hook, driven by reads of the collection.
TEST_F(SystemJobsResource, TestJobCountsUpOnEveryRead) {
  testing::FakeTools tools;
  tools.Add("ansible", "echo 'ansible [core 2.14.3]'", 0);
  const std::string one = std::string(kJobs) + "TestJob/";
  // Without a file the hook never runs.
  Get(kJobs);
  EXPECT_TRUE(tools.Calls().empty());

  Record("TestJob", {{"PercentComplete", 0}});
  for (int pc = 0; pc <= 90; pc += 10) {
    json m = Get(one);
    EXPECT_EQ(m["PercentComplete"], pc);
    EXPECT_EQ(m["Status"]["State"]["ID"], 16);
  }
  json done = Get(one);
  EXPECT_EQ(done["PercentComplete"], 100);
  EXPECT_EQ(done["Status"]["State"]["ID"], 8);
  EXPECT_EQ(done["Status"]["Health"][0]["ID"], 5);
  EXPECT_EQ(done["Status"]["Details"], json({"Completed. "}));
  EXPECT_EQ(tools.Calls().size(), 10u);
  // Closed: later reads change nothing and run nothing.
  EXPECT_EQ(Get(one)["Status"]["Details"], json({"Completed. "}));
  EXPECT_EQ(tools.Calls().size(), 10u);

  // A failed command reopens the run at 99 with a warning; the next good pass
  // goes on from 98.
  global::Ctx().settings.jobTestJobPC.store(0);
  Record("TestJob", {{"PercentComplete", 95}});
  tools.Add("ansible", "exit 1", 1);
  json failed = Get(one);
  EXPECT_EQ(failed["PercentComplete"], 99);
  EXPECT_EQ(failed["Status"]["State"]["ID"], 16);
  EXPECT_EQ(failed["Status"]["Health"][0]["ID"], 10);
  EXPECT_EQ(failed["Status"]["Details"], json({"Could not get Job Status"}));
  EXPECT_TRUE(FileJSON("TestJob")["RC"].is_null());
  tools.Add("ansible", "true", 0);
  EXPECT_EQ(Get(one)["PercentComplete"], 98);
  EXPECT_EQ(Get(one)["PercentComplete"], 100);

  // A failed run gets its label once.
  Record("TestJob", {{"RC", 1}, {"PercentComplete", 100}, {"Status", "broke"}});
  Get(one);
  json f = Get(one);
  EXPECT_EQ(f["Status"]["Details"], json({"Failed. broke"}));
  EXPECT_EQ(f["Status"]["Health"][0]["ID"], 25);
}

}  // namespace
}  // namespace resource_test
}  // namespace veltrane::job::systemjobs
