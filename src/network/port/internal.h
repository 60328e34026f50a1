// Shared inside the ports package: the runner, the filter test and the
// pieces of the PUT road.
#pragma once

#include <string>
#include <string_view>

#include "component/base/call.h"
#include "network/port/port.h"

namespace veltrane::network::port {

// The runner set by DoInit (a local runner before that).
const logx::ExecSource& ExecSource();

// Whether `pattern` finds a non-empty match in `text`; an empty pattern
// lets everything pass, one that does not compile nothing.
bool FilterMatches(const std::string& pattern, std::string_view text);
// Forgets the interface facts kept for concurrent listings (after a change
// of the ports' settings).
void DropInterfaceFacts();

// Records one listed address into the current configuration by its origin.
void RecordAddress(ConfigNetworkInputs& cfg, int64_t origin, const std::string& address, bool v4);

// A static address origin without an address: answered 400 (true).
bool RefuseStaticWithoutAddress(component::base::Call& c, const Port& reqPort);

// The address appliers: each answers the request itself.
void handlerPutNetworkTmq(const PortsPtr& ports, component::base::Call& c, const Port& reqPort);
// The port the call names (its id) is the one changed.
void handlerPutNetworkD(const PortsPtr& ports, component::base::Call& c, const Port& reqPort);

// Device type 17: the PATCH of the I/O module's Ethernet interface on the
// proxied enclosure the request names (IPv4 settings only).
void handlerPutNetworkTIRN(const PortsPtr& ports, component::base::Call& c, const Port& reqPort);
void handlerPutNetworkComputeProxy(const PortsPtr& ports, component::base::Call& c, const Port& reqPort,
                                   const std::string& deviceHandle);

// The host's ports as the systemd-networkd files configure them, each with
// its file; none when the files cannot be read.
PortsPtr newPortsFromNetworkD(http::Request& r, const std::string& ifaceFilter, const std::string& addrFilter,
                              bool registerRoutes);

}  // namespace veltrane::network::port
