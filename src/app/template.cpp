/*
 * Splits page files into lists of literal and placeholder parts, then writes a page by walking one
 * list in order. ParseTemplateFiles reads the matching files of a directory and hands each to
 * Template::Parse; Execute later joins the parts with the caller's values. Both parse functions
 * assign their output only on success, so a failed load leaves what the caller already had.
 */
#include "app/template.h"

#include <algorithm>
#include <filesystem>

#include "libs/netx/httpx/route.h"
#include "platform/file/file.h"
#include "platform/fmt/fmt.h"

namespace veltrane::app {

namespace {

bool IdentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

int LineOf(std::string_view text, size_t pos) {
  return 1 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(pos), '\n'));
}

}  // namespace

Error Template::Parse(std::string name, std::string_view text, Template& out) {
  Template t;
  t.name_ = std::move(name);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t open = text.find("{{", pos);
    if (open == std::string_view::npos) {
      t.parts_.push_back({false, std::string(text.substr(pos))});
      break;
    }
    if (open > pos) t.parts_.push_back({false, std::string(text.substr(pos, open - pos))});
    size_t close = text.find("}}", open + 2);
    if (close == std::string_view::npos) {
      return fmt::Errorf("template: %s:%d: unclosed action", t.name_, LineOf(text, open));
    }
    std::string_view action = text.substr(open + 2, close - open - 2);
    while (!action.empty() && action.front() == ' ') action.remove_prefix(1);
    while (!action.empty() && action.back() == ' ') action.remove_suffix(1);
    // The size test comes first, so an empty action is refused before action[0] is read. "{{ .Port
    // }}" yields the field "Port"; "{{.}}" and "{{.A.B}}" are errors.
    if (action.size() < 2 || action[0] != '.' || !std::all_of(action.begin() + 1, action.end(), IdentChar)) {
      return fmt::Errorf("template: %s:%d: unexpected %q in action", t.name_, LineOf(text, open), action);
    }
    t.parts_.push_back({true, std::string(action.substr(1))});
    pos = close + 2;
  }
  out = std::move(t);
  return {};
}

Error Template::Execute(const std::map<std::string, std::string>& data, std::string& out) const {
  for (const Part& p : parts_) {
    if (!p.field) {
      out += p.text;
      continue;
    }
    auto it = data.find(p.text);
    // The parts before the missing field are already in `out`, so a caller must discard it on
    // error.
    if (it == data.end()) return fmt::Errorf("template: %s: no value for field %s", name_, p.text);
    out += netx::httpx::HTMLEscape(it->second);
  }
  return {};
}

Error ParseTemplateFiles(const std::string& dir, std::string_view suffix, std::map<std::string, Template>& out) {
  std::map<std::string, Template> set;
  std::error_code ec;
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(".")) continue;
    const bool match = suffix.empty() ? name.find('.') != std::string::npos : name.ends_with(suffix);
    if (match && e.is_regular_file(ec)) files.push_back(e.path());
  }
  // A directory that cannot be opened ends here too: `ec` takes the failure and the loop runs zero
  // times.
  if (files.empty()) return fmt::Errorf("template: pattern matches no files: %q", dir + "/*" + std::string(suffix));
  // Directory order is unspecified; sorting makes the same broken file the reported one on each
  // start.
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    std::string text;
    if (Error err = file::Read(f.string(), text)) return err;
    Template t;
    if (Error err = Template::Parse(f.filename().string(), text, t)) return err;
    set.insert_or_assign(t.Name(), std::move(t));
  }
  out = std::move(set);
  return {};
}

}  // namespace veltrane::app
