// Test peer: an enclosure manager on a Unix socket of the test's own. Each
// connection carries one framed request; a page read (data 0x50, page code)
// is answered with the page file of its directory (pageNN.bin, empty when
// missing), a page write (0x51, page) with no data, a self-test command
// (source entity 0xB0) with "result of " and the command. Every request is
// kept.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "peers/unix_peer.h"
#include "support/tempdir.h"

namespace veltrane::testing {

class FakeEnclosureManager {
 public:
  FakeEnclosureManager(const std::string& path, std::string pagesDir)
      : fd_(ListenUnix(path)), pagesDir_(std::move(pagesDir)) {
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeEnclosureManager() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  bool Listening() const { return fd_ >= 0; }
  // The status every reply carries from now on.
  void SetStatus(uint16_t status) { status_ = status; }
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string req = ReadUpTo(c, 8, 1000);
      if (req.size() == 8) {
        std::size_t len = static_cast<uint8_t>(req[6]) << 8 | static_cast<uint8_t>(req[7]);
        req += ReadUpTo(c, len, 1000);
      }
      {
        std::lock_guard lock(mu_);
        requests_.push_back(req);
      }
      std::string data;
      if (req.size() >= 10 && static_cast<uint8_t>(req[8]) == 0x50) {
        char name[16];
        std::snprintf(name, sizeof name, "page%02x.bin", static_cast<uint8_t>(req[9]));
        data = ReadFile(pagesDir_ + "/" + name);
      } else if (req.size() >= 8 && static_cast<uint8_t>(req[1]) == 0xB0) {
        data = "result of " + req.substr(8);
      }
      const uint16_t status = status_;
      std::string reply = {1, 1, req.size() >= 4 ? req[2] : '\0', req.size() >= 4 ? req[3] : '\0',
                           static_cast<char>(status >> 8), static_cast<char>(status & 0xFF),
                           static_cast<char>(data.size() >> 8), static_cast<char>(data.size() & 0xFF)};
      WriteAll(c, reply + data);
      ::close(c);
    }
  }

  int fd_;
  std::string pagesDir_;
  std::atomic<bool> stop_{false};
  std::atomic<uint16_t> status_{0};
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace veltrane::testing
