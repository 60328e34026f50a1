#include "libs/nvme/names.h"

#include <re2/re2.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

#include "libs/logx/log.h"
#include "platform/file/file.h"

namespace veltrane::nvme {

namespace {

constexpr std::size_t kMaxLine = 64 * 1024;

// The listings are parsed byte-wise: names are kept exactly as the file
// spells them, whatever their encoding.
RE2::Options Latin1() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

struct Patterns {
  RE2 oui{R"((?:\s*?)([a-fA-F0-9]{6})\s*?\(base\s*?16\)\s*?([^\s].*))", Latin1()};
  RE2 vendor{R"(^([0-9a-fA-F]{4})\s*?([^\s].*))", Latin1()};
  RE2 device{R"((?:^\t|\s\s\s\s)([0-9a-fA-F]{4})\s*?([^\s].*))", Latin1()};
  RE2 subsystem{R"(^(?:^\t\t|\s\s\s\s\s\s\s\s)([0-9a-fA-F]{4}\s*[0-9a-fA-F]{4})\s*?([^\s].*))", Latin1()};
};

const Patterns& P() {
  static const Patterns p;
  return p;
}

// Calls each(line) for every line of `data` (LF or CR LF ends a line; the
// last line needs no terminator). Stops at a line longer than kMaxLine.
template <class F>
void ForEachLine(std::string_view data, F&& each) {
  std::size_t pos = 0;
  while (pos < data.size()) {
    std::size_t end = data.find('\n', pos);
    const std::size_t next = end == std::string_view::npos ? data.size() : end + 1;
    if (end == std::string_view::npos) end = data.size();
    std::string_view line = data.substr(pos, end - pos);
    if (line.size() > kMaxLine) return;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    each(line);
    pos = next;
  }
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A comment or a blank line ("^#|^\s*$").
bool Skipped(std::string_view line) {
  if (!line.empty() && line[0] == '#') return true;
  return line.find_first_not_of(" \t\n\f\r") == std::string_view::npos;
}

bool HexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool Passes(const re2::RE2* filter, std::string_view name) {
  return filter == nullptr || RE2::PartialMatch(re2::StringPiece(name.data(), name.size()), *filter);
}

re2::StringPiece Piece(std::string_view s) { return {s.data(), s.size()}; }
std::string_view View(re2::StringPiece s) { return {s.data(), s.size()}; }

const PciIdTable kNoPci;
const IeeeOuiTable kNoOui;

// A load StartInit left for the first lookup.
struct Deferred {
  std::string orgFilter, vendorFilter;
  std::string dir;
};

// The name tables of the process: the ones in use, every one that ever was
// (never freed, lookups may still read an old one) and a load StartInit
// left for the first lookup.
struct Tables {
  std::mutex loadMu;
  std::vector<std::unique_ptr<PciIdTable>> pciAll;
  std::vector<std::unique_ptr<IeeeOuiTable>> ouiAll;
  std::atomic<const PciIdTable*> pci{&kNoPci};
  std::atomic<const IeeeOuiTable*> oui{&kNoOui};

  std::mutex deferredMu;
  std::optional<Deferred> deferred;
  std::atomic<bool> hasDeferred{false};
};
Tables tables;

// Runs the deferred load, if any; a lookup meanwhile on another thread
// waits for it.
void LoadDeferred() {
  if (!tables.hasDeferred.load(std::memory_order_acquire)) return;
  std::lock_guard lock(tables.deferredMu);
  if (!tables.deferred) return;
  {
    const re2::RE2 org(tables.deferred->orgFilter), vendor(tables.deferred->vendorFilter);
    Init(&org, &vendor, tables.deferred->dir);
  }
  tables.deferred.reset();
  tables.hasDeferred.store(false, std::memory_order_release);
}

}  // namespace

const PciIdTable& PciIds() {
  LoadDeferred();
  return *tables.pci.load(std::memory_order_acquire);
}
const IeeeOuiTable& IeeeOuis() {
  LoadDeferred();
  return *tables.oui.load(std::memory_order_acquire);
}

std::string_view PciVendorName(std::string_view key) {
  const PciIdTable& t = PciIds();
  auto it = t.find(key);
  return it == t.end() ? std::string_view() : std::string_view(it->second.Vendor);
}

std::string_view IeeeOrganisationName(std::string_view key) {
  const IeeeOuiTable& t = IeeeOuis();
  auto it = t.find(key);
  return it == t.end() ? std::string_view() : std::string_view(it->second);
}

IeeeOuiTable ReadIeeeOuis(const std::string& filePath, const re2::RE2* orgFilter, std::string* err) {
  IeeeOuiTable table;
  std::string data;
  if (Error e = file::Read(filePath, data)) {
    if (err) *err = e.Message();
    return table;
  }
  const Patterns& p = P();
  ForEachLine(data, [&](std::string_view line) {
    // Every line the pattern takes holds "(base"; most lines of the listing
    // do not, and are passed over without running it.
    const auto base = line.find("(base");
    if (base == std::string_view::npos) return;
    // Between "(base" and the name stand only blanks, "16" and ")", which
    // hold no word the filter looks for: a line whose rest fails the filter
    // has a name that fails it, and needs no capture.
    if (!Passes(orgFilter, line.substr(base))) return;
    re2::StringPiece key, name;
    if (!RE2::PartialMatch(Piece(line), p.oui, &key, &name)) return;
    if (!Passes(orgFilter, View(name))) return;
    table.insert_or_assign(Lower(View(key)), std::string(View(name)));
  });
  return table;
}

PciIdTable ReadPciIds(const std::string& filePath, const re2::RE2* vendorFilter, std::string* err) {
  PciIdTable table;
  std::string data;
  if (Error e = file::Read(filePath, data)) {
    if (err) *err = e.Message();
    return table;
  }
  const Patterns& p = P();
  PciVendor* vendor = nullptr;         // the current vendor (kept by the filter)
  PciVendorDevice* device = nullptr;   // the current device of that vendor
  ForEachLine(data, [&](std::string_view line) {
    const re2::StringPiece text = Piece(line);
    re2::StringPiece key, name;
    if (Skipped(line)) return;
    // Only a line that starts with a hex digit can be a vendor line.
    if (HexDigit(line[0]) && RE2::PartialMatch(text, p.vendor, &key, &name)) {
      vendor = nullptr;
      device = nullptr;
      if (!Passes(vendorFilter, View(name))) return;
      PciVendor& v = table[Lower(View(key))];
      v = PciVendor{std::string(View(name)), {}};
      vendor = &v;
      return;
    }
    if (vendor == nullptr) return;
    if (RE2::PartialMatch(text, p.device, &key, &name)) {
      PciVendorDevice& d = vendor->PciVendorDevices[Lower(View(key))];
      d = PciVendorDevice{std::string(View(name)), {}};
      device = &d;
      return;
    }
    if (RE2::PartialMatch(text, p.subsystem, &key, &name)) {
      // A subsystem before any device line of its vendor belongs to no
      // device: passed over.
      if (device != nullptr) device->PciSubVendor.insert_or_assign(Lower(View(key)), std::string(View(name)));
    }
  });
  return table;
}

void LoadIeeeOuis(const std::string& filePath, const re2::RE2* orgFilter) {
  std::string err;
  auto t = std::make_unique<IeeeOuiTable>(ReadIeeeOuis(filePath, orgFilter, &err));
  if (!err.empty()) logx::Warning.Printf("IEEE OUI information not loaded, err:%v", err);
  std::lock_guard lock(tables.loadMu);
  tables.oui.store(t.get(), std::memory_order_release);
  tables.ouiAll.push_back(std::move(t));
}

void LoadPciIds(const std::string& filePath, const re2::RE2* vendorFilter) {
  std::string err;
  auto t = std::make_unique<PciIdTable>(ReadPciIds(filePath, vendorFilter, &err));
  if (!err.empty()) logx::Warning.Printf("PCI Vendor ID information not loaded, err:%v", err);
  std::lock_guard lock(tables.loadMu);
  tables.pci.store(t.get(), std::memory_order_release);
  tables.pciAll.push_back(std::move(t));
}

void Init(const re2::RE2* orgFilter, const re2::RE2* vendorFilter, const std::string& dir) {
  const std::string base = dir.empty() ? std::string("./supportfiles") : dir;
  logx::Info.Print("Loading IEEE OUI information; may be slow.");
  LoadIeeeOuis(base + "/" + std::string(kIeeeOuiFile), orgFilter);
  logx::Info.Print("Loading PCI SIG information; may be slow.");
  LoadPciIds(base + "/" + std::string(kPciIdsFile), vendorFilter);
}

void StartInit(std::string orgFilter, std::string vendorFilter, const std::string& dir) {
  std::lock_guard lock(tables.deferredMu);
  tables.deferred = Deferred{std::move(orgFilter), std::move(vendorFilter), dir};
  tables.hasDeferred.store(true, std::memory_order_release);
}

}  // namespace veltrane::nvme
