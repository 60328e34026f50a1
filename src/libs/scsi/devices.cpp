/*
 * Lists the SCSI generic device nodes of a host and gathers their inquiry data, capacity and
 * partitions by running commands through an ExecSource. New builds the list with handles only;
 * DevicesOnly splits off the devices that support SES, GetPartitions and GetReadCapacities fill in
 * the rest, and ConsolidateDuplicates folds entries with the same serial number into one. Inquiry
 * data is read on first use and kept in the Device, where the accessors find it.
 * ConsolidateDuplicates and the serial number maps send no commands, so the inquiries must have
 * been read before them.
 */
#include "libs/scsi/devices.h"

#include <algorithm>
#include <functional>

#include "libs/abd/item.h"
#include "libs/goutil/goutil.h"
#include "libs/logx/log.h"
#include "libs/logx/parallel.h"
#include "libs/netx/httpx/uri.h"
#include "libs/osx/textutil.h"
#include "platform/json/write.h"

namespace veltrane::scsi {

namespace {

// READ CAPACITY (16): operation code 0x9E, service action 0x10, logical
// block address 0, allocation length 32.
constexpr std::string_view kReadCapacity16 =
    "0x9E 0x10 0x00 0x00 0x00 0x00 0x00 0x00 0x00 0x00 0x00 0x00 0x00 0x20 0x00 0x00";
// Must match the allocation length in the command above: 0x20 is 32.
constexpr int kReadCapacityLength = 32;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Empty input is refused, which keeps a bare "/dev/sg" from passing as a node and a whole disk
// from passing as its own partition.
bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A generic device node as the listing names it: /dev/sg and a number.
bool IsGenericDeviceLine(std::string_view line) {
  constexpr std::string_view kPrefix = "/dev/sg";
  return line.starts_with(kPrefix) && AllDigits(line.substr(kPrefix.size()));
}

// A device path that may go on a command line: /dev/ then letters, digits
// and "._/-" only.
bool SafeDevicePath(std::string_view path) {
  constexpr std::string_view kDev = "/dev/";
  // The size check is needed because all_of is true for an empty range, so a bare "/dev/" would
  // pass below.
  if (!path.starts_with(kDev) || path.size() == kDev.size()) return false;
  return std::all_of(path.begin() + kDev.size(), path.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '/' || c == '-';
  });
}

// Every run of white space made one blank, then split at blanks (a leading
// or trailing run gives an empty part).
std::vector<std::string> CollapsedFields(std::string_view line) {
  // Starting with one empty part means an empty line gives one part, not none. "/dev/sg0
  // /dev/sda" gives two, however many blanks stand between them.
  std::vector<std::string> parts(1);
  bool inSpace = false;
  for (char c : line) {
    if (IsSpace(c)) {
      if (!inSpace) parts.emplace_back();
      inSpace = true;
    } else {
      parts.back().push_back(c);
      inSpace = false;
    }
  }
  return parts;
}

// Calls f with each line, without its newline. Text that ends in a newline gives one more, empty
// line, and empty text gives a single empty line, so f has to cope with those. The views point
// into text and must not outlive it.
template <typename F>
void ForEachLine(std::string_view text, F&& f) {
  while (true) {
    const auto nl = text.find('\n');
    f(text.substr(0, nl));
    if (nl == std::string_view::npos) return;
    text.remove_prefix(nl + 1);
  }
}

// Without a list the default types apply; a list that is given but empty allows nothing.
bool Allowed(uint64_t type, const DeviceTypes& allowed) {
  static const std::vector<uint64_t> kDefault = {0, 14, 20};
  const auto& list = allowed ? *allowed : kDefault;
  return std::find(list.begin(), list.end(), type) != list.end();
}

// An inquiry without a type field counts as type 0, which the default list allows.
uint64_t PeripheralType(const spc::StandardInquiry& inq) {
  return inq.PeripheralDeviceType ? inq.PeripheralDeviceType->Uint64() : 0;
}

// Runs `work` for each listed device on a bounded number of worker tasks.
void ForEachDevice(const std::vector<Device*>& devices, const logx::ExecSource& execSource,
                   const std::function<void(Device&)>& work) {
  logx::ForEachBounded(devices.size(), execSource, [&](std::size_t i) {
    // Caught per device, so one failed read is logged and the other devices are still read. The
    // work runs on several devices at once and should change only the Device it is handed.
    try {
      work(*devices[i]);
    } catch (const std::exception& e) {
      logx::Error.Printf("Reading device %v failed: %v", devices[i]->DeviceHandle, e.what());
    }
  });
}

// Writes everything that precedes a value: comma, indentation, quoted key and colon. The flag
// stays true until a key is written, and the caller tests it at the end to see whether the object
// is empty.
void AppendKey(std::string& out, bool& first, std::string_view key, bool indent, int depth) {
  if (!first) out.push_back(',');
  first = false;
  if (indent) json::AppendIndent(out, depth + 1);
  json::AppendQuoted(out, key);
  out += indent ? ": " : ":";
}

}  // namespace

void SetScanParallelism(int n) { logx::SetDeviceReadParallelism(n); }
int ScanParallelism() { return logx::DeviceReadParallelism(); }

// %v and %+v of a READ CAPACITY answer, as log lines show it.
void FormatValue(std::string& out, const ReadCapacity& rc, const fmt::Spec& spec) {
  out += spec.plus ? fmt::Sprintf("{ReturnedLogicalBlockAddress:%d BlockLengthInBytes:%d}",
                                  rc.ReturnedLogicalBlockAddress, rc.BlockLengthInBytes)
                   : fmt::Sprintf("{%d %d}", rc.ReturnedLogicalBlockAddress, rc.BlockLengthInBytes);
}

std::string Partition::ID() const { return netx::httpx::MakeID(UUID); }

// ---------------------------------------------------------------------------
// Device

spc::StandardInquiry& Device::Inquiry(const logx::ExecSource& execSource) {
  // Only the first call sends the command; later ones return the stored answer. Nothing locks the
  // field, so two tasks must not make the first call on the same Device together.
  if (!StandardInquiry) StandardInquiry = spc::NewStandardInquiry(execSource, DeviceHandle);
  return *StandardInquiry;
}

// Sends a command, given as blank-separated byte texts, to the device with sg_raw. A handle that
// fails the path check runs nothing and gives return code -1 with a message, so callers need to
// test only the return code.
logx::CmdResult Device::sgRaw(std::string_view cdb, int requestLength, const logx::ExecSource& execSource) const {
  if (!SafeDevicePath(DeviceHandle)) {
    return {{}, {fmt::Sprintf("not a device path: %q", DeviceHandle), -1}};
  }
  std::vector<std::string> args = {"sg_raw", "-b", "-r", std::to_string(requestLength), DeviceHandle};
  // Each byte becomes its own argument: "0x9E 0x10" adds two. A blank at position 0 comes from a
  // repeated or leading blank and adds nothing; the last byte has no blank after it and ends the
  // loop.
  for (std::string_view rest = cdb; !rest.empty();) {
    const auto blank = rest.find(' ');
    if (blank != 0) args.emplace_back(rest.substr(0, blank));
    if (blank == std::string_view::npos) break;
    rest.remove_prefix(blank + 1);
  }
  return execSource.LoggedExec(args, {.raw = true});
}

// Reads the capacity of a device of an allowed type, fetching its inquiry first if need be. When
// the type is not allowed or the command fails, ReadCapacity keeps the value it had.
void Device::GetReadCapacity(const logx::ExecSource& execSource, const DeviceTypes& allowed) {
  auto& inq = Inquiry(execSource);
  if (!Allowed(PeripheralType(inq), allowed)) {
    logx::Debug.Printf("Not reading capacity, device not of correct type; deviceHandle:%v", DeviceHandle);
    return;
  }
  // Used only to choose the log level below: a failure is an error when the device reported SBC
  // support, and a debug line otherwise.
  const int sbc = inq.SupportsSbc().second;
  auto res = sgRaw(kReadCapacity16, kReadCapacityLength, execSource);
  if (res.Err.ReturnCode != 0) {
    if (sbc != 0)
      logx::Error.Printf("Error getting GetReadCapacity data, device:%v, error:%v", DeviceHandle, res.Err.Stderr);
    else
      logx::Debug.Printf(
          "Error getting GetReadCapacity data (device did NOT indicated it supported SBC), device:%v, error:%v",
          DeviceHandle, res.Err.Stderr);
    return;
  }
  // Bytes 0 to 7 of the answer hold the returned block address and bytes 8 to 11 the block length,
  // both big-endian.
  abd::Item lba = abd::Item(0, 8).NewBE();
  abd::Item blockLength = abd::Item(8, 4).NewBE();
  lba.LoadData(res.Output);
  blockLength.LoadData(res.Output);
  // The type needs its namespace here because the member of the same name hides it.
  ReadCapacity = scsi::ReadCapacity{lba.Uint64(), blockLength.Uint64()};
  logx::Debug.Printf("GetReadCapacity for dev: %v, ReadCapacity:%+v", DeviceHandle, *ReadCapacity);
}

// This and the accessors below send no command: until the inquiry has been read they return an
// empty string.
std::string Device::ID() const { return StandardInquiry ? StandardInquiry->SASOrSnAsID() : std::string(); }

std::string Device::SerialNumber() const {
  return StandardInquiry ? StandardInquiry->ProductSerialNumber() : std::string();
}

// Also empty when the inquiry was read but holds no vendor field; the next two treat their fields
// the same way.
std::string Device::Manufacturer() const {
  return StandardInquiry && StandardInquiry->T10VendorIdentification
             ? std::string(StandardInquiry->T10VendorIdentification->String())
             : std::string();
}
std::string Device::ModelNumber() const {
  return StandardInquiry && StandardInquiry->ProductIdentification
             ? std::string(StandardInquiry->ProductIdentification->String())
             : std::string();
}
std::string Device::FirmwareVersion() const {
  return StandardInquiry && StandardInquiry->ProductRevisionLevel
             ? std::string(StandardInquiry->ProductRevisionLevel->String())
             : std::string();
}

// The first partition's capacity takes precedence over the size from ReadCapacity, and further
// partitions are not added to it. "0" means neither is known.
std::string Device::Capacity() const {
  if (!Partitions.empty()) return std::to_string(Partitions.front().Capacity);
  if (ReadCapacity) return std::to_string(ReadCapacity->TotalBytes());
  return "0";
}

// Leaves out whatever is empty or unread, so a Device with nothing set gives {}. Nested values are
// written one level deeper than the object itself.
void Device::AppendJSON(std::string& out, bool indent, int depth) const {
  bool first = true;
  out.push_back('{');
  if (!AlternateHandle.empty()) {
    AppendKey(out, first, "AlternateHandle", indent, depth);
    json::AppendQuoted(out, AlternateHandle);
  }
  if (!DeviceHandle.empty()) {
    AppendKey(out, first, "DeviceHandle", indent, depth);
    json::AppendQuoted(out, DeviceHandle);
  }
  if (StandardInquiry) {
    AppendKey(out, first, "StandardInquiry", indent, depth);
    StandardInquiry->AppendJSON(out, indent, depth + 1);
  }
  if (Pages) {
    AppendKey(out, first, "Pages", indent, depth);
    json::AppendValue(out, *Pages, indent, depth + 1);
  }
  if (ReadCapacity) {
    AppendKey(out, first, "ReadCapacity", indent, depth);
    json::AppendValue(out, *ReadCapacity, indent, depth + 1);
  }
  if (!Partitions.empty()) {
    AppendKey(out, first, "Partitions", indent, depth);
    json::AppendValue(out, Partitions, indent, depth + 1);
  }
  // The closing brace goes on its own line only if a key was written, which keeps an empty object
  // as {}.
  if (!first && indent) json::AppendIndent(out, depth);
  out.push_back('}');
}

void Devices::AppendJSON(std::string& out, bool indent, int depth) const {
  // An empty list is written as null, not as [].
  if (list_.empty()) {
    out += "null";
    return;
  }
  json::AppendValue(out, list_, indent, depth);
}

std::string Device::String() const {
  std::string out;
  AppendJSON(out, true, 0);
  return goutil::PrettyJSON(abd::ItemJSONFormat(out));
}

// ---------------------------------------------------------------------------
// Devices

Devices New(const logx::ExecSource& execSource) {
  // std::less<> lets the lookup below search with a string_view without building a string.
  std::map<std::string, std::string, std::less<>> alternate;
  auto sgMap = execSource.LoggedShell("sudo sg_map");
  if (sgMap.Err.ReturnCode != 0)
    logx::Warning.Printf("GetPartitions sg_map returned an error:%s", sgMap.Err.Stderr);
  // A failed sg_map only warns, and the lines it did print are still used. "/dev/sg0  /dev/sda"
  // maps the first name to the second; a line with the generic name alone has one part and is
  // skipped. Devices left without an alternate handle are passed over by GetPartitions.
  ForEachLine(sgMap.Output, [&](std::string_view line) {
    auto parts = CollapsedFields(line);
    if (parts.size() == 2) {
      logx::Debug.Printf("Added alternate handle %v for %v", parts[1], parts[0]);
      alternate[parts[0]] = parts[1];
    } else {
      logx::Debug.Printf("No Alternate Device Handle found in sgMap:%+v", parts);
    }
  });

  // Standard error is kept in the output: when no node exists, the shell
  // hands the pattern itself to ls, whose complaint names it; that is an
  // empty listing, not a failure, whatever status ls exits with.
  auto listing = execSource.LoggedShell("sudo ls -1 /dev/sg* 2>&1");
  std::vector<std::shared_ptr<Device>> list;
  ForEachLine(listing.Output, [&](std::string_view line) {
    line = osx::TrimSpace(line);
    // Drops the empty last line and any messages from ls, which share the output with the names.
    if (!IsGenericDeviceLine(line)) return;
    auto d = std::make_shared<Device>();
    d->DeviceHandle = std::string(line);
    if (auto it = alternate.find(line); it != alternate.end()) d->AlternateHandle = it->second;
    list.push_back(std::move(d));
  });
  // No warning is given for the error text "exit status 1", nor when no node was found and the
  // output names the pattern. Nodes that were found are returned whatever the status.
  if (listing.Err.ReturnCode != 0 && listing.Err.Stderr != "exit status 1") {
    const bool noNodes = list.empty() && listing.Output.find("/dev/sg*") != std::string::npos;
    if (!noNodes) logx::Warning.Printf("GetDevices returned an error:%s", listing.Err.Stderr);
  }
  return Devices(std::move(list));
}

// Takes the devices that support SES out of this list and returns them; the others stay in their
// old order. Missing inquiries are read in parallel first, and a device whose read failed stays in
// this list.
Devices Devices::DevicesOnly(const logx::ExecSource& execSource) {
  std::vector<Device*> unread;
  for (const auto& d : list_)
    if (!d->StandardInquiry) unread.push_back(d.get());
  ForEachDevice(unread, execSource, [&](Device& d) { d.Inquiry(execSource); });

  std::vector<std::shared_ptr<Device>> ses, rest;
  for (auto& d : list_) {
    if (d->StandardInquiry && d->StandardInquiry->SupportsSes()) {
      logx::Info.Printf("Found SCSI Management Device (enclosure/controller):%v", d->DeviceHandle);
      ses.push_back(std::move(d));
    } else {
      rest.push_back(std::move(d));
    }
  }
  // The moves above left null pointers in list_, so it has to be replaced before anything reads it
  // again.
  list_ = std::move(rest);
  return Devices(std::move(ses));
}

// Gives each device of an allowed type the block devices that are its partitions. They are
// appended without clearing, so a second call on the same list would add them again.
void Devices::GetPartitions(const logx::ExecSource& execSource, const std::vector<osx::BlockDevice>& blockDevices,
                            const DeviceTypes& allowed) {
  std::vector<Device*> unread;
  // Devices without an alternate handle are skipped further down, so no command is spent on them.
  for (const auto& d : list_)
    if (!d->AlternateHandle.empty() && !d->StandardInquiry) unread.push_back(d.get());
  ForEachDevice(unread, execSource, [&](Device& d) { d.Inquiry(execSource); });

  for (const auto& d : list_) {
    if (d->AlternateHandle.empty()) {
      logx::Debug.Printf("Skipping gathering partition information, no alternate handle for device handle:%v",
                         d->DeviceHandle);
      continue;
    }
    const uint64_t type = PeripheralType(d->Inquiry(execSource));
    if (!Allowed(type, allowed)) {
      logx::Debug.Printf("GetPartitions skipping device not of correct type, deviceHandle:%v, type:%d",
                         d->DeviceHandle, type);
      continue;
    }
    // A partition is the block device's path followed by its number:
    // /dev/sdb1 and /dev/sdb12 for /dev/sdb, neither /dev/sdb nor /dev/sdba1.
    for (const auto& b : blockDevices) {
      std::string_view name = osx::TrimSpace(b.Name);
      // The prefix test must come first: it ensures the name is long enough, as substr throws when
      // it starts past the end.
      if (!name.starts_with(d->AlternateHandle) || !AllDigits(name.substr(d->AlternateHandle.size()))) continue;
      logx::Info.Printf("Found partition (volume): %v, associated with device:%v|%v", b.Name, d->AlternateHandle,
                        d->DeviceHandle);
      d->Partitions.push_back(
          Partition{b.Capacity, b.Name, b.FsType, b.MountPoint, b.UUID, b.RemainingCapacity});
    }
  }
}

void Devices::GetReadCapacities(const logx::ExecSource& execSource) {
  std::vector<Device*> all;
  all.reserve(list_.size());
  for (const auto& d : list_) all.push_back(d.get());
  // nullopt selects the default types. An inquiry that is still missing is read inside the same
  // task.
  ForEachDevice(all, execSource, [&](Device& d) { d.GetReadCapacity(execSource, std::nullopt); });
}

// Keeps the first device of each serial number and adds the partitions of the later ones to it.
// With serials A, B, A, A the map holds A at 0, 2, 3; device 0 takes the partitions of 2 and 3,
// merged becomes {2, 3}, and A, B remain. Only partitions are carried over; other data of a merged
// device goes with it.
void Devices::ConsolidateDuplicates() {
  // The indices stay valid through the loop because nothing is erased until it ends.
  const auto bySerial = MapSnToIndicies();
  std::vector<int> merged;
  for (std::size_t i = 0; i < list_.size(); ++i) {
    const std::string sn = list_[i]->SerialNumber();
    // Devices that report no serial number cannot be told apart from other
    // drives: each stays a device of its own.
    if (osx::TrimSpace(sn).empty()) continue;
    auto it = bySerial.find(sn);
    if (it == bySerial.end()) {
      logx::Error.Printf("ConsolidateDuplicates did not find SN %v in map", sn);
      continue;
    }
    // Indices were added in ascending order, so the front one is the lowest.
    const auto survivor = static_cast<std::size_t>(it->second.front());
    if (survivor == i) continue;
    auto& into = list_[survivor]->Partitions;
    auto& from = list_[i]->Partitions;
    into.insert(into.end(), from.begin(), from.end());
    merged.push_back(static_cast<int>(i));
  }
  logx::Debug.Printf("Consolidating SCSI devices as duplicates; indices:%+v, map:%v", merged, bySerial);
  // Erasing from the highest index down keeps the remaining indices right: 3 goes before 2.
  for (auto it = merged.rbegin(); it != merged.rend(); ++it) list_.erase(list_.begin() + *it);
}

// Devices with no inquiry or no serial number share the empty key, which ConsolidateDuplicates
// passes over.
std::map<std::string, std::vector<int>> Devices::MapSnToIndicies() const {
  std::map<std::string, std::vector<int>> m;
  for (std::size_t i = 0; i < list_.size(); ++i) m[list_[i]->SerialNumber()].push_back(static_cast<int>(i));
  return m;
}

// Handles keep list order under each serial number, so several handles under one number show the
// duplicates, except under the empty key.
std::map<std::string, std::vector<std::string>> Devices::MapSnToHandles() const {
  std::map<std::string, std::vector<std::string>> m;
  for (const auto& d : list_) m[d->SerialNumber()].push_back(d->DeviceHandle);
  return m;
}

}  // namespace veltrane::scsi
