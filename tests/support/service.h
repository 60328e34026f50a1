// Test helper: the service installed in a temporary directory (executable,
// supportfiles, app) and run in the background on free ports, its standard
// output and error collected. Ended (SIGKILL) when the helper goes.
//
//   testing::ServiceInstall install;                 // temp dir with the executable
//   testing::ServiceRun run(install, {"-device", "compute", "-httpport", "8080", ...});
//   ASSERT_TRUE(run.WaitFor("connection options:"));
//
// A prefix (for example {"unshare", "-m", "sh", "-c", "mount ... && exec \"$0\" \"$@\""})
// runs the executable through another program that ends by exec'ing it.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/paths.h"
#include "support/rawhttp.h"
#include "support/tempdir.h"

namespace veltrane::testing {

// Holds `port` for this test process until it ends: false when another
// test process running beside it holds it already. The hold is a name in
// the abstract socket namespace, which the tests' network namespace shares
// and which goes with the process.
inline bool ReservePort(int port) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;  // nothing to hold it by: as before
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const std::string name = "veltrane-test-port-" + std::to_string(port);
  std::memcpy(a.sun_path + 1, name.data(), name.size());
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0) return true;  // kept open on purpose
  close(fd);
  return false;
}

// A TCP port free on every address at the time of asking. It is taken from
// below the kernel's ephemeral range, so that no client connection of a test
// running beside this one can be given it before the service binds it, and
// held for this process (ReservePort), so that no other test process picks
// it while its service starts or between two runs on it.
inline int FreePort() {
  static std::atomic<unsigned> next{static_cast<unsigned>(getpid() * 7919u +
                                                          std::chrono::steady_clock::now().time_since_epoch().count())};
  constexpr unsigned low = 20000, span = 12000;  // 20000-31999
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int port = static_cast<int>(low + next.fetch_add(104729u) % span);
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    int off = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    const bool free = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (free && ReservePort(port)) return port;
  }
  // Everything tried is taken: let the kernel choose.
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int off = 0;
  setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin6_port);
}

// The executable with the shipped supportfiles (and app, when the tree has
// one) in a temporary directory.
class ServiceInstall {
 public:
  explicit ServiceInstall(bool withSupportFiles = true) {
    namespace fs = std::filesystem;
    // A second name for the built executable where the file system allows
    // it (nothing writes to it): a copy of ~90 MB for every service started
    // costs a tenth of a second of system time and as much written to disk.
    std::error_code ec;
    fs::create_hard_link(VELTRANE_BINARY, dir_ / "veltrane", ec);
    if (ec) fs::copy_file(VELTRANE_BINARY, dir_ / "veltrane");
    const fs::path src(VELTRANE_SOURCE_DIR);
    if (withSupportFiles) {
      fs::create_directory(dir_ / "supportfiles");
      if (fs::exists(src / "supportfiles"))
        fs::copy(src / "supportfiles", dir_ / "supportfiles", fs::copy_options::recursive);
    }
    if (fs::exists(src / "app")) fs::copy(src / "app", dir_ / "app", fs::copy_options::recursive);
  }
  // Runs the service built with the settings only tests use
  // (support/seams.cpp) in place of the shipped executable.
  void RunWithTestSeams() {
    namespace fs = std::filesystem;
    fs::remove(dir_ / "veltrane");
    std::error_code ec;
    fs::create_hard_link(VELTRANE_SEAMS_BINARY, dir_ / "veltrane", ec);
    if (ec) fs::copy_file(VELTRANE_SEAMS_BINARY, dir_ / "veltrane");
  }
  std::string Executable() const { return dir_ / "veltrane"; }
  std::string operator/(const std::string& name) const { return dir_ / name; }
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
};

class ServiceRun {
 public:
  ServiceRun(const ServiceInstall& install, const std::vector<std::string>& args,
             const std::vector<std::string>& prefix = {}) {
    std::vector<std::string> argv = prefix;
    argv.push_back(install.Executable());
    argv.insert(argv.end(), args.begin(), args.end());
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      dup2(out[1], 2);
      std::vector<char*> a;
      for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
      a.push_back(nullptr);
      execvp(a[0], a.data());
      _exit(127);
    }
    close(out[1]);
    // The read end is non-blocking: Output() takes in what is waiting in
    // the pipe, so it holds everything the process wrote before the call.
    fd_ = out[0];
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
    // Only this thread closes the read end: closed elsewhere, its number
    // could go to the next run's pipe while this thread still polls it.
    reader_ = std::thread([this] {
      pollfd p{fd_, POLLIN, 0};
      for (;;) {
        poll(&p, 1, -1);
        std::lock_guard lock(mu_);
        if (!Drain()) break;
      }
      close(fd_);
    });
  }
  ~ServiceRun() {
    Kill();
    if (reader_.joinable()) reader_.join();
  }
  ServiceRun(const ServiceRun&) = delete;
  ServiceRun& operator=(const ServiceRun&) = delete;

  // True once the output holds `text` (false after `timeout` or when the
  // process closed its output first).
  bool WaitFor(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return output_.find(text) != std::string::npos || eof_; }) &&
           output_.find(text) != std::string::npos;
  }
  // Waits for the process to end; its exit code (-1 for a signal or timeout).
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (pid_ > 0) {
      int st = 0;
      pid_t r = waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        exit_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        break;
      }
      if (std::chrono::steady_clock::now() > end) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return exit_;
  }
  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  pid_t Pid() const { return pid_; }
  std::string Output() {
    std::lock_guard lock(mu_);
    Drain();
    return output_;
  }

 private:
  // With mu_ held: appends what the pipe holds; false at its end.
  bool Drain() {
    if (eof_) return false;
    char buf[4096];
    for (;;) {
      const ssize_t n = read(fd_, buf, sizeof buf);
      if (n > 0) {
        output_.append(buf, size_t(n));
        cv_.notify_all();
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
      eof_ = true;
      cv_.notify_all();
      return false;
    }
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  int exit_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string output_;
  bool eof_ = false;
};

// True when something listens on 127.0.0.1:port.
inline bool Listening(int port) {
  int fd = DialLocal(port);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// Polls until something listens on the port (at most about `seconds`).
inline bool WaitListening(int port, int seconds = 10) {
  for (int i = 0; i < seconds * 50; ++i) {
    if (Listening(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace veltrane::testing
