// Shared by the page readers of this package (not part of its interface).
#pragma once

#include <algorithm>
#include <optional>
#include <vector>
#include <string>
#include <string_view>

#include "libs/abd/item.h"
#include "libs/logx/exec.h"
#include "libs/logx/log.h"
#include "libs/scsi/spc/inquiry.h"
#include "libs/abd/record.h"

namespace veltrane::scsi::spc {

// Builds a big-endian descriptor from its layout literal and loads it.
inline void Load(std::optional<abd::Item>& slot, const abd::Item& proto, std::string_view page) {
  slot.emplace(proto.NewBE());
  slot->LoadData(page);
}

// Offsets and lengths past 64 KiB are held at the end of that range, where
// no page reaches.
inline uint16_t U16(uint64_t v) { return static_cast<uint16_t>(std::min<uint64_t>(v, 0xFFFF)); }

inline uint64_t ValueOf(const std::optional<abd::Item>& i) { return i ? i->Uint64() : 0; }

// The runner call of every page read: sg_inq prints the page in binary, and
// every byte of it is kept.
inline logx::CmdResult RunSgInq(const logx::ExecSource& execSource, const std::vector<std::string>& args) {
  return execSource.LoggedExec(args, {.raw = true});
}


// Bytes 0 to 3 of every VPD page.
inline void LoadVPDHeader(StandardInquiryPageHeader& h, std::optional<abd::Item>& qualifier, std::optional<abd::Item>& type) {
  Load(qualifier, abd::Item(0, 1, {0xE0}), h.Data);
  Load(type, abd::Item(0, 1, {0x1F}), h.Data);
  Load(h.PageCode, abd::Item(1, 1), h.Data);
  Load(h.PageLength, abd::Item(2, 2), h.Data);
}

// The record of a VPD page, made when absent, for the device.
template <typename Record>
Record& MakePage(std::unique_ptr<Record>& slot, const std::string& deviceHandle) {
  if (!slot) slot = std::make_unique<Record>();
  slot->DeviceHandle = deviceHandle;
  return *slot;
}

// Reads a VPD page that page 0x00 lists into its record; a failed read
// leaves the record without fields.
template <typename Record>
void ReadListedPage(const StandardInquiry& inq, const logx::ExecSource& execSource, Record& rec, uint8_t page) {
  if (!inq.SupportsPage(page)) return;
  auto res = rec.getStandardInquiryVPDData(execSource, page);
  if (res.Err.ReturnCode != 0) {
    logx::Warning.Printf("getStandardInquiryVPDData returned an error; deviceHandle:%v, error:%s", rec.DeviceHandle,
                         res.Err.Stderr);
    return;
  }
  rec.Parse(std::move(res.Output));
  rec.DebugPrint();
}

template <typename Record>
std::string TextOf(const Record& r) {
  return abd::RecordText(json::MarshalIndent(r));
}

}  // namespace veltrane::scsi::spc
