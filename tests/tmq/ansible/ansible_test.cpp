/*
 * Checks how playbooks are run, how their JSON output is read and how a job is closed with the
 * outcome. AnsibleRuns points the service's global paths at the test's directory and fixtures and
 * registers one system job, job_. Its tests replace ansible-playbook with a script that records
 * what it was given, or feed result documents directly to the parser. AnsibleStubs runs the real
 * tool instead, steered through environment variables and an inventory file that a closing run
 * deletes. The global paths, the job registry and the environment are shared by the whole process,
 * so both fixtures undo their changes in TearDown.
 */
#include "global/context.h"
#include "tmq/ansible/ansible.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "../../global/files_fixture.h"
#include "global/paths.h"
#include "libs/orchestration/values.h"
#include "support/faketools.h"
#include "support/jobs.h"
#include "support/paths.h"

namespace veltrane::tmq_ansible {
namespace ansible_test {
namespace {

using nlohmann::json;

const std::string kFixtures = std::string(VELTRANE_SOURCE_DIR) + "/tests/fixtures/ansible";

class AnsibleRuns : public testing::ServiceFilesTest {
 protected:
  // The base SetUp runs first. The registry is emptied before InitSystemJobs, so jobs of an
  // earlier test cannot linger. job_ points to the same State object that the registry receives,
  // so what the service does to the registered job is visible here.
  void SetUp() override {
    ServiceFilesTest::SetUp();
    savedInstaller_ = global::Ctx().paths.installer;
    global::Ctx().paths.installer = kFixtures + "/installerFiles";
    global::Ctx().paths.systemJobsDir = dir / "jobs";
    job::Systems().Reset();
    auto led = std::make_shared<job::State>();
    led->ID = led->FilePath = "IndicatorLED1";
    testing::InitSystemJobs({}, {led});
    job_ = led;
    ASSERT_FALSE(job::Systems().InitializeState(*job_));
  }
  void TearDown() override {
    job::Systems().Reset();
    global::Ctx().paths.installer = savedInstaller_;
    ServiceFilesTest::TearDown();
  }
  // Reads what was persisted rather than the state in memory, so the checks cover what a later
  // reader of the job file gets.
  json JobFile() { return json::parse(Read(job_->FilePath)); }

  std::string savedInstaller_;
  job::StatePtr job_;
};

// The fake records its arguments, the callback variable it sees, its
// variables file and that file's mode, and prints `out`.
void FakePlaybook(testing::FakeTools& tools, const std::string& out) {
  // `out` is pasted between single quotes in the shell script, so it must not contain a single
  // quote itself. An argument such as @/x/ansible_vars_1.yml loses its @ to give the path whose
  // content and mode are added to `seen`. This has to happen while the fake runs, because the
  // variables file is deleted afterwards.
  tools.Add("ansible-playbook",
            "echo \"env=${ANSIBLE_STDOUT_CALLBACK:-none}\" >> '" + tools.Dir() + "/seen'\n"
            "for a in \"$@\"; do case \"$a\" in @*) f=\"${a#@}\"; cat \"$f\" >> '" + tools.Dir() + "/seen'; "
            "echo >> '" + tools.Dir() + "/seen'; stat -c 'mode=%a' \"$f\" >> '" + tools.Dir() + "/seen';; esac; done\n"
            "printf '%s' '" + out + "'");
}

TEST_F(AnsibleRuns, CommandLineVariablesFileAndEnvironment) {
  testing::FakeTools tools;
  FakePlaybook(tools, R"({"plays":[]})");
  auto [res, err] = ExecuteAnsiblePlaybookAndReturnMappedJSON("powerMode.yml", "h", "/tmp/GroupOperationG1",
                                                              {{"command", "PowerModeNormal"}});
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(tools.Calls().size(), 1u);
  const std::string call = tools.Calls()[0];
  const std::string prefix = "ansible-playbook --extra-vars @" + global::Ctx().paths.scratch + "/ansible_vars_";
  // rfind with position 0 tests for a prefix. The part of the file name between "ansible_vars_"
  // and ".yml" differs from run to run, so the command line is compared in two pieces around it.
  EXPECT_EQ(call.rfind(prefix, 0), 0u) << call;
  EXPECT_NE(call.find(".yml --inventory /tmp/GroupOperationG1 --limit h --connection local " + kFixtures +
                      "/installerFiles/powerMode.yml"),
            std::string::npos)
      << call;
  // The blank line comes from the fake: the variables file ends in its own newline and the
  // script's echo adds a second. The !unsafe tag makes Ansible treat the string as plain data
  // instead of a template, and mode 600 keeps the file's values from other users.
  EXPECT_EQ(Read(tools.Dir() + "/seen"), "env=json\n{\"command\": !unsafe \"PowerModeNormal\"}\n\nmode=600\n");
  EXPECT_EQ(getenv("ANSIBLE_STDOUT_CALLBACK"), nullptr);  // the child's environment only
  // The variables file is gone after the run.
  for (const auto& e : std::filesystem::directory_iterator(global::Ctx().paths.scratch))
    EXPECT_EQ(e.path().filename().string().find("ansible_vars_"), std::string::npos) << e.path();

  // No variables, inventory or limit: none of their options; the status of
  // the Redfish members takes its connection from the inventory.
  tools.ClearCalls();
  (void)ExecuteAnsiblePlaybookAndReturnMappedJSON("reset.yml", "", "", json::object());
  (void)GetSimpleUpdateStatus("", "/inv");
  EXPECT_EQ(tools.Calls(), (std::vector<std::string>{
                               "ansible-playbook --connection local " + kFixtures + "/installerFiles/reset.yml",
                               "ansible-playbook --inventory /inv " + kFixtures + "/installerFiles/simpleUpdateStatus.yml"}));

  // A playbook that is not installed starts nothing.
  tools.ClearCalls();
  auto [none, missing] = ExecuteAnsiblePlaybookAndReturnMappedJSON("nosuch.yml", "", "", json::object());
  EXPECT_TRUE(missing);
  EXPECT_TRUE(tools.Calls().empty());
}

TEST_F(AnsibleRuns, ResultsDocuments) {
  // nlohmann::json turns a brace list into an object when every element is a pair that starts with
  // a string, and into an array otherwise. One pair of braces more or less therefore changes the
  // shape of the document. Hosts a and b belong to the two tasks of the first play, c to the
  // second play.
  const json twoTasks = {
      {"plays",
       {{{"play", {{"name", "p"}}},
         {"tasks",
          {{{"task", {{"name", "first"}}}, {"hosts", {{"a", {{"msg", "1"}}}}}},
           {{"task", {{"name", "second"}}}, {"hosts", {{"b", {{"msg", "2"}}}}}}}}},
        {{"play", {{"name", "q"}}}, {"tasks", {{{"task", {{"name", "x"}}}, {"hosts", {{"c", json::object()}}}}}}}}},
      {"stats", json::object()}};
  // `hosts` is what HostMap must return. In the first case that is b alone: neither a from the
  // earlier task nor c from the later play. Empty output is no error and gives an empty object,
  // while text that is not JSON gives an error and also an empty object.
  struct Case {
    std::string name, output;
    json hosts;
    bool error;
  } cases[] = {
      {"second task of the first play", twoTasks.dump(2), {{"b", {{"msg", "2"}}}}, false},
      {"no play", R"({"plays":[],"stats":{}})", json::object(), false},
      {"empty", "", json::object(), false},
      {"later values replace members",
       R"({"plays":[{"tasks":[{"hosts":{"a":{}}}]}]} {"plays":[{"tasks":[{"hosts":{"z":{}}}]}]})",
       {{"z", json::object()}}, false},
      {"not JSON", "ERROR! the playbook could not be found", json::object(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [res, err] = MappedParseJSONResultsStream(c.output);
    EXPECT_EQ(static_cast<bool>(err), c.error);
    if (err) { EXPECT_NE(err.Message().find("Error decoding results"), std::string::npos); }
    EXPECT_EQ(res.HostMap(), c.hosts);
  }
  // Relies on the loop above: its cases include documents without hosts, and reading those leaves
  // this message in the log.
  EXPECT_NE(Log().find("MappedAnsiblePlaybookJSONResults does not contain Hosts info"), std::string::npos);

  // The timer line inside a run's output is read as an empty line.
  testing::FakeTools tools;
  FakePlaybook(tools, "Playbook run took 0 days, 0 hours, 0 minutes, 3 seconds");
  auto [res, err] = ExecuteAnsiblePlaybookAndReturnMappedJSON("reset.yml", "", "", json::object());
  EXPECT_FALSE(err);
  EXPECT_TRUE(res.doc.empty());

  // Per-host records: zero values for what is absent or of another kind.
  AsyncStatus none = AsAsyncStatus(json::object());
  EXPECT_FALSE(none.IsStarted() || none.IsFinished() || none.IsFailed() || none.IsInProgress() ||
               none.IsFinishedSuccessfully());
  AsyncStatus running = AsAsyncStatus({{"started", 1}, {"finished", 0}, {"ansible_job_id", "j1"}});
  // Started without finished means in progress. The next record is finished but has `failed` set,
  // so it does not count as finished successfully.
  EXPECT_TRUE(running.IsInProgress());
  AsyncStatus failed = AsAsyncStatus({{"started", 1}, {"finished", 1}, {"failed", true}});
  EXPECT_TRUE(failed.IsFinished() && failed.IsFailed() && !failed.IsFinishedSuccessfully());
  DRALTJobStatus dralt = AsDRALTJobStatus({{"jobExists", true}, {"percentComplete", "50"}, {"operationStatusId", 3}});
  EXPECT_TRUE(dralt.JobExists);
  // The percentage came as the string "50", and a string in a numeric field is read as 0 rather
  // than converted.
  EXPECT_EQ(dralt.PercentComplete, 0);
  EXPECT_EQ(dralt.OperationStatusID, 3);
  // The conversions go by JSON type: the number 7 in a text field gives "", 2.0 gives 2, and 9.7
  // is cut to 9 rather than rounded.
  auto facts = AsSimpleUpdateStatusRedfishFacts(
      {{"redfish_facts",
        {{"simple_update_status",
          {{"entries", {{"description", 7}, {"statuscode", 2.0}, {"ErrorCode", 4}, {"EstimatedRemainingMinutes", 9.7}}}}}}}});
  SimpleUpdateStatus sus = facts.GetSimpleUpdateStatusRedfishFacts();
  EXPECT_EQ(sus.Description, "");
  EXPECT_EQ(sus.StatusCode, 2);
  EXPECT_EQ(sus.ErrorCode, 4);
  EXPECT_EQ(sus.EstimatedRemainingMinutes, 9);
  // With the nested objects missing, the accessor still returns a record of zero values, so
  // callers need no check beforehand.
  EXPECT_EQ(AsSimpleUpdateStatusRedfishFacts({{"redfish_facts", json::object()}}).GetSimpleUpdateStatusRedfishFacts().StatusCode, 0);
}

TEST_F(AnsibleRuns, ClosingMessagesFromTheHosts) {
  // Builds one play in which "Check" reports "looked" for both hosts and "Set" reports whatever
  // the case supplies. A host that is left out of "Set" keeps its "Check" result, which is how the
  // last case arrives at "h1, Check: looked".
  auto doc = [](json hosts2) {
    MappedAnsiblePlaybookJSONResults r;
    r.doc = {{"plays",
              {{{"tasks",
                 {{{"task", {{"name", "Check"}}}, {"hosts", {{"h1", {{"msg", "looked"}}}, {"h2", {{"msg", "looked"}}}}}},
                  {{"task", {{"name", "Set"}}}, {"hosts", hosts2}}}}}}}};
    return r;
  };
  // Host messages are joined with "|". A failed host shows `details` in place of `msg` when it has
  // them, so h2 reads "no LED" and not "x". The text "true" counts as failed just like the
  // boolean. The return code is 0 when both hosts succeed and 2 when one of the two fails.
  struct Case {
    std::string name;
    json hosts;
    std::string stderrText;
    std::optional<int64_t> rc;
  } cases[] = {
      {"later task replaces",
       {{"h1", {{"msg", "on"}}}, {"h2", {{"msg", {{"a", 1}}}}}},
       "SUCCESS: h1, Set: on, StatusCode:0, ErrorCode:0, PercentComplete:100|"
       "SUCCESS: h2, Set: map[a:1], StatusCode:0, ErrorCode:0, PercentComplete:100",
       0},
      {"failed with details",
       {{"h1", {{"msg", "on"}}}, {"h2", {{"msg", "x"}, {"failed", true}, {"details", "no LED"}}}},
       "SUCCESS: h1, Set: on, StatusCode:0, ErrorCode:0, PercentComplete:100|"
       "FAILED: h2, Set: no LED, StatusCode:1, ErrorCode:1, PercentComplete:100",
       2},
      {"failed as text", {{"h2", {{"msg", "x"}, {"failed", "true"}}}},
       "SUCCESS: h1, Check: looked, StatusCode:0, ErrorCode:0, PercentComplete:100|"
       "FAILED: h2, Set: x, StatusCode:1, ErrorCode:1, PercentComplete:100",
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MappedAnsiblePlaybookJSONResults r = doc(c.hosts);
    HostOutcome o = UpdateHostStatusesBasedOnCompletedPlaybook(*job_, &r);
    // The same job serves all the cases, so an exact match also shows that each call replaces the
    // earlier messages instead of appending to them.
    EXPECT_EQ(job_->Snapshot().Stderr, c.stderrText);
    EXPECT_EQ(o.RC(), c.rc);
  }
  // Without a result the messages stay.
  UpdateHostStatusesBasedOnCompletedPlaybook(*job_, nullptr);
  EXPECT_NE(job_->Snapshot().Stderr->find("FAILED: h2"), std::string::npos);
}

// The real ansible-playbook with the stand-in modules.
class AnsibleStubs : public AnsibleRuns {
 protected:
  // Variables set with setenv are inherited by the ansible-playbook child process. If the tool is
  // missing, the skip leaves SetUp early and the test body does not run. GoogleTest still calls
  // TearDown then, and unsetenv on a variable that was not set does no harm.
  void SetUp() override {
    AnsibleRuns::SetUp();
    if (::system("command -v ansible-playbook > /dev/null 2>&1") != 0) GTEST_SKIP() << "ansible-playbook missing";
    setenv("ANSIBLE_CONFIG", (kFixtures + "/ansible.cfg").c_str(), 1);
    setenv("ANSIBLE_LOCAL_TEMP", (dir / "tmp").c_str(), 1);
    setenv("TMQ_STUB_STATE", (dir / "state.json").c_str(), 1);
    setenv("TMQ_STUB_LOG", (dir / "calls.log").c_str(), 1);
    WriteInventory(TwoHosts());
  }
  static json TwoHosts() {
    return {{"Resource:h1", {{"ioms", {"h1"}}, {"username", "u"}, {"password", "s3cret"}}},
            {"Resource:h2", {{"ioms", {"h2"}}, {"username", "u"}, {"password", "s3cret"}}}};
  }
  // The group inventory in the service's form, `hosts` under "redfish"; a
  // closing run removes it.
  void WriteInventory(const json& hosts) {
    const json local = {{"ansible_connection", "local"}};
    // Goes through the service's own UnsafeYAML so that the strings reach Ansible in the form they
    // have in production, and not as YAML written by hand.
    Write(inventory_, orchestration::UnsafeYAML(json{
                          {"all",
                           {{"children",
                             {{"dralt", {{"hosts", json::object()}, {"vars", local}}},
                              {"redfish", {{"hosts", hosts}, {"vars", local}}}}}}}}));
  }
  void TearDown() override {
    for (const char* v : {"ANSIBLE_CONFIG", "ANSIBLE_LOCAL_TEMP", "TMQ_STUB_STATE", "TMQ_STUB_LOG"}) unsetenv(v);
    AnsibleRuns::TearDown();
  }
  // The initializer can use `dir` because base classes are constructed before the members of a
  // derived class.
  std::string inventory_ = dir / "GroupOperationG1";
};

TEST_F(AnsibleStubs, LEDOffOnTwoHosts) {
  SetLEDIndicator("", inventory_, "Off", *job_);
  const std::string calls = Read(dir / "calls.log");
  // Two matches mean one module call for each host of the inventory.
  EXPECT_EQ(Count(calls, "\"command\": \"IndicatorLedOff\""), 2u) << calls;
  EXPECT_EQ(calls.find("s3cret"), std::string::npos);
  json f = JobFile();
  EXPECT_EQ(f["RC"], 0);
  EXPECT_EQ(f["PercentComplete"], 100);
  EXPECT_EQ(f["Stderr"],
            "SUCCESS: Resource:h1, Set indicator LED: IndicatorLedOff done, StatusCode:0, ErrorCode:0, "
            "PercentComplete:100|SUCCESS: Resource:h2, Set indicator LED: IndicatorLedOff done, StatusCode:0, "
            "ErrorCode:0, PercentComplete:100");
  EXPECT_EQ(Log().find("s3cret"), std::string::npos);
}

// One job goes through three runs: one of two hosts failing gives return code 2, both failing
// gives 1, and a playbook that cannot be found also gives 1.
TEST_F(AnsibleStubs, FailingHostsAndMissingPlaybook) {
  Write(dir / "state.json", R"({"fail":{"Resource:h2":"LED refused"}})");
  SetPowerMode("", inventory_, "Low", *job_);
  json one = JobFile();
  EXPECT_EQ(one["RC"], 2);
  EXPECT_NE(one["Stderr"].get<std::string>().find(
                "FAILED: Resource:h2, Set power mode: LED refused, StatusCode:1, ErrorCode:1, PercentComplete:100"),
            std::string::npos)
      << one.dump();
  EXPECT_NE(Read(dir / "calls.log").find("PowerModeLow"), std::string::npos);

  // The job was closed by the run before and its inventory was removed, so both are set up again
  // before the next action.
  ASSERT_FALSE(job::Systems().InitializeState(*job_));
  WriteInventory(TwoHosts());
  Write(dir / "state.json", R"({"fail":{"Resource:h1":"down","Resource:h2":"down"}})");
  Reset("", inventory_, *job_);
  json both = JobFile();
  EXPECT_FALSE(std::filesystem::exists(inventory_));
  EXPECT_EQ(both["RC"], 1);
  EXPECT_EQ(Count(both["Stderr"].get<std::string>(), "FAILED: "), 2u);

  // A missing playbook: failed, the messages kept.
  global::Ctx().paths.installer = dir / "none";
  ASSERT_FALSE(job::Systems().InitializeState(*job_));
  // Puts a message into the job beforehand. The failed start must set the return code and 100
  // percent but leave this text as it is.
  job_->UpdatePersistentState(std::nullopt, std::nullopt, std::nullopt, 0, "earlier", std::nullopt,
                              std::nullopt, std::nullopt);
  SetLEDIndicator("", inventory_, "On", *job_);
  json missing = JobFile();
  EXPECT_EQ(missing["RC"], 1);
  EXPECT_EQ(missing["PercentComplete"], 100);
  EXPECT_EQ(missing["Stderr"], "earlier");
}

// What a peer or a client writes reaches the playbook as data: every value
// the service hands over (inventory variables, extra variables) arrives
// literally and no template in it is evaluated.
TEST_F(AnsibleStubs, HostileValuesArriveLiterallyAndNothingRuns) {
  global::Ctx().paths.installer = kFixtures + "/values";
  // Each template below would create this file if it were evaluated, so its absence shows that no
  // lookup ran.
  const std::string marker = dir / "ran";
  const std::string pipe = "{{ lookup('pipe', 'touch " + marker + "') }}";
  // An empty `arrives` means that the value must come back unchanged, and the loop fills it in
  // from `value`. Only the invalid UTF-8 case differs: its bad byte is expected back as the
  // Unicode replacement character.
  struct Case {
    std::string name, value, arrives;
  } cases[] = {
      {"expression", pipe, pipe},
      {"statement", "{% if lookup('pipe', 'touch " + marker + "') %}x{% endif %}", ""},
      {"comment first", "{# c #}" + pipe, ""},
      {"quotes and breaks", "a\"b\\c'\n" + pipe + "\r\t", ""},
      {"YAML structure", "- " + pipe + ": [x, {y: z}] # c", ""},
      {"YAML line breaks", "\xc2\x85\xe2\x80\xa8" + pipe, ""},
      {"tag in the text", "!unsafe " + pipe, ""},
      {"control characters", std::string("\x01\x7f", 2) + pipe, ""},
      {"invalid UTF-8", "\xff" + pipe, "\xef\xbf\xbd" + pipe},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.arrives.empty()) c.arrives = c.value;
    // The value travels by three routes at once: as an element of an inventory list, as an
    // inventory string and, below, as an extra variable. The inventory is written anew in each
    // round because the value is part of it.
    WriteInventory({{"Resource:h1", {{"ioms", {c.value}}, {"username", c.value}, {"password", "Pw-7Qz"}}}});
    auto [res, err] = ExecuteAnsiblePlaybookAndReturnMappedJSON(
        "echoValues.yml", "", inventory_, {{"value", c.value}, {"update_creds", {{"username", "Us-4Kw"}, {"password", "Xq-9Zr"}}}});
    ASSERT_FALSE(err) << err.Message();
    const json msg = res.HostMap()["Resource:h1"]["msg"];
    EXPECT_EQ(msg["value"], c.arrives) << res.doc.dump();
    EXPECT_EQ(msg["ioms"], json::array({c.arrives})) << res.doc.dump();
    EXPECT_EQ(msg["username"], c.arrives);
    EXPECT_FALSE(std::filesystem::exists(marker));
  }
}

// A playbook that prints what it was handed: the credentials show masked in
// the job, and the group inventory is gone once the run has ended.
TEST_F(AnsibleStubs, CredentialsHandedToARunAreMaskedInTheJob) {
  global::Ctx().paths.installer = kFixtures + "/values";
  // The password holds a quote and a backslash, which take on extra escapes when printed as JSON.
  // Masking has to recognize that form too. The checks look for the prefix "inv-", which reads the
  // same however the rest is escaped.
  WriteInventory({{"Resource:h1", {{"ioms", {"h1"}}, {"username", "u"}, {"password", "inv-\"pw\\"}}}});
  ExecutePlaybookAndUpdateSystemJobStateWhenComplete(
      "echoValues.yml", "", inventory_, {{"update_creds", {{"username", "fw"}, {"password", "fw-pw"}}}}, *job_);
  json f = JobFile();
  EXPECT_EQ(f["RC"], 0) << f.dump();
  const std::string details = f["Stderr"];
  EXPECT_EQ(details.find("inv-"), std::string::npos) << details;
  EXPECT_EQ(details.find("fw-pw"), std::string::npos) << details;
  EXPECT_NE(details.find("password:********"), std::string::npos) << details;
  EXPECT_EQ(Log().find("inv-"), std::string::npos);
  EXPECT_EQ(Log().find("fw-pw"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(inventory_));
}

}  // namespace
}  // namespace ansible_test
}  // namespace veltrane::tmq_ansible
