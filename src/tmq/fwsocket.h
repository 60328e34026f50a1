// The firmware-status socket of the blades: the storage daemon's progress
// reports on a firmware installation become updates of the running
// "FirmwareUpdate" job.
//
//   tmq::tmqFwSocketStartServer();   // start-up, types 12 and 13; runs for the life of the process
#pragma once

#include <stop_token>
#include <string>

#include "libs/netx/socket/socket.h"

namespace veltrane::tmq {

inline constexpr const char* kFwSocketPath = "/var/run/pelmar.sock";

// Starts serving kFwSocketPath on a task of its own and returns.
void tmqFwSocketStartServer();

// Serves the socket at `path` (mode 0600, clients of other users refused)
// until `stop` is requested: one client at a time, listening again after
// each one leaves or its connection fails. Status messages are taken at
// most ten a second.
void ServeFwSocket(const std::string& path, std::stop_token stop);

// One connection's polling loop: handles messages until the transport
// reports an error (logged) or `stop` is requested.
void tmqFwSocketListener(netx::socket::MessageQueue& socketServerR, netx::socket::ErrorQueue& socketErrChan,
                         std::stop_token stop);

}  // namespace veltrane::tmq
