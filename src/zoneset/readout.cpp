// The enclosure's current zoning, read from its vendor diagnostic page
// 0xEC, and the custom zone set made from the page's host lines.
#include <charconv>
#include <set>

#include "libs/logx/log.h"
#include "zoneset/zoneset.h"

namespace veltrane::zoneset {

namespace {

// The request that makes the enclosure prepare its zoning page: page 0xEC,
// length 0x00FF, then the word "zonecfg".
constexpr std::string_view kZoningRequest = "--raw=EC,00,00,FF,00,00,00,00,7A,6F,6E,65,63,66,67";
constexpr std::string_view kNoConfiguration = "Could not get current Zone Set configuration";
// Host lines are the last lines of the page.
constexpr std::size_t kHostLines = 6;
// A slot list never names more slots than this (enclosures have 102).
constexpr std::size_t kMaxSlots = 65536;

// A decimal integer with an optional sign filling the whole text; 0 when
// it is anything else or out of range.
int64_t atoiOrZero(std::string_view s) {
  // from_chars takes a leading minus but not a plus.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character it cannot use, so the end pointer is compared as well:
  // "12x" gives 0, not 12.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return 0;
  return v;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// The words are views into s and stay valid only as long as its text does. Runs of blanks give no
// empty words.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isBlank(s[i])) ++i;
    std::size_t start = i;
    while (i < s.size() && !isBlank(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

void warn(std::string_view what) { logx::Warning.Printf("Zone Set Warning : %s : %s", what, kNoConfiguration); }

// The text converts to an optional that holds a value even when it is "", so the fixed sets come
// back either way; "" just marks none of them active.
std::vector<ZoneSetPtr> fixedSets(const std::string& active, std::string_view model, std::string_view encID) {
  return model.find("60") != std::string_view::npos ? getZoneSets60(active, encID) : getZoneSets102(active, encID);
}

}  // namespace

// Tells the set from one host's slot list, counted from 0. A first zone of 17 slots on 102, or 10
// on 60, is set 1; 34 or 20 is set 2; 51 or 30 is set 3. The list with gaps is the multi-tenant
// set 1, its runs shifted down by one. Texts are compared exactly, so the same slots written in
// another way count as custom, "4".
std::string activeFromSlotList(std::string_view slots) {
  if (slots == "0-16" || slots == "0-9") return "1";
  if (slots == "0-33" || slots == "0-19") return "2";
  if (slots == "0-50" || slots == "0-29") return "3";
  if (slots == "0-5,7-12,14-19,22-44,46-50") return "1";
  return "4";
}

// "Host 2: 0-16" gives Host 2 and Slot "0-16": the number is the second word before the first
// colon, and the slots end at a second colon or at the end of the text. readable may be null.
HostSlot ParseHostSlot(std::string_view entry, bool* readable) {
  HostSlot hs;
  std::size_t colon = entry.find(':');
  std::string_view head = entry.substr(0, colon);
  std::vector<std::string_view> w = words(head);
  if (readable) *readable = colon != std::string_view::npos && w.size() >= 2;
  if (w.size() >= 2) hs.Host = atoiOrZero(w[1]);
  if (colon != std::string_view::npos) {
    std::string_view rest = entry.substr(colon + 1);
    hs.Slot = std::string(trim(rest.substr(0, rest.find(':'))));
  }
  return hs;
}

// "0-2,5" gives 0, 1, 2, 5. Order and duplicates are kept, a reversed range such as "5-3" adds
// nothing, and a single item that is no number counts as 0.
std::vector<int64_t> ParseRange(std::string_view rangeStr) {
  std::vector<int64_t> out;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = rangeStr.find(',', start);
    std::string_view item = rangeStr.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    std::size_t dash = item.find('-');
    if (dash == std::string_view::npos) {
      if (out.size() >= kMaxSlots) break;
      out.push_back(atoiOrZero(item));
    } else {
      std::string_view after = item.substr(dash + 1);
      int64_t from = atoiOrZero(item.substr(0, dash));
      int64_t to = atoiOrZero(after.substr(0, after.find('-')));
      // The size test keeps a huge range in a garbled page from filling memory.
      for (int64_t s = from; s <= to && out.size() < kMaxSlots; ++s) out.push_back(s);
    }
    if (comma == std::string_view::npos || out.size() >= kMaxSlots) break;
    start = comma + 1;
  }
  if (out.size() >= kMaxSlots) logx::Warning.Printf("Zone Set Warning : slot list cut at %d slots", kMaxSlots);
  return out;
}

// The set drops repeats, so a slot reached by several hosts counts once: two hosts with "0-16"
// give 17.
int64_t FindTotalSlots(const std::vector<HostSlot>& hostSlots) {
  std::set<int64_t> all;
  for (const auto& hs : hostSlots)
    for (int64_t s : ParseRange(hs.Slot)) all.insert(s);
  return static_cast<int64_t>(all.size());
}

// Hosts with the same slot text share a zone, in the order of their lines. The key is the text,
// not the parsed slots.
std::map<std::string, std::vector<int64_t>> FindZones(const std::vector<HostSlot>& hostSlots) {
  std::map<std::string, std::vector<int64_t>> zones;
  for (const auto& hs : hostSlots) zones[hs.Slot].push_back(hs.Host);
  return zones;
}

ZoneSetPtr GenerateCustomZoneSet(const std::vector<std::string>& hostInfo, std::string_view /*activeZoneSet*/,
                                 std::string_view encID) {
  std::vector<HostSlot> parsed;
  parsed.reserve(hostInfo.size());
  for (const auto& line : hostInfo) {
    bool readable = false;
    HostSlot hs = ParseHostSlot(line, &readable);
    if (readable) parsed.push_back(std::move(hs));
  }
  auto zs = std::make_shared<ZoneSet>();
  zs->ID = "4";
  zs->Name = "Custom Zone Set";
  zs->Description = "Custom ZoneSet Configuration";
  zs->Active = true;
  zs->MaxNumZoneMembers = FindTotalSlots(parsed);
  auto zones = FindZones(parsed);  // keys in ascending byte order: the zones' numbering
  zs->MaxNumZonesPerZoneSet = static_cast<int64_t>(zones.size());
  zs->Associations = {{"Device", {std::string(encID)}}, {"ZoneSets", {"4"}}};
  int64_t n = 0;
  for (const auto& [slots, hosts] : zones) {
    auto z = std::make_shared<Zone>();
    z->ID = std::to_string(++n);
    for (int64_t h : hosts) z->Connectors.push_back(std::to_string(h + 1));
    // Host 0 stands for connectors 1 and 7. A second loop keeps the order of the fixed sets: hosts
    // 0 and 1 give 1, 2, 7, 8.
    for (int64_t h : hosts) z->Connectors.push_back(std::to_string(h + 7));
    // The page counts slots from 0, the media names count from 1.
    for (int64_t s : ParseRange(slots)) z->Media.push_back(std::to_string(s + 1));
    z->NumZoneMembers = static_cast<int64_t>(z->Media.size());
    zs->Zones.push_back(std::move(z));
  }
  return zs;
}

std::vector<ZoneSetPtr> getZoneSetConfigurationInfo(std::string_view deviceHandle, std::string_view model,
                                                    std::string_view encID) {
  const std::string handle(deviceHandle);
  const logx::ExecSource& runner = Runner();
  // Has to run before the read below, which fetches the page this prepares. A failure is only
  // logged and the page is read all the same.
  if (auto [out, err] = runner.LoggedExec({"sg_senddiag", handle, "--pf", std::string(kZoningRequest)}); err.Failed())
    warn(err.Stderr);
  auto [reply, err] = runner.LoggedExec({"sg_ses", handle, "-rr", "-p0xec"});
  if (err.Failed()) {
    // Without the page nothing is known of the zoning in force.
    warn(err.Stderr);
    return fixedSets("", model, encID);
  }
  if (reply.find("Disabled") != std::string::npos) return fixedSets("0", model, encID);

  std::vector<std::string> lines;
  for (std::size_t start = 0;;) {
    std::size_t nl = reply.find('\n', start);
    lines.emplace_back(reply.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  if (lines.size() > kHostLines) lines.erase(lines.begin(), lines.end() - kHostLines);

  // The first readable line alone decides the set in force; the other lines matter only when that
  // set turns out to be custom.
  const std::string* first = nullptr;
  std::string firstSlots;
  for (const auto& line : lines) {
    bool readable = false;
    HostSlot hs = ParseHostSlot(line, &readable);
    if (readable) {
      first = &line;
      firstSlots = std::move(hs.Slot);
      break;
    }
  }
  if (!first) {
    warn("no readable host line in the zoning page");
    return fixedSets("", model, encID);
  }
  std::string active = activeFromSlotList(firstSlots);
  std::vector<ZoneSetPtr> sets = fixedSets(active, model, encID);
  // No fixed set has the ID "4", so those are all inactive and the custom set added here is the
  // only active one.
  if (active == "4") sets.push_back(GenerateCustomZoneSet(lines, active, encID));
  return sets;
}

}  // namespace veltrane::zoneset
