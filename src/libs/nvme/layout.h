// Shared by the readers of this package (not part of its interface): the
// layout tables that place little-endian byte fields in a raw data structure,
// and the text form of a laid-out record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "libs/abd/item.h"
#include "libs/goutil/goutil.h"
#include "platform/json/record.h"

namespace veltrane::nvme::layout {

// One field of record R: where it lies in the structure and its mask.
template <class R>
struct Field {
  abd::Item R::*member;
  uint16_t offset;
  uint16_t length;
  abd::Mask mask{};
};

// A little-endian field at `offset`; offsets past what a field can name are
// held at the end, where no data reaches.
inline abd::Item LE(std::size_t offset, uint16_t length, abd::Mask mask = {}) {
  return abd::Item(static_cast<uint16_t>(offset > 0xFFFF ? 0xFFFF : offset), length, mask).NewLE();
}

// Makes and loads every field of the table, the table's offsets counted
// from `base`.
template <class R, std::size_t N>
void Load(R& r, const Field<R> (&fields)[N], std::size_t base, std::string_view data) {
  for (const auto& f : fields) {
    abd::Item& item = r.*f.member;
    item = LE(base + f.offset, f.length, f.mask);
    item.LoadData(data);
  }
}

// The record as indented JSON with every byte field on one line (log lines).
template <class R>
std::string Text(const R& r) {
  return goutil::PrettyJSON(abd::ItemJSONFormat(json::MarshalIndent(r)));
}

}  // namespace veltrane::nvme::layout
