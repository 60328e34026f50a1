// The network switch's own operating system: its name and version, the
// bandwidth of its Ethernet ports, and the per-port queue counters written
// as the network-statistics source file that the statistics sampler reads.
// The counters come from the switch's configuration and counters databases
// through redis-dump, and from portstat.
//
//   osx::GetSonicOS(runner, host);                   // OSName, OSVersion, OSDescription
//   auto [total, available] = osx::GetBandwidth(runner);
//   if (osx::GetPerformance(runner)) ... logx::statsPaths.netSource rewritten ...
#pragma once

#include <cstdint>
#include <utility>

#include "libs/logx/exec.h"

namespace veltrane::osx {

class HostFacts;

// Replaces the three operating-system facts with the switch system's name,
// version and description; keeps them as they are when it cannot be asked.
void GetSonicOS(const logx::ExecSource& execSource, HostFacts& host);

// The total speed of the Ethernet ports and the part of it not in use, in
// bits per second; (0, 0) when the port table cannot be read, (total so
// far, 0) when a port's load cannot be read.
std::pair<int64_t, int64_t> GetBandwidth(const logx::ExecSource& execSource);

// Rewrites the statistics source file (logx::statsPaths.netSource) whole with
// one 15-field line per port; false when a database read fails (the file is
// then untouched) or the file cannot be written.
bool GetPerformance(const logx::ExecSource& execSource);

}  // namespace veltrane::osx
