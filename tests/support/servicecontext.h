// Test helper: the service context start-up hands to the device trees, made
// from what the test set up (the device type, the paths) and a runner. It
// lives for the process, like the one main builds: a tree registered in one
// test may still be reached from the next.
//
//   global::DeviceType = global::DeviceComputeN;
//   storage::DoInit(testing::ServiceContext(host_->runner));
#pragma once

#include "component/base/service.h"
#include "global/context.h"
#include "global/devicetype.h"
#include "global/escredentials.h"
#include "global/paths.h"
#include "job/launcher.h"
#include "libs/logx/exec.h"
#include "support/jobs.h"

namespace veltrane::testing {

inline const component::base::Service& ServiceContext(const logx::ExecSource& runner, bool performance = false) {
  static logx::ExecSource kept;
  static component::base::ServiceSettings settings;
  static component::base::ServicePaths paths;
  static component::base::Service svc;
  kept = runner;
  settings.performance = performance;
  settings.redfishCredentials = global::RedfishCredentials;
  paths.sesFwUpload = global::Ctx().paths.sesFwUpload;
  svc = {.runner = &kept,
         .settings = &settings,
         .deviceType = global::DeviceType,
         .paths = &paths,
         .jobs = &testing::JobLauncher()};
  return svc;
}

}  // namespace veltrane::testing
