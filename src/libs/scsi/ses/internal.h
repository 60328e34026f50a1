// Shared by the page readers of this package (not part of its interface).
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>

#include "libs/abd/item.h"
#include "libs/logx/log.h"
#include "libs/scsi/ses/pages.h"

namespace veltrane::scsi::ses::internal {

// Offsets and lengths past 64 KiB are held at its end, where no page field
// reaches.
inline uint16_t U16(uint64_t v) { return static_cast<uint16_t>(std::min<uint64_t>(v, 0xFFFF)); }

// A big-endian field of the page, loaded.
inline void Load(abd::Item& it, uint64_t offset, uint64_t length, std::string_view page, abd::Mask mask = {}) {
  it = abd::Item(U16(offset), U16(length), mask);
  it.Endianness = abd::BigEndian;
  it.LoadData(page);
}
inline void Load(ItemRef& slot, uint64_t offset, uint64_t length, std::string_view page, abd::Mask mask = {}) {
  slot.emplace();
  Load(*slot, offset, length, page, mask);
}

inline uint64_t ValueOf(const ItemRef& i) { return i ? i->Uint64() : 0; }

template <class P>
P& MakePage(std::unique_ptr<P>& slot) {
  if (!slot) slot = std::make_unique<P>();
  return *slot;
}

// Fetches page `code` into the record's Data. Returns the reader's error
// text ("" when the fetch succeeded); a failure is logged.
std::string Fetch(const Pages& pages, PageHeader& page, int code, const logx::ExecSource* execSource);

// Reads pages 01 and 07 when the set lacks them (the element pages are laid
// out by them); the failures' texts, joined, or "".
std::string ReadConfigurationAndNames(Pages& pages, const logx::ExecSource* execSource);

// PageCode and PageLength; Reserved01 between them when the layout has it.
void LoadHeader(PageHeader& page, ItemRef* reserved01);

// The text form of a page record: indented JSON, each Item on one line.
template <class R>
std::string TextOf(const R& r);

// The debug line of a page reader.
template <class R>
void DebugPrintPage(const R& r) {
  if (!logx::Debug.Enabled()) return;
  logx::Debug.Printf("GetSesPage for SesPage%02X, data:\n%v", ValueOf(r.PageCode), r.String());
}

}  // namespace veltrane::scsi::ses::internal
