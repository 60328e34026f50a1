// Device-type initialisation: where each device type keeps its files, how
// its audit records are stamped, which addresses it reports as its own and
// which tools it checks for.
#include <errno.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <thread>

#include "global/context.h"
#include "global/defaultfiles.h"
#include "global/devicetype.h"
#include "global/paths.h"
#include "global/settings.h"
#include "libs/logx/audit.h"
#include "libs/logx/log.h"
#include "libs/logx/stats.h"
#include "libs/nvme/cli.h"
#include "libs/orchestration/orchestration.h"
#include "libs/scsi/sgutils.h"
#include "main/startup.h"

namespace veltrane::main {

namespace {

using global::DeviceTypeN;
using global::JoinPath;

// Address filters that replace `ifaceip` on the types with fixed networks.
const std::string kIPv4Filter =
    R"(\b((25[0-5]|(2[0-4]|1{0,1}[0-9]){0,1}[0-9])\.){3,3}(25[0-5]|(2[0-4]|1{0,1}[0-9]){0,1}[0-9])\b)";
// The adjacent raw strings join into one pattern, IPv4 first and the IPv6 spellings after it. Each
// piece but the last ends in "|"; losing one would fuse two alternatives into a sequence.
const std::string kIPv4OrIPv6Filter =
    R"((\b((25[0-5]|(2[0-4]|1{0,1}[0-9]){0,1}[0-9])\.){3,3}(25[0-5]|(2[0-4]|1{0,1}[0-9]){0,1}[0-9])\b)|)"
    R"(((([0-9a-fA-F]{1,4}:){7,7}[0-9a-fA-F]{1,4}|([0-9a-fA-F]{1,4}:){1,7}:|([0-9a-fA-F]{1,4}:){1,6}:[0-9a-fA-F]{1,4}|)"
    R"(([0-9a-fA-F]{1,4}:){1,5}(:[0-9a-fA-F]{1,4}){1,2}|([0-9a-fA-F]{1,4}:){1,4}(:[0-9a-fA-F]{1,4}){1,3}|)"
    R"(([0-9a-fA-F]{1,4}:){1,3}(:[0-9a-fA-F]{1,4}){1,4}|([0-9a-fA-F]{1,4}:){1,2}(:[0-9a-fA-F]{1,4}){1,5}|)"
    R"([0-9a-fA-F]{1,4}:((:[0-9a-fA-F]{1,4}){1,6})|:((:[0-9a-fA-F]{1,4}){1,7}|:)|)"
    R"([fF][eE]80:(:[0-9a-fA-F]{0,4}){0,4}%[0-9a-zA-Z]{1,}|)"
    R"(::([fF]{4}(:0{1,4}){0,1}:){0,1}((25[0-5]|(2[0-4]|1{0,1}[0-9]){0,1}[0-9])\.){3,3}(25[0-5]|(2[0-4]|1{0,1}[0-9]){0,1}[0-9])|)"
    R"(([0-9a-fA-F]{1,4}:){1,4}:((25[0-5]|(2[0-4]|1{0,1}[0-9]){0,1}[0-9])\.){3,3}(25[0-5]|(2[0-4]|1{0,1}[0-9]){0,1}[0-9]))))";
// Interface-name filters.
const std::string kSwitchInterfaces = "(?m:^eth|^Ethernet|^Vlan|=eth|=Ethernet|=Vlan)";
// Needs a digit from 1 to 9 right after "eth", so eth0 is left out while eth1 matches.
const std::string kEnclosureInterfaces = "eth[1-9]+";
// The m flag lets ^ match at the start of every line, not just of the text; the "=" forms match a
// name behind an equals sign.
const std::string kStorageInterfaces = "(?m:^eth|^en|=eth|=en)";
// At a line start only names beginning with eth1 or en1 match, eth10 among them; behind "=" the
// number does not matter.
const std::string kManagementBladeInterfaces = "(?m:^eth1|^en1|=eth|=en)";

// The support directory must be there on the types that ship it.
ExitCode RequireSupportDirectory() {
  global::Ctx().paths.persistent = global::Ctx().paths.support;
  if (NotExist(global::Ctx().paths.persistent)) {
    logx::Error.Print("Persistent directory does not exist, exiting...");
    return 1;
  }
  return std::nullopt;
}

// The support directory as the persistent directory, made (owner-only) when
// missing on the types that do not ship it: the deployment secrets and the
// accounts are written into it before anything else would make it.
ExitCode KeepSupportDirectory() {
  global::Ctx().paths.persistent = global::Ctx().paths.support;
  const std::string& dir = global::Ctx().paths.persistent;
  // NotExist is true for ENOENT alone, so a directory that cannot be examined counts as present
  // and no mkdir is tried.
  if (!NotExist(dir)) return std::nullopt;
  // EEXIST is success, since another process may make the directory between the check and this
  // call. mkdir makes just the last path component, so a missing parent ends in exit code 2.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    logx::Error.Printf("Cannot create persistent directory %s: %s; exiting", dir, std::strerror(errno));
    return 2;
  }
  logx::Info.Printf("Persistent directory %s was missing and is made", dir);
  return std::nullopt;
}

// "pelmar" inside `parent`: the parent must be there, the directory is made.
ExitCode MakePersistentDirectory(const std::string& parent) {
  if (NotExist(parent)) {
    logx::Error.Print("Persistent file path does not exist; exiting.");
    return 1;
  }
  global::Ctx().paths.persistent = JoinPath(parent, "pelmar");
  // The order of the operands matters: mkdir runs only for a missing directory, and errno is read
  // only after mkdir failed.
  if (NotExist(global::Ctx().paths.persistent) && ::mkdir(global::Ctx().paths.persistent.c_str(), 0755) != 0 &&
      errno != EEXIST) {
    logx::Error.Print("Cannot create presistent directory");
    return 2;
  }
  return std::nullopt;
}

// The persisted documents, secrets and rings move into the persistent directory.
void MovePersistedFiles(bool withLdapCert) {
  // Reads paths.persistent at each call, so the caller must have set that path first; in
  // deviceInit RequireSupportDirectory or MakePersistentDirectory does so.
  const auto in = [](const std::string& name) { return JoinPath(global::Ctx().paths.persistent, name); };
  global::Ctx().paths.auditLog = in(global::AuditLogFileName);
  logx::SetAuditLogPath(global::Ctx().paths.auditLog);
  logx::statsPaths.diskLog = in("diskstats.bin");
  global::Ctx().paths.locations = in(global::LocationsFileName);
  global::Ctx().paths.informationStructure = in(global::PersistInformationStructureFileName);
  global::Ctx().paths.accounts = in(global::PersistAccountsFileName);
  global::Ctx().paths.signIns = in(global::SignInsFileName);
  global::Ctx().paths.htdigest = in(global::HtdigestFileName);
  global::Ctx().paths.htjwt = in(global::HtJWTFileName);
  global::Ctx().paths.htpasswd = in(global::HtpasswdFileName);
  global::Ctx().paths.cert = in(global::CertFileName);
  global::Ctx().paths.key = in(global::KeyFileName);
  // When false, ldapCert keeps the value it had; of the callers only the DeviceZantheEMIN case
  // passes true.
  if (withLdapCert) global::Ctx().paths.ldapCert = in(global::LdapCertFileName);
}

// With all false, only the directory and syslog are set and the other log paths keep their earlier
// values.
void SetSysLogPaths(bool all) {
  global::Ctx().paths.sysLogDir = "/var/log";
  global::Ctx().paths.sysLog = JoinPath(global::Ctx().paths.sysLogDir, "syslog");
  if (all) {
    global::Ctx().paths.authLog = JoinPath(global::Ctx().paths.sysLogDir, "auth.log");
    global::Ctx().paths.kernLog = JoinPath(global::Ctx().paths.sysLogDir, "kern.log");
    global::Ctx().paths.messagesLog = JoinPath(global::Ctx().paths.sysLogDir, "messages");
    global::Ctx().paths.secureLog = JoinPath(global::Ctx().paths.sysLogDir, "secure");
    global::Ctx().paths.dmesgLog = JoinPath(global::Ctx().paths.sysLogDir, "dmesg");
  }
}

// Builds on paths.persistent, so it has to follow the step that sets it.
void SetLegalTextPaths(bool eula) {
  global::Ctx().paths.notices = JoinPath(global::Ctx().paths.persistent, "notices.txt");
  if (eula) global::Ctx().paths.eula = JoinPath(global::Ctx().paths.persistent, "eula.txt");
}

// Only logged: checked after listening.
void CheckTargetService() {
  AfterListening([] {
    // The brackets keep grep from finding itself: the pattern matches "nvmf_tgt", while grep's own
    // command line holds "[n]vmf_tgt". Without them the output would hardly ever be empty.
    auto [out, err] = Runner().LoggedShell("ps -ax | grep [n]vmf_tgt");
    if (out.empty()) logx::Debug.Print("The target services are likely not running.");
  });
}

// Runs after KeepSupportDirectory, which makes the directory the persisted documents are placed
// in. It returns no exit code: an unknown executable path or a failed tool check is logged and
// start-up goes on.
void AccessServerInit() {
  if (global::Ctx().paths.exe == ".") logx::Error.Print("Could not find executable path.");
  global::Ctx().paths.persistent = global::Ctx().paths.support;
  global::CreateDefaultSystemLevelFiles();
  // Certificate and key sit beside the executable on this type, not in the persistent directory
  // where MovePersistedFiles puts them.
  global::Ctx().paths.cert = JoinPath(global::Ctx().paths.exe, global::CertFileName);
  global::Ctx().paths.key = JoinPath(global::Ctx().paths.exe, global::KeyFileName);
  SetLegalTextPaths(true);

  // The orchestration tools cannot change while the service runs: checked
  // once, after listening (up to six commands, seconds each); the flags
  // read false until the checks are done, and change together (the API
  // information document changes once).
  AfterListening([] {
    const bool ansible = orchestration::AnsibleInstalled(Runner());
    const bool python = orchestration::Python3Installed(Runner());
    const bool info = orchestration::TMQInfoModule(Runner());
    const bool command = orchestration::TMQCommandModule(Runner());
    const bool nslookup = orchestration::NslookupInstalled(Runner());
    global::Ctx().settings.ansibleControlNodeInstalled = ansible;
    global::Ctx().settings.python3Installed = python;
    global::Ctx().settings.ansibleTMQInfoModuleInstalled = info;
    global::Ctx().settings.ansibleTMQCommandModuleInstalled = command;
    global::Ctx().settings.nslookupInstalled = nslookup;
    logx::Debug.Printf("Ansible installed = %+v", ansible);
    logx::Debug.Printf("Python3 installed = %+v", python);
    logx::Debug.Printf("TMQ Info Module installed = %+v", info);
    logx::Debug.Printf("TMQ Command Module = %+v", command);
    logx::Debug.Printf("nslookup installed = %+v", nslookup);
    // All five must be present; with one missing the warning is logged, though the flags of the
    // others stay true.
    if (ansible && python && info && command && nslookup) {
      logx::Info.Print("TIRN Orchestration is enabled");
    } else {
      logx::Warning.Print("TIRN Orchestration is not enabled");
    }
  });

  // The documents below are ones MovePersistedFiles does not cover. That function is not called
  // for this type, so the accounts and password file paths are not set here.
  const auto in = [](const std::string& name) { return JoinPath(global::Ctx().paths.persistent, name); };
  global::Ctx().paths.systemQuery = in(global::PersistSystemQueryFileName);
  global::Ctx().paths.previousSystemQuery = in(global::PersistPreviousSystemQueryFileName);
  global::Ctx().paths.systemGroups = in(global::PersistSystemGroupsFileName);
  global::Ctx().paths.systemJobsDir = in(global::PersistSystemJobsFileName);
  global::Ctx().paths.policies = in(global::PersistPoliciesFileName);
  global::Ctx().paths.subscriptions = in(global::PersistSubscriptionsFileName);
  global::Ctx().paths.alerts = in(global::PersistAlertsFileName);
  global::Ctx().paths.assets = in(global::PersistAssetsFileName);
  global::Ctx().paths.analytics = in(global::PersistAnalyticsFileName);
  global::Ctx().paths.reports = in(global::PersistReportsFileName);
  global::Ctx().paths.notifications = in(global::PersistNotificationsFileName);
  global::Ctx().paths.telemetry = in(global::PersistTelemetryFileName);
}

}  // namespace

bool NotExist(const std::string& path) {
  struct stat st;
  // errno is read only after stat failed, as success does not set it. A path blocked by
  // permissions fails with EACCES and gives false, so authenticationInit does not take such a
  // password file for a missing one and make default accounts.
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// Picks the set-up by global::DeviceType and returns nullopt to go on, or an exit code at the
// first directory failure. In each case the directory helper comes before the steps that build on
// paths.persistent. Where a case assigns cl.ifaceIP and cl.ifaceName, values given on the command
// line are replaced.
ExitCode deviceInit(CommandLine& cl) {
  switch (global::DeviceType) {
    case global::DeviceComputeN:
      logx::DoInit(true);
      if (auto code = KeepSupportDirectory()) return code;
      // The tool checks only warn: they run after listening, and nothing
      // waits for them (the process ends without tearing them down).
      AfterListening([] {
        (void)nvme::CliAppInstalled(Runner());
        (void)scsi::SgutilsInstalled(Runner());
      });
      global::Ctx().paths.locations = JoinPath(global::Ctx().paths.support, global::LocationsFileName);
      // Disk statistics go under "data" beside the executable on this type, while the locations
      // file goes to the support directory.
      logx::statsPaths.diskLog = JoinPath(JoinPath(global::Ctx().paths.exe, "data"), "diskstats.bin");
      SetSysLogPaths(true);
      SetLegalTextPaths(true);
      break;
    case global::DeviceNetworkN:
      logx::DoInit(true);
      cl.ifaceIP = kIPv4OrIPv6Filter;
      cl.ifaceName = kSwitchInterfaces;
      if (auto code = KeepSupportDirectory()) return code;
      SetSysLogPaths(false);
      SetLegalTextPaths(true);
      break;
    case global::DeviceZantheProxyN:
      logx::DoInit(false);
      if (auto code = KeepSupportDirectory()) return code;
      SetLegalTextPaths(false);
      break;
    case global::DeviceZantheEMIN:
      logx::DoInit(false);
      cl.ifaceIP = kIPv4Filter;
      cl.ifaceName = kEnclosureInterfaces;
      if (auto code = RequireSupportDirectory()) return code;
      MovePersistedFiles(true);
      break;
    case global::DeviceMemoryN:
      logx::DoInit(false);
      if (auto code = KeepSupportDirectory()) return code;
      break;
    case global::DeviceTollenCrestN:
      logx::DoInit(false);
      cl.ifaceIP = kIPv4Filter;
      cl.ifaceName = kStorageInterfaces;
      if (auto code = RequireSupportDirectory()) return code;
      MovePersistedFiles(false);
      CheckTargetService();
      break;
    case global::DeviceSaranthStorageBladeN:
      logx::DoInit(false);
      cl.ifaceIP = kIPv4Filter;
      cl.ifaceName = kStorageInterfaces;
      // The parent must already exist: without /data/ start-up ends with exit code 1, and if
      // "pelmar" cannot be made in it, with 2.
      if (auto code = MakePersistentDirectory("/data/")) return code;
      MovePersistedFiles(false);
      CheckTargetService();
      break;
    case global::DeviceSaranthBMCBladeN:
      logx::DoInit(false);
      cl.ifaceIP = kIPv4OrIPv6Filter;
      cl.ifaceName = kManagementBladeInterfaces;
      if (auto code = MakePersistentDirectory("/opt/tmq/")) return code;
      MovePersistedFiles(false);
      // Must follow MakePersistentDirectory, which sets the path passed here.
      global::UpdateSaranthTmpDir(global::Ctx().paths.persistent);
      break;
    case global::DeviceTIRNN:
      if (auto code = KeepSupportDirectory()) return code;
      AccessServerInit();
      logx::DoInit(true);
      break;
    default:
      // Types 0, 2, 5 and 6 keep "supportfiles" and the audit log's start state.
      if (auto code = KeepSupportDirectory()) return code;
      break;
  }
  return std::nullopt;
}

// Lists the types that skip the check. The two Saranth blades and any type without a case fall to
// the default, so a new device type is verified until it is added here.
bool NeedsFwVerify() {
  switch (global::DeviceType) {
    case global::DeviceComputeN:
    case global::DeviceNetworkN:
    case global::DeviceZantheProxyN:
    case global::DeviceZantheEMIN:
    case global::DeviceMemoryN:
    case global::DeviceTollenCrestN:
    case global::DeviceTIRNN:
      return false;
    default:
      return true;
  }
}

// Returns nothing, so the outcome shows only in the log and a failure does not stop the caller.
// With tries 3 and a pause of 2 s there are at most three attempts and two pauses, 4 s plus the
// tool's own run time. With tries 0 the loop is skipped and the final error is logged at once.
void fwVerify(const std::string& tool, int tries, std::chrono::milliseconds pause) {
  logx::Debug.Print("Running FW verifications.");
  for (int i = 0; i < tries; ++i) {
    struct stat st;
    // A missing file uses up a try like a failed run, so a tool that appears during the pauses is
    // still picked up.
    if (::stat(tool.c_str(), &st) != 0) {
      logx::Error.Printf("Missing required file %s, retrying", tool);
    } else {
      auto [out, err] = Runner().LoggedExec({tool});
      // An exit code of 0 with no output counts as a failure and is retried.
      if (err.ReturnCode == 0 && !out.empty()) return;
      logx::Warning.Printf("Error calling %s, attempting retry,  error %+v", tool, err.Stderr);
    }
    // No pause after the last try, as nothing would follow it but the error.
    if (i + 1 < tries) std::this_thread::sleep_for(pause);
  }
  logx::Error.Print("Retries expired - FW is lacking a required service/function.");
}

}  // namespace veltrane::main
