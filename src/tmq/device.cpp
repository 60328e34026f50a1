/*
 * Carries out the device-wide actions: reboot, shutdown and factory reset. Each checks the device
 * type first, then either refuses with 501 or queues work under a fixed job name and answers 202
 * at once, so the outcome is found in the job and not in the return value. The queued work waits
 * for the start delay, runs its tool through the shared execSource and records the result in the
 * job. DoInit has to come before any of them, because it sets that source without a lock. Format
 * and Sanitize only log and refuse.
 */
#include "tmq/device.h"
#include "global/context.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>

#include "global/devicetype.h"
#include "global/paths.h"
#include "job/job.h"
#include "job/launcher.h"
#include "libs/logx/log.h"
#include "libs/osx/power.h"

namespace veltrane::tmq {

namespace {

constexpr uint64_t kMinuteDelay = 1;
constexpr const char* kBladeReboot = "/usr/bin/pelmar-reboot";
constexpr const char* kBladeShutdown = "/usr/bin/pelmar-shutdown";
constexpr const char* kFactoryResetTool = "/usr/bin/factory_reset";

// Read by the queued work when it runs, not copied when it is queued.
logx::ExecSource execSource;
std::atomic<double> timeoutMultiplier{1.0};

bool Blade() {
  return global::DeviceType == global::DeviceSaranthStorageBladeN ||
         global::DeviceType == global::DeviceSaranthBMCBladeN;
}

bool Enclosure() {
  return global::DeviceType == global::DeviceZantheEMIN || global::DeviceType == global::DeviceTollenCrestN;
}

// Runs a blade tool after the start delay and closes the device job with
// its outcome.
void BladeTool(const std::string& jobID, const char* tool, const char* errorFormat, const char* done) {
  // Captured by value, because jobID is a reference that may be gone by the time the work runs.
  // The three texts are plain pointers and have to be literals or live as long; errorFormat needs
  // exactly one %s.
  job::Devices().Run(jobID, [=](const job::Work& work) {
    // A false answer from the wait ends the work before the tool is started.
    if (!work.Wait(job::StartDelay())) return;
    logx::CmdError cerr = execSource.LoggedExec({tool}).Err;
    job::Devices().UpdateStateCmdErr(jobID, &cerr);
    if (cerr.ReturnCode != 0) logx::Error.Printf(errorFormat, cerr.Stderr);
    logx::Info.Print(done);
  });
}

// Creates `dir` with its missing parents, mode 0755.
Error MakeDirectory(const std::string& dir) {
  struct stat sb;
  // Starts at 1 to step over a leading slash. For "/a/b" it stops at 2 and 4 and handles "/a",
  // then "/a/b"; parts that exist keep their mode.
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    const std::string part = dir.substr(0, pos);
    if (stat(part.c_str(), &sb) == 0) continue;
    // EEXIST is accepted because someone else may create the part after the check. The chmod is
    // needed since the umask can narrow the mode given to mkdir.
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return Error("mkdir " + part + ": " + strerror(errno));
    ::chmod(part.c_str(), 0755);
  }
  return {};
}

}  // namespace

void DoInit(const logx::ExecSource& exs, double multiplier) {
  execSource = exs;
  // Zero or a negative multiplier is ignored and the earlier value stays, 1.0 at the start.
  if (multiplier > 0) timeoutMultiplier.store(multiplier);
}

const logx::ExecSource& Runner() { return execSource; }
double TimeoutMultiplier() { return timeoutMultiplier.load(); }

int Reboot() {
  if (Blade()) {
    logx::Info.Print("Preparing to reboot.");
    BladeTool("Reboot", kBladeReboot, "Error calling reboot, error:%s", "Reboot called.");
    return 202;
  }
  // The enclosures and the access server's system job: nothing here reboots
  // them, so nothing is started and no run reports a reboot that never was.
  logx::Error.Printf("Reboot is not performed on device type %d", static_cast<int>(global::DeviceType));
  return 501;
}

int Shutdown() {
  if (Blade()) {
    logx::Debug.Print("Preparing to shutdown.");
    BladeTool("Shutdown", kBladeShutdown, "Error calling shutdown, error:%s", "Shutdown called.");
    return 202;
  }
  if (Enclosure()) {
    logx::Error.Printf("Shutdown is not performed on device type %d", static_cast<int>(global::DeviceType));
    return 501;
  }
  // The access server's system job: the host itself powers off.
  logx::Debug.Print("Preparing to shutdown.");
  // This job lives with the system jobs, unlike the blade tools, which use the device jobs; the
  // update below has to go to the same place.
  job::Systems().Run("Shutdown", [](const job::Work& work) {
    if (!work.Wait(job::StartDelay())) return;
    Error err = osx::Shutdown(execSource, false, kMinuteDelay);
    job::Systems().UpdateStateErr("Shutdown", std::nullopt, err);
    if (err) logx::Error.Printf("Error calling shutdown, error:%+v", err);
    logx::Info.Print("Shutdown called.");
  });
  return 202;
}

int FactoryReset() {
  if (!Blade()) {
    logx::Error.Printf("Factory reset is not performed on device type %d", static_cast<int>(global::DeviceType));
    return 501;
  }
  logx::Info.Print("Calling factory reset.");
  job::Devices().Run("FactoryReset", [](const job::Work& work) {
    if (!work.Wait(job::StartDelay())) return;
    logx::CmdError cerr = execSource.LoggedExec({"sudo", kFactoryResetTool, ""}).Err;
    if (cerr.ReturnCode != 0) logx::Error.Printf("Error during factory reset, error: %s", cerr.String());
    logx::Info.Print("Factory reset process complete.");
    // The tool may have removed the persistent directory and the jobs in it.
    if (MakeDirectory(global::Ctx().paths.persistent)) logx::Error.Print("Cannot create presistent directory");
    (void)job::Devices().CreatePersistentDirectory();
    if (auto st = job::Devices().FindState("FactoryReset")) (void)st->Write();
    // Comes last, so the tool's outcome is recorded once the job's storage is back.
    job::Devices().UpdateStateCmdErr("FactoryReset", &cerr);
  });
  return 202;
}

int Format(int blockSize, int secureErase, int setCount) {
  logx::Error.Printf("Format is not performed, blockSize:%d, secureErase:%d, setCount:%d", blockSize, secureErase,
                     setCount);
  return 501;
}

int Sanitize(int sanact) {
  logx::Error.Printf("Sanitize is not performed, sanact:%d", sanact);
  return 501;
}

bool SanitizeStatus(const std::string& id) {
  (void)id;
  // Looks for the state by its fixed job name, whatever id is asked for.
  return job::Systems().FindState("Sanitize") != nullptr;
}

}  // namespace veltrane::tmq
