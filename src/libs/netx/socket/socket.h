// Requests and replies between the service and programs on the device over
// stream sockets (Unix-domain; TCP is supported too).
//
// Three ways of talking, each on a connection of its own:
//  - SendMessage: one framed request and one framed reply (Message below).
//  - SingleUseConnection: one request of raw bytes, one reply of raw bytes.
//  - PersistentConnection: framed messages both ways until stopped.
// The last two talk to their owner through queues the owner creates and
// keeps; they run on the owner's task (start them on a thread of their own)
// and drive the connection from one event loop, so no task of theirs is left
// waiting once they return.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/chan/chan.h"
#include "platform/error/error.h"

namespace veltrane::netx::socket {

// Connection kinds. Only TCP and Unix are opened.
enum socketTypeN : int {
  SocketTypeIPN = 0,
  SocketTypeTCPN = 1,
  SocketTypeUDPN = 2,
  SocketTypeUnixN = 3,
};

// The fixed header of a framed message; on the wire each field is written
// big-endian, in this order, with nothing between them. The transport never
// fills in or corrects a field.
struct MessageHeader {
  uint8_t ProtocolVersion = 0;
  uint8_t SourceEntityType = 0;
  uint16_t MessageID = 0;
  uint16_t Status = 0;
  uint16_t MessageLength = 0;  // data bytes behind the header
};

inline constexpr size_t MessageHeaderSizeBytes =
    sizeof(MessageHeader::ProtocolVersion) + sizeof(MessageHeader::SourceEntityType) +
    sizeof(MessageHeader::MessageID) + sizeof(MessageHeader::Status) +
    sizeof(MessageHeader::MessageLength);
static_assert(MessageHeaderSizeBytes == 8);

struct Message : MessageHeader {
  std::vector<uint8_t> MessageData;
};

// Appends the header (as set, MessageLength included) and then the data.
void AppendMessage(std::string& out, const Message& m);
// Decodes the first MessageHeaderSizeBytes bytes of `b` (which must hold them).
MessageHeader DecodeMessageHeader(const uint8_t* b);

// Queues of a connection. Stop queues take any value; posting one means stop.
using StopQueue = chan::Queue<chan::Signal>;
using ErrorQueue = chan::Queue<Error>;
using BytesQueue = chan::Queue<std::string>;
using MessageQueue = chan::Queue<Message>;

// Sends `sendMsg` to the Unix socket at `address` and returns the data of
// the framed reply. `size` is the room first reserved for the reply (it
// grows as needed). The reply ends when the peer closes its end; a peer that
// keeps it open past `transferTimeoutMs` is an error. A reply shorter than
// its header, or than the length its header states, is an error; a reply
// Status other than 0 returns the data together with an error.
Error SendMessage(const Message& sendMsg, const std::string& address, size_t size,
                  int connectionTimeoutMs, int transferTimeoutMs, std::vector<uint8_t>& data);

// One request and one reply of raw bytes on a new connection. Takes the
// request from `sendChan` (or ends the sending at a value on `shutdownSend`),
// writes it once, and posts on `receiveChan` the reply: all bytes until the
// peer closes its end or a read times out, or with `eofOnValidJSON` as soon
// as they form one JSON value. Failures are posted on `errChan` (at most two,
// before the reply). Returns the failure to open the connection (also
// posted), or no error once the exchange is over and the connection closed.
Error SingleUseConnection(socketTypeN socketType, bool server, const std::string& address,
                          size_t bufferSize, BytesQueue& sendChan, BytesQueue& receiveChan,
                          ErrorQueue& errChan, StopQueue& shutdownSend, StopQueue& shutdownReceive,
                          int connectionTimeoutMs, int transferTimeoutMs, bool eofOnValidJSON);

// A long-lived connection carrying framed messages both ways until a value
// is posted on both stop queues. As a server it listens at `address`
// (a Unix socket file of mode 0600, peers of other users refused), accepts
// one client and removes the socket file when it ends. Each complete message
// read is posted on `receiveChan`; failures (the peer closing its end among
// them) on `errChan`. Returns the failure to open the connection (also
// posted), or no error once stopped and closed.
Error PersistentConnection(socketTypeN socketType, bool server, const std::string& address,
                           MessageQueue& sendChan, MessageQueue& receiveChan, ErrorQueue& errChan,
                           StopQueue& shutdownSend, StopQueue& shutdownReceive,
                           int connectionTimeoutMs, int transferTimeoutMs);

}  // namespace veltrane::netx::socket
