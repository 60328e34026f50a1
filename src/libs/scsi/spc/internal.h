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
#include "platform/json/write.h"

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

// The JSON form of page records: members in declared order, absent fields
// left out, indented by two blanks per level.
class ObjectWriter {
 public:
  ObjectWriter(std::string& out, int depth) : out_(out), depth_(depth) { out_.push_back('{'); }

  void Key(std::string_view k) {
    if (!first_) out_.push_back(',');
    first_ = false;
    json::AppendIndent(out_, depth_ + 1);
    out_.push_back('"');
    out_ += k;
    out_ += "\": ";
  }
  void Item(std::string_view k, const std::optional<abd::Item>& item) {
    if (!item) return;
    Key(k);
    item->AppendJSON(out_, true, depth_ + 1);
  }
  // A list member, left out when empty; each(i, depth) writes element i.
  template <typename F>
  void Array(std::string_view k, std::size_t n, F&& each) {
    if (n == 0) return;
    Key(k);
    out_.push_back('[');
    for (std::size_t i = 0; i < n; ++i) {
      if (i) out_.push_back(',');
      json::AppendIndent(out_, depth_ + 2);
      each(i, depth_ + 2);
    }
    json::AppendIndent(out_, depth_ + 1);
    out_.push_back(']');
  }
  int Depth() const { return depth_; }
  void Close() {
    if (!first_) json::AppendIndent(out_, depth_);
    out_.push_back('}');
  }

 private:
  std::string& out_;
  int depth_;
  bool first_ = true;
};

// The text form of a record: indented JSON with every Item on one line,
// tidied for reading.
std::string RecordText(std::string indentedJSON);

// A text made into a resource ID: [A-Za-z0-9-] kept, runs of anything else
// become one "_", no "_" at either end.
std::string MakeID(std::string_view text);

inline void AppendHeaderJSON(ObjectWriter& w, const StandardInquiryPageHeader& h) {
  w.Item("PageCode", h.PageCode);
  w.Item("PageLength", h.PageLength);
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
  std::string out;
  r.AppendJSON(out, 0);
  return RecordText(std::move(out));
}

}  // namespace veltrane::scsi::spc
