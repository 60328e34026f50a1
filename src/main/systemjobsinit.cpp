// The system-job kinds of the access server: the twelve templates and
// kinds with their hooks, the device-level reboot and shutdown, and the
// fail-back mark of an interrupted firmware update.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "global/paths.h"
#include "global/scratch.h"
#include "job/jobfiles.h"
#include "libs/cim/tables.h"
#include "main/startup.h"
#include "system/systemjob/systemjob.h"
#include "tmq/device.h"
#include "tmq/firmware.h"
#include "tmq/groupfirmware.h"
#include "tmq/groupops.h"
#include "tmq/testjob.h"

namespace veltrane::main {

namespace {

namespace systemjob = system::systemjob;

const std::vector<std::string> kSystemBlocksJobs = {
    "Reboot",   "Shutdown", "FactoryReset",           "FirmwareActivate", "FirmwareUpdate", "FormatBlade",
    "Sanitize", "TestJob",  "GroupOperationFWUpdate", "VolumeOperation",  "IndicatorLED",   "PowerMode"};

systemjob::StatePtr SystemKind(const std::string& id, bool prototype, bool errorNotCompleteAtStart) {
  auto st = std::make_shared<systemjob::State>();
  st->ID = st->FilePath = id;
  st->BlocksJobs = kSystemBlocksJobs;
  st->Prototype = prototype;
  st->ErrorNotCompleteAtStart = errorNotCompleteAtStart;
  return st;
}

}  // namespace

namespace {

std::vector<systemjob::StatePtr> SystemJobTemplates() {
  auto reset = SystemKind("FactoryReset", false, true);
  reset->Execute = tmq::FactoryReset;
  auto activate = SystemKind("FirmwareActivate", false, false);
  activate->ExecuteHTTP = tmq::FwActivate;
  activate->StatusFilePath = global::SaranthFwActivateStatusFilePath;
  activate->StatusUpdate = systemjob::UpdateFromFileStatus;
  auto update = SystemKind("FirmwareUpdate", false, true);
  update->ExecuteHTTP = tmq::FwUpdate;
  update->StatusFilePath = global::SaranthFwInstallActionFilePath;
  update->StatusUpdate = systemjob::ActionFromFileStatus;
  update->ActionToSystemState = {{3, cim::SystemStateActivateNeededN},
                                {4, cim::SystemStateActivateWithRebootNeededN},
                                {5, cim::SystemStateActivateInvalidatedByRebootN}};
  auto format = SystemKind("FormatBlade", false, true);
  format->ExecuteIntIntInt = tmq::Format;
  auto sanitize = SystemKind("Sanitize", false, true);
  sanitize->ExecuteInt = tmq::Sanitize;
  sanitize->StatusUpdate = tmq::SanitizeStatus;
  auto test = SystemKind("TestJob", false, true);
  test->ExecuteHTTPJobs = tmq::Test;
  test->StatusUpdate = tmq::TestStatus;
  // The group operations: templates the group actions clone.
  auto groupFw = SystemKind("GroupOperationFWUpdate", true, true);
  groupFw->ExecuteStrMap = tmq::GroupOperationFWUpdate;
  groupFw->StatusUpdate = tmq::GroupOperationRFFWUpdateStatus;
  auto groupDraltFw = SystemKind("GroupOperationDRALTFWUpdate", true, true);
  groupDraltFw->ExecuteStrMap = tmq::GroupOperationFWUpdate;
  groupDraltFw->StatusUpdate = tmq::GroupOperationDRALTFWUpdateStatus;
  auto volume = SystemKind("VolumeOperation", true, true);
  auto led = SystemKind("IndicatorLED", true, true);
  led->ExecuteStrInt = tmq::GroupOperationLEDIndicator;
  led->StatusUpdate = tmq::GroupOperationRFGenericStatus;
  auto groupReset = SystemKind("Reset", true, true);
  groupReset->ExecuteStr = tmq::GroupOperationReset;
  groupReset->StatusUpdate = tmq::GroupOperationRFGenericStatus;
  auto power = SystemKind("PowerMode", true, true);
  power->ExecuteStrInt = tmq::GroupOperationPowerMode;
  power->StatusUpdate = tmq::GroupOperationRFGenericStatus;
  return {reset, activate, update, format, sanitize, test, groupFw, groupDraltFw, volume, led, groupReset, power};
}

}  // namespace

void systemJobsInit(double timeoutMultiplier, const std::string& failbackMarker) {
  systemjob::DoInit(Runner(), SystemJobTemplates(), timeoutMultiplier);
  // The runs of the previous process are closed: their group inventories,
  // which hold the members' passwords, are of no more use.
  global::RemoveScratchEntries("GroupOperation");
  systemjob::FindState("Reboot")->Execute = tmq::Reboot;
  systemjob::FindState("Shutdown")->Execute = tmq::Shutdown;
  tmq::SetSystemJobs({.close = [](const std::string& id,
                                  const Error& err) { systemjob::UpdateStateErr(id, std::nullopt, err); },
                      .exists = [](const std::string& id) { return systemjob::FindState(id) != nullptr; },
                      .closeIfOpen = systemjob::CloseIfOpen});
  if (job::FailbackMarkerPresent(failbackMarker)) {
    if (auto st = systemjob::FindState("FirmwareUpdate")) {
      // Marked only when a run of it is on file: a file made here would
      // read as a run that never ends and block every group operation.
      std::lock_guard lk(st->mu);
      auto [exists, err] = st->ReadLocked();
      if (exists && !err) {
        st->Persisted.Action = 6;
        (void)st->WriteAlreadyLocked();
      }
    }
  }
}

}  // namespace veltrane::main
