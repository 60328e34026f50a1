// Test helper: runs a body on a thread of its own inside fresh Linux
// namespaces, so that interfaces, host names and mounts it makes vanish
// with the thread and never touch the machine. Commands the body starts
// inherit the thread's namespaces.
//
//   bool made = testing::InOwnNamespaces(CLONE_NEWNET | CLONE_NEWNS, [&] {
//     testing::Sh("ip link add va type veth peer name vb");
//     ...
//   });
//   if (!made) GTEST_SKIP() << "cannot make namespaces";
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <thread>

namespace veltrane::testing {

// Runs `body` in new namespaces of the kinds in `flags`. With a mount
// namespace, mounts are made private first and, with a network namespace
// too, /sys is mounted afresh so that /sys/class/net shows the new
// namespace's interfaces. False when the namespaces cannot be made.
template <typename F>
bool InOwnNamespaces(int flags, F body) {
  bool ok = false;
  std::thread t([&] {
    if (unshare(flags) != 0) return;
    if (flags & CLONE_NEWNS) {
      if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
      if ((flags & CLONE_NEWNET) && mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0) return;
    }
    ok = true;
    body();
  });
  t.join();
  return ok;
}

// Runs a shell line; its exit status.
inline int Sh(const std::string& line) {
  const int rc = std::system(line.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

}  // namespace veltrane::testing
