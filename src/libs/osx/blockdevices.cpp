#include "libs/osx/blockdevices.h"

#include <memory>
#include <mutex>
#include <optional>

#include "libs/logx/log.h"
#include "libs/osx/textutil.h"

namespace veltrane::osx {

namespace {

// The columns of one lsblk line that a device is made of; absent when the
// line has no such key.
struct Columns {
  std::optional<std::string_view> name, mountPoint, size, uuid, fsType, rota, fsSize, fsUsed;

  std::optional<std::string_view>* Slot(std::string_view key) {
    if (key == "NAME") return &name;
    if (key == "MOUNTPOINT") return &mountPoint;
    if (key == "SIZE") return &size;
    if (key == "UUID") return &uuid;
    if (key == "FSTYPE") return &fsType;
    if (key == "ROTA") return &rota;
    if (key == "FSSIZE") return &fsSize;
    if (key == "FSUSED") return &fsUsed;
    return nullptr;
  }
};

// A value with its double quotes removed; the text usually has none to
// remove, so it is returned as it is then.
std::string Unquoted(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v)
    if (c != '"') out.push_back(c);
  return out;
}

bool ContainsDevFolded(std::string_view name) {
  constexpr std::string_view kDev = "/dev/";
  for (std::size_t i = 0; i + kDev.size() <= name.size(); ++i) {
    std::size_t k = 0;
    while (k < kDev.size()) {
      char c = name[i + k];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != kDev[k]) break;
      ++k;
    }
    if (k == kDev.size()) return true;
  }
  return false;
}

// The next `KEY="value"` of `rest` (capitals, "=" and a double-quoted value
// up to its first closing quote), `rest` moved past it; false when none is
// left. The key may be empty; a "=" not followed by a quote, or one whose
// value never closes, starts no pair.
bool NextPair(std::string_view& rest, std::string_view& pair) {
  // Only the first opening can start one: a closing quote after any later
  // opening would close the first one too.
  const std::size_t eq = rest.find("=\"");
  if (eq == std::string_view::npos) return false;
  const std::size_t close = rest.find('"', eq + 2);
  if (close == std::string_view::npos) return false;
  std::size_t start = eq;
  while (start > 0 && rest[start - 1] >= 'A' && rest[start - 1] <= 'Z') --start;
  pair = rest.substr(start, close + 1 - start);
  rest.remove_prefix(close + 1);
  return true;
}

// One device of a line; `clean` is cleared when the line logged an error.
std::optional<BlockDevice> ParseLine(std::string_view line, bool& clean) {
  Columns cols;
  std::string_view rest = line;
  std::string_view match;
  while (NextPair(rest, match)) {
    const auto eq = match.find('=');
    auto* slot = cols.Slot(match.substr(0, eq));
    if (!slot) continue;
    // The value ends at a second "=", if the value holds one.
    std::string_view value = match.substr(eq + 1);
    value = value.substr(0, value.find('='));
    *slot = value;
  }
  auto text = [](const std::optional<std::string_view>& v) { return v ? Unquoted(*v) : std::string(); };

  BlockDevice d;
  const std::string rota = text(cols.rota);
  if (auto [r, err] = ParseInt64(rota); err) {
    logx::Error.Printf("Error in BlockDevices getting ROTA, field value:%v, err:%v", rota, err);
    clean = false;
    d.Rota = true;
  } else {
    d.Rota = r != 0;
  }

  const std::string size = text(cols.size);
  auto [sz, sizeErr] = ParseInt64(size);
  if (sizeErr && !size.empty()) {
    logx::Error.Printf("Error in BlockDevices getting SIZE, field value:%v, err:%v", size, sizeErr);
    clean = false;
  } else {
    d.Capacity = sizeErr ? 0 : sz;
    if (auto [fs, err] = ParseInt64(text(cols.fsSize)); !err && fs > 0 && fs < d.Capacity) d.Capacity = fs;
    const std::string usedText = text(cols.fsUsed);
    auto [used, usedErr] = ParseInt64(usedText);
    if (usedText.empty()) used = 0;
    d.RemainingCapacity =
        (!usedText.empty() && usedErr) || used < 0 || used > d.Capacity ? d.Capacity : d.Capacity - used;
  }

  d.Name = text(cols.name);
  if (!ContainsDevFolded(d.Name)) d.Name.insert(0, "/dev/");

  if (!cols.name || !cols.fsType || !cols.mountPoint || !cols.uuid) {
    logx::Error.Print("BlockDevices did not find expected fields in map.");
    clean = false;
    return std::nullopt;
  }
  d.FsType = text(cols.fsType);
  d.MountPoint = text(cols.mountPoint);
  d.UUID = text(cols.uuid);
  return d;
}

std::vector<BlockDevice> Parse(std::string_view lsblkOutput, bool& clean) {
  std::vector<BlockDevice> out;
  std::string_view rest = TrimSpace(lsblkOutput);
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty()) continue;
    if (auto d = ParseLine(line, clean)) out.push_back(std::move(*d));
  }
  return out;
}

// The last listing parsed, with its devices. One that parsed cleanly is
// not parsed again while lsblk prints the same. One with errors is kept only
// for the storage-node generation it was answered under (a kept output, see
// logx::KeptFacts): requests of that generation reuse it without logging
// its errors again; a fresh run parses and logs it anew.
struct Parsed {
  std::string output;
  std::vector<BlockDevice> devices;
  uint64_t generation = 0;  // kept-facts generation of an output with errors
  bool clean = true;
};
std::mutex lastMu;
std::shared_ptr<const Parsed> last;

}  // namespace

std::vector<BlockDevice> ParseBlockDevices(std::string_view lsblkOutput) {
  bool clean = true;
  return Parse(lsblkOutput, clean);
}

std::vector<BlockDevice> BlockDevices(const logx::ExecSource& execSource) {
  auto res = execSource.LoggedShell("sudo lsblk -abPo name,mountpoint,size,uuid,fstype,rota,fssize,fsused");
  if (res.Err.ReturnCode != 0 || res.Output.empty()) {
    // lsblk versions without the file-system size columns refuse them.
    res = execSource.LoggedShell("sudo lsblk -abPo name,mountpoint,size,uuid,fstype,rota");
    if (res.Err.ReturnCode != 0 || res.Output.empty()) {
      logx::Warning.Printf("BlockDevices returned an error:%s", res.Err.Stderr);
      return {};
    }
  }
  const uint64_t generation = logx::KeptFacts::Current().generation;
  std::shared_ptr<const Parsed> seen;
  {
    std::lock_guard lock(lastMu);
    seen = last;
  }
  if (seen && (seen->clean || (generation != 0 && seen->generation == generation)) && seen->output == res.Output)
    return seen->devices;
  bool clean = true;
  std::vector<BlockDevice> out = Parse(res.Output, clean);
  if (clean || generation != 0) {
    auto parsed = std::make_shared<const Parsed>(Parsed{res.Output, out, clean ? 0 : generation, clean});
    std::lock_guard lock(lastMu);
    last = std::move(parsed);
  }
  return out;
}

}  // namespace veltrane::osx
