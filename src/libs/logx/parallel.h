// Per-device reads of a scan or inventory: each device's commands run on one
// of a bounded number of tasks at once, results stay in the caller's order.
//
//   logx::ForEachBounded(devices.size(), runner, [&](std::size_t i) { Read(*devices[i]); });
#pragma once

#include <cstddef>
#include <functional>

#include "libs/logx/exec.h"

namespace veltrane::logx {

// How many devices are read at once (1: one after the other); 8 at start.
void SetDeviceReadParallelism(int n);
int DeviceReadParallelism();

// Runs work(i) for every i below n, on up to DeviceReadParallelism() tasks;
// returns when all are done. A runner that records or plays back an exec
// log numbers its commands in call order, so it gets one item after the
// other. The tasks answer from kept facts when the caller does
// (KeptFacts). An exception of one item is logged and ends only that item.
void ForEachBounded(std::size_t n, const ExecSource& execSource, const std::function<void(std::size_t)>& work);

}  // namespace veltrane::logx
