// The device jobs and the system jobs: two objects of one registry, each
// with its own directory, file form and Jobs collection.
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "../global/files_fixture.h"
#include "global/context.h"
#include "global/devicetype.h"
#include "job/job.h"
#include "job/jobs.h"
#include "support/jobs.h"
#include "job/systemjobs.h"

namespace veltrane::job {
namespace registries_test {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

class JobRegistries : public testing::ServiceFilesTest {
 protected:
  void SetUp() override {
    ServiceFilesTest::SetUp();
    savedType_ = global::DeviceType;
    global::DeviceType = global::DeviceTIRNN;  // the access server has both
    global::Ctx().paths.systemJobsDir = dir / "systemjobs";
    Devices().Reset();
    Systems().Reset();
  }
  void TearDown() override {
    Devices().Reset();
    Systems().Reset();
    global::DeviceType = savedType_;
    ServiceFilesTest::TearDown();
  }
  // A kind whose start hook records what it got and answers 202.
  StatePtr Kind(const std::string& id, bool prototype) {
    auto st = std::make_shared<State>();
    st->ID = st->FilePath = id;
    st->BlocksJobs = {id};
    st->Prototype = prototype;
    st->start = [this](const Args& a) {
      started_.push_back(a.jobID + " " + std::to_string(a.value) + (&a.jobs == &Systems() ? " system" : " device"));
      return 202;
    };
    return st;
  }
  static std::vector<std::string> Keys(const std::string& path) {
    const ordered_json doc = ordered_json::parse(Read(path));
    std::vector<std::string> keys;
    for (auto& [k, v] : doc.items()) keys.push_back(k);
    return keys;
  }
  template <class Handler>
  static std::vector<std::string> Listed(Handler serve, const std::string& target) {
    http::Request r = http::Request::Make("GET", target);
    r.host = "127.0.0.1:8443";
    r.remoteIP = "127.0.0.1";
    http::ResponseWriter w;
    component::base::Call c(w, r, "admin");
    serve(c);
    EXPECT_EQ(w.Status(), 200) << target << " " << w.Body();
    const json doc = json::parse(w.Body());
    std::vector<std::string> ids;
    for (const auto& m : doc.value("Members", json::array())) ids.push_back(m["ID"]);
    return ids;
  }

  std::vector<std::string> started_;
  global::DeviceTypeN savedType_{};
};

TEST_F(JobRegistries, ADeviceJobAndASystemJobStartThroughTheOneRegistry) {
  // Both registries know a kind of the same name; they never meet.
  testing::InitDeviceJobs({}, {Kind("FirmwareUpdate", false)});
  testing::InitSystemJobs({}, {Kind("FirmwareUpdate", false), Kind("IndicatorLED", true)});

  Registry& devices = Devices();
  StatePtr update = devices.FindState("FirmwareUpdate");
  const Started d = devices.Start(*update, "/Compute/Devices/d1/", [&] {
    return update->start({.jobs = devices, .jobID = update->ID});
  });
  ASSERT_FALSE(d.blocked || d.err);
  EXPECT_EQ(d.status, 202);

  Registry& systems = Systems();
  StatePtr led = systems.Clone(*systems.FindState("IndicatorLED"), "17");
  const Started s = systems.AddAndStart(led, "/System/Groups/G1/");
  ASSERT_FALSE(s.blocked || s.err);
  EXPECT_EQ(led->start({.jobs = systems, .jobID = led->ID, .value = 2}), 202);
  EXPECT_EQ(started_, (std::vector<std::string>{"FirmwareUpdate 0 device", "IndicatorLED17 2 system"}));

  // Their files: each registry's directory, form and mode.
  const std::string deviceFile = global::JoinPath(global::Ctx().paths.support, "FirmwareUpdate.job.json");
  const std::string systemFile = dir / "systemjobs/IndicatorLED17.systemjob.json";
  EXPECT_EQ(update->FilePath, deviceFile);
  EXPECT_EQ(led->FilePath, systemFile);
  EXPECT_EQ(Keys(deviceFile), (std::vector<std::string>{"StartTime", "ElapsedTime", "Action", "Owner", "Affected",
                                                         "Status", "PercentComplete", "Stderr", "RC"}));
  EXPECT_EQ(Keys(systemFile), (std::vector<std::string>{"StartTime", "ElapsedTime", "Action", "Owner", "Status",
                                                         "PercentComplete", "Stderr", "RC", "AnsibleJobIds",
                                                         "TempFile"}));
  EXPECT_EQ(Mode(deviceFile), 0644);
  EXPECT_EQ(Mode(systemFile), 0600);
  EXPECT_EQ(json::parse(Read(deviceFile))["Owner"], "/Compute/Devices/d1/");
  EXPECT_EQ(json::parse(Read(systemFile))["Owner"], "/System/Groups/G1/");
  EXPECT_FALSE(std::filesystem::exists(dir / "systemjobs/FirmwareUpdate.systemjob.json"));

  // Their status: a running job blocks only in its own registry, and closing
  // it touches no other.
  EXPECT_TRUE(devices.Blocked("FirmwareUpdate"));
  EXPECT_FALSE(systems.Blocked("FirmwareUpdate"));
  EXPECT_FALSE(devices.FindState("IndicatorLED17"));
  devices.UpdateStateErr("FirmwareUpdate", std::nullopt, {});
  EXPECT_EQ(json::parse(Read(deviceFile))["RC"], 0);
  EXPECT_TRUE(json::parse(Read(systemFile))["RC"].is_null());

  // Their listing: each in its own collection only.
  EXPECT_EQ(Listed(JobsHandler, "/Compute/Devices/d1/Jobs/"), std::vector<std::string>{"FirmwareUpdate"});
  EXPECT_EQ(Listed(job::systemjobs::JobsHandler, "/System/Jobs/"), std::vector<std::string>{"IndicatorLED17"});
}

// What a job's run reported is every reader's: a URL it quotes (a firmware
// image's, with a secret in its query) shows without its query values.
TEST_F(JobRegistries, AJobShowsTheURLsItQuotesWithoutTheirQueryValues) {
  testing::InitDeviceJobs({}, {Kind("FirmwareUpdate", false)});
  testing::InitSystemJobs({}, {Kind("IndicatorLED", true)});
  StatePtr update = Devices().FindState("FirmwareUpdate");
  ASSERT_FALSE(Devices().Start(*update, "/Compute/Devices/d1/", [] { return 202; }).err);
  StatePtr led = Systems().Clone(*Systems().FindState("IndicatorLED"), "17");
  ASSERT_FALSE(Systems().AddAndStart(led, "/System/Groups/G1/").err);
  for (const StatePtr& st : {update, led}) {
    std::lock_guard lk(st->mu);
    st->Persisted.Status = "OPERATION: update: https://192.0.2.30/fw.bin?pw=s3cret&v=2";
    st->Persisted.Stderr = "fetch 'https://192.0.2.30/fw.bin?token=t0ken' failed|done";
    ASSERT_FALSE(st->WriteLocked());
  }
  using Serve = void (*)(component::base::Call&);
  for (const auto& [serve, target] : {std::pair<Serve, std::string>{JobsHandler, "/Compute/Devices/d1/Jobs/"},
                                      std::pair<Serve, std::string>{systemjobs::JobsHandler, "/System/Jobs/"}}) {
    SCOPED_TRACE(target);
    http::Request r = http::Request::Make("GET", target);
    r.host = "127.0.0.1:8443";
    http::ResponseWriter w;
    component::base::Call c(w, r, "reader");
    serve(c);
    ASSERT_EQ(w.Status(), 200) << w.Body();
    const std::string details = json::parse(w.Body())["Members"][0]["Status"]["Details"].dump();
    EXPECT_NE(details.find("https://192.0.2.30/fw.bin?pw=&v="), std::string::npos) << details;
    EXPECT_NE(details.find("fw.bin?token='"), std::string::npos) << details;
    EXPECT_EQ(w.Body().find("s3cret"), std::string::npos) << w.Body();
    EXPECT_EQ(w.Body().find("t0ken"), std::string::npos) << w.Body();
  }
}

}  // namespace
}  // namespace registries_test
}  // namespace veltrane::job
