// The stored collections kept by name (analytics, notifications, assets,
// policies, reports, alerts, accounts, groups, subscriptions): one shape for
// all of them. Every member is in the named map under its key, the hidden
// ones also in "HiddenMap", and "Members" lists what a request sees. The
// names of the map and the record's own documentation come from the kind's
// keys, so a stored file keeps its key names byte for byte:
//
//   struct AlertKeys {
//     static constexpr std::string_view kMap = "AlertMap";
//     static constexpr json::RecordDoc kDoc = json::Own("Alerts collection.", "Alerts", "[]object");
//   };
//   struct Alerts : base::NamedCollection<Alert, AlertKeys> {
//     static constexpr auto JSONFields() { return Describe<Alerts>(); }   // own fields: Describe<Alerts>(JSON_INTERNAL(...))
//     JSON_RECORD(Alerts);
//   };
//
// The stored form of the file ("<X>Map" and "HiddenMap" only) is
// NamedCollection::Stored; Adopt takes it in. A collection with a head of
// its own builds on NamedMaps and lists the fields itself.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "component/base/base.h"
#include "component/base/members.h"
#include "platform/json/record.h"

namespace veltrane::component::base {

// The maps and the members alone, for a collection whose head or field
// order is its own (it lists MapField, HiddenField and MembersField among
// its fields). Keys: `kMap`, the key of the named map.
template <class M, class Keys>
struct NamedMaps {
  using Ptr = std::shared_ptr<M>;
  using Table = std::map<std::string, Ptr>;

  // Every member by key, hidden ones included.
  Table Named;
  // Members that are never listed: only carried through.
  Table HiddenMap;
  // The listed members of the request.
  std::vector<Ptr> Members;

  // The member of the named map with that ID, or null (also for no ID).
  Ptr Find(const std::optional<std::string>& id) const { return FindByID(Named, id); }
  // Clears both maps: only the head and Members are written.
  void PublicOnly() {
    Named.clear();
    HiddenMap.clear();
  }
  // Members by ID in byte order.
  void Sort() { SortByID(Members); }

  // Takes the maps of `loaded` (the collection as read) and lists, in the
  // order of `selected`, the loaded members the request selected by their
  // source index (one outside the list is skipped), each passed to
  // `mark(member, base)` first.
  template <class F>
  void TakeSelected(NamedMaps&& loaded, const std::vector<std::shared_ptr<Base>>& selected, F&& mark) {
    Named = std::move(loaded.Named);
    HiddenMap = std::move(loaded.HiddenMap);
    for (const auto& b : selected) {
      if (b->SourceIndex < 0 || static_cast<std::size_t>(b->SourceIndex) >= loaded.Members.size()) continue;
      Ptr m = loaded.Members[b->SourceIndex];
      mark(*m, *b);
      Members.push_back(std::move(m));
    }
  }

  template <class R>
  static constexpr auto MapField() {
    return json::Field(Keys::kMap, &R::Named, json::Optional);
  }
  template <class R>
  static constexpr auto HiddenField() {
    return json::Field("HiddenMap", &R::HiddenMap, json::Optional);
  }
  template <class R>
  static constexpr auto MembersField() {
    return json::Field("Members", &R::Members, json::Optional);
  }

  // What a stored file holds that is read back: the two maps.
  struct Stored {
    Table Named;
    Table HiddenMap;
    static constexpr auto JSONFields() { return json::Describe(MapField<Stored>(), HiddenField<Stored>()); }
  };
  // Takes the maps of a stored file and lists every member that is not
  // hidden, in key order, as `list(key, member)` gives it (a null entry is
  // skipped).
  template <class F>
  void Adopt(Stored&& s, F&& list) {
    Named = std::move(s.Named);
    HiddenMap = std::move(s.HiddenMap);
    for (const auto& [k, m] : Named)
      if (m && !HiddenMap.contains(k)) Members.push_back(list(k, m));
  }
  void Adopt(Stored&& s) {
    Adopt(std::move(s), [](const std::string&, const Ptr& m) { return m; });
  }
};

// The common form: the head of the shared resource base first. Keys also
// give `kDoc`, the collection's own documentation.
template <class M, class Keys>
struct NamedCollection : NamedMaps<M, Keys> {
  using Maps = NamedMaps<M, Keys>;
  using Maps::HiddenMap;
  using Maps::Members;
  using Maps::Named;

  std::shared_ptr<base::Bases> Bases;  // embedded

  std::string String() const { return Bases ? Bases->String() : "{}"; }

  // Gives `to` a copy of the head and of every member (the maps' too unless
  // `dropMaps`), so that the answer's passes may change them. A null member
  // of Members is dropped, or kept as null with `keepNull`.
  void CopyInto(NamedCollection& to, bool dropMaps, bool keepNull) const {
    to.Bases = Bases ? std::make_shared<base::Bases>(*Bases) : nullptr;
    if (!dropMaps) {
      for (const auto& [k, m] : Named) to.Named[k] = m ? std::make_shared<M>(*m) : nullptr;
      for (const auto& [k, m] : HiddenMap) to.HiddenMap[k] = m ? std::make_shared<M>(*m) : nullptr;
    }
    to.Members.reserve(Members.size());
    for (const auto& m : Members) {
      if (m)
        to.Members.push_back(std::make_shared<M>(*m));
      else if (keepNull)
        to.Members.push_back(nullptr);
    }
  }

  // The record's fields: the head, the two maps and Members, then `own`
  // (the record's own fields, working state included).
  template <class R, class... F>
  static constexpr auto Describe(F... own) {
    return json::Describe(Keys::kDoc, json::Embed("Bases", &R::Bases), Maps::template MapField<R>(),
                          Maps::template HiddenField<R>(), Maps::template MembersField<R>(), own...);
  }
};

}  // namespace veltrane::component::base
