#include "global/context.h"
#include "global/servers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "global/defaultfiles.h"
#include "global/deployment.h"
#include "global/files_fixture.h"
#include "global/paths.h"
#include "global/settings.h"
#include "global/tlspair.h"
#include "support/rawhttp.h"
#include "support/service.h"

namespace veltrane::global {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::FreePort;

int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// One plain request; the whole answer up to the server's close.
std::string PlainGet(int port) {
  int fd = Connect(port);
  if (fd < 0) return "";
  const std::string req = "GET /x/ HTTP/1.1\r\nHost: t\r\nConnection: keep-alive\r\n\r\n";
  (void)!write(fd, req.data(), req.size());
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

struct TLSResult {
  bool handshake = false;
  std::string peerCertPEM;
  std::string answer;
};

// A TLS client held to the given protocol versions; it accepts any
// certificate and reports the one it was shown.
TLSResult TLSGet(int port, int minVersion, int maxVersion) {
  TLSResult r;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_security_level(ctx, 0);  // let the client offer old versions
  SSL_CTX_set_min_proto_version(ctx, minVersion);
  SSL_CTX_set_max_proto_version(ctx, maxVersion);
  SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0");
  int fd = Connect(port);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (fd >= 0 && SSL_connect(ssl) == 1) {
    r.handshake = true;
    if (X509* cert = SSL_get1_peer_certificate(ssl)) {
      BIO* b = BIO_new(BIO_s_mem());
      PEM_write_bio_X509(b, cert);
      char* p = nullptr;
      long n = BIO_get_mem_data(b, &p);
      r.peerCertPEM.assign(p, static_cast<size_t>(n));
      BIO_free(b);
      X509_free(cert);
    }
    const std::string req = "GET /x/ HTTP/1.1\r\nHost: t\r\n\r\n";
    SSL_write(ssl, req.data(), static_cast<int>(req.size()));
    char buf[4096];
    for (int n; (n = SSL_read(ssl, buf, sizeof buf)) > 0;) r.answer.append(buf, static_cast<size_t>(n));
  }
  ERR_clear_error();
  SSL_free(ssl);
  if (fd >= 0) close(fd);
  SSL_CTX_free(ctx);
  return r;
}

// Sockets listening on `port`, from the kernel's tables.
int Listeners(int port) {
  char hexPort[8];
  snprintf(hexPort, sizeof hexPort, ":%04X", port);
  int n = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    while (std::getline(in, line)) {
      // local address is field 2, state field 4 ("0A" = LISTEN)
      std::istringstream f(line);
      std::string sl, local, remote, state;
      f >> sl >> local >> remote >> state;
      if (state == "0A" && local.size() > 5 && local.substr(local.size() - 5) == hexPort) ++n;
    }
  }
  return n;
}

// Closed servers give up their count from their own tasks, a moment after
// the restart returns: wait for the count to come down to `n`.
bool CountSettlesAt(int n) {
  for (int i = 0; i < 500; ++i) {
    if (Ctx().servers.wg.Count() == n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return Ctx().servers.wg.Count() == n;
}

class ServersTest : public testing::ServiceFilesTest {
 protected:
  void SetUp() override {
    ServiceFilesTest::SetUp();
    Ctx().servers.wg.Reset();
    Ctx().servers.handler = [](http::ResponseWriter& w, http::Request& r) {
      w.Header().Set("Content-Type", "text/plain");
      w.Write("served " + r.path);
    };
    EnsureDefaultTLSPair();
    httpPort = FreePort();
    httpsPort = FreePort();
    Ctx().servers.httpPort = httpPort;
    Ctx().servers.httpsPort = httpsPort;
    ForgetEarlierPorts();
  }
  void TearDown() override {
    Ctx().servers.httpPort.reset();
    Ctx().servers.httpsPort.reset();
    ForgetEarlierPorts();
    RestartServers();
    EXPECT_TRUE(Ctx().servers.wg.WaitFor(10s));
    Ctx().servers.httpServer.reset();
    Ctx().servers.httpsServer.reset();
    Ctx().servers.handler = nullptr;
    ServiceFilesTest::TearDown();
  }

  // No port a server had before, nor a command line's: as before a start.
  static void ForgetEarlierPorts() {
    Ctx().servers.httpHad.reset();
    Ctx().servers.httpsHad.reset();
    Ctx().servers.httpCommandLine.reset();
    Ctx().servers.httpsCommandLine.reset();
  }
  void WriteUserPair(const std::string& cert, const std::string& key) {
    Write(Ctx().paths.cert, cert);
    Write(Ctx().paths.key, key);
  }

  int httpPort = 0, httpsPort = 0;
};

TEST_F(ServersTest, TwoRestartsLeaveOneListenerEachAndOneRequestPerConnection) {
  int discoveries = 0;
  Ctx().settings.ipDiscovery = [&] { ++discoveries; };
  RestartServers();
  RestartServers();
  Ctx().settings.ipDiscovery = nullptr;
  EXPECT_EQ(discoveries, 2);
  EXPECT_EQ(Listeners(httpPort), 1);
  EXPECT_EQ(Listeners(httpsPort), 1);
  EXPECT_TRUE(CountSettlesAt(2)) << Ctx().servers.wg.Count();
  EXPECT_EQ(Count(Log(), "Restarting HTTP and HTTPS servers."), 2u);
  // The servers of the first restart ended; those of the second listen.
  EXPECT_EQ(Ctx().servers.httpListening, httpPort);
  EXPECT_EQ(Ctx().servers.httpsListening, httpsPort);

  // The answer arrives although the client asked to keep the connection:
  // PlainGet reads to the server's close.
  const std::string answer = PlainGet(httpPort);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  EXPECT_NE(answer.find("served /x/"), std::string::npos);

  // Both ports absent: everything stops and the wait ends.
  Ctx().servers.httpPort.reset();
  Ctx().servers.httpsPort.reset();
  RestartServers();
  EXPECT_TRUE(Ctx().servers.wg.WaitFor(10s));
  EXPECT_EQ(Listeners(httpPort), 0);
  EXPECT_EQ(Listeners(httpsPort), 0);
  EXPECT_NE(Log().find("RestartServers found both HTTPPort and HTTPSPort nil."), std::string::npos);
}

TEST_F(ServersTest, HTTPSRefusesTLS11AndServesTLS12And13OnTheDefaultPair) {
  RestartServers();
  EXPECT_FALSE(TLSGet(httpsPort, TLS1_1_VERSION, TLS1_1_VERSION).handshake);
  for (int v : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    TLSResult r = TLSGet(httpsPort, v, v);
    ASSERT_TRUE(r.handshake) << v;
    EXPECT_EQ(r.peerCertPEM, Read(Ctx().paths.defaultCert));
    EXPECT_NE(r.answer.find("served /x/"), std::string::npos) << r.answer;
  }
  EXPECT_NE(Log().find("default cert and key will be used"), std::string::npos);
}

TEST_F(ServersTest, UserPairChoice) {
  std::string cert, key, otherCert, otherKey;
  ASSERT_FALSE(GenerateTLSPair(cert, key));
  ASSERT_FALSE(GenerateTLSPair(otherCert, otherKey));

  // A sound user pair is served.
  WriteUserPair(cert, key);
  RestartServers();
  EXPECT_EQ(TLSGet(httpsPort, TLS1_2_VERSION, TLS1_3_VERSION).peerCertPEM, cert);
  EXPECT_NE(Log().find("User provided cert and key will be used"), std::string::npos);

  // A certificate without its key: the default pair, nothing deleted.
  fs::remove(Ctx().paths.key);
  RestartServers();
  EXPECT_EQ(TLSGet(httpsPort, TLS1_2_VERSION, TLS1_3_VERSION).peerCertPEM, Read(Ctx().paths.defaultCert));
  EXPECT_TRUE(fs::exists(Ctx().paths.cert));

  // A key of another pair: both user files go, the default pair serves, and
  // the servers keep their counts meanwhile.
  WriteUserPair(cert, otherKey);
  RestartServers();
  EXPECT_FALSE(fs::exists(Ctx().paths.cert));
  EXPECT_FALSE(fs::exists(Ctx().paths.key));
  EXPECT_EQ(TLSGet(httpsPort, TLS1_2_VERSION, TLS1_3_VERSION).peerCertPEM, Read(Ctx().paths.defaultCert));
  EXPECT_EQ(Count(Log(), "User provided cert and key will be deleted."), 1u);
  EXPECT_TRUE(CountSettlesAt(2)) << Ctx().servers.wg.Count();
  EXPECT_EQ(Listeners(httpsPort), 1);
}

// A port another process holds: with nowhere else to go only its server
// stays down; a restart that cannot have a server's new port sends it back
// to the port it had, and a start to the command line's, each logged, the
// port setting following; a user pair is never deleted for it.
TEST_F(ServersTest, ABusyPortSendsItsServerBackAndNeverDeletesTheUserPair) {
  // Another process's listener on both addresses of the HTTP port.
  int blocker = socket(AF_INET6, SOCK_STREAM, 0);
  int off = 0;
  setsockopt(blocker, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(static_cast<uint16_t>(httpPort));
  ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(blocker, 4), 0);

  RestartServers();
  EXPECT_TRUE(TLSGet(httpsPort, TLS1_2_VERSION, TLS1_3_VERSION).handshake);
  EXPECT_TRUE(CountSettlesAt(1)) << Ctx().servers.wg.Count();
  EXPECT_NE(Log().find("Warning with HTTPServer.ListenAndServe: listen tcp :" + std::to_string(httpPort)),
            std::string::npos)
      << Log();
  EXPECT_NE(Log().find("address already in use"), std::string::npos);
  // Only the server that listens is said to.
  EXPECT_EQ(Ctx().servers.httpListening, std::nullopt);
  EXPECT_EQ(Ctx().servers.httpsListening, httpsPort);

  // HTTPS with a user pair moved to the busy port: back to the port it had,
  // on its pair.
  std::string cert, key;
  ASSERT_FALSE(GenerateTLSPair(cert, key));
  WriteUserPair(cert, key);
  Ctx().servers.httpsPort = httpPort;
  ASSERT_FALSE(RestartServers());
  EXPECT_TRUE(fs::exists(Ctx().paths.cert));
  EXPECT_TRUE(fs::exists(Ctx().paths.key));
  EXPECT_EQ(Count(Log(), "User provided cert and key will be deleted."), 0u);
  EXPECT_TRUE(CountSettlesAt(1)) << Ctx().servers.wg.Count();
  EXPECT_EQ(Ctx().servers.httpListening, std::nullopt);
  EXPECT_EQ(Ctx().servers.httpsListening, httpsPort);
  EXPECT_EQ(Ctx().servers.httpsPort, httpsPort);
  EXPECT_EQ(TLSGet(httpsPort, TLS1_2_VERSION, TLS1_3_VERSION).peerCertPEM, cert);
  EXPECT_NE(Log().find("HTTPS port " + std::to_string(httpPort) + " cannot be had (listen tcp :" +
                       std::to_string(httpPort) + ": bind: address already in use); the HTTPS server listens on " +
                       std::to_string(httpsPort) + ", the port it had, instead"),
            std::string::npos)
      << Log();

  // At a start (no port had before): the command line's port.
  ForgetEarlierPorts();
  const int commandLine = FreePort();
  Ctx().servers.httpsCommandLine = commandLine;
  Ctx().servers.httpsPort = httpPort;
  ASSERT_FALSE(RestartServers());
  EXPECT_EQ(Ctx().servers.httpsListening, commandLine);
  EXPECT_EQ(Ctx().servers.httpsPort, commandLine);
  EXPECT_NE(Log().find("; the HTTPS server listens on " + std::to_string(commandLine) + ", the command line's, instead"),
            std::string::npos)
      << Log();

  // Nowhere to go: the error names each port tried.
  ForgetEarlierPorts();
  Ctx().servers.httpsCommandLine = httpPort;
  Ctx().servers.httpsPort = httpPort;
  const Error err = RestartServers();
  EXPECT_EQ(err.Message(), "no server could listen (HTTP port " + std::to_string(httpPort) + ": listen tcp :" +
                               std::to_string(httpPort) + ": bind: address already in use; HTTPS port " +
                               std::to_string(httpPort) + ": listen tcp :" + std::to_string(httpPort) +
                               ": bind: address already in use)");
  EXPECT_TRUE(CountSettlesAt(0)) << Ctx().servers.wg.Count();
  EXPECT_EQ(Ctx().servers.httpsListening, std::nullopt);
  close(blocker);
}

// The bound on one source's connections comes from the deployment settings
// (here the environment): past it a source is refused, another is served.
TEST_F(ServersTest, ConnectionsPerSourceComeFromTheDeploymentSettings) {
  setenv("VELTRANE_CONNECTIONS_PER_SOURCE", "2", 1);
  ASSERT_FALSE(LoadDeploymentSettings(Ctx().paths.persistent));
  unsetenv("VELTRANE_CONNECTIONS_PER_SOURCE");
  RestartServers();
  std::vector<int> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(testing::DialLocal(httpPort));
    ASSERT_GE(held.back(), 0);
    testing::SendAll(held.back(), "GET /x/ HTTP/1.1\r\nX-Slow: ");
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(testing::Status(testing::Exchange(httpPort, "GET /x/ HTTP/1.0\r\n\r\n")), 503);
  EXPECT_EQ(testing::Status(testing::Exchange(httpPort, "GET /x/ HTTP/1.0\r\n\r\n", "127.0.0.2")), 200);
  for (int fd : held) close(fd);
  ASSERT_FALSE(LoadDeploymentSettings(Ctx().paths.persistent));
  EXPECT_EQ(ConnectionsPerSource(), kDefaultConnectionsPerSource);
}

TEST(PanicConcealInfo, Cases) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},
      {"veltrane::global::RestartServers()\n\t/src/app/global/servers.cpp:2100 +0x1d", "servers.cpp:2100 +0x1d"},
      {"a\n\t/x/a.cpp:1\nb\n\t/y/z/b.h:7 +0x2\n/usr/lib/libc.so.6(+0x1)\n", "a.cpp:1\nb.h:7 +0x2"},
      {"no/source/here\nplain.cpp:3", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(PanicConcealInfo(c.in), c.want) << c.in;

  // A line beyond 64 KiB ends the reading.
  std::string big = "\t/a/first.cpp:1\n" + std::string(70000, 'x') + "\n\t/a/later.cpp:2";
  EXPECT_EQ(PanicConcealInfo(big), "first.cpp:1");
}

// The re-executed test program reports its arguments and ends right here,
// before any test runs.
const bool reexecuted = [] {
  const char* mark = getenv("VELTRANE_TEST_REEXEC_MARK");
  if (mark == nullptr) return false;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  // Descriptors the old process left open must be gone.
  const bool leaked = fcntl(100, F_GETFD) != -1;
  std::ofstream(mark) << ss.str() << (leaked ? "LEAKED" : "");
  _exit(0);
}();

TEST(RestartTIRN, ReplacesTheProcessWithTheSameProgramAndArguments) {
  testing::TempDir dir;
  const std::string mark = dir / "mark";
  std::string cmdline;
  {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    cmdline = ss.str();
  }
  pid_t pid = fork();
  if (pid == 0) {
    setenv("VELTRANE_TEST_REEXEC_MARK", mark.c_str(), 1);
    int fd = open("/dev/null", O_RDONLY);  // without close-on-exec
    dup2(fd, 100);
    Error err = RestartTIRN();
    _exit(err ? 3 : 4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::ifstream in(mark, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), cmdline);
}

}  // namespace
}  // namespace veltrane::global
