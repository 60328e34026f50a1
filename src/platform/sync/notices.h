// Descriptors by which the kernel tells of host changes (an inotify watch,
// a netlink socket) looked at together: one epoll_wait with no timeout says
// which of them have something to read. The kernel marks a descriptor ready
// while the change is made, so a look taken after a request came sees every
// change made before it.
//
//   const int bit = sync::Notices::Host().Watch(fd);   // -1: not watched
//   if (sync::Notices::Host().Readable(bit)) ReadAll(fd);
//   sync::Notices::Host().Unwatch(fd, bit);            // before closing fd
//
// Work that asks about several descriptors takes one look for all of them:
//
//   sync::Notices::Look look;   // Readable answers from this look on this thread
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace veltrane::sync {

class Notices {
 public:
  static constexpr int kMax = 64;

  // The one set of the process.
  static Notices& Host();

  Notices();
  ~Notices();
  Notices(const Notices&) = delete;
  Notices& operator=(const Notices&) = delete;

  // Adds a descriptor; its bit, or -1 when it cannot be watched (the owner
  // then reads it every time).
  int Watch(int fd);
  // Takes it out; before the descriptor is closed.
  void Unwatch(int fd, int bit);
  // Whether the descriptor of `bit` has something to read (true for -1 or
  // when the look fails).
  bool Readable(int bit);

  // While one lives on a thread, Readable on that thread answers from the
  // look taken when the first of them began.
  class Look {
   public:
    explicit Look(Notices& n = Host());
    ~Look();
    Look(const Look&) = delete;
    Look& operator=(const Look&) = delete;

   private:
    bool outer_;
  };

 private:
  // The bits of the readable descriptors; all set when the look fails.
  uint64_t ReadyBits();

  int epfd_ = -1;
  std::mutex mu_;
  uint64_t used_ = 0;
};

}  // namespace veltrane::sync
