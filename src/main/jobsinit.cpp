// The device job kinds each device type carries, with the operations that
// carry them out.
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "global/context.h"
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

// Kind gives this same list to each state it makes, the state's own kind included: FormatBlade
// lists FormatBlade. The entries are plain text and must match the job IDs exactly.
const std::vector<std::string> kBlocksJobs = {"Reboot",         "Shutdown",    "FactoryReset", "FirmwareActivate",
                                              "FirmwareUpdate", "FormatBlade", "Sanitize",     "VolumeOperation"};

// Makes a state whose ID also serves as its FilePath. The start operation is left unset for the
// caller to fill in.
job::StatePtr Kind(const std::string& id) {
  auto st = std::make_shared<job::State>();
  st->ID = st->FilePath = id;
  st->BlocksJobs = kBlocksJobs;
  return st;
}

// These two adapt the proxied firmware calls to the signature of `start`. Both dereference a.call,
// so a proxied job must be started with its call set.
int FollowActivation(const job::Args& a) { return tmq::FwActivateProxyRedfish(*a.call, a.jobID); }
int FollowUpdate(const job::Args& a) { return tmq::FwUpdateProxyRedfish(*a.call, a.jobID); }

// Compares with the device type in force at the moment of the call, so SetDeviceType must have run
// before jobsInit.
bool OneOf(std::initializer_list<global::DeviceTypeN> types) {
  for (auto t : types)
    if (global::DeviceType == t) return true;
  return false;
}

}  // namespace

// Works in three steps that can't be reordered: build the kinds for this device type, hand them to
// Init, then look states up again with FindState to complete them.
void jobsInit(job::Launcher& launcher, double timeoutMultiplier, const std::string& failbackMarker) {
  using namespace global;
  tmq::DoInit(Runner(), timeoutMultiplier);
  const bool proxy = OneOf({DeviceComputeN, DeviceTIRNN});

  // Stays empty for a device type outside the list below; Init is still called then.
  std::vector<job::StatePtr> kinds;
  if (OneOf({DeviceComputeN, DeviceZantheEMIN, DeviceTollenCrestN, DeviceSaranthStorageBladeN,
             DeviceSaranthBMCBladeN, DeviceTIRNN})) {
    auto reset = Kind("FactoryReset");
    reset->start = [](const job::Args&) { return tmq::FactoryReset(); };
    reset->ErrorNotCompleteAtStart = true;

    // Firmware: the proxying types follow their enclosures' own updates;
    // the blades install and activate through the device's tools, fed back
    // through status files; the enclosures install nothing.
    auto activate = Kind("FirmwareActivate");
    auto update = Kind("FirmwareUpdate");
    update->ErrorNotCompleteAtStart = true;
    if (proxy) {
      activate->start = FollowActivation;
      activate->proxied = true;
      activate->StatusUpdate = tmq::FwUpdateStatusProxyRedfish;
      update->start = FollowUpdate;
      update->proxied = true;
      update->StatusUpdate = tmq::FwUpdateStatusProxyRedfish;
    } else {
      activate->start = [](const job::Args& a) { return tmq::FwActivate(*a.call); };
      activate->StatusFilePath = Ctx().paths.saranthFwActivateStatus;
      // Devices() is reached when a status is asked for, not while the kinds are being built,
      // which happens before Init.
      activate->StatusUpdate = [](const std::string& id) { return job::Devices().UpdateFromFileStatus(id); };
      // Of the four types that get here, the two Saranth blades install through FwUpdateSaranth;
      // DeviceZantheEMIN and DeviceTollenCrestN use FwUpdate.
      if (OneOf({DeviceSaranthStorageBladeN, DeviceSaranthBMCBladeN}))
        update->start = [](const job::Args& a) { return tmq::FwUpdateSaranth(*a.call); };
      else
        update->start = [](const job::Args& a) { return tmq::FwUpdate(*a.call); };
      update->StatusFilePath = Ctx().paths.saranthFwInstallAction;
      update->StatusUpdate = tmq::FileStatus;
    }
    // Maps the action number of an update to the system state it stands for: action 4 gives
    // SystemStateActivateWithRebootNeededN. It applies to proxied and local updates alike.
    update->ActionToSystemState = {{3, cim::SystemStateActivateNeededN},
                                  {4, cim::SystemStateActivateWithRebootNeededN},
                                  {5, cim::SystemStateActivateInvalidatedByRebootN}};
    // Only this type gets an entry for action 0; DeviceComputeN, though proxied as well, does not.
    if (DeviceType == DeviceTIRNN) update->ActionToSystemState[0] = cim::SystemStateCompletedN;

    auto format = Kind("FormatBlade");
    format->start = [](const job::Args& a) { return tmq::Format(a.blockSize, a.secureErase, a.setCount); };
    format->ErrorNotCompleteAtStart = true;
    auto sanitize = Kind("Sanitize");
    sanitize->start = [](const job::Args& a) { return tmq::Sanitize(a.value); };
    sanitize->StatusUpdate = tmq::SanitizeStatus;
    sanitize->ErrorNotCompleteAtStart = true;
    // Unlike the other kinds here, this one is given no start operation.
    auto volume = Kind("VolumeOperation");
    volume->Prototype = true;
    volume->ErrorNotCompleteAtStart = true;
    kinds = {reset, activate, update, format, sanitize, volume};
  }
  // The vector is moved away, so from here on the states are reached through FindState.
  job::Devices().Init(Runner(), launcher, global::Ctx().paths.support, timeoutMultiplier, std::move(kinds));

  if (OneOf({DeviceZantheEMIN, DeviceTollenCrestN, DeviceSaranthStorageBladeN, DeviceSaranthBMCBladeN})) {
    // Reboot and Shutdown are not among `kinds`, yet the result is dereferenced at once: for these
    // four types both states must exist when Init returns.
    job::Devices().FindState("Reboot")->start = [](const job::Args&) { return tmq::Reboot(); };
    job::Devices().FindState("Shutdown")->start = [](const job::Args&) { return tmq::Shutdown(); };
  }
  // The marker is looked for only on these three types; DeviceZantheEMIN, included just above, is
  // left out.
  if (OneOf({DeviceTollenCrestN, DeviceSaranthStorageBladeN, DeviceSaranthBMCBladeN}) &&
      job::FailbackMarkerPresent(failbackMarker)) {
    if (auto st = job::Devices().FindState("FirmwareUpdate")) {
      // The state's mutex is held across both the change and WriteLocked, so that no other holder
      // of the lock sees the new action before the write has been tried.
      std::lock_guard lk(st->mu);
      // 6 has no entry in the ActionToSystemState map filled above, which for these types holds
      // just 3, 4 and 5.
      st->Persisted.Action = 6;
      (void)st->WriteLocked();
    }
  }
}

}  // namespace veltrane::main
