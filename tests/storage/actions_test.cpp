// The actions of a storage device (PUT) and firmware images posted to its
// OperatingSystem, on a compute node with a recorded enclosure whose tools
// are stand-ins.
#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../global/files_fixture.h"
#include "../libs/enclosure/inventory_host.h"
#include "component/base/resource.h"
#include "global/context.h"
#include "global/devicetype.h"
#include "global/paths.h"
#include "job/job.h"
#include "libs/auth/encoding.h"
#include "libs/auth/gate.h"
#include "libs/auth/passwordfile.h"
#include "libs/netx/httpx/route.h"
#include "storage/devicejobs.h"
#include "storage/storage.h"
#include "support/jobs.h"
#include "support/paths.h"
#include "support/servicecontext.h"
#include "tmq/firmware.h"

namespace veltrane::storage {
namespace actions_test {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

const std::string kFixtures = std::string(VELTRANE_SOURCE_DIR) + "/tests/fixtures/storage/";
constexpr const char* kPassword = "Adm1n!pw";
constexpr const char* kID = "5000c500abcdef00";  // the enclosure of fixture host enc102, at /dev/sg0
// Poll interval given to the firmware code and the sleep step of the waiting loops below, so 100
// rounds wait about 2 seconds and 1000 about 20.
constexpr auto kTick = std::chrono::milliseconds(20);

// Builds the password part of an htpasswd "{SHA}" entry: the raw 20-byte digest in Base64, not its
// hex text. The explicit length keeps zero bytes inside the digest from cutting the string short.
std::string Sha1Base64(const std::string& s) {
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return auth::Base64Encode(std::string(reinterpret_cast<char*>(d), sizeof d), false);
}

// Fixture that runs real requests through the route registry against a recorded enclosure. Device
// type, admin check, auth state, firmware waits and job registry are process-wide, so SetUp
// replaces them and TearDown must put back each one, or later tests in the same binary inherit
// them.
class EnclosureJobs : public testing::ServiceFilesTest {
 protected:
  void SetUp() override {
    ServiceFilesTest::SetUp();
    // The password file is written before the auth objects are built on its path. Requests from
    // Do() log in as this one user, whom the admin check below also accepts.
    Write(global::Ctx().paths.htpasswd, "admin:{SHA}" + Sha1Base64(kPassword) + "\n");
    auth::ResetForTest();
    auth::DoInit(std::make_shared<auth::BasicAuth>(auth::DigestRealm, global::Ctx().paths.htpasswd),
                 std::make_shared<auth::DigestAuth>(auth::DigestRealm, global::Ctx().paths.htdigest),
                 auth::AuthenticationTypeBasic, "", std::nullopt, nullptr);
    component::base::SetAdminCheck([](const std::string& user) { return user == "admin"; });
    savedType_ = global::DeviceType;
    global::DeviceType = global::DeviceComputeN;

    // The host comes before Start(), which hands its runner to both the job registry and the
    // storage tree.
    host_ = std::make_unique<testing::InventoryHost>(kFixtures + "enc102");
    host_->tools.Add("lsblk", "echo '{\"blockdevices\": []}'");
    // Microcode: downloads and activations exit with the code in file
    // "microcode.rc"; a status read prints file "microcode.status", else an
    // upload in progress.
    const std::string d = dir.path().string();
    // The script tells its two uses apart by the second argument: "/dev/sg0 -m14 ..." and
    // "/dev/sg0 -m15 ..." match -m* and exit at once, with 0 when there is no rc file. Other calls
    // print a status. Because that status stays "in progress" until a test writes
    // microcode.status, a started run keeps blocking other jobs for as long as the test needs.
    host_->tools.Add("sg_ses_microcode",
                     "case \"$2\" in -m*) exit $(cat '" + d + "/microcode.rc' 2>/dev/null || echo 0);; esac\n"
                     "if [ -e '" + d + "/microcode.status' ]; then cat '" + d + "/microcode.status'; else\n"
                     "  echo '  Download microcode status: in progress [0x1]'\n"
                     "  echo '    number of bytes, expected buffer offset: 0'; fi");
    tmq::SetFirmwareWaits({.sesFirstPoll = kTick, .sesPoll = kTick});
    // Short enough that a reboot job closes during a test; TearDown sets 90 seconds again.
    SetRebootCloseOutWait(std::chrono::milliseconds(300));
    Start();
  }
  void TearDown() override {
    // Lets every follower of a run end before the stand-ins go.
    Write(dir / "microcode.status", "  Download microcode status: done [0x0]\n");
    // Ten poll intervals, 200 ms, for background followers to read the "done" status just written.
    // Jobs are reset next and the host last, since a follower still polling would call the host's
    // tools.
    std::this_thread::sleep_for(10 * kTick);
    job::Devices().Reset();
    tmq::SetFirmwareWaits({});
    SetRebootCloseOutWait(std::chrono::seconds(90));
    host_.reset();
    global::DeviceType = savedType_;
    component::base::SetAdminCheck(nullptr);
    auth::ResetForTest();
    ServiceFilesTest::TearDown();
  }
  // The service's start: the job registry (reading the job files left in
  // the directory) and the storage tree.
  void Start() {
    // Resetting first lets a test call Start() a second time to act out a service restart: jobs
    // held in memory go, and those with a file come back from it.
    job::Devices().Reset();
    testing::InitDeviceJobs(host_->runner, {});
    DoInit(testing::ServiceContext(host_->runner));
    RegisterRoutes();
  }

  struct Answer {
    int status = 0;
    std::string body;
    http::Header header;
    // Parsing throws on a body that is not JSON, and so does the conversion when there is no
    // message text, so a wrong kind of answer fails the test here.
    std::string message() const { return Json::parse(body)["Response"]["Message"]; }
  };
  // Sends the request straight to the route registry, without a socket. The host set here is the
  // one that shows up in the links of the answers, which is why base_ starts with the same
  // address.
  Answer Do(http::Request r, std::vector<std::pair<std::string, std::string>> headers = {}) {
    r.host = "127.0.0.1:8080";
    r.remoteIP = "127.0.0.1";
    r.remoteAddr = "127.0.0.1:5555";
    r.header.Set("Authorization", "Basic " + auth::Base64Encode(std::string("admin:") + kPassword, false));
    for (auto& [k, v] : headers) r.header.Add(k, v);
    http::ResponseWriter w;
    netx::httpx::ServeRoutes(w, r);
    return {w.Status(), w.Body(), w.Header()};
  }
  Answer Do(const std::string& method, const std::string& target, const std::string& body = {}) {
    return Do(http::Request::Make(method, target, body));
  }
  // A PUT of `body` to the device with the tag of its current document.
  Answer Put(const std::string& body) {
    // The GET runs tools of its own, so a Put() leaves more in the call record than the action's
    // command. Tests therefore count particular commands, not the total.
    Answer get = Do("GET", dev_);
    return Do(http::Request::Make("PUT", dev_, body), {{"If-Match", std::string(get.header.Get("Etag"))}});
  }
  // A multipart form with one file part, spooled to a file by the server
  // beyond 64 bytes, as a large upload is.
  Answer Upload(const std::string& part, const std::string& content) {
    const std::string form = "--XyZ\r\nContent-Disposition: form-data; name=\"" + part +
                             "\"; filename=\"img.tar.gz\"\r\nContent-Type: application/octet-stream\r\n\r\n" +
                             content + "\r\n--XyZ--\r\n";
    http::Request r = http::Request::Make("POST", dev_ + "OperatingSystem/");
    // The form's own header lines already exceed 64 bytes, so even the five-byte upload "other" is
    // spooled. The Spilled() check below keeps the test from quietly passing on the in-memory
    // path.
    r.body.SetSpool(64, dir / "tmp");
    EXPECT_FALSE(r.body.Append(form.data(), form.size()));
    EXPECT_TRUE(r.body.Spilled());
    r.header.Set("Content-Type", "multipart/form-data; boundary=XyZ");
    return Do(std::move(r));
  }
  // Compares whole command lines, so one extra or reordered argument makes the count 0.
  size_t Sent(const std::string& call) const {
    const auto calls = host_->Calls();
    return std::count(calls.begin(), calls.end(), call);
  }
  // Parsing without exceptions turns text that is not valid JSON, such as a half-written record,
  // into a discarded value. Callers can then test is_object() and read again.
  Json JobFile(const std::string& id) const {
    return Json::parse(Read(global::JoinPath(job::Devices().Dir(), id + ".job.json")), nullptr, false);
  }
  // The job's record once its run has a return code and is complete
  // (bounded wait).
  Json Ended(const std::string& id) const {
    Json j;
    for (int i = 0; i < 1000; ++i) {
      j = JobFile(id);
      // Both conditions are needed, as a return code alone does not show that the record is
      // complete. A key that is absent reads as null here, which counts as still running. After
      // the last round the latest record is returned as it is, and the caller's expectations
      // report it.
      if (j.is_object() && !j["RC"].is_null() && j["PercentComplete"] == 100) break;
      std::this_thread::sleep_for(kTick);
    }
    return j;
  }

  const std::string dev_ = std::string("/Storage/Devices/") + kID + "/";
  // Built from dev_, so it has to stay declared after it: members are initialised in declaration
  // order.
  const std::string base_ = "http://127.0.0.1:8080" + dev_;
  std::unique_ptr<testing::InventoryHost> host_;
  global::DeviceTypeN savedType_{};
};

// Indicator and power requests act at once. An indicator change answers 200; a power change
// answers 202 with the device itself as Location, not a job. Indicator ID 3 is accepted but sends
// nothing. Power ID 2 becomes data byte 02 and ID 8 becomes 03.
TEST_F(EnclosureJobs, LocateAndPowerModeGoToTheEnclosureWithoutAJob) {
  struct Case {
    std::string body;
    int status;
    std::string call;  // the one command the action sends, "" for none
  } cases[] = {
      {R"({"IndicatorLED": {"ID": 2}})", 200, "sg_ses /dev/sg0 -I1,0 --set locate"},
      {R"({"IndicatorLED": {"ID": 4}, "Reboot": true})", 200, "sg_ses /dev/sg0 -I1,0 --clear locate"},
      {R"({"IndicatorLED": {"ID": 3}})", 200, ""},
      {R"({"PowerState": {"ID": 2}})", 202, "sg_ses /dev/sg0 -p4 --control --data=02,00,00,00"},
      {R"({"PowerState": {"ID": 8}, "Reboot": false})", 202, "sg_ses /dev/sg0 -p4 --control --data=03,00,00,00"},
  };
  for (const auto& c : cases) {
    host_->tools.ClearCalls();
    Answer a = Put(c.body);
    EXPECT_EQ(a.status, c.status) << c.body << a.body;
    if (c.status == 202) {
      EXPECT_EQ(a.header.Get("Location"), base_) << c.body;
    }
    // Counts commands that alter the enclosure, leaving out the reads made by the GET in Put().
    // Together with the exact match below, this shows that the expected command went out and no
    // other change did.
    size_t changes = 0;
    for (const auto& call : host_->Calls())
      changes += call.find("--set") != std::string::npos || call.find("--clear") != std::string::npos ||
                 call.find("--control") != std::string::npos;
    EXPECT_EQ(changes, c.call.empty() ? 0u : 1u) << c.body;
    if (!c.call.empty()) {
      EXPECT_EQ(Sent(c.call), 1u) << c.body;
    }
  }
  // The second case also asked for "Reboot": true next to an indicator change; the indicator was
  // handled and no reboot job was made from it.
  EXPECT_FALSE(fs::exists(global::JoinPath(job::Devices().Dir(), std::string("Reboot_") + kID + ".job.json")));

  struct Failure {
    std::string var, rc, body, message;
  } failures[] = {
      {"SGSES_INDEX_RC", "2", R"({"IndicatorLED": {"ID": 2}})", "Error setting IndicatorLED, error:"},
      {"SGSES_STRING_RC", "1", R"({"PowerState": {"ID": 2}})", "sg_utils version should be 1.47."},
      {"SGSES_STRING_RC", "4", R"({"PowerState": {"ID": 2}})", "Error calling Enclosure Power State, error:"},
  };
  for (const auto& f : failures) {
    setenv(f.var.c_str(), f.rc.c_str(), 1);
    Answer a = Put(f.body);
    unsetenv(f.var.c_str());
    EXPECT_EQ(a.status, 400) << f.body << a.body;
    // rfind with position 0 is a prefix test: text may follow the fixed part of the message, as
    // after "error:".
    EXPECT_EQ(a.message().rfind(f.message, 0), 0u) << a.body;
  }
}

// Bodies that are valid JSON but ask for nothing: a flag set to false counts like an absent one,
// and so does an object without an ID.
TEST_F(EnclosureJobs, NothingToDo) {
  for (const std::string body : {R"({})", R"({"Reboot": false})", R"({"FirmwareActivate": false})",
                                 R"({"IndicatorLED": {}})", R"({"PowerState": {}})"}) {
    Answer a = Put(body);
    EXPECT_EQ(a.status, 400) << body;
    EXPECT_EQ(a.message(), "No valid inputs found causing action.") << body;
  }
}

TEST_F(EnclosureJobs, RebootIsAJobThatBlocksASecondReboot) {
  const std::string id = std::string("Reboot_") + kID;
  const std::string page04 = "sg_ses /dev/sg0 -p4 --control --data=02,00,00,00";
  // With exit code 5 the page write fails, so the request must be refused without leaving a job
  // file that would look like a running reboot.
  setenv("SGSES_STRING_RC", "5", 1);
  Answer old = Put(R"({"Reboot": true})");
  unsetenv("SGSES_STRING_RC");
  EXPECT_EQ(old.status, 400);
  EXPECT_EQ(old.message(), "sg_utils version should be 1.47.");
  EXPECT_FALSE(JobFile(id).is_object()) << "a reboot that was not sent leaves no job";

  // Drops the failed attempt's calls, which use the same command line, so that the counts of
  // page04 below start from zero.
  host_->tools.ClearCalls();
  // Long enough for the second request to come while the first runs.
  SetRebootCloseOutWait(std::chrono::seconds(8));
  Answer get = Do("GET", dev_);
  // One tag serves both requests. The second can then follow at once, without another GET using up
  // the time in which the first still runs.
  const std::string tag(get.header.Get("Etag"));
  Answer a = Do(http::Request::Make("PUT", dev_, R"({"Reboot": true})"), {{"If-Match", tag}});
  ASSERT_EQ(a.status, 202) << a.body;
  EXPECT_EQ(a.header.Get("Location"), base_ + "Jobs/" + id + "/");
  // A null return code marks the job as running; Ended() waits for it to change.
  EXPECT_TRUE(JobFile(id)["RC"].is_null());
  Answer again = Do(http::Request::Make("PUT", dev_, R"({"Reboot": true})"), {{"If-Match", tag}});
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.message(), "Reboot Enclosure blocked by another operation in progress..");
  EXPECT_EQ(Sent(page04), 1u) << "the refused reboot sent nothing";

  // The wait of about 20 seconds covers the 8-second close-out set above.
  const Json done = Ended(id);
  EXPECT_EQ(done["RC"], 0) << done;
  EXPECT_EQ(done["PercentComplete"], 100) << done;
  SetRebootCloseOutWait(std::chrono::milliseconds(300));
  EXPECT_EQ(Put(R"({"Reboot": true})").status, 202) << "the ended run blocks nothing";
  EXPECT_EQ(Sent(page04), 2u);
  EXPECT_EQ(Ended(id)["RC"], 0);
}

TEST_F(EnclosureJobs, FirmwareUploadStoresTheImageAndStartsTheUpdate) {
  const std::string id = std::string("FirmwareUpdate_") + kID;
  const std::string image = global::JoinPath(global::Ctx().paths.support, "FW_Image_for_" + id + ".tar.gz");
  std::string content(3000, '\0');
  // Since 7 and 256 share no factor, the 3000 bytes run through all 256 values, zero, CR and LF
  // included. An upload path that treats the image as text would change it.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);

  // The same bytes under another part name: the form is well formed, but only a part called
  // "FirmwareFile" is taken as the image.
  Answer missing = Upload("OtherFile", content);
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.message(), "Error POSTing file");
  EXPECT_FALSE(JobFile(id).is_object()) << "no run starts without an image";

  Answer a = Upload("FirmwareFile", content);
  ASSERT_EQ(a.status, 202) << a.body;
  EXPECT_EQ(a.header.Get("Location"), base_ + "Jobs/" + id + "/");
  EXPECT_EQ(Read(image), content);
  EXPECT_EQ(Mode(image), 0644);
  EXPECT_TRUE(JobFile(id)["RC"].is_null());
  // The download names the stored image.
  for (int i = 0; i < 100 && Sent("sg_ses_microcode /dev/sg0 -m14 -I " + image + " -b4k -N") == 0; ++i)
    std::this_thread::sleep_for(kTick);
  EXPECT_EQ(Sent("sg_ses_microcode /dev/sg0 -m14 -I " + image + " -b4k -N"), 1u);

  Answer again = Upload("FirmwareFile", "other");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.message(), "FW Update blocked by another operation in progress..");
  EXPECT_EQ(Read(image), content) << "the refused upload left the image alone";
  // The running update blocks the device's reboot and activation too.
  EXPECT_EQ(Put(R"({"Reboot": true})").status, 409);
  EXPECT_EQ(Put(R"({"FirmwareActivate": true})").status, 409);
  EXPECT_EQ(Sent("sg_ses /dev/sg0 -p4 --control --data=02,00,00,00"), 0u);

  // Ends the run: the next status poll reads "complete", and the job can record its return code.
  Write(dir / "microcode.status", "  Download microcode status: complete [0x11]\n");
  const Json done = Ended(id);
  EXPECT_EQ(done["RC"], 0) << done;
  EXPECT_EQ(done["Action"], 3) << done;
}

TEST_F(EnclosureJobs, OperatingSystemRecordAndMethods) {
  const std::string os = dev_ + "OperatingSystem/";
  Answer get = Do("GET", os);
  ASSERT_EQ(get.status, 200) << get.body;
  EXPECT_EQ(Json::parse(get.body)["Self"], base_ + "OperatingSystem/");
  EXPECT_EQ(get.body.find("Schema"), std::string::npos);
  // A conditional GET with the tag just received: 304 requires the tag to be the same for two
  // reads of an unchanged record.
  http::Request cond = http::Request::Make("GET", os);
  cond.header.Set("If-None-Match", std::string(get.header.Get("Etag")));
  EXPECT_EQ(Do(std::move(cond)).status, 304);
  EXPECT_EQ(Do("PUT", os, "{}").status, 405);
  EXPECT_EQ(Do("DELETE", os).status, 405);
  EXPECT_EQ(Do("HEAD", os).status, 200);
  http::Request doc = http::Request::Make("OPTIONS", os);
  doc.header.Set("Documentation", "Info");
  Answer d = Do(std::move(doc));
  EXPECT_EQ(d.status, 200);
  EXPECT_NE(d.body.find("OperatingSystem Resource"), std::string::npos) << d.body;
  EXPECT_NE(d.body.find("POST"), std::string::npos) << d.body;
}

TEST_F(EnclosureJobs, ActivationAfterARestartUsesItsOwnOperation) {
  const std::string id = std::string("FirmwareActivate_") + kID;
  // A finished activation of the previous process, restored from its file
  // without hooks, and another activation job that has one.
  Write(global::JoinPath(global::Ctx().paths.support, id + ".job.json"),
        R"({"StartTime":null,"ElapsedTime":null,"Action":0,"Owner":null,"Affected":null,"Status":null,)"
        R"("PercentComplete":100,"Stderr":null,"RC":0})");
  Start();
  // Makes sure the job really came back from its file; without it the rest would only test a first
  // activation.
  ASSERT_TRUE(job::Devices().FindState(id));
  auto other = std::make_shared<job::State>();
  other->ID = "FirmwareActivate_other";
  other->FilePath = global::JoinPath(global::Ctx().paths.support, "FirmwareActivate_other.job.json");
  // Atomic because a start hook may be called from a thread other than the test's.
  std::atomic<int> otherCalls{0};
  other->start = [&](const job::Args&) {
    ++otherCalls;
    return 202;
  };
  job::Devices().AddState(other, false);

  Write(dir / "microcode.rc", "0");
  Answer a = Put(R"({"FirmwareActivate": true})");
  ASSERT_EQ(a.status, 202) << a.body;
  EXPECT_EQ(a.header.Get("Location"), base_ + "Jobs/" + id + "/");
  for (int i = 0; i < 100 && Sent("sg_ses_microcode /dev/sg0 -m15 -N") == 0; ++i) std::this_thread::sleep_for(kTick);
  EXPECT_EQ(Sent("sg_ses_microcode /dev/sg0 -m15 -N"), 1u);
  // The restored job has no start hook. This shows that the request got one for its own device and
  // did not borrow that of the other activation job.
  EXPECT_EQ(otherCalls.load(), 0);
  // Its block list came with it: the device's reboot waits, nothing sent.
  Answer reboot = Put(R"({"Reboot": true})");
  EXPECT_EQ(reboot.status, 409) << reboot.body;
  EXPECT_EQ(Sent("sg_ses /dev/sg0 -p4 --control --data=02,00,00,00"), 0u);
  EXPECT_EQ(Put(R"({"FirmwareActivate": true})").message(), "FW Activate blocked by another operation in progress..");

  Write(dir / "microcode.status", "  Download microcode status: done [0x0]\n");
  const Json done = Ended(id);
  EXPECT_EQ(done["RC"], 0) << done;
  EXPECT_EQ(done["Status"], "FW Activate Complete") << done;
}

}  // namespace
}  // namespace actions_test
}  // namespace veltrane::storage
