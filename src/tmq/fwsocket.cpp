// The firmware-status socket: the device's storage daemon reports the
// progress of a firmware installation as framed messages whose payload is a
// JSON status; each valid one updates the running "FirmwareUpdate" job. The
// server only receives. One client is served at a time; when it leaves (or
// the transport fails) the connection and socket are closed and the server
// listens again.
#include <unistd.h>

#include <cstdint>
#include <exception>
#include <optional>
#include <random>
#include <thread>

#include "job/job.h"
#include "libs/logx/log.h"
#include "libs/netx/socket/socket.h"
#include "platform/fmt/fmt.h"
#include "platform/json/record.h"
#include "tmq/device.h"
#include "tmq/fwsocket.h"

namespace veltrane::tmq {

namespace sock = netx::socket;

namespace {

constexpr std::chrono::milliseconds kListenerPass{100};
constexpr size_t kQueueLength = 10;

// The payload of a status message.
struct FwSocketStatus {
  std::optional<int64_t> Action;
  std::optional<std::string> ActionCommand;
  std::optional<std::string> CustomerMessage;
  std::optional<int64_t> ID;
  std::optional<int64_t> PercentComplete;

  static constexpr auto JSONFields() {
    using json::Optional;
    return json::Describe(JSON_FIELD(FwSocketStatus, Action, Optional),
                          JSON_FIELD(FwSocketStatus, ActionCommand, Optional),
                          JSON_FIELD(FwSocketStatus, CustomerMessage, Optional), JSON_FIELD(FwSocketStatus, ID, Optional),
                          JSON_FIELD(FwSocketStatus, PercentComplete, Optional));
  }

  std::string String() const {
    auto num = [](const std::optional<int64_t>& v) { return v ? std::to_string(*v) : std::string("<nil>"); };
    auto text = [](const std::optional<std::string>& v) { return v ? *v : std::string("<nil>"); };
    return "{Action:" + num(Action) + " ActionCommand:" + text(ActionCommand) +
           " CustomerMessage:" + text(CustomerMessage) + " ID:" + num(ID) + " PercentComplete:" + num(PercentComplete) +
           "}";
  }
};

std::string HexBytes(const std::vector<uint8_t>& b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(b.size() * 3);
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) out.push_back(' ');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 15]);
  }
  return out;
}

// Applies a valid status to the "FirmwareUpdate" run, as long as one is open:
// a late report from an installer never reopens or rewrites a closed run.
void ApplyStatus(const FwSocketStatus& s) {
  const std::string id = "FirmwareUpdate";
  job::StatePtr st = job::Devices().FindState(id);
  if (!st) {
    logx::Debug.Printf("No State found for id:%s", id);
    return;
  }
  std::lock_guard lk(st->mu);
  auto [exists, err] = st->ReadLocked();
  if (!exists || err || st->Persisted.RC) {
    logx::Warning.Printf("FW socket status dropped, no %s run in progress: %s", id, s.String());
    return;
  }
  st->Persisted.Action = s.Action;
  st->SetPercentCompleteLimitIfNoRC(s.PercentComplete);
  st->Persisted.Status = s.CustomerMessage;
  (void)st->WriteLocked();
  logx::Debug.Printf("Updated state ID:%s", id);
}

void HandleMessage(const sock::Message& m) {
  const std::string payload(m.MessageData.begin(), m.MessageData.end());
  FwSocketStatus s;
  Error err = json::Unmarshal(payload, s);
  if (err || !s.ID) {
    logx::Error.Printf("Error unmarshalling FwSocketStatus, error: %+v, fwJobStatus:%+v",
                       err ? err.Message() : std::string("<nil>"), s.String());
    return;
  }
  if (logx::Debug.Enabled())
    logx::Debug.Printf(
        "tmq socket received Message, MessageID: %v, MessageLength: %v\nPayload (bytes): %s\nPayload (string): "
        "%s\nfwJobStatus:%+v",
        m.MessageID, m.MessageLength, HexBytes(m.MessageData), payload, s.String());
  if (*s.ID != 0) {
    logx::Error.Printf("Invalid MessageID:%d", *s.ID);
    return;
  }
  ApplyStatus(s);
}

}  // namespace

void tmqFwSocketListener(sock::MessageQueue& socketServerR, sock::ErrorQueue& socketErrChan, std::stop_token stop) {
  std::minstd_rand pick(std::random_device{}());
  while (!stop.stop_requested()) {
    // At most one entry a pass; when both queues hold one, either may go first.
    std::optional<sock::Message> msg;
    std::optional<Error> err;
    if (pick() & 1) {
      if (!(err = socketErrChan.TryTake())) msg = socketServerR.TryTake();
    } else {
      if (!(msg = socketServerR.TryTake())) err = socketErrChan.TryTake();
    }
    if (err) {
      logx::Error.Printf("FW socket server got error: %+v", *err);
      return;
    }
    if (msg) HandleMessage(*msg);
    std::this_thread::sleep_for(kListenerPass);
  }
}

void ServeFwSocket(const std::string& path, std::stop_token stop) {
  try {
    const double m = TimeoutMultiplier();
    const int transferTimeout = static_cast<int>(100 * m);
    const int connectionTimeout = static_cast<int>(25 * m);
    ::unlink(path.c_str());
    while (!stop.stop_requested()) {
      sock::MessageQueue send(kQueueLength), receive(kQueueLength);
      sock::ErrorQueue errs(1);
      sock::StopQueue stopSend(1), stopReceive(1);
      logx::Debug.Printf("tmq FW socket timeout: %d", transferTimeout);
      std::thread conn([&] {
        (void)sock::PersistentConnection(sock::SocketTypeUnixN, true, path, send, receive, errs, stopSend, stopReceive,
                                         connectionTimeout, transferTimeout);
      });
      tmqFwSocketListener(receive, errs, stop);
      stopReceive.Put({});
      stopSend.Put({});
      // The connection and the socket are closed before the next cycle listens.
      conn.join();
    }
  } catch (const std::exception& e) {
    logx::Error.Printf("Panic: %s\nStack:%s ", e.what(), "");
  }
}

void tmqFwSocketStartServer() {
  // Serves the firmware-status socket for as long as the process runs.
  std::thread([] { ServeFwSocket(kFwSocketPath, {}); }).detach();
}

}  // namespace veltrane::tmq
