/*
 * Drives the volume Handler for storage-stack volumes and checks both the HTTP answer and the job
 * that carries out the change. Ask builds a two-member collection and a request, calls Handler
 * directly and returns the recorded response. Accepted changes answer 202 and go on in the
 * background, where a FakeStorageStack gives scripted JSON-RPC replies and records what it was
 * sent. JobFiles finds the resulting job file and Finished waits for its RC. The fake must be
 * started before a change is asked for.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "component/base/base.h"
#include "global/context.h"
#include "global/devicetype.h"
#include "global/paths.h"
#include "job/job.h"
#include "libs/netx/httpx/etag.h"
#include "peers/fake_storage_stack.h"
#include "support/jobs.h"
#include "support/tempdir.h"
#include "volume/volume.h"

namespace veltrane::volume {
namespace {

using nlohmann::json;
using testing::FakeStorageStack;
using testing::ReadFile;

// Contains VolumeOperation itself, so one volume change blocks the next while it runs.
const std::vector<std::string> kBlocks = {"Reboot",         "Shutdown",    "FactoryReset", "FirmwareActivate",
                                          "FirmwareUpdate", "FormatBlade", "Sanitize",     "VolumeOperation"};

// Wraps a result in a successful JSON-RPC envelope, as one step of the fake's script.
json Reply(json result) { return {{"reply", {{"jsonrpc", "2.0"}, {"id", 1}, {"result", std::move(result)}}}}; }

// A storage-stack collection built by hand (nothing in the service builds
// one): the members' UUIDs are the stack's.
class StackVolumes : public ::testing::Test {
 protected:
  void SetUp() override {
    savedType_ = global::DeviceType;
    savedDir_ = global::Ctx().paths.support;
    global::DeviceType = global::DeviceSaranthStorageBladeN;
    global::Ctx().paths.support = dir_.path() / "support";
    job::Devices().Reset();
    // The prototype from which the volume jobs are made. It has a file of its own,
    // VolumeOperation.job.json, while each run gets a file whose name continues after that prefix.
    auto kind = std::make_shared<job::State>();
    kind->ID = kind->FilePath = "VolumeOperation";
    kind->BlocksJobs = kBlocks;
    kind->Prototype = true;
    kind->ErrorNotCompleteAtStart = true;
    testing::InitDeviceJobs({}, {kind});
  }
  // The registry is emptied before the old device type and support path return, so no job of this
  // test is left registered for the next one.
  void TearDown() override {
    job::Devices().Reset();
    global::DeviceType = savedType_;
    global::Ctx().paths.support = savedDir_;
  }

  http::ResponseWriter Ask(std::string method, std::string target, std::string body = {}, std::string ifMatch = {}) {
    // A change sends its body, an empty one too.
    const bool sends = method == "PUT" || method == "POST";
    // Moves method away, so whether a body is sent had to be decided before this line.
    auto r = http::Request::Make(std::move(method), std::move(target), std::move(body));
    r.host = "192.0.2.1:8080";
    if (sends) r.header.Set("Content-Length", std::to_string(r.body.Size()));
    // An empty ifMatch sends no header at all, which is how the cases without a tag are made.
    if (!ifMatch.empty()) r.header.Set("If-Match", ifMatch);
    auto vols = std::make_shared<Volumes>();
    std::vector<std::string> ids;
    for (const char* uuid : {"11-aa", "22-bb"}) ids.push_back(uuid);
    vols->Bases = component::base::New(r, "Volumes", ids, {}, {}, false);
    // Selected follows the request path, so a member's position in it says nothing about its UUID;
    // SourceIndex points back into ids. For /Volumes/22-bb/ the index is 1, giving UUID 22-bb and
    // the name "vol1".
    for (auto& b : vols->Bases->Selected) {
      auto v = std::make_shared<Volume>();
      v->Base = b;
      v->UUID = ids[b->SourceIndex];
      v->Name = "vol" + std::to_string(b->SourceIndex);
      vols->Members.push_back(v);
    }
    vols->volumeType = VolumeTypeSPDK;
    http::ResponseWriter w;
    component::base::Call c(w, r, "admin");
    Handler(vols, c);
    return w;
  }

  // Returns full paths of the run files only and leaves out the prototype's file. Directory order
  // is unspecified, so tests check for a single entry before using files[0].
  std::vector<std::string> JobFiles() {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(global::Ctx().paths.support)) {
      std::string name = e.path().filename();
      if (name.starts_with("VolumeOperation") && name != "VolumeOperation.job.json") out.push_back(e.path());
    }
    return out;
  }
  // The job file once its run has ended (bounded wait).
  json Finished(const std::string& path) {
    // Up to 400 rounds of 25 ms, about 10 seconds. A null RC marks a job that is still running.
    for (int i = 0; i < 400; ++i) {
      json j = json::parse(ReadFile(path));
      if (!j["RC"].is_null()) return j;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    // After a timeout the file is returned as it stands, with RC probably still null, so the
    // caller's RC check reports the failure.
    return json::parse(ReadFile(path));
  }

  testing::TempDir dir_;
  global::DeviceTypeN savedType_;
  std::string savedDir_;
};

TEST_F(StackVolumes, CreateRunsAsAJobAnsweredAfterASecond) {
  // The stack takes its time, so the job is still running when the answer
  // leaves and when a second request comes.
  FakeStorageStack stack(json::array({{{"delay_ms", 600},
                                       {"reply", {{"jsonrpc", "2.0"}, {"id", 1},
                                                  {"result", {{"nqn", "nqn.v1"}, {"uuid", "33-cc"}}}}}}}));
  ASSERT_TRUE(stack.Started());
  auto w = Ask("POST", "/Storage/Devices/D1/Volumes/", R"({"Name":"v1","Capacity":1073741824,"PoolID":"1"})");
  ASSERT_EQ(w.Status(), 202) << w.Body();
  // The second is only noted on the response for whoever sends it. Handler itself does not wait,
  // or the 600 ms reply would be in and the job ended before the checks below.
  EXPECT_EQ(w.SendDelay(), std::chrono::milliseconds(1000));
  EXPECT_EQ(w.Body(), "");
  const std::string location(w.Header().Get("Location"));
  EXPECT_TRUE(location.starts_with("http://192.0.2.1:8080/Storage/Devices/D1/Jobs/VolumeOperation")) << location;
  EXPECT_TRUE(location.ends_with("/"));

  auto files = JobFiles();
  ASSERT_EQ(files.size(), 1u);
  // The id runs from "VolumeOperation" to the end of the URL including the "/", so one character
  // is dropped before ".job.json" is added.
  const std::string id = location.substr(location.find("VolumeOperation"), std::string::npos);
  EXPECT_EQ(std::filesystem::path(files[0]).filename().string(), id.substr(0, id.size() - 1) + ".job.json");
  json running = json::parse(ReadFile(files[0]));
  EXPECT_TRUE(running["RC"].is_null());
  // Written at the start, before any error; a later failure is appended to this text.
  EXPECT_EQ(running["Stderr"], "Method: POST, ");
  EXPECT_EQ(running["Owner"], "http://192.0.2.1:8080/Storage/Devices/D1/Volumes/");

  auto again = Ask("POST", "/Storage/Devices/D1/Volumes/", R"({"Name":"v2","Capacity":1073741824,"PoolID":"1"})");
  // Depends on the first job still waiting for its delayed reply. The single request counted at
  // the end confirms that v2 never reached the stack.
  EXPECT_EQ(again.Status(), 409);
  EXPECT_EQ(json::parse(again.Body())["Response"]["Message"],
            "VolumeOperation blocked by another operation in progress..");

  json done = Finished(files[0]);
  EXPECT_EQ(done["RC"], 0);
  EXPECT_EQ(done["PercentComplete"], 100);
  // The owner moves from the collection to the new volume, using the uuid 33-cc from the stack's
  // reply.
  EXPECT_EQ(done["Owner"], "http://192.0.2.1:8080/Storage/Devices/D1/Volumes/33-cc/");
  auto sent = stack.Requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["parsed"]["method"], "tmq_create_volume");
  // PoolID arrives as the string "1" and leaves as the number 1 in set_id.
  EXPECT_EQ(sent[0]["parsed"]["params"], json::parse(R"({"capacity":1073741824,"name":"v1","set_id":1})"));
}

TEST_F(StackVolumes, RefusalsAndBadPoolsEndOrStopTheJob) {
  FakeStorageStack stack(json::array(
      {{{"reply", {{"jsonrpc", "2.0"}, {"id", 1}, {"error", {{"code", 5}, {"message", "set is full"}}}}}}}));
  ASSERT_TRUE(stack.Started());

  // "x" is no number, so the request is refused while still being answered: 400, no job file and
  // nothing sent to the stack.
  auto bad = Ask("POST", "/Storage/Devices/D1/Volumes/", R"({"Name":"v1","Capacity":1073741824,"PoolID":"x"})");
  EXPECT_EQ(bad.Status(), 400);
  EXPECT_EQ(json::parse(bad.Body())["Response"]["Message"],
            "Error converting PoolID to int:parsing \"x\": invalid syntax");
  EXPECT_TRUE(JobFiles().empty());
  EXPECT_TRUE(stack.Requests().empty());

  auto w = Ask("POST", "/Storage/Devices/D1/Volumes/", R"({"Name":"v1","Capacity":1073741824,"PoolID":"2"})");
  // Pool "2" parses, so the client gets 202 even though the stack will refuse; that error can only
  // show up in the job.
  ASSERT_EQ(w.Status(), 202);
  auto files = JobFiles();
  ASSERT_EQ(files.size(), 1u);
  json done = Finished(files[0]);
  EXPECT_EQ(done["RC"], 1);
  std::string err = done["Stderr"];
  // Two spaces after the comma: one ends the "Method: POST, " prefix, the other begins the
  // appended " ERROR:" text.
  EXPECT_TRUE(err.starts_with("Method: POST,  ERROR: VolumeOperation error, status:{\"code\":5,")) << err;
  // No volume was created, so the owner stays the collection.
  EXPECT_EQ(done["Owner"], "http://192.0.2.1:8080/Storage/Devices/D1/Volumes/");
}

TEST_F(StackVolumes, ChangesOfMembersNeedTheirTagAndAKnownVolume) {
  // One scripted reply is enough, since the refused cases must not use it up before the PUT
  // further down.
  FakeStorageStack stack(json::array({Reply("modified")}));
  ASSERT_TRUE(stack.Started());
  struct Case {
    const char* name;
    std::string method, target, body, ifMatch;
    int status;
    std::string message;
  };
  // Methods that do not fit the target give 405, member changes without If-Match give 428, and an
  // empty create body gives 400. An empty message means the text is not checked.
  const Case cases[] = {
      {"put to the collection", "PUT", "/Storage/Devices/D1/Volumes/", "{}", "", 405, ""},
      {"delete the collection", "DELETE", "/Storage/Devices/D1/Volumes/", "", "", 405, ""},
      {"post to a member", "POST", "/Storage/Devices/D1/Volumes/11-aa/", "{}", "", 405, ""},
      {"delete without tag", "DELETE", "/Storage/Devices/D1/Volumes/11-aa/", "", "", 428, ""},
      {"put without tag", "PUT", "/Storage/Devices/D1/Volumes/11-aa/", R"({"Name":"n"})", "", 428, ""},
      {"empty body", "POST", "/Storage/Devices/D1/Volumes/", "", "", 400,
       "Error calling Unmarshal on body for Volume:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = Ask(c.method, c.target, c.body, c.ifMatch);
    EXPECT_EQ(w.Status(), c.status) << w.Body();
    if (!c.message.empty()) { EXPECT_EQ(json::parse(w.Body())["Response"]["Message"], c.message); }
  }
  EXPECT_TRUE(JobFiles().empty());
  EXPECT_TRUE(stack.Requests().empty());

  // A PUT with the member's tag changes the volume of the path, whatever
  // UUID the body names.
  auto get = Ask("GET", "/Storage/Devices/D1/Volumes/22-bb/");
  ASSERT_EQ(get.Status(), 200);
  // The tag comes from a GET of the same member, since a PUT without one ends in 428 as in the
  // table above.
  auto put = Ask("PUT", "/Storage/Devices/D1/Volumes/22-bb/", R"({"UUID":"11-aa","Description":"d"})",
                 std::string(get.Header().Get("ETag")));
  ASSERT_EQ(put.Status(), 202) << put.Body();
  EXPECT_TRUE(put.Header().Get("Location").starts_with("http://192.0.2.1:8080/Storage/Devices/D1/Jobs/"));
  auto files = JobFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(Finished(files[0])["RC"], 0);
  auto sent = stack.Requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["parsed"]["method"], "tmq_modify_volume");
  // The body named 11-aa, yet the uuid sent is the one from the path.
  EXPECT_EQ(sent[0]["parsed"]["params"]["uuid"], "22-bb");

  // The Jobs path is cut before the sub-route in any letter case, as the
  // routers match it.
  std::filesystem::remove(files[0]);
  auto lower = Ask("POST", "/Storage/Devices/D1/volumes/", R"({"Name":"v3","Capacity":1073741824,"PoolID":"1"})");
  ASSERT_EQ(lower.Status(), 202) << lower.Body();
  EXPECT_TRUE(lower.Header().Get("Location").starts_with("http://192.0.2.1:8080/Storage/Devices/D1/Jobs/VolumeOperation"));
  // The earlier job's file was removed above, so the one file counted here belongs to this create.
  ASSERT_EQ(JobFiles().size(), 1u);
  // The outcome does not matter here; waiting keeps the background run from outliving the fake
  // stack and the temporary directory.
  Finished(JobFiles()[0]);
}

}  // namespace
}  // namespace veltrane::volume
