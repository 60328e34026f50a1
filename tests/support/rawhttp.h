// Test helper: a plain TCP exchange with a local server (send bytes, read
// until the server closes) and a curl run against it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "support/process.h"

namespace veltrane::testing {

// Connects to 127.0.0.1:port, from `from` when given (another loopback
// address such as "127.0.0.2": another client source); to [::1]:port from
// an IPv6 `from` (an address the test put on loopback); -1 on failure.
inline int DialLocal(int port, const char* from = nullptr) {
  if (from && std::string_view(from).find(':') != std::string_view::npos) {
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 src{}, a{};
    src.sin6_family = a.sin6_family = AF_INET6;
    a.sin6_port = htons(uint16_t(port));
    a.sin6_addr = in6addr_loopback;
    if (inet_pton(AF_INET6, from, &src.sin6_addr) != 1 || bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (from) {
    sockaddr_in src{};
    src.sin_family = AF_INET;
    if (inet_pton(AF_INET, from, &src.sin_addr) != 1 || bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
      close(fd);
      return -1;
    }
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(size_t(n));
  }
  return true;
}

// Reads until the peer closes (or 10 s without data).
inline std::string ReadToEnd(int fd) {
  std::string out;
  char buf[65536];
  pollfd p{fd, POLLIN, 0};
  while (poll(&p, 1, 10000) > 0) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  return out;
}

// Sends a whole request and returns the whole answer.
inline std::string Exchange(int port, std::string_view request, const char* from = nullptr) {
  int fd = DialLocal(port, from);
  if (fd < 0) return {};
  SendAll(fd, request);
  std::string out = ReadToEnd(fd);
  close(fd);
  return out;
}

// The value of a header of a raw answer, or "".
inline std::string Header(const std::string& answer, const std::string& name) {
  size_t at = answer.find("\r\n" + name + ": ");
  if (at == std::string::npos) return {};
  at += name.size() + 4;
  return answer.substr(at, answer.find("\r\n", at) - at);
}

// The status code of a raw answer, or 0.
inline int Status(const std::string& answer) {
  return answer.size() > 12 ? std::stoi(answer.substr(9, 3)) : 0;
}

// The body of a raw answer (after the blank line).
inline std::string BodyOf(const std::string& answer) {
  size_t p = answer.find("\r\n\r\n");
  return p == std::string::npos ? std::string() : answer.substr(p + 4);
}

inline RunResult Curl(std::vector<std::string> args) {
  args.insert(args.begin(), {"/usr/bin/curl", "-sS", "--max-time", "20"});
  return RunProgram(args);
}

}  // namespace veltrane::testing
