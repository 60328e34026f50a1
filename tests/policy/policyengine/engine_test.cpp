// The policy-engine loop against the fake search engine, a mail server and
// snmptrapd, inside a network namespace of the test's own, with 1 s pauses
// and read settings of 1: every system-query document of a window is read
// (more than one page), a document stamped between two reads is read once,
// a full inventory's sensor sends its trap, a changed policy rebuilds the
// rule file, and a failed read is read again (store away) or skipped (past a
// search limit) with no window reaching back more than three settings.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <fstream>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <sstream>
#include <thread>

#include "../../libs/es/fake_engine.h"
#include "component/base/resource.h"
#include "global/context.h"
#include "global/escredentials.h"
#include "global/paths.h"
#include "global/settings.h"
#include "libs/es/es.h"
#include "libs/logx/log.h"
#include "notification/notification.h"
#include "policy/policyengine/engine.h"
#include "policy/resource.h"
#include "support/namespaces.h"
#include "support/peer.h"
#include "support/snmptrapd.h"
#include "support/tempdir.h"

namespace veltrane::policy::policyengine {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

TEST(DeviceFacts, FromDocuments) {
  // TotalCapacity is 2^64 - 1, the largest unsigned 64-bit value, which a signed field or a double
  // could not hold exactly.
  const Json d = Json::parse(R"({"ID":"d1","Name":"n","Self":"/d1/","Model":"M","Hostname":"h","SerialNumber":"S",
      "TotalCapacity":18446744073709551615,"Status":{"State":{"ID":5,"Name":"In service"},
      "Health":[{"ID":20,"Name":"Degraded"},{"ID":5,"Name":"OK"}]},"PowerState":{"ID":2,"Name":"On"},
      "Sensors":{"Members":[{"ID":"s1","SensorType":{"ID":2,"Name":"Temperature"},"CurrentReading":41}]},
      "Ports":{"Members":[null,{"ID":"p1","CablePresent":true,"Speed":10000}]},
      "Fans":{"Members":[{"ID":"f1","CurrentSpeed":900}]}})");
  DeviceFact f = FillDevice(d);
  // The document has no SystemType, and the fact says so in words instead of leaving the text
  // empty.
  EXPECT_EQ(f.Type, "Not Present");
  EXPECT_EQ(f.ParentType, "Self");
  // The document lists two Health entries, 20 and 5; the fact has room for one ID and holds 20.
  EXPECT_EQ(f.Health_ID, 20);
  EXPECT_EQ(f.State_Name, "In service");
  EXPECT_EQ(f.PowerState_ID, 2);
  EXPECT_EQ(f.TotalCapacity, 18446744073709551615u);
  EXPECT_EQ(f.HostName, "h");
  std::vector<DeviceFact> all;
  // Returning an empty Error reports success to the walk, which goes on to the next part.
  FactsOfFullInventory(d, [&](const DeviceFact& x) {
    all.push_back(x);
    return Error();
  });
  ASSERT_EQ(all.size(), 4u);  // the device, a port, a sensor, a fan (the empty entry passed over)
  // Facts come in a fixed order of port, sensor, fan, whereas the document lists sensors first and
  // fans last.
  EXPECT_EQ(all[1].Type, "Port");
  EXPECT_TRUE(all[1].CablePresent);
  // A port's Speed lands in CurrentSpeed, the same field that holds a fan's speed further down, so
  // a rule on CurrentSpeed has to look at Type as well.
  EXPECT_EQ(all[1].CurrentSpeed, 10000);
  EXPECT_EQ(all[2].Type, "Sensor");
  EXPECT_EQ(all[2].SensorType_Name, "Temperature");
  EXPECT_EQ(all[2].CurrentReading, 41);
  EXPECT_EQ(all[2].ParentType, "Not Present");
  EXPECT_EQ(all[3].CurrentSpeed, 900);
}

TEST(DeviceFacts, ActionsTexts) {
  std::vector<std::tuple<std::string, std::string, std::optional<std::map<std::string, std::string>>>> got;
  // The recorder takes the place of real delivery. It refers to the local vector, so
  // SetNotify(nullptr) has to follow before the test returns.
  SetNotify([&](const std::string& type, const std::string& text, const std::string&, const std::string&,
                const std::optional<std::map<std::string, std::string>>& df) { got.emplace_back(type, text, df); });
  DeviceFact f{.Name = "n", .ID = "i", .ParentType = "Storage", .Type = "Sensor", .Self = "/s/", .Health_ID = 20,
               .Health_Name = "Degraded"};
  SendMail(f, "CheckHealth", "bad", "user");
  SendTrap(f, "Other", "k", "user");
  SetNotify(nullptr);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(std::get<1>(got[0]),
            "Device Name: n\nDevice ID = i\nDevice Type = Sensor\nDevice Self = /s/\nDevice Health Name = "
            "Degraded\nDevice Health ID = 20\n\nNotification received for rule = CheckHealth, Details = bad");
  // A trap hands its facts over in the optional map, where even paramId is text. A rule named
  // neither CheckHealth nor CheckState serves here as the general case.
  const auto& df = *std::get<2>(got[1]);
  EXPECT_EQ(df.at("paramId"), "99");
  EXPECT_EQ(df.at("paramName"), "Notification received for rule = Other, Details = k");
  EXPECT_EQ(df.at("parentType"), "Storage");

  // Text a device supplied stays on its line: control characters escaped.
  got.clear();
  SetNotify([&](const std::string& type, const std::string& text, const std::string&, const std::string&,
                const std::optional<std::map<std::string, std::string>>& df) { got.emplace_back(type, text, df); });
  // The fields carry different control characters: CR and LF in the name, ESC in the ID, a tab in
  // the type and DEL in the health name. Unescaped, the name would add a second "Device State"
  // line to the mail.
  DeviceFact odd{.Name = "n\r\nDevice State = OK", .ID = "i\x1b[2J", .Type = "Fan\t", .Self = "/s/",
                 .Health_Name = "x\x7f"};
  // The mail for a rule named "Other" has Device Health and Device State lines where the
  // CheckHealth mail has the health name and ID. The state was not set, so its line ends after the
  // equals sign.
  SendMail(odd, "Other", "k\n", "user");
  SetNotify(nullptr);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(std::get<1>(got[0]),
            "Device Name: n\\r\\nDevice State = OK\nDevice ID = i\\x1b[2J\nDevice Type = Fan\\t\nDevice Self = /s/"
            "\nDevice Health = x\\x7f\nDevice State = \n\nNotification received for rule = Other, Details = k\\n");

  // In the log too: what the device supplied is quoted, escaped and cut,
  // and can forge no line of its own.
  testing::TempDir logs;
  logx::SetLogging(logs / "log", "debug", 20'000'000);
  // Delivery does nothing here, since this part looks at the log lines that the two actions write
  // themselves.
  SetNotify([](const std::string&, const std::string&, const std::string&, const std::string&,
               const std::optional<std::map<std::string, std::string>>&) {});
  // The 300 added letters make the name long enough to be cut. The checks below want the first
  // "zz" still there and no run of 200, so the cut has to fall between those two.
  odd.Name += std::string(300, 'z');
  odd.Self = "/s/\n2024-01-01 00:00:00 [ERROR] forged";
  odd.PowerState_Name = "On\nforged";
  SendMail(odd, "CheckHealth", "k", "user");
  SendTrap(odd, "CheckHealth", "k", "user");
  SendTrap(odd, "CheckState", "k", "user");
  SetNotify(nullptr);
  // Logging leaves the file before the file is read and before the temporary directory goes out of
  // scope.
  logx::SetLogging("", "info", 20'000'000);
  const std::string log = testing::ReadFile(logs / "log");
  for (const char* action : {"SendMail", "SendTrap"})
    EXPECT_NE(log.find(std::string(action) + R"( action completed for device :  "n\r\nDevice State = OKzz)"),
              std::string::npos)
        << log;
  EXPECT_NE(log.find(R"(PowerState_Name =   "On\nforged")"), std::string::npos) << log;
  EXPECT_EQ(log.find(std::string(200, 'z')), std::string::npos) << log;
  std::istringstream lines(log);
  // Splitting at real newlines finds forged entries: device text with a raw line feed would put
  // "Device", the false time stamp or "forged" at the start of a line.
  for (std::string line; std::getline(lines, line);) {
    EXPECT_FALSE(line.starts_with("Device")) << line;
    EXPECT_FALSE(line.starts_with("2024-01-01 00:00:00 [ERROR] forged")) << line;
    EXPECT_FALSE(line.starts_with("forged")) << line;
  }
}

template <typename F>
void InOwnNetwork(F body) {
  bool made = testing::InOwnNamespaces(CLONE_NEWNET, [&] {
    ASSERT_EQ(testing::Sh("ip link set lo up"), 0);
    body();
  });
  // GTEST_SKIP returns from this helper and not from the test that called it, so a test should
  // have nothing after its call to InOwnNetwork.
  if (!made) GTEST_SKIP() << "cannot make a network namespace";
}

// Points the global paths, settings, clock and checks at values of the test's own and puts them
// back afterwards. Tests add documents to a fake store, send policies through Do(), run the engine
// on a thread and wait for its effects in the log or in the notifications.
class EngineLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    // TearDown restores these by index, so the order of policies, notifications and rules has to
    // be the same in both places; the two frequencies below follow the same rule.
    saved_ = {global::Ctx().paths.policies, global::Ctx().paths.notifications, global::Ctx().paths.rules};
    global::Ctx().paths.policies = dir_ / "policies.json";
    global::Ctx().paths.notifications = dir_ / "notifications.json";
    global::Ctx().paths.rules = dir_ / "rules.grl";
    {
      // The exclusive lock lasts for this block alone, so none of the set-up calls below runs
      // while it is held.
      std::unique_lock lk(global::Ctx().settings.lock);
      savedFreq_ = {global::Ctx().settings.policyESReadInvFrequency,
                    global::Ctx().settings.policyESReadFullInvFrequency};
      global::Ctx().settings.policyESReadInvFrequency = 1;
      global::Ctx().settings.policyESReadFullInvFrequency = 1;
    }
    SetPause(1s);
    // Do() calls the handler as "admin", the one user name this check accepts.
    component::base::SetAdminCheck([](const std::string& u) { return u == "admin"; });
    policy::DoInit();
    DoInit();
    logx::SetLogging(dir_ / "log", "info", 500'000'000);
  }
  void TearDown() override {
    // Logging moves off the file first, because the file lies in the fixture's directory, which
    // goes away after TearDown.
    logx::SetLogging("", "info", 20'000'000);
    global::Elastic.reset();
    global::Ctx().paths.policies = saved_[0];
    global::Ctx().paths.notifications = saved_[1];
    global::Ctx().paths.rules = saved_[2];
    std::unique_lock lk(global::Ctx().settings.lock);
    global::Ctx().settings.policyESReadInvFrequency = savedFreq_[0];
    global::Ctx().settings.policyESReadFullInvFrequency = savedFreq_[1];
    SetPause(60s);
    policy::SetClock(nullptr);
    es::SetLimits({});
    component::base::SetAdminCheck(nullptr);
    policy::SetRuleCheck(nullptr);
  }
  // Calls the policy handler directly, with no server or socket between, and returns the HTTP
  // status. A changing request passes the tag of an earlier GET as ifMatch; etag, when given,
  // receives the tag of this answer.
  int Do(const std::string& method, const std::string& target, const Json& body, const std::string& ifMatch = "",
         std::string* etag = nullptr) {
    // A null body is sent as an empty one; dumping it would send the four letters "null".
    auto r = http::Request::Make(method, target, body.is_null() ? "" : body.dump());
    r.host = "192.0.2.1";
    if (!ifMatch.empty()) r.header.Set("If-Match", ifMatch);
    http::ResponseWriter w;
    component::base::Call c(w, r, "admin");
    policy::Handler(c);
    if (etag) *etag = std::string(w.Header().Get("ETag"));
    return w.Status();
  }
  // The file is read anew on each call, so a wait that polls it sees lines the engine has written
  // meanwhile.
  std::string Log() const { return testing::ReadFile(dir_ / "log"); }
  // Lines of the log holding every one of `parts`.
  std::size_t LogLines(std::initializer_list<std::string_view> parts) const {
    std::istringstream in(Log());
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);)
      n += std::all_of(parts.begin(), parts.end(), [&](std::string_view p) { return line.find(p) != line.npos; });
    return n;
  }
  // The mail sink's output is taken as one line per mail, so counting the lines that are not empty
  // counts the mails.
  std::size_t Mails(const std::string& out) const {
    std::istringstream in(testing::ReadFile(out));
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) n += !line.empty();
    return n;
  }
  template <class P>
  static bool WaitFor(P pred, std::chrono::seconds limit) {
    // Polls ten times a second. The last look after the deadline catches a condition that came
    // true during the final sleep.
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(100ms))
      if (pred()) return true;
    return pred();
  }

  testing::TempDir dir_;
  std::vector<std::string> saved_;
  std::vector<int64_t> savedFreq_;
};

// Builds a document around a single device, with the health ID a rule can match. A default
// argument is evaluated at each call, so a document without an explicit stamp gets the time at
// which it was built.
Json SystemQuery(int i, int health, std::chrono::system_clock::time_point stamp = std::chrono::system_clock::now()) {
  Json device = {{"ID", "dev" + std::to_string(i)},
                 {"Name", "device " + std::to_string(i)},
                 {"Self", "/Storage/Devices/dev" + std::to_string(i) + "/"},
                 {"SystemType", {{"ID", 1}, {"Name", "Chassis"}}},
                 {"Status", {{"State", {{"ID", 5}, {"Name", "In service"}}}, {"Health", {{{"ID", health}, {"Name", "x"}}}}}}};
  return {{"@timestamp", es::TimestampRFC3339Nano(stamp)},
          {"DocumentType", "system-query"},
          {"Members", {{{"Devices", {{"Members", {device}}}}}}}};
}

// Documents whose keys another writer spelled in other letter case read as
// those in the service's own spelling.
TEST_F(EngineLoop, ReadsKeysInAnyLetterCase) {
  // Documents are written to the index by name, while the engine searches through the alias, so
  // the seed has to define both.
  std::ofstream(dir_ / "seed.json")
      << R"({"indices":{"tirn-data":{},"metric-collection":{}},
             "aliases":{"tirn-data-alias":"tirn-data","metric-collection-alias":"metric-collection"}})";
  es::FakeEngine fake({"--data", dir_ / "seed.json"});
  ASSERT_NE(fake.peer.port(), 0);
  global::Elastic = fake.conn;
  // The notifier runs on the engine's thread while the test polls, so the vector is read and
  // written under this lock.
  std::mutex m;
  std::vector<std::string> seen;  // rule and text of each notification
  SetNotify([&](const std::string&, const std::string& text, const std::string& rule, const std::string&,
                const std::optional<std::map<std::string, std::string>>&) {
    std::lock_guard lk(m);
    seen.push_back(rule + ": " + text);
  });
  // The first rule answers to the system-query document and the second to the sensor in the full
  // inventory, so both ways of reading have to cope with the spelling before two notifications
  // arrive.
  const Json rules = {
      {{"Name", "CheckHealth"}, {"Description", "health"}, {"Salience", 10},
       {"Conditions", {{{"Member", "Health_ID"}, {"Operator", "=="}, {"ValueInt", 20}, {"IsEnd", true}}}},
       {"ActionMethods", {{{"Name", "SendMail"}}}}},
      {{"Name", "SensorSeen"}, {"Description", "sensor"}, {"Salience", 5},
       {"Conditions", {{{"Member", "Type"}, {"Operator", "=="}, {"ValueString", "Sensor"}, {"IsEnd", true}}}},
       {"ActionMethods", {{{"Name", "SendMail"}}}}}};
  ASSERT_EQ(Do("POST", "/Compute/Devices/D1/Policies/", {{"Name", "p"}, {"Enabled", true}, {"Rules", rules}}), 201);
  const std::string now = es::TimestampRFC3339Nano(std::chrono::system_clock::now());
  const Json device = {{"id", "dev1"},
                       {"NAME", "lower"},
                       {"self", "/Storage/Devices/dev1/"},
                       {"systemtype", {{"id", 1}, {"name", "Chassis"}}},
                       {"STATUS", {{"state", {{"Id", 5}, {"Name", "In service"}}}, {"health", {{{"ID", 20}, {"name", "x"}}}}}}};
  // The top-level @timestamp and DocumentType keep the service's spelling; the keys beneath them
  // vary, down to the device's own.
  fake.Call("PUT", "/metric-collection/_doc/sq",
            Json{{"@timestamp", now}, {"DocumentType", "system-query"}, {"members", {{{"DEVICES", {{"members", {device}}}}}}}}
                .dump());
  fake.Call("PUT", "/metric-collection/_doc/full",
            Json{{"@timestamp", now},
                 {"DocumentType", "redfish-full"},
                 {"ID", "enc1"},
                 {"systemType", {{"ID", 2}, {"NAME", "Storage"}}},
                 {"SENSORS", {{"members", {{{"id", "s1"}, {"name", "Temp"}}}}}}}
                .dump());
  {
    // The end of this block stops and joins the thread, so the engine is finished before the hook
    // is cleared and the results are read. The same happens when the ASSERT below leaves the test
    // early.
    std::jthread engine([](std::stop_token st) { RunPolicyEngine(st); });
    ASSERT_TRUE(WaitFor([&] { std::lock_guard lk(m); return seen.size() >= 2; }, 30s)) << Log();
  }
  SetNotify(nullptr);
  std::lock_guard lk(m);
  ASSERT_EQ(seen.size(), 2u);
  // Wants all parts in one notification, so the name from one and the ID from another cannot pass
  // together.
  auto has = [&](std::initializer_list<std::string_view> parts) {
    return std::any_of(seen.begin(), seen.end(), [&](const std::string& n) {
      return std::all_of(parts.begin(), parts.end(), [&](std::string_view p) { return n.find(p) != n.npos; });
    });
  };
  EXPECT_TRUE(has({"Device Name: lower\n", "Device ID = dev1\n", "Device Self = /Storage/Devices/dev1/"}))
      << seen[0] << seen[1];
  EXPECT_TRUE(has({"Device Name: Temp\n", "Device ID = s1\n", "Device Type = Sensor\n"})) << seen[0] << seen[1];
}

// How a window recovers from a failed read: a store that could not answer
// leaves the window to the next read, a window past a limit of the search is
// skipped and the next one evaluates, and no window reaches further back than
// three times the setting, however long the store was away.
TEST_F(EngineLoop, FailedReadsAreReadAgainOrSkippedWithinABound) {
  std::ofstream(dir_ / "seed.json")
      << R"({"indices":{"tirn-data":{},"metric-collection":{}},
             "aliases":{"tirn-data-alias":"tirn-data","metric-collection-alias":"metric-collection"}})";
  es::FakeEngine fake({"--data", dir_ / "seed.json"});
  ASSERT_NE(fake.peer.port(), 0);
  global::Elastic = fake.conn;
  // The padded document further down carries 30,000 bytes of filler and goes past this limit,
  // while the plain ones are far smaller.
  es::SetLimits({.maxPagedBytes = 20'000});
  // Moves the policy clock forward while the engine runs. It is atomic because the engine's thread
  // reads it through the clock function.
  std::atomic<int> aheadMinutes{0};
  policy::SetClock([&] { return std::chrono::system_clock::now() + std::chrono::minutes(aheadMinutes.load()); });
  std::mutex m;
  std::vector<std::string> mailed;  // the device ID of each mail
  const Json rules = {{{"Name", "CheckHealth"}, {"Description", "health"}, {"Salience", 10},
                       {"Conditions", {{{"Member", "Health_ID"}, {"Operator", "=="}, {"ValueInt", 20}, {"IsEnd", true}}}},
                       {"ActionMethods", {{{"Name", "SendMail"}}}}}};
  ASSERT_EQ(Do("POST", "/Compute/Devices/D1/Policies/", {{"Name", "p"}, {"Enabled", true}, {"Rules", rules}}), 201);
  SetNotify([&](const std::string&, const std::string& text, const std::string&, const std::string&,
                const std::optional<std::map<std::string, std::string>>&) {
    // "Device ID = " is 12 characters long, so the ID runs from at + 12 to the end of that line;
    // "Device ID = dev1" gives dev1.
    const std::size_t at = text.find("Device ID = ");
    std::lock_guard lk(m);
    mailed.push_back(text.substr(at + 12, text.find('\n', at) - at - 12));
  });
  auto mailedTo = [&](const std::string& id) {
    std::lock_guard lk(m);
    return std::count(mailed.begin(), mailed.end(), id);
  };
  auto put = [&](const std::string& id, const Json& doc) {
    fake.Call("PUT", "/metric-collection/_doc/" + id, doc.dump());
  };
  // With this fault set, opening a point in time on the alias answers 503, so a read fails before
  // any document is fetched. An empty object passed to Fault lifts it again.
  const Json unreachable = {{"method", "POST"}, {"path", "/metric-collection-alias/_pit"}, {"status", 503}};
  const std::initializer_list<std::string_view> failed = {"ES DynamicSearch error"};

  // The store does not answer the first read: its document is read once the
  // store is back.
  fake.Fault(unreachable);
  put("d1", SystemQuery(1, 20));
  // Started after the fault is set, so the first read is sure to meet it. The thread is declared
  // after the data its hooks use and is therefore joined before they are destroyed.
  std::jthread engine([](std::stop_token st) { RunPolicyEngine(st); });
  // The fault is lifted only once a failure has been logged; lifted sooner, the first read might
  // succeed and the retry would go untested.
  ASSERT_TRUE(WaitFor([&] { return LogLines(failed) >= 1; }, 30s)) << Log();
  fake.Fault(Json::object());
  ASSERT_TRUE(WaitFor([&] { return mailedTo("dev1") == 1; }, 30s)) << Log();

  // A window past the byte limit is skipped and said so; the next one
  // evaluates what came after it.
  Json big = SystemQuery(2, 20);
  big["Padding"] = std::string(30'000, 'x');
  put("big", big);
  // The skip has to be logged before the next document goes in, since one added to the same window
  // would be skipped along with the large one.
  ASSERT_TRUE(WaitFor([&] { return LogLines({"ES DynamicSearch error", "past its limit"}) >= 1; }, 30s)) << Log();
  put("d3", SystemQuery(3, 20));
  ASSERT_TRUE(WaitFor([&] { return mailedTo("dev3") == 1; }, 30s)) << Log();
  // Exactly one such line shows that the skipped window was not read again.
  EXPECT_EQ(LogLines({"skipped the system-query documents", "past its limit"}), 1u) << Log();

  // The store is away for ten minutes: the window after it reaches three
  // minutes back, not to where the store went away.
  const std::size_t before = LogLines(failed);
  fake.Fault(unreachable);
  // A new failure shows that the fault has taken hold before the clock jumps.
  ASSERT_TRUE(WaitFor([&] { return LogLines(failed) > before; }, 30s)) << Log();
  const auto away = std::chrono::system_clock::now();
  aheadMinutes = 10;
  // With a setting of 1 the bound is three minutes. The clock now stands about ten minutes past
  // the start of the outage, so the window begins near minute 7: this document at minute 5 falls
  // outside it, and the one stamped nine minutes ahead falls inside.
  put("d4", SystemQuery(4, 20, away + 5min));  // older than the bound
  const std::size_t ahead = LogLines(failed);
  // Waits for a read that failed at the new time, so the engine has met the long gap before the
  // store comes back.
  ASSERT_TRUE(WaitFor([&] { return LogLines(failed) > ahead; }, 30s)) << Log();
  fake.Fault(Json::object());
  put("d5", SystemQuery(5, 20, std::chrono::system_clock::now() + 9min));  // within it
  ASSERT_TRUE(WaitFor([&] { return mailedTo("dev5") == 1; }, 30s)) << Log();
  EXPECT_GE(LogLines({"skipped the system-query documents", "a window spans at most 3 minutes"}), 1u) << Log();
  // Stopped and joined by hand, because the hook and the list are touched below while the thread
  // object is still in scope.
  engine.request_stop();
  engine.join();
  SetNotify(nullptr);
  std::lock_guard lk(m);
  // The full list shows that dev2 and dev4 were left out and that no device was mailed twice, in
  // spite of the failed reads between.
  EXPECT_EQ(mailed, (std::vector<std::string>{"dev1", "dev3", "dev5"})) << Log();
}

TEST_F(EngineLoop, ReadsEveryDocumentOfAWindowOnceAndRebuildsOnAChange) {
  if (system("command -v snmptrapd >/dev/null") != 0) GTEST_SKIP() << "snmptrapd is not installed";
  InOwnNetwork([&] {
    std::ofstream(dir_ / "seed.json")
        << R"({"indices":{"tirn-data":{},"metric-collection":{}},
               "aliases":{"tirn-data-alias":"tirn-data","metric-collection-alias":"metric-collection"}})";
    es::FakeEngine fake({"--data", dir_ / "seed.json"});
    ASSERT_NE(fake.peer.port(), 0);
    global::Elastic = fake.conn;
    const std::string out = dir_ / "mail.jsonl";
    testing::PeerProcess mail({testing::PeerScript("smtp_sink.py"), "--out", out});
    ASSERT_NE(mail.port(), 0);
    // The same port stands as TargetPort in the notification settings below. A fixed number works
    // because the test has a network namespace to itself.
    testing::TrapReceiver traps(dir_, 21163);
    ASSERT_TRUE(traps.ok());
    // Writes the settings file directly, with one mail target and one trap target; the ID under
    // Type goes with the kind of settings that follow.
    std::ofstream(global::Ctx().paths.notifications) << Json{
        {"NotificationMap",
         {{"m",
           {{"ID", "m"},
            {"Type", {{"ID", 1}}},
            {"SMTPSettings",
             {{"Server", "127.0.0.1"}, {"Port", mail.port()}, {"Username", "mailer"}, {"Password", "s3cret-pass"},
              {"From", "a@example.com"}}},
            {"Distributions", {{{"Name", "Admin"}, {"Recipients", {"admin@example.com"}}}}}}},
          {"t",
           {{"ID", "t"},
            {"Type", {{"ID", 2}}},
            {"SNMPSettings",
             {{"TargetIP", "127.0.0.1"}, {"TargetPort", 21163}, {"Version", "Version2c"}, {"Community", "c"}}}}}}}}
                                                                 .dump();
    // Health goes out by mail and the sensor by trap, so the two kinds of document can be counted
    // apart.
    const Json rules = {
        {{"Name", "CheckHealth"}, {"Description", "health"}, {"Salience", 10},
         {"Conditions", {{{"Member", "Health_ID"}, {"Operator", "=="}, {"ValueInt", 20}, {"IsEnd", true}}}},
         {"ActionMethods", {{{"Name", "SendMail"}}}}},
        {{"Name", "SensorSeen"}, {"Description", "sensor"}, {"Salience", 5},
         {"Conditions", {{{"Member", "Type"}, {"Operator", "=="}, {"ValueString", "Sensor"}, {"IsEnd", true}}}},
         {"ActionMethods", {{{"Name", "SendTrap"}}}}}};
    ASSERT_EQ(Do("POST", "/Compute/Devices/D1/Policies/", {{"Name", "p"}, {"Enabled", true}, {"Rules", rules}}), 201);

    // Twelve documents in one window: more than a page.
    for (int i = 0; i < 12; ++i) fake.Call("PUT", "/metric-collection/_doc/sq" + std::to_string(i), SystemQuery(i, 20).dump());
    // The enclosure has no Status, so it adds nothing to the mail count; its one sensor accounts
    // for the single trap.
    Json storage = {{"@timestamp", es::TimestampRFC3339Nano(std::chrono::system_clock::now())},
                    {"DocumentType", "redfish-full"},
                    {"ID", "enc1"},
                    {"Name", "enclosure"},
                    {"SystemType", {{"ID", 2}, {"Name", "Storage"}}},
                    {"Sensors", {{"Members", {{{"ID", "s1"}, {"Name", "Temp"}}}}}}};
    fake.Call("PUT", "/metric-collection/_doc/full1", storage.dump());

    std::jthread engine([](std::stop_token st) { RunPolicyEngine(st); });
    // Twelve devices with health 20 make twelve mails, which a read that stopped after its first
    // page would not reach.
    ASSERT_TRUE(WaitFor([&] { return Mails(out) >= 12; }, 30s)) << Mails(out) << Log();
    const std::string oid = notification::TrapEnterpriseOID() + ".1.2.7";
    std::vector<std::string> t = traps.Traps(1);
    ASSERT_EQ(t.size(), 1u) << traps.Output();
    // The object before the equals sign is snmpTrapOID.0, which names the trap in SNMPv2.
    // Including the tab after the value keeps a longer OID with the same beginning from matching.
    EXPECT_NE(t[0].find(".1.3.6.1.6.3.1.1.4.1.0 = OID: " + oid + "\t"), std::string::npos) << t[0];

    // Stamped between two reads: read by the next one only.
    fake.Call("PUT", "/metric-collection/_doc/late", SystemQuery(99, 20).dump());
    ASSERT_TRUE(WaitFor([&] { return Mails(out) >= 13; }, 10s)) << Log();
    // Taken before the policy changes, for comparison with the rebuilt rule file at the end.
    const std::string before = testing::ReadFile(global::Ctx().paths.rules);
    std::string tag;
    ASSERT_EQ(Do("GET", "/Compute/Devices/D1/Policies/", nullptr), 200);
    const std::string id = policy::Load({}).first->Members.front()->ID.value();
    // Fetches the tag of this one policy, which the PUT below sends as If-Match.
    Do("GET", "/Compute/Devices/D1/Policies/" + id + "/", nullptr, "", &tag);
    Json changed = rules;
    // Only the description changes, so the rebuilt rules match the same documents and the counts
    // at the end stay valid.
    changed[0]["Description"] = "health changed";
    ASSERT_EQ(Do("PUT", "/Compute/Devices/D1/Policies/" + id + "/", {{"Rules", changed}}, tag), 200);
    ASSERT_TRUE(WaitFor([&] { return Log().find("Policies updated, time to restart Policy Daemon") != std::string::npos; },
                        10s));
    // The search starts at the restart message, so a "Prepared Rules" line written before it does
    // not count.
    ASSERT_TRUE(WaitFor([&] { return Log().find("Prepared Rules", Log().find("time to restart")) != std::string::npos; },
                        5s));
    // With a pause of one second this leaves time for further reads, in which a document read
    // again would raise the counts.
    std::this_thread::sleep_for(3s);  // more reads: nothing is read twice
    engine.request_stop();
    engine.join();
    // The twelve documents of the first window and the late one make 13; rebuilding the rules sent
    // none of them again.
    EXPECT_EQ(Mails(out), 13u);
    EXPECT_EQ(traps.Traps(1).size(), 1u);
    const std::string after = testing::ReadFile(global::Ctx().paths.rules);
    EXPECT_NE(after, before);
    // The description is written into the rule file, so its new text shows that the rebuild used
    // the changed policy.
    EXPECT_NE(after.find("health changed"), std::string::npos) << after;
  });
}

}  // namespace
}  // namespace veltrane::policy::policyengine
