// The stop of the service: SIGTERM (the service manager) or SIGINT (a
// terminal) lets the job launcher end its work and close the runs it cut
// short, and writes the sign-ins kept since their file was last written;
// then the process ends with 0.
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "job/launcher.h"
#include "libs/auth/throttle.h"
#include "libs/logx/log.h"
#include "main/startup.h"

namespace veltrane::main {

namespace {

// How long the stop waits for work busy in a command.
constexpr std::chrono::seconds kStopBound{10};

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

void BlockStopSignals() {
  const sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void WatchStopSignals() {
  // Lives as long as the process: it is what ends it.
  std::thread([] {
    const sigset_t set = StopSignals();
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    logx::Info.Printf("Stopping on signal %d.", sig);
    JobLauncher().Stop(kStopBound);
    auth::Throttle().Flush();
    logx::Info.Print("Stopped.");
    std::fflush(nullptr);
    std::_Exit(0);
  }).detach();
}

}  // namespace veltrane::main
