// The HTTP and HTTPS servers of the service and their restart.
//
// RestartServers closes the running servers and starts new ones from the
// current port settings. A task that restarts the servers later holds one
// count of the servers' wait group from before it starts until its call has
// returned:
//
//   Ctx().servers.wg.Add(1);
//   std::thread([] { /* answer first, wait */ RestartServers(); Ctx().servers.wg.Done(); }).detach();
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/http/http.h"
#include "platform/http/server.h"
#include "platform/sync/waitgroup.h"

namespace veltrane::global {

// The HTTP and HTTPS servers of the service, held by the service context
// (Ctx().servers): their ports, the servers last started, the tasks that
// run them and what every new server is made with.
struct Servers {
  // The ports; an absent one means that server is not run. Guarded by the
  // settings' lock.
  std::optional<int> httpPort;
  std::optional<int> httpsPort;
  // The ports the servers listen on now (absent: that server does not
  // listen, for example its port was taken), as the home page shows them.
  // Guarded by the settings' lock; written by RestartServers and by a
  // server's task when serving ends.
  std::optional<int> httpListening;
  std::optional<int> httpsListening;
  // The command line's ports, where a server goes when its port cannot be
  // had and it had none before (a stored port taken at a start). Absent:
  // none. Start-up sets them before the first RestartServers.
  std::optional<int> httpCommandLine;
  std::optional<int> httpsCommandLine;
  // The port settings the servers last started on, each the port a server
  // goes back to when a restart cannot have its new one. Written only while
  // RestartServers holds restartMu.
  std::optional<int> httpHad;
  std::optional<int> httpsHad;

  // The servers last started (null before the first start). Written only
  // while RestartServers holds restartMu.
  std::shared_ptr<http::Server> httpServer;
  std::shared_ptr<http::Server> httpsServer;
  // Held for the whole of RestartServers.
  std::mutex restartMu;

  // The running server tasks plus the restarts decided but not yet done.
  sync::WaitGroup wg;

  // What every server is made with besides its port and TLS pair: the
  // request handler (empty: the router of the route registry) and the size
  // of its handler pool, how far the pool may grow while every thread is
  // busy (read live; empty: it stays at its size) and the check run on each
  // request's header before its body is read (empty: none). Start-up sets
  // them before the first RestartServers.
  http::Handler handler;
  int handlerThreads = 64;
  std::function<int()> liveHandlerThreads;
  std::function<bool(http::ResponseWriter&, http::Request&)> headerGate;
};

// Whether the two servers would be given one port: the later one could not
// listen, and HTTPS would stay away for good. An HTTP port of 0 leaves the
// choice to the system and shares none.
inline bool PortsClash(int64_t httpPort, int64_t httpsPort) { return httpPort != 0 && httpPort == httpsPort; }

// Closes the running servers and starts new ones: HTTP on the HTTP port,
// HTTPS on the HTTPS port with the user's pair when there is a sound one, else the
// default pair. A user pair that cannot be served is deleted. A server whose
// port cannot be had (another process took it) goes back to the port it last
// started on, else to the command line's, logged at error level; its port
// setting follows. Returns once
// the new servers listen (or have failed) and the host addresses are worked
// out again. Restarts are serialised. The error names each port and why it
// could not be served when no server listens at all (one that listens is
// enough: the other's failure is only logged).
Error RestartServers();

// Of a stack text, only the source-file parts of its lines ("servers.cpp:210
// +0x1d"), joined by line feeds.
std::string PanicConcealInfo(std::string_view stack);

// Replaces the running process by a new run of the same executable with the
// same arguments and environment. Returns only on failure.
Error RestartTIRN();

}  // namespace veltrane::global
