#include "libs/logx/exec.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <thread>

#include "libs/logx/log.h"
#include "libs/logx/parallel.h"
#include "platform/sync/sharedread.h"
#include "support/faketools.h"
#include "support/namespaces.h"
#include "support/tempdir.h"

namespace veltrane::logx {
namespace exec_test {
namespace {

using namespace std::chrono_literals;
using veltrane::testing::ReadFile;
using veltrane::testing::TempDir;

// Sends the log at debug level to a file of its own for one test.
class DebugLog {
 public:
  DebugLog() : path_(dir_ / "debug.log") { SetLogging(path_, "debug", 1LL << 40); }
  ~DebugLog() { SetLogging("", "info", 20'000'000); }
  std::string Text() const { return ReadFile(path_); }
  // The command line of every "LoggedExec executed:" line, in order.
  std::vector<std::string> Executed() const {
    std::vector<std::string> cmds;
    std::string text = Text();
    constexpr std::string_view kTag = "LoggedExec executed:";
    for (size_t at = text.find(kTag); at != std::string::npos; at = text.find(kTag, at + 1)) {
      size_t from = at + kTag.size();
      cmds.push_back(text.substr(from, text.find("\n\tstdout:", from) - from));
    }
    return cmds;
  }

 private:
  TempDir dir_;
  std::string path_;
};

TEST(LoggedExec, OutputAndFailureTable) {
  ExecSource local;
  struct Case {
    std::string line;
    std::string out;
    CmdError err;
  } cases[] = {
      {"printf 'a\\r\\nb\\r\\n\\r\\n'", "a\r\nb", {}},
      {"echo out; exit 3", "out", {"exit status 3", 3}},
      {"echo before; kill -KILL $$", "before", {"signal: killed", -1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto [out, err] = local.LoggedShell(c.line);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(err.Stderr, c.err.Stderr);
    EXPECT_EQ(err.ReturnCode, c.err.ReturnCode);
  }
  auto [out, err] = local.LoggedExec({"no-such-program-here", "x"});
  EXPECT_EQ(out, "");
  EXPECT_EQ(err.ReturnCode, -1);
  EXPECT_NE(err.Stderr.find("no-such-program-here"), std::string::npos);

  // A host without a user is no remote run.
  ExecSource hostOnly{.HostName = "192.0.2.1"};
  EXPECT_EQ(hostOnly.LoggedShell("echo local").Output, "local");
}

TEST(LoggedExec, RawKeepsEveryByteAndInputIsPerCall) {
  ExecSource local;
  auto [page, e1] = local.LoggedExec({"printf", "\\001\\000\\r\\n"}, {.raw = true});
  EXPECT_EQ(page, std::string("\x01\x00\r\n", 4));
  EXPECT_FALSE(e1.Failed());
  auto [text, e2] = local.LoggedExec({"printf", "\\001\\000\\r\\n"});
  EXPECT_EQ(text, std::string("\x01\x00", 2));

  auto [echoed, e3] = local.LoggedExec({"cat"}, {.stdinData = "fed\n", .hasStdin = true});
  EXPECT_EQ(echoed, "fed");
  auto [none, e4] = local.LoggedExec({"cat"});
  EXPECT_EQ(none, "");
}

TEST(LoggedExec, ParallelCallsKeepTheirOwnInputAndOutput) {
  ExecSource shared;
  std::vector<std::string> inputs, outputs(8);
  for (int i = 0; i < 8; ++i) inputs.push_back(std::string(100000 + i, static_cast<char>('a' + i)));
  std::vector<std::thread> runs;
  for (int i = 0; i < 8; ++i)
    runs.emplace_back([&, i] {
      outputs[i] = shared.LoggedExec({"cat"}, {.stdinData = inputs[i], .hasStdin = true}).Output;
    });
  for (auto& t : runs) t.join();
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(outputs[i] == inputs[i]) << i;
}

TEST(LoggedExec, TimeLimitKillsCommandAndChildren) {
  ExecSource local;
  // Generous enough for a loaded machine to start the shell and print.
  auto [out, err] = local.LoggedShell("sleep 30 & echo started; wait", {.timeLimit = 3s});
  EXPECT_EQ(out, "started");
  EXPECT_EQ(err.ReturnCode, -1);
  EXPECT_NE(err.Stderr.find("signal: killed"), std::string::npos) << err.Stderr;
  EXPECT_NE(err.Stderr.find("time limit"), std::string::npos) << err.Stderr;

  SetTimeoutMultiplier(2.5);
  EXPECT_EQ(DefaultCommandTimeLimit(), 300s);
  SetTimeoutMultiplier(1.0);
  EXPECT_EQ(DefaultCommandTimeLimit(), 120s);
}

TEST(LoggedExec, SudoIsDroppedOnlyForRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs to run as root";
  DebugLog log;
  ExecSource asProcess;  // no user: the process's own, root here
  ExecSource rootUser{.UserName = "root"};
  struct Case {
    const ExecSource* runner;
    std::vector<std::string> args;
    std::string runs;
    std::string out;
  } cases[] = {
      {&asProcess, {"sudo", "echo", "hi"}, "echo hi", "hi"},
      {&asProcess, {"bash", "-c", "sudo echo a; sudo  echo b"}, "bash -c echo a; echo b", "a\nb"},
      {&rootUser, {"nice", "sudo", "echo", "x"}, "echo x", "x"},
      // "sudo" inside another word is not the command
      {&asProcess, {"echo", "pseudo"}, "echo pseudo", "pseudo"},
  };
  for (const auto& c : cases) {
    auto [out, err] = c.runner->LoggedExec(c.args);
    EXPECT_EQ(out, c.out) << c.runs;
    EXPECT_FALSE(err.Failed()) << err.Stderr;
  }
  auto [out, err] = asProcess.LoggedShell("sudo ls /; sudo true");
  EXPECT_FALSE(err.Failed()) << err.Stderr;
  EXPECT_NE(out.find("proc"), std::string::npos);

  // A named user other than root keeps sudo (the command line shows it
  // even when sudo itself is not installed here).
  ExecSource other{.UserName = "nobody"};
  other.LoggedExec({"sudo", "-n", "true"});

  auto runs = log.Executed();
  ASSERT_EQ(runs.size(), 6u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(runs[i], cases[i].runs);
  EXPECT_EQ(runs[4], "bash -c ls /; true");
  EXPECT_EQ(runs[5], "sudo -n true");
  EXPECT_NE(log.Text().find("User is root, removed sudo from command."), std::string::npos);
}

TEST(LoggedExec, PasswordGoesThroughEnvironmentAndIsMasked) {
  DebugLog log;
  // Password without a remote run: the command runs locally under sshpass.
  // A stand-in sshpass on PATH shows what it was given.
  TempDir bin;
  {
    std::ofstream fake(bin / "sshpass");
    fake << "#!/bin/sh\n[ \"$1\" = -e ] || exit 9\nshift\necho \"env:$SSHPASS\"\nexec \"$@\"\n";
  }
  ASSERT_EQ(::chmod((bin / "sshpass").c_str(), 0755), 0);
  std::string oldPath = getenv("PATH");
  setenv("PATH", (bin.path().string() + ":" + oldPath).c_str(), 1);
  ExecSource withPass{.Password = "hunter2"};
  auto [out, err] = withPass.LoggedExec({"echo", "done"});
  setenv("PATH", oldPath.c_str(), 1);
  EXPECT_FALSE(err.Failed()) << err.Stderr;
  EXPECT_EQ(out, "env:hunter2\ndone");
  auto runs = log.Executed();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0], "sshpass -e echo done");
  EXPECT_EQ(log.Text().find("hunter2"), std::string::npos) << log.Text();
  EXPECT_NE(log.Text().find("env:*******"), std::string::npos);
}

TEST(LoggedExec, RecordThenPlayBack) {
  TempDir dir;
  std::string recorded = dir / "rec.log";
  SetTestLog(true);
  ExecSource rec{.ExecLogFile = recorded, .ExecLogName = "rec"};
  auto r0 = rec.LoggedShell("printf 'one\\ntwo\\n'");
  auto r1 = rec.LoggedShell("echo half; exit 2");
  auto r2 = rec.LoggedExec({"printf", "\\n#x"}, {.raw = true});
  SetTestLog(false);

  EXPECT_EQ(ReadFile(recorded),
            "#test:rec-0,command#bash -c printf 'one\\ntwo\\n'#commandEnd#\n"
            "#test:rec-0,stdout#one\ntwo#stdoutEnd#\n"
            "#test:rec-0,stderr##stderrEnd#\n"
            "#test:rec-1,command#bash -c echo half; exit 2#commandEnd#\n"
            "#test:rec-1,stdout#half#stdoutEnd#\n"
            "#test:rec-1,stderr#exit status 2#stderrEnd#\n"
            "#test:rec-2,command#printf \\n#x#commandEnd#\n"
            "#test:rec-2,stdout#\n#x#stdoutEnd#\n"
            "#test:rec-2,stderr##stderrEnd#\n");

  // Play the same file back under a fresh name (call numbers count per
  // name for the life of the process).
  std::string text = ReadFile(recorded);
  for (size_t at = text.find("#test:rec-"); at != std::string::npos; at = text.find("#test:rec-", at))
    text.replace(at, 10, "#test:play-");
  std::string played = dir / "play.log";
  std::ofstream(played, std::ios::binary) << text;

  ExecSource play{.ExecLogFile = played, .ExecLogName = "play"};
  // Nothing runs in playback: the command given does not matter.
  auto p0 = play.LoggedExec({"false"});
  auto p1 = play.LoggedExec({"false"});
  auto p2 = play.LoggedExec({"false"});
  EXPECT_EQ(p0.Output, r0.Output);
  EXPECT_EQ(p0.Err.ReturnCode, 0);
  EXPECT_EQ(p1.Output, r1.Output);
  EXPECT_EQ(p1.Err.Stderr, "exit status 2");
  EXPECT_EQ(p1.Err.ReturnCode, 2);  // a recorded failure stays a failure
  EXPECT_EQ(p2.Output, "\n#x");
  auto p3 = play.LoggedExec({"true"});
  EXPECT_EQ(p3.Output, "");
  EXPECT_EQ(p3.Err.Stderr, "Test log REGEXP did not return a slice of length 2.");
  EXPECT_EQ(p3.Err.ReturnCode, -1);

  ExecSource missing{.ExecLogFile = dir / "none.log", .ExecLogName = "m"};
  auto pm = missing.LoggedExec({"true"});
  EXPECT_EQ(pm.Err.Stderr, "Could not open ExecLogFile file.");
  EXPECT_EQ(pm.Err.ReturnCode, -1);
}

TEST(ShellQuote, QuotesForThePosixShell) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"/dev/sg0", "/dev/sg0"},
      {"", "''"},
      {"a b", "'a b'"},
      {"it's", "'it'\\''s'"},
      {"$HOME;`x`", "'$HOME;`x`'"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShellQuote(c.in), c.out);
}

// The callers that joined a shared read under way (sync::SetJoinHook).
std::atomic<int> joinedReads{0};
void CountJoinedRead() { ++joinedReads; }

// Identical reads of a device started while one runs share its process and
// output; a command that may change the device is never shared, and a
// read after the shared one ended runs again. The read is held until the
// other callers have joined it, the commands until all eight run (each a
// minute at most).
TEST(LoggedExec, ConcurrentIdenticalDeviceReadsShareOneRun) {
  testing::FakeTools tools;
  const std::string release = tools.Dir() + "/release", calls = tools.Dir() + "/calls";
  tools.Add("sg_inq", "i=0; while [ ! -e '" + release + "' ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\n"
                      "printf 'page of %s' \"$2\"");
  tools.Add("sg_ses", "i=0; while [ \"$(wc -l < '" + calls + "')\" -lt 8 ] && [ $i -lt 600 ]; do sleep 0.1; "
                      "i=$((i+1)); done");
  ExecSource runner;
  auto together = [&](const std::vector<std::string>& args, std::vector<std::string>* outs) {
    std::vector<std::thread> ts;
    for (int i = 0; i < 8; ++i)
      ts.emplace_back([&runner, args, outs, i] {
        auto res = runner.LoggedExec(args, {.raw = true});
        if (outs) (*outs)[i] = res.Output;
      });
    return ts;
  };
  joinedReads = 0;
  sync::SetJoinHook(CountJoinedRead);
  std::vector<std::string> outs(8);
  auto reads = together({"sudo", "sg_inq", "-r", "/dev/sg9"}, &outs);
  for (int w = 0; w < 6000 && joinedReads.load() < 7; ++w) std::this_thread::sleep_for(10ms);
  std::ofstream(release).put('\n');
  for (auto& t : reads) t.join();
  sync::SetJoinHook(nullptr);
  for (const auto& o : outs) EXPECT_EQ(o, "page of /dev/sg9");
  EXPECT_EQ(tools.Calls().size(), 1u);
  runner.LoggedExec({"sudo", "sg_inq", "-r", "/dev/sg9"});
  EXPECT_EQ(tools.Calls().size(), 2u);

  tools.ClearCalls();
  auto changes = together({"sudo", "sg_ses", "/dev/sg9", "-I0,1", "--set", "ident"}, nullptr);
  for (auto& t : changes) t.join();
  EXPECT_EQ(tools.Calls().size(), 8u);
}

// What a device reports of itself is read once while its node stands: a
// node made anew, or a command that may change the device, reads it again.
TEST(LoggedExec, IdentityReadsAreKeptWhileTheNodeStands) {
  testing::FakeTools tools;
  tools.Add("sg_inq", "printf 'identity of %s' \"$2\"");
  tools.Add("sg_ses", "true");
  tools.Add("sg_write_buffer", "true");
  const std::string node = "/dev/shm/veltrane-exec-" + std::to_string(::getpid());
  auto makeNode = [&] {
    std::filesystem::remove(node);
    std::ofstream(node) << "";
  };
  makeNode();
  ExecSource runner;
  auto inquiry = [&] { return runner.LoggedExec({"sudo", "sg_inq", "-r", node}, {.raw = true}).Output; };
  EXPECT_EQ(inquiry(), "identity of " + node);
  EXPECT_EQ(inquiry(), "identity of " + node);
  runner.LoggedExec({"sg_inq", "--vpd", "-r", "-p", "0x80", node}, {.raw = true});
  runner.LoggedExec({"sg_inq", "--vpd", "-r", "-p", "0x80", node}, {.raw = true});
  runner.LoggedExec({"sg_inq", "--vpd", "-r", "-p", "0xb0", node}, {.raw = true});
  runner.LoggedExec({"sg_inq", "--vpd", "-r", "-p", "0xb0", node}, {.raw = true});
  EXPECT_EQ(tools.Calls().size(), 4u) << "one standard inquiry, one serial page, two of a page that may change";

  auto inquiries = [&] {
    size_t n = 0;
    for (const auto& c : tools.Calls()) n += c.starts_with("sg_inq -r");
    return n;
  };
  tools.ClearCalls();
  runner.LoggedExec({"sudo", "sg_ses", node, "-I0,1", "--set", "ident"});
  inquiry();
  EXPECT_EQ(inquiries(), 0u) << "an indicator changes no identity";
  runner.LoggedExec({"sudo", "sg_write_buffer", "--mode=dmc_offs_save", node});
  inquiry();
  inquiry();
  EXPECT_EQ(inquiries(), 1u) << "a firmware download may";
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  makeNode();
  inquiry();
  inquiry();
  EXPECT_EQ(inquiries(), 2u) << "a node made anew";
  std::filesystem::remove(node);
  inquiry();
  inquiry();
  EXPECT_EQ(inquiries(), 4u) << "no node, nothing kept";
}

// A revision changed outside the service shows within the renewal time,
// and at once after a renewal (a firmware job's end).
TEST(LoggedExec, IdentityReadsAreRenewed) {
  TempDir dir;
  const std::string revision = dir / "revision";
  std::ofstream(revision) << "0300";
  testing::FakeTools tools;
  tools.Add("sg_inq", "cat '" + revision + "'");
  const std::string node = "/dev/shm/veltrane-renew-" + std::to_string(::getpid());
  std::ofstream(node) << "";
  ExecSource runner;
  auto inquiry = [&] { return runner.LoggedExec({"sg_inq", "-r", node}, {.raw = true}).Output; };
  // The renewal goes by a clock of the test's: only the test moves it.
  std::chrono::milliseconds now{5000};
  SetDeviceIdentityClock(now);
  RenewDeviceIdentities();
  EXPECT_EQ(inquiry(), "0300");
  std::ofstream(revision) << "0301";
  EXPECT_EQ(inquiry(), "0300") << "kept";
  RenewDeviceIdentities();
  EXPECT_EQ(inquiry(), "0301");

  SetDeviceIdentityRenewal(std::chrono::milliseconds(1000));
  std::ofstream(revision) << "0302";
  const uint64_t before = DeviceIdentityRenewal();
  SetDeviceIdentityClock(now += std::chrono::milliseconds(999));
  EXPECT_EQ(inquiry(), "0301");
  EXPECT_EQ(DeviceIdentityRenewal(), before);
  SetDeviceIdentityClock(now += std::chrono::milliseconds(1));
  EXPECT_EQ(inquiry(), "0302");
  EXPECT_GT(DeviceIdentityRenewal(), before);
  SetDeviceIdentityRenewal(kDeviceIdentityRenewal);
  SetDeviceIdentityClock(std::nullopt);
  EXPECT_EQ(tools.Calls().size(), 3u);
  std::filesystem::remove(node);
}

// The doorbell (a KeptFacts scope) shows a device's identity as the device
// documents last read it, renewals included, and never reads it itself once
// it was read.
TEST(LoggedExec, KeptFactsShowTheRenewedIdentity) {
  TempDir dir;
  const std::string revision = dir / "revision";
  std::ofstream(revision) << "0400";
  testing::FakeTools tools;
  tools.Add("sg_inq", "cat '" + revision + "'");
  const std::string node = "/dev/shm/veltrane-doorbell-" + std::to_string(::getpid());
  std::ofstream(node) << "";
  ExecSource runner;
  auto inquiry = [&] { return runner.LoggedExec({"sudo", "sg_inq", "-r", node}, {.raw = true}).Output; };
  auto doorbell = [&] {
    KeptFacts kept;
    return inquiry();
  };
  RenewDeviceIdentities();
  EXPECT_EQ(doorbell(), "0400");
  std::ofstream(revision) << "0401";
  RenewDeviceIdentities();  // a firmware job ended
  EXPECT_EQ(inquiry(), "0401") << "the device document reads it again";
  const std::size_t calls = tools.Calls().size();
  EXPECT_EQ(doorbell(), "0401");
  EXPECT_EQ(doorbell(), "0401");
  EXPECT_EQ(tools.Calls().size(), calls) << "the doorbell started no read";
  std::filesystem::remove(node);
}

// Runs `body` on a thread of its own with a private /dev (a tmpfs holding
// /dev/null only); false when mount namespaces cannot be made.
bool WithPrivateDev(const std::function<void()>& body) {
  TempDir aside;
  const std::string d = "'" + aside.path().string() + "'";
  return veltrane::testing::InOwnNamespaces(CLONE_NEWNS, [&] {
    ASSERT_EQ(veltrane::testing::Sh("mount -t tmpfs tmpfs " + d + " && touch " + d + "/null && mount --bind /dev/null " +
                                    d + "/null && mount --move " + d + " /dev"),
              0);
    body();
  });
}

// A listing of device nodes is kept only while every node it names stands
// (the storage nodes of /dev unchanged); one naming nodes this host lacks is
// read every time.
TEST(LoggedExec, DeviceListingsAreKeptOnlyForStandingNodes) {
  testing::FakeTools tools;
  const std::string listing = tools.Dir() + "/listing";
  tools.Add("sg_map", "cat " + listing);
  auto map = [&] { return ExecSource{}.LoggedExec({"bash", "-c", "sudo sg_map"}).Output; };
  std::ofstream(listing) << "/dev/sg-not-on-this-host\n";
  map();
  EXPECT_EQ(map(), "/dev/sg-not-on-this-host");
  EXPECT_EQ(tools.Calls().size(), 2u);
  std::ofstream(listing) << "/dev/null\n";
  map();
  std::ofstream(listing) << "/dev/sg-not-on-this-host\n";
  EXPECT_EQ(map(), "/dev/null") << "kept while the nodes stand";
  EXPECT_EQ(tools.Calls().size(), 3u);
}

// Inside a KeptFacts scope, and on the tasks it hands reads to, a command
// runs once per identity of the storage nodes, failures included; outside
// it runs every time.
TEST(LoggedExec, KeptFactsRunEachCommandOncePerNodeIdentity) {
  testing::FakeTools tools;
  tools.Add("dmidecode", "echo maker");
  tools.Add("sg_inq", "echo broken >&2", 3);
  bool made = WithPrivateDev([&] {
    ExecSource runner;
    auto count = [&](std::string_view tool) {
      size_t n = 0;
      for (const auto& c : tools.Calls()) n += c.starts_with(tool);
      return n;
    };
    {
      KeptFacts kept;
      for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(runner.LoggedExec({"dmidecode", "-s", "system-manufacturer"}).Output, "maker");
        EXPECT_EQ(runner.LoggedExec({"sg_inq", "-r", "/dev/sg0"}).Err.ReturnCode, 3);
        ForEachBounded(8, runner, [&](std::size_t) { runner.LoggedExec({"dmidecode", "-t", "4"}); });
      }
    }
    EXPECT_EQ(count("dmidecode -s"), 1u);
    EXPECT_EQ(count("dmidecode -t"), 1u);
    EXPECT_EQ(count("sg_inq"), 1u);
    runner.LoggedExec({"dmidecode", "-s", "system-manufacturer"});
    EXPECT_EQ(count("dmidecode -s"), 2u) << "outside the scope";
    std::ofstream("/dev/nvme0") << "";
    {
      KeptFacts kept;
      runner.LoggedExec({"dmidecode", "-s", "system-manufacturer"});
      runner.LoggedExec({"dmidecode", "-s", "system-manufacturer"});
    }
    EXPECT_EQ(count("dmidecode -s"), 3u) << "a node came";
  });
  if (!made) GTEST_SKIP() << "cannot make a mount namespace";
}

}  // namespace
}  // namespace exec_test
}  // namespace veltrane::logx
