// The start-up sequence, run as the real executable in a directory of its own.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/computeid.h"
#include "support/process.h"
#include "support/rawhttp.h"
#include "support/service.h"

namespace veltrane {
namespace {

using namespace std::chrono_literals;
using testing::FreePort;
using testing::Listening;
using testing::WaitListening;
using testing::ServiceInstall;
using testing::ServiceRun;

const std::vector<std::string> kNoDiscovery = {"-varnex=false", "-redfish=false", "-obln=false"};
const std::string kURLBlock = "Veltrane API Resource Access URI(s) connection options:\n";

std::vector<std::string> Args(std::vector<std::string> a) {
  a.insert(a.end(), kNoDiscovery.begin(), kNoDiscovery.end());
  return a;
}

// Runs the installed service with `args` (discovery off) to its end.
testing::RunResult RunToEnd(const ServiceInstall& install, const std::vector<std::string>& args) {
  std::vector<std::string> argv{install.Executable()};
  auto a = Args(args);
  argv.insert(argv.end(), a.begin(), a.end());
  return testing::RunProgram(argv);
}


size_t Count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

TEST(StartupTest, ServesAsComputeNodeAndAsDefaultType) {
  setenv("VELTRANE_ADMIN_PASSWORD", "start-up-test-A1", 1);
  for (std::vector<std::string> device : {std::vector<std::string>{"-device", "compute"}, std::vector<std::string>{}}) {
    SCOPED_TRACE(device.empty() ? "default type" : "compute");
    ServiceInstall install;
    const int http = FreePort(), https = FreePort();
    auto args = Args({"-httpport", std::to_string(http), "-httpsport", std::to_string(https)});
    args.insert(args.end(), device.begin(), device.end());
    ServiceRun run(install, args);
    ASSERT_TRUE(WaitListening(http)) << run.Output();
    ASSERT_TRUE(WaitListening(https)) << run.Output();

    // The accounts are in place and the sign-in route answers.
    const std::string answer = testing::Exchange(
        http, "GET /Signin/?grant_type=password&username=admin&password=start-up-test-A1 HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer << run.Output();
    EXPECT_NE(answer.find("\"access_token\":"), std::string::npos) << answer;

    // The doorbell answers without credentials and names the service.
    const std::string head = testing::Exchange(http, "HEAD /Query/ HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(head.rfind("HTTP/1.1 200 ", 0), 0u) << head;
    EXPECT_NE(head.find("Server: Veltrane API\r\n"), std::string::npos) << head;

    // The home page links the device trees these types serve, and only those.
    const std::string home = testing::Exchange(http, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(home.find("data-trees=\"/Compute/Devices/ /Storage/Devices/\""), std::string::npos) << home;
    EXPECT_EQ(home.find("/Network/Devices/"), std::string::npos) << home;

    // The bare system prefix is refused to everyone, without a body.
    for (std::string auth : {"", "Authorization: Basic YWRtaW46c3RhcnQtdXAtdGVzdC1BMQ==\r\n"}) {
      for (std::string path : {"/System/", "/system/"}) {
        const std::string sys = testing::Exchange(http, "GET " + path + " HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n");
        EXPECT_EQ(sys.rfind("HTTP/1.1 403 ", 0), 0u) << sys;
        EXPECT_EQ(sys.substr(sys.find("\r\n\r\n") + 4), "") << sys;
      }
    }

    // The system routes reach their handlers in either letter case, behind the gate.
    const std::string admin = "Authorization: Basic YWRtaW46c3RhcnQtdXAtdGVzdC1BMQ==\r\n";
    for (std::string path : {"/System/Query/", "/system/query/"}) {
      const std::string bad =
          testing::Exchange(http, "GET " + path + "?Dynamic=maybe HTTP/1.1\r\nHost: x\r\n" + admin + "\r\n");
      EXPECT_EQ(bad.rfind("HTTP/1.1 400 ", 0), 0u) << bad;
      EXPECT_NE(bad.find("Invalid value, Dynamic must be true or false"), std::string::npos) << bad;
      const std::string anonymous = testing::Exchange(http, "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
      EXPECT_EQ(anonymous.rfind("HTTP/1.1 401 ", 0), 0u) << anonymous;
    }
    const std::string put =
        testing::Exchange(http, "PUT /Devices/ HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n" + admin + "\r\n");
    EXPECT_EQ(put.rfind("HTTP/1.1 405 ", 0), 0u) << put;
    EXPECT_NE(put.find("Method not allowed. Allowed methods: GET,HEAD,OPTIONS"), std::string::npos) << put;

    // One URL block, with every line of it in the URL form.
    const std::string out = run.Output();
    EXPECT_EQ(Count(out, kURLBlock), 1u) << out;
    // The default pair was made for the HTTPS server; the access server
    // also writes its empty system documents.
    EXPECT_TRUE(std::filesystem::exists(install / "supportfiles/cert.pem"));
    EXPECT_TRUE(std::filesystem::exists(install / "supportfiles/key.pem"));
    EXPECT_EQ(std::filesystem::exists(install / "supportfiles/groups.json"), device.empty());
  }
  unsetenv("VELTRANE_ADMIN_PASSWORD");
}

TEST(StartupTest, RefusedSettingsEndTheProcess) {
  struct Case {
    std::vector<std::string> args;
    bool supportFiles;
    int exitCode;
    std::string output;
    std::vector<std::pair<std::string, std::string>> files = {};  // written before, unchanged after
    std::vector<std::pair<const char*, const char*>> env = {};
  };
  const std::string badPorts = "Invalid httpport or httpsport; values must be >=1024, or 80 (http), or 443 (https)\n";
  const std::vector<Case> cases = {
      {{"-device", "compute", "-httpport", "8080", "-httpsport", "0"}, true, 4, badPorts},
      {{"-device", "compute", "-httpport", "99", "-httpsport", "8443"}, true, 4, badPorts},
      {{"-device", "compute", "-httpport", "1023", "-httpsport", "8443"}, true, 4, badPorts},
      {{"-device", "compute", "-httpport", "-1", "-httpsport", "8443"}, true, 4, badPorts},
      {{"-device", "compute", "-httpport", "8080", "-httpsport", "8443", "-auth", "Basic"}, true, 3,
       "The following authorization types are supported:basic, digest\n"},
      {{"-device", "zanthe_emi", "-httpport", "8080", "-httpsport", "8443"}, false, 1,
       "Persistent directory does not exist, exiting...\n"},
      // A compute node makes its missing directory: the wrong type is what ends it.
      {{"-device", "compute", "-httpport", "8080", "-httpsport", "8443", "-auth", "Basic"}, false, 3,
       "The following authorization types are supported:basic, digest\n"},
      // Nothing is generated over a deployment file that is no JSON.
      {{"-device", "compute", "-httpport", "8080", "-httpsport", "8443"}, true, 1,
       "deployment.json: json: line 2, column 1: syntax error while parsing object - unexpected end of input; "
       "expected '}'; exiting",
       {{"supportfiles/deployment.json", "{\"JWTKey\": \"x\"\n"}}},
      {{"-device", "compute", "-httpport", "8080", "-httpsport", "8443"}, true, 3,
       "VELTRANE_ADMIN_PASSWORD breaks the password rule \"one upper case letter required\"; exiting\n",
       {}, {{"VELTRANE_ADMIN_PASSWORD", "lower-case-1"}}},
      {{"-device", "compute", "-httpport", "8080", "-httpsport", "8443"}, true, 3,
       "VELTRANE_ADMIN_PASSWORD breaks the password rule \"8 or more characters, but not more than 32\"; exiting\n",
       {}, {{"VELTRANE_ADMIN_PASSWORD", "Sh0rt!"}}},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    ServiceInstall install(c.supportFiles);
    for (const auto& [name, text] : c.files) std::ofstream(install / name) << text;
    for (const auto& [name, value] : c.env) setenv(name, value, 1);
    auto r = RunToEnd(install, c.args);
    for (const auto& [name, value] : c.env) unsetenv(name);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    EXPECT_NE(r.out.find(c.output), std::string::npos) << r.out;
    for (const auto& [name, text] : c.files) EXPECT_EQ(testing::ReadFile(install / name), text) << name;
  }
}

// A free port taken by a listener of the test's own (both address
// families), into `port`: the descriptor to close.
int TakePort(int& port) {
  const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int off = 0;
  setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    ADD_FAILURE() << "no port to take";
  port = ntohs(a.sin6_port);
  return fd;
}

// With both ports taken no server can listen: the start ends with an error
// naming both ports, and a code that is not 0.
TEST(StartupTest, BothPortsTakenEndTheStart) {
  int http = 0, https = 0;
  const int takenHTTP = TakePort(http), takenHTTPS = TakePort(https);
  ServiceInstall install;
  setenv("VELTRANE_ADMIN_PASSWORD", "start-up-test-A1", 1);
  auto r = RunToEnd(install, {"-device", "compute", "-httpport", std::to_string(http), "-httpsport",
                              std::to_string(https)});
  unsetenv("VELTRANE_ADMIN_PASSWORD");
  close(takenHTTP);
  close(takenHTTPS);
  EXPECT_EQ(r.exitCode, 5) << r.out << r.err;
  EXPECT_NE(r.out.find("Error starting the servers: no server could listen (HTTP port " + std::to_string(http) + ": "),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("; HTTPS port " + std::to_string(https) + ": "), std::string::npos) << r.out;
}

// A PUT of the API information with the tag of the document as its scheme
// shows it; the whole answer.
std::string PutInformation(int port, bool tls, const std::string& body) {
  const std::string url =
      std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port) + "/Query/InformationStructure/";
  const std::vector<std::string> common{"-k", "-i", "-u", "admin:start-up-test-A1"};
  std::vector<std::string> get = common;
  get.push_back(url);
  const std::string tag = testing::Header(testing::Curl(get).out, "Etag");
  std::vector<std::string> args = common;
  args.insert(args.end(), {"-X", "PUT", "-H", "If-Match: " + tag, "-H", "Content-Type: application/json", "--data",
                           body, url});
  return testing::Curl(args).out;
}

// The HTTP and HTTPS servers never share a port: equal ports on the command
// line end the start; ports an earlier release stored that way give way to
// the flags' (logged, naming the file; the other stored settings stay); a
// PUT over either scheme that would give both one port is refused, naming
// it, and stores nothing; one that moves a port to a free one still works.
TEST(StartupTest, TwoServersNeverShareOnePort) {
  ServiceInstall install;
  const int http = FreePort(), https = FreePort(), shared = FreePort(), moved = FreePort();
  setenv("VELTRANE_ADMIN_PASSWORD", "start-up-test-A1", 1);
  auto r = RunToEnd(install, {"-device", "compute", "-httpport", std::to_string(shared), "-httpsport",
                              std::to_string(shared)});
  EXPECT_EQ(r.exitCode, 4) << r.out << r.err;
  EXPECT_NE(r.out.find("Invalid httpport and httpsport; both are " + std::to_string(shared) +
                       ", and the HTTP and HTTPS servers need a port each\n"),
            std::string::npos)
      << r.out;

  const std::string file = std::filesystem::canonical(install / "supportfiles").string() + "/informationstructure.json";
  const std::string stored = R"({"HTTPPort":)" + std::to_string(shared) + R"(,"HTTPSPort":)" + std::to_string(shared) +
                             R"(,"LogLevel":"debug"})";
  std::ofstream(file) << stored;
  ServiceRun run(install, Args({"-device", "compute", "-httpport", std::to_string(http), "-httpsport",
                                std::to_string(https)}));
  unsetenv("VELTRANE_ADMIN_PASSWORD");
  ASSERT_TRUE(WaitListening(http)) << run.Output();
  ASSERT_TRUE(WaitListening(https)) << run.Output();
  const std::string out = run.Output();
  const size_t line = out.find("Stored ports in " + file + " give HTTP and HTTPS the same port " +
                               std::to_string(shared) + "; the command line's -httpport " + std::to_string(http) +
                               " and -httpsport " + std::to_string(https) + " are served instead\n");
  ASSERT_NE(line, std::string::npos) << out;
  EXPECT_EQ(out.compare(out.rfind('\n', line) + 1, 7, "ERROR: "), 0) << out;
  EXPECT_NE(out.find("Stored LogLevel debug in " + file), std::string::npos) << out;

  auto put = [&](bool tls, const std::string& body) { return PutInformation(tls ? https : http, tls, body); };
  struct Case {
    bool tls;
    std::string body;
    int clash;  // the port named
  } cases[] = {
      {false, R"({"HTTPPort":)" + std::to_string(https) + "}", https},
      {true, R"({"HTTPPort":)" + std::to_string(https) + "}", https},
      {false, R"({"HTTPSPort":)" + std::to_string(http) + "}", http},
      {true, R"({"HTTPSPort":)" + std::to_string(http) + "}", http},
      {true, R"({"HTTPPort":)" + std::to_string(moved) + R"(,"HTTPSPort":)" + std::to_string(moved) + "}", moved},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE((c.tls ? "HTTPS " : "HTTP ") + c.body);
    const std::string answer = put(c.tls, c.body);
    EXPECT_EQ(testing::Status(answer), 400) << answer;
    EXPECT_NE(answer.find("HTTPPort and HTTPSPort cannot both be " + std::to_string(c.clash) +
                          ": each server needs a port of its own."),
              std::string::npos)
        << answer;
    EXPECT_EQ(testing::ReadFile(file), stored);
  }

  // A port moved to a free one: redirected there, served there once the
  // servers restart, HTTP beside it, and the file holds both ports in force.
  const std::string answer = put(true, R"({"HTTPSPort":)" + std::to_string(moved) + "}");
  EXPECT_EQ(testing::Status(answer), 301) << answer;
  EXPECT_EQ(testing::Header(answer, "Location"),
            "https://127.0.0.1:" + std::to_string(moved) + "/Query/InformationStructure/");
  ASSERT_TRUE(WaitListening(moved, 40)) << run.Output();
  EXPECT_TRUE(Listening(http));
  const nlohmann::json now = nlohmann::json::parse(testing::ReadFile(file), nullptr, false);
  EXPECT_EQ(now.value("HTTPPort", 0), http) << now;
  EXPECT_EQ(now.value("HTTPSPort", 0), moved) << now;
  EXPECT_EQ(now.value("LogLevel", ""), "debug") << now;
}

// A port another process holds never strands a server: a PUT that moves a
// server there, over either scheme, is refused naming the port and changes
// nothing (a move to a free port, or to the port a server has, still
// works); a start whose stored port is held serves the command line's
// port, said at error level; a start where no port can be had ends with
// exit code 5.
TEST(StartupTest, AHeldPortNeverStrandsAServer) {
  int busy = 0;
  const int holder = TakePort(busy);
  ServiceInstall install;
  const std::string file = std::filesystem::canonical(install / "supportfiles").string() + "/informationstructure.json";
  setenv("VELTRANE_ADMIN_PASSWORD", "start-up-test-A1", 1);
  {
    const int http = FreePort(), https = FreePort(), moved = FreePort();
    ServiceRun run(install, Args({"-device", "compute", "-httpport", std::to_string(http), "-httpsport",
                                  std::to_string(https)}));
    ASSERT_TRUE(WaitListening(http)) << run.Output();
    ASSERT_TRUE(WaitListening(https)) << run.Output();
    const struct {
      bool tls;
      const char* member;
    } refused[] = {{false, "HTTPSPort"}, {true, "HTTPSPort"}, {false, "HTTPPort"}, {true, "HTTPPort"}};
    for (const auto& c : refused) {
      SCOPED_TRACE(std::string(c.tls ? "HTTPS " : "HTTP ") + c.member);
      const std::string answer = PutInformation(c.tls ? https : http, c.tls,
                                                "{\"" + std::string(c.member) + "\":" + std::to_string(busy) + "}");
      EXPECT_EQ(testing::Status(answer), 400) << answer;
      EXPECT_NE(answer.find(std::string(c.member) + " " + std::to_string(busy) + " cannot be used: listen tcp :" +
                            std::to_string(busy) + ": bind: address already in use. Nothing was changed."),
                std::string::npos)
          << answer;
      EXPECT_FALSE(std::filesystem::exists(file));
    }
    EXPECT_TRUE(Listening(http));
    EXPECT_TRUE(Listening(https));

    // The owner's way: HTTP to a free port, HTTPS kept on the port it has.
    const std::string answer = PutInformation(
        http, false, R"({"HTTPPort":)" + std::to_string(moved) + R"(,"HTTPSPort":)" + std::to_string(https) + "}");
    EXPECT_EQ(testing::Status(answer), 301) << answer;
    EXPECT_EQ(testing::Header(answer, "Location"),
              "http://127.0.0.1:" + std::to_string(moved) + "/Query/InformationStructure/");
    ASSERT_TRUE(WaitListening(moved, 40)) << run.Output();
    EXPECT_TRUE(WaitListening(https)) << run.Output();
    const nlohmann::json now = nlohmann::json::parse(testing::ReadFile(file), nullptr, false);
    EXPECT_EQ(now.value("HTTPPort", 0), moved) << now;
    EXPECT_EQ(now.value("HTTPSPort", 0), https) << now;

    // The servers' own ports are no other process's: they may swap them.
    const std::string swapped =
        PutInformation(moved, false, R"({"HTTPPort":)" + std::to_string(https) + R"(,"HTTPSPort":)" +
                                         std::to_string(moved) + "}");
    EXPECT_EQ(testing::Status(swapped), 301) << swapped;
    bool plain = false;  // HTTP answers on the port HTTPS had
    for (int i = 0; i < 400 && !plain; ++i) {
      plain = testing::Exchange(https, "GET /Query/ HTTP/1.1\r\nHost: x\r\n\r\n").rfind("HTTP/1.1 200", 0) == 0;
      if (!plain) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(plain) << run.Output();
    EXPECT_TRUE(WaitListening(moved)) << run.Output();
  }

  // A stored port another process took meanwhile: the command line's.
  std::ofstream(file, std::ios::trunc) << R"({"HTTPSPort":)" + std::to_string(busy) + "}";
  {
    const int http = FreePort(), https = FreePort();
    ServiceRun run(install, Args({"-device", "compute", "-httpport", std::to_string(http), "-httpsport",
                                  std::to_string(https)}));
    ASSERT_TRUE(WaitListening(https)) << run.Output();
    EXPECT_TRUE(WaitListening(http)) << run.Output();
    // Said once the server listens.
    const std::string said = "HTTPS port " + std::to_string(busy) + " cannot be had (listen tcp :" +
                             std::to_string(busy) + ": bind: address already in use); the HTTPS server listens on " +
                             std::to_string(https) + ", the command line's, instead\n";
    ASSERT_TRUE(run.WaitFor(said)) << run.Output();
    const std::string out = run.Output();
    const size_t line = out.find(said);
    EXPECT_EQ(out.compare(out.rfind('\n', line) + 1, 7, "ERROR: "), 0) << out;
  }

  // No port at all: the stored one and both of the command line held.
  int http = 0, https = 0;
  const int heldHTTP = TakePort(http), heldHTTPS = TakePort(https);
  auto r = RunToEnd(install, {"-device", "compute", "-httpport", std::to_string(http), "-httpsport",
                              std::to_string(https)});
  unsetenv("VELTRANE_ADMIN_PASSWORD");
  close(heldHTTP);
  close(heldHTTPS);
  close(holder);
  EXPECT_EQ(r.exitCode, 5) << r.out << r.err;
  EXPECT_NE(r.out.find("Error starting the servers: no server could listen (HTTP port " + std::to_string(http) +
                       ": listen tcp :" + std::to_string(http) + ": bind: address already in use; HTTPS port " +
                       std::to_string(busy) + ": listen tcp :" + std::to_string(busy) +
                       ": bind: address already in use; HTTPS port " + std::to_string(https) + ": "),
            std::string::npos)
      << r.out;
}

// The TCP ports process `pid` listens on, from its sockets' inodes.
std::vector<int> ListeningPorts(pid_t pid) {
  std::set<std::string> inodes;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (!ec && target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::vector<int> ports;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream lines(testing::ReadFile(table));
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      f >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (state == "0A" && inodes.count(inode))
        ports.push_back(std::stoi(local.substr(local.rfind(':') + 1), nullptr, 16));
    }
  }
  std::sort(ports.begin(), ports.end());
  return ports;
}

// Port 0, given by the flag or stored, turns the HTTP server off: nothing
// listens for it, the URLs and the API information show no HTTP port, and a
// PUT stores none. With HTTP off and the HTTPS port held, or both off, the
// start ends with exit code 5.
TEST(StartupTest, PortZeroTurnsItsServerOff) {
  ServiceInstall install;
  setenv("VELTRANE_ADMIN_PASSWORD", "start-up-test-A1", 1);
  const std::string file = std::filesystem::canonical(install / "supportfiles").string() + "/informationstructure.json";
  struct Case {
    const char* how;
    std::string stored;  // empty: no file
    bool flagZero;
  } cases[] = {{"flag", "", true}, {"stored", R"({"HTTPPort":0,"LogLevel":"info"})", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    std::filesystem::remove(file);
    if (!c.stored.empty()) std::ofstream(file) << c.stored;
    const int http = c.flagZero ? 0 : FreePort(), https = FreePort();
    ServiceRun run(install, Args({"-device", "compute", "-httpport", std::to_string(http), "-httpsport",
                                  std::to_string(https)}));
    ASSERT_TRUE(WaitListening(https)) << run.Output();
    ASSERT_TRUE(run.WaitFor("connection options:")) << run.Output();
    EXPECT_EQ(ListeningPorts(run.Pid()), std::vector<int>{https}) << run.Output();
    EXPECT_EQ(run.Output().find("    http://"), std::string::npos) << run.Output();
    const std::string info = testing::Curl({"-k", "-u", "admin:start-up-test-A1",
                                            "https://127.0.0.1:" + std::to_string(https) + "/Query/InformationStructure/"})
                                 .out;
    const nlohmann::json doc = nlohmann::json::parse(info, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << info;
    EXPECT_FALSE(doc.contains("HTTPPort")) << info;
    EXPECT_EQ(doc.value("HTTPSPort", 0), https) << info;
    const std::string put = PutInformation(https, true, R"({"LogLevel":"debug"})");
    ASSERT_EQ(testing::Status(put), 200) << put;
    const nlohmann::json stored = nlohmann::json::parse(testing::ReadFile(file), nullptr, false);
    EXPECT_FALSE(stored.contains("HTTPPort")) << stored;
    EXPECT_EQ(stored.value("HTTPSPort", 0), https) << stored;
  }

  // No server left to listen.
  int held = 0;
  const int holder = TakePort(held);
  struct Ends {
    const char* how;
    std::string stored;
    int https;
    std::string said;
  } ends[] = {
      {"HTTPS held", "", held,
       "Error starting the servers: no server could listen (HTTPS port " + std::to_string(held) + ": listen tcp :" +
           std::to_string(held) + ": bind: address already in use)"},
      {"HTTPS stored off", R"({"HTTPSPort":0})", FreePort(),
       "Error starting the servers: no server could listen (the HTTP and HTTPS servers are both off)"},
  };
  for (const Ends& e : ends) {
    SCOPED_TRACE(e.how);
    std::filesystem::remove(file);
    if (!e.stored.empty()) std::ofstream(file) << e.stored;
    auto r = RunToEnd(install, {"-device", "compute", "-httpport", "0", "-httpsport", std::to_string(e.https)});
    EXPECT_EQ(r.exitCode, 5) << r.out << r.err;
    const size_t line = r.out.find(e.said);
    ASSERT_NE(line, std::string::npos) << r.out;
    EXPECT_EQ(r.out.compare(r.out.rfind('\n', line) + 1, 7, "ERROR: "), 0) << r.out;
  }
  close(holder);
  unsetenv("VELTRANE_ADMIN_PASSWORD");
}

bool SignsIn(int port, const std::string& password) {
  const std::string answer = testing::Exchange(
      port, "GET /Signin/?grant_type=password&username=admin&password=" + password + " HTTP/1.1\r\nHost: x\r\n\r\n");
  return answer.rfind("HTTP/1.1 200 ", 0) == 0;
}

std::string StoredAdminPassword(const std::filesystem::path& file) {
  const nlohmann::json doc = nlohmann::json::parse(testing::ReadFile(file), nullptr, false);
  return doc.is_object() ? doc.value("AdminPassword", "") : "";
}

// The administrator's password from the environment counts at the first
// start only, and stays out of deployment.json; a later start without it
// generates none there: the stored account keeps its password.
TEST(StartupTest, AdminPasswordFromTheEnvironmentCountsOnce) {
  ServiceInstall install;
  const std::string first = "First-start-1", later = "Later-start-2";
  for (const std::string& pw : {first, later, std::string()}) {
    SCOPED_TRACE(pw.empty() ? "no variable" : pw);
    const int http = FreePort();
    if (!pw.empty()) setenv("VELTRANE_ADMIN_PASSWORD", pw.c_str(), 1);
    ServiceRun run(install, Args({"-device", "compute", "-httpport", std::to_string(http), "-httpsport",
                                  std::to_string(FreePort())}));
    unsetenv("VELTRANE_ADMIN_PASSWORD");
    ASSERT_TRUE(WaitListening(http)) << run.Output();
    EXPECT_TRUE(SignsIn(http, first)) << run.Output();
    EXPECT_EQ(run.Output().find("VELTRANE_ADMIN_PASSWORD was not used") != std::string::npos, pw == later)
        << run.Output();
    EXPECT_EQ(StoredAdminPassword(install / "supportfiles/deployment.json"), "");
    EXPECT_EQ(run.Output().find("admin keeps its stored password (" +
                                std::filesystem::canonical(install / "supportfiles").string() +
                                "/deployment.json holds no AdminPassword)") != std::string::npos,
              pw.empty())
        << run.Output();
  }
}

// Without the variable the first start generates the password, stores it
// in deployment.json and makes the account with it; later starts keep both,
// and another install takes it as its VELTRANE_ADMIN_PASSWORD.
// A compute node started where supportfiles/ is missing makes it, owner-only.
TEST(StartupTest, GeneratedAdminPasswordSignsIn) {
  for (bool supportFiles : {true, false}) {
    SCOPED_TRACE(supportFiles ? "supportfiles shipped" : "no supportfiles");
    ServiceInstall install(supportFiles);
    std::string stored;
    for (int start = 0; start < 2; ++start) {
      const int http = FreePort();
      ServiceRun run(install, Args({"-device", "compute", "-httpport", std::to_string(http), "-httpsport",
                                    std::to_string(FreePort())}));
      ASSERT_TRUE(WaitListening(http)) << run.Output();
      const std::string now = StoredAdminPassword(install / "supportfiles/deployment.json");
      ASSERT_EQ(now.size(), 20u) << run.Output();
      if (start == 0) stored = now;
      EXPECT_EQ(now, stored);
      EXPECT_TRUE(SignsIn(http, now)) << run.Output();
      EXPECT_EQ(run.Output().find(now), std::string::npos);
    }
    if (!supportFiles) {
      EXPECT_EQ(std::filesystem::status(install / "supportfiles").permissions() & std::filesystem::perms::all,
                std::filesystem::perms::owner_all);
    }
    if (!supportFiles) continue;
    // A generated password keeps the rules VELTRANE_ADMIN_PASSWORD is held to.
    ServiceInstall other;
    const int http = FreePort();
    setenv("VELTRANE_ADMIN_PASSWORD", stored.c_str(), 1);
    ServiceRun run(other, Args({"-device", "compute", "-httpport", std::to_string(http), "-httpsport",
                                std::to_string(FreePort())}));
    unsetenv("VELTRANE_ADMIN_PASSWORD");
    ASSERT_TRUE(WaitListening(http)) << run.Output();
    EXPECT_TRUE(SignsIn(http, stored)) << run.Output();
    EXPECT_EQ(StoredAdminPassword(other / "supportfiles/deployment.json"), "");
  }
}

// The home page shows the ports that listen: with the HTTP port taken by
// another program the service runs HTTPS only, and the page says so.
TEST(StartupTest, HomePageShowsOnlyListeningPorts) {
  int taken = 0;
  const int blocker = TakePort(taken), https = FreePort();
  ServiceInstall install;
  setenv("VELTRANE_ADMIN_PASSWORD", "start-up-test-A1", 1);
  ServiceRun run(install, Args({"-device", "compute", "-httpport", std::to_string(taken), "-httpsport",
                                std::to_string(https)}));
  unsetenv("VELTRANE_ADMIN_PASSWORD");
  ASSERT_TRUE(WaitListening(https)) << run.Output();
  // The HTTPS server may answer a moment before its start is recorded.
  const std::string shown = "data-http=\"\" data-https=\"" + std::to_string(https) + "\"";
  testing::RunResult home;
  for (int i = 0; i < 100 && home.out.find(shown) == std::string::npos; ++i) {
    if (i > 0) std::this_thread::sleep_for(50ms);
    home = testing::RunProgram({"/usr/bin/curl", "-sk", "https://127.0.0.1:" + std::to_string(https) + "/"});
  }
  close(blocker);
  EXPECT_NE(home.out.find(shown), std::string::npos) << home.out << run.Output();
  // The server left off is an error, not only a warning.
  const std::string out = run.Output();
  const size_t line = out.find("The HTTP server is not run: no port it tried could be had (HTTP port " +
                               std::to_string(taken) + ": listen tcp :" + std::to_string(taken));
  ASSERT_NE(line, std::string::npos) << out;
  EXPECT_EQ(out.compare(out.rfind('\n', line) + 1, 7, "ERROR: "), 0) << out;
  EXPECT_EQ(home.out.find(std::to_string(taken)), std::string::npos) << home.out;
}

// Stored discovery periods are held to the bounds a PUT keeps them in,
// each value beyond them logged with the value used.
TEST(StartupTest, StoredDiscoveryPeriodsAreBounded) {
  ServiceInstall install;
  const int http = FreePort();
  const std::string file = std::filesystem::canonical(install / "supportfiles").string() + "/informationstructure.json";
  std::ofstream(file) << R"({"HTTPPort": )" << http
                      << R"(, "Discovery": {"DiscoveryInvFrequency": 200000000, "DiscoveryFullInvMultiple": 9000000000000000000,
                            "PolicyESReadInvFrequency": 0, "PolicyESReadFullInvFrequency": 30}})";
  setenv("VELTRANE_ADMIN_PASSWORD", "stored-settings-A1", 1);
  ServiceRun run(install, Args({"-httpsport", std::to_string(FreePort())}));
  unsetenv("VELTRANE_ADMIN_PASSWORD");
  ASSERT_TRUE(WaitListening(http)) << run.Output();
  struct Case {
    const char* member;
    std::string line;  // "": in bounds, no line
  } cases[] = {
      {"DiscoveryInvFrequency",
       "Stored DiscoveryInvFrequency 200000000 in " + file + " is outside 2 to 10 minutes; 10 is used"},
      {"DiscoveryFullInvMultiple",
       "Stored DiscoveryFullInvMultiple 9000000000000000000 in " + file +
           " with a discovery interval of 10 minutes is outside 10 to 1440 minutes between full inventories; 144 is "
           "used"},
      {"PolicyESReadInvFrequency", "Stored PolicyESReadInvFrequency 0 in " + file + " is below 1 minute; 1 is used"},
      {"PolicyESReadFullInvFrequency", ""},
  };
  const std::string out = run.Output();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member);
    const size_t at = out.find("Stored " + std::string(c.member) + " ");
    if (c.line.empty()) {
      EXPECT_EQ(at, std::string::npos) << out;
    } else {
      const size_t line = out.find(c.line + "\n");
      ASSERT_NE(line, std::string::npos) << out;
      EXPECT_EQ(out.compare(out.rfind('\n', line) + 1, 7, "ERROR: "), 0) << out;
    }
  }
}

// Settings a PUT of the API information stored win over the command line
// at every start; the log names each flag replaced and the file.
TEST(StartupTest, StoredSettingsOverrideTheirFlags) {
  ServiceInstall install;
  const int cliHTTP = FreePort(), cliHTTPS = FreePort(), http = FreePort(), https = FreePort();
  const std::string file = std::filesystem::canonical(install / "supportfiles").string() + "/informationstructure.json";
  std::ofstream(file) << R"({"HTTPPort": )" << http << R"(, "HTTPSPort": )" << https
                      << R"(, "AuthenticationType": {"ID": 1}, "ClientFilter": "^127\\.", "LogLevel": "debug",
                            "MaximumThreads": 7, "TimeoutMultiplier": 2.5})";
  setenv("VELTRANE_ADMIN_PASSWORD", "stored-settings-A1", 1);
  ServiceRun run(install, Args({"-device", "compute", "-httpport", std::to_string(cliHTTP), "-httpsport",
                                std::to_string(cliHTTPS), "-auth", "basic", "-maxthreads", "7"}));
  unsetenv("VELTRANE_ADMIN_PASSWORD");
  ASSERT_TRUE(WaitListening(http)) << run.Output();
  ASSERT_TRUE(WaitListening(https)) << run.Output();
  EXPECT_FALSE(Listening(cliHTTP));
  EXPECT_FALSE(Listening(cliHTTPS));
  // The stored Digest type is in force: the document is read with Digest.
  const auto got = testing::RunProgram({"/usr/bin/curl", "-s", "--digest", "-u", "admin:stored-settings-A1",
                                        "http://127.0.0.1:" + std::to_string(http) + "/Query/InformationStructure/"});
  const nlohmann::json doc = nlohmann::json::parse(got.out, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << got.out << run.Output();

  const std::string out = run.Output();
  struct Case {
    const char* member;
    nlohmann::json inForce;
    std::string line;  // after "Stored "; "": the flag gave the same (a debug line)
  } cases[] = {
      {"HTTPPort", http, "HTTPPort " + std::to_string(http) + " in " + file + " overrides the command line's -httpport " +
                             std::to_string(cliHTTP)},
      {"HTTPSPort", https, "HTTPSPort " + std::to_string(https) + " in " + file +
                               " overrides the command line's -httpsport " + std::to_string(cliHTTPS)},
      {"AuthenticationType", {{"ID", 1}, {"Name", "Digest"}},
       "AuthenticationType digest in " + file + " overrides the command line's -auth basic"},
      {"ClientFilter", "^127\\.", "ClientFilter \"^127\\\\.\" in " + file + " overrides the command line's -clientfilter \"\""},
      {"LogLevel", "debug", "LogLevel debug in " + file + " overrides the command line's -loglevel info"},
      {"MaximumThreads", 7, ""},
      {"TimeoutMultiplier", 2.5, "TimeoutMultiplier 2.5 in " + file + " replaces the default 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member);
    EXPECT_EQ(doc.value(c.member, nlohmann::json()), c.inForce);
    // One line per member; only a value the flag did not give is news.
    const std::string stored = "Stored " + std::string(c.member) + " ";
    ASSERT_EQ(Count(out, stored), 1u) << out;
    const size_t at = out.find(stored), begin = out.rfind('\n', at) + 1;
    const std::string line = out.substr(begin, out.find('\n', at) - begin);
    EXPECT_EQ(line.rfind(c.line.empty() ? "DEBUG: " : "INFO: ", 0), 0u) << line;
    if (!c.line.empty()) {
      EXPECT_EQ(line.substr(at - begin), "Stored " + c.line);
    }
  }
  // The stored level applies at once: debug lines follow.
  EXPECT_NE(out.find("DEBUG: ", out.find("Stored LogLevel")), std::string::npos) << out;
}

// A request limit that is not used as given is said: 0 counts as 1, a value
// past the largest is cut, a stored MaximumThreads over 1,000 is ignored.
TEST(StartupTest, RequestLimitNotUsedAsGivenIsSaid) {
  struct Case {
    std::string flag;
    std::string stored;  // informationstructure.json; "" = none
    std::string line, notLine;
  } cases[] = {
      {"0", "", "maxthreads 0 counts as 1: one request at a time, and no place kept for administrators", "is cut to"},
      {"4294967296", "", "maxthreads 4294967296 is cut to 4294967295", "counts as 1"},
      {"3", R"({"MaximumThreads": 5000})", "Stored MaximumThreads 5000 in ", "is cut to"},
      {"7", R"({"MaximumThreads": 0})", "maxthreads 0 counts as 1", "is cut to"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flag + " " + c.stored);
    ServiceInstall install;
    if (!c.stored.empty()) std::ofstream(install / "supportfiles/informationstructure.json") << c.stored;
    const int http = FreePort();
    ServiceRun run(install, Args({"-device", "compute", "-httpport", std::to_string(http), "-httpsport",
                                  std::to_string(FreePort()), "-maxthreads", c.flag}));
    ASSERT_TRUE(WaitListening(http)) << run.Output();
    const std::string out = run.Output();
    EXPECT_NE(out.find(c.line), std::string::npos) << out;
    EXPECT_EQ(out.find(c.notLine), std::string::npos) << out;
  }
}

TEST(StartupTest, InvalidStoredSettingsOverrideNothing) {
  ServiceInstall install;
  const int http = FreePort(), https = FreePort();
  std::ofstream(install / "supportfiles/informationstructure.json") << R"({"HTTPPort": "Leaky-Secr3t-99)";
  ServiceRun run(install, Args({"-device", "compute", "-httpport", std::to_string(http), "-httpsport",
                                std::to_string(https)}));
  ASSERT_TRUE(WaitListening(http)) << run.Output();
  // Named and told by line and column, never quoted.
  const std::string file = std::filesystem::canonical(install / "supportfiles").string() + "/informationstructure.json";
  EXPECT_NE(run.Output().find("Error calling Unmarshal (invalid JSON) on body for InformationStructure:" + file +
                              ": json: line 1, column 30: syntax error while parsing value - invalid string: missing "
                              "closing quote\n"),
            std::string::npos)
      << run.Output();
  EXPECT_EQ(run.Output().find("Secr3t"), std::string::npos) << run.Output();
}

// The management blade keeps its files in /opt/tmq/pelmar: inside a mount
// namespace of the test's own, on a tmpfs.
TEST(StartupTest, ManagementBladePersistentDirectory) {
  if (geteuid() != 0 || testing::RunProgram({"/usr/bin/unshare", "-m", "true"}).exitCode != 0)
    GTEST_SKIP() << "needs a mount namespace";
  const int http = FreePort(), https = FreePort();
  auto args = Args({"-device", "saranth_bmc_blade", "-loglevel", "debug", "-httpport", std::to_string(http),
                    "-httpsport", std::to_string(https)});
  {
    // Parent missing.
    ServiceInstall install;
    ServiceRun run(install, args, {"unshare", "-m", "sh", "-c", "mount -t tmpfs none /opt && exec \"$0\" \"$@\""});
    EXPECT_EQ(run.Wait(), 1) << run.Output();
    EXPECT_NE(run.Output().find("Persistent file path does not exist; exiting."), std::string::npos);
  }
  {
    // Parent there: the directory is made and the persisted files move into it.
    ServiceInstall install;
    ServiceRun run(install, args,
                   {"unshare", "-m", "sh", "-c", "mount -t tmpfs none /opt && mkdir /opt/tmq && exec \"$0\" \"$@\""});
    EXPECT_TRUE(run.WaitFor("CircularAuditLog.txt created/opened at /opt/tmq/pelmar/CircularAuditLog.txt"))
        << run.Output();
    EXPECT_TRUE(run.WaitFor("Running FW verifications.")) << run.Output();
  }
}

// The peak resident memory of a running process, in bytes (0 when unknown).
size_t PeakMemory(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

// A first start of a compute node in `install` with admin's password
// `password`, until it listens; then it stops, its files written.
void FirstStart(const ServiceInstall& install, const std::string& password) {
  const int http = FreePort();
  setenv("VELTRANE_ADMIN_PASSWORD", password.c_str(), 1);
  ServiceRun run(install, Args({"-device", "compute", "-httpport", std::to_string(http), "-httpsport",
                                std::to_string(FreePort())}));
  unsetenv("VELTRANE_ADMIN_PASSWORD");
  ASSERT_TRUE(WaitListening(http)) << run.Output();
}

// Every file the service reads at start is taken only as a regular file of
// the size its content can need: a FIFO, a link to /dev/zero or a file of
// 200 MiB in its place is named in the log with the reason, and the start goes
// on with what it has (the settings of the command line, the accounts made
// again from the password files, admin still signing in), except for
// deployment.json, whose secrets it cannot do without: that start ends with
// exit 1 naming it. Either way it listens or ends at once, and stays small.
TEST(StartupTest, HostileFilesInPlaceOfStoredOnesAreRefusedByName) {
  namespace fs = std::filesystem;
  ServiceInstall install;
  const fs::path dir = install / "supportfiles";
  const std::string password = "start-up-test-A1";  // admin:start-up-test-A1 below
  std::map<std::string, std::string> good;
  ASSERT_NO_FATAL_FAILURE(FirstStart(install, password));
  std::ofstream(dir / "informationstructure.json") << R"({"LogLevel":"info"})";
  std::ofstream(dir / "applicationsettings.json") << "{}";
  for (const char* name : {"deployment.json", "informationstructure.json", "applicationsettings.json", "accounts.json",
                           "htpasswd", "htdigest", "htjwt"})
    good[name] = testing::ReadFile(dir / name);

  const struct {
    const char* what;
    std::string reason;
    std::function<void(const fs::path&)> make;
  } kinds[] = {
      {"a FIFO", " is not a regular file", [](const fs::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
      {"a link to /dev/zero", " is a symbolic link", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
      {"a file of 200 MiB", " is larger than ",
       [](const fs::path& p) {
         std::ofstream(p).put('{');
         fs::resize_file(p, 200u << 20);  // sparse: no disk is written
       }},
  };
  const struct {
    std::string name;
    std::string line;  // the log line that names it, up to the file's name
    bool ends = false;
  } files[] = {
      {"deployment.json", "Error loading deployment settings: reading ", true},
      {"informationstructure.json", "The stored API settings "},
      {"applicationsettings.json", "The application settings "},
      {"accounts.json", "The accounts document "},
      {"htpasswd", "Password file not loaded, err:"},
      {"htdigest", "Password file not loaded, err:"},
      {"htjwt", "Password file not loaded, err:"},
  };
  for (const auto& f : files) {
    for (const auto& k : kinds) {
      SCOPED_TRACE(f.name + " as " + k.what);
      for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with("accounts.json.damaged-")) fs::remove(e.path());
      for (const auto& [name, text] : good) {
        fs::remove(dir / name);
        std::ofstream(dir / name) << text;
        fs::permissions(dir / name, fs::perms::owner_read | fs::perms::owner_write);
      }
      fs::remove(dir / f.name);
      k.make(dir / f.name);
      const int http = FreePort();
      ServiceRun run(install, Args({"-device", "compute", "-httpport", std::to_string(http), "-httpsport",
                                    std::to_string(FreePort())}));
      if (f.ends) {
        EXPECT_EQ(run.Wait(), 1) << run.Output();
      } else {
        ASSERT_TRUE(WaitListening(http)) << run.Output();
        EXPECT_LT(PeakMemory(run.Pid()), size_t{128} << 20);
        // The owner's way in: admin signs in (by a token where the Basic file is refused).
        if (f.name == "htpasswd") {
          EXPECT_TRUE(SignsIn(http, password)) << run.Output();
        } else {
          const std::string answer = testing::Exchange(
              http, "GET " + testing::DeviceAccountsPath() +
                        " HTTP/1.1\r\nHost: x\r\nAuthorization: Basic YWRtaW46c3RhcnQtdXAtdGVzdC1BMQ==\r\n\r\n");
          EXPECT_EQ(testing::Status(answer), 200) << answer << run.Output();
        }
      }
      const std::string out = run.Output();
      const size_t at = out.find(f.line);
      ASSERT_NE(at, std::string::npos) << out;
      const std::string line = out.substr(at, out.find('\n', at) - at);
      EXPECT_NE(line.find(f.name + k.reason), std::string::npos) << line;
    }
  }
}

// Valid JSON near a file's bound costs by its values, not its length ("{},"
// is three bytes and a hundred parsed): every such start listens within its
// usual time and under 128 MB. deployment.json of one long array of objects
// is read at once; accounts.json and a job's file holding more values than a
// parse of them should cost are refused by name (the accounts made again from
// the password files, admin signing in), while accounts.json with many values
// below that count is taken as it is.
TEST(StartupTest, ValidFilesNearTheirBoundsStartSmall) {
  namespace fs = std::filesystem;
  ServiceInstall install;
  const fs::path dir = install / "supportfiles";
  const std::string password = "start-up-test-A1";  // admin:start-up-test-A1 below
  ASSERT_NO_FATAL_FAILURE(FirstStart(install, password));
  std::map<std::string, std::string> good;
  for (const char* name : {"deployment.json", "accounts.json"}) good[name] = testing::ReadFile(dir / name);
  // `object` (a JSON object's text, "" for none) with a member "Pad": an
  // array of `unit` repeated to `count`, or to just under `bound` bytes.
  auto padded = [](std::string object, const std::string& unit, size_t bound, size_t count = 0) {
    if (object.empty()) object = "{}";
    object.pop_back();
    std::string out = object + (object.size() > 1 ? "," : "") + "\"Pad\":[";
    if (!count) count = (bound - out.size() - 2) / (unit.size() + 1);
    out.reserve(out.size() + count * (unit.size() + 1) + 2);
    for (size_t i = 0; i < count; ++i) out.append(i ? "," : "").append(unit);
    return out + "]}";
  };
  const struct {
    const char* what;
    std::string name, text;
    std::string line;  // what the log says of it
  } rows[] = {
      {"deployment.json of one long array of objects", "deployment.json",
       padded(good["deployment.json"], "{}", 1u << 20), "Entry \"Pad\" of "},
      {"accounts.json of too many values", "accounts.json", padded(good["accounts.json"], "{}", 4u << 20),
       "accounts.json holds more than 524288 JSON values"},
      {"accounts.json of many values, fewer than the count", "accounts.json",
       padded(good["accounts.json"], "[]", 4u << 20, 500000), "Account information loaded."},
      {"a job's file of too many values", "Reboot1.job.json", padded("", "[]", 16u << 20),
       "Reboot1.job.json holds more than 524288 JSON values"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    for (const auto& [name, text] : good) std::ofstream(dir / name, std::ios::trunc) << text;
    fs::remove(dir / "Reboot1.job.json");
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().starts_with("accounts.json.damaged-")) fs::remove(e.path());
    std::ofstream(dir / row.name, std::ios::trunc) << row.text;
    const int http = FreePort();
    ServiceRun run(install, Args({"-device", "compute", "-httpport", std::to_string(http), "-httpsport",
                                  std::to_string(FreePort()), "-loglevel", "debug"}));
    ASSERT_TRUE(WaitListening(http)) << run.Output().substr(0, 4096);
    const std::string answer = testing::Exchange(
        http, "GET " + testing::DeviceAccountsPath() +
                  " HTTP/1.1\r\nHost: x\r\nAuthorization: Basic YWRtaW46c3RhcnQtdXAtdGVzdC1BMQ==\r\n\r\n");
    EXPECT_EQ(testing::Status(answer), 200) << answer.substr(0, 1024);
    EXPECT_LT(PeakMemory(run.Pid()), size_t{128} << 20);
    EXPECT_NE(run.Output().find(row.line), std::string::npos) << run.Output().substr(0, 4096);
  }
}

}  // namespace
}  // namespace veltrane
