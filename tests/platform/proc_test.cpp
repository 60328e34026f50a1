/*
 * Runs real commands such as sh, cat and printf through proc::Run and checks the Result that comes
 * back: output bytes, exit status, signal and error text. Options adds input, environment, stderr
 * capture and a time limit to a run. Where a rule concerns the child itself, its inherited
 * descriptors or its process group, the child looks it up under /proc and prints the answer for
 * the test to compare.
 */
#include "platform/proc/proc.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>

namespace veltrane::proc {
namespace {

using namespace std::chrono_literals;

TEST(ProcRun, OutcomeTable) {
  // An empty errorText also means that Ok() must be true. An exitStatus of -1 stands both for a
  // child ended by a signal and for a command that did not start, so started tells the two apart.
  struct Case {
    std::vector<std::string> argv;
    std::string out;
    bool started;
    int exitStatus;
    std::string errorText;
  } cases[] = {
      {{"printf", "a\\000b\\n"}, std::string("a\0b\n", 4), true, 0, ""},
      {{"sh", "-c", "echo partial; exit 7"}, "partial\n", true, 7, "exit status 7"},
      {{"sh", "-c", "echo before; kill -TERM $$"}, "before\n", true, -1, "signal: terminated"},
      {{"no-such-program-here"}, "", false, -1,
       "exec: \"no-such-program-here\": No such file or directory"},
      {{}, "", false, -1, "exec: no command"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv.empty() ? "(empty)" : c.argv.back());
    Result r = proc::Run(c.argv);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.started, c.started);
    EXPECT_EQ(r.exitStatus, c.exitStatus);
    EXPECT_EQ(r.ErrorText(), c.errorText);
    EXPECT_EQ(r.Ok(), c.errorText.empty());
  }
}

TEST(ProcRun, FeedsLargeInputWhileReadingOutput) {
  // Larger than any pipe buffer in both directions: a runner that writes
  // all input before reading output would deadlock here.
  std::string input(4 << 20, 'x');
  for (size_t i = 0; i < input.size(); i += 4096) input[i] = '\n';
  Options opt;
  opt.hasStdin = true;
  opt.stdinData = input;
  opt.timeLimit = 60s;
  Result r = proc::Run({"cat"}, opt);
  EXPECT_TRUE(r.Ok()) << r.ErrorText();
  EXPECT_EQ(r.out.size(), input.size());
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing both 4 MiB strings.
  EXPECT_TRUE(r.out == input);
}

TEST(ProcRun, InputIsNullDeviceByDefaultAndUnreadInputIsHarmless) {
  EXPECT_EQ(proc::Run({"cat"}).out, "");
  Options opt;
  opt.hasStdin = true;
  // 1 MiB is more than a Linux pipe holds by default, so the child can exit with input still
  // undelivered.
  std::string big(1 << 20, 'y');
  opt.stdinData = big;
  Result r = proc::Run({"true"}, opt);  // never reads its input
  EXPECT_TRUE(r.Ok()) << r.ErrorText();
}

TEST(ProcRun, EnvironmentAndStderr) {
  Options opt;
  opt.extraEnv = {"VELTRANE_PROC_TEST=abc", "PATH=/usr/bin:/bin"};
  opt.captureStderr = true;
  Result r = proc::Run({"sh", "-c", "printf %s \"$VELTRANE_PROC_TEST\"; echo oops >&2"}, opt);
  EXPECT_EQ(r.out, "abc");
  EXPECT_EQ(r.err, "oops\n");
  EXPECT_EQ(proc::Run({"sh", "-c", "echo hidden >&2"}).err, "");
}

TEST(ProcRun, OnlyTheStandardDescriptorsAreInherited) {
  int fd = open("/dev/null", O_RDONLY);  // no close-on-exec
  ASSERT_GE(fd, 3);
  // The closing "checked" proves that the shell ran; silence alone would not show that the
  // descriptor is absent.
  std::string probe = "[ -e /proc/self/fd/" + std::to_string(fd) + " ] && echo leaked; echo checked";
  EXPECT_EQ(proc::Run({"sh", "-c", probe}).out, "checked\n");
  close(fd);
}

TEST(ProcRun, OwnProcessGroup) {
  // Field 5 of /proc/PID/stat is the process group.
  Result r = proc::Run({"sh", "-c", "echo $$; cut -d' ' -f5 /proc/$$/stat"});
  auto nl = r.out.find('\n');
  ASSERT_NE(nl, std::string::npos);
  // Equal lines mean that the shell's group ID is its own process ID, so it leads its group.
  EXPECT_EQ(r.out.substr(0, nl + 1), r.out.substr(nl + 1));
  EXPECT_NE(r.out.substr(0, nl), std::to_string(getpgrp()));
}

// A killed process stays in /proc as a zombie until it is reaped, so states Z and X count as
// ended.
bool Running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pidText, comm, state;
  if (!(stat >> pidText >> comm >> state)) return false;
  return state != "Z" && state != "X";
}

TEST(ProcRun, TimeLimitKillsTheWholeGroup) {
  Options opt;
  // The child's background sleep holds the output pipe open as well. A
  // limit that ends the shell before it printed is doubled (a loaded
  // machine).
  Result r;
  // The limits run 300 ms, 600 ms and so on up to 19.2 s, each shorter than the 30 s sleep.
  for (opt.timeLimit = 300ms; opt.timeLimit <= 20s; opt.timeLimit *= 2) {
    r = proc::Run({"sh", "-c", "sleep 30 & echo $!; wait"}, opt);
    if (!r.out.empty()) break;
  }
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_EQ(r.ErrorText(), "signal: killed");
  ASSERT_FALSE(r.out.empty());
  pid_t grandchild = std::stoi(r.out);
  for (int i = 0; i < 6000 && Running(grandchild); ++i) usleep(10000);
  EXPECT_FALSE(Running(grandchild));
}

}  // namespace
}  // namespace veltrane::proc
