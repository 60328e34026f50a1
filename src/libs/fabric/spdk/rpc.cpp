#include "libs/fabric/spdk/rpc.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include "libs/goutil/goutil.h"
#include "libs/logx/log.h"
#include "libs/netx/socket/socket.h"
#include "platform/chan/chan.h"

namespace veltrane::fabric::spdk {

namespace {

// The link to the stack: one exchange at a time, process-wide, under
// socketMutex, which also guards the two settings.
struct StackLink {
  std::mutex socketMutex;
  std::string socketPath{kDefaultSocketPath};
  double timeoutMultiplier = 1.0;
};
StackLink stackLink;

constexpr size_t kReadSize = 65536;
constexpr int kConnectMs = 25;
constexpr int kLongTransferMs = 600000;
constexpr int kTransferMs = 5000;

int ConnectTimeoutLocked() { return static_cast<int>(kConnectMs * stackLink.timeoutMultiplier); }

int TransferTimeoutLocked(std::string_view method) {
  int ms = method == "tmq_format_blade" || method == "tmq_create_volume" ? kLongTransferMs : kTransferMs;
  return static_cast<int>(ms * stackLink.timeoutMultiplier);
}

// The transport's queues, each with room for all it can carry in one
// exchange (the request; two failures; the reply), so the exchange never
// waits for a taker and can run on the caller's own thread.
struct Queues {
  netx::socket::BytesQueue send{1}, receive{1};
  netx::socket::ErrorQueue errs{2};
  netx::socket::StopQueue stopSend{1}, stopReceive{1};
};

}  // namespace

void SetSocketPath(std::string path) {
  std::lock_guard<std::mutex> l(stackLink.socketMutex);
  stackLink.socketPath = std::move(path);
}

void SetTimeoutMultiplier(double m) {
  std::lock_guard<std::mutex> l(stackLink.socketMutex);
  stackLink.timeoutMultiplier = m;
}

int ConnectTimeoutMs() {
  std::lock_guard<std::mutex> l(stackLink.socketMutex);
  return ConnectTimeoutLocked();
}

int TransferTimeoutMs(std::string_view method) {
  std::lock_guard<std::mutex> l(stackLink.socketMutex);
  return TransferTimeoutLocked(method);
}

std::string RPCError::String() const { return json::Marshal(*this); }

std::pair<std::string, Error> RPCCall::Call() const {
  std::lock_guard<std::mutex> l(stackLink.socketMutex);
  int transferMs = TransferTimeoutLocked(Method);
  int connectMs = ConnectTimeoutLocked();

  std::string request = json::Marshal(*this);
  logx::Debug.Printf("RPCCall rpcJSON:%s", request);

  Queues x;
  logx::Debug.Printf("RPCCall putting data into clientS for %s.", Method);
  x.send.Put(std::move(request));
  // Dials, sends, reads until the reply is complete, closes.
  Error openErr = netx::socket::SingleUseConnection(netx::socket::SocketTypeUnixN, false, stackLink.socketPath,
                                                    kReadSize, x.send, x.receive, x.errs, x.stopSend, x.stopReceive,
                                                    connectMs, transferMs, true);
  if (openErr) {
    logx::Error.Printf("RPCCall socket server received error:%+v", openErr);
    return {std::string(), openErr};
  }
  logx::Debug.Printf("RPCCall socket server data sent for %s.", Method);
  logx::Debug.Printf("RPCCall getting data from clientR for %s.", Method);
  // The first report decides: failures are posted ahead of the reply.
  if (std::optional<Error> err = x.errs.TryTake()) {
    logx::Error.Printf("RPCCall socket client received error:%+v", *err);
    return {std::string(), *err};
  }
  std::optional<std::string> reply = x.receive.TryTake();
  if (!reply) reply.emplace();
  logx::Debug.Printf("RPCCall socket client received no error, socket shutdown for %s.", Method);
  if (logx::Debug.Enabled()) {
    logx::Debug.Printf("RPCCall %s received %d bytes:\n%s", Method, reply->size(),
                       goutil::ByteSliceToString(*reply, 16, 50));
    logx::Debug.Printf("RPCCall %s received %d length string:%s", Method, reply->size(), *reply);
  }

  auto [converted, convErr] = goutil::ConvertJSONUnderscoreToCamel(*reply);
  if (convErr) {
    logx::Error.Printf("Error converting JSON from underscore to Camel:%+v", convErr);
    return {std::move(*reply), convErr};
  }
  logx::Debug.Printf("RPCCall %s converted to CamelCase:%s", Method, converted);
  return {std::move(converted), Error()};
}

}  // namespace veltrane::fabric::spdk
