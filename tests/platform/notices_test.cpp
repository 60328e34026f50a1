#include "platform/sync/notices.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace veltrane::sync {
namespace {

struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~Pipe() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  void Write() { ASSERT_EQ(::write(fds[1], "x", 1), 1); }
  void Drain() {
    char b[16];
    ASSERT_GT(::read(fds[0], b, sizeof b), 0);
  }
};

// A look sees what was written before it, for that descriptor only, and
// nothing written while it lives; the next look sees that.
TEST(Notices, ALookAnswersForTheMomentItWasTaken) {
  Notices n;
  Pipe a, b;
  const int bitA = n.Watch(a.fds[0]), bitB = n.Watch(b.fds[0]);
  ASSERT_GE(bitA, 0);
  ASSERT_GE(bitB, 0);
  ASSERT_NE(bitA, bitB);
  EXPECT_FALSE(n.Readable(bitA));
  a.Write();
  {
    Notices::Look look(n);
    EXPECT_TRUE(n.Readable(bitA));
    EXPECT_FALSE(n.Readable(bitB));
    b.Write();
    EXPECT_FALSE(n.Readable(bitB));
    a.Drain();
    EXPECT_TRUE(n.Readable(bitA));
    Notices other;  // another set is not answered by this look
    EXPECT_TRUE(other.Readable(other.Watch(b.fds[0])));
  }
  EXPECT_FALSE(n.Readable(bitA));
  EXPECT_TRUE(n.Readable(bitB));
  // A descriptor taken out no longer shows; its bit is given again.
  n.Unwatch(b.fds[0], bitB);
  EXPECT_FALSE(n.Readable(bitB));
  EXPECT_EQ(n.Watch(b.fds[0]), bitB);
  EXPECT_TRUE(n.Readable(bitB));
  EXPECT_TRUE(n.Readable(-1));  // not watched: the owner reads it every time
}

// A file made in a watched directory shows at once, with no wait for any
// thread: the kernel marks the watch ready while the file is made.
TEST(Notices, AFileMadeShowsAtOnce) {
  char dir[] = "/tmp/notices-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_GE(::inotify_add_watch(fd, dir, IN_CREATE), 0);
  Notices n;
  const int bit = n.Watch(fd);
  for (int i = 0; i < 200; ++i) {
    const std::string path = std::string(dir) + "/f" + std::to_string(i);
    EXPECT_FALSE(n.Readable(bit)) << i;
    std::ofstream(path) << "";
    EXPECT_TRUE(n.Readable(bit)) << i;
    char buf[4096];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    ::unlink(path.c_str());
    while (::read(fd, buf, sizeof buf) > 0) {
    }
  }
  ::close(fd);
  ::rmdir(dir);
}

}  // namespace
}  // namespace veltrane::sync
