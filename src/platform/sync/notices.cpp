/*
 * Gives each watched descriptor one of 64 bits and stores the bit number as its epoll data, so
 * that a zero-timeout epoll_wait yields a mask for Readable to test. A Look keeps such a mask in
 * thread-local state, and Readable calls on that thread for the same set then answer from it
 * without a system call. Failures lean towards reading: a descriptor with no bit, or a failed
 * wait, counts as readable.
 */
#include "platform/sync/notices.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <bit>
#include <cerrno>

namespace veltrane::sync {

namespace {

// The set whose look the calling thread answers from, while a Look lives
// on it, and what that look saw.
thread_local const Notices* tLookOf = nullptr;
thread_local uint64_t tReady = 0;

}  // namespace

Notices& Notices::Host() {
  static auto* n = new Notices();  // never destroyed: descriptors stay watched until exit
  return *n;
}

Notices::Notices() : epfd_(::epoll_create1(EPOLL_CLOEXEC)) {}

Notices::~Notices() {
  if (epfd_ >= 0) ::close(epfd_);
}

int Notices::Watch(int fd) {
  if (epfd_ < 0 || fd < 0) return -1;
  std::lock_guard lock(mu_);
  if (~used_ == 0) return -1;
  // The lowest free bit: with used_ at binary 1011, countr_one counts two trailing ones, so bit 2
  // is taken.
  const int bit = std::countr_one(used_);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = bit;
  if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) return -1;
  used_ |= uint64_t(1) << bit;
  return bit;
}

void Notices::Unwatch(int fd, int bit) {
  if (bit < 0) return;
  std::lock_guard lock(mu_);
  ::epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
  used_ &= ~(uint64_t(1) << bit);
}

uint64_t Notices::ReadyBits() {
  epoll_event evs[kMax];
  int n;
  do n = ::epoll_wait(epfd_, evs, kMax, 0);
  while (n < 0 && errno == EINTR);
  if (n < 0) return ~uint64_t(0);
  uint64_t bits = 0;
  for (int i = 0; i < n; ++i) bits |= uint64_t(1) << evs[i].data.u64;
  return bits;
}

bool Notices::Readable(int bit) {
  if (bit < 0) return true;
  const uint64_t bits = tLookOf == this ? tReady : ReadyBits();
  return (bits >> bit) & 1;
}

// A nested Look does nothing, so the mask stays that of the outermost one until that one ends.
Notices::Look::Look(Notices& n) : outer_(tLookOf == nullptr) {
  if (!outer_) return;
  tReady = n.epfd_ >= 0 ? n.ReadyBits() : ~uint64_t(0);
  tLookOf = &n;
}

Notices::Look::~Look() {
  if (outer_) tLookOf = nullptr;
}

}  // namespace veltrane::sync
