// The HTTP(S) server: one port, one request per connection.
//
//   http::Server s({.port = 8080, .handlerThreads = 64}, handler);
//   if (auto err = s.Start()) ...   // port busy, bad TLS pair, ...
//   s.Wait();                       // until Close() or a fatal accept error
//   s.Close();                      // listener and open connections end at once
//
// I/O runs on a few threads; each parsed request runs its handler on a pool
// of `handlerThreads` threads. Every answer closes its connection.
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

struct ServerOptions {
  std::string address;  // "" = every address of the host (IPv6 and IPv4)
  uint16_t port = 0;    // 0 = any free port (see Server::Port)
  std::optional<TLSFiles> tls;  // set = HTTPS, TLS 1.2 at least
  int handlerThreads = 16;
  int ioThreads = 2;
  // Time to receive a request (header and body) and to send the answer.
  std::chrono::seconds readTimeout{30};
  std::chrono::seconds writeTimeout{30};
  uint64_t maxHeaderBytes = 1 << 20;
  uint64_t maxBodyBytes = uint64_t(4) << 30;
  // Request bodies beyond this many bytes are spooled to a temporary file
  // in spoolDir ("" = the system's temporary directory).
  uint64_t bodyMemoryLimit = 16 << 20;
  std::string spoolDir;
  // Told about a failure that escaped a handler: its text and the stack.
  // The request is answered 500 with no detail either way.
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

}  // namespace veltrane::http
