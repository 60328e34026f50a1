#include "libs/logx/exec.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <re2/re2.h>

#include "libs/logx/log.h"
#include "libs/logx/nodelistings.h"
#include "platform/file/file.h"
#include "platform/fmt/fmt.h"
#include "platform/proc/proc.h"
#include "platform/sync/notices.h"
#include "platform/sync/sharedread.h"

namespace veltrane::logx {

namespace {

constexpr std::string_view kMask = "*******";
constexpr auto kBaseTimeLimit = std::chrono::seconds(120);

#if defined(__x86_64__)
constexpr std::string_view kArch = "amd64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "arm64";
#else
constexpr std::string_view kArch = "unknown";
#endif

// What the command runner keeps for the whole process: its modes, the
// exec-log counters, the user it runs as, the device reads it shares or
// keeps and the identity of the host's storage nodes they were kept under.
struct ExecState {
  std::atomic<bool> testLog{false};
  std::atomic<double> timeoutMultiplier{1.0};

  // Commands run so far per exec log name (record and playback modes).
  std::mutex testlogMu;
  std::map<std::string, int, std::less<>> testlogCommand;
  // Serialises appends to exec log files so a run's entries stay together.
  std::mutex execLogWriteMu;

  // The name of the user the process runs as, once looked up.
  std::mutex userMu;
  std::optional<std::string> user;

  // The shared, kept, listing and fact reads (see their accessors below).
  sync::SharedRead<CmdResult> deviceReads{std::chrono::milliseconds(0)};
  sync::SharedRead<CmdResult> keptReads{sync::SharedRead<CmdResult>::kKeep};
  sync::SharedRead<CmdResult> listingReads{sync::SharedRead<CmdResult>::kKeep};
  sync::SharedRead<CmdResult> factReads{sync::SharedRead<CmdResult>::kKeep};
  std::mutex listingMu;
  std::string listedUnder;  // the node identities the kept listings were read under
  // The newest answer of each kept identity read (by its key and node),
  // which the doorbell shows: what the device documents last read.
  std::mutex newestMu;
  std::unordered_map<std::string, std::shared_ptr<const CmdResult>> newestIdentity;

  // The renewal of the kept identity reads: its number, when it began
  // (steady clock, ms) and how long one lasts.
  std::atomic<uint64_t> identityRenewal{1};
  std::atomic<int64_t> identityRenewedAt{0};
  std::atomic<int64_t> identityRenewalMs{kDeviceIdentityRenewal.count()};
  // The renewal's clock when a test sets it (ms, above 0); 0: the steady clock.
  std::atomic<int64_t> identityClockMs{0};

  // The watch on /dev (fd -2: not tried yet), its bit among the host's
  // notices, the second the directories were last looked at (coarse
  // monotonic clock), and the present identity of the storage nodes and its
  // number; all under devMu.
  std::mutex devMu;
  int devFd = -2;
  int devNotice = -1;
  int64_t lookedAt = -1;
  std::string identity;
  uint64_t generation = 0;
};

// Never destroyed: runs on detached threads may still use it at exit.
ExecState& Shared() {
  static auto* state = new ExecState();
  return *state;
}

// "sudo" as a word with the whitespace after it.
const RE2& SudoPattern() {
  static const RE2 re(R"(\bsudo\b\s*)");
  return re;
}
const RE2& HostKeyPattern() {
  static const RE2 re(R"((?i)exit\s*?status\s*?6)");
  return re;
}

// The name of the user the process runs as; looked up once.
struct UserLookup {
  std::string name;
  std::string err;  // lookup failure
};
UserLookup CurrentUser() {
  ExecState& st = Shared();
  std::lock_guard lock(st.userMu);
  std::optional<std::string>& cached = st.user;
  if (cached) return {*cached, {}};
  uid_t uid = ::geteuid();
  passwd pw{};
  passwd* res = nullptr;
  std::vector<char> buf(16384);
  int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &res);
  if (rc != 0 || res == nullptr) {
    std::string err = rc != 0 ? fmt::Sprintf("user: lookup userid %d: %s", uid, std::strerror(rc))
                              : fmt::Sprintf("user: unknown userid %d", uid);
    return {{}, err};
  }
  cached = res->pw_name;
  return {*cached, {}};
}

// Drops "sudo": from the last argument every "sudo" word is deleted; an
// earlier argument holding one is dropped with every argument before it.
bool RemoveSudo(std::vector<std::string>& args) {
  bool removed = false;
  for (size_t i = args.size(); i-- > 0;) {
    if (!RE2::PartialMatch(args[i], SudoPattern())) continue;
    removed = true;
    if (i == args.size() - 1) {
      RE2::GlobalReplace(&args[i], SudoPattern(), "");
      Debug.Print("User is root, removed sudo from command.");
    } else {
      args.erase(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1);
      Debug.Print("User is root, removed sudo from command.");
      break;
    }
  }
  return removed;
}

// Splits "host:port" and "[v6]:port"; a bare address is returned as it is.
void SplitHostPort(const std::string& hostName, std::string& host, std::string& port) {
  host = hostName;
  port.clear();
  if (!hostName.empty() && hostName.front() == '[') {
    auto close = hostName.find(']');
    if (close == std::string::npos) return;
    host = hostName.substr(1, close - 1);
    if (close + 1 < hostName.size() && hostName[close + 1] == ':') port = hostName.substr(close + 2);
    return;
  }
  auto colon = hostName.find(':');
  if (colon != std::string::npos && hostName.find(':', colon + 1) == std::string::npos) {
    host = hostName.substr(0, colon);
    port = hostName.substr(colon + 1);
  }
}

std::string JoinArgs(const std::vector<std::string>& args) {
  std::string s;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) s.push_back(' ');
    s += args[i];
  }
  return s;
}

// `text` with every occurrence of `secret` replaced by the mask.
std::string Masked(std::string_view text, const std::string& secret) {
  std::string out;
  if (secret.empty()) return std::string(text);
  size_t pos = 0;
  for (;;) {
    size_t hit = text.find(secret, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(kMask);
    pos = hit + secret.size();
  }
  out.append(text.substr(pos));
  return out;
}

void TrimLineEnds(std::string& s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
}

std::string Tag(std::string_view name, int n, std::string_view kind) {
  return fmt::Sprintf("#test:%s-%d,%s#", name, n, kind);
}

// Takes the call number of `name` and counts this call.
int NextCallNumber(const std::string& name) {
  ExecState& st = Shared();
  std::lock_guard lock(st.testlogMu);
  return st.testlogCommand[name]++;
}

void AppendExecLog(const std::string& file, std::string_view name, int n, std::string_view cmdLine,
                   std::string_view out, std::string_view err) {
  std::string rec;
  rec.reserve(cmdLine.size() + out.size() + err.size() + 128);
  rec += Tag(name, n, "command");
  rec += cmdLine;
  rec += "#commandEnd#\n";
  rec += Tag(name, n, "stdout");
  rec += out;
  rec += "#stdoutEnd#\n";
  rec += Tag(name, n, "stderr");
  rec += err;
  rec += "#stderrEnd#\n";

  std::lock_guard lock(Shared().execLogWriteMu);
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) {
    Error.Printf("Could not create ExecLogFile:%s", file);
    return;
  }
  size_t done = 0;
  while (done < rec.size()) {
    ssize_t w = ::write(fd, rec.data() + done, rec.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  ::fsync(fd);
  ::close(fd);
}

// The return code a recorded error text stands for.
int ReturnCodeOf(std::string_view stderrText) {
  if (stderrText.empty()) return 0;
  constexpr std::string_view kExit = "exit status ";
  if (stderrText.substr(0, kExit.size()) == kExit) {
    int code = 0;
    std::string_view digits = stderrText.substr(kExit.size());
    if (!digits.empty() && digits.size() <= 3 &&
        digits.find_first_not_of("0123456789") == std::string_view::npos) {
      for (char c : digits) code = code * 10 + (c - '0');
      return code;
    }
  }
  return -1;
}

CmdResult Playback(const std::string& file, std::string_view name, int n) {
  std::string data;
  if (file::Read(file, data)) {
    Error.Print("Could not open ExecLogFile file.");
    return {{}, {"Could not open ExecLogFile file.", -1}};
  }

  auto section = [&](std::string_view kind, std::string_view end) -> std::optional<std::string> {
    std::string tag = Tag(name, n, kind);
    size_t at = data.find(tag);
    if (at == std::string::npos) return std::nullopt;
    size_t from = at + tag.size();
    size_t stop = data.find(end, from);
    if (stop == std::string::npos) return std::nullopt;
    return data.substr(from, stop - from);
  };
  auto out = section("stdout", "#stdoutEnd#\n");
  auto err = section("stderr", "#stderrEnd#\n");
  if (!out || !err) {
    Error.Print("Test log REGEXP did not return a slice of length 2.");
    return {{}, {"Test log REGEXP did not return a slice of length 2.", -1}};
  }
  int rc = ReturnCodeOf(*err);
  return {std::move(*out), {std::move(*err), rc}};
}

}  // namespace

std::string CmdError::String() const { return fmt::Sprintf("{%s %d}", Stderr, ReturnCode); }

void SetTestLog(bool on) { Shared().testLog.store(on, std::memory_order_relaxed); }
bool TestLog() { return Shared().testLog.load(std::memory_order_relaxed); }

void SetTimeoutMultiplier(double m) {
  if (m > 0) Shared().timeoutMultiplier.store(m, std::memory_order_relaxed);
}
std::chrono::milliseconds DefaultCommandTimeLimit() {
  double ms = std::chrono::duration<double, std::milli>(kBaseTimeLimit).count() *
              Shared().timeoutMultiplier.load(std::memory_order_relaxed);
  return std::chrono::milliseconds(static_cast<int64_t>(ms));
}

std::string ShellQuote(std::string_view s) {
  bool safe = !s.empty();
  for (unsigned char c : s) {
    if (!(std::isalnum(c) || std::strchr("-_./=:,+@%^", c) != nullptr) || c == 0) {
      safe = false;
      break;
    }
  }
  if (safe) return std::string(s);
  std::string q;
  q.reserve(s.size() + 2);
  q.push_back('\'');
  for (char c : s) {
    if (c == '\'')
      q += "'\\''";
    else
      q.push_back(c);
  }
  q.push_back('\'');
  return q;
}

namespace {

// Reads of a device that the requests of one moment may share: the same
// command line started while an identical one runs waits for that one's
// output instead of starting a second process (a hundred requests to one
// enclosure read its pages once). Only commands that read and change
// nothing are shared; any other command naming a device ends the sharing
// of those under way (what it changes is read afresh).
sync::SharedRead<CmdResult>& DeviceReads() {
  return Shared().deviceReads;
}

bool OneOf(std::string_view s, std::initializer_list<std::string_view> set) {
  for (std::string_view v : set)
    if (s == v) return true;
  return false;
}

// Whether the argument list is a device read that changes nothing.
bool SharedDeviceRead(const std::vector<std::string>& args) {
  size_t i = !args.empty() && args[0] == "sudo" ? 1 : 0;
  if (i >= args.size()) return false;
  const std::string_view tool = args[i];
  const size_t n = args.size() - i;
  auto at = [&](size_t k) -> std::string_view { return i + k < args.size() ? std::string_view(args[i + k]) : ""; };
  if (tool == "sg_ses")
    return (n == 5 && at(1) == "-p" && at(3) == "-rr") || (n == 4 && at(2) == "-rr" && at(3).starts_with("-p"));
  if (tool == "sg_inq") return (n == 3 && at(1) == "-r") || (n == 6 && at(1) == "--vpd" && at(2) == "-r" && at(3) == "-p");
  if (tool == "sg_raw") {
    // INQUIRY, READ CAPACITY (10 and 16), RECEIVE DIAGNOSTIC RESULTS.
    std::string op(at(5));
    for (char& c : op) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return n >= 6 && at(1) == "-b" && at(2) == "-r" && OneOf(op, {"12", "25", "9e", "1c"});
  }
  if (tool == "nvme" || tool.ends_with("/nvme")) return OneOf(at(1), {"id-ctrl", "id-ns", "list-ns"});
  if (tool == "bash" && n == 3 && at(1) == "-c")
    return OneOf(at(2), {"sudo sg_map", "sudo ls -1 /dev/sg* 2>&1", "sudo ls -1 /dev/nvme*"});
  return false;
}

// Reads whose answer a device keeps while its node stands: the standard
// INQUIRY and the serial number and identification pages. They are kept
// per node (a node made anew is another device) until a command that may
// change what a device reports of itself runs (ChangesIdentity), and
// renewed with DeviceIdentityRenewal (a minute at most; after every
// firmware job).
sync::SharedRead<CmdResult>& KeptReads() { return Shared().keptReads; }

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The time the renewal of the identity reads goes by.
int64_t IdentityNowMs() {
  const int64_t set = Shared().identityClockMs.load(std::memory_order_relaxed);
  return set > 0 ? set : SteadyMs();
}

bool KeptDeviceRead(const std::vector<std::string>& args) {
  size_t i = !args.empty() && args[0] == "sudo" ? 1 : 0;
  if (i >= args.size() || args[i] != "sg_inq") return false;
  const size_t n = args.size() - i;
  return (n == 3 && args[i + 1] == "-r") ||
         (n == 6 && args[i + 1] == "--vpd" && OneOf(args[i + 4], {"0x80", "0x83"}));
}

// What tells one node from another made under the same name.
std::string Identity(const struct stat& st) {
  return std::to_string(st.st_rdev) + ':' + std::to_string(st.st_ino) + ':' + std::to_string(st.st_ctim.tv_sec) +
         '.' + std::to_string(st.st_ctim.tv_nsec);
}

// The identity of the device node `path`; "" when there is none.
std::string NodeIdentity(const std::string& path) {
  struct stat st {};
  if (!path.starts_with("/dev/") || ::stat(path.c_str(), &st) != 0) return {};
  return Identity(st);
}

// The listings of the device nodes (sg_map and the listings of /dev/sg*
// and /dev/nvme*) stay as they are while the same nodes stand. They are
// kept under the identities of the storage nodes in /dev, and only when
// every node they name is one of them (a listing of nodes this host does
// not have, or of none, is read every time).
sync::SharedRead<CmdResult>& ListingReads() { return Shared().listingReads; }

constexpr const char* kDeviceListings[] = {"sudo sg_map", "sudo ls -1 /dev/sg* 2>&1", "sudo ls -1 /dev/nvme*"};

bool DeviceListing(const std::vector<std::string>& args) {
  return args.size() == 3 && args[0] == "bash" && args[1] == "-c" &&
         OneOf(args[2], {kDeviceListings[0], kDeviceListings[1], kDeviceListings[2]});
}

// The names and identities of the storage nodes in /dev; "" when /dev
// cannot be read.
std::string StorageNodes() {
  DIR* dir = ::opendir("/dev");
  if (dir == nullptr) return {};
  std::vector<std::string> nodes;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (!(name.starts_with("sg") || name.starts_with("sd") || name.starts_with("nvme") || name.starts_with("sr") ||
          name.starts_with("st") || name.starts_with("nst")))
      continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    nodes.push_back(std::string(name) + '=' + Identity(st));
  }
  ::closedir(dir);
  std::sort(nodes.begin(), nodes.end());
  std::string out = "/dev";
  for (const auto& n : nodes) out += '\n' + n;
  return out;
}

// Whether every /dev path the listing names stands, and it names one.
bool NamesStandingNodes(std::string_view listing) {
  bool any = false;
  for (size_t at = listing.find("/dev/"); at != std::string_view::npos; at = listing.find("/dev/", at + 1)) {
    size_t end = at;
    while (end < listing.size() && !std::isspace(static_cast<unsigned char>(listing[end]))) ++end;
    struct stat st {};
    if (::stat(std::string(listing.substr(at, end - at)).c_str(), &st) != 0) return false;
    any = true;
  }
  return any;
}

// What the answers of the KeptFacts scopes were read from.
sync::SharedRead<CmdResult>& FactReads() { return Shared().factReads; }

// The identity of the host's storage nodes as the directories show it: /dev
// itself and its times, and the names /sys/block lists.
std::string StorageIdentity() {
  std::string out;
  out.reserve(256);
  auto number = [&out](uint64_t v) {
    char buf[24];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  };
  struct stat st {};
  if (::stat("/dev", &st) == 0) {
    for (uint64_t v : {uint64_t(st.st_dev), uint64_t(st.st_ino), uint64_t(st.st_mtim.tv_sec),
                       uint64_t(st.st_mtim.tv_nsec), uint64_t(st.st_ctim.tv_sec), uint64_t(st.st_ctim.tv_nsec)}) {
      out += ':';
      number(v);
    }
  }
  out += '|';
  if (DIR* dir = ::opendir("/sys/block")) {
    // Short names: no allocation for each.
    std::vector<std::string> names;
    names.reserve(32);
    while (const dirent* e = ::readdir(dir))
      if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
      out += n;
      out += ' ';
    }
  }
  return out;
}

// The number of the present identity of the storage nodes; a new identity
// drops what was kept under the old one. An inotify watch of /dev tells the
// entries made, removed, renamed or changed there (a node that comes and
// goes within one tick of the directory's clock still counts); its
// descriptor is read only when the host's notices show it readable (one
// look for all of them). The directories' identity (/dev mounted anew, a
// block device without a node) is looked at once a second. Without a watch,
// the identity is taken on every call.
uint64_t NodeGeneration() {
  ExecState& st = Shared();
  std::lock_guard lock(st.devMu);
  if (st.devFd == -2) {
    st.devFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (st.devFd >= 0 && ::inotify_add_watch(st.devFd, "/dev",
                                             IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB |
                                                 IN_DELETE_SELF | IN_MOVE_SELF) < 0) {
      ::close(st.devFd);
      st.devFd = -1;
    }
    if (st.devFd >= 0) st.devNotice = sync::Notices::Host().Watch(st.devFd);
  }
  bool changed = st.generation == 0;
  if (st.devFd >= 0 && sync::Notices::Host().Readable(st.devNotice)) {
    alignas(inotify_event) char buf[4096];
    while (::read(st.devFd, buf, sizeof buf) > 0) changed = true;
  }
  timespec now {};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  if (st.devFd < 0 || now.tv_sec != st.lookedAt) {
    st.lookedAt = now.tv_sec;
    if (std::string id = StorageIdentity(); id != st.identity) {
      st.identity = std::move(id);
      changed = true;
    }
  }
  if (changed) {
    ++st.generation;
    st.factReads.DropAll();
  }
  return st.generation;
}

// Firmware downloads, resets, formats and raw commands other than the
// shared reads: after them a device may report another revision or
// identity.
bool ChangesIdentity(const std::vector<std::string>& args) {
  size_t i = !args.empty() && args[0] == "sudo" ? 1 : 0;
  if (i >= args.size()) return false;
  std::string_view tool = args[i];
  if (const size_t slash = tool.rfind('/'); slash != std::string_view::npos) tool = tool.substr(slash + 1);
  return OneOf(tool, {"sg_write_buffer", "sg_ses_microcode", "sg_reset", "sg_format", "sg_sanitize", "sg_raw",
                      "nvme", "bash", "sh"});
}

bool NamesDevice(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (a.find("/dev/") != std::string::npos) return true;
  return false;
}

// What a thread's runs are inside of: a shared read it runs for the others,
// and the identity number of the KeptFacts scope open on it (0: none).
struct ThreadRuns {
  bool runningSharedRead = false;
  uint64_t keptGeneration = 0;
  // The key of the kept answer being looked up (reused: no allocation).
  std::string keptKey;
};
thread_local ThreadRuns tRuns;

void AppendNumber(std::string& out, int64_t v) {
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

// Appends the key of a run: who runs it where, how, and its arguments.
template <class Args>
void AppendRunKey(std::string& key, const ExecSource& src, const Args& args, const ExecOptions& opt) {
  key += src.UserName;
  key += '\0';
  key += src.HostName;
  key += '\0';
  key += src.NodeTree;
  key += '\0';
  key += opt.raw ? "raw" : "text";
  key += '\0';
  AppendNumber(key, opt.timeLimit.count());
  for (const auto& a : args) {
    key += '\0';
    key += a;
  }
}

std::string RunKey(const ExecSource& src, const std::vector<std::string>& args, const ExecOptions& opt) {
  std::string key;
  AppendRunKey(key, src, args, opt);
  return key;
}

// Whether a run is answered from the facts kept for the open KeptFacts scope.
bool FromKeptFacts(const ExecSource& src, const ExecOptions& opt) {
  return tRuns.keptGeneration != 0 && src.ExecLogFile.empty() && !opt.hasStdin && opt.stderrOut == nullptr;
}

// The answer kept for `args` under the open scope; `run` reads it (outside
// the scope) when none is kept. The key is built in a buffer the thread
// reuses: a kept answer costs no allocation for its key.
// The newest answer of a kept identity read of `args` (its node as it
// stands now), when one was read.
std::shared_ptr<const CmdResult> NewestIdentity(const ExecSource& src, const std::vector<std::string>& args,
                                                const ExecOptions& opt) {
  if (src.Remote() || !KeptDeviceRead(args)) return nullptr;
  const std::string node = NodeIdentity(args.back());
  if (node.empty()) return nullptr;
  std::string key = RunKey(src, args, opt);
  key += '\0';
  key += node;
  ExecState& st = Shared();
  std::lock_guard lock(st.newestMu);
  auto it = st.newestIdentity.find(key);
  return it == st.newestIdentity.end() ? nullptr : it->second;
}

template <class Args, class Run>
CmdResult KeptAnswer(const ExecSource& src, const Args& args, const ExecOptions& opt, Run&& run) {
  // A device's identity shows as renewed for the device documents (a minute
  // at most, and after a firmware job), never read here.
  if constexpr (std::is_same_v<Args, std::vector<std::string>>)
    if (auto newest = NewestIdentity(src, args, opt)) return *newest;
  std::string& key = tRuns.keptKey;
  key.clear();
  AppendNumber(key, int64_t(tRuns.keptGeneration));
  key += '\0';
  AppendRunKey(key, src, args, opt);
  auto read = [&] {
    struct Off {
      uint64_t generation = tRuns.keptGeneration;
      Off() { tRuns.keptGeneration = 0; }
      ~Off() { tRuns.keptGeneration = generation; }
    } off;
    return run();
  };
  return *FactReads().Get(key, read);
}

}  // namespace

void RenewDeviceIdentities() {
  ExecState& st = Shared();
  st.identityRenewedAt.store(IdentityNowMs());
  st.identityRenewal.fetch_add(1);
  st.keptReads.DropAll();
}

uint64_t DeviceIdentityRenewal() {
  ExecState& st = Shared();
  const int64_t now = IdentityNowMs();
  int64_t began = st.identityRenewedAt.load();
  if (began == 0) {
    // The first renewal begins with the first look.
    st.identityRenewedAt.compare_exchange_strong(began, now);
  } else if (now - began >= st.identityRenewalMs.load() &&
             st.identityRenewedAt.compare_exchange_strong(began, now)) {
    st.identityRenewal.fetch_add(1);
    st.keptReads.DropAll();
  }
  return st.identityRenewal.load();
}

void SetDeviceIdentityRenewal(std::chrono::milliseconds every) {
  Shared().identityRenewalMs.store(every.count());
}

void SetDeviceIdentityClock(std::optional<std::chrono::milliseconds> now) {
  Shared().identityClockMs.store(now ? std::max<int64_t>(1, now->count()) : 0);
}

KeptFacts::KeptFacts(bool on) : outer_(tRuns.keptGeneration) {
  if (on && outer_ == 0) tRuns.keptGeneration = NodeGeneration();
}
KeptFacts::KeptFacts(Scope from) : outer_(tRuns.keptGeneration) {
  if (outer_ == 0) tRuns.keptGeneration = from.generation;
}
KeptFacts::~KeptFacts() { tRuns.keptGeneration = outer_; }
KeptFacts::Scope KeptFacts::Current() { return {tRuns.keptGeneration}; }
bool KeptFactsOnly() { return tRuns.keptGeneration != 0; }

void ReadDeviceListings(const ExecSource& execSource) {
  const KeptFacts::Scope scope = KeptFacts::Current();
  std::vector<std::thread> reads;
  for (const char* line : kDeviceListings)
    reads.emplace_back([&execSource, scope, line] {
      KeptFacts kept(scope);
      (void)execSource.LoggedShell(line);
    });
  for (auto& t : reads) t.join();
}

CmdResult ExecSource::LoggedExec(const std::vector<std::string>& argsIn, const ExecOptions& opt) const {
  if (FromKeptFacts(*this, opt)) return KeptAnswer(*this, argsIn, opt, [&] { return LoggedExec(argsIn, opt); });
  if (!tRuns.runningSharedRead && ExecLogFile.empty()) {
    if (!opt.hasStdin && opt.stderrOut == nullptr && SharedDeviceRead(argsIn)) {
      std::string key = RunKey(*this, argsIn, opt);
      auto read = [&] {
        struct Mark {
          Mark() { tRuns.runningSharedRead = true; }
          ~Mark() { tRuns.runningSharedRead = false; }
        } mark;
        return LoggedExec(argsIn, opt);
      };
      if (!Remote() && DeviceListing(argsIn)) {
        if (std::string nodes = StorageNodes(); !nodes.empty()) {
          {
            std::lock_guard lock(Shared().listingMu);
            if (nodes != Shared().listedUnder) {
              ListingReads().DropAll();
              Shared().listedUnder = std::move(nodes);
            }
          }
          auto kept = ListingReads().Get(key, read);
          if (kept->Err.ReturnCode != 0 || !NamesStandingNodes(kept->Output)) ListingReads().Drop(key);
          return *kept;
        }
      }
      if (!Remote() && KeptDeviceRead(argsIn)) {
        (void)DeviceIdentityRenewal();  // drops what an ended renewal kept
        if (std::string node = NodeIdentity(argsIn.back()); !node.empty()) {
          key += '\0' + node;
          auto kept = KeptReads().Get(key, read);
          if (kept->Err.ReturnCode != 0) {
            KeptReads().Drop(key);  // a failure is read again
          } else {
            ExecState& st = Shared();
            std::lock_guard lock(st.newestMu);
            auto [it, fresh] = st.newestIdentity.try_emplace(key, kept);
            if (!fresh && it->second != kept) it->second = kept;
          }
          return *kept;
        }
      }
      return *DeviceReads().Get(key, read);
    }
    if (NamesDevice(argsIn)) {
      DeviceReads().DropAll();
      if (ChangesIdentity(argsIn)) KeptReads().DropAll();
    }
  }
  if (!NodeTree.empty() && !Remote() && ExecLogFile.empty() && !opt.hasStdin && opt.stderrOut == nullptr &&
      DeviceListing(argsIn))
    if (auto listed = ListNodes(NodeTree, argsIn[2], opt.raw)) return *std::move(listed);
  const bool logged = !ExecLogFile.empty();
  const int n = logged ? NextCallNumber(ExecLogName) : 0;
  if (logged && !TestLog()) return Playback(ExecLogFile, ExecLogName, n);

  UserLookup me = CurrentUser();
  if (!me.err.empty()) {
    Error.Printf("Error getting user.Current(), error:%v, arch:%s", me.err, kArch);
    return {{}, {me.err, 1}};
  }

  std::vector<std::string> args = argsIn;
  if (UserName == "root" || (UserName.empty() && me.name == "root")) RemoveSudo(args);

  std::vector<std::string> run;
  proc::Options popt;
  if (Password.empty() == false) {
    // sshpass reads the password from its environment; it never appears
    // on a command line.
    run = {"sshpass", "-e"};
    popt.extraEnv.push_back("SSHPASS=" + Password);
  }
  if (Remote()) {
    std::string host, port;
    SplitHostPort(HostName, host, port);
    run.push_back("ssh");
    run.insert(run.end(), SSHOptions.begin(), SSHOptions.end());
    if (!port.empty()) {
      run.push_back("-p");
      run.push_back(port);
    }
    run.push_back(UserName + "@" + host);
    // ssh hands the words to the remote shell as one line: quote each.
    for (const auto& a : args) run.push_back(ShellQuote(a));
  } else {
    run.insert(run.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  }

  popt.hasStdin = opt.hasStdin;
  popt.captureStderr = opt.stderrOut != nullptr;
  popt.stdinData = opt.stdinData;
  popt.timeLimit = opt.timeLimit.count() > 0 ? opt.timeLimit : DefaultCommandTimeLimit();

  CmdResult res;
  if (run.empty()) {
    res.Err = {"exec: no command", -1};
  } else {
    proc::Result pr = proc::Run(run, popt);
    res.Output = std::move(pr.out);
    if (opt.stderrOut != nullptr) *opt.stderrOut = std::move(pr.err);
    if (!pr.started) {
      res.Err = {pr.startError, -1};
    } else if (pr.timedOut) {
      res.Err = {fmt::Sprintf("%s (time limit of %dms reached)", pr.ErrorText(),
                              static_cast<long long>(popt.timeLimit.count())),
                 -1};
    } else if (pr.signal != 0) {
      res.Err = {pr.ErrorText(), -1};
    } else if (pr.exitStatus != 0) {
      res.Err = {pr.ErrorText(), pr.exitStatus};
    }
  }
  if (!opt.raw) TrimLineEnds(res.Output);

  const bool record = logged && TestLog();
  const bool hostKeyFailure =
      res.Err.Failed() && !HostName.empty() && RE2::PartialMatch(res.Err.Stderr, HostKeyPattern());
  if (record || hostKeyFailure || Debug.Enabled()) {
    std::string cmdLine = Masked(JoinArgs(run), Password);
    std::string out = Masked(res.Output, Password);
    std::string err = Masked(res.Err.Stderr, Password);
    if (record) AppendExecLog(ExecLogFile, ExecLogName, n, cmdLine, out, err);
    if (hostKeyFailure) {
      // sshpass exits with 6 when ssh asks to confirm an unknown host key:
      // the exec host's key must be in the service user's known_hosts
      // (for example through ssh-keyscan) before commands can run there.
      Error.Print("Commands could not be executed on remote server; host public key unknown. See code comments");
      Error.Printf("LoggedExec executed:%s\n\tstdout:%s\n\tstderr:%s", cmdLine, out, err);
    }
    Debug.Printf("LoggedExec executed:%s\n\tstdout:%s\n\tstderr:%s", cmdLine, out, err);
  }
  return res;
}

CmdResult ExecSource::LoggedShell(std::string_view line, const ExecOptions& opt) const {
  // Remote runs quote every word for the exec host's shell, so the line
  // reaches the remote bash exactly as given.
  if (FromKeptFacts(*this, opt)) {
    const std::string_view args[] = {"bash", "-c", line};
    return KeptAnswer(*this, args, opt, [&] { return LoggedExec({"bash", "-c", std::string(line)}, opt); });
  }
  return LoggedExec({"bash", "-c", std::string(line)}, opt);
}

}  // namespace veltrane::logx
