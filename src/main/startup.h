// The stages of the start-up sequence that run before the servers, and
// what start-up holds besides the flags. Each stage that may end the process
// returns the exit code instead of ending it; the sequence returns it from
// Startup.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "libs/logx/circularlog.h"
#include "libs/logx/exec.h"
#include "libs/logx/stats.h"
#include "main/commandline.h"

namespace veltrane::component::base {
struct Service;
}

namespace veltrane::job {
class Launcher;
}

namespace veltrane::auth {
class BasicAuth;
class DigestAuth;
}  // namespace veltrane::auth

namespace veltrane::main {

// An exit code when the process must end, nothing to go on.
using ExitCode = std::optional<int>;

// SIGTERM and SIGINT are taken by one watcher (stop.cpp): BlockStopSignals
// runs first, before any thread starts (threads inherit the mask), and
// WatchStopSignals starts the watcher, which stops the job launcher and
// ends the process with 0.
void BlockStopSignals();
void WatchStopSignals();

// The one command runner of the service, handed to every package that runs
// commands. Start-up fills its exec host, user and password.
logx::ExecSource& Runner();

// The job launcher of the service, main's own: handed to the job
// registries and the service context, stopped by the stop watcher.
job::Launcher& JobLauncher();

// The service context handed to the device trees (the runner, the settings,
// the device type, the paths and the job launcher), built once the device
// type and the paths are settled; it lives for the process.
const component::base::Service& ServiceContext(const CommandLine& cl);

// Whether nothing is at `path`: only "does not exist" counts as missing; any
// other failure to examine the path lets start-up go on.
bool NotExist(const std::string& path);

// The source-revision identifier of the build ("" when the build sets none).
extern const std::string GitCommit;

// What start-up decides beside the flags.
struct StartupState {
  double timeoutMultiplier = 1.0;
  std::shared_ptr<logx::SamplerShutdown> diskStop;
  std::shared_ptr<logx::SamplerShutdown> netStop;
  logx::CircularLog diskLog;
  logx::CircularLog netLog;
};

// Per device type: the persistent directory and the paths inside it, the
// audit stamping, the built-in address and interface filters (written into
// `cl`) and the tool checks.
ExitCode deviceInit(CommandLine& cl);

// Reads no request needs before the first answer: kept during start-up and
// started, each on a thread of its own, once the servers listen and the
// doorbell's facts are read.
void AfterListening(std::function<void()> read);

// The device-identity tool checked after listening on the types that need it.
inline constexpr const char* DeviceIDTool = "/usr/bin/get_device_id";
// Tries `tool` up to `tries` times, `pause` apart, until it answers.
void fwVerify(const std::string& tool = DeviceIDTool, int tries = 31,
              std::chrono::milliseconds pause = std::chrono::seconds(1));
// Whether the device type waits for the device-identity tool.
bool NeedsFwVerify();

// The range check of the command-line ports.
bool PortsValid(int64_t httpPort, int64_t httpsPort);

// Takes the stored API settings (informationstructure.json at `path`) over
// the flags: ports (into the shared settings), authentication type, LDAP
// settings, client filter, log level, request limit, timeout multiplier and,
// on the access server, the discovery settings.
void ApplyInformationStructureOverrides(const std::string& path, CommandLine& cl, StartupState& st);

// Opens the search-engine connection that applicationsettings.json at `path`
// names, if any, and keeps it as the shared connection.
void ConnectSearchEngine(const std::string& path);

// Makes sure the password files exist, builds the authenticators and starts
// request authentication with the chosen type (exit code 3 for an unknown one).
ExitCode authenticationInit(const CommandLine& cl);

// The two authenticators every protected route is registered with (null
// before authenticationInit).
const std::shared_ptr<auth::BasicAuth>& BasicAuthenticator();
const std::shared_ptr<auth::DigestAuth>& DigestAuthenticator();

// The accounts package with its password files; rewrites the default files
// when no account is left (exit 1 when the admin password made for them
// cannot be stored).
ExitCode accountsInit();

// The statistics samplers of the `performance` switch.
void startSamplers(const CommandLine& cl, StartupState& st);

// The per-package initialisation and the routes of the device type.
void initModules(const CommandLine& cl, const StartupState& st);
// The device job kinds of the device type and their operations.
void jobsInit(job::Launcher& launcher, double timeoutMultiplier, const std::string& failbackMarker = "/tmp/failback");
// The access server's system jobs: their registry with the templates, the
// device-level reboot and shutdown, and the fail-back mark.
void systemJobsInit(job::Launcher& launcher, double timeoutMultiplier,
                    const std::string& failbackMarker = "/tmp/failback");
void registerRoutes();

}  // namespace veltrane::main
