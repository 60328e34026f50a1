#include "libs/logx/nodelistings.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

namespace veltrane::logx {

namespace {

// The names in `dir` that start with `prefix`, in byte order; empty when
// the directory cannot be read (`ok` false).
std::vector<std::string> NamesStartingWith(const std::string& dir, std::string_view prefix, bool& ok) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  ok = d != nullptr;
  if (d == nullptr) return names;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name.starts_with(prefix)) names.emplace_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// Names the tools print as they are and that sort alike in every locale's
// collation once the lines the readers take are looked at.
bool PlainName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == ':';
  });
}

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

CmdResult Finished(std::string out, int status, bool raw) {
  if (!raw)
    while (!out.empty() && out.back() == '\n') out.pop_back();
  CmdResult r;
  r.Output = std::move(out);
  if (status != 0) r.Err = {"exit status " + std::to_string(status), status};
  return r;
}

// "ls -1 /dev/<prefix>*": the matching names, one a line; without any the
// shell hands ls the pattern, which it cannot find (exit status 2; its
// complaint in the output only when standard error goes there too).
std::optional<CmdResult> ListDev(const std::string& root, std::string_view prefix, bool withStderr, bool raw) {
  bool ok = false;
  const std::string dev = root + "/dev";
  const auto names = NamesStartingWith(dev, prefix, ok);
  if (!ok) return std::nullopt;
  if (names.empty()) {
    std::string out;
    if (withStderr) out = "ls: cannot access '/dev/" + std::string(prefix) + "*': No such file or directory\n";
    return Finished(std::move(out), 2, raw);
  }
  std::string out;
  for (const auto& n : names) {
    // A directory would be listed with its entries, a dangling link with a
    // complaint: left to ls.
    struct stat st {};
    if (!PlainName(n) || ::stat((dev + '/' + n).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return std::nullopt;
    out += "/dev/";
    out += n;
    out += '\n';
  }
  return Finished(std::move(out), 0, raw);
}

// "sg_map": each generic node /dev/sgN in the order of N, followed by two
// blanks and the disk it reaches when there is one. The kernel names the
// disk under /sys/class/scsi_generic/sgN/device/block. The tool looks the
// nodes up from sg0 on and pairs disks by their SCSI addresses; anything
// this reading could tell apart from that (numbering gaps, tapes, optical
// drives, a disk without its node, nodes that are not character devices) is
// left to the tool.
std::optional<CmdResult> SgMap(const std::string& root, bool raw) {
  bool ok = false;
  const std::string dev = root + "/dev";
  const auto names = NamesStartingWith(dev, "sg", ok);
  if (!ok) return std::nullopt;
  std::vector<unsigned long> numbers;
  numbers.reserve(names.size());
  for (const auto& n : names) {
    const std::string_view digits = std::string_view(n).substr(2);
    struct stat st {};
    if (!AllDigits(digits) || digits.size() > 6 || (digits.size() > 1 && digits[0] == '0') ||
        ::stat((dev + '/' + n).c_str(), &st) != 0 || !S_ISCHR(st.st_mode))
      return std::nullopt;
    numbers.push_back(std::stoul(std::string(digits)));
  }
  // No node: the tool says so and succeeds.
  if (numbers.empty()) return Finished("Stopping because no sg devices found\n", 0, raw);
  std::sort(numbers.begin(), numbers.end());
  for (size_t i = 0; i < numbers.size(); ++i)
    if (numbers[i] != i) return std::nullopt;

  std::string out;
  for (unsigned long k : numbers) {
    const std::string sg = "sg" + std::to_string(k);
    const std::string device = root + "/sys/class/scsi_generic/" + sg + "/device";
    if (!Exists(device) || Exists(device + "/scsi_tape") || Exists(device + "/onstream_tape")) return std::nullopt;
    bool hasBlock = false;
    const auto blocks = NamesStartingWith(device + "/block", "", hasBlock);
    std::vector<std::string_view> disks;
    for (const auto& b : blocks)
      if (b[0] != '.') disks.push_back(b);
    out += "/dev/" + sg;
    if (disks.size() > 1) return std::nullopt;
    if (disks.size() == 1) {
      struct stat st {};
      if (!disks[0].starts_with("sd") || !PlainName(disks[0]) ||
          ::stat((dev + '/' + std::string(disks[0])).c_str(), &st) != 0 || !S_ISBLK(st.st_mode))
        return std::nullopt;
      out += "  /dev/";
      out += disks[0];
    }
    out += '\n';
  }
  return Finished(std::move(out), 0, raw);
}

}  // namespace

std::optional<CmdResult> ListNodes(const std::string& root, std::string_view line, bool raw) {
  const std::string base = root == "/" ? std::string() : root;
  if (line == "sudo sg_map") return SgMap(base, raw);
  if (line == "sudo ls -1 /dev/sg* 2>&1") return ListDev(base, "sg", true, raw);
  if (line == "sudo ls -1 /dev/nvme*") return ListDev(base, "nvme", false, raw);
  return std::nullopt;
}

}  // namespace veltrane::logx
