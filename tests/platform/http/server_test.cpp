#include "platform/http/server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "support/rawhttp.h"
#include "support/tlshello.h"
#include "support/tempdir.h"

namespace veltrane::http {
namespace {

using veltrane::testing::Curl;
using veltrane::testing::Exchange;
using veltrane::testing::TempDir;

// Makes a self-signed P-256 pair in `dir`.
void MakePair(const TempDir& dir, const std::string& cert, const std::string& key) {
  auto r = veltrane::testing::RunProgram({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                          "ec_paramgen_curve:P-256", "-nodes", "-days", "2", "-subj", "/CN=localhost",
                                          "-keyout", dir / key, "-out", dir / cert});
  ASSERT_EQ(r.exitCode, 0) << r.err;
}

TEST(Server, AnswersWithRequestFieldsAndClosesEveryConnection) {
  std::mutex mu;
  std::string seen;
  Server s({.handlerThreads = 2}, [&](ResponseWriter& w, Request& r) {
    std::string body;
    (void)r.body.ReadAll(body);
    {
      std::lock_guard lk(mu);
      seen = r.method + "|" + r.path + "|" + r.rawQuery + "|" + std::string(r.header.Get("x-THING")) + "|" +
             r.remoteIP + "|" + body + "|" + (r.Query().count("a") ? r.Query().at("a")[0] : "") + "|" +
             std::string(r.host);
    }
    w.Header().Set("content-type", "application/json");
    w.Header().Set("etag", "abc");
    w.WriteHeader(201);
    w.Write(R"({"ok":true})");
  });
  ASSERT_FALSE(s.Start());
  ASSERT_NE(s.Port(), 0);
  std::string url = "http://127.0.0.1:" + std::to_string(s.Port()) + "/A%20b/c?a=x%2By&b";
  auto r = Curl({"-i", "-X", "PUT", "-H", "X-Thing: 7", "--data-binary", "hello", url});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("HTTP/1.1 201 Created\r\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Connection: close\r\n"), std::string::npos);
  EXPECT_NE(r.out.find("Etag: abc\r\n"), std::string::npos);
  EXPECT_NE(r.out.find("Content-Length: 11\r\n"), std::string::npos);
  EXPECT_NE(r.out.find("\r\nDate: "), std::string::npos);
  EXPECT_EQ(veltrane::testing::BodyOf(r.out), R"({"ok":true})");
  std::lock_guard lk(mu);
  EXPECT_EQ(seen, "PUT|/A b/c|a=x%2By&b|7|127.0.0.1|hello|x+y|127.0.0.1:" + std::to_string(s.Port()));
}

TEST(Server, HeadOmitsBodyAndDateCanBeLeftOut) {
  Server s({}, [](ResponseWriter& w, Request& r) {
    w.OmitDate();
    w.Write("body");
  });
  ASSERT_FALSE(s.Start());
  std::string a = Exchange(s.Port(), "HEAD / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(a.find("Content-Length: 4\r\n"), std::string::npos) << a;
  EXPECT_EQ(veltrane::testing::BodyOf(a), "");
  EXPECT_EQ(a.find("Date:"), std::string::npos);
}

TEST(Server, MalformedAndOversizedRequestsEndOnlyTheirConnection) {
  Server s({}, [](ResponseWriter& w, Request&) { w.Write("x"); });
  ASSERT_FALSE(s.Start());
  const std::string huge(70000, 'a');
  struct Case {
    std::string name, request;
    int status;
  } cases[] = {
      {"not http", "NOT HTTP AT ALL\r\n\r\n", 400},
      {"long field value", "GET / HTTP/1.1\r\nHost: x\r\nX: " + huge + "\r\n\r\n", 431},
      {"long field name", "GET / HTTP/1.1\r\nHost: x\r\n" + huge + ": 1\r\n\r\n", 431},
      {"many fields", "GET / HTTP/1.1\r\n" + [] {
         std::string h;
         for (int i = 0; i < 5000; ++i) h += "X-" + std::to_string(i) + ": v\r\n";
         return h;
       }() + "\r\n", 431},
      // The bound counts the bytes of the head as they came, however short
      // its fields.
      {"short fields past the bound", "GET / HTTP/1.1\r\nHost: x\r\n" + [] {
         std::string h;
         for (int i = 0; i < 7000; ++i) h += "a:b\r\n";
         return h;
       }() + "\r\n", 431},
      {"two Host fields", "GET / HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", 400},
      {"long target", "GET /" + std::string(kMaxTargetBytes, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 414},
      {"target past the header limit", "GET /" + std::string(kMaxHeaderBytes, 'a') + " HTTP/1.1\r\n\r\n", 414},
      {"bad length", "PUT / HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n", 400},
      {"bad chunk", "PUT / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      // What the parser has to hold at once stays within twice the header
      // limit: a chunk's size line and the trailer are no way around it.
      {"long chunk extension",
       "PUT / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1;" + std::string(100000, 'e'), 400},
      {"long trailer field",
       "PUT / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX: " + huge + "\r\n\r\n",
       400},
      {"long trailer", "PUT / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n" + [] {
         std::string t;
         for (int i = 0; i < 10000; ++i) t += "T" + std::to_string(i) + ": v\r\n";
         return t;
       }() + "\r\n", 400},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(veltrane::testing::Status(Exchange(s.Port(), c.request)), c.status) << c.name;
  }
  EXPECT_EQ(veltrane::testing::BodyOf(Exchange(s.Port(), "GET / HTTP/1.0\r\n\r\n")), "x");
}

TEST(Server, BodyOverTheLimitIs413) {
  Server s({.maxBodyBytes = 100}, [](ResponseWriter& w, Request&) { w.Write("x"); });
  ASSERT_FALSE(s.Start());
  std::string a = Exchange(s.Port(), "PUT / HTTP/1.1\r\nHost: x\r\nContent-Length: 101\r\n\r\n" + std::string(101, 'b'));
  EXPECT_EQ(veltrane::testing::Status(a), 413) << a;
}

// A handler that blocks until released and counts how many run at once.
struct Blocker {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  int running = 0, most = 0;

  void operator()(ResponseWriter& w, Request&) {
    std::unique_lock lk(mu);
    most = std::max(most, ++running);
    cv.notify_all();
    cv.wait(lk, [&] { return released; });
    --running;
    w.Write("done");
  }
  bool WaitRunning(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(5), [&] { return running >= n; });
  }
  void Release() {
    std::lock_guard lk(mu);
    released = true;
    cv.notify_all();
  }
};

TEST(Server, QueueBoundAnswers503) {
  Blocker b;
  Server s({.handlerThreads = 1, .maxQueued = 1}, [&](ResponseWriter& w, Request& r) { b(w, r); });
  ASSERT_FALSE(s.Start());
  int running = veltrane::testing::DialLocal(s.Port());
  veltrane::testing::SendAll(running, "GET / HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(b.WaitRunning(1));
  int queued = veltrane::testing::DialLocal(s.Port());
  veltrane::testing::SendAll(queued, "GET / HTTP/1.0\r\n\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The queue holds one: the next request is refused at once.
  std::string a = Exchange(s.Port(), "GET / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(veltrane::testing::Status(a), 503) << a;
  EXPECT_EQ(veltrane::testing::Header(a, "Retry-After"), "1");
  b.Release();
  for (int fd : {running, queued}) {
    EXPECT_EQ(veltrane::testing::BodyOf(veltrane::testing::ReadToEnd(fd)), "done");
    close(fd);
  }
}

// Whether the server has ended the connection (an answer or an end came).
bool Ended(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  return poll(&p, 1, 0) > 0;
}

// A few hundred connections from one source that never finish their head,
// or their TLS handshake, hold only that source's share of the pool: the
// rest are refused at once, another source is served meanwhile, and the
// source is served again once it lets go.
TEST(Server, OneSourceCannotHoldTheDoor) {
  TempDir dir;
  MakePair(dir, "c.pem", "k.pem");
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    // Deadlines far enough away that no held connection ends by itself.
    ServerOptions o{.handshakeTimeout = std::chrono::seconds(30),
                    .headerTimeout = std::chrono::seconds(30),
                    .maxConnections = 64,
                    .maxConnectionsPerSource = 8};
    if (tls) o.tls = TLSFiles{dir / "c.pem", dir / "k.pem"};
    Server s(o, [](ResponseWriter& w, Request& r) { w.Write("served " + r.remoteIP); });
    ASSERT_FALSE(s.Start());
    const std::string url = "https://127.0.0.1:" + std::to_string(s.Port()) + "/";
    // The start of a head, or of a TLS record: the connection is taken at
    // once and never finishes.
    const std::string slow = tls ? std::string("\x16\x03\x01", 3) : "GET / HTTP/1.1\r\nX-Slow: ";
    constexpr int kSlow = 300;
    std::vector<int> fds;
    for (int i = 0; i < kSlow; ++i) {
      fds.push_back(veltrane::testing::DialLocal(s.Port()));
      ASSERT_GE(fds.back(), 0);
      veltrane::testing::SendAll(fds.back(), slow);
    }
    auto ended = [&] { return int(std::count_if(fds.begin(), fds.end(), Ended)); };
    for (int i = 0; i < 250 && ended() < kSlow - 8; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(ended(), kSlow - 8);
    if (!tls) {
      const std::string refused = veltrane::testing::ReadToEnd(fds.back());
      EXPECT_EQ(veltrane::testing::Status(refused), 503) << refused;
      EXPECT_EQ(veltrane::testing::Header(refused, "Retry-After"), "1");
    }

    auto servedFrom = [&](const char* from) {
      if (!tls) {
        const std::string a = Exchange(s.Port(), "GET / HTTP/1.0\r\n\r\n", from);
        return veltrane::testing::Status(a) == 200 ? veltrane::testing::BodyOf(a) : std::string();
      }
      auto r = Curl({"-k", "--interface", from, url});
      return r.exitCode == 0 ? r.out : std::string();
    };
    EXPECT_EQ(servedFrom("127.0.0.2"), "served 127.0.0.2");
    EXPECT_EQ(servedFrom("127.0.0.1"), "");
    for (int fd : fds) close(fd);
    std::string again;
    for (int i = 0; i < 100 && (again = servedFrom("127.0.0.1")).empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(again, "served 127.0.0.1");
  }
}

// A full pool gives a new connection the slot of its oldest connection that
// has not finished its head; connections past their heads are never closed
// for a newer one: with only those, the new one is refused.
TEST(Server, FullPoolClosesItsOldestUnfinishedConnection) {
  Blocker b;
  Server s({.handlerThreads = 1, .ioThreads = 1, .maxConnections = 6, .maxConnectionsPerSource = 2, .maxQueued = 8},
           [&](ResponseWriter& w, Request& r) {
             if (r.path == "/block") return b(w, r);
             w.Write("quick");
           });
  ASSERT_FALSE(s.Start());
  const char* sources[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};
  std::vector<int> slow;
  for (int i = 0; i < 6; ++i) {
    slow.push_back(veltrane::testing::DialLocal(s.Port(), sources[i / 2]));
    ASSERT_GE(slow.back(), 0);
    veltrane::testing::SendAll(slow.back(), "GET / HTTP/1.1\r\nX-Slow: ");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(veltrane::testing::BodyOf(Exchange(s.Port(), "GET /quick HTTP/1.0\r\n\r\n", "127.0.0.9")), "quick");
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(veltrane::testing::ReadToEnd(slow[0]), "");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  for (size_t i = 1; i < slow.size(); ++i) EXPECT_FALSE(Ended(slow[i])) << i;
  for (int fd : slow) close(fd);

  std::vector<int> held;
  for (int i = 0; i < 6; ++i) {
    held.push_back(veltrane::testing::DialLocal(s.Port(), sources[i / 2]));
    ASSERT_GE(held.back(), 0);
    veltrane::testing::SendAll(held.back(), "GET /block HTTP/1.0\r\n\r\n");
  }
  ASSERT_TRUE(b.WaitRunning(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::string a = Exchange(s.Port(), "GET /quick HTTP/1.0\r\n\r\n", "127.0.0.9");
  EXPECT_EQ(veltrane::testing::Status(a), 503) << a;
  b.Release();
  for (int fd : held) {
    EXPECT_EQ(veltrane::testing::BodyOf(veltrane::testing::ReadToEnd(fd)), "done");
    close(fd);
  }
}

// A gate that marks requests to "/signed" as signed in, and a handler that
// answers a request's path and body.
bool SignedOnlyOnSignedPath(ResponseWriter&, Request& r) {
  r.signedIn = r.path == "/signed";
  return false;
}
void EchoPathAndBody(ResponseWriter& w, Request& r) {
  std::string body;
  (void)r.body.ReadAll(body);
  w.Write(r.path + " " + body);
}

// A full pool also closes the oldest connection reading the body of a
// request nobody signed in for; one whose sender the gate knows keeps its
// slot. A connection counts from its taking, silent or not.
TEST(Server, FullPoolClosesBodiesNobodySignedInFor) {
  ServerOptions o{.ioThreads = 1, .maxConnections = 4, .maxConnectionsPerSource = 2};
  o.headerGate = SignedOnlyOnSignedPath;
  Server s(o, EchoPathAndBody);
  ASSERT_FALSE(s.Start());
  std::vector<int> signed_, strangers;
  for (auto [list, path, from] : {std::tuple{&signed_, "/signed", "127.0.0.2"}, {&strangers, "/stranger", "127.0.0.3"}})
    for (int i = 0; i < 2; ++i) {
      list->push_back(veltrane::testing::DialLocal(s.Port(), from));
      ASSERT_GE(list->back(), 0);
      veltrane::testing::SendAll(list->back(), std::string("PUT ") + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nab");
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
  // A silent newcomer takes the oldest stranger's slot, the next one the
  // other stranger's (older than the silent one).
  const int silentOne = veltrane::testing::DialLocal(s.Port(), "127.0.0.9");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(veltrane::testing::BodyOf(Exchange(s.Port(), "GET /quick HTTP/1.0\r\n\r\n", "127.0.0.10")), "/quick ");
  const auto t0 = std::chrono::steady_clock::now();
  for (int fd : strangers) EXPECT_EQ(veltrane::testing::ReadToEnd(fd), "");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_FALSE(Ended(silentOne));
  close(silentOne);
  for (int fd : signed_) {
    EXPECT_FALSE(Ended(fd));
    veltrane::testing::SendAll(fd, "cd");
    EXPECT_EQ(veltrane::testing::BodyOf(veltrane::testing::ReadToEnd(fd)), "/signed abcd");
  }
  for (int fd : signed_) close(fd);
  for (int fd : strangers) close(fd);

  // Two silent connections hold their source's share.
  std::vector<int> silent;
  for (int i = 0; i < 2; ++i) silent.push_back(veltrane::testing::DialLocal(s.Port(), "127.0.0.5"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(veltrane::testing::Status(Exchange(s.Port(), "GET / HTTP/1.0\r\n\r\n", "127.0.0.5")), 503);
  for (int fd : silent) close(fd);
}

// Bytes readable on fd within ms, "" when none came.
std::string ReadWithin(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, ms) <= 0) return {};
  char buf[4096];
  ssize_t n = recv(fd, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

// Bodies spooled to files share one quota: past it a body is refused with
// 507, at once when its length is announced, or as an unannounced one
// grows; room given back is taken again.
TEST(Server, SpooledBodiesShareAQuota) {
  ServerOptions o{.bodyMemoryLimit = 64 << 10, .spoolQuota = 1 << 20};
  Server s(o, [](ResponseWriter& w, Request& r) { w.Write(std::to_string(r.body.Size())); });
  ASSERT_FALSE(s.Start());
  auto put = [](size_t n) {
    return "PUT / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n" + std::string(n, 'b');
  };
  std::string chunked = "PUT / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 2; ++i) chunked += "10000\r\n" + std::string(0x10000, 'c') + "\r\n";
  chunked += "0\r\n\r\n";
  EXPECT_EQ(veltrane::testing::BodyOf(Exchange(s.Port(), put(600 << 10))), std::to_string(600 << 10));
  EXPECT_EQ(veltrane::testing::Status(Exchange(s.Port(), "PUT / HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n")),
            507);
  EXPECT_EQ(veltrane::testing::Status(Exchange(s.Port(), chunked)), 507);
  // One body holding most of the quota leaves too little for another.
  // Its "100 Continue" comes once its room is taken.
  const int held = veltrane::testing::DialLocal(s.Port());
  veltrane::testing::SendAll(held,
                             "PUT / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 700000\r\n\r\n");
  ASSERT_EQ(ReadWithin(held, 30000), "HTTP/1.1 100 Continue\r\n\r\n");
  EXPECT_EQ(veltrane::testing::Status(Exchange(s.Port(), "PUT / HTTP/1.1\r\nHost: x\r\nContent-Length: 700000\r\n\r\n")),
            507);
  veltrane::testing::SendAll(held, std::string(700000, 'b'));
  EXPECT_EQ(veltrane::testing::BodyOf(veltrane::testing::ReadToEnd(held)), "700000");
  close(held);
  // The room comes back when the server lets the connection go.
  std::string again;
  for (int i = 0; i < 300; ++i) {
    again = Exchange(s.Port(), put(700000));
    if (veltrane::testing::Status(again) != 507) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(veltrane::testing::BodyOf(again), "700000");
}

// A chunked body reserves its spool room in steps that stop at its own
// limit: with most of the quota held by another body it still fits.
TEST(Server, ChunkedBodyReservesNoMoreThanItsLimit) {
  ServerOptions o{.bodyMemoryLimit = 64 << 10, .spoolQuota = 1 << 20};
  o.headerGate = [](ResponseWriter&, Request& r) {
    r.bodyLimit = r.path == "/up" ? 400 << 10 : 0;
    return false;
  };
  Server s(o, [](ResponseWriter& w, Request& r) { w.Write(std::to_string(r.body.Size())); });
  ASSERT_FALSE(s.Start());
  const int held = veltrane::testing::DialLocal(s.Port());
  veltrane::testing::SendAll(held, "PUT / HTTP/1.1\r\nHost: x\r\nContent-Length: 600000\r\n\r\nb");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::string chunked = "PUT /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 5; ++i) chunked += "10000\r\n" + std::string(0x10000, 'c') + "\r\n";
  chunked += "0\r\n\r\n";
  EXPECT_EQ(veltrane::testing::BodyOf(Exchange(s.Port(), chunked)), std::to_string(5 * 0x10000));
  veltrane::testing::SendAll(held, std::string(599999, 'b'));
  EXPECT_EQ(veltrane::testing::BodyOf(veltrane::testing::ReadToEnd(held)), "600000");
  close(held);
}

// A spool file that takes no more (its file system full, or here the file
// size limit) ends the upload with 507 and one line told.
TEST(Server, SpoolThatTakesNoMoreAnswers507AndTellsOnce) {
  TempDir dir;
  std::mutex mu;
  std::vector<std::string> told;
  ServerOptions o{.bodyMemoryLimit = 64 << 10, .spoolDir = dir.path()};
  o.onFailure = [&](std::string_view line) {
    std::lock_guard lk(mu);
    told.emplace_back(line);
  };
  Server s(o, [](ResponseWriter& w, Request& r) { w.Write(std::to_string(r.body.Size())); });
  ASSERT_FALSE(s.Start());
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  auto* oldHandler = signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  small.rlim_cur = 256 << 10;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::string put = "PUT / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n" + std::string(1000000, 'b');
  const std::string a = Exchange(s.Port(), put);
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(veltrane::testing::Status(a), 507) << a.substr(0, 200);
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NE(told[0].find("PUT from 127.0.0.1:"), std::string::npos) << told[0];
    EXPECT_NE(told[0].find("File too large"), std::string::npos) << told[0];
  }
  EXPECT_EQ(veltrane::testing::BodyOf(Exchange(s.Port(), put)), "1000000");
}

// The server's own answers go through the options' writer with what is
// known of the request: its sender always, its head once read whole, never
// its body.
TEST(Server, OwnAnswersGoThroughTheOptionsWriter) {
  std::mutex mu;
  std::vector<std::string> seen;
  ServerOptions o{.maxConnectionsPerSource = 1, .bodyMemoryLimit = 64 << 10, .spoolQuota = 1 << 20};
  o.headerGate = [](ResponseWriter&, Request& r) {
    r.bodyLimit = r.path == "/small" ? 10 : 0;
    return false;
  };
  o.answer = [&](ResponseWriter& w, const Request& r, int status) {
    {
      std::lock_guard lk(mu);
      seen.push_back(std::to_string(status) + " " + r.method + " " + r.path + " " + r.remoteIP +
                     (r.bodyUnread ? " unread" : ""));
    }
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(status);
    w.Write("{\"own\":" + std::to_string(status) + "}");
  };
  Server s(o, [](ResponseWriter& w, Request&) { w.Write("x"); });
  ASSERT_FALSE(s.Start());
  const int held = veltrane::testing::DialLocal(s.Port(), "127.0.0.7");
  veltrane::testing::SendAll(held, "GET / HTTP/1.1\r\nX: ");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const struct {
    const char* name;
    std::string request;
    const char* from;
    std::string seen;
  } cases[] = {
      {"no parse", "NOT HTTP\r\n\r\n", "127.0.0.2", "400   127.0.0.2 unread"},
      {"past the gate's limit", "PUT /small HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\n", "127.0.0.3",
       "413 PUT /small 127.0.0.3 unread"},
      {"past the quota", "POST /big HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n", "127.0.0.4",
       "507 POST /big 127.0.0.4 unread"},
      {"past the source's bound", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "127.0.0.7", "503   127.0.0.7 unread"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string a = Exchange(s.Port(), c.request, c.from);
    const int status = veltrane::testing::Status(a);
    EXPECT_EQ(veltrane::testing::BodyOf(a), "{\"own\":" + std::to_string(status) + "}") << a;
    if (status == 503) {
      EXPECT_EQ(veltrane::testing::Header(a, "Retry-After"), "1");
    }
    std::lock_guard lk(mu);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), c.seen);
  }
  close(held);
}

// Bodies nobody signed in for share one memory budget: past it the oldest
// of them is closed, without an answer; one whose sender the gate knows is
// not counted and keeps its connection.
TEST(Server, BodiesNobodySignedInForShareAMemoryBudget) {
  ServerOptions o{.ioThreads = 1, .strangerBodyBudget = 32 << 10};
  o.headerGate = SignedOnlyOnSignedPath;
  Server s(o, EchoPathAndBody);
  ASSERT_FALSE(s.Start());
  auto open = [&](const std::string& path) {
    const int fd = veltrane::testing::DialLocal(s.Port());
    veltrane::testing::SendAll(fd, "PUT " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: 20000\r\n\r\nab");
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    return fd;
  };
  const int signedIn = open("/signed");
  std::vector<int> strangers;
  for (int i = 0; i < 10; ++i) strangers.push_back(open("/stranger"));
  // Some 4.5 to 8 KiB each: the budget holds four to seven; the oldest went.
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(veltrane::testing::ReadToEnd(strangers[size_t(i)]), "") << i;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_FALSE(Ended(strangers.back()));
  // A stranger's body bytes count too: the newest one growing pushes out
  // the older ones (all but one at most).
  veltrane::testing::SendAll(strangers.back(), std::string(19990, 'x'));
  for (size_t i = 3; i + 2 < strangers.size(); ++i) EXPECT_EQ(veltrane::testing::ReadToEnd(strangers[i]), "") << i;
  veltrane::testing::SendAll(strangers.back(), "yyyyyyyy");
  EXPECT_EQ(veltrane::testing::Status(veltrane::testing::ReadToEnd(strangers.back())), 200);
  EXPECT_FALSE(Ended(signedIn));
  veltrane::testing::SendAll(signedIn, std::string(19998, 's'));
  EXPECT_EQ(veltrane::testing::BodyOf(veltrane::testing::ReadToEnd(signedIn)), "/signed ab" + std::string(19998, 's'));
  close(signedIn);
  for (int fd : strangers) close(fd);
}

TEST(Server, PoolGrowsToTheLiveLimit) {
  Blocker b;
  std::atomic<int> live{1};
  ServerOptions o;
  o.handlerThreads = 1;
  o.liveHandlerThreads = [&] { return live.load(); };
  Server s(o, [&](ResponseWriter& w, Request& r) { b(w, r); });
  ASSERT_FALSE(s.Start());
  live = 3;
  std::vector<int> fds;
  for (int i = 0; i < 4; ++i) {
    fds.push_back(veltrane::testing::DialLocal(s.Port()));
    veltrane::testing::SendAll(fds.back(), "GET / HTTP/1.0\r\n\r\n");
  }
  EXPECT_TRUE(b.WaitRunning(3));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  b.Release();
  for (int fd : fds) {
    EXPECT_EQ(veltrane::testing::BodyOf(veltrane::testing::ReadToEnd(fd)), "done");
    close(fd);
  }
  EXPECT_EQ(b.most, 3);
}

// A handler learns that its client closed the connection; one whose client
// waits for the answer does not.
TEST(Server, ClientGoneStopsWhenTheClientCloses) {
  std::mutex mu;
  std::condition_variable cv;
  int ended = 0;
  bool sawGone = false;
  Server s({.handlerThreads = 2}, [&](ResponseWriter& w, Request& r) {
    std::stop_token gone = r.ClientGoneToken();
    std::stop_callback wake(gone, [&] {
      std::lock_guard inner(mu);
      cv.notify_all();
    });
    std::unique_lock lk(mu);
    const auto wait = r.path == "/leaving" ? std::chrono::seconds(10) : std::chrono::seconds(1);
    cv.wait_for(lk, wait, [&] { return gone.stop_requested(); });
    if (r.path == "/leaving") sawGone = gone.stop_requested();
    w.Write(gone.stop_requested() ? "gone" : "alive");
    ++ended;
    cv.notify_all();
  });
  ASSERT_FALSE(s.Start());
  EXPECT_EQ(veltrane::testing::BodyOf(Exchange(s.Port(), "GET /staying HTTP/1.0\r\n\r\n")), "alive");

  int fd = veltrane::testing::DialLocal(s.Port());
  veltrane::testing::SendAll(fd, "GET /leaving HTTP/1.0\r\n\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  close(fd);
  std::unique_lock lk(mu);
  ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(8), [&] { return ended == 2; }));
  EXPECT_TRUE(sawGone);
  EXPECT_FALSE(Request::Make("GET", "/").ClientGoneToken().stop_possible());
}

// Handlers run on the thread of the loop that read their request; one that
// blocks holds only its own request: the loop gets another thread, and
// once it is done the extra thread goes again.
TEST(Server, BlockingHandlersLeaveTheirLoopServing) {
  Blocker b;
  ServerOptions o;
  o.ioThreads = 1;
  Server s(o, [&](ResponseWriter& w, Request& r) {
    if (r.path == "/block") return b(w, r);
    w.Write("quick");
  });
  ASSERT_FALSE(s.Start());
  auto threads = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator());
  };
  // Long enough for an idle server's monitor to go to sleep, and for
  // threads of servers closed before this one to be gone.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  const auto before = threads();
  std::vector<int> blocked;
  for (int i = 0; i < 3; ++i) {
    blocked.push_back(veltrane::testing::DialLocal(s.Port()));
    veltrane::testing::SendAll(blocked.back(), "GET /block HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(b.WaitRunning(i + 1));
  }
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 20; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      EXPECT_EQ(veltrane::testing::BodyOf(Exchange(s.Port(), "GET /quick HTTP/1.0\r\n\r\n")), "quick");
      EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
    }
    if (round == 0) {
      b.Release();
      for (int fd : blocked) {
        EXPECT_EQ(veltrane::testing::BodyOf(veltrane::testing::ReadToEnd(fd)), "done");
        close(fd);
      }
    }
  }
  EXPECT_EQ(b.most, 3);
  for (int i = 0; i < 100 && threads() > before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(threads(), before);
}

// A handler that keeps its thread busy (not waiting) still lets its loop
// serve others once it has held it for a while.
TEST(Server, BusyHandlerLeavesItsLoopServingAfterAWhile) {
  ServerOptions o;
  o.ioThreads = 1;
  std::atomic<bool> spinning{false};
  Server s(o, [&](ResponseWriter& w, Request& r) {
    if (r.path == "/spin") {
      spinning = true;
      const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
      while (std::chrono::steady_clock::now() < end) {
      }
    }
    w.Write("ok");
  });
  ASSERT_FALSE(s.Start());
  std::thread spin([&] { EXPECT_EQ(veltrane::testing::BodyOf(Exchange(s.Port(), "GET /spin HTTP/1.0\r\n\r\n")), "ok"); });
  for (int i = 0; i < 200 && !spinning; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(spinning);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(veltrane::testing::BodyOf(Exchange(s.Port(), "GET /quick HTTP/1.0\r\n\r\n")), "ok");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
  spin.join();
}

TEST(Server, HeaderAndBodyHaveTheirOwnDeadlines) {
  Server s({.headerTimeout = std::chrono::seconds(1), .bodyIdleTimeout = std::chrono::seconds(1), .minBodyRate = 2},
           [](ResponseWriter& w, Request& r) {
             std::string body;
             (void)r.body.ReadAll(body);
             w.Write(body);
           });
  ASSERT_FALSE(s.Start());
  // A body trickling in for longer than either deadline, at the least rate,
  // is taken whole.
  int fd = veltrane::testing::DialLocal(s.Port());
  veltrane::testing::SendAll(fd, "PUT / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n");
  for (char c : std::string("slow!")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    veltrane::testing::SendAll(fd, std::string(1, c));
  }
  EXPECT_EQ(veltrane::testing::BodyOf(veltrane::testing::ReadToEnd(fd)), "slow!");
  close(fd);
  // Below the rate it is cut once past its first stretch, though it never
  // sits idle for the idle time.
  fd = veltrane::testing::DialLocal(s.Port());
  veltrane::testing::SendAll(fd, "PUT / HTTP/1.1\r\nHost: x\r\nContent-Length: 50\r\n\r\n");
  {
    const auto t0 = std::chrono::steady_clock::now();
    bool cut = false;
    for (int i = 0; i < 10 && !cut; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(800));
      cut = Ended(fd) || send(fd, "z", 1, MSG_NOSIGNAL) != 1;
    }
    EXPECT_TRUE(cut);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  }
  close(fd);
  // A header or a body that stops moving is cut.
  for (std::string partial : {"GET / HTTP/1.1\r\nHo", "PUT / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nab"}) {
    fd = veltrane::testing::DialLocal(s.Port());
    veltrane::testing::SendAll(fd, partial);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(veltrane::testing::ReadToEnd(fd), "");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
    close(fd);
  }
  // So is a header that keeps moving: its time runs from the connection's
  // taking, however the bytes trickle.
  fd = veltrane::testing::DialLocal(s.Port());
  const auto t0 = std::chrono::steady_clock::now();
  veltrane::testing::SendAll(fd, "GET / HTTP/1.1\r\n");
  bool cut = false;
  for (int i = 0; i < 30 && !cut; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cut = Ended(fd) || !veltrane::testing::SendAll(fd, "X");
  }
  EXPECT_TRUE(cut);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2000));
  close(fd);
}

// The TLS handshake has a short time of its own from the connection's
// taking, whether the client stays silent or stops halfway; the request
// head has its own time after it.
TEST(Server, TLSHandshakeAndHeadHaveShortDeadlines) {
  TempDir dir;
  MakePair(dir, "c.pem", "k.pem");
  Server s({.tls = TLSFiles{dir / "c.pem", dir / "k.pem"},
            .handshakeTimeout = std::chrono::milliseconds(500),
            .headerTimeout = std::chrono::milliseconds(500)},
           [](ResponseWriter& w, Request&) { w.Write("tls"); });
  ASSERT_FALSE(s.Start());
  // The listener hands a silent connection over a second or so after it
  // was made.
  const struct {
    const char* name;
    std::string sent;
    std::chrono::milliseconds within;
  } cases[] = {{"silent", "", std::chrono::milliseconds(4000)},
               {"half a handshake", std::string("\x16\x03\x01", 3), std::chrono::milliseconds(1500)}};
  for (const auto& c : cases) {
    const int fd = veltrane::testing::DialLocal(s.Port());
    const auto t0 = std::chrono::steady_clock::now();
    veltrane::testing::SendAll(fd, c.sent);
    EXPECT_EQ(veltrane::testing::ReadToEnd(fd), "") << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, c.within) << c.name;
    close(fd);
  }
  // A finished handshake with no request after it.
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  ASSERT_NE(ctx, nullptr);
  const int fd = veltrane::testing::DialLocal(s.Port());
  timeval bound{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  ASSERT_EQ(SSL_connect(ssl), 1);
  const auto t0 = std::chrono::steady_clock::now();
  char buf[256];
  EXPECT_LE(SSL_read(ssl, buf, sizeof buf), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
  SSL_free(ssl);
  close(fd);
  SSL_CTX_free(ctx);
  EXPECT_EQ(Curl({"-k", "https://127.0.0.1:" + std::to_string(s.Port()) + "/"}).out, "tls");
}

// What the gate leaves with a request for its handler.
struct GateMark {
  bool passed = false;
  std::string user;
};

// A gate that holds each request until the test lets it go, then refuses
// the ones naming "/deny".
struct HeldGate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int calls = 0;

  bool operator()(ResponseWriter& w, Request& r) {
    std::unique_lock lk(mu);
    ++calls;
    cv.wait(lk, [&] { return open; });
    if (r.path == "/deny" || r.path == "/deny-later") {
      w.WriteHeader(401);
      w.Write("no");
      if (r.path == "/deny-later") w.DelaySend(std::chrono::milliseconds(400));
      return true;
    }
    GateMark& m = r.mark.Get<GateMark>();
    m.passed = true;
    m.user = "u1";
    return false;
  }
  void Open() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
};

// Connections in their TLS handshake (a hello sent whole, or only a part of
// it) or in their request head count against the budget of connections
// nobody signed in for, each at its state's cost: past the budget the oldest
// is closed, and a client that goes on to its request is still served.
TEST(Server, HandshakesAndHeadsCountAgainstTheBudgetOfStrangers) {
  TempDir dir;
  MakePair(dir, "c.pem", "k.pem");
  const std::string hello = testing::ClientHelloRecord();
  ASSERT_GT(hello.size(), 100u);
  const struct {
    const char* name;
    bool tls;
    uint64_t budget;
    std::string first;
    int open;  // connections that fit in the budget, and one more
  } cases[] = {
      {"whole hellos (some 65 KiB each)", true, 200 << 10, hello, 4},
      {"parts of hellos (some 2 KiB each)", true, 100 << 10, hello.substr(0, hello.size() - 16), 51},
      {"plain heads (some 4 KiB each)", false, 16 << 10, "GET / HTTP/1.1\r\nHost: x\r\n", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions o{.ioThreads = 1,
                    .handshakeTimeout = std::chrono::seconds(60),
                    .headerTimeout = std::chrono::seconds(60),
                    .strangerBodyBudget = c.budget};
    if (c.tls) o.tls = TLSFiles{dir / "c.pem", dir / "k.pem"};
    Server s(o, [](ResponseWriter& w, Request&) { w.Write("served"); });
    ASSERT_FALSE(s.Start());
    std::vector<int> fds;
    for (int i = 0; i < c.open; ++i) {
      fds.push_back(veltrane::testing::DialLocal(s.Port()));
      veltrane::testing::SendAll(fds.back(), c.first);
    }
    // The oldest was closed (after the server's part of the handshake, when
    // it had one to send).
    veltrane::testing::ReadToEnd(fds.front());
    EXPECT_TRUE(Ended(fds.front()));
    const std::string url = std::string(c.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(s.Port()) + "/";
    EXPECT_EQ(Curl({"-k", "-s", "--interface", "127.0.0.2", url}).out, "served");
    for (int fd : fds) close(fd);
  }
}

// A request the gate gives a body limit: a longer body is refused (before
// it is read when its length is announced), and the whole body has to come
// within one body time, however it trickles.
TEST(Server, GateLimitsTheBodyOfARequest) {
  ServerOptions o{.bodyIdleTimeout = std::chrono::seconds(1)};
  o.headerGate = [](ResponseWriter&, Request& r) {
    r.bodyLimit = 100;
    return false;
  };
  Server s(o, [](ResponseWriter& w, Request& r) {
    std::string body;
    (void)r.body.ReadAll(body);
    w.Write(body);
  });
  ASSERT_FALSE(s.Start());
  const struct {
    std::string name, request;
    int status;
  } cases[] = {
      {"within", "PUT / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'b'), 200},
      {"announced longer", "PUT / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000000\r\n\r\n", 413},
      {"chunked longer", "PUT / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n50\r\n" + std::string(80, 'c') +
                             "\r\n50\r\n" + std::string(80, 'c') + "\r\n0\r\n\r\n", 413},
  };
  for (const auto& c : cases) EXPECT_EQ(veltrane::testing::Status(Exchange(s.Port(), c.request)), c.status) << c.name;

  // A byte every 300 ms keeps the idle deadline away, not the body time.
  int fd = veltrane::testing::DialLocal(s.Port());
  veltrane::testing::SendAll(fd, "PUT / HTTP/1.1\r\nHost: x\r\nContent-Length: 20\r\n\r\n");
  const auto t0 = std::chrono::steady_clock::now();
  bool cut = false;
  for (int i = 0; i < 20 && !cut; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cut = send(fd, "z", 1, MSG_NOSIGNAL) != 1 || !ReadWithin(fd, 0).empty() || [&] {
      pollfd p{fd, POLLRDHUP, 0};
      return poll(&p, 1, 0) > 0;
    }();
  }
  EXPECT_TRUE(cut);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  close(fd);
}

TEST(Server, HeaderGateRefusesWithoutReadingTheBody) {
  HeldGate gate;
  gate.Open();
  std::atomic<int> handled{0};
  ServerOptions o;
  o.headerGate = [&](ResponseWriter& w, Request& r) { return gate(w, r); };
  Server s(o, [&](ResponseWriter& w, Request& r) {
    ++handled;
    std::string body;
    (void)r.body.ReadAll(body);
    w.Write(body);
  });
  ASSERT_FALSE(s.Start());

  // A refused request is answered without its body ever being sent...
  int fd = veltrane::testing::DialLocal(s.Port());
  veltrane::testing::SendAll(fd, "PUT /deny HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000000\r\n\r\n");
  std::string a = veltrane::testing::ReadToEnd(fd);
  close(fd);
  EXPECT_EQ(veltrane::testing::Status(a), 401) << a;
  EXPECT_EQ(veltrane::testing::BodyOf(a), "no");

  // ...and a client pushing it anyway gets the answer and is cut off after
  // a little, long before the gigabyte it announced.
  fd = veltrane::testing::DialLocal(s.Port());
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  veltrane::testing::SendAll(fd, "PUT /deny HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000000\r\n\r\n");
  std::string chunk(64 << 10, 'x');
  uint64_t sent = 0;
  while (sent < (256u << 20)) {
    ssize_t n = send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += uint64_t(n);
  }
  close(fd);
  EXPECT_LT(sent, 64u << 20);

  // A refusal may wait (a failed sign-in's delay); the body is not read
  // meanwhile either.
  const auto t0 = std::chrono::steady_clock::now();
  a = Exchange(s.Port(), "PUT /deny-later HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000000\r\n\r\nabc");
  EXPECT_EQ(veltrane::testing::Status(a), 401) << a;
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(380));
  EXPECT_EQ(handled, 0);
}

TEST(Server, HeaderGateComesBeforeContinueAndItsMarksReachTheHandler) {
  HeldGate gate;
  ServerOptions o;
  o.headerGate = [&](ResponseWriter& w, Request& r) { return gate(w, r); };
  Server s(o, [&](ResponseWriter& w, Request& r) {
    std::string body;
    (void)r.body.ReadAll(body);
    const GateMark* m = r.mark.Find<GateMark>();
    w.Write(body + "|" + (m && m->passed ? "passed" : "-") + "|" + (m ? m->user : std::string()));
  });
  ASSERT_FALSE(s.Start());

  int fd = veltrane::testing::DialLocal(s.Port());
  veltrane::testing::SendAll(fd, "PUT /ok HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  EXPECT_EQ(ReadWithin(fd, 300), "");  // the gate still holds it: no 100 yet
  gate.Open();
  EXPECT_EQ(ReadWithin(fd, 5000), "HTTP/1.1 100 Continue\r\n\r\n");
  veltrane::testing::SendAll(fd, "hello");
  std::string a = veltrane::testing::ReadToEnd(fd);
  close(fd);
  EXPECT_EQ(veltrane::testing::Status(a), 200) << a;
  EXPECT_EQ(veltrane::testing::BodyOf(a), "hello|passed|u1");

  // A refusal goes out as the only answer: no 100 ahead of it.
  a = Exchange(s.Port(), "PUT /deny HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  EXPECT_EQ(a.substr(0, 12), "HTTP/1.1 401") << a;
}

TEST(Server, FailureInHandlerAnswers500WithoutDetailOr503WithoutAThread) {
  std::mutex mu;
  std::string what, stack;
  ServerOptions o;
  o.onPanic = [&](std::string_view w, std::string_view st) {
    std::lock_guard lk(mu);
    what = w;
    stack = st;
  };
  Server s(o, [](ResponseWriter& w, Request& r) {
    w.Write("partial");
    // What std::thread throws when the process can start no more threads.
    if (r.path == "/thread") throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    throw std::runtime_error("index out of range");
  });
  ASSERT_FALSE(s.Start());
  std::string a = Exchange(s.Port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(a.substr(0, 12), "HTTP/1.1 500");
  EXPECT_EQ(a.find("index out of range"), std::string::npos);
  EXPECT_EQ(veltrane::testing::BodyOf(a), "");
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(what, "index out of range");
    EXPECT_FALSE(stack.empty());
  }
  // No thread to be had: 503, try again; the server goes on serving.
  for (int i = 0; i < 2; ++i) {
    std::string t = Exchange(s.Port(), "GET /thread HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(t.substr(0, 12), "HTTP/1.1 503");
    EXPECT_NE(t.find("Retry-After: 1\r\n"), std::string::npos) << t;
    EXPECT_EQ(veltrane::testing::BodyOf(t), "");
  }
}

TEST(Server, BusyPortIsAnErrorAndCloseEndsOpenConnectionsAtOnce) {
  Server a({}, [](ResponseWriter& w, Request&) { w.Write("a"); });
  ASSERT_FALSE(a.Start());
  Server b({.port = a.Port()}, [](ResponseWriter& w, Request&) {});
  Error err = b.Start();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("address already in use"), std::string::npos) << err.Message();
  EXPECT_TRUE(b.Wait());

  // A client that sent half a request is cut off by Close, long before the
  // 30 s read limit.
  int fd = veltrane::testing::DialLocal(a.Port());
  ASSERT_GE(fd, 0);
  veltrane::testing::SendAll(fd, "GET / HTTP/1.1\r\nHo");
  std::atomic<bool> waited{false};
  std::thread waiter([&] {
    EXPECT_FALSE(a.Wait());
    waited = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto t0 = std::chrono::steady_clock::now();
  a.Close();
  std::string rest = veltrane::testing::ReadToEnd(fd);
  close(fd);
  EXPECT_EQ(rest, "");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  waiter.join();
  EXPECT_TRUE(waited);
  EXPECT_LT(veltrane::testing::DialLocal(a.Port()), 0);  // the listener is gone

  // The port can be served again at once.
  Server c({.port = a.Port()}, [](ResponseWriter& w, Request&) { w.Write("c"); });
  ASSERT_FALSE(c.Start());
  EXPECT_EQ(veltrane::testing::BodyOf(Exchange(c.Port(), "GET / HTTP/1.0\r\n\r\n")), "c");
}

TEST(Server, CloseFromInsideAHandler) {
  std::unique_ptr<Server> s;
  s = std::make_unique<Server>(ServerOptions{}, [&](ResponseWriter& w, Request&) {
    s->Close();
    w.Write("gone");
  });
  ASSERT_FALSE(s->Start());
  Exchange(s->Port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_FALSE(s->Wait());
}

// Handlers that finish after Close answer nowhere; their connections were
// closed by Close, not a second time by the handler's thread.
// A handler can tell that its client left: the check stays false while the
// client waits for the answer and turns true once it closes (or resets) its
// connection, over plain TCP and TLS alike; a request made in-process is
// never gone.
TEST(Server, HandlerSeesItsClientLeave) {
  TempDir dir;
  MakePair(dir, "c.pem", "k.pem");
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    std::mutex mu;
    std::condition_variable cv;
    bool whileWaiting = true, done = false, gone = false;
    ServerOptions opts{.handlerThreads = 2};
    if (tls) opts.tls = TLSFiles{dir / "c.pem", dir / "k.pem"};
    Server s(opts, [&](ResponseWriter& w, Request& r) {
      std::unique_lock lk(mu);
      whileWaiting = r.ClientGone();
      lk.unlock();
      bool seen = false;
      for (int i = 0; i < 1000 && !(seen = r.ClientGone()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      lk.lock();
      gone = seen;
      done = true;
      cv.notify_all();
      w.Write("late");
    });
    ASSERT_FALSE(s.Start());
    const std::string url = std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(s.Port()) + "/";
    // The client gives up after a second, long before the handler ends.
    auto r = Curl({"-sk", "--max-time", "1", url});
    EXPECT_NE(r.exitCode, 0);
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(15), [&] { return done; }));
    EXPECT_FALSE(whileWaiting);
    EXPECT_TRUE(gone);
  }
  EXPECT_FALSE(Request::Make("GET", "/").ClientGone());
}

TEST(Server, HandlersFinishingAfterCloseAnswerNowhere) {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  bool release = false;
  Server s({.handlerThreads = 8}, [&](ResponseWriter& w, Request&) {
    std::unique_lock lk(mu);
    ++running;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
    w.Write("late");
  });
  ASSERT_FALSE(s.Start());
  std::vector<int> fds;
  for (int i = 0; i < 8; ++i) {
    fds.push_back(veltrane::testing::DialLocal(s.Port()));
    ASSERT_GE(fds.back(), 0);
    veltrane::testing::SendAll(fds.back(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return running == 8; }));
  }
  // Close ends the connections at once and then waits for the handlers.
  std::thread closer([&] { s.Close(); });
  for (int fd : fds) {
    EXPECT_EQ(veltrane::testing::ReadToEnd(fd), "");
    close(fd);
  }
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  closer.join();
  EXPECT_FALSE(s.Wait());
}

TEST(Server, TLSOneTwoAndAbove) {
  TempDir dir;
  MakePair(dir, "c.pem", "k.pem");
  Server s({.tls = TLSFiles{dir / "c.pem", dir / "k.pem"}}, [](ResponseWriter& w, Request& r) {
    w.Write(r.tls ? "tls" : "plain");
  });
  ASSERT_FALSE(s.Start());
  std::string url = "https://127.0.0.1:" + std::to_string(s.Port()) + "/";
  for (std::string v : {"--tlsv1.2", "--tlsv1.3"}) {
    auto r = Curl({"-k", v, url});
    EXPECT_EQ(r.exitCode, 0) << v << r.err;
    EXPECT_EQ(r.out, "tls");
  }
  auto old = Curl({"-k", "--tlsv1.1", "--tls-max", "1.1", url});
  EXPECT_NE(old.exitCode, 0);
}

// A client that resumes each connection with the last session it was given
// and reads every answer to its end, as load generators do: through many
// connections on every loop the session resumes (whichever loop takes it),
// the same certificate is served, and a resumed connection gets one new
// ticket, a full one two.
TEST(Server, TLSSessionsResumeAcrossLoopsWithOneTicketEach) {
  TempDir dir;
  MakePair(dir, "c.pem", "k.pem");
  Server s({.tls = TLSFiles{dir / "c.pem", dir / "k.pem"}, .ioThreads = 2},
           [](ResponseWriter& w, Request&) { w.Write("tls"); });
  ASSERT_FALSE(s.Start());

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  ASSERT_NE(ctx, nullptr);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  static thread_local int tickets = 0;
  static thread_local SSL_SESSION* last = nullptr;
  SSL_CTX_sess_set_new_cb(ctx, [](SSL*, SSL_SESSION* sess) {
    ++tickets;
    if (last) SSL_SESSION_free(last);
    last = sess;
    return 1;  // kept
  });
  X509* first = nullptr;
  int reused = 0, fullTickets = -1, badTickets = 0, otherCert = 0, answered = 0;
  constexpr int kConnections = 300;
  for (int i = 0; i < kConnections; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(s.Port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (last) SSL_set_session(ssl, last);
    tickets = 0;
    ASSERT_EQ(SSL_connect(ssl), 1) << i;
    const std::string req = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(SSL_write(ssl, req.data(), int(req.size())), int(req.size()));
    std::string got;
    char buf[4096];
    for (int n; (n = SSL_read(ssl, buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
    answered += got.find("\r\n\r\ntls") != std::string::npos;
    X509* cert = SSL_get1_peer_certificate(ssl);
    if (first == nullptr) first = cert;
    else {
      otherCert += cert == nullptr || X509_cmp(cert, first) != 0;
      X509_free(cert);
    }
    if (i == 0) fullTickets = tickets;
    else if (SSL_session_reused(ssl)) ++reused, badTickets += tickets != 1;
    SSL_shutdown(ssl);  // a session left without it is not resumed
    SSL_free(ssl);
    ::close(fd);
  }
  EXPECT_EQ(answered, kConnections);
  EXPECT_EQ(fullTickets, 2);
  EXPECT_EQ(reused, kConnections - 1);
  EXPECT_EQ(badTickets, 0);
  EXPECT_EQ(otherCert, 0);
  X509_free(first);
  if (last) SSL_SESSION_free(last);
  last = nullptr;
  SSL_CTX_free(ctx);
}

TEST(Server, MismatchedOrMissingPairIsAnErrorBeforeListening) {
  TempDir dir;
  MakePair(dir, "c1.pem", "k1.pem");
  MakePair(dir, "c2.pem", "k2.pem");
  struct Case {
    std::string cert, key, want;
  } cases[] = {
      {"c1.pem", "k2.pem", "mismatch"},
      {"none.pem", "k1.pem", "certificate"},
      {"c1.pem", "none.pem", "key"},
  };
  for (const auto& c : cases) {
    Server s({.tls = TLSFiles{dir / c.cert, dir / c.key}}, [](ResponseWriter&, Request&) {});
    Error err = s.Start();
    ASSERT_TRUE(err) << c.cert;
    EXPECT_NE(err.Message().find(c.want), std::string::npos) << err.Message();
  }
}

TEST(Body, SpillsPastTheMemoryLimitAndRereads) {
  Body b;
  b.SetSpool(8, "");
  ASSERT_FALSE(b.Append("0123", 4));
  EXPECT_FALSE(b.Spilled());
  ASSERT_FALSE(b.Append("456789ab", 8));
  EXPECT_TRUE(b.Spilled());
  EXPECT_EQ(b.Size(), 12u);
  std::string all;
  ASSERT_FALSE(b.ReadAll(all));
  EXPECT_EQ(all, "0123456789ab");
  char buf[5];
  Error err;
  std::string seq;
  for (size_t n; (n = b.Read(buf, sizeof buf, err)) > 0;) seq.append(buf, n);
  EXPECT_EQ(seq, all);
  b.Rewind();
  EXPECT_EQ(b.Read(buf, 3, err), 3u);
  EXPECT_EQ(std::string(buf, 3), "012");
}

// A mark value that counts its live copies.
int liveMarks = 0;
struct CountedMark {
  std::string user;
  CountedMark() { ++liveMarks; }
  CountedMark(CountedMark&& o) noexcept : user(std::move(o.user)) { ++liveMarks; }
  ~CountedMark() { --liveMarks; }
};

// The mark lives inside the request: a moved request carries it on (and it
// is destroyed once), a request assigned over drops its old one, and a mark
// of a second type is refused.
TEST(RequestMark, FollowsMovesAndHoldsOneType) {
  {
    Request a = Request::Make("GET", "/");
    EXPECT_EQ(a.mark.Find<CountedMark>(), nullptr);
    a.mark.Get<CountedMark>().user = std::string(40, 'u');  // beyond the short-string buffer
    Request b = std::move(a);
    EXPECT_EQ(a.mark.Find<CountedMark>(), nullptr);
    ASSERT_NE(b.mark.Find<CountedMark>(), nullptr);
    EXPECT_EQ(b.mark.Find<CountedMark>()->user, std::string(40, 'u'));
    EXPECT_EQ(liveMarks, 1);
    b = Request::Make("GET", "/x");
    EXPECT_EQ(b.mark.Find<CountedMark>(), nullptr);
    EXPECT_EQ(liveMarks, 0);
    b.mark.Get<CountedMark>();
    EXPECT_THROW(b.mark.Get<GateMark>(), std::logic_error);
    EXPECT_EQ(liveMarks, 1);
  }
  EXPECT_EQ(liveMarks, 0);
}

TEST(Header, NamesIgnoreCaseAndAreStoredCanonical) {
  Header h;
  h.Set("etag", "1");
  h.Add("ACCESS-control-allow-ORIGIN", "o");
  h.Set("ETag", "2");
  EXPECT_EQ(h.Get("ETAG"), "2");
  ASSERT_EQ(h.Fields().size(), 2u);
  EXPECT_EQ(h.Fields()[0].first, "Access-Control-Allow-Origin");
  EXPECT_EQ(h.Fields()[1].first, "Etag");
}

TEST(ServeFile, RangesAndConditions) {
  TempDir dir;
  std::string path = dir / "f.bin";
  std::ofstream(path) << "0123456789";
  struct Case {
    std::string range;
    int status;
    uint64_t off, len;
    std::string contentRange;
  } cases[] = {
      {"", 200, 0, 10, ""},
      {"bytes=2-4", 206, 2, 3, "bytes 2-4/10"},
      {"bytes=7-", 206, 7, 3, "bytes 7-9/10"},
      {"bytes=-4", 206, 6, 4, "bytes 6-9/10"},
      {"bytes=5-100", 206, 5, 5, "bytes 5-9/10"},
      {"bytes=0-1,4-5", 200, 0, 10, ""},
      {"bytes=10-", 416, 0, 0, "bytes */10"},
      {"items=1-2", 416, 0, 0, "bytes */10"},
  };
  for (const auto& c : cases) {
    Request r = Request::Make("GET", "/f");
    if (!c.range.empty()) r.header.Set("Range", c.range);
    ResponseWriter w;
    w.Header().Set("Content-Type", "application/x-gzip");
    ServeFile(w, r, path);
    EXPECT_EQ(w.Status(), c.status) << c.range;
    EXPECT_EQ(w.Header().Get("Content-Range"), c.contentRange) << c.range;
    if (c.status != 416) {
      EXPECT_EQ(w.FileOffset(), c.off) << c.range;
      EXPECT_EQ(w.FileLength(), c.len) << c.range;
      EXPECT_EQ(w.Header().Get("Content-Type"), "application/x-gzip");
    }
  }
  Request r = Request::Make("GET", "/f");
  ResponseWriter first;
  ServeFile(first, r, path);
  r.header.Set("If-Modified-Since", std::string(first.Header().Get("Last-Modified")));
  ResponseWriter again;
  ServeFile(again, r, path);
  EXPECT_EQ(again.Status(), 304);
  ResponseWriter missing;
  ServeFile(missing, r, dir / "none");
  EXPECT_EQ(missing.Status(), 404);
}

TEST(Server, SendsFileRegions) {
  TempDir dir;
  std::string path = dir / "big.bin";
  std::string data;
  for (int i = 0; i < 300000; ++i) data.push_back(char('a' + i % 26));
  std::ofstream(path, std::ios::binary) << data;
  Server s({}, [&](ResponseWriter& w, Request& r) { ServeFile(w, r, path); });
  ASSERT_FALSE(s.Start());
  std::string url = "http://127.0.0.1:" + std::to_string(s.Port()) + "/";
  auto whole = Curl({url});
  EXPECT_TRUE(whole.out == data) << whole.out.size();
  auto part = Curl({"-r", "100000-100009", url});
  EXPECT_EQ(part.out, data.substr(100000, 10));
}

// A shared body goes out whole after the head, over plain and TLS
// connections alike, the same text for every answer; HEAD sends its length.
TEST(Server, SendsSharedBodies) {
  TempDir dir;
  MakePair(dir, "c.pem", "k.pem");
  auto data = std::make_shared<std::string>();
  for (int i = 0; i < 1000000; ++i) data->push_back(char('a' + i % 26));
  const std::shared_ptr<const std::string> shared = data;
  auto handler = [&](ResponseWriter& w, Request& r) {
    w.Header().Set("Content-Type", "text/plain");
    if (r.method == "HEAD") w.HeadBody(*shared);
    else w.WriteShared(shared);
  };
  Server plain({}, handler), tls({.tls = TLSFiles{dir / "c.pem", dir / "k.pem"}}, handler);
  ASSERT_FALSE(plain.Start());
  ASSERT_FALSE(tls.Start());
  for (const std::string url : {"http://127.0.0.1:" + std::to_string(plain.Port()) + "/",
                                "https://127.0.0.1:" + std::to_string(tls.Port()) + "/"}) {
    SCOPED_TRACE(url);
    for (int i = 0; i < 2; ++i) {
      auto whole = Curl({"-k", url});
      EXPECT_EQ(whole.exitCode, 0) << whole.err;
      EXPECT_TRUE(whole.out == *shared) << whole.out.size();
    }
    auto head = Curl({"-k", "-sI", url});
    EXPECT_NE(head.out.find("Content-Length: 1000000"), std::string::npos) << head.out;
  }
  EXPECT_EQ(shared.use_count(), 2);  // the answers let go of it
}

}  // namespace
}  // namespace veltrane::http
