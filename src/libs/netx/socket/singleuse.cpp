// One request and one reply on a connection of their own, driven by one
// event loop: the sending side (wait for the request, write it once) and the
// receiving side (read until the reply is complete) run interleaved.

#include <errno.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>

#include "libs/logx/log.h"
#include "libs/netx/socket/conn.h"
#include "platform/fmt/fmt.h"
#include "platform/json/parse.h"

namespace veltrane::netx::socket {

namespace {

// Two halves share one thread: the sender moves kWaiting, kWriting, kDone, while the receiver runs
// until receiving_ turns false. A failure in one half does not stop the other. Run returns once
// both have ended and both outboxes are flushed.
class SingleUse {
 public:
  // A buffer of 0 becomes 1 because a zero-length recv returns 0, which TryRead would take for the
  // peer closing.
  SingleUse(Conn& c, size_t bufferSize, int transferTimeoutMs, bool eofOnValidJSON)
      : c_(c), bufferSize_(bufferSize == 0 ? 1 : bufferSize), transfer_(transferTimeoutMs),
        eofOnValidJSON_(eofOnValidJSON) {}

  // Queue side; without it the request is the one given to Run and the
  // results stay in reply()/error().
  void UseQueues(BytesQueue* sendChan, BytesQueue* receiveChan, ErrorQueue* errChan, StopQueue* shutdownSend,
                 StopQueue* shutdownReceive) {
    // Set these together and before Run, which tests only sendChan_ and then dereferences all
    // five.
    sendChan_ = sendChan;
    receiveChan_ = receiveChan;
    errChan_ = errChan;
    shutdownSend_ = shutdownSend;
    shutdownReceive_ = shutdownReceive;
  }

  void Run(std::string request = {});

  std::string& reply() { return reply_; }
  const Error& error() const { return firstErr_; }

 private:
  // Without queues Run leaves kWaiting before its loop starts; the kWaiting branch there
  // dereferences shutdownSend_ and sendChan_ unchecked.
  enum class SendState { kWaiting, kWriting, kDone };

  void StartWrite(std::string request) {
    out_ = std::move(request);
    off_ = 0;
    // One deadline covers the whole request; partial writes do not extend it, unlike the read
    // deadline, which moves with each chunk.
    writeDeadline_ = Clock::now() + transfer_;
    send_ = SendState::kWriting;
  }
  void PostError(Outbox& box, Error err) {
    logx::Error.Printf("%v", err);
    // Copied before the move below; later errors do not replace the first, which is the one
    // SendMessage returns.
    if (!firstErr_) firstErr_ = err;
    if (errChan_) box.Add(*errChan_, std::move(err));
  }
  void EndReceive() {
    logx::Debug.Printf("%s Data was received, done, length:%d.", c_.debugID, reply_.size());
    receiving_ = false;
    // With a queue the text is moved out here, so reply() is of use only in a run without queues.
    if (receiveChan_) recvBox_.Add(*receiveChan_, std::move(reply_));
  }
  enum class Failure { kEOF, kTimeout, kOther };
  void ReadFailed(const Error& failure, Failure kind);
  void TryWrite();
  void TryRead();

  Conn& c_;
  const size_t bufferSize_;
  const std::chrono::milliseconds transfer_;
  const bool eofOnValidJSON_;
  BytesQueue* sendChan_ = nullptr;
  BytesQueue* receiveChan_ = nullptr;
  ErrorQueue* errChan_ = nullptr;
  StopQueue* shutdownSend_ = nullptr;
  StopQueue* shutdownReceive_ = nullptr;

  SendState send_ = SendState::kWaiting;
  std::string out_;
  size_t off_ = 0;
  Clock::time_point writeDeadline_;
  bool receiving_ = true;
  std::string reply_;
  Clock::time_point readDeadline_;
  // The receiver's error and its reply share recvBox_, the error added first.
  Outbox sendBox_, recvBox_;
  Error firstErr_;
};

// Sends until the request is out or the socket takes no more. An empty request skips the loop and
// is done at once.
void SingleUse::TryWrite() {
  while (off_ < out_.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
    // could end the process. After a partial send of 6 bytes out of 10, the next call offers the
    // remaining 4.
    ssize_t n = ::send(c_.conn.Get(), out_.data() + off_, out_.size() - off_, MSG_NOSIGNAL);
    if (n > 0) {
      off_ += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      // Returning in kWriting makes Run poll for POLLOUT and call again.
      if (Clock::now() < writeDeadline_) return;
      PostError(sendBox_, fmt::Errorf("%s send error: %v", c_.debugID, TimeoutError("write", c_.peer)));
    } else {
      PostError(sendBox_, fmt::Errorf("%s send error: %v", c_.debugID, OpError("write", c_.peer, errno)));
    }
    break;
  }
  send_ = SendState::kDone;
}

// However reading ended, the bytes gathered so far become the reply. The peer closing posts no
// error; a timeout has its own message if some bytes had arrived.
void SingleUse::ReadFailed(const Error& failure, Failure kind) {
  if (kind != Failure::kEOF) {
    if (kind == Failure::kTimeout && !reply_.empty())
      PostError(recvBox_, fmt::Errorf("%s data was received, connection timed-out", c_.debugID));
    else
      PostError(recvBox_, fmt::Errorf("%s read error: %+v", c_.debugID, failure));
  }
  logx::Debug.Printf("Unknown error waiting for data, error:%+v", failure);
  EndReceive();
}

void SingleUse::TryRead() {
  for (;;) {
    size_t have = reply_.size();
    // Receives straight into the tail of the reply, then cuts it to what came: with 100 bytes held
    // and a buffer of 64 it grows to 164, and a read of 20 leaves 120. A failed read restores 100.
    reply_.resize(have + bufferSize_);
    ssize_t n = ::recv(c_.conn.Get(), reply_.data() + have, bufferSize_, 0);
    // Saved at once, before later calls can change errno.
    int e = errno;
    reply_.resize(have + (n > 0 ? static_cast<size_t>(n) : 0));
    if (n > 0) {
      // The timeout therefore measures silence between chunks, not the length of the whole reply.
      readDeadline_ = Clock::now() + transfer_;
      if (eofOnValidJSON_) {
        // The whole reply is checked after each chunk: {"a": keeps the loop reading, and a
        // following 1} completes it.
        if (json::Valid(reply_)) return EndReceive();
        if (logx::Debug.Enabled()) {
          // Parsed a second time only to get the parser's message for the debug log.
          try {
            auto discarded = json::ParseOrThrow(reply_);
            (void)discarded;
          } catch (const nlohmann::json::exception& ex) {
            logx::Debug.Printf("%s Input not valid JSON:%+v", c_.debugID, ex.what());
          }
        }
      }
      // A shutdown request is looked at before every read.
      if (shutdownReceive_ && shutdownReceive_->TryTake()) {
        logx::Warning.Printf("%s receiver got shutdown.", c_.debugID);
        return EndReceive();
      }
      continue;
    }
    if (n == 0) return ReadFailed(Error("EOF"), Failure::kEOF);
    if (e == EINTR) continue;
    if (e == EAGAIN) {
      // The deadline counts only when nothing is left to read, so bytes already waiting are still
      // taken after it.
      if (Clock::now() >= readDeadline_) ReadFailed(TimeoutError("read", c_.peer), Failure::kTimeout);
      return;
    }
    return ReadFailed(OpError("read", c_.peer, e), Failure::kOther);
  }
}

void SingleUse::Run(std::string request) {
  // Declared before watch, which holds its address, so that it is destroyed after it.
  FdWaker waker;
  std::optional<WatchSet<BytesQueue, BytesQueue, ErrorQueue, StopQueue, StopQueue>> watch;
  if (sendChan_) {
    watch.emplace(&waker, *sendChan_, *receiveChan_, *errChan_, *shutdownSend_, *shutdownReceive_);
  } else {
    StartWrite(std::move(request));
  }
  reply_.reserve(bufferSize_);
  // The read clock starts before the request is sent; waiting for the request and writing it use
  // up the same time.
  readDeadline_ = Clock::now() + transfer_;

  for (;;) {
    if (send_ == SendState::kWaiting) {
      // Looked at before the request queue: if both hold a value, the request is left there
      // unsent.
      if (shutdownSend_->TryTake()) {
        logx::Warning.Printf("%s sender got shutdown.", c_.debugID);
        send_ = SendState::kDone;
      } else if (auto req = sendChan_->TryTake()) {
        StartWrite(std::move(*req));
      }
    }
    if (send_ == SendState::kWriting) TryWrite();
    if (receiving_ && shutdownReceive_ && shutdownReceive_->TryTake()) {
      logx::Warning.Printf("%s receiver got shutdown.", c_.debugID);
      EndReceive();
    }
    if (receiving_) TryRead();
    // A plain & so that both outboxes are flushed; && would skip the second whenever the first is
    // not yet empty.
    bool flushed = sendBox_.Flush() & recvBox_.Flush();
    if (send_ == SendState::kDone && !receiving_ && flushed) return;

    std::optional<Clock::time_point> deadline;
    short events = 0;
    if (send_ == SendState::kWriting) {
      events |= POLLOUT;
      deadline = writeDeadline_;
    }
    if (receiving_) {
      events |= POLLIN;
      if (!deadline || readDeadline_ < *deadline) deadline = readDeadline_;
    }
    // poll ignores a negative descriptor. With nothing to wait for on the socket, a hang-up there
    // would otherwise wake the loop again and again.
    pollfd fds[2] = {{events ? c_.conn.Get() : -1, events, 0}, {waker.Fd(), POLLIN, 0}};
    // Drained before the queues are looked at again, so a wake-up that comes later is not lost.
    // After a timeout the next pass finds the expired deadline in TryWrite or TryRead.
    if (::poll(fds, 2, PollTimeout(deadline)) > 0 && (fds[1].revents & POLLIN)) waker.Drain();
  }
}

}  // namespace

Error SingleUseConnection(socketTypeN socketType, bool server, const std::string& address, size_t bufferSize,
                          BytesQueue& sendChan, BytesQueue& receiveChan, ErrorQueue& errChan, StopQueue& shutdownSend,
                          StopQueue& shutdownReceive, int connectionTimeoutMs, int transferTimeoutMs,
                          bool eofOnValidJSON) {
  Conn c;
  if (Error err = CreateConn(socketType, server, address, connectionTimeoutMs, c)) {
    errChan.Put(err);
    logx::Error.Printf("SingleUseConnection exiting, createConn error:%v", err);
    return err;
  }
  SingleUse run(c, bufferSize, transferTimeoutMs, eofOnValidJSON);
  run.UseQueues(&sendChan, &receiveChan, &errChan, &shutdownSend, &shutdownReceive);
  run.Run();
  // Failures during the exchange went to errChan and are not repeated in the result.
  return {};
}

Error SendMessage(const Message& sendMsg, const std::string& address, size_t size, int connectionTimeoutMs,
                  int transferTimeoutMs, std::vector<uint8_t>& data) {
  data.clear();
  logx::Debug.Print("Client connection starting.");
  Conn c;
  Error err = CreateConn(SocketTypeUnixN, false, address, connectionTimeoutMs, c);
  if (err) {
    logx::Error.Printf("SendMessage socket received error:%+v", err);
    return err;
  }
  logx::Debug.Print("Client connection made.");
  std::string request;
  AppendMessage(request, sendMsg);
  SingleUse run(c, size, transferTimeoutMs, false);
  run.Run(std::move(request));
  if ((err = run.error())) {
    logx::Error.Printf("SendMessage socket received error:%+v", err);
    return err;
  }
  // The reply must hold its header and every data byte the header announces.
  const std::string& reply = run.reply();
  // Must come before decoding, which reads 8 bytes, and keeps the subtraction below from wrapping.
  if (reply.size() < MessageHeaderSizeBytes) {
    err = fmt::Errorf("%s reply cut short: %d bytes, less than a message header", c.debugID, reply.size());
    logx::Error.Printf("SendMessage socket received error:%+v", err);
    return err;
  }
  auto* bytes = reinterpret_cast<const uint8_t*>(reply.data());
  MessageHeader h = DecodeMessageHeader(bytes);
  // A reply of 20 bytes carries 12 of data: an announced 12 passes, 13 is cut short. Bytes beyond
  // the announced length are dropped.
  if (reply.size() - MessageHeaderSizeBytes < h.MessageLength) {
    err = fmt::Errorf("%s reply cut short: %d data bytes of the %d its header announces", c.debugID,
                      reply.size() - MessageHeaderSizeBytes, h.MessageLength);
    logx::Error.Printf("SendMessage socket received error:%+v", err);
    return err;
  }
  // Filled before the status check, so a non-zero status still hands the data over.
  data.assign(bytes + MessageHeaderSizeBytes, bytes + MessageHeaderSizeBytes + h.MessageLength);
  if (h.Status != 0) return fmt::Errorf("BIST command received non-zero status:%d", h.Status);
  return {};
}

}  // namespace veltrane::netx::socket
