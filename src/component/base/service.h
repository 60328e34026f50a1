// What start-up hands to every device tree, built once in main: the one
// command runner, the settings the trees read, the device type, the
// service's paths and the job launcher. It only points at what main keeps
// for the life of the process, so a tree keeps a copy.
//
//   base::Service svc{.runner = &Runner(), .settings = &settings, .deviceType = global::DeviceType,
//                     .paths = &paths, .jobs = &JobLauncher()};
//   storage::DoInit(svc);
//   storage::RegisterRoutes();     // its tree is registered with the same service
#pragma once

#include <functional>
#include <string>
#include <thread>

#include "global/devicetype.h"
#include "libs/logx/exec.h"
#include "libs/redfishclient/redfishclient.h"

namespace veltrane::job {
class Launcher;
}

namespace veltrane::component::base {

// The settings the trees read.
struct ServiceSettings {
  // The -performance switch: the documents carry the I/O statistics.
  bool performance = false;
  // The credentials of requests to Redfish enclosures, as configured at the
  // time of the call.
  std::function<redfishclient::Credentials()> redfishCredentials;
};

// The service's files the trees use.
struct ServicePaths {
  // Where an enclosure's firmware image is staged before its update.
  std::string sesFwUpload;
};

struct Service {
  const logx::ExecSource* runner = nullptr;
  const ServiceSettings* settings = nullptr;
  global::DeviceTypeN deviceType = global::DeviceUnsupportedN;
  const ServicePaths* paths = nullptr;
  job::Launcher* jobs = nullptr;
  // Runs a read no first answer needs on a thread of its own once the
  // servers listen and the doorbell's facts are in; unset, at once.
  std::function<void(std::function<void()>)> afterListening;
  void Later(std::function<void()> read) const {
    if (afterListening)
      afterListening(std::move(read));
    else
      std::thread(std::move(read)).detach();
  }
};

}  // namespace veltrane::component::base
