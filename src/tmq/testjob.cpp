/*
 * Drives one test job from two sides that meet in its state. Test zeroes a shared counter in the
 * settings and launches Work, which runs the command once and then only watches the percent. The
 * percent climbs through TestStatus, which copies the counter into the job and adds ten for the
 * next read, so a run that nobody reads ends at the time limit. The counter outlives a run and has
 * to be reset before Work starts; the job's fields are read and written under the state's lock.
 */
#include "tmq/testjob.h"

#include <mutex>

#include "global/context.h"
#include "global/settings.h"
#include "job/job.h"
#include "job/launcher.h"
#include "libs/logx/log.h"
#include "tmq/device.h"

namespace veltrane::tmq {


namespace {

constexpr const char* kJobID = "TestJob";

std::mutex timingMu;
TestJobTiming timing;

TestJobTiming Timing() {
  std::lock_guard lk(timingMu);
  return timing;
}

logx::CmdResult AnsibleVersion() { return Runner().LoggedExec({"ansible", "--version"}); }

// Takes st.mu itself, so call it without holding that lock.
std::optional<std::string> OwnerOf(job::State& st) {
  std::lock_guard lk(st.mu);
  return st.Persisted.Owner;
}

void Work(const job::Work& work) {
  job::StatePtr st = job::Systems().FindState(kJobID);
  if (!st) return;
  {
    std::lock_guard lk(st->mu);
    // Replaces the percent left by an earlier run; a stale 100 would end the loop below at its
    // first check.
    st->Persisted.PercentComplete = global::Ctx().settings.jobTestJobPC.load();
    (void)st->WriteLocked();
  }
  const TestJobTiming pace = Timing();
  // Taken before the command runs, so the command's own time counts towards pace.limit.
  const auto start = std::chrono::steady_clock::now();

  Error err;
  auto [out, cerr] = AnsibleVersion();
  if (cerr.ReturnCode != 0) {
    err = Error("Could not start the Job");
    logx::Warning.Printf("%v: %s", err, out);
    std::lock_guard lk(st->mu);
    // Counter and percent both go to 100, so the loop below breaks at its first check and the
    // error branch closes the run.
    global::Ctx().settings.jobTestJobPC.store(100);
    st->Persisted.PercentComplete = 100;
    st->Persisted.ElapsedTime = global::GetTimestamp();
    st->Persisted.RC = 1;
    st->Persisted.Stderr = "Could not start the Job";
    (void)st->WriteLocked();
  } else {
    logx::Info.Print("Test process started successfully.");
  }

  for (;;) {
    {
      // Held for the check only: TestStatus needs the same lock to raise the percent during the
      // wait.
      std::lock_guard lk(st->mu);
      if (st->Persisted.PercentComplete.value_or(0) >= 100) break;
    }
    if (std::chrono::steady_clock::now() - start > pace.limit) {
      err = Error("JobTestJob never reported 100% complete");
      break;
    }
    // Stopping: the launcher closes the open run.
    if (!work.Wait(pace.poll)) return;
  }

  logx::Info.Print("Test process finished.");
  if (err) {
    logx::Error.Printf("JobTestJob error:%+v", err);
    {
      std::lock_guard lk(st->mu);
      st->Persisted.RC = 1;
    }
    job::Systems().UpdateStateErr(kJobID, OwnerOf(*st), err);
  } else {
    job::Systems().UpdateStateErr(kJobID, std::nullopt, {});
  }
}

}  // namespace

void SetTestJobTiming(const TestJobTiming& t) {
  std::lock_guard lk(timingMu);
  timing = t;
}

int Test(component::base::Call&, const std::string&) {
  int64_t pc = -1;
  if (auto st = job::Systems().FindState(kJobID)) pc = st->Snapshot().PercentComplete.value_or(-1);
  logx::Info.Printf("Test job starting, PercentComplete:%d", pc);
  // Must come before Run, since Work copies this counter into the job as its first step.
  global::Ctx().settings.jobTestJobPC.store(0);
  logx::Info.Print("Test process starting.");
  job::Systems().Run(kJobID, Work);
  return 202;
}

bool TestStatus(const std::string& id) {
  job::StatePtr st = job::Systems().FindState(id);
  if (!st) return false;
  {
    std::lock_guard lk(st->mu);
    job::StatePersisted& p = st->Persisted;
    // With a fresh counter the tenth read stores percent 90 and leaves the counter at 100, so the
    // eleventh read closes the run here with return code 0.
    if (global::Ctx().settings.jobTestJobPC.load() > 99 || p.PercentComplete.value_or(0) > 99 || p.RC) {
      p.PercentComplete = 100;
      const std::string previous = p.Status.value_or("");
      if (!p.RC) {
        p.Status = "Completed. " + previous;
        p.RC = 0;
      } else if (*p.RC > 0) {
        // The label once, however often the closed run is read.
        if (!previous.starts_with("Failed. ")) p.Status = "Failed. " + previous;
        p.RC = 1;
      }
      return true;
    }
  }
  // Runs with the lock released, so a slow command does not hold up Work or other readers.
  auto [out, cerr] = AnsibleVersion();
  std::lock_guard lk(st->mu);
  job::StatePersisted& p = st->Persisted;
  if (cerr.ReturnCode != 0) {
    logx::Warning.Printf("Could not get Job Status: %s", out);
    global::Ctx().settings.jobTestJobPC.store(98);
    p.PercentComplete = 98;
    p.ElapsedTime = global::GetTimestamp();
    // Any return code makes the next read close the run at 100; being negative, -2 is kept there,
    // while positive codes become 1.
    p.RC = -2;
    p.Stderr = "Could not get Job Status";
  } else {
    const int64_t counter = global::Ctx().settings.jobTestJobPC.load();
    logx::Info.Printf("Test counter:%d, PercentComplete:%d", counter, p.PercentComplete.value_or(0));
    logx::Debug.Printf("Test PC update: %d", counter);
    p.PercentComplete = counter;
    global::Ctx().settings.jobTestJobPC.store(counter + 10);
  }
  (void)st->WriteLocked();
  return true;
}

}  // namespace veltrane::tmq
