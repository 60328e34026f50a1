#include "platform/http/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "support/rawhttp.h"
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

TEST(Server, MalformedRequestsAreRefused) {
  Server s({.maxHeaderBytes = 4096}, [](ResponseWriter& w, Request&) { w.Write("x"); });
  ASSERT_FALSE(s.Start());
  EXPECT_EQ(Exchange(s.Port(), "NOT HTTP AT ALL\r\n\r\n").substr(0, 12), "HTTP/1.1 400");
  std::string big = "GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(8000, 'a') + "\r\n\r\n";
  EXPECT_EQ(Exchange(s.Port(), big).substr(0, 12), "HTTP/1.1 431");
}

TEST(Server, FailureInHandlerAnswers500WithoutDetail) {
  std::mutex mu;
  std::string what, stack;
  ServerOptions o;
  o.onPanic = [&](std::string_view w, std::string_view st) {
    std::lock_guard lk(mu);
    what = w;
    stack = st;
  };
  Server s(o, [](ResponseWriter& w, Request&) {
    w.Write("partial");
    throw std::runtime_error("index out of range");
  });
  ASSERT_FALSE(s.Start());
  std::string a = Exchange(s.Port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(a.substr(0, 12), "HTTP/1.1 500");
  EXPECT_EQ(a.find("index out of range"), std::string::npos);
  EXPECT_EQ(veltrane::testing::BodyOf(a), "");
  std::lock_guard lk(mu);
  EXPECT_EQ(what, "index out of range");
  EXPECT_FALSE(stack.empty());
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

}  // namespace
}  // namespace veltrane::http
