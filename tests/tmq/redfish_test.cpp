/*
 * Runs the Redfish firmware update and activation hooks against a scripted HTTPS enclosure and
 * checks what ends up in the job files. A test posts the enclosure's answers with Script, then
 * Start registers the job and calls the hook, which answers 202 while the work goes on in the
 * background. WaitFor polls the job file until the expected state shows. Device type, support
 * path, settings and job registry are process-wide, so the fixture sets them before each test and
 * two such tests cannot share a process at the same time.
 */
#include "global/context.h"
#include "tmq/redfish.h"

#include <stdlib.h>

#include <nlohmann/json.hpp>
#include <thread>

#include <gtest/gtest.h>

#include "global/deployment.h"
#include "global/devicetype.h"
#include "global/paths.h"
#include "global/settings.h"
#include "job/job.h"
#include "main/startup.h"
#include "platform/httpclient/httpclient.h"
#include "support/jobs.h"
#include "support/peer.h"
#include "support/process.h"
#include "support/rawhttp.h"
#include "support/tempdir.h"

namespace veltrane::tmq {
namespace redfish_test {
namespace {

using nlohmann::json;
// Unit for the waits handed to the hooks and for the tests' own polling, so the two scale
// together.
constexpr std::chrono::milliseconds kTick{10};

class RedfishFirmware : public ::testing::Test {
 protected:
  void SetUp() override {
    savedType_ = global::DeviceType;
    savedSupport_ = global::Ctx().paths.support;
    global::Ctx().paths.support = dir_ / "pelmar";
    global::DeviceType = global::DeviceTIRNN;
    job::Devices().Reset();
    main::jobsInit(testing::JobLauncher(), 1, dir_ / "failback");
    httpclient::SetCAFile("");
    httpclient::SetPinDirectory(dir_ / "pins");
    // Needed only while the settings load reads it, hence the unsetenv right after. The same
    // base64 text is expected later in the Authorization header.
    setenv("VELTRANE_DEFAULT_DEVICE_CREDENTIAL", "ZGVmOmRlZnB3", 1);  // def:defpw
    ASSERT_FALSE(global::LoadDeploymentSettings(dir_.path()));
    unsetenv("VELTRANE_DEFAULT_DEVICE_CREDENTIAL");
    auto mask = std::make_shared<global::NetMaskInfo>();
    mask->Netmask = "127.0.0.0/8";
    mask->Enabled = true;
    {
      // Background jobs may read the settings at the same time, so the list is swapped under its
      // lock, in a scope that ends before anything else runs.
      std::unique_lock lock(global::Ctx().settings.lock);
      global::Ctx().settings.netmasks = {mask};
    }
    SetRedfishWaits({.firstReading = kTick, .updatePolls = 2 * kTick, .activatePolls = 2 * kTick,
                     .interval = 2 * kTick, .noReading = std::chrono::milliseconds(300)});
    // The certificate is self-signed and made anew in the temporary directory, which is why the
    // curl helpers pass -k.
    const std::string cert = dir_ / "p.crt", key = dir_ / "p.key";
    auto made = testing::RunProgram({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                     "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", cert, "-days", "1",
                                     "-subj", "/CN=127.0.0.1"});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    // Fills host_ with the address the peer listens on. The port has to be 443 because the
    // addresses given to the hooks and to curl carry no port.
    peer_ = testing::StartOnServicePort({testing::PeerScript("fake_redfish_update.py"), "--cert", cert, "--key", key},
                                        host_);
    ASSERT_EQ(peer_->port(), 443);
  }
  // Also runs when an ASSERT in SetUp failed, so peer_ may still be null here; resetting a null
  // unique_ptr does nothing.
  void TearDown() override {
    peer_.reset();
    SetRedfishWaits({});
    {
      std::unique_lock lock(global::Ctx().settings.lock);
      global::Ctx().settings.netmasks.clear();
    }
    httpclient::SetPinDirectory("");
    job::Devices().Reset();
    global::Ctx().settings.fwActivateStart.store(false);
    global::DeviceType = savedType_;
    global::Ctx().paths.support = savedSupport_;
  }
  // Can be called again in the middle of a job to change what the enclosure answers next. A
  // failing ASSERT leaves only this helper, and the calling test goes on.
  void Script(const json& script) {
    auto r = testing::Curl({"-k", "-X", "POST", "-d", script.dump(), "https://" + host_ + "/_fake/script"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
  json Requests() { return json::parse(testing::Curl({"-k", "https://" + host_ + "/_fake/requests"}).out); }
  // A missing or empty file gives a null value instead of a parse error, so WaitFor can poll
  // before the first write.
  json File(const std::string& id) {
    const std::string text = testing::ReadFile(global::JoinPath(global::Ctx().paths.support, id + ".job.json"));
    return text.empty() ? json() : json::parse(text);
  }
  // Waits (bounded) until `done` holds for the job.
  json WaitFor(const std::string& id, const std::function<bool(const json&)>& done) {
    // Gives up after 500 rounds of 10 ms, about 5 seconds plus reading time. A timeout is not
    // reported here: the last content read is returned and the caller's own checks fail on it.
    json j;
    for (int i = 0; i < 500; ++i) {
      j = File(id);
      if (j.is_object() && done(j)) break;
      std::this_thread::sleep_for(kTick);
    }
    return j;
  }
  // Registers and begins `id` as the storage tree does, then runs `hook`
  // with the request naming the fake enclosure (`address` overrides it).
  int Start(const std::string& id, int (*hook)(component::base::Call&, const std::string&),
            const std::string& address = "") {
    auto st = std::make_shared<job::State>();
    st->ID = id;
    st->FilePath = global::JoinPath(global::Ctx().paths.support, id + ".job.json");
    st->BlocksJobs = {id};
    // An id that is already registered is started over in place, which lets a test run several
    // cases on one job. Otherwise the new state is added, and -1 marks a blocked start, a value no
    // HTTP status can have.
    if (job::Devices().FindState(id)) {
      (void)job::Devices().InitializeState(*job::Devices().FindState(id), "/Storage/Devices/e1/");
    } else if (job::Devices().AddAndStart(st, "/Storage/Devices/e1/").blocked) {
      return -1;
    }
    http::ResponseWriter w;
    http::Request r = http::Request::Make("PUT", "/Storage/Devices/e1/");
    // The default address gets a trailing "/" on purpose, to show that the hook strips it. An
    // explicit address is passed exactly as given.
    r.rawQuery = "IPAddress=" + (address.empty() ? host_ + "/" : address);
    component::base::Call c(w, r, "admin");
    return hook(c, id);
  }
  // Carries no ErrorCode; cases that need one, or need a field left out, spell out their JSON.
  static json Reading(int code, int remaining, const std::string& description) {
    return {{"StatusCode", code}, {"EstimatedRemainingMinutes", remaining}, {"Description", description}};
  }

  testing::TempDir dir_;
  global::DeviceTypeN savedType_;
  std::string savedSupport_;
  std::string host_;
  std::unique_ptr<testing::PeerProcess> peer_;
};

TEST_F(RedfishFirmware, UpdateShowsTheRemainingTimeUntilTheEnclosureIsDone) {
  Script({{"readings", json::array({Reading(1, 30, "Updating")})}});
  ASSERT_EQ(Start("FirmwareUpdate_e1", FwUpdateProxyRedfish), 202);
  auto j = WaitFor("FirmwareUpdate_e1", [](const json& j) { return j["Status"] == "Updating"; });
  // 30 minutes remaining shows as 70, that is 100 - 30.
  EXPECT_EQ(j["PercentComplete"], 70);
  EXPECT_TRUE(j["RC"].is_null());

  // No time left but still in progress: the job stays open.
  Script({{"readings", json::array({Reading(1, 0, "Finishing")})}});
  j = WaitFor("FirmwareUpdate_e1", [](const json& j) { return j["Status"] == "Finishing"; });
  // 0 minutes remaining would give 100, but 100 is kept for a closed job, so an open one shows 99.
  EXPECT_EQ(j["PercentComplete"], 99);
  EXPECT_TRUE(j["RC"].is_null());

  Script({{"readings", json::array({Reading(2, 0, "Ready for activation")})}});
  j = WaitFor("FirmwareUpdate_e1", [](const json& j) { return j["Status"] == "Ready for activation"; });
  EXPECT_EQ(j["RC"], 0);
  // Status code 2 closes the job with RC 0 just as code 0 does; only Action tells them apart, 3
  // here against 0 for "finished" in UpdateEndings.
  EXPECT_EQ(j["Action"], 3);
  EXPECT_EQ(j["PercentComplete"], 100);
  EXPECT_EQ(j["Status"], "Ready for activation");

  // The address lost its trailing "/"; the device's default credential went
  // to the known address.
  for (const auto& req : Requests()) {
    // Holds for each recorded request, so the posts to /_fake/script must not turn up in the list.
    EXPECT_EQ(req["path"], "/redfish/v1/UpdateService/Actions/UpdateService.SimpleUpdate/Status");
    EXPECT_EQ(req["authorization"], "Basic ZGVmOmRlZnB3");
  }
}

TEST_F(RedfishFirmware, UpdateEndings) {
  // A null action or status means the field stays null in the job file. The rows also cover codes
  // sent as strings, such as "3", and a missing Description, which is printed as <nil>.
  struct Case {
    std::string what;
    json reading;
    int rc;
    json action, status;
    std::string stderrText;
  } cases[] = {
      {"finished", Reading(0, 0, "Done"), 0, 0, "Done", ""},
      {"failed", {{"StatusCode", 3}, {"EstimatedRemainingMinutes", 0}, {"ErrorCode", 17}, {"Description", "Flash"}},
       1, 0, nullptr, " ERROR: Flash; Status Code: 3, Error Code: 17"},
      {"failed with time left", {{"StatusCode", "3"}, {"EstimatedRemainingMinutes", 20}, {"ErrorCode", "E2"}}, 1, 0,
       nullptr, " ERROR: <nil>; Status Code: 3, Error Code: E2"},
      {"error object", {{"error", {{"message", "Unauthorized"}}}}, 1, nullptr, nullptr,
       " ERROR: FW Update: Unauthorized"},
      {"unknown code", Reading(9, 0, "?"), 1, nullptr, nullptr, " ERROR: FW Update: unknown status code 9"},
      {"no status document", json::object(), 1, nullptr, nullptr, " ERROR: FW Update: no status from the enclosure"},
      {"not JSON", "not json", 1, nullptr, nullptr, " ERROR: FW Update: no status from the enclosure"},
  };
  for (const auto& c : cases) {
    // The cases share one job id, so each 202 also shows that a job that has ended can be started
    // again.
    Script({{"readings", json::array({c.reading})}});
    ASSERT_EQ(Start("FirmwareUpdate_e1", FwUpdateProxyRedfish), 202) << c.what;
    // Closing takes several writes: wait for the last one's mark.
    auto j = WaitFor("FirmwareUpdate_e1", [&](const json& j) {
      return !j["RC"].is_null() && j["Status"] == c.status &&
             (j["Stderr"].is_string() ? j["Stderr"].get<std::string>() : "").starts_with(c.stderrText);
    });
    EXPECT_EQ(j["RC"], c.rc) << c.what;
    EXPECT_EQ(j["Action"], c.action) << c.what;
    EXPECT_EQ(j["Status"], c.status) << c.what;
    // Failed jobs end at 100 too; success has to be read from RC.
    EXPECT_EQ(j["PercentComplete"], 100) << c.what;
    const std::string err = j["Stderr"].is_string() ? j["Stderr"].get<std::string>() : "";
    EXPECT_TRUE(err.starts_with(c.stderrText)) << c.what << ": " << err;
  }
}

// Any answer but 503 in these scripts ends the activation: 401 already proves the enclosure is
// back, while two 503 replies keep the job open until the 200.
TEST_F(RedfishFirmware, ActivationEndsWhenTheEnclosureAnswersAgain) {
  struct Case {
    std::vector<int> pings;
    bool throughProgress;
  } cases[] = {{{401}, false}, {{503, 503, 200}, true}};
  for (const auto& c : cases) {
    Script({{"pings", json(c.pings)}});
    ASSERT_EQ(Start("FirmwareActivate_e1", FwActivateProxyRedfish), 202);
    if (c.throughProgress) {
      // The 503 replies are spaced by 20 ms waits and the file is read every 10 ms, so the
      // intermediate state lasts long enough to be seen.
      auto j = WaitFor("FirmwareActivate_e1", [](const json& j) { return j["Status"] == "Job in progress"; });
      EXPECT_EQ(j["PercentComplete"], 50);
      EXPECT_TRUE(j["RC"].is_null());
    }
    auto j = WaitFor("FirmwareActivate_e1", [](const json& j) { return j["Status"] == "Completed"; });
    EXPECT_EQ(j["RC"], 0);
    EXPECT_EQ(j["PercentComplete"], 100);
    EXPECT_EQ(j["Action"], 0);
    // The flag may be cleared shortly after the file says "Completed", so allow it about a second.
    for (int i = 0; i < 100 && global::Ctx().settings.fwActivateStart.load(); ++i) std::this_thread::sleep_for(kTick);
    EXPECT_FALSE(global::Ctx().settings.fwActivateStart.load());
  }
}

TEST_F(RedfishFirmware, AddressesThatAreNoHostReachNothing) {
  // Put into a URL, "evil.example@" would become user info and "#" would cut off the path appended
  // after it; the other two are a space and an unclosed IPv6 bracket.
  for (const std::string bad : {"evil.example@127.0.0.1", "127.0.0.1/x#", "a b", "[::1"}) {
    for (auto hook : {FwUpdateProxyRedfish, FwActivateProxyRedfish}) {
      EXPECT_EQ(Start("FirmwareUpdate_e1", hook, bad), 400) << bad;
      // Start has already begun the job when the hook refuses the address, so the hook must close
      // it with RC 1 or it would stay open.
      EXPECT_EQ(File("FirmwareUpdate_e1")["RC"], 1) << bad;
    }
  }
  // 50 ms is longer than the 10 and 20 ms waits set in SetUp, so a request sent in the background
  // would have arrived by now.
  std::this_thread::sleep_for(5 * kTick);
  EXPECT_TRUE(Requests().empty());
}

}  // namespace
}  // namespace redfish_test
}  // namespace veltrane::tmq
