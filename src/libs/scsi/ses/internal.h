// Shared by the page readers of this package (not part of its interface).
#pragma once

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "libs/abd/item.h"
#include "libs/abd/record.h"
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

// The pages that describe an enclosure's make-up (its supported pages, its
// configuration and its element names) are kept per device and runner
// after a read and used again while the enclosure's generation code stays:
// a fresh status page (2 or 0x0A) whose code differs drops them, and so
// does any control page sent to the device. Not over the socket, and not
// when the runner plays a recording back.
//
// Whether `bytes`, a fresh page of that layout, was made under another
// generation than the configuration page of `pages`: the kept pages of the
// device are dropped and the caller reads the configuration again.
bool StaleConfiguration(const Pages& pages, std::string_view bytes, const logx::ExecSource* execSource);
// Drops what is kept of `deviceHandle`.
void DropKeptPages(const std::string& deviceHandle);

// A control or command refused before anything was sent: logged as a
// warning, ReturnCode 1.
logx::CmdError Refused(std::string text);
// Why a page or command could not be sent to `deviceHandle` with the current
// transport (sg_ses needs a device path and a runner), or nothing.
std::optional<logx::CmdError> CheckSendable(const std::string& deviceHandle, const logx::ExecSource* execSource);

// PageCode and PageLength; Reserved01 between them when the layout has it.
void LoadHeader(PageHeader& page, ItemRef* reserved01);

// The pages a reader lays its page out by, read first when the set lacks
// them.
enum class Needs { Nothing, Configuration, ConfigurationAndNames };
// Reads what `needs` names and the set lacks; the failures' texts, joined.
std::string ReadNeeded(Pages& pages, Needs needs, const logx::ExecSource* execSource);

// How a reader reports a failed read of its own page next to those of the
// pages read first: only when they all succeeded, or appended behind theirs
// after ". ".
enum class Failures { FirstWins, Appended };

// The reading recipe of every page reader: the call message, the record
// made when absent, the pages it needs, the fetch, `parse(page, bytes)` over
// whatever bytes came, the debug line.
template <class P, class Parse>
Error ReadPage(Pages& pages, std::unique_ptr<P>& slot, int code, Needs needs, const logx::ExecSource* execSource,
               Parse&& parse, Failures failures = Failures::FirstWins) {
  logx::Logger& level = code == 0x03 || code == 0x04 ? logx::Info : logx::Debug;
  level.Printf("Calling GetPage%02X for %v", code, pages.DeviceHandle);
  P& page = MakePage(slot);
  std::string first = ReadNeeded(pages, needs, execSource);
  std::string failure = Fetch(pages, page, code, execSource);
  if (needs != Needs::Nothing && failure.empty() && StaleConfiguration(pages, *page.Data, execSource)) {
    // The enclosure changed its make-up since the configuration was read.
    pages.Page01.reset();
    if (needs == Needs::ConfigurationAndNames) pages.Page07.reset();
    first = ReadNeeded(pages, needs, execSource);
  }
  parse(page, std::string_view(*page.Data));
  page.DebugPrint();
  if (failures == Failures::Appended && !failure.empty()) first += ". " + failure;
  if (!first.empty()) return Error(std::move(first));
  return failure.empty() ? Error() : Error(std::move(failure));
}

// The text form of a page record: indented JSON, each Item on one line.
template <class R>
std::string TextOf(const R& r) {
  return abd::RecordText(json::MarshalIndent(r));
}

// The debug line of a page reader.
template <class R>
void DebugPrintPage(const R& r) {
  if (!logx::Debug.Enabled()) return;
  logx::Debug.Printf("GetSesPage for SesPage%02X, data:\n%v", ValueOf(r.PageCode), r.String());
}

}  // namespace veltrane::scsi::ses::internal
