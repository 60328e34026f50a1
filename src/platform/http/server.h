// The HTTP(S) server: one port, one request per connection.
//
//   http::Server s({.port = 8080, .handlerThreads = 64}, handler);
//   if (auto err = s.Start()) ...   // port busy, bad TLS pair, ...
//   s.Wait();                       // until Close() or a fatal accept error
//   s.Close();                      // listener and open connections end at once
//
// I/O runs on one or two event loops; a parsed request runs its gate and
// handler on the thread of the loop that read it, up to `handlerThreads`
// at once. A gate or handler may block: a loop whose threads are all held
// for a few milliseconds is given one more. Every answer closes its
// connection.
//
// Whatever a client sends ends at worst its own connection: a malformed
// request (two Host fields included) answers 400, a head of more than
// maxHeaderBytes raw bytes 431, a long target 414, a body over the limit
// 413, one that finds no room to be spooled 507; past the connection or
// queue bounds the answer is 503 with Retry-After. One source cannot hold the door: its connections
// are bounded, the handshake and head have short deadlines, and a full pool
// gives way to a new connection by closing its oldest unfinished one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/http/http.h"

namespace veltrane::http {

// A certificate chain and private key in PEM files, for HTTPS.
struct TLSFiles {
  std::string certFile;
  std::string keyFile;
};

// Limits on what a client may send before a handler sees its request.
// Request line and header fields together, in bytes: 431 beyond. Also the
// ceiling of ServerOptions::maxHeaderBytes (the parser cannot hold a field
// of 64 KiB).
inline constexpr uint64_t kMaxHeaderBytes = 32 << 10;
// The request target: 414 beyond.
inline constexpr size_t kMaxTargetBytes = 8 << 10;
// Bytes of a refused request's body read (and dropped) after its answer
// went out, so that the client sees the answer rather than a reset.
inline constexpr uint64_t kRefusedBodyAllowance = 64 << 10;
// Gates and handlers never run more than this many at once, whatever the
// live limit.
inline constexpr int kMaxHandlerThreads = 1024;
// Bodies limited to at most this many bytes have one fixed time to arrive.
inline constexpr uint64_t kTimedBodyBytes = 4 << 20;

struct ServerOptions {
  std::string address;  // "" = every address of the host (IPv6 and IPv4)
  uint16_t port = 0;    // 0 = any free port (see Server::Port)
  std::optional<TLSFiles> tls;  // set = HTTPS, TLS 1.2 at least
  // Gates and handlers running at once; more wait for their turn.
  int handlerThreads = 16;
  // When set and larger, this many run at once instead (read when
  // `handlerThreads` run) so that a raised request limit is served, not
  // queued.
  std::function<int()> liveHandlerThreads;
  // Event loops taking connections, each running the gates and handlers of
  // the requests it reads (0 = two, or one on a single-core machine).
  int ioThreads = 0;
  // Time a TLS client has from its connection's taking to the end of its
  // handshake, and time to receive the request head from the connection's
  // taking (plain) or the handshake's end (TLS), however the bytes trickle:
  // short, so that a slow client holds a connection for seconds only.
  std::chrono::milliseconds handshakeTimeout{5000};
  std::chrono::milliseconds headerTimeout{5000};
  // The body: one that may be at most kTimedBodyBytes long (as the header
  // gate limits it) comes whole within bodyIdleTimeout; a longer one may
  // take its time, but never sits idle for bodyIdleTimeout and, past that
  // first stretch, keeps up an average of minBodyRate bytes a second from
  // its start (0: no rate). Then the time to send.
  std::chrono::seconds bodyIdleTimeout{30};
  uint64_t minBodyRate = 16 << 10;
  std::chrono::seconds writeTimeout{30};
  // Open connections in all (0: what the descriptors the process may open
  // allow, see ConnectionPool), and from one source (0: no bound of its
  // own): an IPv4 address (also one an IPv6 address carries: CarriedIPv4),
  // or an IPv6 /64 (a host is handed a whole /64 and picks its addresses in
  // it). A connection counts from its taking, before
  // it sent anything. One past its source's bound is refused at once (503
  // with Retry-After; a TLS one is closed). When all are open, a new one
  // closes the oldest that nobody has signed in for yet: still in its
  // handshake or head, or reading the body of a request the header gate did
  // not mark signed in; when none is left to close, it is refused (503, or
  // closed for TLS).
  int maxConnections = 0;
  int maxConnectionsPerSource = 64;
  // Past these many requests waiting for their turn a new one answers 503
  // with Retry-After.
  int maxQueued = 1024;
  uint64_t maxHeaderBytes = kMaxHeaderBytes;
  uint64_t maxBodyBytes = uint64_t(4) << 30;
  // Request bodies beyond this many bytes are spooled to a temporary file
  // in spoolDir ("" = the system's temporary directory). The bodies being
  // spooled at once, by every server of the process, hold at most
  // spoolQuota bytes: past it a body is refused with 507 (at once when its
  // length is announced).
  uint64_t bodyMemoryLimit = 16 << 20;
  std::string spoolDir;
  uint64_t spoolQuota = uint64_t(2) << 30;
  // The connections nobody has signed in for - in their TLS handshake, in
  // their request head or gate, or reading the body of a request the header
  // gate did not mark signed in - of every server of the process together
  // are reckoned to hold at most this much memory (each a fixed cost for its
  // state, its buffers and the body bytes it holds): past it the oldest such
  // connection is closed, without an answer. A TLS client's stream is made
  // only once its first record (its hello) has come whole.
  uint64_t strangerBodyBudget = 64 << 20;
  // Runs once per request after its header and before any of its body is
  // read, in the request's turn (it may block); it may set the request's
  // bodyLimit. True = it answered the request itself (a refusal): the server
  // sends that answer, reads at most kRefusedBodyAllowance more bytes and
  // closes. False = the server sends
  // "100 Continue" when asked, reads the body and runs the handler.
  std::function<bool(ResponseWriter&, Request&)> headerGate;
  // Writes the server's own answers, given before any handler: a request
  // that does not parse (400), a head or target too long (431, 414), a body
  // past its limit (413) or past the spool's quota or room (507), no room
  // in the pool or the queue or past the source's bound (503; the server
  // sets Retry-After before). `r` holds what is known: always the client's
  // address, the head once it was read whole (and the gate's marks), never
  // the body (bodyUnread is set). Unset: a short plain-text answer.
  std::function<void(ResponseWriter& w, const Request& r, int status)> answer;
  // Told in one line what failed on the server's side for a request (a body
  // that could not be written to its spool file).
  std::function<void(std::string_view line)> onFailure;
  // Told about a failure that escaped a handler: its text and the stack.
  // The request is answered 500 with no detail either way (503 with
  // Retry-After for a std::system_error: no thread or process to be had).
  std::function<void(std::string_view what, std::string_view stack)> onPanic;
};

class Server {
 public:
  Server(ServerOptions opts, Handler handler);
  ~Server();  // closes
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Loads the TLS pair (when set), binds and starts serving. An error when
  // the pair cannot be used or the port cannot be bound.
  Error Start();
  // The bound port (the chosen one when the options said 0).
  uint16_t Port() const;
  bool TLS() const;
  // Blocks until the server is closed or accepting failed for good; returns
  // that failure, or no error after Close.
  Error Wait();
  // Ends the listener and every open connection at once. Handlers still
  // running finish on their own; their answers go nowhere. Safe to call from
  // a handler of this server and more than once.
  void Close();

 public:
  struct Impl;  // internal

 private:
  Error StartListening();
  std::shared_ptr<Impl> impl_;
};

// The calling thread's stack as text, one frame a line.
std::string CurrentStack();

// Raises the process's soft limit of open descriptors to its hard limit
// (once, at start-up): connections are bounded by the pool, not by the
// default soft limit.
void RaiseDescriptorLimit();
// The connections each of `servers` servers may hold so that together they
// leave descriptors for the service's own files, programs and peers: the
// soft limit less a reserve (64, or a sixteenth of a large limit), shared
// out, at most 65,536 each.
int ConnectionPool(int servers);

// Whether a server could listen on `port` of every address now: binds a
// socket there as Start does and closes it at once. The error is the one
// Start would give ("listen tcp :9555: bind: address already in use"). The
// port may still be taken before a server binds it.
Error CanListen(uint16_t port);

}  // namespace veltrane::http
