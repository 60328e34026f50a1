// The groups resource in process: creation, reads, changes and refusals
// with their messages, and the group actions against registered templates
// whose hooks record what they were given.
#include <sys/stat.h>

#include <filesystem>

#include "component/base/resource.h"
#include "global/context.h"
#include "global/devicetype.h"
#include "support/jobs.h"
#include "support/service.h"
#include "system/systemgroup/fixture.h"
#include "system/systemgroup/handler.h"
#include "job/job.h"

namespace veltrane::system::systemgroup {
namespace handler_test {

using testfixture::Json;

// One request as the gate hands it on, signed in as an administrator.
void ServeGroups(http::ResponseWriter& w, http::Request& r) {
  // The user name has to match the check that SetUp installs, which takes only "admin" for an
  // administrator.
  component::base::Call c(w, r, "admin", component::base::NoService(), kRelativeURI);
  GroupsHandler(c);
}

// Sets the process-wide state the handler reads and registers job templates with recording start
// hooks. A test sends requests with Do() and then compares the answer with calls_, params_ and the
// files under dir_.
class GroupsResource : public testfixture::GroupsTest {
 protected:
  void SetUp() override {
    // The base goes first here and last in TearDown, so that what this class changes is undone in
    // the opposite order.
    GroupsTest::SetUp();
    savedType_ = global::DeviceType;
    savedJobs_ = global::Ctx().paths.systemJobsDir;
    savedAnsible_ = global::Ctx().settings.ansibleControlNodeInstalled;
    global::DeviceType = global::DeviceTIRNN;
    global::Ctx().paths.systemJobsDir = dir_ / "jobs";
    global::Ctx().settings.ansibleControlNodeInstalled = true;
    component::base::SetAdminCheck([](const std::string& u) { return u == "admin"; });
    // The job registry is shared by the whole process; jobs left by an earlier test would disturb
    // the counts and the check for a running job.
    job::Systems().Reset();
    auto led = Template("IndicatorLED");
    led->start = [this](const job::Args& a) {
      // Recorded as the job ID, a space and the value, for example an ID followed by " 2"; the
      // tests cut the ID off at the space.
      calls_.push_back(a.jobID + " " + std::to_string(a.value));
      return 202;
    };
    auto reset = Template("Reset");
    reset->start = [this](const job::Args& a) {
      calls_.push_back(a.jobID);
      return 202;
    };
    // Both firmware templates share this hook. Which one was started still shows, because a job's
    // ID begins with the name of its template.
    auto fw = [this](const job::Args& a) {
      calls_.push_back(a.jobID);
      params_ = a.params;
      return 202;
    };
    auto fwRedfish = Template("GroupOperationFWUpdate");
    fwRedfish->start = fw;
    auto fwDralt = Template("GroupOperationDRALTFWUpdate");
    fwDralt->start = fw;
    // PowerMode is registered without a start hook, so there is a template but nothing that
    // carries it out.
    testing::InitSystemJobs({}, {led, reset, fwRedfish, fwDralt, Template("PowerMode")});
  }
  void TearDown() override {
    // The hooks hold a pointer to this fixture, so the registry has to let go of them before the
    // fixture is destroyed.
    job::Systems().Reset();
    component::base::SetAdminCheck(nullptr);
    global::DeviceType = savedType_;
    global::Ctx().paths.systemJobsDir = savedJobs_;
    global::Ctx().settings.ansibleControlNodeInstalled = savedAnsible_;
    GroupsTest::TearDown();
  }
  static job::StatePtr Template(const std::string& id) {
    auto st = std::make_shared<job::State>();
    st->ID = st->FilePath = id;
    // Marks the state as a template that jobs are made from, not a job of its own.
    st->Prototype = true;
    return st;
  }

  struct Answer {
    int status = 0;
    std::string body, location, etag, allow;
    std::string Message() const {
      // Parsing without exceptions turns a body that is not JSON into a discarded value, which is
      // no object and so gives "". An empty result therefore does not tell an empty message from a
      // missing one.
      Json j = Json::parse(body, nullptr, false);
      return j.is_object() && j.contains("Response") ? j["Response"].value("Message", "") : "";
    }
    // A body that is not JSON gives a discarded value here instead of an exception.
    Json Doc() const { return Json::parse(body, nullptr, false); }
  };
  Answer Do(const std::string& method, const std::string& target, const std::string& body = "",
            const std::string& ifMatch = "", const std::string& host = "127.0.0.1:8080") {
    auto r = http::Request::Make(method, target, body);
    // The handler builds the links in its answers from this host, so the expected addresses in the
    // tests repeat it.
    r.host = host;
    // An empty ifMatch sends no header at all, so a test that means to send a tag must first make
    // sure that it has one.
    if (!ifMatch.empty()) r.header.Set("If-Match", ifMatch);
    http::ResponseWriter w;
    ServeGroups(w, r);
    return {w.Status(), w.Body(), std::string(w.Header().Get("Location")), std::string(w.Header().Get("Etag")),
            std::string(w.Header().Get("Allow"))};
  }
  // A group of Redfish members (probed at an address where nothing
  // listens), created; its ID.
  std::string Create(const std::string& name, const Json& members) {
    Answer a = Do("POST", "/System/Groups/", Json{{"Name", name}, {"Resources", members}}.dump());
    // ASSERT macros need a function that returns void, so a failed creation is only recorded, and
    // an error document without an ID gives "".
    EXPECT_EQ(a.status, 201) << a.body;
    return a.Doc().value("ID", "");
  }
  static Json Redfish(const std::string& address) {
    // The member's address is taken from the IPAddress query and not from the host of the URL. The
    // fixed hostname makes the inventory key "Resource:enc.rack".
    return {{"Self", "https://127.0.0.1:8443/Storage/Devices/R/?IPAddress=" + address}, {"Hostname", "enc.rack"}};
  }
  std::string Inventory(const std::string& id) {
    return testing::ReadFile(global::GetInventoryFilePathForGroupOperation(id));
  }

  // One entry for each start hook that ran, in order; an unchanged size shows that a request
  // started nothing.
  std::vector<std::string> calls_;
  // The parameters of the last firmware job only, as each start overwrites them.
  std::map<std::string, std::string> params_;
  global::DeviceTypeN savedType_{};
  std::string savedJobs_;
  bool savedAnsible_ = false;
};

TEST_F(GroupsResource, CreateReadChangeAndDelete) {
  const Json members = Json::array({Redfish("127.0.0.9")});
  Answer made = Do("POST", "/System/Groups/", Json{{"Name", "g"}, {"Resources", members}}.dump());
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string id = made.Doc()["ID"];
  EXPECT_EQ(made.location, "http://127.0.0.1:8080/System/Groups/" + id + "/");
  EXPECT_FALSE(made.Doc().contains("Self"));
  // Nothing has changed the group since its creation, so both times are equal.
  EXPECT_EQ(made.Doc()["CreateDate"], made.Doc()["LastModified"]);
  EXPECT_EQ(made.Doc()["Description"], "");
  EXPECT_EQ(made.Doc()["Resources"][0]["IPAddress"], "127.0.0.9");

  // The same name again is a conflict, even with the same members.
  Answer again = Do("POST", "/System/Groups/", Json{{"Name", "g"}, {"Resources", members}}.dump());
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.Message(), "Group Name 'g' already exists.");

  // Each row breaks one rule, the lengths by just one character: 65 against 64 and 257 against
  // 256. Messages are given as beginnings, since an answer may go on with an echo of the body.
  const struct {
    Json body;
    std::string message;
  } refused[] = {
      {{{"Name", std::string(65, 'n')}, {"Resources", members}}, "Invalid Name length; greater than 64 characters."},
      {{{"Name", "d"}, {"Description", std::string(257, 'd')}, {"Resources", members}},
       "Invalid Group Description length; greater than 256 characters."},
      {{{"Name", "r"}}, "Missing required parameter: 'Resources': "},
      {{{"Name", "r"}, {"Resources", Json::array()}},
       "Missing required parameter: Requires at least one 'Self' entry in the Resources Object: "},
      {{{"Resources", members}}, "Missing required parameter: 'Name': "},
      {{{"Name", "c"}, {"Resources", {{{"Self", "http://127.0.0.1:1/Storage/Devices/E7/"}, {"UserID", "u"},
                                       {"Password", "pw"}}}}},
       "Invalid parameter: Requires only 'Self' entries in the Resources Object: "},
      {{{"Name", "c"}, {"Resources", {{{"Self", "http://u:pw@127.0.0.1:1/Storage/Devices/E7/"}}}}},
       "Invalid parameter: a 'Self' in the Resources Object must not hold credentials"},
  };
  for (const auto& c : refused) {
    Answer a = Do("POST", "/System/Groups/", c.body.dump());
    EXPECT_EQ(a.status, 400) << c.body;
    EXPECT_TRUE(a.Message().starts_with(c.message)) << a.Message();
    // Looks for the password as a quoted JSON value, the form in which an echo of the body would
    // show it.
    EXPECT_EQ(a.Message().find("\"pw\""), std::string::npos) << a.Message();
  }
  // Index 5 is the row with UserID and Password. A row added above it shifts the index, and this
  // check would then send another body.
  EXPECT_NE(Do("POST", "/System/Groups/", refused[5].body.dump()).Message().find("\"Password\":\"*******\""),
            std::string::npos);
  // A body nested past any sense is refused like other bad JSON, its echo
  // included (it used to run the service out of stack).
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  Answer nested = Do("POST", "/System/Groups/", deep);
  EXPECT_EQ(nested.status, 400);
  EXPECT_TRUE(nested.Message().starts_with("Error calling Unmarshal (invalid JSON) on body for Group:"));

  Answer list = Do("GET", "/System/Groups/");
  ASSERT_EQ(list.status, 200);
  // Exactly one member also shows that none of the refused requests above stored a group.
  ASSERT_EQ(list.Doc()["Members"].size(), 1u) << list.body;
  EXPECT_EQ(list.Doc()["Members"][0]["Self"], "http://127.0.0.1:8080/System/Groups/" + id + "/");
  EXPECT_EQ(Do("GET", "/System/Groups").status, 301);
  // This path gets its own refusal, unlike an unknown component below the group, which gets the
  // default route's 404.
  Answer job = Do("GET", "/System/Groups/" + id + "/Jobs/x/");
  EXPECT_EQ(job.status, 400);
  EXPECT_EQ(job.Message(), "Invalid device ID, ID:" + id);
  Answer other = Do("GET", "/System/Groups/" + id + "/Nosuch/");
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(other.Message(), "Groups default route, no valid ID or component found in URI.");
  EXPECT_EQ(Do("GET", "/System/Groups/nosuch/").Message(), "Group ID doesn't exist: nosuch");
  // Without If-Match a deletion is refused with 428, so the group is still there for the steps
  // below.
  EXPECT_EQ(Do("DELETE", "/System/Groups/" + id + "/").status, 428);
  EXPECT_EQ(Do("PUT", "/System/Groups/", "{}", "x").status, 405);
  Answer post = Do("POST", "/System/Groups/" + id + "/", "{}");
  EXPECT_EQ(post.status, 405);
  Answer head = Do("HEAD", "/System/Groups/nosuch/");
  // For an unknown group HEAD still answers 200; only the absent Etag tells that there is no such
  // group.
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.etag.empty());

  // A change with credentials: taken for the probe, never kept.
  Answer one = Do("GET", "/System/Groups/" + id + "/");
  // With an empty tag Do() would leave out If-Match, and the requests below would no longer test
  // what they are meant to.
  ASSERT_FALSE(one.etag.empty());
  Json change = {{"Description", "rack 2"},
                 {"Resources", {{{"Self", "https://127.0.0.1:8443/Storage/Devices/R/?IPAddress=127.0.0.10"},
                                 {"UserID", "u"}, {"Password", "pw"}}}}};
  EXPECT_EQ(Do("PUT", "/System/Groups/" + id + "/", change.dump(), "stale").status, 412);
  Json inURL = {{"Resources", {{{"Self", "https://u:pw@127.0.0.1:8443/Storage/Devices/R/?IPAddress=127.0.0.10"}}}}};
  // The tag is the current one here, so the 400 is due to the credentials in the URL and not to
  // the precondition.
  EXPECT_EQ(Do("PUT", "/System/Groups/" + id + "/", inURL.dump(), one.etag).status, 400);
  // The same tag still fits, which shows that the two refused changes left the group as it was.
  Answer put = Do("PUT", "/System/Groups/" + id + "/", change.dump(), one.etag);
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(put.Doc()["Description"], "rack 2");
  EXPECT_EQ(put.Doc()["Resources"][0]["IPAddress"], "127.0.0.10");
  EXPECT_FALSE(put.Doc()["Resources"][0].contains("UserID"));
  // Reads the stored file itself, because the answer could hide a password that was kept on disk.
  const std::string file = testing::ReadFile(dir_ / "groups.json");
  EXPECT_EQ(file.find("pw"), std::string::npos) << file;
  // An ID in the body names no group.
  one = Do("GET", "/System/Groups/" + id + "/");
  // The ID is the group's own, the same as in the path, and the request is refused all the same.
  Answer withID = Do("PUT", "/System/Groups/" + id + "/", Json{{"ID", id}, {"Name", "x"}}.dump(), one.etag);
  EXPECT_EQ(withID.status, 404);
  EXPECT_EQ(withID.Message(), "No group found.");

  EXPECT_EQ(Do("DELETE", "/System/Groups/" + id + "/", "", one.etag).status, 204);
  // The whole document is compared: an empty collection holds only Self, with no Members array.
  EXPECT_EQ(Do("GET", "/System/Groups/").Doc(), (Json{{"Self", "http://127.0.0.1:8080/System/Groups/"}}));
}

// A group's members are bounded before any of them is looked up or probed;
// members that share an address cost one credential look-up and one probe;
// a client that leaves while its members are probed stores nothing.
TEST_F(GroupsResource, MemberLimitSharedLookupsAndAClientThatLeaves) {
  setenv("VELTRANE_DEFAULT_DEVICE_CREDENTIAL", testfixture::kDefaultCredential, 1);
  setenv("VELTRANE_GROUP_MEMBER_LIMIT", "3", 1);
  // Loads the settings a second time over those of SetUp, now with a limit of three members.
  ASSERT_FALSE(global::LoadDeploymentSettings(dir_.path()));
  unsetenv("VELTRANE_DEFAULT_DEVICE_CREDENTIAL");
  unsetenv("VELTRANE_GROUP_MEMBER_LIMIT");
  Engine();
  auto searches = [&] {
    int n = 0;
    // The expectations below take each count as the searches since the previous call: one member
    // costs some, three members on the same address cost as many again, and the last count is back
    // at 0.
    for (const std::string& r : engine_->Requests()) n += r.find("_search") != std::string::npos;
    return n;
  };
  auto members = [](int n) {
    Json out = Json::array();
    // The paths differ, R0, R1 and so on, but the address is the same, so these are separate
    // members that can share one look-up.
    for (int i = 0; i < n; ++i)
      out.push_back({{"Self", "https://127.0.0.1:8443/Storage/Devices/R" + std::to_string(i) + "/?IPAddress=127.0.0.9"}});
    return out;
  };

  // Four members are one over the limit of three. No search and no groups file afterwards show
  // that the refusal comes before any work.
  Answer over = Do("POST", "/System/Groups/", Json{{"Name", "big"}, {"Resources", members(4)}}.dump());
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.Message(), "Invalid parameter: a group holds at most 3 entries in the Resources Object; 4 given.");
  EXPECT_EQ(searches(), 0);
  EXPECT_FALSE(std::filesystem::exists(global::Ctx().paths.systemGroups));

  Create("one", members(1));
  const int one = searches();
  EXPECT_GE(one, 1);
  const std::string three = Create("three", members(3));
  EXPECT_EQ(searches(), one);
  const std::string tag = Do("GET", "/System/Groups/" + three + "/").etag;
  // The tag is valid, so the 400 comes from the limit, which holds for changes as well as for
  // creation.
  Answer put = Do("PUT", "/System/Groups/" + three + "/", Json{{"Resources", members(4)}}.dump(), tag);
  EXPECT_EQ(put.status, 400) << put.body;

  const std::string stored = testing::ReadFile(global::Ctx().paths.systemGroups);
  // Built by hand, because Do() offers no way to say that the client has gone.
  auto r = http::Request::Make("POST", "/System/Groups/", Json{{"Name", "left"}, {"Resources", members(2)}}.dump());
  r.host = "127.0.0.1:8080";
  r.SetClientGone([] { return true; });
  http::ResponseWriter w;
  ServeGroups(w, r);
  EXPECT_EQ(w.Status(), 503) << w.Body();
  // Covers everything since the last count, so the refused PUT above made no search either.
  EXPECT_EQ(searches(), 0);
  EXPECT_EQ(testing::ReadFile(global::Ctx().paths.systemGroups), stored);
}

TEST_F(GroupsResource, OperationsStartJobsOneAtATimePerGroup) {
  const std::string id = Create("g", Json::array({Redfish("127.0.0.9")}));
  const std::string led = "/System/Groups/" + id + "/IndicatorLED/";
  const struct {
    std::string body;
    int status;
    std::string message;
  } bad[] = {
      {R"({"ID":3})", 400, "Invalid LED ActivationState: 3"},
      {"{}", 400, "Invalid LED ActivationState: 0"},
      {R"({"ID":"2"})", 500, ""},
      {"", 500, ""},
  };
  // The templates are counted too, so the size is compared with this start value and not with
  // zero.
  const std::size_t registered = job::Systems().States().size();
  for (const auto& c : bad) {
    // An empty body is still a body: it is read, and does not decode.
    auto r = http::Request::Make("POST", led, c.body);
    r.host = "127.0.0.1:8080";
    // Do() sets no such header. With a length of 0 the empty body is read and gives 500, while the
    // request without the header further down gives 400.
    r.header.Set("Content-Length", std::to_string(c.body.size()));
    http::ResponseWriter w;
    ServeGroups(w, r);
    Answer a{w.Status(), w.Body()};
    EXPECT_EQ(a.status, c.status) << c.body;
    if (!c.message.empty()) {
      EXPECT_EQ(a.Message(), c.message);
    }
  }
  // No body at all: 400 without a message.
  Answer none = Do("POST", led);
  EXPECT_EQ(none.status, 400);
  // Compared in the document itself, since Message() would also give "" if the field were missing.
  EXPECT_EQ(none.Doc()["Response"]["Message"], "");
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(job::Systems().States().size(), registered);  // no job was made

  Answer started = Do("POST", led, R"({"ID":2})");
  ASSERT_EQ(started.status, 202) << started.body;
  ASSERT_EQ(calls_.size(), 1u);
  // The hook recorded the job ID and the value, as in "<jobID> 2"; the part before the space is
  // the ID.
  const std::string jobID = calls_[0].substr(0, calls_[0].find(' '));
  EXPECT_TRUE(jobID.starts_with("IndicatorLED"));
  EXPECT_EQ(calls_[0], jobID + " 2");
  EXPECT_EQ(started.location, "http://127.0.0.1:8080/System/Jobs/" + jobID + "/");
  const std::string jobFile = testing::ReadFile(dir_ / ("jobs/" + jobID + ".systemjob.json"));
  // The job is tied to its group by this address, which is built from the host of the request that
  // started it.
  EXPECT_EQ(Json::parse(jobFile)["Owner"], "http://127.0.0.1:8080/System/Groups/" + id + "/");
  EXPECT_EQ(Json::parse(jobFile)["Status"], "OPERATION: System Group LED Indicator");
  ASSERT_NE(Inventory(id).find("Resource:enc.rack"), std::string::npos) << Inventory(id);

  // While it runs, the group takes no other operation, through any address.
  std::ofstream(global::GetInventoryFilePathForGroupOperation(id), std::ios::trunc) << "marker";
  Answer second = Do("POST", led, R"({"ID":4})", "", "127.0.0.2:8080");
  // The first job still counts as running, because its hook only answered 202 and nothing has
  // ended it.
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.Message(), "Job already in process for this systemgroup.");
  Answer reboot = Do("POST", "/System/Groups/" + id + "/Reboot/", "", "", "localhost");
  // The wording differs by operation: "in process" for the LED and "in progress" for the reboot.
  // Both texts are checked as they are.
  EXPECT_EQ(reboot.Message(), "Job already in progress for this systemgroup.");
  EXPECT_EQ(Inventory(id), "marker");
  EXPECT_EQ(calls_.size(), 1u);

  // Another group is free; an operation nothing carries out starts nothing.
  const std::string other = Create("h", Json::array({Redfish("127.0.0.11")}));
  EXPECT_EQ(Do("POST", "/System/Groups/" + other + "/Reboot/").status, 202);
  // The answer is 501 and not 409, although a reboot of the same group was started just before.
  EXPECT_EQ(Do("POST", "/System/Groups/" + other + "/PowerState/", R"({"ID":2})").status, 501);
  EXPECT_EQ(Do("POST", "/System/Groups/" + other + "/Reboot/", "", "", "a b").status, 400);

  global::Ctx().settings.ansibleControlNodeInstalled = false;
  // The group does not exist, yet the answer is 503: the check for Ansible comes before the group
  // is looked up.
  Answer off = Do("POST", "/System/Groups/nosuch/Reboot/");
  EXPECT_EQ(off.status, 503);
  EXPECT_EQ(off.Message(),
            "The Ansible Orchestration Control Node is not installed or not on the path.  Unexpected behavior, "
            "including app crashes, may result.");
  // Switched on again, so that the same request now gets as far as the missing group.
  global::Ctx().settings.ansibleControlNodeInstalled = true;
  EXPECT_EQ(Do("POST", "/System/Groups/nosuch/Reboot/").Message(), "No group found.");
}

TEST_F(GroupsResource, FirmwareUpdateChoosesItsRoadAndChecksItsBody) {
  // Nothing listens on this port, so the member cannot be reached; it still counts as DRALT and
  // makes the group mixed.
  const int closed = testing::FreePort();
  const std::string mixed =
      Create("m", Json::array({Redfish("127.0.0.9"), Json{{"Self", "http://127.0.0.1:" + std::to_string(closed) + "/Storage/Devices/E1/"}}}));
  Answer a = Do("POST", "/System/Groups/" + mixed + "/OperatingSystem/", R"({"FirmwareFile":"f"})");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.Message(), "Firmware update not allowed when some members are Redfish and some are DRALT.");

  const std::string id = Create("r", Json::array({Redfish("127.0.0.9")}));
  const std::string path = "/System/Groups/" + id + "/OperatingSystem/";
  // A null FirmwareFile is refused like a missing one, and the echo of the body in the message has
  // its password masked.
  Answer missing = Do("POST", path, R"({"FirmwareFile":null,"FirmwareFilePassword":"secret"})");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.Message(),
            R"(Invalid Parameter (Key), should be 'FirmwareFile': {"FirmwareFile":null,"FirmwareFilePassword":"*******"})");
  EXPECT_EQ(Do("GET", path).status, 405);
  // Values the firmware playbook is handed: no template markup, and no
  // credentials inside the location.
  for (const std::string body :
       {R"({"FirmwareFile":"https://h/{{ lookup('pipe','id') }}"})",
        R"({"FirmwareFile":"https://h/f","FirmwareFileUsername":"{% x %}","FirmwareFilePassword":""})",
        R"({"FirmwareFile":"https://h/f","FirmwareFileUsername":"u","FirmwareFilePassword":"a{#b"})",
        R"({"FirmwareFile":"https://u:pw@h/f"})"}) {
    Answer refused = Do("POST", path, body);
    EXPECT_EQ(refused.status, 400) << body;
    // The text stops before a closing quote, so it fits FirmwareFile as well as
    // FirmwareFileUsername and FirmwareFilePassword.
    EXPECT_TRUE(refused.Message().starts_with("Invalid Parameter (Value), 'FirmwareFile")) << refused.Message();
  }

  // A secret in the image's query goes to the playbook; the job's status,
  // which every reader sees, shows the URL without it.
  Answer ok = Do("POST", path,
                 R"({"FirmwareFile":"https://192.0.2.30/fw.bin?pw=s3cret","FirmwareFileUsername":"u","FirmwareFilePassword":""})");
  ASSERT_EQ(ok.status, 202) << ok.body;
  // A group of Redfish members only takes this template and not the DRALT one.
  EXPECT_TRUE(calls_.back().starts_with("GroupOperationFWUpdate"));
  // The whole map is compared, so an extra parameter fails too. The empty password is handed on as
  // an empty value and not dropped.
  EXPECT_EQ(params_, (std::map<std::string, std::string>{{"updateImageUri", "https://192.0.2.30/fw.bin?pw=s3cret"},
                                                         {"updateImageUsername", "u"},
                                                         {"updateImagePassword", ""},
                                                         {"systemType", "redfish"}}));
  // The firmware hook records no value after the ID; find() then gives npos and substr() keeps the
  // whole text.
  const std::string jobID = calls_.back().substr(0, calls_.back().find(' '));
  const std::string jobFile = testing::ReadFile(dir_ / ("jobs/" + jobID + ".systemjob.json"));
  // The name of the query parameter stays and only its value is cut: "?pw=s3cret" becomes "?pw=".
  EXPECT_EQ(Json::parse(jobFile)["Status"], "OPERATION: System Group Device OS Update: https://192.0.2.30/fw.bin?pw=");
}

}  // namespace handler_test
}  // namespace veltrane::system::systemgroup
