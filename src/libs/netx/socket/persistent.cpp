// A long-lived connection carrying framed messages both ways, driven by one
// event loop: the sending side writes the messages its owner posts, the
// receiving side reads header and data of each message and posts it.

#include <errno.h>
#include <sys/socket.h>

#include "libs/logx/log.h"
#include "libs/netx/socket/conn.h"
#include "platform/fmt/fmt.h"

namespace veltrane::netx::socket {

namespace {

class Persistent {
 public:
  Persistent(Conn& c, MessageQueue& sendChan, MessageQueue& receiveChan, ErrorQueue& errChan,
             StopQueue& shutdownSend, StopQueue& shutdownReceive, int transferTimeoutMs)
      : c_(c), sendChan_(sendChan), receiveChan_(receiveChan), errChan_(errChan), shutdownSend_(shutdownSend),
        shutdownReceive_(shutdownReceive), transfer_(transferTimeoutMs) {}

  void Run(FdWaker& waker);
  // Stop signals that came while the server waited for its client.
  void StoppedEarly(bool send, bool receive) {
    sendDone_ = send;
    if (receive) phase_ = Phase::kDone;
  }

 private:
  enum class Phase { kHeader, kData, kDone };

  void Post(Outbox& box, Error err) { box.Add(errChan_, std::move(err)); }
  void PostLogged(Outbox& box, Error err) {
    logx::Error.Printf("%v", err);
    Post(box, std::move(err));
  }
  // The receiving side starts afresh with a new header.
  void NextHeader() {
    phase_ = Phase::kHeader;
    bytesRead_ = 0;
  }
  void StepSender();
  void StepReceiver();
  // One read of the rest of the header or data; false when the socket has
  // nothing yet.
  bool ReadHeader();
  bool ReadData();

  Conn& c_;
  MessageQueue& sendChan_;
  MessageQueue& receiveChan_;
  ErrorQueue& errChan_;
  StopQueue& shutdownSend_;
  StopQueue& shutdownReceive_;
  const std::chrono::milliseconds transfer_;

  // Sending side.
  bool sendDone_ = false;
  bool writing_ = false;
  std::string out_;
  size_t off_ = 0;
  Clock::time_point writeDeadline_;
  Outbox sendBox_;

  // Receiving side.
  Phase phase_ = Phase::kHeader;
  uint8_t header_[MessageHeaderSizeBytes] = {};
  uint16_t bytesRead_ = 0;
  int badConnectionCounter_ = 0;
  Message msg_;
  Clock::time_point readDeadline_;
  Outbox recvBox_;
};

void Persistent::StepSender() {
  while (!sendDone_) {
    // A stop ends the sending side at once, also while a message is still
    // going out or an error waits to be taken.
    if (shutdownSend_.TryTake()) {
      logx::Debug.Printf("%s sender got shutdown.", c_.debugID);
      sendBox_.Abandon();
      sendDone_ = true;
      return;
    }
    if (!sendBox_.Flush()) return;
    if (!writing_) {
      auto m = sendChan_.TryTake();
      if (!m) return;
      out_.clear();
      AppendMessage(out_, *m);
      off_ = 0;
      writing_ = true;
      writeDeadline_ = Clock::now() + transfer_;
    }
    ssize_t n = ::send(c_.conn.Get(), out_.data() + off_, out_.size() - off_, MSG_NOSIGNAL);
    if (n >= 0) {
      off_ += static_cast<size_t>(n);
      writeDeadline_ = Clock::now() + transfer_;
      if (off_ < out_.size()) continue;
      writing_ = false;
      if (logx::Debug.Enabled())
        logx::Debug.Printf("%s sent data:%v", c_.debugID, std::vector<uint8_t>(out_.begin(), out_.end()));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      if (Clock::now() < writeDeadline_) return;
      // Timed out: carry on from the first byte not yet written, so the peer
      // never sees a byte twice.
      logx::Warning.Printf("%s send timeout, retrying.", c_.debugID);
      writeDeadline_ = Clock::now() + transfer_;
      return;
    }
    writing_ = false;
    PostLogged(sendBox_, fmt::Errorf("%s send error: %v", c_.debugID, OpError("write", c_.peer, errno)));
  }
}

bool Persistent::ReadHeader() {
  ssize_t n = ::recv(c_.conn.Get(), header_ + bytesRead_, MessageHeaderSizeBytes - bytesRead_, 0);
  if (n > 0) {
    readDeadline_ = Clock::now() + transfer_;
    bytesRead_ += static_cast<uint16_t>(n);
    if (bytesRead_ < MessageHeaderSizeBytes) return true;
    static_cast<MessageHeader&>(msg_) = DecodeMessageHeader(header_);
    msg_.MessageData.assign(msg_.MessageLength, 0);
    phase_ = Phase::kData;
    bytesRead_ = 0;
    return true;
  }
  if (n == 0) {
    // The peer has closed its end: said once per run of empty reads, posted
    // every time.
    Error err = fmt::Errorf("%s zero bytes received; connection may have dropped", c_.debugID);
    if (++badConnectionCounter_ <= 1) logx::Warning.Printf("%+v", err);
    Post(recvBox_, std::move(err));
    NextHeader();
    return true;
  }
  if (errno == EINTR) return true;
  if (errno == EAGAIN) {
    if (Clock::now() < readDeadline_) return false;
    readDeadline_ = Clock::now() + transfer_;
    // Idle is no failure; a header left half-way is, but its rest may come.
    if (bytesRead_ > 0) PostLogged(recvBox_, fmt::Errorf("%s timeout on header", c_.debugID));
    return true;
  }
  PostLogged(recvBox_, fmt::Errorf("%s header read error: %v", c_.debugID, OpError("read", c_.peer, errno)));
  NextHeader();
  return true;
}

bool Persistent::ReadData() {
  ssize_t n = ::recv(c_.conn.Get(), msg_.MessageData.data() + bytesRead_, msg_.MessageLength - bytesRead_, 0);
  if (n > 0) {
    readDeadline_ = Clock::now() + transfer_;
    bytesRead_ += static_cast<uint16_t>(n);
    return true;
  }
  Error err;
  int bad = 0;
  if (n == 0) {
    err = fmt::Errorf("%s zero bytes received; connection may have dropped", c_.debugID);
    logx::Error.Printf("%+v", err);
    bad = 1;
  } else if (errno == EINTR) {
    return true;
  } else if (errno == EAGAIN) {
    if (Clock::now() < readDeadline_) return false;
    readDeadline_ = Clock::now() + transfer_;
    err = fmt::Errorf("%s dropped payload on timeout", c_.debugID);
    logx::Error.Printf("%v", err);
  } else {
    err = fmt::Errorf("%s payload read error: %v", c_.debugID, OpError("read", c_.peer, errno));
    logx::Error.Printf("%v", err);
  }
  Post(recvBox_, std::move(err));
  badConnectionCounter_ = bad;
  NextHeader();
  return true;
}

void Persistent::StepReceiver() {
  while (phase_ != Phase::kDone) {
    bool atStart = phase_ == Phase::kHeader && bytesRead_ == 0;
    // The stop is looked at before every header, and while a post waits.
    if ((atStart || !recvBox_.Empty()) && shutdownReceive_.TryTake()) {
      logx::Debug.Printf("%s receiver got shutdown.", c_.debugID);
      recvBox_.Abandon();
      phase_ = Phase::kDone;
      return;
    }
    if (!recvBox_.Flush()) return;
    if (phase_ == Phase::kData && bytesRead_ == msg_.MessageLength) {
      // Complete: the data buffer goes to the taker, a new one is made for
      // the next message.
      recvBox_.Add(receiveChan_, std::move(msg_));
      msg_ = Message{};
      badConnectionCounter_ = 0;
      NextHeader();
      continue;
    }
    if (!(phase_ == Phase::kHeader ? ReadHeader() : ReadData())) return;
  }
}

void Persistent::Run(FdWaker& waker) {
  readDeadline_ = Clock::now() + transfer_;
  for (;;) {
    StepSender();
    StepReceiver();
    if (sendDone_ && phase_ == Phase::kDone) return;
    std::optional<Clock::time_point> deadline;
    short events = 0;
    if (!sendDone_ && writing_ && sendBox_.Empty()) {
      events |= POLLOUT;
      deadline = writeDeadline_;
    }
    if (phase_ != Phase::kDone && recvBox_.Empty()) {
      events |= POLLIN;
      if (!deadline || readDeadline_ < *deadline) deadline = readDeadline_;
    }
    pollfd fds[2] = {{events ? c_.conn.Get() : -1, events, 0}, {waker.Fd(), POLLIN, 0}};
    if (::poll(fds, 2, PollTimeout(deadline)) > 0 && (fds[1].revents & POLLIN)) waker.Drain();
  }
}

}  // namespace

Error PersistentConnection(socketTypeN socketType, bool server, const std::string& address, MessageQueue& sendChan,
                           MessageQueue& receiveChan, ErrorQueue& errChan, StopQueue& shutdownSend,
                           StopQueue& shutdownReceive, int connectionTimeoutMs, int transferTimeoutMs) {
  if (server) {
    connectionTimeoutMs = 0;
    logx::Debug.Print("PersistentConnection Server connectionTimeoutMs set to 0.");
  }
  FdWaker waker;
  WatchSet<MessageQueue, MessageQueue, ErrorQueue, StopQueue, StopQueue> watch(&waker, sendChan, receiveChan, errChan,
                                                                              shutdownSend, shutdownReceive);
  // A server still waiting for its client ends when both stop signals came.
  bool stopSend = false, stopReceive = false;
  AcceptStop stop{waker.Fd(), [&] {
                    waker.Drain();
                    stopSend = stopSend || shutdownSend.TryTake().has_value();
                    stopReceive = stopReceive || shutdownReceive.TryTake().has_value();
                    return stopSend && stopReceive;
                  }};
  Conn c;
  if (Error err = CreateConn(socketType, server, address, connectionTimeoutMs, c, &stop)) {
    logx::Error.Printf("PersistentConnection exiting, createConn error:%v", err);
    errChan.Put(err);
    return err;
  }
  if (c.conn.Get() < 0) {
    logx::Debug.Printf("createConn(Server|%s) stopped before a client connected.", address);
    return {};
  }
  Persistent run(c, sendChan, receiveChan, errChan, shutdownSend, shutdownReceive, transferTimeoutMs);
  run.StoppedEarly(stopSend, stopReceive);
  run.Run(waker);
  logx::Debug.Printf("%s shutting down connection.", c.debugID);
  c.conn.Reset();
  if (server) {
    logx::Debug.Printf("%s shutting down listener.", c.debugID);
    c.ln.Close();
  }
  return {};
}

}  // namespace veltrane::netx::socket
