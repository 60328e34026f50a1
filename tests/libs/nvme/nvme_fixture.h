// Test helper: NVMe controllers served by stand-ins first on PATH. Raw pages
// are written by tests/peers/nvme/make_nvme.py from named field values; the
// "nvme" stand-in serves them per device node, "ls" prints a listing. Both
// record their argument lists (FakeTools::Calls).
//
//   NvmeHost host;
//   host.Listing({"/dev/nvme0", "/dev/nvme0n1"});
//   host.IdCtrl("nvme0", {"SN=text:S1", "OACS=hex:0400"});
//   auto devs = nvme::New(host.runner);
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "libs/logx/exec.h"
#include "support/faketools.h"
#include "support/paths.h"
#include "support/tempdir.h"

namespace veltrane::testing {

inline const std::string kNvmePeers = std::string(VELTRANE_SOURCE_DIR) + "/tests/peers/nvme/";

// Runs the generator; fails the test when it does.
inline void MakeNvme(const std::vector<std::string>& args) {
  std::string cmd = "python3 '" + kNvmePeers + "make_nvme.py'";
  for (const auto& a : args) cmd += " '" + a + "'";
  ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
}

class NvmeHost {
 public:
  NvmeHost() {
    tools.AddScript("nvme", kNvmePeers + "nvme", "NVME_FIXTURES='" + pages.path().string() + "'");
  }

  // The controller listing "ls" prints (and its exit status).
  void Listing(const std::vector<std::string>& lines, int rc = 0) {
    std::ofstream(pages / "listing") << Join(lines);
    tools.Add("ls", "cat '" + pages / "listing" + "'", rc);
  }
  // Identify Controller data of /dev/<node> from named fields.
  void IdCtrl(const std::string& node, std::vector<std::string> fields) {
    std::filesystem::create_directories(pages.path() / node);
    fields.insert(fields.begin(), {"idctrl", Page(node, "idctrl.bin")});
    MakeNvme(fields);
  }
  // Log page 0x09 table `lsp` of /dev/<node>.
  void LogPage(const std::string& node, int lsp, std::vector<std::string> args) {
    std::filesystem::create_directories(pages.path() / node);
    args.insert(args.begin(), {"logpage", std::to_string(lsp), Page(node, "logpage" + std::to_string(lsp) + ".bin")});
    MakeNvme(args);
  }
  // Identify Namespace data of /dev/<node> (a namespace, nvme0n1).
  void IdNs(const std::string& node, std::vector<std::string> fields) {
    std::filesystem::create_directories(pages.path() / node);
    fields.insert(fields.begin(), {"idns", Page(node, "idns.bin")});
    MakeNvme(fields);
  }
  // The raw allocated-namespace list of /dev/<node> (without it the
  // pass-through fails).
  void NsList(const std::string& node, const std::string& bytes) { Write(node, "nslist.bin", bytes); }
  // What "nvme list-ns /dev/<node>" prints (without it the call fails).
  void ListNs(const std::string& node, const std::vector<std::string>& lines) { Write(node, "listns.txt", Join(lines)); }
  // The block devices "lsblk -P" lists: name, size and UUID per device.
  void Lsblk(const std::vector<std::array<std::string, 3>>& devices) {
    std::string out;
    for (const auto& [name, size, uuid] : devices)
      out += "NAME=\"" + name + "\" MOUNTPOINT=\"\" SIZE=\"" + size + "\" UUID=\"" + uuid +
             "\" FSTYPE=\"ext4\" ROTA=\"0\" FSSIZE=\"\" FSUSED=\"\"\n";
    std::ofstream(pages / "lsblk") << out;
    tools.Add("lsblk", "cat '" + pages / "lsblk" + "'");
  }
  void Write(const std::string& node, const std::string& name, const std::string& bytes) {
    std::filesystem::create_directories(pages.path() / node);
    std::ofstream(Page(node, name), std::ios::binary) << bytes;
  }
  std::string Page(const std::string& node, const std::string& name) const {
    return (pages.path() / node / name).string();
  }
  // The stand-ins' calls, "nvme id-ctrl -b /dev/nvme0" and the like.
  std::vector<std::string> Calls() const { return tools.Calls(); }

  TempDir pages;
  FakeTools tools;
  logx::ExecSource runner;

 private:
  static std::string Join(const std::vector<std::string>& lines) {
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
  }
};

}  // namespace veltrane::testing
