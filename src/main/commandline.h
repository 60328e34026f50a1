// The command line of the service and the process entry.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace veltrane::global {
struct Context;
}

namespace veltrane::main {

// The parsed flag values, read by the start-up stages.
struct CommandLine {
  std::string auth = "basic";
  std::string device = "tirn_access_server";
  std::string execHost;
  std::string execPass;
  std::string execUser;
  std::string clientFilter;
  int64_t httpPort = 80;
  int64_t httpsPort = 443;
  std::string ifaceIP;
  std::string ifaceName;
  std::string logFile;
  std::string logLevel = "info";
  uint64_t maxThreads = 50;
  bool performance = false;
  bool varnex = true;
  bool redfish = true;
  bool obln = true;
  bool version = false;
  bool testLog = false;
};

// Runs the process: command line, working directory, log, version, device
// type, then the start-up sequence. Returns the exit code. `context` is
// installed for the whole run.
int Entry(const std::vector<std::string>& argv, global::Context& context);

// The start-up sequence that follows the entry. Returns the exit code.
int Startup(CommandLine& cl);

}  // namespace veltrane::main
