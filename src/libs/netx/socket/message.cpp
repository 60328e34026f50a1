/*
 * Converts between messages and their wire form: two single bytes, three 16-bit numbers, then the
 * data.
 */
#include "libs/netx/socket/socket.h"

namespace veltrane::netx::socket {

void AppendMessage(std::string& out, const Message& m) {
  out.reserve(out.size() + MessageHeaderSizeBytes + m.MessageData.size());
  out.push_back(static_cast<char>(m.ProtocolVersion));
  out.push_back(static_cast<char>(m.SourceEntityType));
  for (uint16_t v : {m.MessageID, m.Status, m.MessageLength}) {
    // High byte first: 258 goes out as 1, 2, and be16 below restores it as 1 << 8 | 2.
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v & 0xff));
  }
  out.append(reinterpret_cast<const char*>(m.MessageData.data()), m.MessageData.size());
}

// Reads b[0] to b[7], so the caller must have all eight bytes.
MessageHeader DecodeMessageHeader(const uint8_t* b) {
  auto be16 = [](const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); };
  MessageHeader h;
  h.ProtocolVersion = b[0];
  h.SourceEntityType = b[1];
  h.MessageID = be16(b + 2);
  h.Status = be16(b + 4);
  h.MessageLength = be16(b + 6);
  return h;
}

}  // namespace veltrane::netx::socket
