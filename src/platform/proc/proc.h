// Running programs with pipes: the program is started directly (no shell),
// in a process group of its own, with standard output captured as bytes,
// optional standard input, extra environment entries and a time limit after
// which the whole process group is killed.
//
//   proc::Options opt;
//   opt.timeLimit = std::chrono::seconds(10);
//   proc::Result r = proc::Run({"sg_inq", "-r", "/dev/sg0"}, opt);
//   if (!r.Ok()) log(r.ErrorText());
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::proc {

struct Options {
  // Bytes written to the program's standard input, which is then closed.
  // Without input the program reads from /dev/null.
  bool hasStdin = false;
  std::string_view stdinData;
  // Entries "NAME=value" added to (or replacing in) the inherited
  // environment of the program.
  std::vector<std::string> extraEnv;
  // Kill the process group after this long; zero or less means no limit.
  std::chrono::milliseconds timeLimit{0};
  // Capture standard error too; otherwise it goes to /dev/null.
  bool captureStderr = false;
};

struct Result {
  std::string out;  // everything the program wrote to standard output
  std::string err;  // standard error, when captured
  bool started = false;
  bool timedOut = false;
  int exitStatus = -1;  // 0..255 when the program exited
  int signal = 0;       // the signal that ended it, if one did
  std::string startError;

  bool Ok() const { return started && exitStatus == 0; }
  // The failure as one line: "exit status 2", "signal: killed", the start
  // error; empty on success.
  std::string ErrorText() const;
};

// Runs argv[0] (looked up in PATH when it has no "/") with the arguments
// argv[1..] and waits for it and for its standard output to close.
Result Run(const std::vector<std::string>& argv, const Options& opt = {});

// Name of a signal in lower case, as "killed" or "terminated".
std::string SignalName(int sig);

}  // namespace veltrane::proc
