#include "platform/http/server.h"
#include "platform/http/removal.h"
#include "platform/alloc/threadcache.h"

#include <new>
#include <execinfo.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

namespace veltrane::http {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = boost::asio::ip::tcp;

std::string CurrentStack() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out.push_back('\n');
    out.append(names ? names[i] : "?");
  }
  free(names);  // NOLINT: allocated by backtrace_symbols
  return out;
}

namespace {

// Parser body that keeps the bytes in an http::Body (memory, then spool
// file), and why the spool file took no more when it failed.
struct SpooledBody {
  Body body;
  std::string failure;
};
struct SpoolBody {
  using value_type = SpooledBody;

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type& b) : body_(b) {}
    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      std::size_t n = 0;
      for (auto b : beast::buffers_range_ref(buffers)) {
        if (Error err = body_.body.Append(static_cast<const char*>(b.data()), b.size())) {
          body_.failure = err.Message();
          ec = make_error_code(beast::errc::io_error);
          return n;
        }
        n += b.size();
      }
      ec = {};
      return n;
    }
    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

class ConnBase {
 public:
  virtual ~ConnBase() = default;
  // Closes the socket; called only while no thread runs the connection's
  // loop outside a gate or handler.
  virtual void CloseSocket() = 0;
  // Runs a gate or handler that waited for its turn (its turn is taken).
  virtual void Resume(int section) = 0;
  // Closes the connection from any thread (in its own turn of the loop):
  // its slot went to a newer one.
  virtual void Drop() = 0;
};

// Where a connection comes from, as far as the bound per source goes: an
// IPv4 address (an IPv4 client on the IPv6 listener, behind a translator or
// under 6to4 included: CarriedIPv4), or the /64 prefix of any other IPv6
// address (a host is handed a whole /64 and may use any address in it).
struct Source {
  uint64_t bits = 0;
  bool v6 = false;
  bool operator==(const Source&) const = default;
};
struct SourceHash {
  size_t operator()(const Source& s) const noexcept { return std::hash<uint64_t>{}(s.bits) ^ size_t(s.v6); }
};
Source SourceOf(const net::ip::address& a) {
  if (a.is_v4()) return {a.to_v4().to_uint(), false};
  const auto b = a.to_v6().to_bytes();
  if (unsigned char v4[4]; CarriedIPv4(b.data(), v4))
    return {uint64_t(v4[0]) << 24 | uint64_t(v4[1]) << 16 | uint64_t(v4[2]) << 8 | v4[3], false};
  uint64_t prefix = 0;
  for (int i = 0; i < 8; ++i) prefix = prefix << 8 | b[size_t(i)];
  return {prefix, true};
}

struct LibCtxFree {
  void operator()(OSSL_LIB_CTX* l) const { OSSL_LIB_CTX_free(l); }
};

// What every server TLS context is set to.
void SetServerTLS(ssl::context& c) {
  SSL_CTX* ctx = c.native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  c.set_options(ssl::context::default_workarounds | ssl::context::no_compression | ssl::context::single_dh_use);
  // Every connection carries one request: a server-side session cache
  // would only grow (and be swept under a global lock) for sessions that
  // are never resumed from it. Clients resume with tickets, which need no
  // cache.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  // The tickets of a TLS 1.3 session go out with the answer (see
  // WriteOut), not at the end of the handshake: there they would be a
  // write of their own that the request waits behind.
  SSL_CTX_set_num_tickets(ctx, 0);
  // An idle connection gives back its record buffers until it reads or
  // writes again.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
}

// A server TLS context in a library context of its own, over the pair's
// files; `like` (the server's first context) gives its session ticket keys,
// so that a ticket one context issued resumes on the other. Empty when any
// step fails, or when the files no longer hold `like`'s certificate.
struct OwnTLS {
  std::unique_ptr<OSSL_LIB_CTX, LibCtxFree> lib;
  std::optional<ssl::context> ctx;
};
bool MakeOwnTLS(OwnTLS& out, const TLSFiles& files, SSL_CTX* like) {
  out.lib.reset(OSSL_LIB_CTX_new());
  SSL_CTX* raw = out.lib ? SSL_CTX_new_ex(out.lib.get(), nullptr, TLS_server_method()) : nullptr;
  bool ok = raw != nullptr;
  if (ok) {
    out.ctx.emplace(raw);
    SetServerTLS(*out.ctx);
    // No pass phrase is asked for here (a loop thread must never wait on a
    // terminal): a key that needs one leaves the loop on the shared context.
    SSL_CTX_set_default_passwd_cb(raw, [](char*, int, int, void*) { return 0; });
    unsigned char keys[80];
    // Read with the context's own library context (the key's methods then
    // come from it too).
    ok = SSL_CTX_use_certificate_chain_file(raw, files.certFile.c_str()) == 1 &&
         X509_cmp(SSL_CTX_get0_certificate(raw), SSL_CTX_get0_certificate(like)) == 0 &&
         SSL_CTX_use_PrivateKey_file(raw, files.keyFile.c_str(), SSL_FILETYPE_PEM) == 1 &&
         SSL_CTX_check_private_key(raw) == 1 && SSL_CTX_get_tlsext_ticket_keys(like, keys, sizeof keys) == 1 &&
         SSL_CTX_set_tlsext_ticket_keys(raw, keys, sizeof keys) == 1;
    OPENSSL_cleanse(keys, sizeof keys);
  }
  ERR_clear_error();
  if (!ok) {
    out.ctx.reset();
    out.lib.reset();
  }
  return ok;
}

// What a connection runs outside the event loop's own work: the header gate
// (with the handler after it when the request has no body) or the handler.
enum Section { kGateSection, kHandlerSection };

// Set on a thread that gave up its loop while it ran a gate or handler: it
// leaves once that turn of the loop is over.
thread_local bool tLeaving = false;
// The server whose loop the calling thread runs, if any.
thread_local const void* tRunnerOf = nullptr;

constexpr uint64_t kRunner = uint64_t(1) << 32;
constexpr uint64_t kFreeMask = kRunner - 1;
// How often the monitor looks for loops whose every thread is held by a
// gate or handler, and how many empty looks send it to sleep.
constexpr auto kMonitorTurn = std::chrono::milliseconds(2);
constexpr int kQuietTurns = 100;
// Looks after which a loop held by gates and handlers that keep running
// gets another thread all the same (some 50 ms).
constexpr int kBusyTurns = 25;

// Whether a thread of this process is running or ready to run (not waiting).
bool Running(pid_t tid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", int(tid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[512];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return false;
  // "tid (name) S ...": the name may hold anything, the state follows its
  // last parenthesis.
  const char* end = static_cast<const char*>(memrchr(buf, ')', size_t(n)));
  return end && end + 2 < buf + n && end[2] == 'R';
}
// Connections open at once past which their closing returns memory: once
// their number has fallen to an eighth of that peak, and again when the
// last few of them are gone. A flood's worth, not the coming and going of
// ordinary load (a trim holds the allocator for milliseconds).
constexpr size_t kTrimPeak = 256;
constexpr size_t kTrimTail = 16;

// Bytes of request bodies that may be spooled to files, reserved by the
// connections of every server of the process.
std::atomic<uint64_t> gSpoolReserved{0};
// Reserves `n` more bytes within `quota`; false (nothing reserved) past it.
bool ReserveSpool(uint64_t n, uint64_t quota) {
  uint64_t cur = gSpoolReserved.load();
  do {
    if (cur + n > quota || cur + n < cur) return false;
  } while (!gSpoolReserved.compare_exchange_weak(cur, cur + n));
  return true;
}
// A chunked body reserves room in steps of this size as it grows.
constexpr uint64_t kSpoolStep = 16 << 20;

// What a connection nobody signed in for is reckoned to hold in each of its
// states, besides the buffers it holds (counted as they are). Measured by
// holding a thousand connections in each state (the service's memory
// growth per connection): some 2.2 KiB for a part of a hello with its 1 KiB
// buffer, 65 KiB in the handshake, 68 KiB in a TLS head and 5.5 KiB in a
// plain one with their 4 KiB read buffers; bench/stranger_bodies.sh gives
// 8.5 and 73.5 KiB for a body with a 4 KiB read buffer.
// A TLS client whose first record has not come whole: its socket, timer and
// slot, besides the record so far.
constexpr uint64_t kTLSHelloBytes = 1 << 10;
// A TLS client in the rest of its handshake: the library's state for it
// and the stream's record buffers.
constexpr uint64_t kTLSHandshakeBytes = 64 << 10;
// In its head or body: its parser, request and socket, and for TLS the
// library's state and record buffers (besides its read buffer and the body
// bytes it holds).
constexpr uint64_t kPlainConnBytes = 4 << 10;
constexpr uint64_t kTLSConnBytes = 68 << 10;

// The connections of every server of the process that nobody signed in for
// (in the TLS handshake, the request head or gate, or reading a body the gate
// did not mark signed in), oldest first, each with the memory it is reckoned
// to hold; past the budget the oldest ones are closed.
class StrangerBodies {
 public:
  static StrangerBodies& Get() {
    static StrangerBodies* s = new StrangerBodies;  // never destroyed: connections may outlive exit
    return *s;
  }
  // Enters a connection holding `bytes`; its ticket (never 0).
  uint64_t Enter(std::weak_ptr<ConnBase> c, uint64_t bytes, uint64_t budget) {
    std::vector<std::weak_ptr<ConnBase>> closing;
    uint64_t ticket;
    {
      std::lock_guard lk(mu_);
      ticket = ++next_;
      held_.emplace(ticket, Entry{std::move(c), bytes});
      total_ += bytes;
      Trim(budget, closing);
    }
    Close(closing);
    return ticket;
  }
  // The connection holds `bytes` now; false when it was closed to keep
  // within the budget (its ticket is gone).
  bool Holds(uint64_t ticket, uint64_t bytes, uint64_t budget) { return Update(ticket, bytes, budget, nullptr); }
  // As Holds, the ticket now held by `c` (a connection that took over
  // another's place).
  bool Moves(uint64_t ticket, std::weak_ptr<ConnBase> c, uint64_t bytes, uint64_t budget) {
    return Update(ticket, bytes, budget, &c);
  }
  void Leave(uint64_t ticket) {
    std::lock_guard lk(mu_);
    if (auto it = held_.find(ticket); it != held_.end()) {
      total_ -= it->second.bytes;
      held_.erase(it);
    }
  }

 private:
  bool Update(uint64_t ticket, uint64_t bytes, uint64_t budget, std::weak_ptr<ConnBase>* holder) {
    std::vector<std::weak_ptr<ConnBase>> closing;
    bool kept;
    {
      std::lock_guard lk(mu_);
      auto it = held_.find(ticket);
      kept = it != held_.end();
      if (kept) {
        if (holder) it->second.conn = std::move(*holder);
        total_ += bytes - it->second.bytes;
        it->second.bytes = bytes;
        Trim(budget, closing);
        kept = held_.contains(ticket);
      }
    }
    Close(closing);
    return kept;
  }
  struct Entry {
    std::weak_ptr<ConnBase> conn;
    uint64_t bytes;
  };
  // With mu_ held.
  void Trim(uint64_t budget, std::vector<std::weak_ptr<ConnBase>>& closing) {
    while (total_ > budget && !held_.empty()) {
      auto it = held_.begin();
      total_ -= it->second.bytes;
      closing.push_back(std::move(it->second.conn));
      held_.erase(it);
    }
  }
  static void Close(std::vector<std::weak_ptr<ConnBase>>& closing) {
    for (auto& w : closing)
      if (auto c = w.lock()) c->Drop();
  }
  std::mutex mu_;
  std::map<uint64_t, Entry> held_;  // by ticket: oldest first
  uint64_t total_ = 0;
  uint64_t next_ = 0;
};

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  ServerOptions opts;
  Handler handler;
  // One event loop per I/O thread, each with its own acceptor on the one
  // listening socket: a connection lives on the loop that took it, and no
  // loop wakes another. Gates and handlers run on the thread of the loop
  // that read their request, so that a request costs no hand-off between
  // threads. When every thread of a loop has been held by a gate or handler
  // for a monitor turn or two, the monitor gives the loop one more thread;
  // a thread that finishes its handler while another one serves the loop
  // leaves.
  struct Loop {
    // TLS: the server's context, until the loop has taken kOwnTLSAfter TLS
    // connections; then (on every loop but the first) a library context and
    // server context of its own, so that the handshakes of different loops
    // share no lock, method store or reference count. An idle service keeps
    // one. Declared before the event loop: connections its queue still
    // holds are released before these go.
    OwnTLS own;
    std::atomic<ssl::context*> tls{nullptr};
    std::atomic<uint64_t> tlsTaken{0};
    net::io_context ioc;
    tcp::acceptor acceptor{ioc};
    net::steady_timer acceptRetry{ioc};
    // While the loop has connections, a timer that expires before any of
    // their deadlines (all some seconds away): the deadline a connection
    // sets is then never the loop's next wake-up, which would cost a call
    // to the system for each.
    net::steady_timer tick{ioc};
    std::atomic<int> live{0};  // connections of this loop
    std::atomic<bool> ticking{false};
    tcp::endpoint peer;  // of the connection being accepted
    // Threads running the loop (high half) and those of them outside a
    // gate or handler (low half).
    std::atomic<uint64_t> state{0};
    std::atomic<uint64_t> entries{0};  // gates and handlers begun
    uint64_t seen = 0;                 // entries at the monitor's last look
    int heldTurns = 0;                 // looks in a row that found it held
    std::mutex tidsMu;
    std::vector<pid_t> tids;  // of the threads running it
  };
  std::vector<std::unique_ptr<Loop>> loops;
  std::optional<ssl::context> tlsCtx;
  static constexpr uint64_t kOwnTLSAfter = 64;
  uint16_t port = 0;

  // Open connections: each holds a slot from its taking until it is gone
  // or closed to make room. Those nobody has signed in for yet (in their
  // handshake, head or gate, or reading the body of a request the gate did
  // not mark signed in) are on a list too, oldest first: a full pool closes
  // the first of them for a new connection.
  struct Slot {
    std::weak_ptr<ConnBase> conn;
    Loop* loop = nullptr;
    Source source;
    uint64_t id = 0;
    Slot* prev = nullptr;  // on the list of unfinished ones
    Slot* next = nullptr;
    bool unfinished = false;
  };
  std::mutex connMu;
  std::unordered_map<uint64_t, Slot> conns;  // its nodes stay put: the list links them
  std::unordered_map<Source, int, SourceHash> perSource;  // slots held by each source
  Slot* oldestUnfinished = nullptr;
  Slot* newestUnfinished = nullptr;
  size_t connPeak = 0;     // most connections open since the last trim
  bool trimTail = false;   // a trim is due when the last few are gone
  uint64_t nextConn = 0;

  std::mutex stateMu;
  std::condition_variable stateCv;
  bool started = false;
  bool finished = false;
  std::atomic<bool> closed{false};
  Error failure;

  size_t maxConnections = 1;  // the option, within the descriptors the process may open
  size_t maxPerSource = 1;

  // Gates and handlers running, and those waiting for their turn.
  std::mutex admitMu;
  int inFlight = 0;
  int baseBound = 1;
  size_t maxQueued = 1;
  std::deque<std::pair<std::shared_ptr<ConnBase>, Section>> waiting;

  // Threads running loops.
  std::mutex threadsMu;
  std::condition_variable threadsCv;
  int threads = 0;

  std::mutex monMu;
  std::condition_variable monCv;
  std::atomic<bool> monAsleep{false};
  std::thread monitor;

  // With connMu held.
  void Unlink(Slot& s) {
    if (!s.unfinished) return;
    s.unfinished = false;
    (s.prev ? s.prev->next : oldestUnfinished) = s.next;
    (s.next ? s.next->prev : newestUnfinished) = s.prev;
    s.prev = s.next = nullptr;
  }
  // Gives up a slot (with connMu held): the connection it held.
  std::weak_ptr<ConnBase> FreeSlot(std::unordered_map<uint64_t, Slot>::iterator it) {
    Slot& s = it->second;
    Unlink(s);
    if (auto n = perSource.find(s.source); n != perSource.end() && --n->second <= 0) perSource.erase(n);
    --s.loop->live;
    std::weak_ptr<ConnBase> c = std::move(s.conn);
    conns.erase(it);
    return c;
  }

  // A slot for a connection from `source` that the loop took, on the list
  // of unfinished ones; when the pool is full, the oldest unfinished
  // connection gives up its slot and is closed. 0 when the connection is
  // refused: its source holds its bound (sourceFull), or the pool is full
  // of connections that are wanted.
  uint64_t TakeSlot(Loop& l, const Source& source, bool& sourceFull) {
    std::weak_ptr<ConnBase> dropped;
    uint64_t id = 0;
    {
      std::lock_guard lk(connMu);
      if (auto n = perSource.find(source); n != perSource.end() && size_t(n->second) >= maxPerSource) {
        sourceFull = true;
        return 0;
      }
      if (conns.size() >= maxConnections) {
        if (!oldestUnfinished) return 0;
        dropped = FreeSlot(conns.find(oldestUnfinished->id));
      }
      ++perSource[source];
      id = ++nextConn;
      Slot& s = conns[id];
      s.loop = &l;
      s.source = source;
      s.id = id;
      s.unfinished = true;
      s.prev = newestUnfinished;
      (newestUnfinished ? newestUnfinished->next : oldestUnfinished) = &s;
      newestUnfinished = &s;
      connPeak = std::max(connPeak, conns.size());
      ++l.live;
    }
    // A connection not yet bound to its slot finds it gone when it binds.
    if (auto c = dropped.lock()) c->Drop();
    return id;
  }
  // Binds a taken slot to its connection; false when the slot was given up
  // meanwhile (the connection is to close).
  bool Bind(uint64_t id, std::weak_ptr<ConnBase> c) {
    std::lock_guard lk(connMu);
    auto it = conns.find(id);
    if (it == conns.end()) return false;
    it->second.conn = std::move(c);
    return true;
  }
  // Whether the connection still holds its slot (false: it was closed to
  // make room, and is to close).
  bool Holds(uint64_t id) {
    std::lock_guard lk(connMu);
    return conns.contains(id);
  }
  // The connection is wanted (signed in, or its handler runs): it is no
  // longer closed to make room.
  void Settle(uint64_t id) {
    std::lock_guard lk(connMu);
    if (auto it = conns.find(id); it != conns.end()) Unlink(it->second);
  }
  // Of a connection that took a slot (id not 0), when it is gone.
  void Untrack(uint64_t id) {
    if (id == 0) return;
    bool trim = false;
    {
      std::lock_guard lk(connMu);
      if (auto it = conns.find(id); it != conns.end()) FreeSlot(it);
      // Many connections gone (a burst, or a flood of idle ones): the
      // allocator keeps their freed memory between live blocks, so it is
      // handed back to the system here.
      if (connPeak >= kTrimPeak && conns.size() <= connPeak / 8) {
        trim = trimTail = true;
      } else if (trimTail && conns.size() <= kTrimTail) {
        trim = true;
        trimTail = false;
      }
      if (trim) connPeak = conns.size();
    }
    if (trim) malloc_trim(0);
  }

  void Finish(Error err) {
    {
      std::lock_guard lk(stateMu);
      if (finished) return;
      finished = true;
      failure = std::move(err);
    }
    stateCv.notify_all();
  }

  // How many gates and handlers may run at once: the option, or the live
  // limit when that is more (asked only when the option is reached).
  // Called with admitMu held.
  int Bound() const {
    int b = baseBound;
    if (inFlight >= b && opts.liveHandlerThreads) b = std::max(b, std::min(opts.liveHandlerThreads(), kMaxHandlerThreads));
    return b;
  }

  enum class Admission { kNow, kQueued, kRefused };
  Admission Admit(const std::shared_ptr<ConnBase>& c, Section section) {
    std::lock_guard lk(admitMu);
    if (inFlight < Bound()) {
      ++inFlight;
      return Admission::kNow;
    }
    if (waiting.size() >= maxQueued || closed) return Admission::kRefused;
    waiting.emplace_back(c, section);
    return Admission::kQueued;
  }

  // Ends a gate or handler's turn; the first one waiting takes it over.
  void Release() {
    std::pair<std::shared_ptr<ConnBase>, Section> next;
    {
      std::lock_guard lk(admitMu);
      if (!waiting.empty() && !closed && inFlight <= Bound()) {
        next = std::move(waiting.front());
        waiting.pop_front();
      } else {
        --inFlight;
      }
    }
    if (next.first) next.first->Resume(next.second);
  }

  void EnterSection(Loop& l) {
    l.state.fetch_sub(1);
    l.entries.fetch_add(1, std::memory_order_relaxed);
    if (monAsleep.load()) WakeMonitor();
  }

  // Counts the calling thread free again, unless another thread serves
  // the loop now (or the server closed): then it leaves after this turn.
  void ExitSection(Loop& l) {
    uint64_t st = l.state.load();
    for (;;) {
      const bool leave = closed || (st >> 32 > 1 && (st & kFreeMask) >= 1);
      if (l.state.compare_exchange_weak(st, leave ? st - kRunner : st + 1)) {
        if (leave) tLeaving = true;
        return;
      }
    }
  }

  void WakeMonitor() {
    {
      std::lock_guard lk(monMu);
      if (!monAsleep) return;
      monAsleep = false;
    }
    monCv.notify_one();
  }

  bool Busy() const {
    for (const auto& l : loops) {
      const uint64_t st = l->state.load();
      if ((st & kFreeMask) < (st >> 32)) return true;
    }
    return false;
  }

  void Monitor();
  bool AnyRunning(Loop& l) {
    std::lock_guard lk(l.tidsMu);
    for (pid_t t : l.tids) {
      if (Running(t)) return true;
    }
    return false;
  }
  bool AddThread(Loop& l);
  void RunLoop(Loop& l);
  void Accept(Loop& loop);
  // The TLS context for a connection the loop took.
  ssl::context& TLSOf(Loop& loop) {
    ssl::context* c = loop.tls.load(std::memory_order_acquire);
    if (c != &*tlsCtx || &loop == loops.front().get()) return *c;
    // One thread alone counts the loop to the mark and makes the context.
    if (loop.tlsTaken.fetch_add(1, std::memory_order_relaxed) + 1 == kOwnTLSAfter &&
        MakeOwnTLS(loop.own, *opts.tls, tlsCtx->native_handle()))
      loop.tls.store(&*loop.own.ctx, std::memory_order_release);
    return *loop.tls.load(std::memory_order_acquire);
  }
  void Tick(Loop& l);
  void Close();
};

namespace {

// Watches the connections whose handlers run and stops a request's
// ClientGone source when its client closes the connection (or it breaks).
// One thread for the process while handlers run; a look every 200 ms.
class ClientWatch {
 public:
  static ClientWatch& Get() {
    static ClientWatch* w = new ClientWatch;  // never destroyed: its thread may outlive exit
    return *w;
  }
  // 0 when the watch cannot start (no thread to be had): the request is
  // served unwatched.
  uint64_t Add(int fd, std::stop_source s) {
    std::lock_guard lk(mu_);
    if (!running_) {
      try {
        std::thread([this] { Loop(); }).detach();
      } catch (const std::system_error&) {
        return 0;
      }
      running_ = true;
    }
    const uint64_t id = ++next_;
    watched_.emplace(id, Entry{fd, std::move(s)});
    cv_.notify_one();
    return id;
  }
  void Remove(uint64_t id) {
    std::lock_guard lk(mu_);
    watched_.erase(id);
  }

 private:
  struct Entry {
    int fd;
    std::stop_source gone;
  };
  void Loop() {
    std::vector<pollfd> fds;
    std::vector<uint64_t> ids;
    for (;;) {
      {
        // The thread leaves after a second without a handler to watch.
        std::unique_lock lk(mu_);
        if (!cv_.wait_for(lk, std::chrono::seconds(1), [&] { return !watched_.empty(); })) {
          running_ = false;
          return;
        }
        fds.clear();
        ids.clear();
        for (const auto& [id, e] : watched_) {
          fds.push_back({e.fd, POLLRDHUP, 0});
          ids.push_back(id);
        }
      }
      if (::poll(fds.data(), fds.size(), 200) > 0) {
        std::lock_guard lk(mu_);
        for (size_t i = 0; i < fds.size(); ++i) {
          if (!(fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL))) continue;
          auto it = watched_.find(ids[i]);
          if (it == watched_.end()) continue;
          it->second.gone.request_stop();
          watched_.erase(it);
        }
      }
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<uint64_t, Entry> watched_;
  uint64_t next_ = 0;
  bool running_ = false;
};

// An answer of the server itself, for what is known of the request:
// through the options' writer, or as plain text when it has none (or it
// failed).
void ServerAnswer(const ServerOptions& o, ResponseWriter& w, const Request& r, int status) {
  w = ResponseWriter();
  if (status == 503) w.Header().Set("Retry-After", "1");
  if (o.answer) {
    try {
      o.answer(w, r, status);
      return;
    } catch (...) {
      w = ResponseWriter();
      if (status == 503) w.Header().Set("Retry-After", "1");
    }
  }
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(status);
  w.Write(std::to_string(status));
  w.Write(" ");
  w.Write(StatusText(status));
}

// The client's address in the forms a request carries it.
void SetPeer(Request& r, const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
  r.remoteIP = addr.to_string();
  r.remotePort = ep.port();
  r.remoteAddr = addr.is_v6() ? "[" + r.remoteIP + "]:" + std::to_string(ep.port()) : r.remoteIP + ":" + std::to_string(ep.port());
}

using PlainStream = beast::tcp_stream;
using TLSStream = beast::ssl_stream<beast::tcp_stream>;

template <class Stream>
class Conn : public ConnBase, public std::enable_shared_from_this<Conn<Stream>> {
 public:
  template <class... Args>
  Conn(std::shared_ptr<Server::Impl> srv, Server::Impl::Loop& loop, tcp::socket&& sock, Args&&... args)
      : srv_(std::move(srv)), loop_(loop), stream_(std::move(sock), std::forward<Args>(args)...) {}

  ~Conn() override {
    if (fd_ >= 0) ::close(fd_);
    if (spoolReserved_) gSpoolReserved.fetch_sub(spoolReserved_);
    if (stranger_) StrangerBodies::Get().Leave(stranger_);
    srv_->Untrack(id_);
  }

  // Plain: with the slot the connection took; `deadline` ends its head. It
  // counts among the connections nobody signed in for until its head says
  // otherwise.
  void Start(const tcp::endpoint& ep, uint64_t slot, std::chrono::steady_clock::time_point deadline) {
    id_ = slot;
    if (!srv_->Bind(id_, this->weak_from_this())) return Shut();
    stranger_ = StrangerBodies::Get().Enter(this->weak_from_this(), kPlainConnBytes, srv_->opts.strangerBodyBudget);
    SetPeer(req_, ep);
    Lowest().expires_at(deadline);
    ReadHeader();
  }

  // TLS: the client's first record came whole (`hello`, read by TLSHello);
  // the connection takes over its slot and its place among the connections
  // nobody signed in for (`stranger`), and the handshake starts from those
  // bytes. `deadline` ends the handshake.
  void StartTLS(const tcp::endpoint& ep, uint64_t slot, std::chrono::steady_clock::time_point deadline,
                std::vector<uint8_t>&& hello, uint64_t stranger) {
    id_ = slot;
    stranger_ = stranger;
    if (!srv_->Bind(id_, this->weak_from_this()) || !Counted(kTLSHandshakeBytes, true)) return Shut();
    SetPeer(req_, ep);
    Lowest().expires_at(deadline);
    hello_ = std::move(hello);
    // (The stream's form with bytes read ahead asks its handler to take an
    // error alone too: the byte count has a default.)
    stream_.async_handshake(ssl::stream_base::server, net::const_buffer(hello_.data(), hello_.size()),
                            [self = this->shared_from_this()](beast::error_code ec, std::size_t = 0) {
                              self->hello_ = {};
                              if (ec || !self->Counted(kTLSConnBytes)) return self->Shut();
                              self->Lowest().expires_after(self->srv_->opts.headerTimeout);
                              self->ReadHeader();
                            });
  }

  void CloseSocket() override {
    std::lock_guard lk(sockMu_);
    sockClosed_ = true;
    beast::error_code ec;
    Lowest().socket().close(ec);
  }

  void Resume(int section) override {
    net::post(stream_.get_executor(),
              [self = this->shared_from_this(), section] { self->RunSection(Section(section)); });
  }

  void Drop() override {
    net::post(stream_.get_executor(), [self = this->shared_from_this()] { self->CloseSocket(); });
  }

  // Answers a connection the server cannot take now, then closes it.
  void Refuse(const tcp::endpoint& ep, int status) {
    SetPeer(req_, ep);
    Answer(status);
  }

  // Whether the client closed or reset its side, or the server closed the
  // socket. Asked from the handler's thread while nothing of the connection
  // is in flight; the whole request has been read by then, so an end of the
  // stream is the client leaving.
  bool PeerLeft() {
    std::lock_guard lk(sockMu_);
    if (sockClosed_ || srv_->closed) return true;
    pollfd p{Lowest().socket().native_handle(), POLLRDHUP, 0};
    if (::poll(&p, 1, 0) < 0) return false;
    return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
  }

 private:
  static constexpr bool kTLS = std::is_same_v<Stream, TLSStream>;

  // The connection holds `bytes` now, while nobody has signed in for it;
  // false when it was closed to keep the connections nobody signed in for
  // within their budget (the connection is to close).
  bool Counted(uint64_t bytes, bool moved = false) {
    if (!stranger_) return true;
    auto& all = StrangerBodies::Get();
    const uint64_t budget = srv_->opts.strangerBodyBudget;
    if (moved ? all.Moves(stranger_, this->weak_from_this(), bytes, budget) : all.Holds(stranger_, bytes, budget))
      return true;
    stranger_ = 0;
    return false;
  }
  // The connection is wanted (signed in, or its handler runs): neither the
  // pool nor the budget closes it any more.
  void Settled() {
    srv_->Settle(id_);
    if (stranger_) StrangerBodies::Get().Leave(std::exchange(stranger_, 0));
  }

  beast::tcp_stream& Lowest() { return beast::get_lowest_layer(stream_); }

  void ReadHeader() {
    parser_.emplace();
    parser_->header_limit(std::min(srv_->opts.maxHeaderBytes, kMaxHeaderBytes));
    parser_->body_limit(srv_->opts.maxBodyBytes);
    parser_->get().body().body.SetSpool(srv_->opts.bodyMemoryLimit, srv_->opts.spoolDir);
    if (HeaderAtHand()) return;
    bhttp::async_read_header(stream_, buf_, *parser_,
                             [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                               self->headBytes_ += n;
                               if (ec) return self->ReadFailed(ec);
                               self->AfterHeader();
                             });
  }

  // The header is often there already (the listener hands a connection
  // over once its first bytes came, and a TLS client sends its request
  // with the end of its handshake): it is read and parsed at once, without
  // waiting for another turn of the loop. True when that settled the header
  // (read whole, or refused); otherwise what came stays in the buffer for
  // the ordinary read, which also reports an end or a failure of the
  // connection.
  bool HeaderAtHand() {
    constexpr size_t kFirstRead = 4096;
    auto space = buf_.prepare(kFirstRead);
    size_t got = 0;
    if constexpr (kTLS) {
      // Only what the library has taken in already: it reads nothing here.
      ERR_clear_error();
      const int n = SSL_read(stream_.native_handle(), space.data(), int(space.size()));
      if (n <= 0) {
        ERR_clear_error();
        return NothingAtHand();
      }
      got = size_t(n);
    } else {
      const ssize_t n = ::recv(Lowest().socket().native_handle(), space.data(), space.size(), MSG_DONTWAIT);
      if (n <= 0) return NothingAtHand();
      got = size_t(n);
    }
    buf_.commit(got);
    beast::error_code ec;
    const size_t used = parser_->put(buf_.data(), ec);
    headBytes_ += used;
    buf_.consume(used);
    if (ec == bhttp::error::need_more) return false;
    if (ec) {
      ReadFailed(ec);
      return true;
    }
    if (!parser_->is_header_done()) return false;
    AfterHeader();
    return true;
  }

  // A connection that waits for its head keeps no more read buffer than the
  // first read takes (the parser's least, 512 bytes).
  bool NothingAtHand() {
    if (buf_.size() == 0) buf_.shrink_to_fit();
    return false;
  }

  void AfterHeader() {
    if (!srv_->Holds(id_)) return Shut();  // closed to make room meanwhile
    // Nothing read past the head: the read buffer goes until a body is read.
    if (buf_.size() == 0) buf_.shrink_to_fit();
    auto& msg = parser_->get();
    if (msg.target().size() > kMaxTargetBytes) return Answer(414);
    // The parser bounds the request line and the fields each: the bound is
    // on the two together, in the bytes that came.
    if (headBytes_ > std::min(srv_->opts.maxHeaderBytes, kMaxHeaderBytes)) return Answer(431);
    req_.method.assign(msg.method_string());
    req_.SetTarget(std::string(msg.target()));
    for (const auto& f : msg) req_.header.AddRaw(std::string(f.name_string()), std::string(f.value()));
    if (req_.host.empty()) req_.host.assign(msg[bhttp::field::host]);
    req_.tls = kTLS;
    // Which of two hosts is meant cannot be told: the request is refused.
    if (msg.count(bhttp::field::host) > 1) return Answer(400);
    req_.SetClientGone([self = this->weak_from_this()] {
      auto c = self.lock();
      return !c || c->PeerLeft();
    });
    head_ = req_.method == "HEAD";
    if (!srv_->opts.headerGate) {
      // Nobody signs in without a gate: the head is all that makes a
      // connection wanted.
      Settled();
      return ReadBodyStart();
    }
    Lowest().expires_never();  // nothing is read while the gate runs
    req_.bodyUnread = true;
    Begin(kGateSection);
  }

  // Runs a gate or handler now, when its turn comes, or answers 503 when
  // too many wait already.
  void Begin(Section section) {
    switch (srv_->Admit(this->shared_from_this(), section)) {
      case Server::Impl::Admission::kNow:
        return RunSection(section);
      case Server::Impl::Admission::kQueued:
        return;
      case Server::Impl::Admission::kRefused:
        return Answer(503);
    }
  }

  // On the loop's thread (in the connection's strand), with the turn taken.
  // Nothing of this connection is in flight meanwhile, and a gate or handler
  // may block: the monitor gives the loop another thread then.
  void RunSection(Section section) {
    if (srv_->closed) return srv_->Release();
    enum { kSend, kDelay, kReadBody } next = kSend;
    {
      // The turn ends here whatever happens inside it.
      struct Turn {
        Server::Impl& srv;
        Server::Impl::Loop& loop;
        explicit Turn(Server::Impl& s, Server::Impl::Loop& l) : srv(s), loop(l) { srv.EnterSection(loop); }
        ~Turn() {
          srv.ExitSection(loop);
          srv.Release();
        }
      } turn(*srv_, loop_);
      bool refused = false;
      if (section == kGateSection && !Guard([&] { refused = srv_->opts.headerGate(w_, req_); })) refused = true;
      if (refused) {
        // A refusal may wait (a failed sign-in's delay) before it goes; the
        // body is not read meanwhile.
        drain_ = true;
        SerializeResponse(out_, w_, head_);
        if (w_.SendDelay().count() > 0) next = kDelay;
      } else if (section == kGateSection && !parser_->is_done()) {
        if (req_.signedIn) Settled();
        next = kReadBody;
      } else {
        // A request without body goes on to its handler in the same turn.
        Settled();
        req_.body = std::move(parser_->get().body().body);
        req_.bodyUnread = false;
        parser_.reset();
        next = RunHandler() ? kDelay : kSend;
      }
    }
    // The server may be closing its connections on another thread.
    std::unique_lock lk(sockMu_);
    if (sockClosed_ || srv_->closed) return;
    switch (next) {
      case kSend:
        return SendAnswer();
      case kReadBody:
        return ReadBodyStart();
      case kDelay:
        delay_.emplace(stream_.get_executor());
        delay_->expires_after(w_.SendDelay());
        delay_->async_wait([self = this->shared_from_this()](beast::error_code) { self->WriteOut(); });
        return;
    }
  }

  void ReadBodyStart() {
    if (parser_->is_done()) return Dispatch();
    const auto length = parser_->content_length();
    bodyLimit_ = srv_->opts.maxBodyBytes;
    if (const uint64_t limit = req_.bodyLimit) {
      // A body longer than the gate allows is refused before it is read; a
      // chunked one when it grows past the limit.
      if (length && *length > limit) return Answer(413);
      parser_->body_limit(limit);
      bodyLimit_ = limit;
    }
    // A body that will be spooled takes its room first.
    if (length && *length > srv_->opts.bodyMemoryLimit && !Spool(*length)) return Answer(507);
    // A body nobody signed in for counts with its bytes from here until it
    // is read whole.
    if (!Counted(StrangerBytes())) return Shut();
    bodyStart_ = std::chrono::steady_clock::now();
    timedBody_ = req_.bodyLimit != 0 && req_.bodyLimit <= kTimedBodyBytes;
    if (beast::iequals(parser_->get()[bhttp::field::expect], "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      Lowest().expires_after(srv_->opts.writeTimeout);
      net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                       [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                         if (ec) return self->Shut();
                         self->ReadBody();
                       });
      return;
    }
    ReadBody();
  }

  // Reserves spool room for a body of `size` bytes; false past the quota.
  bool Spool(uint64_t size) {
    if (size <= spoolReserved_) return true;
    if (!ReserveSpool(size - spoolReserved_, srv_->opts.spoolQuota)) return false;
    spoolReserved_ = size;
    return true;
  }

  // The body in pieces. A short one comes whole within one body time; a
  // long one (an upload) may take longer while it keeps moving at the
  // server's least rate.
  void ReadBody() {
    const auto idle = srv_->opts.bodyIdleTimeout;
    if (timedBody_) {
      Lowest().expires_at(bodyStart_ + idle);
    } else {
      auto end = std::chrono::steady_clock::now() + idle;
      if (const uint64_t rate = srv_->opts.minBodyRate) {
        const uint64_t got = parser_->get().body().body.Size();
        end = std::min(end, bodyStart_ + idle + std::chrono::milliseconds(got * 1000 / rate));
      }
      Lowest().expires_at(end);
    }
    bhttp::async_read_some(stream_, buf_, *parser_,
                           [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                             if (ec) return self->ReadFailed(ec);
                             // A body of unknown length takes its spool room
                             // as it grows, never past its own limit.
                             const uint64_t size = self->parser_->get().body().body.Size();
                             if (size > self->srv_->opts.bodyMemoryLimit && size > self->spoolReserved_ &&
                                 !self->Spool(std::max(size, std::min(size + kSpoolStep, self->bodyLimit_))))
                               return self->Answer(507);
                             if (!self->Counted(self->StrangerBytes()))
                               return self->Shut();  // closed for a newer one
                             if (!self->parser_->is_done()) return self->ReadBody();
                             self->Dispatch();
                           });
  }

  void ReadFailed(beast::error_code ec) {
    int status = 0;
    if (ec == bhttp::error::header_limit) status = RequestLineTooLong() ? 414 : 431;
    else if (ec == bhttp::error::body_limit) status = 413;
    else if (ec == beast::errc::io_error && parser_ && !parser_->get().body().failure.empty()) {
      // The spool file took no more (its file system is full, say).
      if (srv_->opts.onFailure)
        srv_->opts.onFailure("Request body of a " + req_.method + " from " + req_.remoteAddr +
                             " not stored, answered 507: " + parser_->get().body().failure);
      status = 507;
    }
    else if (ec.category() == bhttp::make_error_code(bhttp::error::header_limit).category() && ec != bhttp::error::end_of_stream &&
             ec != bhttp::error::partial_message)
      status = 400;
    if (status == 0) return Shut();
    Answer(status);
  }

  // Whether the header went over its limit before its request line ended
  // (the parser keeps only what it has not parsed, and the line sets the
  // method): a target too long.
  bool RequestLineTooLong() { return parser_->get().method_string().empty(); }

  // An answer of the server itself; the connection is closed after at most
  // kRefusedBodyAllowance more bytes were read.
  void Answer(int status) {
    if (stranger_) StrangerBodies::Get().Leave(std::exchange(stranger_, 0));
    req_.bodyUnread = true;
    ServerAnswer(srv_->opts, w_, req_, status);
    out_.clear();
    outSent_ = 0;
    shared_.reset();
    SerializeResponse(out_, w_, head_);
    drain_ = true;
    WriteOut();
  }

  void Dispatch() {
    if (stranger_) StrangerBodies::Get().Leave(std::exchange(stranger_, 0));
    Begin(kHandlerSection);
  }

  // What this connection is reckoned to hold while it reads a body nobody
  // signed in for.
  uint64_t StrangerBytes() const {
    return (kTLS ? kTLSConnBytes : kPlainConnBytes) + buf_.capacity() + parser_->get().body().body.Size();
  }

  // Runs f; false (the failure told to onPanic and a bare 500 set) when
  // something escaped it.
  template <class F>
  bool Guard(F&& f) {
    const char* what = nullptr;
    std::string whatText;
    // A thread or process that could not be started: the service is short
    // of resources for now, not broken.
    bool unavailable = false;
    try {
      f();
    } catch (const std::system_error& e) {
      whatText = e.what();
      what = whatText.c_str();
      unavailable = true;
    } catch (const std::bad_alloc& e) {
      // Out of memory for this request: it alone ends.
      whatText = e.what();
      what = whatText.c_str();
      unavailable = true;
    } catch (const std::exception& e) {
      whatText = e.what();
      what = whatText.c_str();
    } catch (...) {
      what = "unknown failure";
    }
    if (!what) return true;
    if (srv_->opts.onPanic) srv_->opts.onPanic(what, CurrentStack());
    w_ = ResponseWriter();
    w_.Header().Set("Content-Type", "text/plain; charset=utf-8");
    if (unavailable) w_.Header().Set("Retry-After", "1");
    w_.WriteHeader(unavailable ? 503 : 500);
    return false;
  }

  // Runs the handler and makes its answer ready to send; true when the
  // answer is to wait for the delay it asked for.
  bool RunHandler() {
    {
      auto watch = std::make_shared<std::atomic<uint64_t>>(0);
      req_.WatchClient([watch, fd = Lowest().socket().native_handle()] {
        std::stop_source gone;
        watch->store(ClientWatch::Get().Add(fd, gone));
        return gone;
      });
      Guard([&] { srv_->handler(w_, req_); });
      req_.WatchClient(nullptr);
      if (const uint64_t id = watch->load()) ClientWatch::Get().Remove(id);
    }
    const std::string sent = w_.HasFile() ? w_.FilePath() : std::string();
    if (w_.HasFile() && !head_ && ResponseWriter::BodyAllowed(w_.Status())) {
      // The file the handler checked, still a regular file in its place:
      // a link put there since is not followed.
      fd_ = ::open(w_.FilePath().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
      struct stat st;
      if (fd_ >= 0 && (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode))) {
        ::close(fd_);
        fd_ = -1;
      }
      if (fd_ < 0) {
        w_ = ResponseWriter();
        w_.WriteHeader(500);
      } else {
        fileOff_ = w_.FileOffset();
        fileLeft_ = w_.FileLength();
      }
    }
    if (!sent.empty() && TakeRemoval(sent)) ::unlink(sent.c_str());
    // A shared body goes out after the head, from where it is kept.
    if (!head_ && ResponseWriter::BodyAllowed(w_.Status())) shared_ = w_.SharedBody();
    SerializeResponse(out_, w_, head_, true);
    return w_.SendDelay().count() > 0;
  }

  // With sockMu_ held and no operation of this connection in flight. A
  // plain connection sends what the socket takes at once, and when that is
  // the whole answer (no file, nothing to drain) closes it at once too.
  void SendAnswer() {
    if constexpr (!kTLS) {
      const int fd = Lowest().socket().native_handle();
      while (outSent_ < out_.size()) {
        const ssize_t n = ::send(fd, out_.data() + outSent_, out_.size() - outSent_, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) outSent_ += size_t(n);
        else if (n < 0 && errno == EINTR) continue;
        else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        else return Shut();
      }
      if (outSent_ == out_.size() && fd_ < 0 && !shared_ && !drain_) return Shut();
    } else if (fd_ < 0 && !shared_ && !drain_ && out_.size() <= kSealedWithClose) {
      // A short whole answer is sealed here and goes out with the close
      // alert in one write (the library's output buffer takes both).
      AskTickets();
      ERR_clear_error();
      const int n = SSL_write(stream_.native_handle(), out_.data(), int(out_.size()));
      if (n > 0) outSent_ += size_t(n);
      else ERR_clear_error();
      if (outSent_ == out_.size()) return Finish();
    }
    WriteOut();
  }

  // Answers up to this size are sealed before the close alert is written.
  static constexpr size_t kSealedWithClose = 8 << 10;

  // A TLS 1.3 session's tickets, written ahead of the answer, as many as
  // the library would have sent at the end of the handshake: two after a
  // full one (a client may resume two connections at once), one after a
  // resumption (each ticket is a sealed copy of the session).
  void AskTickets() {
    if (ticketsAsked_) return;
    ticketsAsked_ = true;
    SSL* ssl = stream_.native_handle();
    SSL_new_session_ticket(ssl);
    if (!SSL_session_reused(ssl)) SSL_new_session_ticket(ssl);
  }

  void WriteOut() {
    if constexpr (kTLS) AskTickets();
    Lowest().expires_after(srv_->opts.writeTimeout);
    net::async_write(stream_, net::buffer(out_.data() + outSent_, out_.size() - outSent_),
                     [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->Shut();
      self->WriteFileChunk();
    });
  }

  // The shared body, a piece at a time, each within the write timeout.
  void WriteSharedChunk() {
    if (sharedSent_ >= shared_->size()) {
      shared_.reset();
      return WriteFileChunk();
    }
    const size_t n = std::min<size_t>(shared_->size() - sharedSent_, 256 * 1024);
    Lowest().expires_after(srv_->opts.writeTimeout);
    net::async_write(stream_, net::buffer(shared_->data() + sharedSent_, n),
                     [self = this->shared_from_this(), n](beast::error_code ec, std::size_t) {
                       if (ec) return self->Shut();
                       self->sharedSent_ += n;
                       self->WriteSharedChunk();
                     });
  }

  void WriteFileChunk() {
    if (shared_) return WriteSharedChunk();
    if (fd_ < 0 || fileLeft_ == 0) return Finish();
    if constexpr (!kTLS) return SendFileChunk();
    chunk_.resize(256 * 1024);
    size_t want = size_t(std::min<uint64_t>(chunk_.size(), fileLeft_));
    ssize_t n = ::pread(fd_, chunk_.data(), want, off_t(fileOff_));
    if (n <= 0) return Shut();  // the file shrank: the length promised cannot be kept
    fileOff_ += uint64_t(n);
    fileLeft_ -= uint64_t(n);
    net::async_write(stream_, net::buffer(chunk_.data(), size_t(n)),
                     [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                       if (ec) return self->Shut();
                       self->WriteFileChunk();
                     });
  }

  // Plain connections: the kernel copies the file to the socket. A turn
  // sends at most a few MiB so that other connections of this I/O thread
  // get their share; a full socket waits for room, for at most the write
  // timeout.
  void SendFileChunk() {
    if (delay_) delay_->cancel();
    auto& sock = Lowest().socket();
    beast::error_code ec;
    sock.native_non_blocking(true, ec);
    if (ec) return Shut();
    constexpr uint64_t kTurn = 4 << 20;
    uint64_t sentThisTurn = 0;
    while (fileLeft_ > 0) {
      if (sentThisTurn >= kTurn) {
        net::post(stream_.get_executor(), [self = this->shared_from_this()] { self->SendFileChunk(); });
        return;
      }
      off_t off = off_t(fileOff_);
      const ssize_t n = ::sendfile(sock.native_handle(), fd_, &off, size_t(std::min<uint64_t>(fileLeft_, 1 << 20)));
      if (n > 0) {
        fileOff_ += uint64_t(n);
        fileLeft_ -= uint64_t(n);
        sentThisTurn += uint64_t(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!delay_) delay_.emplace(stream_.get_executor());
        delay_->expires_after(srv_->opts.writeTimeout);
        delay_->async_wait([self = this->shared_from_this()](beast::error_code wec) {
          if (!wec) self->Lowest().socket().cancel();
        });
        sock.async_wait(tcp::socket::wait_write, [self = this->shared_from_this()](beast::error_code wec) {
          if (wec) {
            if (self->delay_) self->delay_->cancel();
            return self->Shut();
          }
          self->SendFileChunk();
        });
        return;
      }
      return Shut();  // the file shrank (the length promised cannot be kept), or the peer went away
    }
    Finish();
  }

  void Finish() {
    if (delay_) delay_->cancel();
    if (drain_) return Drain();
    if constexpr (kTLS) {
      // The close alert goes out, the client's is not waited for: the
      // answer's end is known from its length, and the connection closes
      // either way.
      SSL_set_shutdown(stream_.native_handle(), SSL_RECEIVED_SHUTDOWN);
      Lowest().expires_after(std::chrono::seconds(2));
      stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) { self->Shut(); });
    } else {
      Shut();
    }
  }

  // After an answer to a request whose body was not read: no more is sent,
  // and what the client still sends is dropped (up to the allowance, for at
  // most two seconds, until a quarter second passes without any) so that its
  // end is not reset before it read the answer.
  void Drain() {
    auto now = std::chrono::steady_clock::now();
    if (!draining_) {
      draining_ = true;
      drainEnd_ = now + std::chrono::seconds(2);
      beast::error_code ec;
      Lowest().socket().shutdown(tcp::socket::shutdown_send, ec);
      chunk_.resize(16 * 1024);
    }
    if (drained_ >= kRefusedBodyAllowance || now >= drainEnd_) return Shut();
    Lowest().expires_after(std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(250), drainEnd_ - now));
    Lowest().async_read_some(net::buffer(chunk_.data(), chunk_.size()),
                             [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                               self->drained_ += n;
                               if (ec) return self->Shut();
                               self->Drain();
                             });
  }

  // Closing sends the end of the stream (no process shares the socket: it
  // is not inherited by programs the service runs).
  void Shut() {
    beast::error_code ec;
    Lowest().socket().close(ec);
  }

  std::shared_ptr<Server::Impl> srv_;
  Server::Impl::Loop& loop_;
  std::optional<net::steady_timer> delay_;
  Stream stream_;
  uint64_t id_ = 0;
  // What the parser has not taken yet: a header at most, or a chunk's size
  // line or trailer within the same bound (longer ones are refused, not
  // held).
  beast::flat_buffer buf_{2 * kMaxHeaderBytes};
  std::chrono::steady_clock::time_point bodyStart_;
  bool timedBody_ = false;
  uint64_t spoolReserved_ = 0;  // bytes of the spool quota this connection holds
  uint64_t bodyLimit_ = 0;      // of the body being read
  uint64_t headBytes_ = 0;      // of the head, as they came
  uint64_t stranger_ = 0;       // ticket among the connections nobody signed in for
  std::vector<uint8_t> hello_;  // TLS: the client's first record, until the handshake took it
  std::optional<bhttp::request_parser<SpoolBody>> parser_;
  Request req_;
  ResponseWriter w_;
  bool head_ = false;
  bool ticketsAsked_ = false;
  bool drain_ = false;
  bool draining_ = false;
  uint64_t drained_ = 0;
  std::chrono::steady_clock::time_point drainEnd_;
  // Held while a gate or handler's thread uses the socket after its turn,
  // against Close closing it.
  std::mutex sockMu_;
  bool sockClosed_ = false;
  std::string out_;
  size_t outSent_ = 0;  // bytes of out_ already sent
  int fd_ = -1;
  uint64_t fileOff_ = 0;
  uint64_t fileLeft_ = 0;
  std::shared_ptr<const std::string> shared_;  // the answer's shared body, sent after out_
  size_t sharedSent_ = 0;
  std::vector<char> chunk_;
};

// A TLS client until its first record (its hello) has come whole holds its
// socket and the bytes of that record only: the stream with the library's
// state and record buffers (some 65 KiB) is made for a whole hello, so that
// clients that send nothing or part of one cost little. Counted among the
// connections nobody signed in for from its taking; its handshake time runs
// from there too. The connection it becomes keeps its slot and its place.
class TLSHello : public ConnBase, public std::enable_shared_from_this<TLSHello> {
 public:
  TLSHello(std::shared_ptr<Server::Impl> srv, Server::Impl::Loop& loop, tcp::socket&& sock)
      : srv_(std::move(srv)), loop_(loop), sock_(std::move(sock)), deadline_(sock_.get_executor()) {}
  ~TLSHello() override {
    if (stranger_) StrangerBodies::Get().Leave(stranger_);
    srv_->Untrack(id_);
  }

  void Start(const tcp::endpoint& ep, uint64_t slot, std::chrono::steady_clock::time_point deadline) {
    id_ = slot;
    if (!srv_->Bind(id_, weak_from_this())) return;  // the socket closes with this object
    stranger_ = StrangerBodies::Get().Enter(weak_from_this(), kTLSHelloBytes + kFirstRead, srv_->opts.strangerBodyBudget);
    peer_ = ep;
    end_ = deadline;
    deadline_.expires_at(deadline);
    deadline_.async_wait([self = weak_from_this()](beast::error_code ec) {
      if (auto s = self.lock(); s && !ec) s->CloseSocket();
    });
    hello_.resize(kFirstRead);
    Read();
  }

  void Drop() override {
    net::post(sock_.get_executor(), [self = shared_from_this()] { self->CloseSocket(); });
  }

  void CloseSocket() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    beast::error_code ec;
    sock_.close(ec);
  }
  void Resume(int) override {}

 private:
  static constexpr size_t kRecordHead = 5;
  static constexpr uint8_t kHandshakeRecord = 22;
  static constexpr size_t kMaxRecord = 16 << 10;  // a record's plaintext at most
  // The first read takes a whole hello as most clients send it.
  static constexpr size_t kFirstRead = 1 << 10;

  void Read() {
    const size_t want = need_ ? need_ : hello_.size();
    sock_.async_read_some(net::buffer(hello_.data() + got_, want - got_),
                          [self = shared_from_this()](beast::error_code ec, std::size_t n) { self->Came(ec, n); });
  }

  // Past an error (the client left, the deadline or the budget closed the
  // socket) the socket closes with this object.
  void Came(beast::error_code ec, std::size_t n) {
    if (ec) return;
    got_ += n;
    if (!need_ && got_ >= kRecordHead) {
      const size_t length = size_t(hello_[3]) << 8 | hello_[4];
      // Not a TLS client's hello: no stream is made for it.
      if (hello_[0] != kHandshakeRecord || length == 0 || length > kMaxRecord) return;
      need_ = kRecordHead + length;
      if (need_ > hello_.size()) {
        std::vector<uint8_t> whole;
        whole.reserve(need_);
        whole.assign(hello_.begin(), hello_.begin() + ptrdiff_t(got_));
        whole.resize(need_);
        hello_ = std::move(whole);
        if (!StrangerBodies::Get().Holds(stranger_, kTLSHelloBytes + hello_.capacity(), srv_->opts.strangerBodyBudget))
          return;
      }
    }
    if (!need_ || got_ < need_) return Read();
    // Whole (with whatever came after it in the same read).
    hello_.resize(got_);
    deadline_.cancel();
    std::lock_guard lk(mu_);
    if (closed_ || srv_->closed) return;
    auto c = std::make_shared<Conn<TLSStream>>(srv_, loop_, std::move(sock_), srv_->TLSOf(loop_));
    c->StartTLS(peer_, std::exchange(id_, 0), end_, std::move(hello_), std::exchange(stranger_, 0));
  }

  std::shared_ptr<Server::Impl> srv_;
  Server::Impl::Loop& loop_;
  tcp::socket sock_;
  net::steady_timer deadline_;
  tcp::endpoint peer_;
  std::chrono::steady_clock::time_point end_;
  uint64_t id_ = 0;
  uint64_t stranger_ = 0;
  std::vector<uint8_t> hello_;  // the bytes read so far, and room for what is to come
  size_t got_ = 0;
  size_t need_ = 0;  // the record's whole length, once its head came
  std::mutex mu_;  // against Close closing the socket from another thread
  bool closed_ = false;
};

// System error texts in the lower-case form the rest of the log uses.
std::string Lowered(const beast::error_code& ec) {
  std::string m = ec.message();
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z') m[0] = char(m[0] + 32);
  return m;
}

// Opens `acceptor` on `port` of `address` and binds it, into `ep`. No
// address is every address: IPv6 and IPv4 on one socket, or IPv4 alone on
// a host without IPv6. The error says where and which step failed ("listen
// tcp :9555: bind: address already in use"); the acceptor is closed then.
Error OpenAndBind(tcp::acceptor& acceptor, const std::string& address, uint16_t port, tcp::endpoint& ep) {
  beast::error_code ec;
  if (address.empty()) {
    ep = tcp::endpoint(tcp::v6(), port);
  } else {
    auto addr = net::ip::make_address(address, ec);
    if (ec) return Error("listen tcp " + address + ": " + ec.message());
    ep = tcp::endpoint(addr, port);
  }
  const std::string where = "listen tcp " + address + ":" + std::to_string(port);
  acceptor.open(ep.protocol(), ec);
  if (ec && address.empty()) {
    // No IPv6 on this host: every IPv4 address instead.
    ep = tcp::endpoint(tcp::v4(), port);
    ec = {};
    acceptor.open(ep.protocol(), ec);
  }
  if (ec) return Error(where + ": socket: " + Lowered(ec));
  ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
  if (ep.protocol() == tcp::v6() && address.empty()) acceptor.set_option(net::ip::v6_only(false), ec);
  acceptor.set_option(net::socket_base::reuse_address(true), ec);
  acceptor.bind(ep, ec);
  if (ec) {
    std::string msg = Lowered(ec);
    acceptor.close(ec);
    return Error(where + ": bind: " + msg);
  }
  return {};
}

// What the socket library keeps of a socket (its own class keeps it for
// derived classes only).
struct SocketAccess : tcp::socket {
  // A socket the library accepted is marked as one whose descriptor may be
  // shared, so that closing it takes it out of the loop's poll set with a
  // call of its own. Accepted sockets are not shared (programs the service
  // runs inherit none), and closing the descriptor takes it out already.
  static void NotShared(tcp::socket& s) {
    (s.*(&SocketAccess::impl_)).get_implementation().state_ &= ~net::detail::socket_ops::possible_dup;
  }
};

// A plain client past its source's bound is refused at once: what it sent
// is read as far as it came (so that the close ends the stream rather than
// resets it), the 503 sent as far as the socket takes it, and the socket
// closed. Nothing is held for it, however fast it comes back.
void RefuseAtOnce(const ServerOptions& o, tcp::socket& sock, const tcp::endpoint& peer) {
  const int fd = sock.native_handle();
  char in[16 << 10];
  for (int i = 0; i < 4 && ::recv(fd, in, sizeof in, MSG_DONTWAIT) == ssize_t(sizeof in); ++i) {
  }
  ResponseWriter w;
  Request r;
  SetPeer(r, peer);
  r.bodyUnread = true;
  ServerAnswer(o, w, r, 503);
  std::string out;
  SerializeResponse(out, w, false);
  (void)::send(fd, out.data(), out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  beast::error_code ec;
  sock.close(ec);
}

bool TemporaryAcceptError(const beast::error_code& ec) {
  return ec == net::error::no_descriptors || ec == net::error::no_buffer_space || ec == net::error::no_memory ||
         ec == net::error::connection_aborted || ec.value() == ENFILE || ec == net::error::connection_reset;
}

}  // namespace

void Server::Impl::Accept(Loop& loop) {
  // Each connection has a strand of its own: when a loop has more than one
  // thread, a connection's completions still run one at a time.
  loop.acceptor.async_accept(net::make_strand(loop.ioc), loop.peer,
                             [self = shared_from_this(), &loop](beast::error_code ec, tcp::socket sock) {
    if (self->closed) return;
    if (ec) {
      if (TemporaryAcceptError(ec) || ec == net::error::would_block || ec == net::error::try_again) {
        // Another loop may have taken the connection this one was woken for.
        if (ec == net::error::would_block || ec == net::error::try_again) return self->Accept(loop);
        loop.acceptRetry.expires_after(std::chrono::milliseconds(50));
        loop.acceptRetry.async_wait([self, &loop](beast::error_code e) {
          if (!e && !self->closed) self->Accept(loop);
        });
        return;
      }
      self->Finish(Error("accept: " + ec.message()));
      return;
    }
    // A plain answer goes out in one piece and the close that follows it
    // pushes out its tail at once; a TLS one is written in records.
    if (self->tlsCtx) sock.set_option(tcp::no_delay(true), ec);
    SocketAccess::NotShared(sock);
    if (!loop.ticking.exchange(true)) self->Tick(loop);
    // The next connection is waited for before this one starts: its request
    // may be served right here, and its handler may block.
    const tcp::endpoint peer = loop.peer;
    self->Accept(loop);
    bool sourceFull = false;
    const uint64_t slot = self->TakeSlot(loop, SourceOf(peer.address()), sourceFull);
    if (slot == 0) {
      // Past a bound a TLS client is not worth a handshake: closed.
      if (self->tlsCtx) sock.close(ec);
      else if (sourceFull) RefuseAtOnce(self->opts, sock, peer);
      else std::make_shared<Conn<PlainStream>>(self, loop, std::move(sock))->Refuse(peer, 503);
      return;
    }
    const auto now = std::chrono::steady_clock::now();
    try {
      if (!self->tlsCtx)
        std::make_shared<Conn<PlainStream>>(self, loop, std::move(sock))->Start(peer, slot, now + self->opts.headerTimeout);
      else
        std::make_shared<TLSHello>(self, loop, std::move(sock))->Start(peer, slot, now + self->opts.handshakeTimeout);
    } catch (...) {
      self->Untrack(slot);  // no connection came to hold it
      throw;
    }
  });
}

// Runs while the loop has connections; whoever sets ticking arms the timer.
void Server::Impl::Tick(Loop& l) {
  l.tick.expires_after(std::chrono::seconds(1));
  l.tick.async_wait([this, &l](beast::error_code ec) {
    if (ec || closed) return;
    if (l.live.load() == 0) {
      l.ticking = false;
      // A connection accepted meanwhile may have seen the timer still set.
      if (l.live.load() == 0 || l.ticking.exchange(true)) return;
    }
    Tick(l);
  });
}

void Server::Impl::RunLoop(Loop& l) {
  const pid_t tid = ::gettid();
  {
    std::lock_guard lk(l.tidsMu);
    l.tids.push_back(tid);
  }
  tRunnerOf = this;
  tLeaving = false;
  {
    // Requests are served on this thread: its allocations take no lock that
    // another loop's thread may hold. The cache goes back however the loop
    // is left.
    alloc::CacheScope cache;
    for (;;) {
      size_t n = 0;
      // A failure escaping a completion handler ends only the connection
      // whose handler it was (its state goes with the handler).
      try {
        n = l.ioc.run_one();
      } catch (const std::exception& e) {
        if (opts.onPanic) opts.onPanic(e.what(), CurrentStack());
        n = 1;
      } catch (...) {
        if (opts.onPanic) opts.onPanic("unknown failure", CurrentStack());
        n = 1;
      }
      if (tLeaving) break;  // counted out already
      if (n == 0 || closed) {
        l.state.fetch_sub(kRunner + 1);
        break;
      }
    }
    // Completions this thread queued in its last turn wait in the loop's
    // queue: wake the thread that serves the loop now.
    if (tLeaving && !closed) net::post(l.ioc, [] {});
    tRunnerOf = nullptr;
    tLeaving = false;
  }
  {
    std::lock_guard lk(l.tidsMu);
    std::erase(l.tids, tid);
  }
  {
    std::lock_guard lk(threadsMu);
    --threads;
  }
  threadsCv.notify_all();
}

bool Server::Impl::AddThread(Loop& l) {
  uint64_t st = l.state.load();
  do {
    if ((st & kFreeMask) != 0 || closed) return false;
  } while (!l.state.compare_exchange_weak(st, st + kRunner + 1));
  {
    std::lock_guard lk(threadsMu);
    ++threads;
  }
  try {
    // A loop thread holds the server's state itself (self) and ends when the
    // loop has no work left or the server closes; nobody joins it.
    std::thread([self = shared_from_this(), &l] { self->RunLoop(l); }).detach();
  } catch (const std::system_error&) {
    l.state.fetch_sub(kRunner + 1);
    std::lock_guard lk(threadsMu);
    --threads;
    return false;
  }
  return true;
}

// Gives a loop one more thread when each of its threads has been inside the
// same gates and handlers since the last look (one to two turns). Sleeps
// while no gate or handler runs.
void Server::Impl::Monitor() {
  std::unique_lock lk(monMu);
  int quiet = 0;
  while (!closed) {
    if (quiet >= kQuietTurns) {
      // A gate begun after this store sees it and wakes the monitor; one
      // begun before it shows in Busy.
      monAsleep = true;
      if (!Busy()) monCv.wait(lk, [&] { return closed || !monAsleep; });
      monAsleep = false;
      quiet = 0;
      for (auto& l : loops) l->seen = l->entries.load();
      continue;
    }
    monCv.wait_for(lk, kMonitorTurn, [&] { return closed.load(); });
    if (closed) break;
    bool busy = false;
    for (auto& l : loops) {
      const uint64_t st = l->state.load();
      const uint64_t entries = l->entries.load();
      if ((st & kFreeMask) < (st >> 32)) busy = true;
      if ((st & kFreeMask) == 0 && entries == l->seen) {
        // Held by the same gates and handlers since the last look. A thread
        // helps only when they wait (for a program, a peer, a lock); one of
        // them still running (or waiting for a processor on a busy host)
        // gets a thread only when that lasts.
        if (++l->heldTurns >= kBusyTurns || !AnyRunning(*l)) {
          AddThread(*l);
          l->heldTurns = 0;
        }
      } else {
        l->heldTurns = 0;
      }
      l->seen = entries;
    }
    quiet = busy ? 0 : quiet + 1;
  }
}

void Server::Impl::Close() {
  if (closed.exchange(true)) return;
  {
    std::lock_guard lk(monMu);
    monAsleep = false;
  }
  monCv.notify_all();
  if (monitor.joinable()) monitor.join();
  for (auto& l : loops) l->ioc.stop();
  // Threads outside gates and handlers leave at once; then nothing but the
  // gates and handlers still running (which check sockMu_) touches a
  // connection.
  {
    std::unique_lock lk(threadsMu);
    auto anyFree = [&] {
      for (auto& l : loops) {
        if (l->state.load() & kFreeMask) return true;
      }
      return false;
    };
    while (anyFree()) threadsCv.wait_for(lk, std::chrono::milliseconds(10));
  }
  beast::error_code ec;
  for (auto& l : loops) {
    l->acceptor.close(ec);
    l->tick.cancel();
  }
  std::vector<std::shared_ptr<ConnBase>> open;
  {
    std::lock_guard lk(connMu);
    for (auto& [id, slot] : conns) {
      if (auto c = slot.conn.lock()) open.push_back(std::move(c));
    }
  }
  for (auto& c : open) c->CloseSocket();
  open.clear();
  {
    std::lock_guard lk(admitMu);
    waiting.clear();
  }
  // Gates and handlers still running finish; their answers go nowhere.
  {
    const int self = tRunnerOf == this ? 1 : 0;
    std::unique_lock lk(threadsMu);
    threadsCv.wait(lk, [&] { return threads <= self; });
  }
  // Run what is left queued so that its connections are released.
  for (auto& l : loops) {
    l->ioc.restart();
    l->ioc.poll();
  }
  Finish({});
}

Server::Server(ServerOptions opts, Handler handler) : impl_(std::make_shared<Impl>()) {
  impl_->opts = std::move(opts);
  impl_->handler = std::move(handler);
}

Server::~Server() { Close(); }

Error Server::Start() {
  {
    std::lock_guard lk(impl_->stateMu);
    if (impl_->started) return Error("http: server already started");
    impl_->started = true;
  }
  Error err = StartListening();
  if (err) impl_->Finish(err);
  return err;
}

Error Server::StartListening() {
  Impl& s = *impl_;
  if (s.opts.tls) {
    s.tlsCtx.emplace(ssl::context::tls_server);
    SetServerTLS(*s.tlsCtx);
    SSL_CTX* ctx = s.tlsCtx->native_handle();
    beast::error_code ec;
    s.tlsCtx->use_certificate_chain_file(s.opts.tls->certFile, ec);
    if (ec) return Error("tls: certificate " + s.opts.tls->certFile + ": " + ec.message());
    s.tlsCtx->use_private_key_file(s.opts.tls->keyFile, ssl::context::pem, ec);
    if (ec) return Error("tls: key " + s.opts.tls->keyFile + ": " + ec.message());
    if (SSL_CTX_check_private_key(ctx) != 1) return Error("tls: private key does not match public key");
  }

  const std::string where = "listen tcp " + s.opts.address + ":" + std::to_string(s.opts.port);
  const int loopCount = s.opts.ioThreads > 0 ? s.opts.ioThreads : std::thread::hardware_concurrency() > 1 ? 2 : 1;
  for (int i = 0; i < loopCount; ++i) s.loops.push_back(std::make_unique<Impl::Loop>());
  if (s.tlsCtx)
    for (auto& l : s.loops) l->tls.store(&*s.tlsCtx);
  tcp::acceptor& acceptor = s.loops[0]->acceptor;
  tcp::endpoint ep;
  if (Error err = OpenAndBind(acceptor, s.opts.address, s.opts.port, ep)) return err;
  beast::error_code ec;
  acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return Error(where + ": listen: " + Lowered(ec));
  // Connections are taken as soon as they are made (no deferred accept):
  // one that sends nothing counts against its source and the pool, rather
  // than waiting in the kernel's queue, where silent connections from one
  // source could fill the queue for everyone.
  s.port = acceptor.local_endpoint(ec).port();
  for (int i = 1; i < loopCount; ++i) {
    const int fd = ::fcntl(acceptor.native_handle(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return Error(where + ": " + std::strerror(errno));
    s.loops[i]->acceptor.assign(ep.protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      return Error(where + ": " + Lowered(ec));
    }
  }

  s.maxConnections = size_t(s.opts.maxConnections > 0 ? std::min(s.opts.maxConnections, ConnectionPool(1))
                                                        : ConnectionPool(1));
  s.maxPerSource = s.opts.maxConnectionsPerSource > 0
                       ? std::min(s.maxConnections, size_t(s.opts.maxConnectionsPerSource))
                       : s.maxConnections;
  s.baseBound = std::clamp(s.opts.handlerThreads, 1, kMaxHandlerThreads);
  s.maxQueued = size_t(std::max(1, s.opts.maxQueued));
  for (auto& loop : s.loops) {
    s.Accept(*loop);
    loop->state = kRunner + 1;
    {
      std::lock_guard lk(s.threadsMu);
      ++s.threads;
    }
    // Holds the server's state itself (self) and ends when the server
    // closes; nobody joins it.
    std::thread([self = impl_, &l = *loop] { self->RunLoop(l); }).detach();
  }
  s.monitor = std::thread([&s] { s.Monitor(); });
  return {};
}

void RaiseDescriptorLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= rl.rlim_max) return;
  rl.rlim_cur = rl.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &rl);
}

int ConnectionPool(int servers) {
  constexpr uint64_t kMost = 65536;
  uint64_t limit = kMost * 2;
  if (rlimit rl{}; ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) limit = rl.rlim_cur;
  const uint64_t reserve = std::max<uint64_t>(64, limit / 16);
  const uint64_t pool = limit > reserve + 64 ? limit - reserve : 64;
  return int(std::clamp<uint64_t>(pool / uint64_t(std::max(1, servers)), 1, kMost));
}

uint16_t Server::Port() const { return impl_->port; }
bool Server::TLS() const { return impl_->opts.tls.has_value(); }

Error Server::Wait() {
  std::unique_lock lk(impl_->stateMu);
  impl_->stateCv.wait(lk, [&] { return impl_->finished || !impl_->started; });
  return impl_->failure;
}

void Server::Close() {
  if (impl_) impl_->Close();
}

Error CanListen(uint16_t port) {
  net::io_context io;
  tcp::acceptor acceptor(io);
  tcp::endpoint ep;
  return OpenAndBind(acceptor, "", port, ep);
}

}  // namespace veltrane::http
