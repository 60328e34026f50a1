// Test helper: the job launcher the tests' registries run their work on
// (the service's is main's own), and the two registries set up as start-up
// sets them up, in the directories the test chose (paths.support,
// paths.systemJobsDir).
//
//   testing::InitDeviceJobs({}, {kind});
//   job::Devices().Start(...);
#pragma once

#include <utility>
#include <vector>

#include "global/context.h"
#include "global/paths.h"
#include "job/job.h"
#include "job/launcher.h"
#include "libs/logx/exec.h"

namespace veltrane::testing {

inline job::Launcher& JobLauncher() {
  static auto* l = new job::Launcher();
  return *l;
}

inline void InitDeviceJobs(const logx::ExecSource& exs, std::vector<job::StatePtr> kinds) {
  job::Devices().Init(exs, JobLauncher(), global::Ctx().paths.support, 1, std::move(kinds));
}

inline void InitSystemJobs(const logx::ExecSource& exs, std::vector<job::StatePtr> kinds) {
  job::Systems().Init(exs, JobLauncher(), global::Ctx().paths.systemJobsDir, 1, std::move(kinds));
}

}  // namespace veltrane::testing
