#include "platform/proc/pages.h"

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace veltrane::proc {
namespace {

// Resident kB of this executable's code mapping.
long ResidentCodeKB() {
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  std::ifstream in("/proc/self/smaps");
  std::string line;
  bool code = false;
  long kb = 0;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string range, perms, offset, dev, inode, path;
    if (line.find('-') < line.find(' ') && (f >> range >> perms >> offset >> dev >> inode)) {
      f >> path;
      code = perms == "r-xp" && path == exe;
    } else if (code && line.starts_with("Rss:")) {
      kb += std::stol(line.substr(4));
    }
  }
  return kb;
}

struct Shape {
  virtual ~Shape() = default;
  virtual int Sides() const = 0;
};
struct Square : Shape {
  int Sides() const override { return 4; }
};

int counter = 41;

// The code mapping shrinks; written data, relocated tables (the virtual
// call goes through one) and the code itself work on afterwards.
TEST(ReleaseExecutablePages, ShrinksTheCodeMappingAndKeepsTheProcessWhole) {
  const long before = ResidentCodeKB();
  ASSERT_GT(before, 64);
  const size_t released = ReleaseExecutablePages();
  const long after = ResidentCodeKB();
  EXPECT_GT(released, 0u);
  EXPECT_LT(after, before / 2) << before << " kB before, " << after << " kB after";
  ++counter;
  EXPECT_EQ(counter, 42);
  std::unique_ptr<Shape> s = std::make_unique<Square>();
  EXPECT_EQ(s->Sides(), 4);
  EXPECT_GT(ReleaseExecutablePages(), 0u);  // again: nothing breaks
}

}  // namespace
}  // namespace veltrane::proc
