// JSON of page records: a record of Items writes its members in declared
// order, absent ones left out, compact or indented by two blanks a level.
//
//   void Page02::AppendJSON(std::string& out, bool indent, int depth) const {
//     abd::ObjectWriter w(out, indent, depth);
//     w.Item("PageCode", PageCode);
//     w.Array("Elements", Elements.size(),
//             [&](std::size_t i, bool in, int d) { Elements[i].AppendJSON(out, in, d); });
//     w.Close();
//   }
//   std::string Page02::String() const {   // indented, Items on one line
//     std::string out;
//     AppendJSON(out, true, 0);
//     return abd::RecordText(out);
//   }
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "libs/abd/item.h"
#include "platform/json/write.h"

namespace veltrane::abd {

// The JSON form of page records: members in declared order, absent fields
// left out, indented by two blanks per level.
class ObjectWriter {
 public:
  ObjectWriter(std::string& out, bool indent, int depth) : out_(out), indent_(indent), depth_(depth) {
    out_.push_back('{');
  }

  void Key(std::string_view k) {
    if (!first_) out_.push_back(',');
    first_ = false;
    Indent(depth_ + 1);
    out_.push_back('"');
    out_ += k;
    out_ += indent_ ? "\": " : "\":";
  }
  void Item(std::string_view k, const std::optional<abd::Item>& item) {
    if (!item) return;
    Key(k);
    item->AppendJSON(out_, indent_, depth_ + 1);
  }
  // A member record (or pointer to one), left out when absent.
  template <typename P>
  void Record(std::string_view k, const P& p) {
    if (!p) return;
    Key(k);
    p->AppendJSON(out_, indent_, depth_ + 1);
  }
  // A list member, left out when empty; each(i, indent, depth) writes
  // element i.
  template <typename F>
  void Array(std::string_view k, std::size_t n, F&& each) {
    if (n == 0) return;
    Key(k);
    out_.push_back('[');
    for (std::size_t i = 0; i < n; ++i) {
      if (i) out_.push_back(',');
      Indent(depth_ + 2);
      each(i, indent_, depth_ + 2);
    }
    Indent(depth_ + 1);
    out_.push_back(']');
  }
  void Close() {
    if (!first_) Indent(depth_);
    out_.push_back('}');
  }

 private:
  void Indent(int depth) {
    if (indent_) json::AppendIndent(out_, depth);
  }

  std::string& out_;
  bool indent_;
  int depth_;
  bool first_ = true;
};

// The text form of a record (its String()): indented JSON with every Item
// on one line, tidied by goutil::PrettyJSON.
std::string RecordText(std::string_view indentedJSON);

}  // namespace veltrane::abd
