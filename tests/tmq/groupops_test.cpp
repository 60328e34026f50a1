/*
 * Checks how group operations start playbooks, turn the hosts' answers into one job result, and
 * close the job. Canned Ansible states are installed through SetStatusSource, a status pass is run
 * on a cloned job, and the job file is compared, so what counts is what was persisted. The results
 * follow one scheme: return code 0 when the hosts succeeded, 1 when they failed, 2 for a mix, and
 * null while work remains. Paths, job registry and status source are process-wide and are reset
 * after each test; tests that launch background playbooks wait for them first.
 */
#include "global/context.h"
#include "tmq/groupops.h"

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "../global/files_fixture.h"
#include "global/paths.h"
#include "job/launcher.h"
#include "support/faketools.h"
#include "support/jobs.h"
#include "support/paths.h"

namespace veltrane::tmq {
namespace groupops_test {
namespace {

using nlohmann::json;
using tmq_ansible::AsAsyncStatus;
using tmq_ansible::AsyncStatus;

// The last path segment, G1, is what GetGroupIdFromState returns for a job with this owner.
constexpr const char* kOwner = "https://10.0.0.5:443/System/Groups/G1/";

// Supplies cloned jobs, canned host states and a reader for job files. Teardown does not wait for
// background work, so a test that starts some calls WaitIdle before it ends.
class GroupOperations : public testing::ServiceFilesTest {
 protected:
  void SetUp() override {
    ServiceFilesTest::SetUp();
    global::Ctx().paths.systemJobsDir = dir / "jobs";
    global::Ctx().paths.installer = std::string(VELTRANE_SOURCE_DIR) + "/tests/fixtures/ansible/installerFiles";
    job::Systems().Reset();
    // Registers one prototype per operation; Clone looks them up by these IDs.
    for (const char* id : {"IndicatorLED", "PowerMode", "Reset", "GroupOperationFWUpdate"}) {
      auto t = std::make_shared<job::State>();
      t->ID = t->FilePath = id;
      t->Prototype = true;
      t->ErrorNotCompleteAtStart = true;
      templates_.push_back(t);
    }
    testing::InitSystemJobs({}, templates_);
  }
  void TearDown() override {
    // Drops the installed callbacks, which may refer to local variables of the test that has just
    // ended.
    ResetStatusSource();
    job::Systems().Reset();
    ServiceFilesTest::TearDown();
  }
  // A running clone of `tmpl` owned by group G1, as the group actions make it.
  job::StatePtr Clone(const std::string& tmpl, const std::string& n = "1733412345678901234") {
    // The new ID is the template's ID followed by n: IndicatorLED with "1" is found again as
    // IndicatorLED1. The default n therefore serves once per template in a test, and further
    // clones need their own number.
    auto st = job::Systems().Clone(*job::Systems().FindState(tmpl), n);
    job::Systems().AddState(st, true);
    EXPECT_FALSE(job::Systems().InitializeState(*st));
    st->UpdatePersistentState(2, kOwner, std::nullopt, 0, std::nullopt, std::nullopt,
                              job::AnsibleJobIDs{}, std::nullopt);
    return st;
  }
  // Stores the host to Ansible job ID map that the status passes work from. The lock is held over
  // both the change and the write, as WriteLocked expects the state's mutex to be taken already.
  void SetIDs(job::State& st, const std::map<std::string, std::string>& ids) {
    job::AnsibleJobIDs m;
    for (const auto& [h, id] : ids) m[h] = id;
    std::lock_guard lk(st.mu);
    st.SetAnsibleJobIds(m);
    (void)st.WriteLocked();
  }
  // Ansible job states by job ID; a missing ID fails its query.
  void Statuses(std::map<std::string, json> byJob, json facts = json::object(), bool factsFail = false) {
    // The callbacks hold copies of the maps, so they stay valid after this method returns. The
    // update-state callback ignores its arguments and gives the same facts, or the same error, to
    // each query.
    SetStatusSource({.asyncStatus =
                         [byJob](const std::string& jid) -> std::pair<AsyncStatus, Error> {
                           auto it = byJob.find(jid);
                           if (it == byJob.end()) return {AsyncStatus{}, Error("no answer")};
                           return {AsAsyncStatus(it->second), {}};
                         },
                     .simpleUpdateStatus =
                         [facts, factsFail](const std::string&, const std::string&)
                         -> std::pair<std::map<std::string, tmq_ansible::SimpleUpdateStatusRedfishFacts>, Error> {
                           if (factsFail) return {{}, Error("no answer")};
                           std::map<std::string, tmq_ansible::SimpleUpdateStatusRedfishFacts> m;
                           for (const auto& [h, f] : facts.items()) m[h] = tmq_ansible::AsSimpleUpdateStatusRedfishFacts(f);
                           return {m, {}};
                         }});
  }
  // Reads the file and not the state in memory, so a change that was never written does not pass.
  json FileOf(job::State& st) { return json::parse(Read(st.FilePath)); }
  static json Done(const std::string& msg) { return {{"started", 1}, {"finished", 1}, {"msg", msg}}; }
  // A failed job is also a finished one; it differs from Done by the failed flag.
  static json Failed(const std::string& msg) { return {{"started", 1}, {"finished", 1}, {"failed", true}, {"msg", msg}}; }
  static json Running() { return {{"started", 1}, {"finished", 0}}; }

  std::vector<job::StatePtr> templates_;
};

// Joins the recorded calls into one text, so that Count can count a command over the whole list.
std::string Lines(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& l : v) out += l + "\n";
  return out;
}

// Waits for the job's work to end.
void WaitIdle() {
  // Gives up quietly after 30 s (600 times 50 ms); the assertions that follow then show the
  // unfinished job.
  for (int i = 0; i < 600 && testing::JobLauncher().Busy() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

TEST_F(GroupOperations, ActionHooksRunTheirPlaybookOnTheGroupInventory) {
  testing::FakeTools tools;
  // Stands in for the host's own tool, so that DNS cache flushes are recorded and can be counted
  // below.
  tools.Add("systemd-resolve", "");
  // Appends each variables file and a blank line to one file, so the contents of successive runs
  // can be compared in order. The one second of sleep keeps the run open while the status hook is
  // called on the same job.
  tools.Add("ansible-playbook",
            "for a in \"$@\"; do case \"$a\" in @*) cat \"${a#@}\" >> '" + tools.Dir() + "/vars'; echo >> '" +
                tools.Dir() + "/vars';; esac; done\n"
                "sleep 1\n"
                "echo '{\"plays\":[{\"tasks\":[{\"task\":{\"name\":\"Set\"},\"hosts\":{\"Resource:h1\":{\"msg\":\"ok\"}}}]}]}'");
  auto led = Clone("IndicatorLED");
  EXPECT_EQ(GetGroupIdFromState(*led), "G1");
  ASSERT_EQ(GroupOperationLEDIndicator(led->ID, 4), 202);
  // The status hook leaves the job to the playbook run.
  EXPECT_TRUE(GroupOperationRFGenericStatus(led->ID));
  // The playbook is still sleeping, and the hook must not close a job whose run has not reported.
  EXPECT_TRUE(FileOf(*led)["RC"].is_null());
  // Each action is waited for before the next one starts, which fixes the order of the recorded
  // calls and variables.
  WaitIdle();
  auto power = Clone("PowerMode", "1733412345678909999");
  ASSERT_EQ(GroupOperationPowerMode(power->ID, 2), 202);
  WaitIdle();
  auto reset = Clone("Reset", "1733412345678900001");
  ASSERT_EQ(GroupOperationReset(reset->ID), 202);
  WaitIdle();

  const std::string books = global::Ctx().paths.installer;
  const std::string inv = global::GetInventoryFilePathForGroupOperation("G1");
  std::vector<std::string> runs;
  for (const auto& c : tools.Calls())
    if (c.rfind("ansible-playbook", 0) == 0) runs.push_back(c.substr(c.find(" --inventory")));
  EXPECT_EQ(runs, (std::vector<std::string>{
                      " --inventory " + inv + " --connection local " + books + "/ledIndicator.yml",
                      " --inventory " + inv + " --connection local " + books + "/powerMode.yml",
                      " --inventory " + inv + " --connection local " + books + "/reset.yml"}));
  // The number 4 became IndicatorLedOff and 2 became PowerModeNormal. Reset adds no entry, as it
  // passes no variables file. The !unsafe tag keeps Ansible from treating a value as a template.
  EXPECT_EQ(Read(tools.Dir() + "/vars"),
            "{\"command\": !unsafe \"IndicatorLedOff\"}\n\n{\"command\": !unsafe \"PowerModeNormal\"}\n\n");
  // One flush for each of the three actions.
  EXPECT_EQ(Count(Lines(tools.Calls()), "systemd-resolve --flush-caches"), 3u);
  for (auto* st : {led.get(), power.get(), reset.get()}) {
    json f = FileOf(*st);
    EXPECT_EQ(f["RC"], 0) << f.dump();
    EXPECT_EQ(f["Stderr"], "SUCCESS: Resource:h1, Set: ok, StatusCode:0, ErrorCode:0, PercentComplete:100");
  }
}

// The percent is the share of finished hosts: two of four give 50, and a host whose query fails
// counts as unfinished, so one of two gives 50 as well. The return code stays null until the share
// is 100. A failure without the started flag is not taken like the others: paired with a normal
// failure it gives 2, where three normal failures give 1.
TEST_F(GroupOperations, GenericStatusFromTheAnsibleJobs) {
  struct Case {
    std::string name;
    std::map<std::string, json> states;  // host -> Ansible job state (none: the query fails)
    int percent;
    json rc;
  } cases[] = {
      {"finished, failed, two in progress",
       {{"h1", Done("ok")}, {"h2", Failed("bad")}, {"h3", Running()}, {"h4", Running()}}, 50, nullptr},
      {"three failed", {{"h1", Failed("x")}, {"h2", Failed("x")}, {"h3", Failed("x")}}, 100, 1},
      {"three succeeded", {{"h1", Done("x")}, {"h2", Done("x")}, {"h3", Done("x")}}, 100, 0},
      {"two and one", {{"h1", Done("x")}, {"h2", Done("x")}, {"h3", Failed("x")}}, 100, 2},
      {"failed without start", {{"h1", {{"failed", true}, {"finished", 1}}}, {"h2", Failed("x")}}, 100, 2},
      {"a query fails", {{"h1", Done("x")}, {"h2", json()}}, 50, nullptr},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = Clone("IndicatorLED", std::to_string(++n));
    std::map<std::string, std::string> ids;
    std::map<std::string, json> byJob;
    for (const auto& [h, s] : c.states) {
      ids["Resource:" + h] = "j" + h;
      // A null state is left out of the map, which makes the query for that job ID fail.
      if (!s.is_null()) byJob["j" + h] = s;
    }
    SetIDs(*st, ids);
    Statuses(byJob);
    EXPECT_TRUE(GroupOperationRFGenericStatus(st->ID));
    json f = FileOf(*st);
    EXPECT_EQ(f["PercentComplete"], c.percent);
    EXPECT_EQ(f["RC"], c.rc);
  }
  // The clone of the first case, whose h2 failed while h3 and h4 were still running: its failure
  // is reported before the job is closed.
  auto first = job::Systems().FindState("IndicatorLED1");
  EXPECT_NE(FileOf(*first)["Stderr"].get<std::string>().find(
                "FAILED: Resource:h2, bad, StatusCode:3, ErrorCode:0, PercentComplete:100"),
            std::string::npos);
  // A closed job is not written again.
  auto closed = job::Systems().FindState("IndicatorLED2");
  // The added space is a marker that JSON parsing ignores. Rewriting the file would remove it, so
  // finding it afterwards proves that the pass left the closed job alone.
  Write(closed->FilePath, Read(closed->FilePath) + " ");
  EXPECT_TRUE(GroupOperationRFGenericStatus(closed->ID));
  EXPECT_EQ(Read(closed->FilePath).back(), ' ');
  // An ID that is not registered is reported by false, whereas a closed job still gives true.
  EXPECT_FALSE(GroupOperationRFGenericStatus("Missing"));
}

TEST_F(GroupOperations, MergeKeepsTheLatestMessagePerHostAndNeverLowersThePercent) {
  // Messages that name no host, such as "ERROR: broke", are dropped. The later message for h1
  // replaces the earlier one but keeps its place ahead of h2.
  EXPECT_EQ(ConvertMessageListToOnlyIncludeLatestForEachHost(
                {"IN PROGRESS: Initializing.", "IN PROGRESS: h1, a, StatusCode:1, ErrorCode:0, PercentComplete:5",
                 "IN PROGRESS: h2, b, StatusCode:1, ErrorCode:0, PercentComplete:5", "ERROR: broke",
                 "SUCCESS: h1, c, StatusCode:0, ErrorCode:0, PercentComplete:100"}),
            (std::vector<std::string>{"SUCCESS: h1, c, StatusCode:0, ErrorCode:0, PercentComplete:100",
                                      "IN PROGRESS: h2, b, StatusCode:1, ErrorCode:0, PercentComplete:5"}));

  auto st = Clone("GroupOperationFWUpdate");
  st->UpdatePersistentState(2, kOwner, std::nullopt, 40, "IN PROGRESS: Initializing.", std::nullopt,
                            job::AnsibleJobIDs{}, std::nullopt);
  // The job starts at 40. The hosts' 10 and 60 would give less, whether taken as their lowest, 10,
  // or their average, 35, so this pass may change the text but not the percent.
  UpdateGroupOperationState({{"h1", 10}, {"h2", 60}}, *st, {"IN PROGRESS: h1, x, StatusCode:1, ErrorCode:0, PercentComplete:10"},
                            true, true);
  json f = FileOf(*st);
  EXPECT_EQ(f["PercentComplete"], 40);  // a lower pass keeps the job's percent
  EXPECT_EQ(f["Stderr"], "IN PROGRESS: h1, x, StatusCode:1, ErrorCode:0, PercentComplete:10");
  EXPECT_TRUE(f["RC"].is_null());
  // A pass without host percents must neither reset the job to 0 nor close it.
  UpdateGroupOperationState({}, *st, {}, true, true);
  EXPECT_EQ(FileOf(*st)["PercentComplete"], 40);
  // Both hosts at 100 complete the job. One of the two is reported as failed, hence return code 2.
  UpdateGroupOperationState({{"h1", 100}, {"h2", 100}}, *st, {"FAILED: h2, y, StatusCode:3, ErrorCode:0, PercentComplete:100"},
                            false, false);
  f = FileOf(*st);
  EXPECT_EQ(f["PercentComplete"], 100);
  EXPECT_EQ(f["RC"], 2);
  // Closed: a later pass changes nothing.
  UpdateGroupOperationState({{"h1", 100}}, *st, {"SUCCESS: h1, z, StatusCode:0, ErrorCode:0, PercentComplete:100"}, true,
                            false);
  // The success of h1 at 100 percent would be enough to complete a job, but the stored 2 is final.
  EXPECT_EQ(FileOf(*st)["RC"], 2);
}

// While h1 runs and h2 is done, the job shows the percent of h1, not an average with the 100 of
// h2. The percent follows the minutes left: 94 gives 100 - 94 = 6, and 0 gives 99, because 100 is
// kept for a finished job. Missing entries or a failed query for the host fall back to 5.
TEST_F(GroupOperations, RedfishFirmwareStatusPass) {
  // Wraps the entries in the nesting that the Redfish facts of a host have; the "no entries" case
  // below leaves the inner levels out.
  auto facts = [](json entries) {
    return json{{"redfish_facts", {{"simple_update_status", {{"entries", entries}}}}}};
  };
  struct Case {
    std::string name;
    json fact;
    int percent;
    std::string text;
  } cases[] = {
      {"ready", facts({{"StatusCode", 0}}), 5, "FW Update in progress"},
      {"0 minutes left", facts({{"StatusCode", 1}, {"EstimatedRemainingMinutes", 0}}), 99, "FW Update in progress"},
      {"94 minutes left", facts({{"StatusCode", 1}, {"EstimatedRemainingMinutes", 94}}), 6, "FW Update in progress"},
      {"waiting for activation", facts({{"StatusCode", 2}}), 99, "FW Activate or Reboot in progress"},
      {"unknown state", facts({{"StatusCode", 9}}), 99, "FW Update in progress"},
      {"no entries", {{"redfish_facts", json::object()}}, 5, "FW Update in progress"},
      {"query failed for the host", {{"failed", true}}, 5, "FW Update in progress"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = Clone("GroupOperationFWUpdate", std::to_string(++n));
    SetIDs(*st, {{"h1", "j1"}, {"h2", "j2"}});
    // h2 also has facts that say it is updating, but its Ansible job has finished, and that
    // decides: its message is SUCCESS.
    Statuses({{"j1", Running()}, {"j2", Done("updated")}}, {{"h1", c.fact}, {"h2", facts({{"StatusCode", 1}})}});
    EXPECT_TRUE(GroupOperationRFFWUpdateStatus(st->ID));
    json f = FileOf(*st);
    EXPECT_EQ(f["PercentComplete"], c.percent);
    EXPECT_TRUE(f["RC"].is_null());
    EXPECT_EQ(f["Stderr"], "SUCCESS: h2, updated, StatusCode:0, ErrorCode:0, PercentComplete:100|IN PROGRESS: h1, " +
                               c.text + ", StatusCode:1, ErrorCode:0, PercentComplete:" + std::to_string(c.percent));
  }
  // The update-state query fails: the pass cannot complete the job.
  auto st = Clone("GroupOperationFWUpdate", "99");
  SetIDs(*st, {{"h1", "j1"}});
  Statuses({{"j1", Running()}}, json::object(), true);
  EXPECT_TRUE(GroupOperationRFFWUpdateStatus(st->ID));
  EXPECT_EQ(FileOf(*st)["PercentComplete"], 1);
  // Every member finished: closed with the hosts' return code.
  Statuses({{"j1", Done("updated")}});
  // The same job is passed again with the new answers, so this also shows that the failed query
  // before it did not close the job.
  EXPECT_TRUE(GroupOperationRFFWUpdateStatus(st->ID));
  EXPECT_EQ(FileOf(*st)["RC"], 0);
  EXPECT_EQ(FileOf(*st)["PercentComplete"], 100);
}

TEST_F(GroupOperations, RedfishLaunchAndMonitor) {
  testing::FakeTools tools;
  // Answers with an Ansible job ID per host, as a playbook does that starts its tasks
  // asynchronously; the update itself is then followed through those IDs.
  tools.Add("ansible-playbook",
            "for a in \"$@\"; do case \"$a\" in @*) cat \"${a#@}\" >> '" + tools.Dir() + "/vars'; echo >> '" +
                tools.Dir() + "/vars';; esac; done\n"
                "echo '{\"plays\":[{\"tasks\":[{\"hosts\":{\"h1\":{\"ansible_job_id\":\"j1\",\"started\":1},"
                "\"h2\":{\"ansible_job_id\":\"j2\",\"started\":1}}}]}]}'");
  auto [launched, err] = UpdateAndActivate("", "/tmp/GroupOperationG1", "http://img/fw.bin", "user", "");
  ASSERT_FALSE(err);
  (void)UpdateAndActivate("", "/tmp/GroupOperationG1", "http://img/fw.bin", "user", "pw");
  // The first launch writes the image address alone; the second, with both user and password, adds
  // update_creds.
  EXPECT_EQ(Read(tools.Dir() + "/vars"),
            "{\"update_image_uri\": !unsafe \"http://img/fw.bin\"}\n\n"
            "{\"update_creds\": {\"password\": !unsafe \"pw\", \"username\": !unsafe \"user\"}, "
            "\"update_image_uri\": !unsafe \"http://img/fw.bin\"}\n\n");
  ASSERT_EQ(launched.size(), 2u);

  auto st = Clone("GroupOperationFWUpdate");
  std::vector<std::string> list;
  ProcessAsyncAnsibleJobStatus(launched, list, *st);
  // ProcessAsyncAnsibleJobStatus changes the state in memory, so it has to be written before the
  // file is compared.
  ASSERT_FALSE(st->Write());
  EXPECT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], "IN PROGRESS: h1, Job initiated for host, StatusCode:1, ErrorCode:0, PercentComplete:1");
  EXPECT_EQ(FileOf(*st)["AnsibleJobIds"], (json{{"h1", "j1"}, {"h2", "j2"}}));

  // The monitor: a pass ends at the first unfinished host; one failing host
  // gives 2.
  int passes = 0;
  // Replaces the monitor's sleep: it returns at once and counts how often the monitor waited.
  auto wait = [&passes](std::chrono::milliseconds) {
    ++passes;
    return true;
  };
  std::map<std::string, json> states = {{"j1", Running()}, {"j2", Done("ok")}};
  // States and counter are captured by reference, so the answers can change while the monitor
  // runs. From the third wait on, j1 reports a failure, which leaves no host unfinished and ends
  // the monitor with the count at exactly 3.
  SetStatusSource({.asyncStatus = [&states, &passes](const std::string& jid) -> std::pair<AsyncStatus, Error> {
                     if (passes >= 3) states["j1"] = Failed("bad image");
                     return {AsAsyncStatus(states[jid]), {}};
                   },
                   .simpleUpdateStatus = {}});
  MonitorAsyncAnsibleJobTilCompletion(st->ID, kMonitorInterval, wait);
  EXPECT_EQ(passes, 3);
  json f = FileOf(*st);
  EXPECT_EQ(f["RC"], 2);
  EXPECT_EQ(f["PercentComplete"], 100);
  EXPECT_EQ(f["Stderr"], "FAILED: h1, bad image, StatusCode:3, ErrorCode:0, PercentComplete:100|"
                         "SUCCESS: h2, ok, StatusCode:0, ErrorCode:0, PercentComplete:100");

  // Every launch failing: closed with 1, and there is nothing to monitor.
  auto none = Clone("GroupOperationFWUpdate", "2");
  std::vector<std::string> failedList;
  // A failed launch has no job ID to follow. With no host left to wait for, the job is completed
  // right here, with 1 as its return code.
  ProcessAsyncAnsibleJobStatus({{"h1", AsAsyncStatus({{"failed", true}, {"msg", "unreachable"}})}}, failedList, *none);
  ASSERT_FALSE(none->Write());
  // The wait callback is shared with the monitor run above, so its count must start again from 0.
  passes = 0;
  MonitorAsyncAnsibleJobTilCompletion(none->ID, kMonitorInterval, wait);
  // The monitor returned without a single wait.
  EXPECT_EQ(passes, 0);
  f = FileOf(*none);
  EXPECT_EQ(f["RC"], 1);
  EXPECT_EQ(f["PercentComplete"], 100);
  EXPECT_EQ(failedList, (std::vector<std::string>{"FAILED: h1, unreachable, StatusCode:3, ErrorCode:0, PercentComplete:100"}));
}

}  // namespace
}  // namespace groupops_test
}  // namespace veltrane::tmq
