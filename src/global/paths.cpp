#include "global/paths.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <set>
#include <string_view>

#include "global/context.h"
#include "global/devicetype.h"
#include "global/settings.h"
#include "libs/auth/gate.h"
#include "libs/cim/service.h"
#include "libs/logx/log.h"
#include "platform/httpclient/httpclient.h"

namespace veltrane::global {

namespace {

// The libraries read no settings of the service: what they need of it is
// handed to them here, as functions that read the settings in force at each
// call (start-up and tests change them while the process runs).
[[maybe_unused]] const bool libraryHooks = [] {
  // The location records and the usage texts' example URLs.
  cim::SetLocationsFile([] { return Ctx().paths.locations; });
  cim::SetTreeWord([](bool proxied) { return GetDeviceType(proxied); });
  // The request gate: the blades' answers go without a Date header, the
  // enclosures log the clock line, and every request stamps its time.
  auth::SetRequestHooks({
      .withoutDate = [] { return DeviceType == DeviceSaranthStorageBladeN || DeviceType == DeviceSaranthBMCBladeN; },
      .logsClock = [] { return DeviceType == DeviceZantheEMIN || DeviceType == DeviceTollenCrestN; },
      .requestSeen = StampLastRequest,
  });
  return true;
}();

}  // namespace



namespace {

std::string ExecutableDirectory() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) {
    logx::Error.Print("Could not find executable path.");
    return ".";
  }
  std::string path(buf, static_cast<size_t>(n));
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  path.resize(slash);
  return path;
}

}  // namespace

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (name.empty()) return dir;
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

std::string TmpDirFromEnvironment() {
  const char* t = getenv("TMPDIR");
  return t != nullptr && *t != '\0' ? std::string(t) : std::string("/tmp");
}

Paths::Paths() : Paths(ExecutableDirectory(), TmpDirFromEnvironment()) {}

Paths::Paths(const std::string& exePath, const std::string& tmpDir) {
  tmp = tmpDir;
  scratch = tmpDir;
  saranthFwUpload = JoinPath(scratch, SaranthFwUploadFileName);
  saranthFwActivateScript = JoinPath(scratch, "stage/activate.sh");
  saranthFwActivateStatus = JoinPath(scratch, "activation_status");
  saranthFwInstallAction = JoinPath(scratch, "install_action");

  exe = exePath;
  support = JoinPath(exe, "supportfiles");
  persistent = support;
  installer = JoinPath(exe, "installerFiles");
  sesFwUpload = support;
  sesZoneSetUpload = support;

  const auto inSupport = [this](const std::string& name) { return JoinPath(support, name); };
  informationStructure = inSupport(PersistInformationStructureFileName);
  applicationSettings = inSupport(PersistApplicationSettingsFileName);
  accounts = inSupport(PersistAccountsFileName);
  signIns = inSupport(SignInsFileName);
  htpasswd = inSupport(HtpasswdFileName);
  htdigest = inSupport(HtdigestFileName);
  htjwt = inSupport(HtJWTFileName);
  ldapCert = inSupport(LdapCertFileName);
  cert = JoinPath(exe, CertFileName);
  key = JoinPath(exe, KeyFileName);
  defaultCert = inSupport(CertFileName);
  defaultKey = inSupport(KeyFileName);
  systemQuery = inSupport(PersistSystemQueryFileName);
  previousSystemQuery = inSupport(PersistPreviousSystemQueryFileName);
  systemGroups = inSupport(PersistSystemGroupsFileName);
  policies = inSupport(PersistPoliciesFileName);
  notifications = inSupport(PersistNotificationsFileName);
  rules = inSupport(PersistRulesFileName);
  assets = inSupport(PersistAssetsFileName);
  analytics = inSupport(PersistAnalyticsFileName);
  reports = inSupport(PersistReportsFileName);
  subscriptions = inSupport(PersistSubscriptionsFileName);
  alerts = inSupport(PersistAlertsFileName);
  telemetry = inSupport(PersistTelemetryFileName);
  redfishFwUpdateStatus = inSupport(PersistRedfishFWUpdateStatusFileName);
  systemJobsDir = inSupport(PersistSystemJobsFileName);
  locations = inSupport(LocationsFileName);
  auditLog = JoinPath(exe, AuditLogFileName);
  rebootJobs = inSupport(JobRebootFileName);
  systemJobs = inSupport(SystemJobFileName);

  lastRequest = JoinPath(tmp, LastRequestFileName);
}

void CreateLastRequestFile() {
  const Paths& paths = Ctx().paths;
  // The name is fixed in a shared directory: never follow a link planted
  // there, and only empty a regular file of our own.
  const int fd = open(paths.lastRequest.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  int err = fd < 0 ? errno : 0;
  if (fd >= 0) {
    struct stat st;
    if (fstat(fd, &st) != 0)
      err = errno;
    else if (!S_ISREG(st.st_mode) || st.st_uid != geteuid())
      err = EPERM;
    else if (ftruncate(fd, 0) != 0)
      err = errno;
    close(fd);
  }
  if (err != 0) {
    logx::Error.Printf("Error creating lastRequestFilePath, error:%+v",
                       "open " + paths.lastRequest + ": " + strerror(err));
    return;
  }
  logx::Debug.Printf("lastRequestFilePath created at: %s", paths.lastRequest);
}

void UpdateLastRequestFile() {
  const Paths& paths = Ctx().paths;
  if (utimensat(AT_FDCWD, paths.lastRequest.c_str(), nullptr, AT_SYMLINK_NOFOLLOW) != 0) {
    logx::Error.Printf("Error updating lastRequestFilePath, error: %+v",
                       "chtimes " + paths.lastRequest + ": " + strerror(errno));
  }
}

void StampLastRequest() {
  // The coarse clock is read without entering the kernel; a stamp counts
  // for the second it was made in.
  static std::atomic<int64_t> stamped{-1};
  timespec now {};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  int64_t last = stamped.load(std::memory_order_relaxed);
  if (last == now.tv_sec) return;
  if (!stamped.compare_exchange_strong(last, now.tv_sec, std::memory_order_relaxed)) return;
  UpdateLastRequestFile();
}

bool IsStaleTempName(std::string_view name) {
  // "." + the file's name + ".tmp-" + six letters or digits.
  constexpr std::string_view kMark = ".tmp-";
  constexpr size_t kRandom = 6;
  if (name.size() < 1 + 1 + kMark.size() + kRandom || name.front() != '.') return false;
  const std::string_view random = name.substr(name.size() - kRandom);
  if (name.substr(name.size() - kRandom - kMark.size(), kMark.size()) != kMark) return false;
  for (char c : random)
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  return true;
}

int RemoveStaleTempFiles(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return 0;
  int removed = 0;
  const int dfd = dirfd(d);
  while (const dirent* e = readdir(d)) {
    if (!IsStaleTempName(e->d_name)) continue;
    struct stat st;
    // Only regular files of this user; a link is never followed.
    if (fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid())
      continue;
    if (unlinkat(dfd, e->d_name, 0) == 0) {
      ++removed;
      logx::Info.Printf("Removed stale temporary file %s", JoinPath(dir, e->d_name));
    }
  }
  closedir(d);
  return removed;
}

namespace {

std::string Dir(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::string MakeScratchDirectory(const std::string& tmpDir) {
  const std::string own = JoinPath(tmpDir, "veltrane." + std::to_string(geteuid()));
  if (mkdir(own.c_str(), 0700) != 0 && errno != EEXIST) {
    logx::Warning.Printf("Cannot create scratch directory %s: %s", own, strerror(errno));
  }
  struct stat st;
  // Never a link, never someone else's directory.
  if (lstat(own.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() && chmod(own.c_str(), 0700) == 0)
    return own;
  std::string fresh = JoinPath(tmpDir, "veltrane.XXXXXX");
  if (mkdtemp(fresh.data()) == nullptr) {
    logx::Error.Printf("Cannot create scratch directory in %s: %s", tmpDir, strerror(errno));
    return {};
  }
  return fresh;
}

void PrepareTLSPinDirectory() {
  const Paths& paths = Ctx().paths;
  const std::string dir = JoinPath(paths.persistent, TLSPinDirectoryName);
  struct stat st {};
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    logx::Error.Printf("Cannot create the TLS key pin directory %s: %s", dir, strerror(errno));
  else if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid())
    logx::Error.Printf("The TLS key pin directory %s is not a directory of this user", dir);
  else if ((st.st_mode & 0777) != 0700 && chmod(dir.c_str(), 0700) != 0)
    logx::Error.Printf("Cannot make the TLS key pin directory %s private: %s", dir, strerror(errno));
  // Set even when it cannot be used: recording a first key then fails and
  // nothing is sent, rather than pins silently living in memory.
  httpclient::SetPinDirectory(dir);
}

void PrepareFiles() {
  const Paths& paths = Ctx().paths;
  // Every directory the service writes whole files into.
  std::set<std::string> dirs = {paths.exe, paths.support, paths.persistent, JoinPath(paths.exe, "proc")};
  for (const std::string* p :
       {&paths.informationStructure, &paths.applicationSettings, &paths.accounts,
        &paths.htpasswd, &paths.htdigest, &paths.htjwt, &paths.ldapCert, &paths.cert, &paths.key,
        &paths.defaultCert, &paths.defaultKey, &paths.systemQuery, &paths.previousSystemQuery,
        &paths.systemGroups, &paths.policies, &paths.notifications, &paths.rules,
        &paths.assets, &paths.analytics, &paths.reports, &paths.subscriptions,
        &paths.alerts, &paths.telemetry, &paths.redfishFwUpdateStatus, &paths.locations,
        &paths.rebootJobs, &paths.systemJobs})
    if (!p->empty()) dirs.insert(Dir(*p));
  if (!paths.systemJobsDir.empty()) dirs.insert(paths.systemJobsDir);
  for (const std::string& d : dirs) RemoveStaleTempFiles(d);
  CreateLastRequestFile();
  PrepareTLSPinDirectory();
  // Uploads, firmware staging and log bundles live in a directory of the
  // service's own, not beside other users' files in the shared temporary
  // directory.
  if (paths.scratch == paths.tmp) {
    const std::string scratch = MakeScratchDirectory(paths.tmp);
    if (!scratch.empty()) UpdateSaranthTmpDir(scratch);
  }
}

}  // namespace veltrane::global
