// The device job kinds each device type carries, with the operations that
// carry them out.
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "global/devicetype.h"
#include "global/paths.h"
#include "job/job.h"
#include "job/jobfiles.h"
#include "libs/cim/tables.h"
#include "main/startup.h"
#include "platform/file/file.h"
#include "tmq/device.h"
#include "tmq/firmware.h"
#include "tmq/redfish.h"

namespace veltrane::main {

namespace {

const std::vector<std::string> kBlocksJobs = {"Reboot",         "Shutdown",    "FactoryReset", "FirmwareActivate",
                                              "FirmwareUpdate", "FormatBlade", "Sanitize",     "VolumeOperation"};

job::StatePtr Kind(const std::string& id) {
  auto st = std::make_shared<job::State>();
  st->ID = st->FilePath = id;
  st->BlocksJobs = kBlocksJobs;
  return st;
}

bool OneOf(std::initializer_list<global::DeviceTypeN> types) {
  for (auto t : types)
    if (global::DeviceType == t) return true;
  return false;
}

}  // namespace

void jobsInit(double timeoutMultiplier, const std::string& failbackMarker) {
  using namespace global;
  tmq::DoInit(Runner(), timeoutMultiplier);
  const bool proxy = OneOf({DeviceComputeN, DeviceTIRNN});

  std::vector<job::StatePtr> kinds;
  if (OneOf({DeviceComputeN, DeviceZantheEMIN, DeviceTollenCrestN, DeviceSaranthStorageBladeN,
             DeviceSaranthBMCBladeN, DeviceTIRNN})) {
    auto reset = Kind("FactoryReset");
    reset->Execute = tmq::FactoryReset;
    reset->ErrorNotCompleteAtStart = true;

    // Firmware: the proxying types follow their enclosures' own updates;
    // the blades install and activate through the device's tools, fed back
    // through status files; the enclosures install nothing.
    auto activate = Kind("FirmwareActivate");
    auto update = Kind("FirmwareUpdate");
    update->ErrorNotCompleteAtStart = true;
    if (proxy) {
      activate->ExecuteHTTPString = tmq::FwActivateProxyRedfish;
      activate->StatusUpdate = tmq::FwUpdateStatusProxyRedfish;
      update->ExecuteHTTPString = tmq::FwUpdateProxyRedfish;
      update->StatusUpdate = tmq::FwUpdateStatusProxyRedfish;
    } else {
      activate->ExecuteHTTP = tmq::FwActivate;
      activate->StatusFilePath = SaranthFwActivateStatusFilePath;
      activate->StatusUpdate = job::UpdateFromFileStatus;
      update->ExecuteHTTP = OneOf({DeviceSaranthStorageBladeN, DeviceSaranthBMCBladeN}) ? tmq::FwUpdateSaranth
                                                                                        : tmq::FwUpdate;
      update->StatusFilePath = SaranthFwInstallActionFilePath;
      update->StatusUpdate = tmq::FileStatus;
    }
    update->ActionToSystemState = {{3, cim::SystemStateActivateNeededN},
                                  {4, cim::SystemStateActivateWithRebootNeededN},
                                  {5, cim::SystemStateActivateInvalidatedByRebootN}};
    if (DeviceType == DeviceTIRNN) update->ActionToSystemState[0] = cim::SystemStateCompletedN;

    auto format = Kind("FormatBlade");
    format->ExecuteIntIntInt = tmq::Format;
    format->ErrorNotCompleteAtStart = true;
    auto sanitize = Kind("Sanitize");
    sanitize->ExecuteInt = tmq::Sanitize;
    sanitize->StatusUpdate = tmq::SanitizeStatus;
    sanitize->ErrorNotCompleteAtStart = true;
    auto volume = Kind("VolumeOperation");
    volume->Prototype = true;
    volume->ErrorNotCompleteAtStart = true;
    kinds = {reset, activate, update, format, sanitize, volume};
  }
  job::DoInit(Runner(), timeoutMultiplier, std::move(kinds));

  if (OneOf({DeviceZantheEMIN, DeviceTollenCrestN, DeviceSaranthStorageBladeN, DeviceSaranthBMCBladeN})) {
    job::FindState("Reboot")->Execute = tmq::Reboot;
    job::FindState("Shutdown")->Execute = tmq::Shutdown;
  }
  if (OneOf({DeviceTollenCrestN, DeviceSaranthStorageBladeN, DeviceSaranthBMCBladeN}) &&
      job::FailbackMarkerPresent(failbackMarker)) {
    if (auto st = job::FindState("FirmwareUpdate")) {
      std::lock_guard lk(st->mu);
      st->Persisted.Action = 6;
      (void)st->WriteLocked();
    }
  }
}

}  // namespace veltrane::main
