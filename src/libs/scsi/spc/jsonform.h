// The JSON form of page records: members in declared order, absent fields
// left out, indented by two blanks per level.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "libs/abd/item.h"
#include "platform/json/write.h"

namespace veltrane::scsi::spc {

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

}  // namespace veltrane::scsi::spc
