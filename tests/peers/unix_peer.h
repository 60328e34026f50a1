// Test peer: plain blocking Unix-socket helpers and a scripted server that
// answers one client, for tests of the socket transport and its users.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace veltrane::testing {

inline sockaddr_un UnixAddr(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), std::min(path.size(), sizeof a.sun_path - 1));
  return a;
}

// A listening socket at `path`; -1 on failure.
inline int ListenUnix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a = UnixAddr(path);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A connected client socket; -1 on failure.
inline int ConnectUnix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a = UnixAddr(path);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool WriteAll(int fd, const std::string& b) {
  size_t off = 0;
  while (off < b.size()) {
    ssize_t n = ::send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Reads until `n` bytes came, the peer closed, or `timeoutMs` passed
// without a byte.
inline std::string ReadUpTo(int fd, size_t n, int timeoutMs = 2000) {
  std::string out;
  char buf[4096];
  while (out.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) break;
    ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

// Waits (bounded) until a file exists at `path`.
inline bool WaitForFile(const std::string& path, int timeoutMs = 5000) {
  for (int waited = 0; waited < timeoutMs; waited += 5) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// A server for one client: reads the request (`requestBytes` bytes, or a
// framed message when 0), then writes each chunk of `reply` with a short
// pause between them, then closes or holds the connection open until the
// client closes its end.
class ScriptedPeer {
 public:
  ScriptedPeer(const std::string& path, std::vector<std::string> reply, bool closeAfter, size_t requestBytes = 0)
      : fd_(ListenUnix(path)) {
    thread_ = std::thread([this, reply = std::move(reply), closeAfter, requestBytes] {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      if (requestBytes > 0) {
        request_ = ReadUpTo(c, requestBytes);
      } else {
        request_ = ReadUpTo(c, 8);
        if (request_.size() == 8) {
          size_t len = static_cast<uint8_t>(request_[6]) << 8 | static_cast<uint8_t>(request_[7]);
          request_ += ReadUpTo(c, len, 200);
        }
      }
      for (size_t i = 0; i < reply.size(); i++) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        WriteAll(c, reply[i]);
      }
      if (!closeAfter) ReadUpTo(c, 1, 10000);  // until the client closes
      ::close(c);
    });
  }
  ~ScriptedPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  bool Listening() const { return fd_ >= 0; }
  // The request as read; call after the exchange is over.
  const std::string& Request() {
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  int fd_;
  std::string request_;
  std::thread thread_;
};

}  // namespace veltrane::testing
