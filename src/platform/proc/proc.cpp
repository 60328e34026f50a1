#include "platform/proc/proc.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace veltrane::proc {

namespace {

// Reads after the time limit's kill are given this long to see the pipes close.
constexpr int kGraceMillis = 200;
constexpr size_t kReadChunk = 16 * 1024;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void Reset(int fd) {
    Close();
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

bool MakePipe(Fd& readEnd, Fd& writeEnd) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  readEnd.Reset(p[0]);
  writeEnd.Reset(p[1]);
  return true;
}

// Our process ignores SIGPIPE (a child that stops reading its input must
// not kill us); the children get the default back through the spawn
// attributes.
void IgnoreSigpipeOnce() {
  static const bool done = [] {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGPIPE, &sa, nullptr);
    return true;
  }();
  (void)done;
}

// The environment of the child: ours with `extra` added or replaced.
std::vector<std::string> MergedEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const auto& x : extra) {
      auto eq = x.find('=');
      if (eq != std::string::npos && entry.size() > eq && entry.compare(0, eq + 1, x, 0, eq + 1) == 0) {
        replaced = true;
        break;
      }
    }
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& x : extra) env.push_back(x);
  return env;
}

int PidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  errno = ENOSYS;
  return -1;
#endif
}

int64_t NowMillis() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Appends what is readable on fd to `into`; closes fd at end of file or on error.
// Read through a buffer of its own: `into` grows by what came, not by a chunk.
void Drain(Fd& fd, std::string& into) {
  char buf[kReadChunk];
  ssize_t n;
  do {
    n = ::read(fd.get(), buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n > 0) into.append(buf, static_cast<size_t>(n));
  if (n == 0 || (n < 0 && errno != EAGAIN)) fd.Close();
}

}  // namespace

std::string SignalName(int sig) {
  const char* s = ::strsignal(sig);
  std::string name = s ? s : ("signal " + std::to_string(sig));
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return name;
}

std::string Result::ErrorText() const {
  if (!started) return startError;
  if (signal != 0) return "signal: " + SignalName(signal);
  if (exitStatus != 0) return "exit status " + std::to_string(exitStatus);
  return {};
}

Result Run(const std::vector<std::string>& argv, const Options& opt) {
  Result r;
  if (argv.empty() || argv[0].empty()) {
    r.startError = "exec: no command";
    return r;
  }
  IgnoreSigpipeOnce();

  Fd outRead, outWrite, errRead, errWrite, inRead, inWrite;
  if (!MakePipe(outRead, outWrite) || (opt.captureStderr && !MakePipe(errRead, errWrite)) ||
      (opt.hasStdin && !MakePipe(inRead, inWrite))) {
    r.startError = std::string("exec: pipe: ") + std::strerror(errno);
    return r;
  }

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  if (opt.hasStdin)
    posix_spawn_file_actions_adddup2(&fa, inRead.get(), STDIN_FILENO);
  else
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, outWrite.get(), STDOUT_FILENO);
  if (opt.captureStderr)
    posix_spawn_file_actions_adddup2(&fa, errWrite.get(), STDERR_FILENO);
  else
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

  // Descriptors the service holds without close-on-exec (sockets, files)
  // must not live on in its commands.
  posix_spawn_file_actions_addclosefrom_np(&fa, STDERR_FILENO + 1);

  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  std::vector<std::string> envStore;
  std::vector<char*> envp;
  char** envArg = environ;
  if (!opt.extraEnv.empty()) {
    envStore = MergedEnv(opt.extraEnv);
    envp.reserve(envStore.size() + 1);
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    envArg = envp.data();
  }

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), envArg);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    r.startError = "exec: \"" + argv[0] + "\": " + std::strerror(rc);
    return r;
  }
  r.started = true;
  outWrite.Close();
  errWrite.Close();
  inRead.Close();

  Fd pidfd(PidfdOpen(pid));
  bool exited = false;
  std::string_view pending = opt.stdinData;
  if (inWrite.open()) {
    ::fcntl(inWrite.get(), F_SETFL, ::fcntl(inWrite.get(), F_GETFL) | O_NONBLOCK);
    if (pending.empty()) inWrite.Close();
  }

  const bool limited = opt.timeLimit.count() > 0;
  int64_t deadline = limited ? NowMillis() + opt.timeLimit.count() : 0;

  for (;;) {
    // Done when the output pipes are closed and the program has ended (or
    // we cannot watch for its end and rely on waitpid below).
    bool pipesOpen = outRead.open() || errRead.open();
    if (!pipesOpen && (exited || !pidfd.open())) break;

    pollfd fds[4];
    int n = 0, iOut = -1, iErr = -1, iIn = -1, iPid = -1;
    if (outRead.open()) fds[iOut = n++] = {outRead.get(), POLLIN, 0};
    if (errRead.open()) fds[iErr = n++] = {errRead.get(), POLLIN, 0};
    if (inWrite.open()) fds[iIn = n++] = {inWrite.get(), POLLOUT, 0};
    if (pidfd.open() && !exited) fds[iPid = n++] = {pidfd.get(), POLLIN, 0};

    int wait = -1;
    if (deadline != 0) {
      int64_t left = deadline - NowMillis();
      if (left <= 0) {
        if (!r.timedOut) {
          r.timedOut = true;
          ::kill(-pid, SIGKILL);
          deadline = NowMillis() + kGraceMillis;
          continue;
        }
        break;  // grace after the kill is over: leave what still holds a pipe
      }
      wait = static_cast<int>(left);
    }
    int ready = ::poll(fds, static_cast<nfds_t>(n), wait);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) continue;
    if (iOut >= 0 && fds[iOut].revents) Drain(outRead, r.out);
    if (iErr >= 0 && fds[iErr].revents) Drain(errRead, r.err);
    if (iIn >= 0 && fds[iIn].revents) {
      if (fds[iIn].revents & (POLLERR | POLLHUP)) {
        inWrite.Close();
      } else {
        ssize_t w = ::write(inWrite.get(), pending.data(), pending.size());
        if (w > 0) pending.remove_prefix(static_cast<size_t>(w));
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || pending.empty()) inWrite.Close();
      }
    }
    if (iPid >= 0 && fds[iPid].revents) exited = true;
  }
  inWrite.Close();
  outRead.Close();
  errRead.Close();
  // Outputs are often kept for the life of the service: no spare room.
  r.out.shrink_to_fit();
  r.err.shrink_to_fit();

  int status = 0;
  pid_t w;
  for (;;) {
    // Without a process descriptor the end of the program is only seen
    // here; keep to the time limit all the same.
    bool poll = deadline != 0 && !r.timedOut && !exited;
    w = ::waitpid(pid, &status, poll ? WNOHANG : 0);
    if (w < 0 && errno == EINTR) continue;
    if (w == 0) {
      if (NowMillis() >= deadline) {
        r.timedOut = true;
        ::kill(-pid, SIGKILL);
      } else {
        ::usleep(5000);
      }
      continue;
    }
    break;
  }
  if (w == pid) {
    if (WIFEXITED(status)) {
      r.exitStatus = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      r.signal = WTERMSIG(status);
    }
  }
  return r;
}

}  // namespace veltrane::proc
