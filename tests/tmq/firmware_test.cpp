/*
 * Follows firmware update and activation from the HTTP request to the closed job, for blades,
 * enclosures without an installer and SES enclosures. Firmware redirects the directories, shortens
 * the waits to one tick and catches the process exit; SesFirmware adds a scripted sg_ses_microcode
 * whose status reads the test releases one at a time. Tests register the jobs with InitAs, start
 * one through its hook or the SES functions, and then read the job file. Work runs in the
 * background, so they wait for a visible effect such as a return code or the image's removal
 * before checking the rest.
 */
#include "global/context.h"
#include "tmq/firmware.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include <gtest/gtest.h>

#include "global/devicetype.h"
#include "global/paths.h"
#include "global/settings.h"
#include "job/job.h"
#include "libs/auth/throttle.h"
#include "main/startup.h"
#include "support/faketools.h"
#include "support/jobs.h"
#include "support/tempdir.h"

namespace veltrane::tmq {
namespace firmware_test {
namespace {

namespace fs = std::filesystem;
using global::DeviceTypeN;

// Replaces the start delay and the SES poll intervals, and is also the pause in the tests' own
// polling loops.
constexpr std::chrono::milliseconds kTick{10};

class Firmware : public ::testing::Test {
 protected:
  void SetUp() override {
    savedType_ = global::DeviceType;
    savedSupport_ = global::Ctx().paths.support;
    savedPersistent_ = global::Ctx().paths.persistent;
    savedTmp_ = global::Ctx().paths.scratch;
    global::Ctx().paths.support = global::Ctx().paths.persistent = dir_ / "pelmar";
    fs::create_directories(dir_ / "stage");
    fs::permissions(dir_.path(), fs::perms(0700));
    global::UpdateSaranthTmpDir(dir_.path().string());
    job::SetStartDelay(kTick);
    SetFirmwareWaits({.sesFirstPoll = kTick, .sesPoll = kTick});
    // Activation ends the process when it is done. Recording the code instead keeps the test
    // program alive and lets a test check the value.
    SetProcessExit([this](int code) { exitCode_ = code; });
  }
  void TearDown() override {
    SetProcessExit(nullptr);
    SetFirmwareWaits({});
    job::SetStartDelay(std::chrono::seconds(15));
    job::Devices().Reset();
    global::DeviceType = savedType_;
    global::Ctx().paths.support = savedSupport_;
    global::Ctx().paths.persistent = savedPersistent_;
    global::UpdateSaranthTmpDir(savedTmp_);
  }
  // A fresh registry and job directory of a device type.
  void InitAs(DeviceTypeN type) {
    global::DeviceType = type;
    job::Devices().Reset();
    fs::remove_all(global::Ctx().paths.support);
    main::jobsInit(testing::JobLauncher(), 1, dir_ / "failback");
  }
  // Waits (bounded) until `done` holds for the job.
  nlohmann::json WaitFor(const std::string& id, const std::function<bool(const nlohmann::json&)>& done) {
    nlohmann::json j;
    for (int i = 0; i < 1000; ++i) {
      j = File(id);
      if (j.is_object() && done(j)) break;
      std::this_thread::sleep_for(kTick);
    }
    return j;
  }
  nlohmann::json File(const std::string& id) {
    const std::string text = testing::ReadFile(global::JoinPath(global::Ctx().paths.support, id + ".job.json"));
    return text.empty() ? nlohmann::json() : nlohmann::json::parse(text);
  }
  // Waits (bounded) until the job has a return code.
  nlohmann::json WaitClosed(const std::string& id) {
    for (int i = 0; i < 1000; ++i) {
      auto j = File(id);
      if (j.is_object() && !j["RC"].is_null()) return j;
      std::this_thread::sleep_for(kTick);
    }
    return File(id);
  }
  // Starts device job `id` as the device action does, with the request hook.
  job::Started StartHTTP(const std::string& id, http::ResponseWriter& w, http::Request& r) {
    auto st = job::Devices().FindState(id);
    component::base::Call c(w, r, "admin");
    return job::Devices().Start(*st, "/Storage/Devices/b1/", [&] {
      return st->start({.jobs = job::Devices(), .jobID = st->ID, .call = &c});
    });
  }
  // A per-enclosure job, registered and begun as the storage tree does.
  void AddEnclosureJob(const std::string& id) {
    auto st = std::make_shared<job::State>();
    st->ID = id;
    st->FilePath = global::JoinPath(global::Ctx().paths.support, id + ".job.json");
    st->BlocksJobs = {id};
    st->ErrorNotCompleteAtStart = true;
    ASSERT_FALSE(job::Devices().AddAndStart(st, "/Storage/Devices/e1/").blocked);
  }
  // The boundary in the header and the "--XyZ" lines of the body must agree, and the empty line
  // ends the part's headers, which leaves "IMAGE" as the whole file. `part` is the form field's
  // name, the one thing that separates an accepted upload from a rejected one.
  static http::Request Upload(const std::string& part) {
    std::string body = "--XyZ\r\nContent-Disposition: form-data; name=\"" + part +
                       "\"; filename=\"fw.tar\"\r\n\r\nIMAGE\r\n--XyZ--\r\n";
    http::Request r = http::Request::Make("POST", "/Storage/Devices/b1/OperatingSystem/", body);
    r.header.Set("Content-Type", "multipart/form-data; boundary=XyZ");
    return r;
  }

  testing::TempDir dir_;
  DeviceTypeN savedType_;
  std::string savedSupport_, savedPersistent_, savedTmp_;
  // Starts at -1000, a value that no case uses as an exit code, to mean that the process was not
  // ended. It is atomic because the exit hook may run on a different thread from the test.
  std::atomic<int> exitCode_{-1000};
};

TEST_F(Firmware, BladeUpdateStoresTheImageAndClosesWithTheInstaller) {
  // A `status` of 0 means that the hook has already written its own answer, here the 400. With 202
  // it leaves the writer untouched, which the check below counts as 200.
  struct Case {
    std::string what, part;
    int rc;
    int status;            // the hook's answer
    int written;           // what the client got
    std::string stderrEnd;
  } cases[] = {
      {"installed", "FirmwareFile", 0, 202, 200, ""},
      {"installer fails", "FirmwareFile", 2, 202, 200, " ERROR: bad image signature"},
      {"no firmware part", "Other", 0, 0, 400, " ERROR: http: no such file"},
  };
  for (const auto& c : cases) {
    testing::FakeTools tools;
    // The extra line goes into the file that Calls reads, so TMPDIR shows up as a second entry.
    // The signature message is printed even when the installer succeeds, which shows that error
    // output reaches the job only after a nonzero exit.
    tools.Add("install_verify", "echo \"TMPDIR=$TMPDIR\" >> '" + tools.Dir() + "/calls'; echo 'bad image signature' >&2",
              c.rc);
    InitAs(global::DeviceSaranthStorageBladeN);
    fs::remove(global::Ctx().paths.saranthFwUpload);
    http::ResponseWriter w;
    http::Request r = Upload(c.part);
    auto started = StartHTTP("FirmwareUpdate", w, r);
    EXPECT_EQ(started.status, c.status) << c.what;
    EXPECT_EQ(w.WroteHeader() ? w.Status() : 200, c.written) << c.what;
    auto j = WaitClosed("FirmwareUpdate");
    // Without a firmware part the installer does not run, so the return code is the service's own
    // 1 and not the case's `rc`.
    EXPECT_EQ(j["RC"], c.status == 0 ? 1 : c.rc) << c.what;
    EXPECT_EQ(j["PercentComplete"], 100) << c.what;
    if (c.stderrEnd.empty()) {
      EXPECT_TRUE(j["Stderr"].is_null() || j["Stderr"] == "") << c.what << j;
    } else {
      EXPECT_EQ(j["Stderr"], c.stderrEnd) << c.what;
    }
    if (c.status == 0) {
      EXPECT_TRUE(tools.Calls().empty()) << c.what;  // no install task
      EXPECT_EQ(nlohmann::json::parse(w.Body())["Response"]["Message"], "Error POSTing file");
      continue;
    }
    // The installer got the stored image and the staging directory.
    EXPECT_EQ(tools.Calls(), (std::vector<std::string>{"install_verify " + global::Ctx().paths.saranthFwUpload,
                                                       "TMPDIR=" + dir_.path().string()}))
        << c.what;
    EXPECT_EQ(testing::ReadFile(global::Ctx().paths.saranthFwUpload), "IMAGE");
    EXPECT_EQ(fs::status(global::Ctx().paths.saranthFwUpload).permissions() & fs::perms::all, fs::perms(0600));
  }
}

TEST_F(Firmware, BladeActivationRunsTheStagedScriptAndEndsTheProcess) {
  const std::string script = global::Ctx().paths.saranthFwActivateScript;
  // The upload is removed only after a successful activation. A failing script still ends the
  // process, with its own exit code, whereas a script that group members could change is not run
  // and the process goes on.
  struct Case {
    std::string what;
    std::string body;
    fs::perms mode;
    int rc;             // the job's return code
    int exitCode;       // -1000: the process goes on
    bool uploadKept;
    std::string stderrEnd;
  } cases[] = {
      {"activated", "exit 0", fs::perms(0755), 0, 0, false, ""},
      {"script fails", "echo 'no staged image' >&2; exit 3", fs::perms(0755), 3, 3, true, " ERROR: no staged image"},
      {"group may change it", "exit 0", fs::perms(0775), 1, -1000, true,
       " ERROR: activation script is writable by group or others: " + script},
  };
  // The sign-ins kept since their file was last written go to it before the
  // process ends (the writing task's turn is an hour away).
  const std::string signIns = dir_ / "signins.json";
  auth::Throttle().Keep(signIns, std::chrono::hours(1));
  int n = 0;
  for (const auto& c : cases) {
    InitAs(global::DeviceSaranthStorageBladeN);
    // The value is kept from one case to the next, so without this reset the last case would see
    // the 3 of the one before.
    exitCode_ = -1000;
    // A fresh address per case makes the sign-in traceable: finding it in the file shows that this
    // case's exit wrote it, not an earlier one.
    const std::string source = "10.0.0." + std::to_string(++n);
    auth::SignInThrottle::Attempt(auth::Throttle(), source, "admin").Succeeded();
    std::ofstream(global::Ctx().paths.saranthFwUpload) << "IMAGE";
    std::ofstream(script) << "#!/bin/sh\necho \"$TMPDIR\" > " << (dir_ / "ran") << "\n" << c.body << "\n";
    fs::permissions(script, c.mode);
    fs::remove(dir_ / "ran");

    http::ResponseWriter w;
    http::Request r = http::Request::Make("PUT", "/Storage/Devices/b1/");
    r.host = "127.0.0.1:8443";
    auto started = StartHTTP("FirmwareActivate", w, r);
    ASSERT_EQ(started.status, 202) << c.what;
    EXPECT_EQ(w.Header().Get("Location"), "http://127.0.0.1:8443/Storage/Devices/b1/Jobs/FirmwareActivate/");
    auto j = WaitClosed("FirmwareActivate");
    EXPECT_EQ(j["RC"], c.rc) << c.what;
    EXPECT_EQ(j["Stderr"].is_null() ? std::string() : j["Stderr"].get<std::string>(), c.stderrEnd) << c.what;
    // The process ends after the job is closed, so the exit code may arrive a little later. The
    // wait lasts up to 100 ticks, and it passes straight through when no exit is expected because
    // the value already matches.
    for (int i = 0; i < 100 && exitCode_ != c.exitCode; ++i) std::this_thread::sleep_for(kTick);
    EXPECT_EQ(exitCode_, c.exitCode) << c.what;
    // Both sides are booleans: the address must be in the file exactly when the process was ended.
    EXPECT_EQ(testing::ReadFile(signIns).find('"' + source + '"') != std::string::npos, c.exitCode != -1000)
        << c.what;
    EXPECT_EQ(fs::exists(global::Ctx().paths.saranthFwUpload), c.uploadKept) << c.what;
    if (c.exitCode != -1000) {
      EXPECT_EQ(testing::ReadFile(dir_ / "ran"), dir_.path().string() + "\n") << c.what;
    } else {
      EXPECT_FALSE(fs::exists(dir_ / "ran")) << c.what;
    }
  }
  auth::Throttle().Reset();
}

TEST_F(Firmware, EnclosuresInstallNothing) {
  for (DeviceTypeN type : {global::DeviceZantheEMIN, global::DeviceTollenCrestN}) {
    InitAs(type);
    for (const char* id : {"FirmwareUpdate", "FirmwareActivate"}) {
      http::ResponseWriter w;
      // The same upload that a blade accepts, so the 501 comes from the device type and not from
      // the request.
      http::Request r = Upload("FirmwareFile");
      EXPECT_EQ(StartHTTP(id, w, r).status, 501) << type << id;
      EXPECT_EQ(File(id)["RC"], 1) << type << id;  // never a simulated success
    }
  }
}

TEST_F(Firmware, StatusFileSetsTheAction) {
  InitAs(global::DeviceSaranthStorageBladeN);
  AddEnclosureJob("FirmwareUpdate_e1");
  // Both jobs now read the same status file, which lets the loop compare the two functions on
  // equal input.
  job::Devices().FindState("FirmwareUpdate_e1")->StatusFilePath = global::Ctx().paths.saranthFwInstallAction;
  // The rows depend on their order. The first sets action 4 because its text names a reboot, the
  // second sets 3, and the remaining three expect that 3 to stay. The member name is accepted as
  // "action" and as "Action".
  struct Case {
    std::string what;
    std::optional<std::string> file;
    bool answer;
    nlohmann::json action;
  } cases[] = {
      {"reboot named", R"({"action":"Activate, then reboot"})", true, 4},
      {"other action", R"({"Action":"activate","Progress":40})", true, 3},
      {"no action keeps it", R"({"Status":"x"})", true, 3},
      {"no file", std::nullopt, false, 3},
      {"not JSON", "{", false, 3},
  };
  for (const auto& c : cases) {
    if (c.file)
      std::ofstream(global::Ctx().paths.saranthFwInstallAction, std::ios::trunc) << *c.file;
    else
      fs::remove(global::Ctx().paths.saranthFwInstallAction);
    for (const std::string id : {"FirmwareUpdate", "FirmwareUpdate_e1"}) {
      // FileStatus serves only the device's own job.
      EXPECT_EQ(FileStatus(id), c.answer && id == "FirmwareUpdate") << c.what << id;
      EXPECT_EQ(FileStatusSES(id), c.answer) << c.what << id;
      EXPECT_EQ(File(id)["Action"], c.action) << c.what << id;
    }
  }
}

// An SES enclosure whose sg_ses_microcode answers the n-th status read with
// readings[n-1] (the last one again after that), each read waiting until the
// test lets it through.
class SesFirmware : public Firmware {
 protected:
  // Commands whose second argument begins with -m1 exit at once with `downloadRC`, and the
  // activation test uses the same path to make its command fail. Other calls are status reads: the
  // script counts those logged so far to get its number n, waits up to 3 seconds for the file
  // go<n>, then prints reading<n>. Leftover go files are deleted first, as they would release the
  // reads of the next case too early.
  void Script(const std::vector<std::string>& readings, int downloadRC = 0) {
    for (int n = 1; n < 20; ++n) fs::remove(dir_ / ("go" + std::to_string(n)));
    for (size_t i = 0; i < readings.size(); ++i) std::ofstream(dir_ / ("reading" + std::to_string(i + 1))) << readings[i];
    const std::string d = dir_.path().string();
    tools_.Add("sg_ses_microcode",
               "case \"$2\" in -m1*) [ " + std::to_string(downloadRC) + " = 0 ] || echo 'no such device' >&2; exit " +
                   std::to_string(downloadRC) + ";; esac\n"
                   "n=$(grep -c '^sg_ses_microcode /dev/sg3$' '" + tools_.Dir() + "/calls')\n"
                   "for i in $(seq 300); do [ -e '" + d + "/go'$n ] && break; sleep 0.01; done\n"
                   "f='" + d + "/reading'$n; [ -e \"$f\" ] || f='" + d + "/reading" +
                   std::to_string(readings.size()) + "'\ncat \"$f\"");
  }
  // Lets status read n through and returns the job once read n+1 began,
  // that is, as poll n left it.
  nlohmann::json AfterPoll(const std::string& id, int n) {
    std::ofstream(dir_ / ("go" + std::to_string(n)));
    for (int i = 0; i < 500 && StatusReads() <= n; ++i) std::this_thread::sleep_for(kTick);
    return File(id);
  }
  int StatusReads() {
    int n = 0;
    // Compares the whole command line, so downloads and activations, which carry more arguments,
    // are not counted.
    for (const auto& c : tools_.Calls()) n += c == "sg_ses_microcode /dev/sg3";
    return n;
  }
  void LetAllThrough() {
    for (int n = 1; n < 20; ++n) std::ofstream(dir_ / ("go" + std::to_string(n)));
  }
  std::string Image() {
    const std::string image = dir_ / "image.bin";
    std::ofstream(image) << "IMAGE";
    return image;
  }

  testing::FakeTools tools_;
};

std::string Status(const std::string& code) { return "  Download microcode status: " + code + "\n"; }
std::string Offset(long n) { return "    number of bytes, expected buffer offset: " + std::to_string(n) + "\n"; }

// Progress is the reported offset divided by the image size passed in, here 1048576. Offset 524288
// gives 50, and the following 262144 would give 25 but the value does not go back. The full offset
// gives 99, because 100 is kept for the end of the update.
TEST_F(SesFirmware, UpdateProgressFollowsTheOffsetAndEndsReadyForActivation) {
  InitAs(global::DeviceComputeN);
  AddEnclosureJob("FirmwareUpdate_e1");
  Script({Status("Download in progress [0x1]") + Offset(524288), Status("Download in progress [0x1]") + Offset(262144),
          Status("Download in progress [0x1]") + Offset(1048576), Status("Updating [0x3]"),
          Status("Download complete, ready for activation [0x11]")});
  const std::string image = Image();
  http::ResponseWriter w;
  http::Request r = http::Request::Make("POST", "/Storage/Devices/e1/OperatingSystem/");
  component::base::Call call(w, r, "admin");
  // The size is an argument of its own and need not match the five bytes in the image file, so the
  // percentages can be chosen freely.
  ASSERT_EQ(FwUpdateSES(call, "FirmwareUpdate_e1", "/dev/sg3", image, 1048576), 202);

  const int wantPercent[] = {50, 50, 99, 99};
  for (int n = 1; n <= 4; ++n) {
    auto j = AfterPoll("FirmwareUpdate_e1", n);
    EXPECT_EQ(j["PercentComplete"], wantPercent[n - 1]) << n;
    // The fourth reading, "Updating", changes the job's text from upload to update while the
    // percentage stays at 99.
    EXPECT_EQ(j["Status"], n < 4 ? "Upload operation in progress" : "Update operation in progress") << n;
    EXPECT_TRUE(j["RC"].is_null()) << n;
  }
  LetAllThrough();
  // The image goes last.
  for (int i = 0; i < 1000 && fs::exists(image); ++i) std::this_thread::sleep_for(kTick);
  auto j = File("FirmwareUpdate_e1");
  EXPECT_EQ(j["RC"], 0);
  EXPECT_EQ(j["Action"], 3);
  EXPECT_EQ(j["PercentComplete"], 100);
  EXPECT_EQ(j["Status"], "FW update complete, ready for FW Activate");
  EXPECT_FALSE(fs::exists(image));
  const auto calls = tools_.Calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "sg_ses_microcode /dev/sg3 -m14 -I " + image + " -b4k -N"),
            calls.end());
}

TEST_F(SesFirmware, FailedUpdatesCloseWithTheReason) {
  // The reason in the job is the text after the status label. Without such a line the message ends
  // after "FW Update Error". When the download command itself fails, its message comes first and
  // the one from the status read is appended.
  struct Case {
    std::string what, reading;
    int downloadRC;
    std::string stderrEnd;
  } cases[] = {
      {"error code", Status("Download error, image rejected [0x81]"), 0,
       " ERROR: FW Update Error Download error, image rejected [0x81]"},
      {"no status line", "", 0, " ERROR: FW Update Error"},
      {"download refused", Status("[0x81]"), 1,
       " ERROR: no such device : In-Band SES invalid Device Handle or FW image ERROR: FW Update Error [0x81]"},
  };
  for (const auto& c : cases) {
    InitAs(global::DeviceComputeN);
    tools_.ClearCalls();
    AddEnclosureJob("FirmwareUpdate_e1");
    Script({c.reading}, c.downloadRC);
    const std::string image = Image();
    http::ResponseWriter w;
    http::Request r = http::Request::Make("POST", "/Storage/Devices/e1/OperatingSystem/");
    component::base::Call call(w, r, "admin");
    ASSERT_EQ(FwUpdateSES(call, "FirmwareUpdate_e1", "/dev/sg3", image, 1048576), 202);
    // The status read is still held back at this point, so the return code seen here is the one
    // from the download command. Releasing the reads later fixes the order of the two messages.
    if (c.downloadRC != 0) {
      EXPECT_EQ(WaitClosed("FirmwareUpdate_e1")["RC"], c.downloadRC) << c.what;
    }
    LetAllThrough();
    // The status task closes last, and removes the image last.
    for (int i = 0; i < 1000 && fs::exists(image); ++i) std::this_thread::sleep_for(kTick);
    auto j = File("FirmwareUpdate_e1");
    EXPECT_EQ(j["RC"], 1) << c.what;
    EXPECT_EQ(j["Action"], 0) << c.what;
    EXPECT_EQ(j["PercentComplete"], 100) << c.what;
    EXPECT_EQ(j["Stderr"], c.stderrEnd) << c.what;
    EXPECT_FALSE(fs::exists(image)) << c.what;
  }
}

TEST_F(SesFirmware, ActivationFollowsTheStatusLine) {
  // `status` and `stderrText` are JSON values so that a null can stand for a member that was not
  // set. An idle reading after "Activating" means success, while the refused case collects one
  // message from the command and one from the status read.
  struct Case {
    std::string what;
    std::vector<std::string> readings;
    int activateRC;
    int rc;
    nlohmann::json status, stderrText;
  } cases[] = {
      {"activated", {Status("Activating [0x10]"), Status("No operation in progress [0x0]")}, 0, 0,
       "FW Activate Complete", nullptr},
      {"activate refused", {Status("Error [0x82]")}, 1, 1, nullptr,
       " ERROR: no such device : In-Band SES invalid Device Handle or FW Activate failure ERROR: FW Activate "
       "Error; Status Code: 3, Error Code: 3"},
  };
  for (const auto& c : cases) {
    InitAs(global::DeviceComputeN);
    tools_.ClearCalls();
    AddEnclosureJob("FirmwareActivate_e1");
    Script(c.readings, c.activateRC);
    http::ResponseWriter w;
    http::Request r = http::Request::Make("PUT", "/Storage/Devices/e1/");
    component::base::Call call(w, r, "admin");
    ASSERT_EQ(FwActivateSES(call, "FirmwareActivate_e1", "/dev/sg3"), 202);
    if (c.activateRC != 0) {
      EXPECT_EQ(WaitClosed("FirmwareActivate_e1")["RC"], c.activateRC) << c.what;
    }
    if (c.rc == 0) {
      auto j = AfterPoll("FirmwareActivate_e1", 1);
      EXPECT_EQ(j["PercentComplete"], 50);
      EXPECT_EQ(j["Status"], "FW Activate Starting");
    }
    LetAllThrough();
    // In the refused case the command has already set the return code to 1, so waiting for that
    // alone would stop too soon. The action, the status and the error text together show that the
    // status task has finished as well.
    auto j = WaitFor("FirmwareActivate_e1", [&](const nlohmann::json& j) {
      return j["Action"] == 0 && j["Status"] == c.status && j["Stderr"] == c.stderrText;
    });
    EXPECT_EQ(j["RC"], c.rc) << c.what;
    EXPECT_EQ(j["Status"], c.status) << c.what;
    EXPECT_EQ(j["Stderr"], c.stderrText) << c.what;
  }
}

// The handle ends up on a command line, so it has to be /dev/sg followed by a number. The cases
// cover trailing shell text, another device, a missing directory and a missing number.
TEST_F(SesFirmware, HandlesOtherThanGenericDevicesAreRefused) {
  InitAs(global::DeviceComputeN);
  AddEnclosureJob("FirmwareUpdate_e1");
  for (const std::string handle : {"/dev/sg3; reboot", "/dev/sda", "sg3", "/dev/sg"}) {
    // Each refusal closes the job with return code 1, so it is opened again before the next
    // handle. Otherwise the check below would pass on the old result.
    ASSERT_FALSE(job::Devices().InitializeState(*job::Devices().FindState("FirmwareUpdate_e1"), std::nullopt));
    http::ResponseWriter w;
    http::Request r = http::Request::Make("POST", "/Storage/Devices/e1/OperatingSystem/");
    component::base::Call call(w, r, "admin");
    EXPECT_EQ(FwUpdateSES(call, "FirmwareUpdate_e1", handle, Image(), 10), 400) << handle;
    EXPECT_EQ(File("FirmwareUpdate_e1")["RC"], 1) << handle;
  }
  // Five ticks are longer than the one-tick start delay, which gives a task started by mistake the
  // time to show up in the calls.
  std::this_thread::sleep_for(5 * kTick);
  EXPECT_TRUE(tools_.Calls().empty());
}

}  // namespace
}  // namespace firmware_test
}  // namespace veltrane::tmq
