// The fixed zone sets of the two enclosure sizes. Sets 1 to 3 divide the
// slots into 6/k equal zones, zone j reached through connectors
// (j-1)k+1..jk and (j-1)k+7..jk+6; set 0 is one zone on all twelve
// connectors. A half of a multi-tenant 102-slot enclosure has a table of
// its own.
#include <array>

#include "zoneset/zoneset.h"

namespace veltrane::zoneset {

namespace {

// Builds a zone set with an empty zone list; the callers append the zones. The `zones` count is
// stored as given and not checked against what is appended, so the two have to be changed
// together.
ZoneSetPtr newFixedSet(std::string_view id, std::string_view description, int64_t maxMembers, int64_t zones,
                       const std::optional<std::string>& active, std::string_view encID) {
  auto zs = std::make_shared<ZoneSet>();
  zs->ID = std::string(id);
  zs->Name = "Zone Set " + std::string(id);
  zs->Description = std::string(description);
  // An active ID that matches no set here, such as "" or "4", leaves every fixed set inactive.
  zs->Active = active && *active == id;
  zs->MaxNumZoneMembers = maxMembers;
  zs->MaxNumZonesPerZoneSet = zones;
  zs->Associations = {{"Device", {std::string(encID)}}, {"ZoneSets", {std::string(id)}}};
  return zs;
}

ZonePtr newZone(int64_t id, std::vector<std::string> connectors, std::vector<std::string> media) {
  auto z = std::make_shared<Zone>();
  z->ID = std::to_string(id);
  // Counted before media is moved from below; after the move its size could no longer be relied
  // on.
  z->NumZoneMembers = static_cast<int64_t>(media.size());
  z->Connectors = std::move(connectors);
  z->Media = std::move(media);
  return z;
}

// Returns sets 0 to 3 in that order, so a set's position equals its ID. Both callers pass a slot
// count divisible by 6, which puts every slot into exactly one zone of each set.
std::vector<ZoneSetPtr> byRule(int64_t slots, std::string_view set0Description,
                               const std::optional<std::string>& active, std::string_view encID) {
  std::vector<ZoneSetPtr> out;
  out.reserve(4);
  {
    auto zs = newFixedSet("0", set0Description, slots, 1, active, encID);
    std::vector<std::string> connectors, media;
    for (int c = 1; c <= 12; ++c) connectors.push_back(std::to_string(c));
    for (int64_t s = 1; s <= slots; ++s) media.push_back(std::to_string(s));
    zs->Zones.push_back(newZone(1, std::move(connectors), std::move(media)));
    out.push_back(std::move(zs));
  }
  for (int64_t k = 1; k <= 3; ++k) {
    // 102 slots give 17, 34 and 51 slots a zone in 6, 3 and 2 zones; 60 slots give 10, 20 and 30.
    // A count not divisible by 6 could leave the last slots in no zone.
    const int64_t perZone = slots * k / 6;
    const int64_t zones = 6 / k;
    const std::string id = std::to_string(k);
    auto zs = newFixedSet(id, "Configuration " + id, perZone, zones, active, encID);
    for (int64_t j = 1; j <= zones; ++j) {
      std::vector<std::string> connectors, media;
      // With k = 2 and j = 2 on 102 slots: connectors 3 and 4 here, 9 and 10 from the next loop,
      // then slots 35 to 68.
      for (int64_t c = (j - 1) * k + 1; c <= j * k; ++c) connectors.push_back(std::to_string(c));
      for (int64_t c = (j - 1) * k + 7; c <= j * k + 6; ++c) connectors.push_back(std::to_string(c));
      for (int64_t s = (j - 1) * perZone + 1; s <= j * perZone; ++s) media.push_back(std::to_string(s));
      zs->Zones.push_back(newZone(j, std::move(connectors), std::move(media)));
    }
    out.push_back(std::move(zs));
  }
  return out;
}

// One half of a multi-tenant enclosure: 51 slots named by the half's letter.
std::vector<ZoneSetPtr> multiTenant(char letter, const std::optional<std::string>& active, std::string_view encID) {
  const std::string L(1, letter);
  std::vector<ZoneSetPtr> out;
  {
    auto zs = newFixedSet("0", "Configuration 0 (No Zone Sets)", 51, 1, active, encID);
    std::vector<std::string> connectors, media;
    for (int c = 1; c <= 6; ++c) connectors.push_back(L + std::to_string(c));
    for (int s = 1; s <= 51; ++s) media.push_back(L + std::to_string(s));
    zs->Zones.push_back(newZone(1, std::move(connectors), std::move(media)));
    out.push_back(std::move(zs));
  }
  {
    // Slots 7, 14, 21, 22 and 46 of the half are left out.
    static constexpr std::array<std::pair<int, int>, 5> kRuns{{{1, 6}, {8, 13}, {15, 20}, {23, 45}, {47, 51}}};
    static constexpr std::array<int, 4> kConnectorsA{2, 4, 5, 6};
    static constexpr std::array<int, 4> kConnectorsB{1, 2, 3, 5};
    // 46 is the sum of the runs, 6 + 6 + 6 + 23 + 5, and has to follow any change to kRuns.
    auto zs = newFixedSet("1", "Configuration Mult-Tenant Zoning", 46, 1, active, encID);
    std::vector<std::string> connectors, media;
    for (int c : letter == 'A' ? kConnectorsA : kConnectorsB) connectors.push_back(L + std::to_string(c));
    for (auto [from, to] : kRuns)
      for (int s = from; s <= to; ++s) media.push_back(L + std::to_string(s));
    zs->Zones.push_back(newZone(1, std::move(connectors), std::move(media)));
    out.push_back(std::move(zs));
  }
  return out;
}

}  // namespace

// An absent active ID gives an empty list, while an empty text still gives the sets, none of them
// active. "-A" or "-B" may stand anywhere in the enclosure ID, is matched case-sensitively, and
// "-A" is tried first.
std::vector<ZoneSetPtr> getZoneSets102(const std::optional<std::string>& activeZoneSet, std::string_view encID) {
  if (!activeZoneSet) return {};
  if (encID.find("-A") != std::string_view::npos) return multiTenant('A', activeZoneSet, encID);
  if (encID.find("-B") != std::string_view::npos) return multiTenant('B', activeZoneSet, encID);
  return byRule(102, "Configuration 0 (No Zone Sets)", activeZoneSet, encID);
}

std::vector<ZoneSetPtr> getZoneSets60(const std::optional<std::string>& activeZoneSet, std::string_view encID) {
  if (!activeZoneSet) return {};
  return byRule(60, "Configuration 0", activeZoneSet, encID);
}

}  // namespace veltrane::zoneset
