// A server for the HTTP comparison of bench/service_vs_nginx.sh --layer: serves one JSON
// document through the service's HTTP layer (server, router, common
// headers, the writer) on an HTTP and an HTTPS port.
//
//   httpserve_bench <doc.json> <http port> <https port> <cert> <key> <io threads> <handler threads>
#include <signal.h>

#include <fstream>
#include <iostream>
#include <sstream>

#include "libs/logx/log.h"
#include "libs/netx/httpx/route.h"
#include "libs/netx/httpx/writer.h"
#include "platform/http/server.h"

using namespace veltrane;

int main(int argc, char** argv) {
  if (argc != 8) {
    std::cerr << "usage: httpserve_bench doc.json httpPort httpsPort cert key ioThreads handlerThreads\n";
    return 2;
  }
  logx::SetLogging("", "error", 20'000'000);
  std::ifstream f(argv[1], std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  static const std::string doc = ss.str();
  static const std::vector<std::string> allow = {"GET", "HEAD", "OPTIONS"};
  netx::httpx::RegisterRoute("/Query/", [](http::ResponseWriter& w, http::Request& r) {
    netx::httpx::AddHeaders(w, r, allow);
    netx::httpx::Page200HandlerFuncWithBody(w, r, doc);
  }, true);

  int io = std::stoi(argv[6]), handlers = std::stoi(argv[7]);
  http::Server plain({.port = uint16_t(std::stoi(argv[2])), .handlerThreads = handlers, .ioThreads = io},
                     netx::httpx::ServeRoutes);
  http::Server tls({.port = uint16_t(std::stoi(argv[3])), .tls = http::TLSFiles{argv[4], argv[5]},
                    .handlerThreads = handlers, .ioThreads = io},
                   netx::httpx::ServeRoutes);
  for (auto* s : {&plain, &tls}) {
    if (Error err = s->Start()) {
      std::cerr << err.Message() << "\n";
      return 1;
    }
  }
  std::cout << "ready" << std::endl;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  sigwait(&set, &sig);
  plain.Close();
  tls.Close();
  return 0;
}
