// The two name tables of NVMe controller data: PCI vendors (for the vendor
// and subsystem vendor IDs) and IEEE organisations (for the OUI). Both are
// read once from the listings in supportfiles, keeping only the names that
// pass a filter, and only read afterwards.
//
//   nvme::StartInit(pattern, pattern);             // start-up, once (loads on first use)
//   std::string_view v = nvme::PciVendorName("1b96");   // "" when unknown
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace veltrane::nvme {

struct PciVendorDevice {
  std::string DeviceName;
  // "ssvv ssdd" (subsystem vendor and device IDs as the file spells them,
  // lower case) -> subsystem name.
  std::map<std::string, std::string, std::less<>> PciSubVendor;
};

struct PciVendor {
  std::string Vendor;
  // Device ID, four lower-case hex digits -> device.
  std::map<std::string, PciVendorDevice, std::less<>> PciVendorDevices;
};

// Vendor ID, four lower-case hex digits -> vendor.
using PciIdTable = std::map<std::string, PciVendor, std::less<>>;
// OUI, six lower-case hex digits -> organisation name.
using IeeeOuiTable = std::map<std::string, std::string, std::less<>>;

// The tables in use. Empty until loaded. A table once in use is never freed
// (loaded Items name its texts), so a reference stays valid for the life of
// the process; a later load puts a new table in place.
const PciIdTable& PciIds();
const IeeeOuiTable& IeeeOuis();

// Name lookups in the tables in use; the empty text for an unknown key.
// Returned texts live as long as the process.
std::string_view PciVendorName(std::string_view key);
std::string_view IeeeOrganisationName(std::string_view key);

// Reads a listing into a new table (a missing filter keeps every entry).
// The reading stops at a line longer than 64 KiB, keeping what was read.
// A file that cannot be opened gives an empty table and the error text.
PciIdTable ReadPciIds(const std::string& filePath, const re2::RE2* vendorFilter, std::string* err = nullptr);
IeeeOuiTable ReadIeeeOuis(const std::string& filePath, const re2::RE2* orgFilter, std::string* err = nullptr);

// Replace the table in use with one read from the file (failures logged).
void LoadPciIds(const std::string& filePath, const re2::RE2* vendorFilter);
void LoadIeeeOuis(const std::string& filePath, const re2::RE2* orgFilter);

// File names of the listings in the supportfiles directory.
inline constexpr std::string_view kPciIdsFile = "pci.ids";
inline constexpr std::string_view kIeeeOuiFile = "oui.txt";

// Loads both tables from the supportfiles directory (`dir`; empty means
// "./supportfiles"), announcing each load in the log.
void Init(const re2::RE2* orgFilter, const re2::RE2* vendorFilter, const std::string& dir = "");
// The same, left to the first of PciIds, IeeeOuis and the lookups that
// needs a table (an idle service never holds them nor the compiled
// filters): the filters are given as expressions, compiled by the load.
// Lookups on other threads meanwhile wait for it (they never see the
// tables half loaded or empty).
void StartInit(std::string orgFilter, std::string vendorFilter, const std::string& dir = "");

}  // namespace veltrane::nvme
