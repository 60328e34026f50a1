#include "libs/logx/nodelistings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "libs/logx/exec.h"
#include "libs/scsi/devices.h"
#include "support/faketools.h"
#include "support/tempdir.h"

namespace veltrane::logx {
namespace nodelistings_test {
namespace {

namespace fs = std::filesystem;
using veltrane::testing::TempDir;

constexpr const char* kSgMap = "sudo sg_map";
constexpr const char* kSgList = "sudo ls -1 /dev/sg* 2>&1";
constexpr const char* kNvmeList = "sudo ls -1 /dev/nvme*";

// A host's /dev and /sys/class/scsi_generic under a temporary root.
class Tree {
 public:
  Tree() {
    fs::create_directories(root_ / "dev");
    fs::create_directories(root_ / "sys/class/scsi_generic");
  }
  std::string Root() const { return root_.path().string(); }
  // A character (or block) node; false when this user cannot make nodes.
  bool Node(const std::string& name, bool block = false) {
    return ::mknod((root_ / ("dev/" + name)).c_str(), (block ? S_IFBLK : S_IFCHR) | 0600, makedev(1, 3)) == 0;
  }
  // Generic device sgN of the kernel, reaching `disk` ("" none) through
  // `kind` ("block", "scsi_tape").
  void Generic(int n, const std::string& disk = "", const std::string& kind = "block") {
    const fs::path device = root_.path() / "sys/class/scsi_generic" / ("sg" + std::to_string(n)) / "device";
    fs::create_directories(device);
    if (!disk.empty()) fs::create_directories(device / kind / disk);
  }
  void File(const std::string& rel) { std::ofstream(root_ / rel) << ""; }

 private:
  TempDir root_;
};

// What `ls -1` of this machine prints for the pattern under the tree, with
// the tree's root taken off the paths (the byte order of the C locale).
std::string RealLs(const Tree& t, const std::string& pattern) {
  const std::string cmd = "cd '" + t.Root() + "' && LC_ALL=C ls -1 ./dev/" + pattern + " 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(cmd.c_str(), "r"), ::pclose);
  std::string out;
  std::array<char, 512> buf{};
  while (size_t n = std::fread(buf.data(), 1, buf.size(), p.get())) out.append(buf.data(), n);
  for (size_t at; (at = out.find("./dev/")) != std::string::npos;) out.erase(at, 1);
  return out;
}

TEST(NodeListings, HostWithoutStorageNodes) {
  Tree t;
  auto map = ListNodes(t.Root(), kSgMap, false);
  ASSERT_TRUE(map);
  EXPECT_EQ(map->Output, "Stopping because no sg devices found");
  EXPECT_EQ(map->Err.ReturnCode, 0);
  auto sg = ListNodes(t.Root(), kSgList, true);
  ASSERT_TRUE(sg);
  EXPECT_EQ(sg->Output, "ls: cannot access '/dev/sg*': No such file or directory\n");
  EXPECT_EQ(sg->Output, RealLs(t, "sg*"));
  EXPECT_EQ(sg->Err.Stderr, "exit status 2");
  EXPECT_EQ(sg->Err.ReturnCode, 2);
  auto nvme = ListNodes(t.Root(), kNvmeList, false);
  ASSERT_TRUE(nvme);
  EXPECT_EQ(nvme->Output, "");
  EXPECT_EQ(nvme->Err.ReturnCode, 2);
  EXPECT_FALSE(ListNodes(t.Root(), "sudo ls -1 /dev/sd*", false)) << "not a listing it makes";
}

TEST(NodeListings, ListsNodesAsTheToolsPrintThem) {
  Tree t;
  for (const char* n : {"sg0", "sg1", "sg2", "sg10", "sg3", "sg4", "sg5", "sg6", "sg7", "sg8", "sg9", "nvme0", "nvme0n1",
                        "nvme1", "nvme-fabrics", "nvme10"})
    if (!t.Node(n)) GTEST_SKIP() << "device nodes cannot be made here";
  for (const char* n : {"sda", "sdb", "sdaa"}) ASSERT_TRUE(t.Node(n, true));
  t.Generic(0, "sda");
  t.Generic(1);  // an enclosure: no disk
  t.Generic(2, "sdb");
  for (int n = 3; n <= 10; ++n) t.Generic(n, n == 10 ? "sdaa" : "");

  // The node listings byte for byte as ls prints them, with and without
  // the final line end.
  EXPECT_EQ(ListNodes(t.Root(), kSgList, true)->Output, RealLs(t, "sg*"));
  EXPECT_EQ(ListNodes(t.Root(), kNvmeList, true)->Output, RealLs(t, "nvme*"));
  EXPECT_EQ(ListNodes(t.Root(), kNvmeList, false)->Output,
            "/dev/nvme-fabrics\n/dev/nvme0\n/dev/nvme0n1\n/dev/nvme1\n/dev/nvme10");

  auto map = ListNodes(t.Root(), kSgMap, false);
  ASSERT_TRUE(map);
  EXPECT_EQ(map->Output,
            "/dev/sg0  /dev/sda\n/dev/sg1\n/dev/sg2  /dev/sdb\n/dev/sg3\n/dev/sg4\n/dev/sg5\n/dev/sg6\n/dev/sg7\n"
            "/dev/sg8\n/dev/sg9\n/dev/sg10  /dev/sdaa");
  EXPECT_EQ(map->Err.ReturnCode, 0);

  // Through a runner reading the tree, the device list pairs the nodes as
  // from the tools, and no tool runs.
  testing::FakeTools tools;
  for (const char* tool : {"sg_map", "ls"}) tools.Add(tool, "exit 9");
  ExecSource runner;
  runner.NodeTree = t.Root();
  scsi::Devices devs = scsi::New(runner);
  std::vector<std::string> handles;
  for (const auto& d : devs) handles.push_back(d->DeviceHandle + (d->AlternateHandle.empty() ? "" : ">" + d->AlternateHandle));
  EXPECT_EQ(handles, (std::vector<std::string>{"/dev/sg0>/dev/sda", "/dev/sg1", "/dev/sg10>/dev/sdaa", "/dev/sg2>/dev/sdb",
                                               "/dev/sg3", "/dev/sg4", "/dev/sg5", "/dev/sg6", "/dev/sg7", "/dev/sg8",
                                               "/dev/sg9"}));
  EXPECT_TRUE(tools.Calls().empty());
  // A remote runner runs them.
  runner.UserName = "root";
  runner.HostName = "192.0.2.1";
  runner.SSHOptions = {"-o", "ConnectTimeout=1"};
  tools.Add("ssh", "echo /dev/sg7");
  EXPECT_EQ(runner.LoggedShell(kSgMap).Output, "/dev/sg7");
}

// What the directories cannot tell for certain is left to the tools.
TEST(NodeListings, LeavesUncertainListingsToTheTools) {
  struct Case {
    const char* name;
    std::vector<std::string> nodes;  // character nodes; "b:" block, "f:" a plain file, "d:" a directory
    std::vector<std::pair<int, std::string>> generic;  // sgN and its disk ("tape:" through scsi_tape)
    const char* line;
  };
  const std::vector<Case> cases = {
      {"numbering gap", {"sg0", "sg2"}, {{0, ""}, {2, ""}}, kSgMap},
      {"no kernel entry", {"sg0", "sg1"}, {{0, ""}}, kSgMap},
      {"tape", {"sg0"}, {{0, "tape:st0"}}, kSgMap},
      {"optical drive", {"sg0", "b:sr0"}, {{0, "sr0"}}, kSgMap},
      {"disk without its node", {"sg0"}, {{0, "sda"}}, kSgMap},
      {"node that is a plain file", {"f:sg0"}, {{0, ""}}, kSgMap},
      {"lettered node", {"sga"}, {}, kSgMap},
      {"directory named like a node", {"d:sg0"}, {}, kSgList},
      {"directory named like a controller", {"nvme0", "d:nvme1"}, {}, kNvmeList},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tree t;
    for (const auto& n : c.nodes) {
      if (n.starts_with("f:")) {
        t.File("dev/" + n.substr(2));
      } else if (n.starts_with("d:")) {
        fs::create_directories(t.Root() + "/dev/" + n.substr(2));
      } else if (!t.Node(n.starts_with("b:") ? n.substr(2) : n, n.starts_with("b:"))) {
        GTEST_SKIP() << "device nodes cannot be made here";
      }
    }
    for (const auto& [n, disk] : c.generic)
      disk.starts_with("tape:") ? t.Generic(n, disk.substr(5), "scsi_tape") : t.Generic(n, disk);
    EXPECT_FALSE(ListNodes(t.Root(), c.line, false));
  }
}

}  // namespace
}  // namespace nodelistings_test
}  // namespace veltrane::logx
