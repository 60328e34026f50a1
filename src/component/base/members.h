// Helpers of collections whose members carry the common resource fields
// under their own names (Self, ID, IndicatorLED, PowerState, Status, Reboot,
// Name) and are kept in maps by key.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "component/base/base.h"

namespace veltrane::component::base {

// The text form of the common part filled with the member's own values
// (those of the common fields it carries).
template <class M>
std::string CommonString(const M& m) {
  Base common;
  common.Self = m.Self;
  common.ID = m.ID;
  if constexpr (requires { m.IndicatorLED; }) common.IndicatorLED = m.IndicatorLED;
  if constexpr (requires { m.PowerState; }) common.PowerState = m.PowerState;
  if constexpr (requires { m.Status; }) common.Status = m.Status;
  if constexpr (requires { m.Reboot; }) common.Reboot = m.Reboot;
  common.Name = m.Name;
  return common.String();
}

// The member of `members` (a map of pointers) with that ID, or null.
template <class Map>
typename Map::mapped_type FindByID(const Map& members, const std::optional<std::string>& id) {
  if (!id) return nullptr;
  for (const auto& [key, m] : members)
    if (m && m->ID == *id) return m;
  return nullptr;
}

// Orders members by ID in byte order, equal IDs kept in their order.
template <class P>
void SortByID(std::vector<P>& members) {
  std::stable_sort(members.begin(), members.end(),
                   [](const P& a, const P& b) { return a->ID.value_or("") < b->ID.value_or(""); });
}

}  // namespace veltrane::component::base
