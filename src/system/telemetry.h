// Telemetry bundles: the Full documents of this system's devices, fetched
// from the service itself as a client would fetch them.
//
//   auto [text, deviceID] = system::TIRNTelemetry(r);   // types 1, 7 and 17
//   auto [text, deviceID] = system::Telemetry(r);       // the other types (Files only)
//
// Both build the device summary for a request of their own addressed to one
// of the host's addresses (the incoming request's Host when it is one,
// else the first) with the port of the service's HTTP listener (else
// HTTPS), so that every link carries the real port; the fetches go to that
// listener on loopback with that Host, carrying the incoming request's
// Authorization and nothing else.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "platform/http/http.h"

namespace veltrane::system {

using TelemetryResult = std::pair<std::string, std::optional<std::string>>;

// A JSON list of the devices' Full documents (those answered 200), their
// links turned to the devices' Telemetry resources; for a request naming a
// Redfish-proxied device, the enclosure alone (GET only). The device ID is
// the request's device under "/Storage/Devices/", else the first device's.
TelemetryResult TIRNTelemetry(http::Request& r);

// A JSON object: the summary's Self (the first device's Telemetry link) and
// Members, then "Members[i]" with each device's Full document (null when it
// could not be read as JSON). The device ID is the first device's.
TelemetryResult Telemetry(http::Request& r);

}  // namespace veltrane::system
