/*
 * Keeps marked paths in one mutex-guarded set, where the check for a mark also clears it.
 */
#include "platform/http/removal.h"

#include <mutex>
#include <set>

namespace veltrane::http {

namespace {
std::mutex mu;
std::set<std::string>& marked() {
  // Never destroyed, so detached threads may still use it during exit.
  static auto* s = new std::set<std::string>();
  return *s;
}
}  // namespace

void RemoveWhenSent(const std::string& path) {
  std::lock_guard lock(mu);
  marked().insert(path);
}

bool TakeRemoval(const std::string& path) {
  std::lock_guard lock(mu);
  return marked().erase(path) > 0;
}

}  // namespace veltrane::http
