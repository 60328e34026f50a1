/*
 * Runs the work of each job on a thread of its own and closes runs that a stop or a failed start
 * cuts short. The thread marks its Task done at the end, and a later Run, Stop or Restart joins
 * and removes it. mu_ guards the task list, the done flags and stopping_; after Stop, Run refuses
 * work until Restart.
 */
#include "job/launcher.h"

#include <exception>
#include <system_error>
#include <vector>

#include "libs/logx/log.h"
#include "libs/netx/httpx/uri.h"
#include "libs/netx/httpx/writer.h"

namespace veltrane::job {

bool Work::Wait(std::chrono::milliseconds d) const {
  std::unique_lock lk(launcher_.mu_);
  // wait_for returns the predicate's value: a timeout with stopping_ still false gives true, a
  // stop already begun gives false at once.
  return !launcher_.wake_.wait_for(lk, d, [this] { return launcher_.stopping_; });
}

bool Work::Stopping() const { return launcher_.Stopping(); }

void Launcher::Run(const std::string& jobID, Body body, Closer close) {
  std::lock_guard lk(mu_);
  ReapLocked();
  if (stopping_) {
    logx::Warning.Printf("Job %s not run: the service stops.", jobID);
    // The closer runs with mu_ held here, so it must not call back into the launcher.
    close(jobID);
    return;
  }
  // The thread keeps a reference to this element; a std::list leaves it valid while other tasks
  // come and go.
  Task& t = tasks_.emplace_back();
  t.jobID = jobID;
  t.close = std::move(close);
  try {
    StartLocked(t, std::move(body));
  } catch (const std::system_error& e) {
    // No thread to be had: the run is closed as failed and the request
    // learns it (the server answers 503); the launcher goes on.
    logx::Error.Printf("Job %s not run: no thread could be started: %s", jobID, e.what());
    Closer c = std::move(t.close);
    tasks_.pop_back();
    c(jobID);
    throw;
  }
}

void Launcher::StartLocked(Task& t, Body body) {
  t.thread = std::thread([this, &t, body = std::move(body)] {
    try {
      body(Work(*this));
    } catch (const std::exception& e) {
      logx::Error.Printf("Job %s: its work failed: %s", t.jobID, e.what());
    }
    // Run holds mu_ until the thread handle is stored, so even a body that ends at once cannot be
    // marked done and reaped before that.
    std::lock_guard done(mu_);
    t.done = true;
    finished_.notify_all();
  });
}

void Launcher::ReapLocked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (!it->done) {
      ++it;
      continue;
    }
    // Setting done is the thread's last step under mu_, so joining with mu_ held cannot deadlock.
    if (it->thread.joinable()) it->thread.join();
    it = tasks_.erase(it);
  }
}

void Launcher::Stop(std::chrono::milliseconds bound) {
  std::vector<std::pair<std::string, Closer>> interrupted;
  {
    std::unique_lock lk(mu_);
    ReapLocked();
    stopping_ = true;
    wake_.notify_all();
    for (const Task& t : tasks_) interrupted.emplace_back(t.jobID, t.close);
    finished_.wait_for(lk, bound, [this] {
      for (const Task& t : tasks_)
        if (!t.done) return false;
      return true;
    });
    for (Task& t : tasks_) {
      if (t.done || !t.thread.joinable()) continue;
      logx::Warning.Printf("Job %s still busy as the service stops.", t.jobID);
      std::erase_if(interrupted, [&t](const auto& one) { return one.first == t.jobID; });
      // Busy in a command past the bound: the process ends under it, and
      // the next start-up judges its run. Its task stays in the list it
      // writes to when it ends.
      t.thread.detach();
    }
    ReapLocked();
  }
  for (const auto& [id, close] : interrupted) close(id);
}

bool Launcher::Stopping() const {
  std::lock_guard lk(mu_);
  return stopping_;
}

size_t Launcher::Busy() const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (const Task& t : tasks_) n += t.done ? 0 : 1;
  return n;
}

void Launcher::Restart() {
  std::lock_guard lk(mu_);
  ReapLocked();
  stopping_ = false;
}

std::string Location(const std::string& self, const std::string& jobID) {
  // A self of "base/?q=1" is cut at the "?", so the job ID joins the path and "?q=1" follows it.
  const size_t q = self.find('?');
  if (q == std::string::npos) return netx::httpx::JoinURLAndURI(self, {"Jobs", jobID});
  return netx::httpx::JoinURLAndURI(self.substr(0, q), {"Jobs", jobID}) + "?" + self.substr(q + 1);
}

void Accepted(http::ResponseWriter& w, const http::Request& r, const std::string& location) {
  w.Header().Set("Location", location);
  netx::httpx::Page202HandlerFuncWithBody(w, r, std::nullopt);
}

}  // namespace veltrane::job
