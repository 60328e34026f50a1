// The system-job kinds of the access server: the twelve templates and
// kinds with their hooks, the device-level reboot and shutdown, and the
// fail-back mark of an interrupted firmware update.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "global/context.h"
#include "global/paths.h"
#include "global/scratch.h"
#include "job/job.h"
#include "job/jobfiles.h"
#include "libs/cim/tables.h"
#include "main/startup.h"
#include "tmq/device.h"
#include "tmq/firmware.h"
#include "tmq/groupfirmware.h"
#include "tmq/groupops.h"
#include "tmq/testjob.h"

namespace veltrane::main {

namespace {

// One list serves every kind built by SystemKind, whichever kind it is. Entries are matched as
// plain text, so a kind renamed in the templates below has to be renamed here as well.
const std::vector<std::string> kSystemBlocksJobs = {
    "Reboot",   "Shutdown", "FactoryReset",           "FirmwareActivate", "FirmwareUpdate", "FormatBlade",
    "Sanitize", "TestJob",  "GroupOperationFWUpdate", "VolumeOperation",  "IndicatorLED",   "PowerMode"};

// The ID doubles as the file path, so two kinds with the same ID would share one path. Hooks stay
// unset here; SystemJobTemplates fills them in on the returned state.
job::StatePtr SystemKind(const std::string& id, bool prototype, bool errorNotCompleteAtStart) {
  auto st = std::make_shared<job::State>();
  st->ID = st->FilePath = id;
  st->BlocksJobs = kSystemBlocksJobs;
  st->Prototype = prototype;
  st->ErrorNotCompleteAtStart = errorNotCompleteAtStart;
  return st;
}

// Shared start hook of both group firmware templates, which differ in their ID and in the status
// hook that follows the run.
int GroupFirmwareUpdate(const job::Args& a) { return tmq::GroupOperationFWUpdate(a.jobID, a.params); }

// Builds the states that systemJobsInit hands to the registry. The status file paths are taken
// from the global context at this moment, so deviceInit must have settled them before; the hooks
// themselves run only when a job is started or its status is asked for.
std::vector<job::StatePtr> SystemJobTemplates() {
  auto reset = SystemKind("FactoryReset", false, true);
  reset->start = [](const job::Args&) { return tmq::FactoryReset(); };
  auto activate = SystemKind("FirmwareActivate", false, false);
  // The call is dereferenced unchecked, here and in the FirmwareUpdate and TestJob hooks, so
  // whoever starts one of these kinds must set it in the arguments.
  activate->start = [](const job::Args& a) { return tmq::FwActivate(*a.call); };
  activate->StatusFilePath = global::Ctx().paths.saranthFwActivateStatus;
  activate->StatusUpdate = [](const std::string& id) { return job::Systems().UpdateFromFileStatus(id); };
  auto update = SystemKind("FirmwareUpdate", false, true);
  update->start = [](const job::Args& a) { return tmq::FwUpdate(*a.call); };
  update->StatusFilePath = global::Ctx().paths.saranthFwInstallAction;
  update->StatusUpdate = [](const std::string& id) { return job::Systems().ActionFromFileStatus(id); };
  // Maps the persisted action number to the system state it stands for: an action of 4, for
  // example, gives SystemStateActivateWithRebootNeededN. The action 6 that systemJobsInit stores
  // for a fail-back has no entry here.
  update->ActionToSystemState = {{3, cim::SystemStateActivateNeededN},
                                {4, cim::SystemStateActivateWithRebootNeededN},
                                {5, cim::SystemStateActivateInvalidatedByRebootN}};
  auto format = SystemKind("FormatBlade", false, true);
  format->start = [](const job::Args& a) { return tmq::Format(a.blockSize, a.secureErase, a.setCount); };
  auto sanitize = SystemKind("Sanitize", false, true);
  sanitize->start = [](const job::Args& a) { return tmq::Sanitize(a.value); };
  sanitize->StatusUpdate = tmq::SanitizeStatus;
  auto test = SystemKind("TestJob", false, true);
  test->start = [](const job::Args& a) { return tmq::Test(*a.call, a.jobID); };
  test->StatusUpdate = tmq::TestStatus;
  // The group operations: templates the group actions clone.
  auto groupFw = SystemKind("GroupOperationFWUpdate", true, true);
  groupFw->start = GroupFirmwareUpdate;
  groupFw->StatusUpdate = tmq::GroupOperationRFFWUpdateStatus;
  auto groupDraltFw = SystemKind("GroupOperationDRALTFWUpdate", true, true);
  groupDraltFw->start = GroupFirmwareUpdate;
  groupDraltFw->StatusUpdate = tmq::GroupOperationDRALTFWUpdateStatus;
  auto volume = SystemKind("VolumeOperation", true, true);
  auto led = SystemKind("IndicatorLED", true, true);
  led->start = [](const job::Args& a) { return tmq::GroupOperationLEDIndicator(a.jobID, a.value); };
  // The LED, Reset and PowerMode group kinds share this one status hook, so a change to it reaches
  // all three.
  led->StatusUpdate = tmq::GroupOperationRFGenericStatus;
  auto groupReset = SystemKind("Reset", true, true);
  groupReset->start = [](const job::Args& a) { return tmq::GroupOperationReset(a.jobID); };
  groupReset->StatusUpdate = tmq::GroupOperationRFGenericStatus;
  auto power = SystemKind("PowerMode", true, true);
  power->start = [](const job::Args& a) { return tmq::GroupOperationPowerMode(a.jobID, a.value); };
  power->StatusUpdate = tmq::GroupOperationRFGenericStatus;
  return {reset, activate, update, format, sanitize, test, groupFw, groupDraltFw, volume, led, groupReset, power};
}

}  // namespace

// Init must come first: the lookups below search the registry it fills. initModules calls this on
// one device type only, after jobsInit and with the default marker path.
void systemJobsInit(job::Launcher& launcher, double timeoutMultiplier, const std::string& failbackMarker) {
  job::Systems().Init(Runner(), launcher, global::Ctx().paths.systemJobsDir, timeoutMultiplier, SystemJobTemplates());
  // The runs of the previous process are closed: their group inventories,
  // which hold the members' passwords, are of no more use.
  global::RemoveScratchEntries("GroupOperation");
  // Reboot and Shutdown are not among the templates above, so their start hooks are attached here.
  // The lookup result is used directly, which requires both IDs to be in the registry once Init
  // has returned.
  job::Systems().FindState("Reboot")->start = [](const job::Args&) { return tmq::Reboot(); };
  job::Systems().FindState("Shutdown")->start = [](const job::Args&) { return tmq::Shutdown(); };
  if (job::FailbackMarkerPresent(failbackMarker)) {
    if (auto st = job::Systems().FindState("FirmwareUpdate")) {
      // Marked only when a run of it is on file: a file made here would
      // read as a run that never ends and block every group operation.
      std::lock_guard lk(st->mu);
      // The state's mutex is held from this read through the write, so no other holder of the lock
      // can change the run in between.
      auto [exists, err] = st->ReadLocked();
      // A failed read leaves the stored run as it is, just like a missing one.
      if (exists && !err) {
        st->Persisted.Action = 6;
        (void)st->WriteLocked();
      }
    }
  }
}

}  // namespace veltrane::main
