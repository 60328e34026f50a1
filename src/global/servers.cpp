#include "global/servers.h"
#include "global/context.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <dirent.h>

#include <exception>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "global/deployment.h"
#include "global/paths.h"
#include "global/settings.h"
#include "global/tlspair.h"
#include "libs/logx/log.h"
#include "libs/netx/httpx/route.h"
#include "libs/netx/httpx/writer.h"
#include "platform/file/file.h"
#include "platform/fmt/fmt.h"

extern char** environ;

namespace veltrane::global {

namespace {

void LogPanic(std::string_view what, std::string_view stack) {
  logx::Error.Printf("Panic: %s\nStack:%s ", what, stack);
}

std::shared_ptr<http::Server> NewServer(int port, std::optional<http::TLSFiles> tls) {
  http::ServerOptions o;
  o.port = static_cast<uint16_t>(port);
  o.tls = std::move(tls);
  o.handlerThreads = Ctx().servers.handlerThreads;
  o.liveHandlerThreads = Ctx().servers.liveHandlerThreads;
  o.headerGate = Ctx().servers.headerGate;
  o.maxConnectionsPerSource = ConnectionsPerSource();
  // The HTTP and the HTTPS server share the process's descriptors.
  o.maxConnections = http::ConnectionPool(2);
  o.onPanic = LogPanic;
  o.answer = netx::httpx::ServerAnswer;
  o.onFailure = [](std::string_view line) { logx::Error.Print(line); };
  http::Handler h = Ctx().servers.handler;
  if (!h) h = netx::httpx::ServeRoutes;
  return std::make_shared<http::Server>(std::move(o), std::move(h));
}

bool UserPairPresent() {
  return file::Exists(Ctx().paths.cert) && Ctx().paths.cert != Ctx().paths.defaultCert && file::Exists(Ctx().paths.key) &&
         Ctx().paths.key != Ctx().paths.defaultKey;
}

void DeleteUserPair(const Error& why) {
  logx::Error.Printf("Error with HTTPSServer.ListenAndServeTLS: %v", why);
  logx::Warning.Print("User provided cert and key will be deleted.");
  ::remove(Ctx().paths.cert.c_str());
  ::remove(Ctx().paths.key.c_str());
}

// Serves until the record is closed or serving fails, then gives up its
// count. A task serves only the record it was handed.
void ServeTask(std::shared_ptr<http::Server> server, bool https, bool defaultPair) {
  try {
    if (Error err = server->Wait()) {
      if (!https)
        logx::Warning.Printf("Warning with HTTPServer.ListenAndServe: %v", err);
      else if (defaultPair)
        logx::Warning.Printf("Warning with HTTPSServer.ListenAndServeTLS using default cert/key, error: %v", err);
      else
        logx::Error.Printf("Error with HTTPSServer.ListenAndServeTLS: %v", err);
    }
  } catch (const std::exception& e) {
    LogPanic(e.what(), http::CurrentStack());
  } catch (...) {
    LogPanic("unknown failure", http::CurrentStack());
  }
  {
    // The server no longer listens, unless a restart has replaced it.
    Servers& servers = Ctx().servers;
    std::lock_guard restart(servers.restartMu);
    if ((https ? servers.httpsServer : servers.httpServer) == server) {
      std::unique_lock settings(Ctx().settings.lock);
      (https ? servers.httpsListening : servers.httpListening).reset();
    }
  }
  Ctx().servers.wg.Done();
}

void StartTask(std::shared_ptr<http::Server> server, bool https, bool defaultPair) {
  Ctx().servers.wg.Add(1);
  // A server serves until it is closed; the wait group (start-up's Serve) waits
  // for its task, not the restart that started it.
  std::thread(ServeTask, std::move(server), https, defaultPair).detach();
}

Error StartHTTP(int port) {
  auto server = NewServer(port, std::nullopt);
  Ctx().servers.httpServer = server;
  if (Error err = server->Start()) {
    logx::Warning.Printf("Warning with HTTPServer.ListenAndServe: %v", err);
    return err;
  }
  StartTask(std::move(server), false, false);
  return {};
}

// The error when no HTTPS server listens.
Error StartHTTPS(int port) {
  if (UserPairPresent()) {
    logx::Info.Print("User provided cert and key will be used");
    // The pair is checked before anything listens on it.
    Error bad = CheckTLSPair(Ctx().paths.cert, Ctx().paths.key);
    if (!bad) {
      auto server = NewServer(port, http::TLSFiles{Ctx().paths.cert, Ctx().paths.key});
      Ctx().servers.httpsServer = server;
      Error err = server->Start();
      if (!err) {
        StartTask(std::move(server), true, false);
        return {};
      }
      // Tell a pair the server refuses from a port it cannot have: when the
      // default pair listens where the user's could not, the pair was at fault.
      auto fallback = NewServer(port, http::TLSFiles{Ctx().paths.defaultCert, Ctx().paths.defaultKey});
      if (fallback->Start()) {
        logx::Error.Printf("Error with HTTPSServer.ListenAndServeTLS: %v", err);
        return err;
      }
      DeleteUserPair(err);
      logx::Info.Print("default cert and key will be used");
      Ctx().servers.httpsServer = fallback;
      StartTask(std::move(fallback), true, true);
      return {};
    }
    DeleteUserPair(bad);
  }
  logx::Info.Print("default cert and key will be used");
  auto server = NewServer(port, http::TLSFiles{Ctx().paths.defaultCert, Ctx().paths.defaultKey});
  Ctx().servers.httpsServer = server;
  if (Error err = server->Start()) {
    logx::Warning.Printf("Warning with HTTPSServer.ListenAndServeTLS using default cert/key, error: %v", err);
    return err;
  }
  StartTask(std::move(server), true, true);
  return {};
}

// Starts one server on `port`, else on the port it last started on, else on
// the command line's; a move is logged at error level and the port setting
// follows it. The error of each port tried, for the caller's message, when
// none could be had.
Error StartOn(bool https, int port, std::string& tried) {
  Servers& servers = Ctx().servers;
  std::optional<int>& had = https ? servers.httpsHad : servers.httpHad;
  const std::optional<int> commandLine = https ? servers.httpsCommandLine : servers.httpCommandLine;
  std::vector<std::pair<int, const char*>> ports{{port, ""}};
  if (had && *had != port) ports.emplace_back(*had, "the port it had");
  if (commandLine && *commandLine != port && (!had || *had != *commandLine))
    ports.emplace_back(*commandLine, "the command line's");
  const char* name = https ? "HTTPS" : "HTTP";
  Error first;
  for (const auto& [p, which] : ports) {
    Error err = https ? StartHTTPS(p) : StartHTTP(p);
    if (!err) {
      if (p != port) {
        logx::Error.Printf("%s port %d cannot be had (%v); the %s server listens on %d, %s, instead", name, port, first,
                           name, p, which);
        std::unique_lock settings(Ctx().settings.lock);
        (https ? servers.httpsPort : servers.httpPort) = p;
      }
      had = p;
      return {};
    }
    if (!first) first = err;
    tried += fmt::Sprintf("%s%s port %d: %v", tried.empty() ? "" : "; ", name, p, err);
  }
  return first;
}

}  // namespace

Error RestartServers() {
  Servers& servers = Ctx().servers;
  std::lock_guard restart(servers.restartMu);
  logx::Info.Print("Restarting HTTP and HTTPS servers.");
  if (servers.httpServer) servers.httpServer->Close();
  if (servers.httpsServer) servers.httpsServer->Close();

  std::optional<int> httpPort, httpsPort;
  {
    std::shared_lock settings(Ctx().settings.lock);
    httpPort = servers.httpPort;
    httpsPort = servers.httpsPort;
  }
  // Each server is said to listen once it does (the one that started is
  // the one last made for its port).
  const auto listening = [&servers](std::optional<int> Servers::*port, const std::shared_ptr<http::Server>& server,
                                    bool started) {
    std::unique_lock settings(Ctx().settings.lock);
    servers.*port = started && server ? std::optional<int>(server->Port()) : std::nullopt;
  };
  listening(&Servers::httpListening, nullptr, false);
  listening(&Servers::httpsListening, nullptr, false);
  Error httpErr, httpsErr;
  std::string whyHTTP, whyHTTPS;
  if (httpPort) {
    httpErr = StartOn(false, *httpPort, whyHTTP);
    listening(&Servers::httpListening, servers.httpServer, !httpErr);
  }
  if (httpsPort) {
    httpsErr = StartOn(true, *httpsPort, whyHTTPS);
    listening(&Servers::httpsListening, servers.httpsServer, !httpsErr);
  }
  if (Ctx().settings.ipDiscovery) Ctx().settings.ipDiscovery();
  if (!httpPort && !httpsPort) {
    logx::Error.Print("RestartServers found both HTTPPort and HTTPSPort nil.");
    return Error("no server could listen (the HTTP and HTTPS servers are both off)");
  }
  if ((httpPort && !httpErr) || (httpsPort && !httpsErr)) {
    // The other one serves; this one stays down until the next restart.
    if (httpErr) logx::Error.Printf("The HTTP server is not run: no port it tried could be had (%s)", whyHTTP);
    if (httpsErr) logx::Error.Printf("The HTTPS server is not run: no port it tried could be had (%s)", whyHTTPS);
    return {};
  }
  return Error("no server could listen (" + whyHTTP + (whyHTTP.empty() || whyHTTPS.empty() ? "" : "; ") + whyHTTPS +
               ")");
}

std::string PanicConcealInfo(std::string_view stack) {
  constexpr size_t maxLine = 65536;
  std::string out;
  bool first = true;
  while (!stack.empty()) {
    const auto nl = stack.find('\n');
    std::string_view line = stack.substr(0, nl);
    stack = nl == std::string_view::npos ? std::string_view() : stack.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > maxLine) break;
    if (line.find('/') == std::string_view::npos) continue;
    if (line.find(".cpp") == std::string_view::npos && line.find(".h:") == std::string_view::npos) continue;
    if (!first) out.push_back('\n');
    first = false;
    out.append(line.substr(line.rfind('/') + 1));
  }
  return out;
}

namespace {

// Every descriptor above standard error closes when the new program starts,
// so no listener or connection outlives the old process.
void CloseOnExecAll() {
  if (syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) == 0) return;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return;
  const int self = dirfd(d);
  while (dirent* e = readdir(d)) {
    const int fd = atoi(e->d_name);
    if (fd > 2 && fd != self) fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  closedir(d);
}

}  // namespace

Error RestartTIRN() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return Error(std::string("readlink /proc/self/exe: ") + strerror(errno));
  std::string exe(buf, static_cast<size_t>(n));
  constexpr std::string_view deleted = " (deleted)";
  if (exe.ends_with(deleted)) exe.resize(exe.size() - deleted.size());

  std::string cmdline;
  if (Error err = file::Read("/proc/self/cmdline", cmdline)) return err;
  std::vector<char*> argv;
  for (size_t at = 0; at < cmdline.size();) {
    argv.push_back(cmdline.data() + at);
    at = cmdline.find('\0', at);
    if (at == std::string::npos) break;
    ++at;
  }
  argv.push_back(nullptr);

  CloseOnExecAll();
  execve(exe.c_str(), argv.data(), environ);
  return Error("exec " + exe + ": " + strerror(errno));
}

}  // namespace veltrane::global
