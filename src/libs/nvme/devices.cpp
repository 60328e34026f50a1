/*
 * Finds the controllers by listing device nodes, then refines that list in place. New fills in
 * handles only; the Identify Controller data comes from AddIdentifyControllers, or from
 * DevicesOnly where it is absent. One of them has to run before ConsolidateDuplicates, which takes
 * serial numbers from that data and merges nothing without it.
 */
#include "libs/nvme/devices.h"

#include <re2/re2.h>

#include "libs/logx/log.h"
#include "libs/logx/parallel.h"
#include "libs/netx/httpx/uri.h"
#include "libs/osx/textutil.h"

namespace veltrane::nvme {

JSON_RECORD_DEFINE(Device)

namespace {

// The key a controller is merged and counted under: its serial number text,
// or none ("" here) when that text is empty or only blanks.
std::string_view MergeKey(const Device& d) {
  std::string_view sn = d.SerialNumber();
  // Without this, unrelated controllers with blank serial numbers would be merged into one drive.
  return sn.find_first_not_of(' ') == std::string_view::npos ? std::string_view() : sn;
}

}  // namespace

std::string_view Device::SerialNumber() const {
  return IdentifyController ? IdentifyController->SN.String() : std::string_view();
}

std::string Device::ID() const {
  if (!IdentifyController) return {};
  std::string id = netx::httpx::MakeID(IdentifyController->SN.String());
  if (id.empty()) id = netx::httpx::MakeID(IdentifyController->SN.StringBytes());
  return id;
}

std::string Device::Capacity() const { return IdentifyController ? IdentifyController->TNVMCAP.BigInt() : "0"; }

std::shared_ptr<Devices> New(const logx::ExecSource& execSource) {
  // Keeps controller nodes only: "/dev/nvme0" matches, its namespace "/dev/nvme0n1" does not.
  static const RE2 controller(R"(^\s*?/dev/nvme[0-9]+\s*?$)");
  auto devs = std::make_shared<Devices>();
  auto res = execSource.LoggedShell("sudo ls -1 /dev/nvme*");
  // Without a node the shell hands the pattern itself to ls, which exits
  // with 2 and prints nothing: an empty listing, not a failure.
  const bool noNodes = res.Err.ReturnCode == 2 && res.Output.empty();
  if (res.Err.ReturnCode != 0 && !noNodes) logx::Warning.Printf("GetDevices returned an error:%s", res.Err.Stderr);
  std::string_view out = res.Output;
  while (!out.empty()) {
    const auto nl = out.find('\n');
    std::string_view line = osx::TrimSpace(out.substr(0, nl));
    // A last line without a newline is still handled, then the empty rest ends the loop.
    out = nl == std::string_view::npos ? std::string_view() : out.substr(nl + 1);
    if (!RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), controller)) continue;
    auto d = std::make_shared<Device>();
    d->DeviceHandle = std::string(line);
    devs->List.push_back(std::move(d));
  }
  return devs;
}

void Devices::AppendJSON(std::string& out, bool indent, int depth) const {
  if (List.empty()) {
    out += "null";
    return;
  }
  json::AppendValue(out, List, indent, depth);
}

void Devices::AddIdentifyControllers(const logx::ExecSource& execSource) {
  // Each call writes only its own element, and the list keeps its size meanwhile.
  logx::ForEachBounded(List.size(), execSource, [&](std::size_t i) {
    List[i]->IdentifyController = NewIdentifyController(execSource, List[i]->DeviceHandle);
  });
}

std::shared_ptr<Devices> Devices::DevicesOnly(const logx::ExecSource& execSource) {
  auto endpoints = std::make_shared<Devices>();
  std::vector<std::shared_ptr<Device>> drives;
  drives.reserve(List.size());
  logx::ForEachBounded(List.size(), execSource, [&](std::size_t i) {
    // Fills the gaps only. NewIdentifyController returns a record even when the tool fails, so the
    // loop below can dereference it unchecked.
    if (!List[i]->IdentifyController)
      List[i]->IdentifyController = NewIdentifyController(execSource, List[i]->DeviceHandle);
  });
  for (auto& d : List) {
    if (d->IdentifyController->SupportsNvmeMiSendReceive()) {
      logx::Info.Printf("DevicesOnly found NVMe management device:%v", d->DeviceHandle);
      // Moving leaves null entries in List until it is replaced after the loop.
      endpoints->List.push_back(std::move(d));
    } else {
      drives.push_back(std::move(d));
    }
  }
  List = std::move(drives);
  return endpoints;
}

std::map<std::string, std::vector<int>> Devices::MapSnToIndicies() const {
  std::map<std::string, std::vector<int>> m;
  for (std::size_t i = 0; i < List.size(); ++i) {
    std::string_view key = MergeKey(*List[i]);
    if (key.empty()) continue;
    // Positions go in ascending, so front() is the first controller of a drive. They hold only
    // until the list changes.
    m[std::string(key)].push_back(static_cast<int>(i));
  }
  return m;
}

// With serial numbers A, B, A, A the map holds A: 0, 2, 3 and B: 1. Device 0 receives the
// namespaces of 2 and 3, and those two are erased, leaving A, B.
void Devices::ConsolidateDuplicates() {
  const auto m = MapSnToIndicies();
  std::vector<int> dups;
  for (std::size_t i = 0; i < List.size(); ++i) {
    std::string_view key = MergeKey(*List[i]);
    if (key.empty()) continue;
    auto it = m.find(std::string(key));
    if (it == m.end()) {
      logx::Error.Printf("ConsolidateDuplicates did not find SN %v in map", key);
      continue;
    }
    const int first = it->second.front();
    if (first == static_cast<int>(i)) continue;
    auto& into = List[first]->Namespaces;
    auto& from = List[i]->Namespaces;
    into.insert(into.end(), from.begin(), from.end());
    dups.push_back(static_cast<int>(i));
  }
  logx::Debug.Printf("Consolidating NVMe devices as duplicates; indices:%+v, map:%v", dups, m);
  // Erased from the back, since removing a lower position first would shift the higher ones.
  for (auto it = dups.rbegin(); it != dups.rend(); ++it) List.erase(List.begin() + *it);
}

}  // namespace veltrane::nvme
