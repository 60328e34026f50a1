// Test helper: a fake peer run in the background for the length of a test.
// The peer prints "PORT <n>" as its first line once it listens; the helper
// waits for that line (at most 10 s) and ends the peer when destroyed.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "support/paths.h"

namespace veltrane::testing {

class PeerProcess {
 public:
  // argv[0] is the program's path; a ".py" script runs under the system's
  // python3 directly (a version-manager shim on PATH can cost seconds a start).
  // port() is 0 when the peer did not start.
  explicit PeerProcess(std::vector<std::string> argv) {
    if (!argv.empty() && argv[0].ends_with(".py")) argv.insert(argv.begin(), "/usr/bin/python3");
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      std::vector<char*> a;
      for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
      a.push_back(nullptr);
      execv(a[0], a.data());
      _exit(127);
    }
    close(out[1]);
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    char c;
    while (line.find('\n') == std::string::npos && poll(&p, 1, 10000) > 0 && read(out[0], &c, 1) == 1)
      line.push_back(c);
    close(out[0]);
    if (line.rfind("PORT ", 0) == 0) port_ = std::stoi(line.substr(5));
  }
  ~PeerProcess() { Stop(); }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& scheme = "http") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_);
  }
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// A loopback socket that takes connections (the kernel completes them) but
// never reads or answers.
class SilentListener {
 public:
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), len) == 0 && listen(fd_, 64) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port_ = ntohs(a.sin_port);
  }
  ~SilentListener() { close(fd_); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Starts a peer (argv without --host and --port) on port 443, the service
// port that device credentials go to, of a loopback address of its own
// ("127.a.b.c", made of the process ID and a count), so that tests running
// side by side never meet; binding 443 needs root, which the tests have.
// `host` receives the address; the peer's port() is 443 when it started.
inline std::unique_ptr<PeerProcess> StartOnServicePort(const std::vector<std::string>& argv, std::string& host) {
  static int count = 0;
  const int pid = static_cast<int>(getpid());
  std::unique_ptr<PeerProcess> peer;
  for (int attempt = 0; attempt < 16 && (!peer || peer->port() != 443); ++attempt) {
    const int n = count++;
    host = "127." + std::to_string(100 + pid % 100) + "." + std::to_string((pid / 100) % 250 + 1) + "." +
           std::to_string(n % 250 + 1);
    std::vector<std::string> a = argv;
    a.insert(a.begin() + 1, {"--host", host, "--port", "443"});
    peer = std::make_unique<PeerProcess>(a);
  }
  return peer;
}

// The path of a peer script under tests/peers.
inline std::string PeerScript(const std::string& name) {
  std::string path = VELTRANE_SOURCE_DIR;
  path.append("/tests/peers/").append(name);
  return path;
}

}  // namespace veltrane::testing
