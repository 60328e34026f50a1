/*
 * Drives the Jobs resource in process and compares what its answers show with what the job files
 * on disk hold. A test registers job kinds with Init, writes a run record with Record, sends a
 * request through Serve to JobsHandler, then checks the parsed body or rereads the file with
 * FileOf. Init has to come before Record, because Record looks the ID up in the registry to learn
 * the file's path. The registry, the device type, the administrator check and the firmware
 * activation flag are process-wide, so the fixture sets them up and puts them back around a test.
 */
#include "job/jobs.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "../global/files_fixture.h"
#include "component/base/resource.h"
#include "global/devicetype.h"
#include "global/context.h"
#include "global/settings.h"
#include "libs/netx/httpx/etag.h"
#include "platform/httpclient/httpclient.h"
#include "support/jobs.h"
#include "support/peer.h"
#include "support/process.h"

namespace veltrane::job {
namespace jobs_test {
namespace {

using nlohmann::json;

// Builds a bare kind whose file path starts out as its ID. Tests that need an action map or a
// status hook set it on the returned pointer before handing it to Init.
StatePtr Kind(const std::string& id) {
  auto st = std::make_shared<State>();
  st->ID = st->FilePath = id;
  st->BlocksJobs = {"Reboot", "FirmwareUpdate"};
  return st;
}

// Fixture that holds the process-wide state steady and offers two views of a job: Serve for what a
// caller sees, FileOf and Stamp for what is stored. Many tests depend on the two differing.
class JobsResource : public testing::ServiceFilesTest {
 protected:
  void SetUp() override {
    ServiceFilesTest::SetUp();
    // Makes "admin" the sole administrator, so a test acts as a plain reader by passing another
    // user name to Serve.
    component::base::SetAdminCheck([](const std::string& u) { return u == "admin"; });
    // The old type has to be saved before the next line overwrites it, since TearDown restores
    // from this field.
    savedType_ = global::DeviceType;
    global::DeviceType = global::DeviceSaranthStorageBladeN;
    Devices().Reset();
  }
  void TearDown() override {
    component::base::SetAdminCheck(nullptr);
    Devices().Reset();
    global::DeviceType = savedType_;
    // A test sets this flag and expects the handler to clear it. Clearing it here as well keeps a
    // failed run from leaking it into the next test.
    global::Ctx().settings.fwActivateStart.store(false);
    ServiceFilesTest::TearDown();
  }
  void Init(std::vector<StatePtr> kinds) { testing::InitDeviceJobs({}, std::move(kinds)); }
  // Writes a run record straight into the job file and the registry's copy.
  void Record(const std::string& id, const json& rec) {
    // An ASSERT leaves just this helper, not the calling test. After an unknown ID the test goes
    // on with the failure recorded and no file written.
    StatePtr st = Devices().FindState(id);
    ASSERT_TRUE(st) << id;
    // Defaults for a run that has just started: no return code and zero percent. A null RC is what
    // marks the run as still open.
    json full = {{"StartTime", "t0"}, {"ElapsedTime", "t0"}, {"Action", nullptr}, {"Owner", nullptr},
                 {"Affected", nullptr}, {"Status", nullptr}, {"PercentComplete", 0},  {"Stderr", nullptr},
                 {"RC", nullptr}};
    // Replaces whole top-level keys, so a test names just the fields it cares about. With RC 0 and
    // PercentComplete 100 given, Status, Action and Owner stay null.
    full.update(rec);
    Write(st->FilePath, full.dump());
  }
  // Reads the disk rather than an answer, so it shows whether a request recorded anything. The ID
  // must be registered, as the looked-up pointer is used unchecked.
  json FileOf(const std::string& id) { return json::parse(Read(Devices().FindState(id)->FilePath)); }
  // A job file as it stands: its text and its inode (an atomic rewrite
  // makes a new one, even of the same text).
  std::pair<std::string, ino_t> Stamp(const std::string& id) {
    const std::string path = Devices().FindState(id)->FilePath;
    struct stat st {};
    // EXPECT is used because ASSERT cannot appear in a function that returns a value. If stat
    // fails, the zeroed struct gives inode 0.
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return {Read(path), st.st_ino};
  }

  // Runs one request through the handler without a network or a sign-in: the user name goes
  // straight into the call. The target may carry a query, and the filled writer is returned for
  // inspection.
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
  static std::string Message(const http::ResponseWriter& w) {
    // Parsing with exceptions off turns a body that is not JSON into a discarded value. That is no
    // object, so the result is an empty string and the comparison fails plainly instead of
    // throwing.
    auto j = json::parse(w.Body(), nullptr, false);
    return j.is_object() && j.contains("Response") ? j["Response"]["Message"].get<std::string>() : std::string();
  }

  global::DeviceTypeN savedType_{};
};

// The trailing slash matters: a job's path is this plus its ID and another slash, and the
// collection path without it answers with a redirect.
constexpr const char* kJobs = "/Storage/Devices/d1/Jobs/";

TEST_F(JobsResource, CollectionAndMissingJob) {
  Init({Kind("FirmwareUpdate")});
  // The kind is registered but has no job file yet. The answer is still 200, and the Members key
  // is left out rather than sent as an empty array.
  http::ResponseWriter empty = Serve("GET", kJobs);
  ASSERT_EQ(empty.Status(), 200) << empty.Body();
  auto doc = json::parse(empty.Body());
  EXPECT_FALSE(doc.contains("Members")) << empty.Body();
  EXPECT_EQ(doc["Self"], "http://127.0.0.1:8443/Storage/Devices/d1/Jobs/");

  http::ResponseWriter missing = Serve("GET", std::string(kJobs) + "Reboot/");
  EXPECT_EQ(missing.Status(), 404);
  EXPECT_EQ(Message(missing), "Jobs is nil or Jobs has no instances.");
  // HEAD on the same missing job answers 200 where GET answers 404, so a HEAD status does not tell
  // whether a job exists.
  EXPECT_EQ(Serve("HEAD", std::string(kJobs) + "Reboot/").Status(), 200);
  EXPECT_EQ(Serve("GET", "/Storage/Devices/d1/Jobs").Status(), 301);

  // The collection carries no DELETE; a job carries no PUT.
  Record("FirmwareUpdate", {{"RC", 0}, {"PercentComplete", 100}});
  // The If-Match header is sent so that the 405 can come from the method alone; on a job, a DELETE
  // without it gets 428.
  http::ResponseWriter del = Serve("DELETE", kJobs, {{"If-Match", "x"}});
  EXPECT_EQ(del.Status(), 405);
  EXPECT_EQ(del.Header().Get("Allow"), "GET,HEAD,OPTIONS");
  EXPECT_EQ(Serve("PUT", std::string(kJobs) + "FirmwareUpdate/").Status(), 405);
}

// The status a member shows, per run record.
TEST_F(JobsResource, MemberStatusFromTheRecord) {
  auto update = Kind("FirmwareUpdate");
  // Maps a record's Action to the state shown. Action 4 in the cases below therefore shows as
  // 65541, the reboot variant.
  update->ActionToSystemState = {{3, cim::SystemStateActivateNeededN}, {4, cim::SystemStateActivateWithRebootNeededN}};
  Init({update, Kind("FormatBlade"), Kind("FactoryReset")});
  // The state, health and percent are those of the answer. A set RC means finished: FormatBlade
  // with RC 2 at 40 percent shows state 8, health 25 and 100 percent, while its file stays at 40.
  // FactoryReset with RC 0 at 60 shows health 5 and 100 percent, and its file is raised to 100
  // too. Without an RC the recorded percent is shown unchanged.
  struct Case {
    std::string id;
    json rec;
    int state, health, percent;
    std::vector<std::string> details;
    int filePercent;  // what the job file holds afterwards
  } cases[] = {
      {"FormatBlade", {{"RC", 2}, {"PercentComplete", 40}, {"Status", "Formatting"}, {"Stderr", " ERROR: E"}},
       8, 25, 100, {"Formatting", " ERROR: E"}, 40},
      {"FactoryReset", {{"RC", 0}, {"PercentComplete", 60}, {"Status", ""}}, 8, 5, 100, {}, 100},
      {"FirmwareUpdate", {{"Action", 4}, {"PercentComplete", 30}}, 65541, 5, 30, {}, 30},
      {"Reboot", {{"Action", 3}, {"PercentComplete", 10}}, 65540, 5, 10, {}, 10},
      {"Shutdown", {{"Action", 7}, {"PercentComplete", 10}}, 16, 5, 10, {}, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    Record(c.id, c.rec);
    http::ResponseWriter w = Serve("GET", std::string(kJobs) + c.id + "/");
    ASSERT_EQ(w.Status(), 200) << w.Body();
    auto m = json::parse(w.Body());
    EXPECT_EQ(m["ID"], c.id);
    EXPECT_EQ(m["Self"], "http://127.0.0.1:8443/Storage/Devices/d1/Jobs/" + c.id + "/");
    EXPECT_EQ(m["PercentComplete"], c.percent);
    EXPECT_EQ(m["Status"]["State"]["ID"], c.state);
    EXPECT_EQ(m["Status"]["Health"][0]["ID"], c.health);
    // A missing Details key counts as an empty list, which is what the cases with an empty or null
    // Status expect.
    EXPECT_EQ(m["Status"].value("Details", std::vector<std::string>{}), c.details);
    // Has to be read after the GET, because an administrator's GET may itself rewrite the file.
    EXPECT_EQ(FileOf(c.id)["PercentComplete"], c.filePercent);
  }
  // A FirmwareUpdate action the map lacks keeps the state and is logged.
  Record("FirmwareUpdate", {{"Action", 9}});
  // The lower-case path still finds FirmwareUpdate, so job IDs in a path match regardless of case.
  auto m = json::parse(Serve("GET", std::string(kJobs) + "firmwareupdate/").Body());
  EXPECT_EQ(m["Status"]["State"]["ID"], 16);
  EXPECT_NE(Log().find("Action 9 not in map"), std::string::npos);

  // The collection lists every job with a file, in registration order, with
  // the member keys in order.
  http::ResponseWriter all = Serve("GET", kJobs);
  auto doc = json::parse(all.Body());
  // Five, though three kinds were passed to Init: Reboot and Shutdown are registered as well, and
  // the loop gave all five a file.
  ASSERT_EQ(doc["Members"].size(), 5u);
  // FormatBlade was recorded first, yet FirmwareUpdate leads, which tells registration order from
  // the order of the runs.
  EXPECT_EQ(doc["Members"][0]["ID"], "FirmwareUpdate");
  const std::string body = all.Body();
  // Key order is checked on the raw text, because the parsed json object sorts its keys and would
  // lose it.
  EXPECT_LT(body.find("\"ID\""), body.find("\"StartTime\""));
  EXPECT_LT(body.find("\"PercentComplete\""), body.find("\"Status\""));
  EXPECT_EQ(body.find("Schema"), std::string::npos);
}

// Walks the checks in the order a DELETE meets them: no tag gives 428, a wrong tag 412, a right
// tag on a running job 409, and a right tag on a finished job 204.
TEST_F(JobsResource, DeleteOnlyFinishedJobsWithTheirTag) {
  Init({Kind("FirmwareUpdate"), Kind("FormatBlade")});
  const std::string one = std::string(kJobs) + "FirmwareUpdate/";
  Record("FirmwareUpdate", {{"PercentComplete", 99}});
  http::ResponseWriter get = Serve("GET", one);
  // The tag is computed from the GET body, so it goes stale whenever the record changes what is
  // shown. That is why it is made afresh after later Record calls.
  const std::string tag = netx::httpx::MakeEtag(get.Body());

  EXPECT_EQ(Serve("DELETE", one).Status(), 428);
  EXPECT_EQ(Serve("DELETE", one, {{"If-Match", "stale"}}).Status(), 412);
  // The matching tag gets past the precondition, so this 409 is about the job's own state.
  http::ResponseWriter running = Serve("DELETE", one, {{"If-Match", tag}});
  EXPECT_EQ(running.Status(), 409);
  EXPECT_EQ(Message(running), "Tried to delete running job, PercentComplete: 99");
  // No return code: running, whatever the percent (here none at all).
  Record("FirmwareUpdate", {{"PercentComplete", nullptr}, {"Status", "x"}});
  http::ResponseWriter noPercent =
      Serve("DELETE", one, {{"If-Match", netx::httpx::MakeEtag(Serve("GET", one).Body())}});
  EXPECT_EQ(noPercent.Status(), 409);
  // A null percent is printed as <nil> in the message.
  EXPECT_EQ(Message(noPercent), "Tried to delete running job, PercentComplete: <nil>");

  Record("FirmwareUpdate", {{"RC", 0}, {"PercentComplete", 100}});
  // A second finished job stays behind, so the collection can show that the delete removed one job
  // and not the whole list.
  Record("FormatBlade", {{"RC", 0}, {"PercentComplete", 100}});
  const std::string doneTag = netx::httpx::MakeEtag(Serve("GET", one).Body());
  EXPECT_EQ(Serve("DELETE", one, {{"If-Match", doneTag}}).Status(), 204);
  // A deleted job answers just like one that has never run.
  EXPECT_EQ(Message(Serve("GET", one)), "Jobs is nil or Jobs has no instances.");
  auto doc = json::parse(Serve("GET", kJobs).Body());
  ASSERT_EQ(doc["Members"].size(), 1u);
  EXPECT_EQ(doc["Members"][0]["ID"], "FormatBlade");
  // Still registered: the next run brings it back.
  EXPECT_TRUE(Devices().FindState("FirmwareUpdate"));
}

TEST_F(JobsResource, StatusHooksRunForEveryJobAndOwnersSelectOnSharedServices) {
  // On this device type the list is filtered by the record's Owner, unlike in the tests that keep
  // the fixture's type.
  global::DeviceType = global::DeviceTIRNN;
  std::vector<std::string> asked;
  auto hooked = [&](const std::string& id) {
    auto st = Kind(id);
    // Logs the ID and returns false, meaning it has no status to report. The handler then has to
    // settle the record by itself.
    st->StatusUpdate = [&asked](const std::string& id) {
      asked.push_back(id);
      return false;
    };
    return st;
  };
  Init({hooked("FactoryReset_d1"), hooked("FactoryReset_d2"), hooked("FormatBlade")});
  // The owner's host differs from the host of the request, yet the job is listed: the match rests
  // on the device path.
  Record("FactoryReset_d1", {{"Owner", "https://h:8443/Compute/Devices/d1/"}, {"RC", 1}, {"PercentComplete", 20},
                             {"Status", std::string(kNotStarted)}});
  Record("FactoryReset_d2", {{"Owner", "https://h:8443/Compute/Devices/d2/"}, {"PercentComplete", nullptr}});
  Record("FormatBlade", {{"PercentComplete", 5}});  // no owner: on no device's list

  http::ResponseWriter w = Serve("GET", "/Compute/Devices/d1/Jobs/");
  ASSERT_EQ(w.Status(), 200) << w.Body();
  auto doc = json::parse(w.Body());
  ASSERT_EQ(doc["Members"].size(), 1u) << w.Body();
  EXPECT_EQ(doc["Members"][0]["ID"], "FactoryReset_d1");
  // All three hooks ran although one job is listed, so hooks are called before or apart from the
  // owner filter.
  EXPECT_EQ(asked, (std::vector<std::string>{"FactoryReset_d1", "FactoryReset_d2", "FormatBlade"}));
  // A hook that says nothing: a finished run is closed, an unfed one marked.
  EXPECT_EQ(FileOf("FactoryReset_d1")["Status"], "Completed.");
  EXPECT_EQ(FileOf("FactoryReset_d1")["PercentComplete"], 100);
  EXPECT_EQ(FileOf("FactoryReset_d2")["Status"], kNotStarted);
  EXPECT_EQ(FileOf("FactoryReset_d2")["PercentComplete"], 0);
  EXPECT_EQ(FileOf("FormatBlade")["Status"], nullptr);

  // The other device ID of the path sees only its own job; a lookalike ID
  // (a prefix of the owner's) sees none.
  auto d2 = json::parse(Serve("GET", "/Compute/Devices/d2/Jobs/").Body());
  ASSERT_EQ(d2["Members"].size(), 1u);
  EXPECT_EQ(d2["Members"][0]["ID"], "FactoryReset_d2");
  EXPECT_FALSE(json::parse(Serve("GET", "/Compute/Devices/d/Jobs/").Body()).contains("Members"));
}

// A reader's read runs no status hook, pings no enclosure and writes no job
// file, through the resource or through a device document's collection: it
// shows the records as the files hold them, in the form an administrator's
// read gives them. The administrator's read then records.
TEST_F(JobsResource, AReadersReadChangesNothing) {
  global::DeviceType = global::DeviceTIRNN;
  int asked = 0;
  auto hooked = Kind("FactoryReset_e1");
  hooked->StatusUpdate = [&asked](const std::string&) {
    ++asked;
    return false;
  };
  Init({hooked, Kind("Reboot_e1")});
  const std::string owner = "https://h/Storage/Devices/e1/?IPAddress=x";
  // Both records are ones an administrator's read would change: the first through its hook, the
  // second through the enclosure ping. A file left untouched is therefore a real result.
  Record("FactoryReset_e1", {{"Owner", owner}, {"RC", 1}, {"PercentComplete", 20}});
  Record("Reboot_e1", {{"Owner", owner}, {"RC", 0}, {"PercentComplete", 60}});
  // An enclosure that does not answer: an administrator's read records the
  // reboot as in progress again.
  testing::PeerProcess gone({testing::PeerScript("echo_server.py")});
  // Starting a peer and stopping it yields a port that was just in use and now has no listener, so
  // a ping to it fails.
  const int port = gone.port();
  gone.Stop();
  const std::string target = "/Storage/Devices/e1/Jobs/?IPAddress=127.0.0.1:" + std::to_string(port) + "/";
  // Taken after the records are written and before the first read, so a difference later can come
  // from the reads alone.
  const auto before = std::make_pair(Stamp("FactoryReset_e1"), Stamp("Reboot_e1"));

  http::ResponseWriter read = Serve("GET", target, {}, "reader");
  ASSERT_EQ(read.Status(), 200) << read.Body();
  http::Request r = http::Request::Make("GET", "/Storage/Devices/e1/");  // nobody signed in
  // Builds the collection directly, the way a device document gets it, without going through
  // JobsHandler.
  ASSERT_EQ(New(r, false)->Members.size(), 2u);
  EXPECT_EQ(std::make_pair(Stamp("FactoryReset_e1"), Stamp("Reboot_e1")), before);
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(Log().find("Job In Progress"), std::string::npos);
  const json shown = json::parse(read.Body())["Members"];
  ASSERT_EQ(shown.size(), 2u);
  // The files hold 20 and 60 percent, but both jobs have an RC and so show 100. RC 1 also gives
  // health 25.
  EXPECT_EQ(shown[0]["PercentComplete"], 100);
  EXPECT_EQ(shown[0]["Status"]["Health"][0]["ID"], 25);
  EXPECT_EQ(shown[1]["PercentComplete"], 100);
  EXPECT_EQ(shown[1]["Status"]["State"]["ID"], 8);

  http::ResponseWriter byAdmin = Serve("GET", target);
  // The administrator sees the same reboot member as the reader, even though this request rewrites
  // the file: the answer is built from the record as it was before the ping's result was stored.
  EXPECT_EQ(json::parse(byAdmin.Body())["Members"][1], shown[1]);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(FileOf("FactoryReset_e1")["Status"], "Completed.");
  EXPECT_EQ(FileOf("Reboot_e1")["Status"], "Job in progress");
}

TEST_F(JobsResource, OptionsDocumentsWithoutInstanceDataForAnonymousCallers) {
  Init({Kind("FirmwareUpdate")});
  Record("FirmwareUpdate", {{"RC", 0}, {"PercentComplete", 100}, {"Owner", "secret-owner"}});
  http::Request r = http::Request::Make("OPTIONS", std::string(kJobs) + "FirmwareUpdate/");
  r.host = "127.0.0.1:8443";
  // This header picks the kind of document an OPTIONS request returns: Schema here, the plain-text
  // Info further down.
  r.header.Set("Documentation", "Schema");
  http::ResponseWriter anon;
  // An empty user name stands for a caller who has not signed in.
  component::base::Call c(anon, r, "");
  JobsHandler(c);
  ASSERT_EQ(anon.Status(), 200);
  EXPECT_NE(anon.Body().find("\"Job instance\""), std::string::npos) << anon.Body();
  EXPECT_NE(anon.Body().find("\"Percent complete.\""), std::string::npos) << anon.Body();
  // The Owner value put in the record serves as a marker: its absence shows that the schema answer
  // describes fields without giving the job's values.
  EXPECT_EQ(anon.Body().find("secret-owner"), std::string::npos);

  http::ResponseWriter info = Serve("OPTIONS", kJobs, {{"Documentation", "Info"}});
  EXPECT_TRUE(info.Body().starts_with("Resource:    Jobs Collection\n")) << info.Body();
  EXPECT_NE(info.Body().find("/Storage/Devices/"), std::string::npos);
  http::ResponseWriter jobInfo = Serve("OPTIONS", std::string(kJobs) + "FirmwareUpdate/", {{"Documentation", "Info"}});
  EXPECT_NE(jobInfo.Body().find("Users should delete jobs after confirming completion of an operation."),
            std::string::npos);
}

// The enclosure ping of a Redfish-proxied device: up (200 or 401) closes the
// reboot job, anything else reopens it at 50 percent; addresses that are
// neither an IP address nor a host name reach nothing.
TEST_F(JobsResource, RedfishRebootJobFollowsTheEnclosurePing) {
  global::DeviceType = global::DeviceTIRNN;
  httpclient::SetCAFile("");
  // Pins are kept under the test's own directory, so certificates met here do not mix with pins
  // from elsewhere.
  httpclient::SetPinDirectory(dir / "pins");
  Init({Kind("Reboot_e1"), Kind("FirmwareActivate_e1")});
  const std::string cert = dir / "p.crt", key = dir / "p.key";
  // Makes a self-signed certificate for the local peer. The key is left unencrypted (-nodes) so
  // the peer can load it without a passphrase.
  auto made = testing::RunProgram({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                   "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", cert, "-days", "1",
                                   "-subj", "/CN=127.0.0.1"});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  const std::string owner = "https://h/Storage/Devices/e1/?IPAddress=x";
  auto get = [&](int port) {
    return Serve("GET", "/Storage/Devices/e1/Jobs/?IPAddress=127.0.0.1:" + std::to_string(port) + "/");
  };
  // A 401 counts as up because an enclosure that refuses the caller has still answered.
  for (int status : {200, 401}) {
    SCOPED_TRACE(status);
    testing::PeerProcess peer({testing::PeerScript("echo_server.py"), "--cert", cert, "--key", key, "--status",
                               std::to_string(status)});
    ASSERT_NE(peer.port(), 0);
    // No RC and 10 percent: an open run, so the RC of 0 found later must come from the ping.
    // Rewriting it per status keeps the second pass from seeing the first one's result.
    Record("Reboot_e1", {{"Owner", owner}, {"PercentComplete", 10}});
    Record("FirmwareActivate_e1", {{"Owner", owner}, {"PercentComplete", 10}});
    // Set beforehand so that the check at the end of the loop can see a successful ping clear it.
    global::Ctx().settings.fwActivateStart.store(true);
    http::ResponseWriter w = get(peer.port());
    ASSERT_EQ(w.Status(), 200) << w.Body();
    auto doc = json::parse(w.Body());
    ASSERT_EQ(doc["Members"].size(), 2u);
    EXPECT_EQ(doc["Members"][0]["PercentComplete"], 10);  // this answer shows the records as read
    EXPECT_NE(doc["Self"].get<std::string>().find("?IPAddress="), std::string::npos);
    for (const char* id : {"Reboot_e1", "FirmwareActivate_e1"}) {
      EXPECT_EQ(FileOf(id)["RC"], 0) << id;
      EXPECT_EQ(FileOf(id)["Status"], "Completed") << id;
    }
    EXPECT_FALSE(global::Ctx().settings.fwActivateStart.load());
  }
  // Nobody answers: the finished reboot job is in progress again, its RC kept.
  testing::PeerProcess gone({testing::PeerScript("echo_server.py")});
  const int port = gone.port();
  gone.Stop();
  // The file still holds RC 0 and "Completed" from the 401 pass, so this ping reopens a finished
  // job.
  ASSERT_EQ(get(port).Status(), 200);
  EXPECT_EQ(FileOf("Reboot_e1")["Status"], "Job in progress");
  EXPECT_EQ(FileOf("Reboot_e1")["PercentComplete"], 50);
  EXPECT_EQ(FileOf("Reboot_e1")["RC"], 0);
  // An address that would reshape the URL is refused without a request.
  Record("Reboot_e1", {{"Owner", owner}, {"RC", 0}, {"PercentComplete", 100}, {"Status", "Completed"}});
  // Each would change the URL it is placed in: text before @ becomes user info, # cuts off the
  // rest as a fragment, a space is not allowed, and the bracket of the IPv6 address is never
  // closed.
  for (const char* bad : {"evil.example@127.0.0.1", "127.0.0.1/x#", "a b", "[::1"}) {
    SCOPED_TRACE(bad);
    http::Request r = http::Request::Make("GET", "/Storage/Devices/e1/Jobs/");
    r.host = "127.0.0.1:8443";
    r.rawQuery = std::string("IPAddress=") + bad;
    r.requestURI = "/Storage/Devices/e1/Jobs/?" + r.rawQuery;
    PingRedfishGetRequest(r, "Reboot_e1");
    // A failed ping would have written "Job in progress", so the unchanged text shows that a
    // refused address is not taken for an enclosure that is down.
    EXPECT_EQ(FileOf("Reboot_e1")["Status"], "Completed");
  }
  EXPECT_NE(Log().find("Error creating http.Request:not an IP address or host name"), std::string::npos);
  // The pin directory is a process-wide setting that the fixture's TearDown does not reset.
  httpclient::SetPinDirectory("");
}

}  // namespace
}  // namespace jobs_test
}  // namespace veltrane::job
