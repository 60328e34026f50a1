/*
 * Reads and writes the network settings of an enclosure's I/O modules by running sg_wr_mode on one
 * mode page and working on its hex text. Readers go through ReadPageLines, which runs the tool,
 * keeps the lines around an "e3" match and cuts out the wanted fields; ModuleLine then picks a
 * module's line and Dotted turns hex into an address. The setter reads the page first, because the
 * page's own leading fields open the contents it writes back. Nothing is kept between calls, so
 * every getter runs the tool again.
 */
#include "libs/scsi/ses/iomport.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "libs/logx/log.h"
#include "libs/scsi/ses/pages.h"
#include "platform/fmt/fmt.h"

namespace veltrane::scsi::ses {

namespace {

// Page and subpage code in the form the tool's option takes; reads and the write share it, so both
// address the same page.
constexpr std::string_view kPage = "--page=0x23,0x01";
constexpr int kOldTool = 32;  // the return code of an sg_wr_mode that cannot write the page

// A final newline ends the last line and adds no empty one, while inner blank lines are kept:
// "a\n\nb\n" gives "a", "", "b". The views point into `text`, which must outlive them.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  if (text.empty()) return out;
  for (std::size_t start = 0;;) {
    const std::size_t nl = text.find('\n', start);
    out.push_back(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos || nl + 1 == text.size()) return out;
    start = nl + 1;
  }
}

bool HasE3(std::string_view line) {
  // Written as i + 1 < size because size() - 1 would wrap around for an empty line.
  for (std::size_t i = 0; i + 1 < line.size(); ++i)
    if ((line[i] == 'e' || line[i] == 'E') && line[i + 1] == '3') return true;
  return false;
}

// The lines holding "e3" in any letter case, each with the `after` lines
// that follow it; groups with lines between them are separated by "--".
std::vector<std::string_view> LinesWithE3(std::string_view text, int after) {
  const std::vector<std::string_view> lines = Lines(text);
  std::vector<std::string_view> out;
  int context = 0;
  bool gap = false;
  for (const auto& line : lines) {
    if (HasE3(line)) {
      // Separators count as lines for whoever indexes the result. Skipped lines before the first
      // match add none.
      if (gap && !out.empty()) out.push_back("--");
      out.push_back(line);
      // A match inside another match's context starts the count afresh, so overlapping groups run
      // together without a separator.
      context = after;
      gap = false;
    } else if (context > 0) {
      out.push_back(line);
      --context;
    } else {
      gap = true;
    }
  }
  return out;
}

// Fields `which` (counted from 1) of a line split at runs of blanks, joined
// by single blanks; missing fields are empty.
std::string Pick(std::string_view line, std::initializer_list<int> which) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i == line.size()) break;
    std::size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    fields.push_back(line.substr(i, j - i));
    i = j;
  }
  std::string out;
  bool first = true;
  for (int n : which) {
    // The blank is added even when the field is missing, so positions hold: fields 1 to 4 of "a b"
    // give "a b" followed by two blanks, not a shorter list.
    if (!first) out.push_back(' ');
    first = false;
    if (n >= 1 && static_cast<std::size_t>(n) <= fields.size()) out += fields[n - 1];
  }
  return out;
}

// The page's lines (with `after` lines of context), each reduced to fields
// `which`; empty with a failure when the tool could not be run or failed.
std::pair<std::vector<std::string>, logx::CmdError> ReadPageLines(const logx::ExecSource* execSource,
                                                                  const std::string& deviceHandle, bool dbd,
                                                                  int after, std::initializer_list<int> which) {
  if (!ValidDeviceHandle(deviceHandle))
    return {{}, {fmt::Sprintf("device handle %q is not a device path", deviceHandle), 1}};
  if (execSource == nullptr) return {{}, {"no command runner", 1}};
  std::vector<std::string> args = {"sudo", "sg_wr_mode", deviceHandle};
  if (dbd) args.emplace_back("--dbd");
  args.emplace_back(kPage);
  auto res = execSource->LoggedExec(args);
  // A successful run whose output has no "e3" is not a failure: it returns no lines and code 0, so
  // callers must allow for an empty list.
  if (res.Err.ReturnCode != 0) return {{}, res.Err};
  std::vector<std::string> out;
  // Pick copies the fields into strings, which is needed because the lines are views into
  // res.Output and that ends with this function.
  for (const auto& line : LinesWithE3(res.Output, after)) out.push_back(Pick(line, which));
  return {std::move(out), {}};
}

// "a b c d" of hex fields as dotted decimal; a field that is not hex counts 0.
std::string Dotted(std::string_view line) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    // Splits at each single blank, unlike Pick, so a field Pick left empty still takes its place
    // and counts 0. "0a 00 00 01" becomes 10.0.0.1.
    const std::size_t at = line.find(' ', start);
    parts.push_back(line.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  int64_t n[4] = {};
  for (std::size_t i = 0; i < 4 && i < parts.size(); ++i) {
    int64_t v = 0;
    auto r = std::from_chars(parts[i].data(), parts[i].data() + parts[i].size(), v, 16);
    // The whole field must parse: "1g" counts 0, not 1.
    n[i] = r.ec == std::errc() && r.ptr == parts[i].data() + parts[i].size() ? v : 0;
  }
  return fmt::Sprintf("%v.%v.%v.%v", n[0], n[1], n[2], n[3]);
}

// The line of module `iomIndex` in a reader's lines: `first` for module 0,
// the one after it for modules 1 and 2; "" otherwise.
std::string ModuleLine(const std::vector<std::string>& lines, int iomIndex, std::size_t first) {
  std::size_t at;
  if (iomIndex == 0) {
    at = first;
  } else if (iomIndex == 1 || iomIndex == 2) {
    at = first + 1;
  } else {
    return {};
  }
  // `at` counts the kept lines, context included, from 0. With `first` 1, module 0 needs at least
  // two lines and modules 1 and 2 three.
  return at < lines.size() ? lines[at] : std::string();
}

// Four comma-separated hex bytes of a dotted address; parts that are not
// decimal numbers count 0.
std::string HexBytes(std::string_view dotted) {
  std::string out;
  std::size_t start = 0;
  for (int i = 0; i < 4; ++i) {
    std::string_view part;
    if (start <= dotted.size()) {
      const std::size_t at = dotted.find('.', start);
      part = dotted.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
      start = at == std::string_view::npos ? dotted.size() + 1 : at + 1;
    }
    int64_t v = 0;
    auto r = std::from_chars(part.data(), part.data() + part.size(), v, 10);
    if (r.ec != std::errc() || r.ptr != part.data() + part.size()) v = 0;
    if (i) out.push_back(',');
    out += fmt::Sprintf("%02x", v);
  }
  return out;
}

std::string Zeros(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += i ? ",00" : "00";
  return out;
}

}  // namespace

std::shared_ptr<cim::AddressOrigin> GetAddressOrigin(int iomIndex, const logx::ExecSource* execSource,
                                                     const std::string& deviceHandle) {
  auto [lines, cerr] = ReadPageLines(execSource, deviceHandle, false, 2, {9});
  cim::NetworkAddressOriginN origin = cim::NetworkAddressOriginUnknownN;
  if (cerr.ReturnCode != 0) {
    logx::Error.Print("Could not get SES DHCP information");
  } else {
    // Field 9 alone is compared as text. A failed read, a missing line or a module index outside 0
    // to 2 matches neither value and leaves the origin unknown.
    const std::string line = ModuleLine(lines, iomIndex, 0);
    if (line == "01") origin = cim::NetworkAddressOriginDhcpv4N;
    if (line == "00") origin = cim::NetworkAddressOriginStaticN;
  }
  return cim::NewAddressOrigin(origin, true);
}

std::string GetIPGateway(int iomIndex, const logx::ExecSource* execSource, const std::string& deviceHandle) {
  auto [lines, cerr] = ReadPageLines(execSource, deviceHandle, false, 2, {5, 6, 7, 8});
  if (cerr.ReturnCode != 0 || lines.empty()) return {};
  if (iomIndex < 0 || iomIndex > 2) return {};
  // Starts at index 1, the line after the first match, where fields 5 to 8 hold the gateway. An
  // empty result means there was no such line.
  const std::string line = ModuleLine(lines, iomIndex, 1);
  return line.empty() ? std::string() : Dotted(line);
}

std::string GetIPMask(int iomIndex, const logx::ExecSource* execSource, const std::string& deviceHandle) {
  // The mask sits in fields 1 to 4 of the line whose next four fields GetIPGateway reads, though
  // this read passes --dbd.
  auto [lines, cerr] = ReadPageLines(execSource, deviceHandle, true, 2, {1, 2, 3, 4});
  if (cerr.ReturnCode != 0) return {};
  if (iomIndex < 0 || iomIndex > 2) {
    logx::Error.Print("Could not get SES IP Mask information");
    return {};
  }
  const std::string line = ModuleLine(lines, iomIndex, 1);
  return line.empty() ? std::string() : Dotted(line);
}

std::tuple<std::string, std::string, std::string> getIpInfo(const ConfigNetworkInputs& in) {
  // A gateway without exactly three dots becomes all zeros as a whole, whereas address and mask
  // are converted part by part: "10.0.0" as an address gives "0a,00,00,00".
  const std::string gateway = std::count(in.ipv4Gateway.begin(), in.ipv4Gateway.end(), '.') == 3
                                  ? HexBytes(in.ipv4Gateway)
                                  : std::string("00,00,00,00");
  return {HexBytes(in.ipv4Address), HexBytes(in.ipv4Netmask), gateway};
}

Error SetSESNetworkConfiguration(std::string_view iomID, const logx::ExecSource* execSource,
                                 const std::string& deviceHandle, const ConfigNetworkInputs& inputs) {
  // No context lines are wanted, only the matching line's first four fields. This read also
  // rejects a bad device handle or a null runner, so execSource can be used below without another
  // check.
  auto [lines, cerr] = ReadPageLines(execSource, deviceHandle, true, 0, {1, 2, 3, 4});
  if (cerr.ReturnCode != 0) {
    std::string text = fmt::Sprintf("Getting SES Port configuration preamble failed: err: %+v", cerr.ReturnCode);
    logx::Error.Print(text);
    return Error(std::move(text));
  }
  // "e3 a b c" becomes "e3,a,b,c", the separator that --contents uses.
  std::string preamble = lines.empty() ? std::string() : lines.front();
  for (char& c : preamble)
    if (c == ' ') c = ',';

  std::string module;
  if (iomID.find("IOModuleA") != std::string_view::npos) {
    module = "01";
  } else if (iomID.find("IOModuleB") != std::string_view::npos) {
    module = "02";
  }

  std::string contents;
  if (inputs.ipv4AO == "DHCP") {
    // 4 preamble bytes, the module, 3 zeros, the origin byte and 31 zeros make 40 bytes, the same
    // length as the static form.
    contents = fmt::Sprintf("%s,%s,00,00,00,%s,%s", preamble, module, "01", Zeros(31));
  } else if (inputs.ipv4AO == "Static") {
    auto [address, mask, gateway] = getIpInfo(inputs);
    // Counted from 0, the origin is byte 8, the address 12 to 15, the mask 16 to 19 and the
    // gateway 20 to 23; 16 zeros fill up to 40. At 16 bytes a line these are the places the
    // getters read: field 9 of the first line, then fields 1 to 4 and 5 to 8 of the second.
    contents = fmt::Sprintf("%s,%s,00,00,00,%s,00,00,00,%s,%s,%s,%s", preamble, module, "00", address, mask, gateway,
                            Zeros(16));
  }

  auto res = execSource->LoggedExec(
      {"sudo", "sg_wr_mode", deviceHandle, "--dbd", std::string(kPage), "--contents=" + contents});
  if (res.Err.ReturnCode == 0) return {};
  // This return code gets its own text because the remedy is a different tool version, not
  // different settings.
  std::string text = res.Err.ReturnCode == kOldTool
                         ? fmt::Sprintf("sg_utils version should be 1.47. err: %+v", res.Err.ReturnCode)
                         : fmt::Sprintf("Updating SES Port configuration failed: err: %+v", res.Err.ReturnCode);
  logx::Error.Print(text);
  return Error(std::move(text));
}

}  // namespace veltrane::scsi::ses
