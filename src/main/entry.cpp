/*
 * Carries the process from its argument vector to a running service. The flags are parsed and
 * copied into one CommandLine value, logging is set up from it, the device type is selected, and
 * Startup takes over with the same value. The order matters: the shared context is installed
 * before the rest, and the working directory changes before the log path is used. Early ends have
 * their own codes: 0 for help or version, 2 for flags that don't parse, 4 for an unknown device.
 */
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>

#include "global/context.h"
#include "global/devicetype.h"
#include "global/settings.h"
#include "informationStructure/version.h"
#include "libs/logx/exec.h"
#include "libs/logx/log.h"
#include "main/commandline.h"
#include "main/startup.h"
#include "platform/flag/flag.h"
#include "platform/fmt/fmt.h"

namespace veltrane::main {

namespace {

constexpr int64_t kMaximumLogFileSize = 20'000'000;

// Binds every flag of the service to its field of `cl`.
struct Flags {
  flag::FlagSet set;
  std::string *auth, *device, *execHost, *execPass, *execUser, *clientFilter, *ifaceIP, *ifaceName, *logFile,
      *logLevel;
  int64_t *httpPort, *httpsPort;
  uint64_t* maxThreads;
  bool *performance, *varnex, *redfish, *obln, *version, *testLog;

  // Registers each flag with its default and help text. Nothing is parsed here, so the pointers
  // carry the user's values only after Entry has run set.Parse.
  explicit Flags(const std::string& program) : set(program) {
    auth = set.String("auth", "basic", global::CLIAuthenticationDescription);
    device = set.String("device", "tirn_access_server", global::CLIDeviceParameterDescription);
    execHost = set.String("exechost", "", "Execute commands on this remote host.");
    execPass = set.String("execpass", "", "Execute commands on remote host with this password.");
    execUser = set.String("execuser", "", "Execute commands on remote host as this user.");
    clientFilter = set.String("clientfilter", "",
                              "REGEXP specifying allowed clients; all other clients will be rejected as "
                              "unathenticated.");
    // No range is checked here. When no port is stored, StoredPort turns 0, a negative number or
    // one above 65535 into "no port" for the clash check.
    httpPort = set.Int("httpport", 80, "Integer port number for http access; 0 to disable port");
    httpsPort = set.Int("httpsport", 443, "Integer port number for https access");
    ifaceIP = set.String("ifaceip", "",
                         "REGEXP to identify the IP address to listen on for incomming connections. Example to "
                         "limit to any 10. address: '10\\..*'; defalt listents on all IPs.");
    ifaceName = set.String("ifacename", "",
                           "REGEXP to identify the nertwork interface adapter name to listen on for incomming "
                           "connections.");
    logFile = set.String("logfile", "", "Set the logging to output to this file path; defaults to STDOUT.");
    logLevel = set.String("loglevel", "info", "Set the log level: debug, info, warning, error");
    maxThreads = set.Uint("maxthreads", 50,
                          "Maximum number of concurrent threads; additional threads rejected with a 429 status.");
    performance = set.Bool("performance", false, "Set 'true' to collect io performance data.");
    varnex = set.Bool("varnex", true, "Set 'true' to enable Varnex Device Discovery");
    redfish = set.Bool("redfish", true, "Set 'true' to enable Redfish Device Discovery");
    obln = set.Bool("obln", true, "Set 'true' to enable Orbeline Standard Edition Device Discovery");
    version = set.Bool("version", false, "Returns current version information and exits the application");
    testLog = set.Bool("testlog", false,
                       "true/false to cause command and output to be logged to  a file for playback during tests "
                       "without testlog flag set.");
  }

  // The values are matched to CommandLine by position, so this order must follow that type's own.
  // Swapping two neighbouring strings would still compile and silently exchange, say, execPass and
  // execUser.
  CommandLine Values() const {
    return CommandLine{*auth,      *device,    *execHost,   *execPass,    *execUser, *clientFilter,
                       *httpPort,  *httpsPort, *ifaceIP,    *ifaceName,   *logFile,  *logLevel,
                       *maxThreads, *performance, *varnex,  *redfish,     *obln,     *version,
                       *testLog};
  }
};

void ChangeToExecutableDirectory() {
  std::error_code ec;
  // The link names the running binary itself, so a start through PATH or a symlink still finds the
  // real directory: /opt/x/bin/srv gives /opt/x/bin.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return;
  if (::chdir(exe.parent_path().c_str()) != 0) {
    // ignored: relative paths then resolve against the starting directory
  }
}

// Renders the table for the log as "map[1:a 2:b]", in the table's own iteration order; an empty
// table gives "map[]".
std::string DisplayNameTable() {
  std::string s = "map[";
  bool first = true;
  for (const auto& [type, name] : global::DeviceTypesCLIHelp) {
    if (!first) s += " ";
    first = false;
    s += fmt::Sprintf("%d:%s", static_cast<int>(type), name);
  }
  return s + "]";
}

}  // namespace

int Entry(const std::vector<std::string>& argv, global::Context& context) {
  // Only the address is handed over, so the context must outlive every use of it.
  global::Install(&context);
  // A peer that hangs up mid-write (a directory server, a socket client)
  // must fail that write, not end the service.
  std::signal(SIGPIPE, SIG_IGN);
  // A new thread inherits its creator's signal mask, so a mask set here, ahead of logging and
  // Startup, also reaches threads started later.
  BlockStopSignals();
  Flags flags(argv.empty() ? std::string("veltrane") : argv[0]);
  // With an empty argv there is no program name to skip, and begin() + 1 would pass the end.
  std::vector<std::string> args(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
  if (auto err = flags.set.Parse(args)) {
    // A request for help comes back from Parse as an error too; it is told apart by its message
    // and ends with 0, not 2.
    if (err.Message() == flag::kErrHelp) {
      std::cerr << flags.set.Usage() << std::flush;
      return 0;
    }
    std::cerr << err.Message() << "\n" << flags.set.Usage() << std::flush;
    return 2;
  }
  CommandLine cl = flags.Values();
  logx::SetTestLog(cl.testLog);

  // Has to precede SetLogging: a relative -logfile, and later relative paths such as
  // supportfiles/setupComplete, resolve against the executable's directory.
  ChangeToExecutableDirectory();

  logx::SetLogging(cl.logFile, cl.logLevel, kMaximumLogFileSize);
  logx::Debug.Printf("logging file path: %s", logx::GetLogFilePath());

  // Answered before the device check, so -version works even beside an invalid -device.
  if (cl.version) {
    std::printf("%s version: %s\n", "Veltrane API", informationStructure::APIVersion);
    std::fflush(stdout);
    return 0;
  }
  logx::Info.Printf("%s version: %s", "Veltrane API", informationStructure::APIVersion);
  logx::Debug.Printf("%s built with g++ %s", "Veltrane API", __VERSION__);

  // The failure goes to the log and to stdout, since with -logfile the log alone would not show it
  // on the terminal.
  if (auto err = global::SetDeviceType(cl.device)) {
    logx::Error.Printf("Invalid device argument %v, must be one of: %+v", cl.device, DisplayNameTable());
    std::printf("ERROR:Invalid device argument %s, from help: %s\n", cl.device.c_str(),
                global::CLIDeviceParameterDescription.c_str());
    std::fflush(stdout);
    return 4;
  }
  return Startup(cl);
}

}  // namespace veltrane::main
