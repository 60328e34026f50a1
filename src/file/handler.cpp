// Answering the requests below a device's Files/: reads, the telemetry
// bundle, uploads and the removal of the LDAP certificate.
#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "component/base/resource.h"
#include "file/files.h"
#include "global/context.h"
#include "global/paths.h"
#include "global/scratch.h"
#include "global/servers.h"
#include "global/settings.h"
#include "global/tlspair.h"
#include "global/uri.h"
#include "job/job.h"
#include "libs/logx/audit.h"
#include "libs/logx/log.h"
#include "component/base/call.h"
#include "libs/netx/httpx/transfer.h"
#include "libs/netx/httpx/writer.h"
#include "platform/file/file.h"
#include "platform/fmt/fmt.h"
#include "platform/json/write.h"

namespace veltrane::file {

namespace httpx = netx::httpx;
namespace base = component::base;

// Called by the detached thread of PostTLSPair about five seconds after an upload was answered, so
// it must not be reassigned while such a thread is pending. An empty function is allowed; the
// thread then restarts nothing.
std::function<void()> ServerRestart = global::RestartServers;

namespace {

constexpr std::string_view kMissing = "Files is nil or Files has no instances.";
// 16 * 1,048,576 = 16,777,216; both ProcessPost calls below pass it.
constexpr int64_t kFormMemory = 16 << 20;

// These two IDs name upload endpoints, not entries of Members, so callers test for them before
// they look for a member.
bool IsTarget(std::string_view id) { return id == "TLSCertAndKey" || id == "LDAPCert"; }

// The ID is not compared with the member: a non-empty ID together with exactly one member counts
// as an instance request. Anything else gives null, which Get answers with the collection. The
// pointer is borrowed from `fls` and ends with it.
const File* Member(const Files& fls, const std::string& id) {
  if (id.empty() || fls.Members.size() != 1) return nullptr;
  return fls.Members.front().get();
}

// Only "does not exist" counts as missing.
bool Missing(const std::string& path) {
  // stat follows links, so a link whose target is gone counts as missing too. Another failure,
  // such as EACCES, returns false and is left for the later open to report.
  struct stat st;
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// A device ID that may name files: letters, digits and ".-_:".
bool SafeID(const std::string& id) {
  // "." and ".." consist of allowed characters but name directories, so the loop below would let
  // them through.
  if (id.empty() || id == "." || id == "..") return false;
  // The ID ends up in file names and in glob patterns, so "/", "*", "?" and "[" must not pass. The
  // cast matters because isalnum is undefined for negative char values.
  for (char c : id)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_' && c != ':') return false;
  return true;
}

std::vector<std::string> Glob(const std::string& pattern) {
  std::vector<std::string> out;
  glob_t g{};
  // No match and a failed search both leave the result empty; callers cannot tell them apart. The
  // zeroed glob_t keeps globfree valid in either case.
  if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  }
  ::globfree(&g);
  return out;
}

// The log files directly inside the directories of the scratch area that
// match `dirPattern`: regular files whose name holds a dot and does not
// begin with one (what the pattern "<dir>/*.*" names), only in real
// directories of this user, no links.
std::vector<std::string> ScratchLogs(const std::string& dirPattern) {
  std::vector<std::string> out;
  for (const std::string& dir : Glob(dirPattern)) {
    struct stat st;
    // lstat looks at the entry itself, so a link to a directory fails S_ISDIR instead of being
    // entered.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    std::error_code ec;
    // With `ec`, a directory that cannot be opened gives the end iterator, so it is skipped
    // without an exception.
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
      const std::string name = e.path().filename().string();
      if (name.empty() || name.front() == '.' || name.find('.') == std::string::npos) continue;
      // The link test has to be there as well: is_regular_file follows links and would accept one
      // that points to a regular file.
      if (e.is_symlink(ec) || !e.is_regular_file(ec)) continue;
      out.push_back(e.path().string());
    }
  }
  // Directory iteration has no defined order; sorting gives the archive a stable one.
  std::sort(out.begin(), out.end());
  return out;
}

std::string FileTime(std::time_t now) {
  std::tm tm{};
  gmtime_r(&now, &tm);
  // tm_year counts from 1900 and tm_mon from 0: time 0 has 70 and 0, which gives
  // "19700101_00_00_00_UTC".
  return fmt::Sprintf("%04d%02d%02d_%02d_%02d_%02d_UTC", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                      tm.tm_min, tm.tm_sec);
}

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a `to` that contains `from` is not replaced
  // again. `from` must not be empty, as it would match everywhere and the loop would not end.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}

// Stages the telemetry as a JSON file in a directory of its own, adds the row's files and the
// device's scratch logs, has them packed into that same directory and sends the archive from
// memory. Every failure on the way is answered with a 500.
void Bundle(base::Call& c, const File& f, std::string deviceType) {
  http::Request& r = c.r;
  std::string tel = "{}";
  std::optional<std::string> deviceID;
  // The hook may be unset; the bundle then carries "{}" and no device ID.
  if (GetTelemetry) std::tie(tel, deviceID) = GetTelemetry(r);
  // A provider with nothing to give (no host address): no members.
  if (tel.empty()) tel = "null";
  // An unusable ID costs only the ID: the bundle is still sent, but without the ID in its name and
  // without the scratch logs, which are found by ID.
  if (deviceID && !SafeID(*deviceID)) {
    logx::Warning.Printf("Telemetry device ID not usable in file names: %s", *deviceID);
    deviceID.reset();
  }
  std::string self(r.header.Get("Referer"));
  // Turns the page the request came from into the telemetry link: a path "/x/Files/" becomes
  // "/x/Telemetry/". Every occurrence is replaced, and a request without Referer leaves the text
  // empty.
  ReplaceAll(self, "Files", "Telemetry");
  std::string jsonOut = "{ \"Self\" : ";
  json::AppendQuoted(jsonOut, self + " ");
  jsonOut += ", \"Members\" : ";
  // Inserted as it is, not quoted, so the provider must deliver valid JSON; this is why an empty
  // text became "null" above.
  jsonOut += tel;
  jsonOut += "}";
  // This also overrides a "storage" set by ReadMember, so neither of the deviceType tests below
  // applies: the row's files stay in and no scratch logs are gathered.
  if (global::DeviceType == global::DeviceTIRNN) deviceType = "TIRN";

  std::string alias = f.row.Alias;
  // The alias becomes part of file names and of the unquoted filename in Content-Disposition,
  // where a space would end the name: "My Logs" becomes "MyLogs".
  std::erase(alias, ' ');
  const std::string fileTime = FileTime(std::time(nullptr));
  // A directory of this request's own: two bundles of one second do not meet.
  std::string dir = global::JoinPath(global::Ctx().paths.scratch, fileTime + ".XXXXXX");
  // mkdtemp writes the real suffix over the X's in `dir` itself, so from here on `dir` is the
  // created directory. Only its owner can enter it.
  if (::mkdtemp(dir.data()) == nullptr) {
    const std::string msg = fmt::Sprintf("Creating temporary directory failed: %s", std::strerror(errno));
    logx::Error.Print(msg);
    return httpx::Page500HandlerFuncWithMessage(c.w, r, msg);
  }
  // Removes the staging directory on every return below, including the error ones. The error_code
  // overload keeps a failed removal from throwing out of the destructor.
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } cleanup{dir};

  const std::string jsonPath = global::JoinPath(dir, alias + ".json");
  if (Error err = WriteAtomic(jsonPath, jsonOut, 0644)) {
    const std::string msg = fmt::Sprintf("Error writing telemetry data:%+v", err);
    logx::Error.Print(msg);
    return httpx::Page500HandlerFuncWithMessage(c.w, r, msg);
  }
  std::vector<std::string> paths = f.row.FilePaths;
  std::vector<std::string> scratchLogs;
  // The directories the controller and drive log bundles of the device left
  // (its telemetry read above makes them anew).
  std::vector<std::string> logDirs;
  // A storage device's bundle leaves out the files of the row; it holds the device's logs, if any,
  // and the JSON.
  if (deviceType == "storage") paths.clear();
  if ((deviceType == "compute" || deviceType == "storage") && deviceID) {
    for (const char* kind : {"tirn_allLog_%s_enclosure_", "tirn_e6Logs_%s_controllers_", "tirn_e6Logs_%s_media_"}) {
      // With the ID "A1" the first prefix is "tirn_allLog_A1_enclosure_". It is kept without the
      // "*", since the removal at the end takes the bare prefix.
      logDirs.push_back(fmt::Sprintf(kind, *deviceID));
      for (std::string& p : ScratchLogs(global::JoinPath(global::Ctx().paths.scratch, logDirs.back() + "*")))
        scratchLogs.push_back(std::move(p));
    }
  }
  // A separate list, because the loop below walks `paths` while it appends; growing the walked
  // vector would invalidate its iterators.
  std::vector<std::string> files = paths;
  // Adds the siblings that carry a further suffix: for "app.log" the pattern "app.log.*" finds
  // "app.log.1".
  for (const std::string& p : paths)
    for (std::string& m : Glob(p + ".*")) files.push_back(std::move(m));
  files.insert(files.end(), scratchLogs.begin(), scratchLogs.end());
  files.push_back(jsonPath);
  if (logx::Debug.Enabled()) {
    std::string joined;
    for (const auto& p : files) joined += (joined.empty() ? "" : "|") + p;
    logx::Debug.Printf("TARing files: %+v", joined);
  }
  // Alias "Logs", type "compute" and ID "A1" at time 0 give
  // "Logs_compute_A1_19700101_00_00_00_UTC.tgz"; without an ID that part and its underscore are
  // left out.
  std::string name = alias + "_" + deviceType + "_";
  if (deviceID) name += *deviceID + "_";
  name += fileTime + ".tgz";
  if (Error err = httpx::TarAndDownload(c.w, r, files, name, dir, true, false)) {
    // The staging directory is the server's own: named in the log only.
    std::string msg = err.Message();
    const std::string staging = dir + "/";
    // The search goes on at the same position, since the erase moved the rest of the text there.
    // What remains of a staged path is its bare file name.
    for (auto at = msg.find(staging); at != std::string::npos; at = msg.find(staging, at)) msg.erase(at, staging.size());
    return httpx::Page500HandlerFuncWithMessage(c.w, r, msg);
  }
  std::string archive;
  // Read completely before the first header is set, so that a failure here can still be answered
  // with a 500.
  if (Error err = Read(global::JoinPath(dir, name), archive)) {
    logx::Error.Print(err.Message());
    return httpx::Page500HandlerFuncWithMessage(c.w, r, err.Message());
  }
  c.w.Header().Set("Content-Type", "application/x-gzip");
  c.w.Header().Set("Content-Disposition", "attachment; filename=" + name);
  c.w.WriteHeader(200);
  c.w.Write(archive);
  // The log directories go whole once their files are sent.
  for (const std::string& prefix : logDirs) global::RemoveScratchEntries(prefix);
}

// Checks that there is something to read, settles the device type, and then hands tar rows to
// Bundle or sends the single file itself.
void ReadMember(base::Call& c, const File& f) {
  http::Request& r = c.r;
  const Metadata& row = f.row;
  const std::string& id = c.id;
  if (!row.Tar) {
    bool any = false;
    for (const std::string& p : row.FilePaths) {
      if (Missing(p))
        logx::Warning.Printf("File does not exist, file:%s", p);
      else
        any = true;
    }
    // One existing file is enough to go on. A row without paths ends here as well, which is what
    // makes the front() further down valid.
    if (!any) {
      logx::Error.Print("File does not exist");
      return httpx::Page404HandlerFuncWithMessage(c.w, r, "File does not exist");
    }
  }
  std::string deviceType;
  // A device type not in the map leaves the text empty.
  if (auto it = global::DeviceTypesCLIHelp.find(global::DeviceType); it != global::DeviceTypesCLIHelp.end())
    deviceType = it->second;
  // The request path outranks the host's own type: whatever is read below a storage device is
  // bundled as "storage".
  if (r.path.find("/Storage/Devices/") != std::string::npos) deviceType = "storage";
  if (row.Tar) return Bundle(c, f, deviceType);
  // Only rows without tar get here, and one response body can carry just one file.
  if (row.FilePaths.size() > 1) {
    const std::string msg =
        fmt::Sprintf("Incorrect file definition; includes multiple files but tar==false for ID:%s", id);
    logx::Error.Print(msg);
    return httpx::Page500HandlerFuncWithMessage(c.w, r, msg);
  }
  const std::string& path = row.FilePaths.front();
  // The body comes from the audit logger, so the open and the file type checks below do not
  // concern this path.
  if (path == global::Ctx().paths.auditLog) {
    c.w.Header().Set("Content-Type", row.ContentType);
    c.w.WriteHeader(200);
    c.w.Write(logx::AuditLog().ReadNonZero());
    return;
  }
  // Streamed from the file; opened here so that a failure is answered. Only
  // a regular file in its place is served: a link put there is not followed.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  struct stat st;
  // The file was there for the check at the top but can vanish before the open; this late loss is
  // answered with 204, not 404.
  if (fd < 0 && errno == ENOENT) {
    logx::Warning.Printf("File does not exist, file:%s", path);
    return httpx::Page204HandlerFunc(c.w, r);
  }
  // The order matters: fstat runs only on a valid descriptor, and `st` is looked at only after
  // fstat filled it. O_NONBLOCK lets the open of a FIFO return at once, so that S_ISREG can refuse
  // it.
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const std::string msg = fmt::Sprintf("Error reading file for ID:%s, error:%+v", id,
                                         fd < 0 && errno != ELOOP ? std::strerror(errno) : "not a regular file");
    // Closed only after the message is built, as close may change errno.
    if (fd >= 0) ::close(fd);
    logx::Error.Print(msg);
    return httpx::Page500HandlerFuncWithMessage(c.w, r, msg);
  }
  ::close(fd);
  c.w.Header().Set("Content-Type", row.ContentType);
  c.w.WriteHeader(200);
  c.w.WriteFile(path, 0, static_cast<uint64_t>(st.st_size));
}

// Decides by a fixed order: upload endpoints, then the collection, then the access flags of the
// row, and only then the content.
void Get(base::Call& c) {
  auto& fls = c.Kept<Files>();
  if (IsTarget(c.id)) return httpx::Page405HandlerFuncWithMessage(c.w, c.r, "", "", c.allowed);
  const File* f = Member(fls, c.id);
  if (!f) {
    // The collection.
    return httpx::Page200HandlerFuncWithBody(c.w, c.r, c.doc.Data());
  }
  // Forbidden rows are excluded here although they may be unreadable too, so that they get the 403
  // below and not a 405.
  if (!f->row.Readable && !f->row.Forbidden) {
    logx::Warning.Printf("File is not readable, file:%s", c.id);
    return httpx::Page405HandlerFuncWithMessage(c.w, c.r, "", "", c.allowed);
  }
  if (f->row.Forbidden) {
    const std::string msg = fmt::Sprintf("Retrieving File is forbidden, file:%s", c.id);
    logx::Warning.Print(msg);
    return httpx::Page403HandlerFuncWithMessage(c.w, c.r, msg);
  }
  // Only the LDAP certificate is offered for a conditional request; a true result ends the request
  // without reading the file.
  if (f->row.Alias == "ldapcert.pem" && base::Conditional(c, c.doc.Data())) return;
  ReadMember(c, *f);
}

// Both must hold: a FactoryReset state is found and that operation is reported as blocked. The
// LDAP certificate's upload and removal ask this before they touch the file.
bool FactoryResetBlocked() {
  auto st = job::Devices().FindState("FactoryReset");
  return st && job::Devices().Blocked("FactoryReset");
}

// Stores the form part `key` at `path`; a secret file is 0600 also when it
// replaces an older one.
bool Store(base::Call& c, const std::string& path, std::string_view key, mode_t mode) {
  // On a first upload there is no file yet and this call fails without consequence; the chmod
  // after the upload covers that case.
  if (mode == 0600) ::chmod(path.c_str(), 0600);  // the replacement inherits the mode
  // Callers return without a word on false, so the answer to a failed upload is left to
  // ProcessPost.
  if (httpx::ProcessPost(c.w, c.r, path, kFormMemory, key, mode)) return false;
  if (mode == 0600) ::chmod(path.c_str(), 0600);
  return true;
}

// Rows without a path are passed over, so callers may use FilePaths[0] of the result unchecked.
// The first match wins; null means that no row takes this form key.
const Metadata* RowByKey(std::string_view key) {
  for (const Metadata& m : Table())
    if (m.HTTPFormKey == key && !m.FilePaths.empty()) return &m;
  return nullptr;
}

// Replaces certificate and key together: stage both parts, check them as a pair, write them to
// their places, then schedule a server restart and answer 201.
void PostTLSPair(base::Call& c) {
  const Metadata* cert = RowByKey("cert.pem");
  const Metadata* key = RowByKey("key.pem");
  if (!cert && !key) {
    const std::string msg = "Device does not support endpoint TLSCertAndKey";
    logx::Error.Print(msg);
    return httpx::Page400HandlerFuncWithMessage(c.w, c.r, msg);
  }
  if (!cert || !key) {
    const std::string msg = fmt::Sprintf(
        "Device supports endpoint %s, but incorrect number of files provided, received files:%d", "TLSCertAndKey", 1);
    logx::Error.Print(msg);
    return httpx::Page400HandlerFuncWithMessage(c.w, c.r, msg);
  }
  // Both parts are staged and checked as a pair before either replaces the
  // pair in use.
  std::string dir = global::JoinPath(global::Ctx().paths.scratch, "tlspair.XXXXXX");
  if (::mkdtemp(dir.data()) == nullptr) {
    logx::Error.Printf("Creating temporary directory failed: %s", std::strerror(errno));
    return httpx::Page500HandlerFuncWithMessage(c.w, c.r);
  }
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } cleanup{dir};
  const std::string stagedCert = global::JoinPath(dir, "cert.pem"), stagedKey = global::JoinPath(dir, "key.pem");
  // The same request is read twice, once per form key. Both staged files are 0600, and a failed
  // part ends the upload with the pair in use untouched.
  for (const auto& [row, staged] : {std::pair{cert, &stagedCert}, std::pair{key, &stagedKey}}) {
    logx::Debug.Printf("Processing %s httpFormKey %s", "TLSCertAndKey", row->HTTPFormKey);
    if (httpx::ProcessPost(c.w, c.r, *staged, kFormMemory, row->HTTPFormKey, 0600)) return;
  }
  if (Error err = global::CheckTLSPair(stagedCert, stagedKey)) {
    const std::string msg = fmt::Sprintf("Error POSTing file, TLS certificate and key are not a usable pair: %v", err);
    logx::Error.Print(msg);
    return httpx::Page400HandlerFuncWithMessage(c.w, c.r, msg);
  }
  std::string certPEM, keyPEM;
  Error err = Read(stagedCert, certPEM);
  // Each step runs only if the ones before it succeeded. Both staged files are read before the
  // first write, so a read error leaves the pair in use as it was.
  if (!err) err = Read(stagedKey, keyPEM);
  if (!err) err = WriteAtomic(key->FilePaths[0], keyPEM, 0600);
  if (!err) err = WriteAtomic(cert->FilePaths[0], certPEM, 0600);
  if (err) {
    logx::Error.Print(err.Message());
    return httpx::Page500HandlerFuncWithMessage(c.w, c.r);
  }
  logx::Info.Printf("Restarting HTTP/HTTPS servers: %+v", AppName());
  // Counted before the thread starts; if the thread did it itself, a waiter could find the group
  // empty and not wait for the restart.
  global::Ctx().servers.wg.Add(1);
  // Outlives the request on purpose: the answer leaves first, then the
  // servers restart; the server wait group (ServerWg) is what waits for it.
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    // Calling an empty std::function throws, and an exception leaving a thread ends the process.
    if (ServerRestart) ServerRestart();
    global::Ctx().servers.wg.Done();
  }).detach();
  httpx::Page201HandlerFuncWithBody(c.w, c.r, std::nullopt);
}

void PostLDAPCert(base::Call& c) {
  if (FactoryResetBlocked()) {
    const std::string msg = "LDAPCertURI Upload blocked by another operation in progress..";
    logx::Error.Print(msg);
    return httpx::Page409HandlerFuncWithMessage(c.w, c.r, msg);
  }
  // Every row with this form key receives the certificate; the first failed store stops the loop,
  // its answer already left to ProcessPost.
  for (const Metadata& m : Table()) {
    if (m.HTTPFormKey != "ldapcert.pem" || m.FilePaths.empty()) continue;
    logx::Debug.Printf("Processing %s httpFormKey %s", "LDAPCert", m.HTTPFormKey);
    if (!Store(c, m.FilePaths[0], m.HTTPFormKey, 0644)) return;
  }
  logx::Info.Print("POST of LDAP certificate successful");
  httpx::Page201HandlerFuncWithBody(c.w, c.r, std::nullopt);
}

// The two upload endpoints are sorted out first, as they have no member. Any other ID needs a
// writeable member with a path, or the answer is 405.
void Post(base::Call& c) {
  if (c.id == "TLSCertAndKey") return PostTLSPair(c);
  if (c.id == "LDAPCert") return PostLDAPCert(c);
  const File* f = Member(c.Kept<Files>(), c.id);
  if (!f || !f->row.Writeable || f->row.FilePaths.empty())
    return httpx::Page405HandlerFuncWithMessage(c.w, c.r, "", "", c.allowed);
  // An alias of "key.pem" or "cert.pem" is stored as 0600, any other file as 0644.
  const bool secret = f->row.Alias == "key.pem" || f->row.Alias == "cert.pem";
  if (!Store(c, f->row.FilePaths[0], f->row.HTTPFormKey, secret ? 0600 : 0644)) return;
  httpx::Page201HandlerFuncWithBody(c.w, c.r, std::nullopt);
}

void Delete(base::Call& c) {
  const File* f = Member(c.Kept<Files>(), c.id);
  // The LDAP certificate is the only file that can be removed; the collection and all other
  // members get a 405.
  if (!f || f->row.Alias != "ldapcert.pem" || f->row.FilePaths.empty())
    return httpx::Page405HandlerFuncWithMessage(c.w, c.r, "", "", c.allowed);
  if (FactoryResetBlocked()) {
    const std::string msg = "LDAP Certificate file delete blocked by another operation in progress..";
    logx::Error.Print(msg);
    return httpx::Page409HandlerFuncWithMessage(c.w, c.r, msg);
  }
  if (Error err = httpx::ProcessDeleteFile(c.w, c.r, f->row.FilePaths[0])) {
    // If ProcessDeleteFile has already begun an answer, a second one must not follow.
    if (c.w.WroteHeader()) return;
    const std::string msg = fmt::Sprintf("LDAP Certificate file delete error, error:%+v", err);
    logx::Error.Print(msg);
    return httpx::Page404HandlerFuncWithMessage(c.w, c.r, msg);
  }
  logx::Info.Print("DELETE of LDAP certificate successful");
  httpx::Page204HandlerFunc(c.w, c.r);
}

// A non-empty ID that matches neither an endpoint nor a single member falls through to the
// collection's methods, in line with Member.
std::shared_ptr<schema::HTTPInformationSchema> MethodsOf(const Files& fls, const std::string& id) {
  if (IsTarget(id)) return id == "LDAPCert" ? fls.LDAPCert->HTTPInformationSchema : fls.TLSCertAndKey->HTTPInformationSchema;
  if (const File* f = Member(fls, id)) return f->Base->HTTPInformationSchema;
  return fls.Bases->HTTPInformationSchema;
}

// Builds the Files for this request and describes them as a resource whose callbacks capture the
// locals by reference. They are valid only while this function runs, so nothing may store them
// beyond base::Serve.
void Serve(base::Call& c) {
  const component::base::Route parts = component::base::RouteOf(c.r, "Files");
  if (parts.needsRedirect) return httpx::Page301AddSlash(c.w, c.r);
  auto fls = New(c.r, "", false);
  const std::string id = parts.reqID;
  logx::Debug.Printf("CompID in URL:%+v", id);
  const bool target = IsTarget(id) && fls->TLSCertAndKey && fls->LDAPCert;
  // Only a request for a particular ID fails here; an empty collection is still served as such.
  if (!id.empty() && !target && fls->Members.empty()) {
    logx::Error.Print(std::string(kMissing));
    return httpx::Page404HandlerFuncWithMessage(c.w, c.r, kMissing);
  }
  const File* member = target ? nullptr : Member(*fls, id);
  base::Resource res{
      .name = "Files",
      .target =
          [&](http::Request&) {
            return base::Target{.methods = MethodsOf(*fls, id),
                                .collection = target ? "" : "Files",
                                .instance = target ? std::string_view(id == "LDAPCert" ? "LDAPCert" : "TLSCertAndKey")
                                                   : "File",
                                .kind = target ? "single" : id.empty() ? "collection" : "instance",
                                .id = id};
          },
      .document =
          [&](base::Call& c) -> schema::Document {
            // Kept with the call so that the method functions get the same Files back through
            // Kept, without building them again.
            c.Keep(fls);
            if (id == "LDAPCert" && target) return fls->LDAPCert;
            if (id == "TLSCertAndKey" && target) return fls->TLSCertAndKey;
            // Member gave a plain pointer to this very element; the shared pointer is returned so
            // that the document shares ownership.
            if (member) return fls->Members.front();
            if (c.r.method == "OPTIONS" && fls->Members.size() > 1) {
              // Cut in a copy, because `fls` is shared with the other callbacks, which need all
              // members.
              auto cut = std::make_shared<Files>(*fls);
              cut->Members.resize(1);
              return cut;
            }
            return fls;
          },
      // Any signed-in user reads (the key stays forbidden to everyone);
      // changes need an administrator.
      .methods = {{"GET", base::Access::Read, Get},
                  {"HEAD", base::Access::Read,
                   [&](base::Call& c) {
                     // The content type of a forbidden file is not given away, though the answer
                     // is still 200.
                     if (member && !member->row.Forbidden) c.w.Header().Set("Content-Type", member->row.ContentType);
                     httpx::Page200HandlerFuncWithBody(c.w, c.r, std::nullopt);
                   }},
                  {"POST", base::Access::Admin,
                   [&](base::Call& c) {
                     // Post looks the member up through Kept, so the Files must be with the call
                     // before it runs.
                     c.Keep(fls);
                     Post(c);
                   }},
                  {"DELETE", base::Access::Admin, Delete}}};
  base::Serve(res, c);
}

}  // namespace

void Handler(base::Call& c) { Serve(c); }

http::Handler RouteHandler() {
  // The "*" entry leads every method to Serve, whose own resource holds the table of access per
  // method.
  return base::Handler(base::Resource{
      .gate = base::Gate::SignedIn,
      .name = "Files",
      .methods = {{"*", base::Access::Admin, Serve}}});
}

}  // namespace veltrane::file
