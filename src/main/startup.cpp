// The start-up sequence: after the entry has read the command line, opened
// the log and set the device type, it fixes the device's directories, takes
// the stored settings, works out the host's addresses, sets up
// authentication, the search engine, the samplers and every package of the
// device type, registers the routes and serves.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <map>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "app/app.h"
#include "chassis/chassis.h"
#include "component/base/call.h"
#include "component/base/service.h"
#include "compute/compute.h"
#include "device/device.h"
#include "file/files.h"
#include "global/context.h"
#include "global/defaultfiles.h"
#include "global/deployment.h"
#include "global/devicetype.h"
#include "global/paths.h"
#include "global/servers.h"
#include "global/settings.h"
#include "informationStructure/informationstructure.h"
#include "job/launcher.h"
#include "libs/auth/gate.h"
#include "libs/auth/throttle.h"
#include "libs/logx/audit.h"
#include "libs/logx/exec.h"
#include "libs/logx/log.h"
#include "libs/logx/stats.h"
#include "libs/nvme/names.h"
#include "libs/osx/blockdevices.h"
#include "libs/osx/hostfacts.h"
#include "libs/osx/hostname.h"
#include "libs/redfishclient/redfishclient.h"
#include "main/commandline.h"
#include "main/startup.h"
#include "memory/memory.h"
#include "networktree/network.h"
#include "performance/performance.h"
#include "platform/file/file.h"
#include "platform/http/server.h"
#include "query/query.h"
#include "redfish/tree.h"
#include "libs/netx/httpx/route.h"
#include "storage/storage.h"
#include "zoneset/zoneset.h"
#include "system/discoveryloop.h"
#include "system/ipdiscovery.h"
#include "system/query.h"
#include "system/routes.h"
#include "system/telemetry.h"
#include "global/escredentials.h"
#include "policy/policyengine/engine.h"
#include "telemetry/telemetry.h"
#include "tmq/device.h"
#include "tmq/fwsocket.h"

#ifndef VELTRANE_GIT_COMMIT
#define VELTRANE_GIT_COMMIT ""
#endif

namespace veltrane::main {

const std::string GitCommit = VELTRANE_GIT_COMMIT;

namespace {

// What start-up makes and keeps for the life of the process: the command
// runner, the job launcher, the service handle the packages get, the reads
// kept for after listening and the doorbell facts' progress.
struct Held {
  logx::ExecSource runner;
  job::Launcher launcher;
  component::base::ServiceSettings serviceSettings;
  component::base::ServicePaths servicePaths;
  component::base::Service svc;

  std::mutex laterMu;
  std::vector<std::function<void()>> laterReads;
  bool laterStarted = false;

  // Set once the packages are set up (ReadDoorbellFacts).
  std::promise<void> packagesReady;
  // Done once the listings are read: a start-up that ends early waits for
  // them before the process ends under them.
  std::shared_future<void> listingsRead;
};

// Never destroyed: the process ends without tearing it down under the
// threads that may still use it (a waiter may outlive start-up).
Held& Started() {
  static auto* s = new Held();
  return *s;
}

}  // namespace

logx::ExecSource& Runner() { return Started().runner; }

job::Launcher& JobLauncher() { return Started().launcher; }

const component::base::Service& ServiceContext(const CommandLine& cl) {
  component::base::ServiceSettings& settings = Started().serviceSettings;
  component::base::ServicePaths& paths = Started().servicePaths;
  component::base::Service& svc = Started().svc;
  settings.performance = cl.performance;
  settings.redfishCredentials = global::RedfishCredentials;
  paths.sesFwUpload = global::Ctx().paths.sesFwUpload;
  svc = {.runner = &Runner(),
         .settings = &settings,
         .deviceType = global::DeviceType,
         .paths = &paths,
         .jobs = &JobLauncher(),
         .afterListening = AfterListening};
  return svc;
}

bool PortsValid(int64_t httpPort, int64_t httpsPort) {
  const bool http = httpPort == 0 || httpPort == 80 || httpPort > 1023;
  const bool https = httpsPort == 443 || httpsPort > 1023;
  return http && https && httpPort <= 65535 && httpsPort <= 65535;
}

namespace {

// Samples kept: 16 hours at one sample every 10 seconds.
constexpr uint64_t kSamplesPerSource = 5760;
constexpr int64_t kSampleSeconds = 10;

std::string HelpName() {
  auto it = global::DeviceTypesCLIHelp.find(global::DeviceType);
  return it == global::DeviceTypesCLIHelp.end() ? std::string() : it->second;
}

void DefaultTLSPair() {
  if (!file::Exists(global::Ctx().paths.defaultCert)) {
    logx::Warning.Print("No default cert file detected; creating default cert file.");
    global::CreateDefaultCertFile();
  }
  if (!file::Exists(global::Ctx().paths.defaultKey)) {
    logx::Warning.Print("No default key file detected; creating default key file.");
    global::CreateDefaultKeyFile();
  }
}

// Starts the reads kept for after listening (and any added later at once).
void StartLaterReads() {
  std::vector<std::function<void()>> reads;
  {
    Held& st = Started();
    std::lock_guard lock(st.laterMu);
    st.laterStarted = true;
    reads.swap(st.laterReads);
  }
  for (auto& read : reads) std::thread(std::move(read)).detach();
}

// Whether the device summary of the type lists the storage tree's devices.
bool ListsStorage() {
  switch (global::DeviceType) {
    case global::DeviceComputeN:
    case global::DeviceZantheProxyN:
    case global::DeviceTIRNN:
    case global::DeviceZantheEMIN:
    case global::DeviceTollenCrestN:
    case global::DeviceSaranthStorageBladeN:
      return true;
    default:
      return false;
  }
}

// The facts the doorbell shows: no request that passes no gate starts their
// commands; the first ones share the reads under way. The device listings,
// the slowest of them, are read side by side from the start of start-up on;
// the document is built once the packages are set up (ReadDoorbellFacts).
std::promise<void>& PackagesReady() { return Started().packagesReady; }

void StartDoorbellFacts() {
  std::shared_future<void> ready = PackagesReady().get_future().share();
  auto read = std::make_shared<std::promise<void>>();
  Started().listingsRead = read->get_future().share();
  std::thread([ready, read] {
    logx::KeptFacts kept;
    std::thread listings([scope = logx::KeptFacts::Current(), read] {
      struct Done {
        std::shared_ptr<std::promise<void>> p;
        ~Done() { p->set_value(); }
      } done{read};
      logx::KeptFacts same(scope);
      try {
        if (!ListsStorage()) return;
        // The host's name and its block devices, which the summaries show,
        // beside the listings.
        std::jthread names([scope] {
          logx::KeptFacts same(scope);
          try {
            (void)osx::OSHostname(Runner());
            (void)osx::BlockDevices(Runner());
          } catch (const std::exception& e) {
            logx::Error.Printf("Reading the host's name and block devices failed: %s", e.what());
          }
        });
        logx::ReadDeviceListings(Runner());
      } catch (const std::exception& e) {
        logx::Error.Printf("Reading the device listings failed: %s", e.what());
      }
    });
    ready.wait();
    try {
      http::Request r = http::Request::Make("GET", "/Query/");
      r.host = "localhost";
      (void)system::NewQuery(r);
    } catch (const std::exception& e) {
      logx::Error.Printf("Reading the doorbell's facts failed: %s", e.what());
    }
    listings.join();
    // What no first answer needs is read once the doorbell's facts are in.
    StartLaterReads();
  }).detach();
}

void ReadDoorbellFacts() { PackagesReady().set_value(); }

// Three server generations: each ends when every server task it counted has
// stopped; a restart through the API stays within its generation.
// The exit code of a start or a generation where no server could listen.
constexpr int kNoServerListens = 5;

int Serve() {
  global::Ctx().servers.wg.Reset();
  ReadDoorbellFacts();
  for (int generation = 0; generation < 3; ++generation) {
    if (Error err = global::RestartServers()) {
      logx::Error.Printf("Error starting the servers: %v; exiting", err);
      return kNoServerListens;
    }
    global::Ctx().servers.wg.Wait();
  }
  return 0;
}

int Sequence(CommandLine& cl, StartupState& st) {
  // The runner's exec host, the discovery switches, the address discovery.
  Runner().HostName = cl.execHost;
  Runner().UserName = cl.execUser;
  Runner().Password = cl.execPass;
  // The device-node listings of this host are read from its directories
  // (no process before the first answer); VELTRANE_NODE_LISTINGS=commands
  // runs the tools instead.
  if (const char* how = std::getenv("VELTRANE_NODE_LISTINGS"); how == nullptr || std::string_view(how) != "commands")
    Runner().NodeTree = "/";
  global::Ctx().settings.varnexService = cl.varnex;
  global::Ctx().settings.redfishService = cl.redfish;
  global::Ctx().settings.oblnService = cl.obln;
  global::Ctx().settings.computeDeviceProcessing = false;
  global::Ctx().settings.ipDiscovery = system::IPDiscovery;

  // Directories, paths, filters and tool checks of the device type.
  if (auto code = deviceInit(cl)) return *code;
  StartDoorbellFacts();
  global::PrepareFiles();
  if (!GitCommit.empty()) logx::Info.Printf("Built from git commit:%s", GitCommit);

  // The ports.
  if (!PortsValid(cl.httpPort, cl.httpsPort)) {
    std::printf("Invalid httpport or httpsport; values must be >=1024, or 80 (http), or 443 (https)\n");
    std::fflush(stdout);
    return 4;
  }
  if (global::PortsClash(cl.httpPort, cl.httpsPort)) {
    std::printf("Invalid httpport and httpsport; both are %lld, and the HTTP and HTTPS servers need a port each\n",
                static_cast<long long>(cl.httpPort));
    std::fflush(stdout);
    return 4;
  }
  {
    // An HTTP port of 0 turns the HTTP server off.
    const std::optional<int> http = cl.httpPort == 0 ? std::nullopt : std::optional<int>(int(cl.httpPort));
    std::unique_lock lock(global::Ctx().settings.lock);
    global::Ctx().servers.httpPort = http;
    global::Ctx().servers.httpsPort = static_cast<int>(cl.httpsPort);
    // Where a server goes when a stored port cannot be had.
    global::Ctx().servers.httpCommandLine = http;
    global::Ctx().servers.httpsCommandLine = static_cast<int>(cl.httpsPort);
  }
  if (cl.httpPort == 0) logx::Info.Print("-httpport 0: the HTTP server is off");

  // The audit log, in the directory the device type chose.
  logx::OpenAuditLog();

  // The deployment's credentials live in the persistent directory.
  // A file that cannot be read, or is no JSON object, stops the start: the
  // service would run without the secrets it holds (nothing is written
  // over it).
  if (Error err = global::LoadDeploymentSettings(global::Ctx().paths.persistent)) {
    logx::Error.Printf("Error loading deployment settings: %v; exiting", err);
    return 1;
  }
  {
    // The bounds of one request's reads from a Redfish enclosure.
    redfishclient::ReadLimits limits = redfishclient::Limits();
    limits.deadline = global::RedfishReadDeadline();
    limits.maxMembers = global::RedfishMemberLimit();
    redfishclient::SetLimits(limits);
  }

  // The stored API settings override the command line.
  ApplyInformationStructureOverrides(global::Ctx().paths.informationStructure, cl, st);
  logx::SetTimeoutMultiplier(st.timeoutMultiplier);

  // The host's own addresses; the first run prints the access URLs.
  informationStructure::DoInit(GitCommit.empty() ? std::nullopt : std::optional<std::string>(GitCommit),
                               st.timeoutMultiplier);
  system::DoInit(&Runner(), cl.ifaceIP, cl.ifaceName, st.timeoutMultiplier);
  system::IPDiscovery();

  // Request authentication ("/Signin/").
  if (auto code = authenticationInit(cl)) return *code;
  // The blades' installer reports firmware progress on the status socket.
  tmq::DoInit(Runner(), st.timeoutMultiplier);
  if (global::DeviceType == global::DeviceSaranthStorageBladeN ||
      global::DeviceType == global::DeviceSaranthBMCBladeN)
    tmq::tmqFwSocketStartServer();

  // The search engine of the application settings.
  ConnectSearchEngine(global::Ctx().paths.applicationSettings);

  // The device-identity tool (retried for up to 30 s): checked after
  // listening, nothing waits for it.
  if (NeedsFwVerify()) AfterListening([] { fwVerify(); });

  // Statistics samplers.
  startSamplers(cl, st);

  logx::Info.Printf("Starting %v, on DeviceType: %s", "Veltrane API", HelpName());

  // Accounts and the default TLS pair.
  if (auto code = accountsInit()) return *code;
  DefaultTLSPair();

  // The packages of the device type and their routes.
  initModules(cl, st);
  registerRoutes();

  // DISCOVERY: on type 17 with a search engine, the device-discovery and
  // policy-engine loops start here.
  if (global::DeviceType == global::DeviceTIRNN && global::Elastic) {
    system::StartDeviceDiscovery();
    policy::policyengine::Start();
  }

  // Serve.
  // Room for the requests inside the limit, for the sign-ins that wait
  // outside it (the directory, another check of their source), and for the
  // refusals.
  const uint64_t besides = 16 + uint64_t(auth::GateThreads());
  global::Ctx().servers.handlerThreads =
      static_cast<int>(std::clamp<uint64_t>(std::min<uint64_t>(cl.maxThreads, 1 << 20) + besides, 64, 1024));
  // The request limit can be raised while serving: the pool follows it so
  // that requests past the limit answer 429 instead of waiting for a thread.
  global::Ctx().servers.liveHandlerThreads = [besides] {
    auto m = auth::MaxThreads();
    return m ? static_cast<int>(std::min<uint64_t>(uint64_t(*m) + besides, 1 << 20)) : 0;
  };
  return Serve();
}

}  // namespace

void AfterListening(std::function<void()> read) {
  {
    Held& st = Started();
    std::lock_guard lock(st.laterMu);
    if (!st.laterStarted) {
      st.laterReads.push_back(std::move(read));
      return;
    }
  }
  std::thread(std::move(read)).detach();
}

void startSamplers(const CommandLine& cl, StartupState& st) {
  if (!cl.performance) return;
  if (global::DeviceType == global::DeviceComputeN) {
    if (logx::SupportsDiskStats()) {
      st.diskStop = std::make_shared<logx::SamplerShutdown>();
      st.diskLog = logx::NewDiskStatsCircularLog(false, kSampleSeconds,
                                                 logx::DiskStatsEntriesPerCall() * kSamplesPerSource, false,
                                                 st.diskStop);
      performance::DoInit(&Runner(), st.diskLog, std::nullopt);
    } else {
      logx::Error.Print("Performance flag true but device does not support diskstats.");
      performance::DoInit(&Runner(), std::nullopt, std::nullopt);
    }
  } else if (global::DeviceType == global::DeviceNetworkN) {
    std::error_code ec;
    const std::string dir = global::JoinPath(global::Ctx().paths.exe, "proc");
    std::filesystem::create_directory(dir, ec);
    ::chmod(dir.c_str(), 0755);
    const std::string source = global::JoinPath(dir, "netstats");
    if (Error err = file::WriteAtomic(source, "", 0666)) logx::Error.Printf("%v", err);
    st.netStop = std::make_shared<logx::SamplerShutdown>();
    st.netLog = logx::NewNetStatsCircularLog(false, kSampleSeconds,
                                             logx::NetStatsEntriesPerCall() * kSamplesPerSource, false, st.netStop);
    performance::DoInit(&Runner(), std::nullopt, st.netLog);
  }
}

// The storage collection of a summary request: the enclosure at the
// request's address, or the host's own enclosures.
device::DevicesPtr storageMembers(http::Request& r) {
  if (component::base::FactsOf(r).proxied) return redfish::NewContext(nullptr, r).Devices;
  return storage::NewContext(r, false).Devices;
}

// The device roots whose devices the device summary lists, per device type.
std::vector<device::DevicePtr> summaryMembers(http::Request& r) {
  std::vector<device::DevicePtr> out;
  auto add = [&out](const device::DevicesPtr& dvs) {
    if (dvs) out.insert(out.end(), dvs->Members.begin(), dvs->Members.end());
  };
  switch (global::DeviceType) {
    case global::DeviceComputeN: {
      // From kept facts both trees are built at once on this thread: no
      // command runs, and a thread would cost more than the build.
      if (logx::KeptFactsOnly()) {
        add(compute::NewContext(r).Devices);
        add(storageMembers(r));
        break;
      }
      // Else both trees at once, each on a request of its own (a build
      // marks its request); each group joins the list as its build ends.
      http::Request rs = http::Request::Make(r.method, r.requestURI);
      rs.host = r.host;
      rs.header = r.header;
      rs.remoteAddr = r.remoteAddr;
      rs.remoteIP = r.remoteIP;
      rs.remotePort = r.remotePort;
      rs.tls = r.tls;
      std::mutex mu;
      {
        std::jthread storageBuild([&] {
          device::DevicesPtr devices = storageMembers(rs);
          std::lock_guard lock(mu);
          add(devices);
        });
        compute::Context ctx = compute::NewContext(r);
        std::lock_guard lock(mu);
        add(ctx.Devices);
      }
      break;
    }
    case global::DeviceNetworkN:
      add(network::NewContext(r).Devices);
      break;
    case global::DeviceZantheProxyN:
    case global::DeviceTIRNN:
      add(compute::NewContext(r).Devices);
      add(storageMembers(r));
      break;
    case global::DeviceZantheEMIN:
    case global::DeviceTollenCrestN:
    case global::DeviceSaranthStorageBladeN:
      add(storageMembers(r));
      break;
    case global::DeviceMemoryN:
      add(memory::NewContext(r).Devices);
      break;
    case global::DeviceSaranthBMCBladeN:
      add(chassis::NewContext(r, false).Devices);
      break;
    default:
      break;
  }
  return out;
}

// The device summary's roots and the telemetry providers of the device type.
void deviceSummaryInit() {
  system::SetDeviceMembers(summaryMembers);
  switch (global::DeviceType) {
    case global::DeviceComputeN:
    case global::DeviceNetworkN:
    case global::DeviceTIRNN:
      file::GetTelemetry = system::TIRNTelemetry;
      telemetry::GetTelemetry = [](http::Request& r) { return system::TIRNTelemetry(r).first; };
      break;
    default:
      file::GetTelemetry = system::Telemetry;
      break;
  }
}

void initModules(const CommandLine& cl, const StartupState& st) {
  logx::Debug.Print("Initializing modules.");
  // Each package of a device root or job registry adds its DoInit here, in
  // this order: device, compute, storage, network, memory, chassis; the
  // asset package's Redfish client, the port package, the NVMe name tables;
  // the job kinds (and on type 17 the system-job kinds, system groups and
  // Redfish client; on type 1 the Redfish client); then the downloadable-file
  // list, the telemetry providers and the Files resource.
  device::DoInit(Runner());
  // The host facts, read once for the device roots that show them
  // (compute, memory, network); the facts that name no resource are read
  // while start-up goes on.
  switch (global::DeviceType) {
    case global::DeviceComputeN:
    case global::DeviceZantheProxyN:
    case global::DeviceTIRNN:
    case global::DeviceMemoryN:
    case global::DeviceNetworkN:
      // The host's tables cannot change while the service runs: read once.
      // Their files are read by the service itself; the facts and tables
      // no first answer shows are read after listening.
      osx::KeepStableTables(true);
      osx::ReadHostFilesDirectly(true);
      global::Ctx().host.StartInit(Runner());
      AfterListening([] { global::Ctx().host.StartRest(); });
      break;
    default:
      // The machine ID names the device when its identity tool gives
      // nothing (a blade without the tool keeps its ID when renamed).
      global::Ctx().host.ReadMachineID(Runner());
      break;
  }
  nvme::StartInit(global::IEEEOrgFilter, global::PciVendorFilter, global::Ctx().paths.support);
  jobsInit(JobLauncher(), st.timeoutMultiplier);
  if (global::DeviceType == global::DeviceTIRNN) systemJobsInit(JobLauncher(), st.timeoutMultiplier);
  // The downloadable files of the device type, then the telemetry runner,
  // the device summary and the telemetry providers.
  file::DoInit(&Runner(), file::TableFor(global::DeviceType, global::Ctx().host.GetOSFacts().OSVersion, cl.logFile),
               std::map<std::string, std::string>{{"cert.pem", global::Ctx().paths.cert}, {"key.pem", global::Ctx().paths.key}},
               "Veltrane API");
  switch (global::DeviceType) {
    case global::DeviceComputeN:
    case global::DeviceNetworkN:
    case global::DeviceTIRNN:
      telemetry::execSource = &Runner();
      break;
    default:
      break;
  }
  deviceSummaryInit();
  // The device roots after the job kinds (a Jobs collection lists them).
  const component::base::Service& svc = ServiceContext(cl);
  compute::DoInit(svc);
  network::DoInit(svc);
  memory::DoInit(svc);
  // The chassis tree keeps the runner on every type; on the enclosure
  // management blade it fixes the device ID.
  chassis::DoInit(svc);
  // The storage tree, on every device type: its start-up build registers
  // the routes of the enclosures' sub-resources.
  storage::DoInit(svc);
}

void registerRoutes() {
  logx::Debug.Printf("Registering routes for g.DeviceType:%+v", static_cast<int>(global::DeviceType));
  // The routes that take an upload, and how large a form each takes: any
  // other multipart form is held to the JSON body limit.
  netx::httpx::RegisterUpload("/*/Devices/*/Files/*", "POST", file::kUploadBytes);
  netx::httpx::RegisterUpload("/*/Devices/*/ZoneSets/**", "POST", zoneset::kUploadBytes);
  netx::httpx::RegisterUpload("/*/Devices/*/OperatingSystem/**", "POST", storage::kImageUploadBytes);
  // The device roots add their RegisterRoutes (with the two authenticators)
  // per device type:
  std::vector<std::string> trees;  // the device trees the home page links
  switch (global::DeviceType) {
    case global::DeviceComputeN:
    case global::DeviceZantheProxyN:
    case global::DeviceTIRNN:
      compute::RegisterRoutes();
      storage::RegisterRoutes();
      redfish::RegisterRoutes();
      trees = {"/Compute/Devices/", "/Storage/Devices/"};
      break;
    case global::DeviceNetworkN:
      network::RegisterRoutes();
      trees = {"/Network/Devices/"};
      break;
    case global::DeviceZantheEMIN:
    case global::DeviceTollenCrestN:
    case global::DeviceSaranthStorageBladeN:
      storage::RegisterRoutes();
      redfish::RegisterRoutes();
      trees = {"/Storage/Devices/"};
      break;
    case global::DeviceMemoryN:
      memory::RegisterRoutes();
      trees = {"/Memory/Devices/"};
      break;
    case global::DeviceSaranthBMCBladeN:
      chassis::RegisterRoutes();
      trees = {"/Chassis/Devices/"};
      break;
    default:
      break;
  }
  // Then on every device type, in this order: "/Query/" (also in lower case,
  // without the authentication wrapper), the API information resource under
  // "Query", the system routes and the GUI pages.
  query::RegisterRoutes();
  informationStructure::RegisterRoutes("Query");
  system::RegisterRoutes();
  app::RegisterRoutes(std::move(trees));
  global::Ctx().servers.handler = app::Handler;
}

int Startup(CommandLine& cl) {
  WatchStopSignals();
  http::RaiseDescriptorLimit();
  StartupState st;
  int code = 0;
  try {
    code = Sequence(cl, st);
  } catch (const std::exception& e) {
    logx::Error.Printf("Panic: %s\nStack:%s ", e.what(), http::CurrentStack());
    code = 0;
  } catch (...) {
    logx::Error.Printf("Panic: %s\nStack:%s ", "unknown failure", http::CurrentStack());
    code = 0;
  }
  if (st.netStop) st.netStop->Close();
  if (st.diskStop) st.diskStop->Close();
  if (const auto& listed = Started().listingsRead; listed.valid()) listed.wait();
  auth::Throttle().Flush();
  return code;
}

}  // namespace veltrane::main
