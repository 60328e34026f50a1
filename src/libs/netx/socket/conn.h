// Inside the socket package: opening connections and the event-loop tools
// shared by the single-use and the persistent connection.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "libs/netx/socket/socket.h"
#include "platform/chan/chan.h"
#include "platform/error/error.h"

namespace veltrane::netx::socket {

using Clock = std::chrono::steady_clock;

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.Release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) Reset(o.Release());
    return *this;
  }
  ~Fd() { Reset(); }
  int Get() const { return fd_; }
  int Release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

// A listening socket; a Unix listener removes its socket file as it closes.
class Listener {
 public:
  Listener() = default;
  Listener(Listener&&) = default;
  Listener& operator=(Listener&& o) noexcept;
  ~Listener() { Close(); }
  void Close();
  bool Open() const { return fd.Get() >= 0; }

  Fd fd;
  std::string unixPath;  // empty for TCP
};

// An open connection: the listener (servers only), the connection and the
// text that begins every log line and error of it.
struct Conn {
  Listener ln;
  Fd conn;
  std::string debugID;
  std::string peer;  // "unix <path>" or "tcp <host:port>", for failure texts
};

// Opens one connection as createConn describes: a server listens, accepts one
// client of a permitted user and closes nothing but a refused client; a
// client dials (a Unix socket file must belong to root or to this user).
// `timeout` bounds the accept (0: no bound) and the client's retries. A
// server waiting for its client also wakes on `stopFd` and gives up, with no
// error and nothing open, when `stopped` says so.
struct AcceptStop {
  int stopFd = -1;
  std::function<bool()> stopped;
};
Error CreateConn(socketTypeN socketType, bool server, const std::string& address, int timeout,
                 Conn& out, const AcceptStop* stop = nullptr);

// The failure texts of the platform layer, in one form.
Error OpError(std::string_view op, const std::string& peer, int errnum);
Error TimeoutError(std::string_view op, const std::string& peer);

// Wakes an event loop through an eventfd when a queue it watches changes.
class FdWaker final : public chan::Waker {
 public:
  FdWaker();
  ~FdWaker() override;
  FdWaker(const FdWaker&) = delete;
  FdWaker& operator=(const FdWaker&) = delete;
  void Wake() override;
  int Fd() const { return fd_; }
  // Clears the pending wake-ups.
  void Drain();

 private:
  int fd_;
};

// Registers a waker on a set of queues for the life of the object.
template <typename... Q>
class WatchSet {
 public:
  WatchSet(chan::Waker* w, Q&... qs) : w_(w), qs_(qs...) {
    std::apply([&](auto&... q) { (q.Watch(w_), ...); }, qs_);
  }
  ~WatchSet() {
    std::apply([&](auto&... q) { (q.Unwatch(w_), ...); }, qs_);
  }

 private:
  chan::Waker* w_;
  std::tuple<Q&...> qs_;
};

// Items one side of a connection posts, in order; each waits for the one
// before it to be taken, so a full queue holds that side back and nothing
// else.
class Outbox {
 public:
  template <typename T>
  void Add(chan::Queue<T>& q, T v) {
    items_.push_back(Item{
        [&q, v = std::move(v)]() mutable -> uint64_t { return q.Offer(std::move(v)); },
        [&q](uint64_t t) { return q.Taken(t); }, [&q](uint64_t t) { q.Withdraw(t); }, 0,
        false});
  }
  // Posts what can be posted now; true when nothing is left waiting.
  bool Flush();
  bool Empty() const { return items_.empty(); }
  // Calls off whatever is not yet taken.
  void Abandon();

 private:
  struct Item {
    std::function<uint64_t()> offer;
    std::function<bool(uint64_t)> taken;
    std::function<void(uint64_t)> withdraw;
    uint64_t ticket;
    bool offered;
  };
  std::deque<Item> items_;
};

// Milliseconds from now until `deadline` for poll(), at least 0; -1 for none.
int PollTimeout(std::optional<Clock::time_point> deadline);

}  // namespace veltrane::netx::socket
