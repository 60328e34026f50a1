// The test system job "TestJob": a check of the system-job machinery whose
// work is one run of "ansible --version" and whose percent the jobs
// resource counts up, ten at each read, through the status hook.
#pragma once

#include <chrono>
#include <string>

#include "component/base/call.h"
#include "platform/http/http.h"

namespace veltrane::tmq {

// Action hook of "TestJob": resets the counter and starts the background
// task that runs the command and waits for the run to reach 100. 202. The
// writer, the request and the command are not used.
int Test(component::base::Call& c, const std::string& command);
// Status hook of "TestJob": closes a run whose counter or percent reached
// 100 (or that has a return code), else runs the command and moves the
// percent to the counter. False only when no job `id` is registered.
bool TestStatus(const std::string& id);

// The background task's pace: the wait between its checks (15 s) and how
// long it waits for the run to reach 100 (30 min). Tests shorten them.
struct TestJobTiming {
  std::chrono::milliseconds poll{15000};
  std::chrono::milliseconds limit{30 * 60 * 1000};
};
void SetTestJobTiming(const TestJobTiming& t);

}  // namespace veltrane::tmq
