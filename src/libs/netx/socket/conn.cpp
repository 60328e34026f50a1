/*
 * Opens one TCP or Unix stream connection, as server or client, and holds the tools an event loop
 * needs around it. CreateConn turns the address into a Resolved, then either runs Listen and
 * Accept or repeats DialOnce, and fills the caller's Conn once that has succeeded. Descriptors
 * pass between these steps by move, so an early return closes what is still held locally. Every
 * socket opened here is non-blocking; waiting on one happens in poll. FdWaker and Outbox share no
 * state with CreateConn: they let a loop sleep until a queue changes and post items in order.
 */
#include "libs/netx/socket/conn.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <thread>

#include "libs/logx/log.h"
#include "platform/fmt/fmt.h"

namespace veltrane::netx::socket {

void Fd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Listener& Listener::operator=(Listener&& o) noexcept {
  if (this != &o) {
    Close();
    fd = std::move(o.fd);
    unixPath = std::move(o.unixPath);
  }
  return *this;
}

void Listener::Close() {
  // A moved-from listener has no descriptor and stops here, so it cannot unlink the file its new
  // owner is using.
  if (fd.Get() < 0) return;
  fd.Reset();
  if (!unixPath.empty()) ::unlink(unixPath.c_str());
  unixPath.clear();
}

Error OpError(std::string_view op, const std::string& peer, int errnum) {
  return fmt::Errorf("%s %s: %s", op, peer, strerror(errnum));
}

Error TimeoutError(std::string_view op, const std::string& peer) {
  return fmt::Errorf("%s %s: i/o timeout", op, peer);
}

// Non-blocking, so that Drain returns at once when no wake-up is pending. Wakes add up in the
// counter: three calls of Wake leave it at 3, and one read in Drain takes it back to 0.
FdWaker::FdWaker() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
FdWaker::~FdWaker() {
  if (fd_ >= 0) ::close(fd_);
}
void FdWaker::Wake() {
  uint64_t one = 1;
  (void)!::write(fd_, &one, sizeof one);
}
void FdWaker::Drain() {
  uint64_t n;
  (void)!::read(fd_, &n, sizeof n);
}

bool Outbox::Flush() {
  while (!items_.empty()) {
    Item& it = items_.front();
    // The offer gives its value away, so it must run just once; later calls of Flush only ask
    // about the ticket.
    if (!it.offered) {
      it.ticket = it.offer();
      it.offered = true;
    }
    // Ticket 0 needs no waiting. Otherwise an untaken front item holds back those behind it: while
    // A waits on ticket 7, B is not even offered.
    if (it.ticket != 0 && !it.taken(it.ticket)) return false;
    items_.pop_front();
  }
  return true;
}

void Outbox::Abandon() {
  // Flush stops at the first untaken item, so nothing behind the front has reached a queue; those
  // items are simply dropped.
  for (Item& it : items_)
    if (it.offered && it.ticket != 0) it.withdraw(it.ticket);
  items_.clear();
}

int PollTimeout(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  auto left = *deadline - Clock::now();
  // Without this, a deadline 3 ms in the past would give -3, and poll takes a negative time-out as
  // no limit.
  if (left <= Clock::duration::zero()) return 0;
  // Round up so that the loop never wakes just before its deadline.
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

namespace {

// A resolved address: a socket address and its text for logs and errors.
struct Resolved {
  sockaddr_storage sa{};
  socklen_t len = 0;
  int family = AF_UNIX;
  std::string text;  // the path, or host:port
};

Error ResolveTCP(const std::string& address, Resolved& out) {
  // The last colon divides host from port, so IPv6 works: "[::1]:80" gives "[::1]" and "80", and
  // the brackets then come off because getaddrinfo wants the bare "::1".
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return fmt::Errorf("address %s: missing port in address", address);
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // With no host and no passive flag, getaddrinfo answers with the loopback address, so ":8080"
  // means this machine only, for a server too.
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return fmt::Errorf("lookup %s: %s", address, gai_strerror(rc));
  // Only the first result is used; further addresses of the same host are not tried.
  memcpy(&out.sa, res->ai_addr, res->ai_addrlen);
  out.len = res->ai_addrlen;
  out.family = res->ai_family;
  char h[NI_MAXHOST], p[NI_MAXSERV];
  if (getnameinfo(res->ai_addr, res->ai_addrlen, h, sizeof h, p, sizeof p, NI_NUMERICHOST | NI_NUMERICSERV) == 0)
    out.text = out.family == AF_INET6 ? fmt::Sprintf("[%s]:%s", h, p) : fmt::Sprintf("%s:%s", h, p);
  else
    out.text = address;
  freeaddrinfo(res);
  return {};
}

Error ResolveUnix(const std::string& path, Resolved& out) {
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  // The path needs room for its closing zero byte: with the 108 bytes of Linux, 107 characters
  // still fit. An empty path is refused with the same error.
  if (path.empty() || path.size() >= sizeof sun.sun_path) return OpError("resolve", "unix " + path, ENAMETOOLONG);
  memcpy(sun.sun_path, path.data(), path.size());
  memcpy(&out.sa, &sun, sizeof sun);
  out.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  out.family = AF_UNIX;
  out.text = path;
  return {};
}

// Whether a connected Unix peer may talk to this service: root or our user.
bool PeerPermitted(int fd, uid_t& uid) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // Credentials that cannot be read count as a refusal.
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  uid = cred.uid;
  return cred.uid == 0 || cred.uid == geteuid();
}

Error Listen(socketTypeN socketType, const Resolved& ra, const std::string& peer, Listener& ln) {
  Fd fd(::socket(ra.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.Get() < 0) return OpError("listen", peer, errno);
  if (socketType == SocketTypeUnixN) {
    // The mode of the socket's inode becomes the mode of the file bind
    // creates, so the file is never open to others, not even briefly.
    (void)fchmod(fd.Get(), 0600);
  } else {
    int one = 1;
    setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&ra.sa), ra.len) != 0 || ::listen(fd.Get(), 8) != 0) {
    // Kept now, because lstat and unlink below may overwrite errno.
    int e = errno;
    if (socketType == SocketTypeUnixN) {
      // A stale socket file is in the way: remove it so that the next attempt
      // can bind. Only a socket, never some other file that has this name.
      struct stat st;
      if (::lstat(ra.text.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(ra.text.c_str());
    }
    return OpError("listen", peer, e);
  }
  if (socketType == SocketTypeUnixN) {
    (void)::chmod(ra.text.c_str(), 0600);
    // Set only after bind and listen have succeeded, so a failed attempt never leaves the listener
    // owning a file it did not create.
    ln.unixPath = ra.text;
  }
  ln.fd = std::move(fd);
  return {};
}

Error Accept(socketTypeN socketType, Listener& ln, const std::string& debugID, const std::string& peer, int timeout,
             const AcceptStop* stop, Fd& conn) {
  std::optional<Clock::time_point> deadline;
  if (timeout > 0) deadline = Clock::now() + std::chrono::milliseconds(timeout);
  for (;;) {
    // A stop returns success with `conn` still empty, which is how CreateConn recognises it. The
    // callback must also clear `stopFd`, or the poll below would return at once on every pass.
    if (stop && stop->stopped()) return {};
    pollfd fds[2] = {{ln.fd.Get(), POLLIN, 0}, {stop ? stop->stopFd : -1, POLLIN, 0}};
    int n = ::poll(fds, 2, PollTimeout(deadline));
    if (n < 0 && errno != EINTR) return OpError("accept", peer, errno);
    // The deadline is fixed before the loop, so interruptions and refused clients do not extend
    // it: with 500 ms allowed and a signal after 200, the next poll waits 300.
    if (n == 0 && deadline && Clock::now() >= *deadline) return TimeoutError("accept", peer);
    if (n <= 0 || !(fds[0].revents & POLLIN)) continue;
    Fd c(::accept4(ln.fd.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (c.Get() < 0) {
      // The client may have gone between poll and accept; that ends its attempt, not the server's
      // wait.
      if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
      return OpError("accept", peer, errno);
    }
    uid_t uid = 0;
    if (socketType == SocketTypeUnixN && !PeerPermitted(c.Get(), uid)) {
      logx::Warning.Printf("%s refused a client of uid %d.", debugID, uid);
      // Leaving this pass destroys `c`, which closes the refused connection.
      continue;
    }
    conn = std::move(c);
    return {};
  }
}

// Whether a Unix socket file may be dialled: it must belong to root or to
// this user, so that no other user can stand in for the peer.
Error CheckSocketOwner(const std::string& path, const std::string& debugID) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {};  // the dial reports what is missing
  if (st.st_uid == 0 || st.st_uid == geteuid()) return {};
  return fmt::Errorf("%s socket file %s belongs to uid %d, not to root or this service", debugID, path,
                     st.st_uid);
}

// One connect attempt. Sets `retry` for a failure outside the network layer
// (a full listen queue) that is worth another attempt.
Error DialOnce(const Resolved& ra, const std::string& peer, int timeout, Fd& out, bool& retry) {
  retry = false;
  Fd fd(::socket(ra.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.Get() < 0) return OpError("dial", peer, errno);
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&ra.sa), ra.len) == 0) {
    out = std::move(fd);
    return {};
  }
  int e = errno;
  // On Linux a non-blocking Unix connect reports a full listen queue this way; no connection is
  // under way, so there is nothing to poll for.
  if (e == EAGAIN && ra.family == AF_UNIX) {
    retry = true;
    return OpError("dial", peer, e);
  }
  if (e != EINPROGRESS) return OpError("dial", peer, e);
  // TCP: wait for the handshake, bounded by the connection time-out (or by
  // 30 s when none is set).
  pollfd p{fd.Get(), POLLOUT, 0};
  int wait = timeout > 0 ? timeout : 30000;
  int n;
  while ((n = ::poll(&p, 1, wait)) < 0 && errno == EINTR) {
  }
  if (n == 0) return TimeoutError("dial", peer);
  // Poll also returns when the handshake has failed; SO_ERROR tells a refused connection from an
  // open one.
  int soerr = 0;
  socklen_t len = sizeof soerr;
  getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &soerr, &len);
  if (soerr != 0) return OpError("dial", peer, soerr);
  out = std::move(fd);
  return {};
}

}  // namespace

Error CreateConn(socketTypeN socketType, bool server, const std::string& address, int timeout, Conn& out,
                 const AcceptStop* stop) {
  // Closes what `out` held before anything new is opened. Done later, an old listener on the same
  // path would unlink the new socket file.
  out = Conn{};
  std::string debugID = fmt::Sprintf(server ? "createConn(Server|%s)" : "createConn(Client|%s)", address);
  if (socketType != SocketTypeTCPN && socketType != SocketTypeUnixN)
    return fmt::Errorf("%s connection kind %d cannot be opened", debugID, static_cast<int>(socketType));

  Resolved ra;
  if (socketType == SocketTypeTCPN) {
    if (Error err = ResolveTCP(address, ra)) {
      logx::Error.Printf("ResolveAddr error:%v", err);
      return err;
    }
  } else if (Error err = ResolveUnix(address, ra)) {
    logx::Error.Printf("ResolveAddr error:%v", err);
    return err;
  }
  std::string peer = (socketType == SocketTypeTCPN ? "tcp " : "unix ") + ra.text;
  logx::Debug.Printf("%s resolved address:%+v", debugID, ra.text);

  if (server) {
    Listener ln;
    if (Error err = Listen(socketType, ra, peer, ln)) {
      logx::Error.Printf("Listen error:%v", err);
      return err;
    }
    if (socketType == SocketTypeUnixN) logx::Debug.Print("Waiting for something to call the server");
    Fd conn;
    if (Error err = Accept(socketType, ln, debugID, peer, timeout, stop, conn)) {
      ln.Close();
      logx::Warning.Printf("Accept error:%v", err);
      return err;
    }
    if (conn.Get() < 0) return {};  // stopped before a client came; the listener is closed
    logx::Info.Printf("%s accepted connection.", debugID);
    // The local listener gives up its descriptor here, so its destructor leaves the socket file in
    // place.
    out.ln = std::move(ln);
    out.conn = std::move(conn);
    out.debugID = std::move(debugID);
    out.peer = std::move(peer);
    return {};
  }

  if (socketType == SocketTypeUnixN) {
    if (Error err = CheckSocketOwner(ra.text, debugID)) {
      logx::Warning.Printf("%s dial (net) error:%v", debugID, err);
      return err;
    }
  }
  auto start = Clock::now();
  for (;;) {
    Fd conn;
    bool retry = false;
    Error err = DialOnce(ra, peer, timeout, conn, retry);
    if (!err) {
      logx::Debug.Printf("%s dialed.", debugID);
      out.conn = std::move(conn);
      out.debugID = std::move(debugID);
      out.peer = std::move(peer);
      return {};
    }
    if (!retry) {
      logx::Warning.Printf("%s dial (net) error:%v", debugID, err);
      return err;
    }
    // Tested after an attempt, so at least one is made. With a time-out of 50 ms and the pause
    // below, a queue that stays full gets about six.
    if (Clock::now() - start > std::chrono::milliseconds(timeout)) {
      logx::Error.Printf("%s dial (non-net) error:%v", debugID, err);
      return err;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace veltrane::netx::socket
