// The job launcher: where the work of a job runs. Opening a job is the
// registry's one step (the block check and the new run under its lock:
// Start, AddAndStart); the work then runs on a thread the launcher owns
// (Registry::Run), and the answer is 202 with the job's Location. When the
// service stops, the launcher wakes the work that waits, joins its threads
// and closes as failed every run their work left open. Main owns the one
// launcher and hands it to the registries and the service context.
//
//   job::Registry& jobs = job::Devices();
//   job::StatePtr st = jobs.NewJob("Reboot_" + id, jobs.FindState("Reboot").get());
//   job::Started s = jobs.AddAndStart(st, self);
//   if (s.blocked) ... 409;  if (s.err) ... 500;
//   jobs.Run(st->ID, [&jobs, id = st->ID](const job::Work& work) {
//     if (!work.Wait(delay)) return;  // stopping: the launcher closes the run
//     ... jobs.UpdateStateCmdErr(id, nullptr);
//   });
//   job::Accepted(w, r, job::Location(self, st->ID));
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "job/job.h"
#include "platform/http/http.h"

namespace veltrane::job {

class Launcher;

// What the work of a job can ask of its launcher.
class Work {
 public:
  // Waits `d`, or less when the service begins to stop: true when the
  // whole wait passed, false when the work should leave.
  bool Wait(std::chrono::milliseconds d) const;
  // Whether the service has begun to stop.
  bool Stopping() const;

 private:
  friend class Launcher;
  explicit Work(Launcher& l) : launcher_(l) {}
  Launcher& launcher_;
};

class Launcher {
 public:
  using Body = std::function<void(const Work&)>;

  Launcher() = default;
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  // How a run its work left open is closed as failed (its registry's
  // CloseIfOpen).
  using Closer = std::function<void(const std::string& jobID)>;

  // Runs `body`, the work of job `jobID`, on a thread of the launcher. When
  // the service already stops, nothing runs and the run is closed as failed.
  // When no thread can be started, the run is closed as failed too and the
  // std::system_error is passed on (the server answers the request 503).
  void Run(const std::string& jobID, Body body, Closer close);

  // The service stops: every work's Wait returns false, and the threads
  // are joined, waiting at most `bound` for work busy in a command. Every
  // run whose work was still going when the stop began and that its work
  // left open is then closed as failed (kStoppedBeforeFinished). Work still
  // busy after `bound` is left to end with the process; its run stays as it
  // is for the next start-up to judge.
  void Stop(std::chrono::milliseconds bound);

  bool Stopping() const;
  // The number of works not finished yet.
  size_t Busy() const;

  // For tests: forgets the stop, so that work runs again.
  void Restart();

 private:
  friend class Work;
  struct Task {
    std::string jobID;
    Closer close;
    std::thread thread;
    bool done = false;
  };
  // mu_ held: joins the threads of the tasks that have finished.
  void ReapLocked();
  // mu_ held: starts the thread of `t`.
  void StartLocked(Task& t, Body body);

  mutable std::mutex mu_;
  std::condition_variable wake_;      // the stop, for waiting work
  std::condition_variable finished_;  // a task finished
  bool stopping_ = false;
  std::list<Task> tasks_;
};

// The Location of job `jobID` under the device URL `self`; a query of
// `self` (a proxied device's address) is kept behind it.
std::string Location(const std::string& self, const std::string& jobID);
// The answer of a started job: 202 with its Location and no body.
void Accepted(http::ResponseWriter& w, const http::Request& r, const std::string& location);

}  // namespace veltrane::job
