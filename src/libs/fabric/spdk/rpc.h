// The client of the device's storage stack: JSON-RPC 2.0 requests over its
// Unix socket, one request and one reply per connection, one exchange at a
// time process-wide. Replies come back with their member names in CamelCase
// ("identify_led" -> "IdentifyLed") so that the records of this package read
// them by field name.
//
//   RPCCall call{.Method = "tmq_get_blade"};
//   auto [reply, err] = call.Call();   // reply: converted JSON text
//
// The typed operations (methods.h) decode the reply and tell a refusal of
// the stack (RPCError) from a failed exchange (Error).
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error/error.h"
#include "platform/json/record.h"

namespace veltrane::fabric::spdk {

// The socket the storage stack listens on.
inline constexpr std::string_view kDefaultSocketPath = "/var/tmp/spdk.sock";

// Where calls go (tests point it at a fake stack). Takes the client's lock,
// so it waits for a call under way.
void SetSocketPath(std::string path);
// The factor applied to both time-outs (1.0 unless changed).
void SetTimeoutMultiplier(double m);

// Time-outs of one exchange, in whole milliseconds: 25 to connect; 600000
// per read for the two long operations (formatting the blade, creating a
// volume), 5000 for every other method.
int ConnectTimeoutMs();
int TransferTimeoutMs(std::string_view method);

// A request. Written compact, in member order, each member left out when
// empty; "params" members in ascending key order.
struct RPCCall {
  std::string JSONrpc = "2.0";
  std::string Method;
  int64_t ID = 1;
  std::map<std::string, nlohmann::json> Params;

  // Sends the request on a new connection and waits for the reply, which
  // ends at the first point where the bytes received form one JSON value
  // (or when the stack closes). Returns the reply with CamelCase member
  // names; when that conversion fails (empty, cut short, not an object),
  // the raw reply together with the error; on any earlier failure nothing
  // and the error.
  std::pair<std::string, Error> Call() const;

  static constexpr auto JSONFields() {
    using json::Optional;
    return json::Describe(json::Field("jsonrpc", &RPCCall::JSONrpc, Optional),
                          json::Field("method", &RPCCall::Method, Optional),
                          json::Field("id", &RPCCall::ID, Optional),
                          json::Field("params", &RPCCall::Params, Optional));
  }
};

// The stack's error object. String gives its compact JSON, absent members
// left out.
struct RPCError {
  std::optional<int64_t> Code;
  std::optional<std::string> Data;
  std::optional<std::string> Message;

  std::string String() const;

  static constexpr auto JSONFields() {
    using json::Optional;
    return json::Describe(json::Field("code", &RPCError::Code, Optional),
                          json::Field("data", &RPCError::Data, Optional),
                          json::Field("message", &RPCError::Message, Optional));
  }
};

// What an operation on the stack reports besides its result: nothing (Ok),
// a refusal of the stack (RPCErr: its error object, whatever the code), or
// a failure (Err: a required field missing - nothing is sent then -, the
// exchange failed, or the reply does not fit the method's reply record).
struct Outcome {
  std::optional<RPCError> RPCErr;
  Error Err;
  bool Ok() const { return !RPCErr && !Err; }
};

// A reply: the JSON-RPC header and the method's result. Every member is
// optional; the request's id is not compared and "jsonrpc" not checked.
template <class T>
struct RcpReturn {
  std::optional<RPCError> Error;
  std::optional<int64_t> ID;
  std::optional<std::string> JSONRPC;
  std::optional<T> Result;

  // Whether the stack refused: an error object came back. A code of 0, and
  // an object with a message but no code, are refusals too.
  bool Refused() const { return Error.has_value(); }

  static constexpr auto JSONFields() {
    using json::Optional;
    return json::Describe(json::Field("error", &RcpReturn::Error, Optional),
                          json::Field("id", &RcpReturn::ID, Optional),
                          json::Field("jsonrpc", &RcpReturn::JSONRPC, Optional),
                          json::Field("Result", &RcpReturn::Result, Optional));
  }
};

}  // namespace veltrane::fabric::spdk
