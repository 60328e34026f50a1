// The CSV form of a report's data: one line per entry, one column per leaf
// value of any entry, named by its JSON Pointer.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <unordered_map>

#include "libs/es/query.h"
#include "libs/logx/log.h"
#include "platform/json/parse.h"
#include "platform/json/write.h"
#include "report/report.h"
#include "platform/text/text.h"

namespace veltrane::report {

namespace {

using Tokens = std::vector<std::string>;

// Header order: fewer tokens first, then token by token in byte order.
struct HeaderOrder {
  bool operator()(const Tokens& a, const Tokens& b) const {
    if (a.size() != b.size()) return a.size() < b.size();
    return a < b;
  }
};

std::string Pointer(const Tokens& tokens) {
  std::string out;
  for (const std::string& t : tokens) {
    out += '/';
    for (char c : t) {
      if (c == '~') out += "~0";
      else if (c == '/') out += "~1";
      else out += c;
    }
  }
  return out;
}

// A text that a spreadsheet would take for a formula ("=", "+", "-", "@",
// tab or CR first; device names come from the inventory) gets a "'" before
// it. Numbers are written as they are.
std::string TextCell(const std::string& text) {
  if (text.empty() || std::string_view("=+-@\t\r").find(text[0]) == std::string_view::npos) return text;
  return "'" + text;
}

std::string Cell(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      return TextCell(v.get_ref<const std::string&>());
    case nlohmann::json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return es::SearchAfterText(v);
    default:
      return {};  // null: an empty field
  }
}

// One record: JSON Pointer -> cell.
using Record = std::unordered_map<std::string, std::string>;

// The leaves of `v` under `path` into `record`, and each new pointer's
// tokens into `columns` (empty objects and lists give none).
void Flatten(const nlohmann::json& v, Tokens& path, Record& record, std::unordered_map<std::string, Tokens>& columns) {
  if (v.is_object()) {
    for (const auto& [k, e] : v.items()) {
      path.push_back(k);
      Flatten(e, path, record, columns);
      path.pop_back();
    }
  } else if (v.is_array()) {
    for (std::size_t i = 0; i < v.size(); ++i) {
      path.push_back(std::to_string(i));
      Flatten(v[i], path, record, columns);
      path.pop_back();
    }
  } else {
    std::string key = Pointer(path);
    if (!columns.contains(key)) columns.emplace(key, path);
    record[std::move(key)] = Cell(v);
  }
}

// Whether the first character is white space (as Unicode counts it).
bool LeadingSpace(std::string_view f) {
  const unsigned char c = static_cast<unsigned char>(f[0]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return true;
  for (std::string_view s : {"\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005",
                             "\u2006", "\u2007", "\u2008", "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f",
                             "\u3000"})
    if (f.starts_with(s)) return true;
  return false;
}

void AppendField(std::string& out, std::string_view f) {
  const bool quote = !f.empty() && (f == "\\." || f.find_first_of(",\"\r\n") != std::string_view::npos ||
                                    LeadingSpace(f));
  if (!quote) {
    out += f;
    return;
  }
  out += '"';
  for (char c : f) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

}  // namespace

Error CSVText(const std::vector<Entry>& entries, std::string& out) {
  out.clear();
  std::vector<Record> records;
  std::unordered_map<std::string, Tokens> columns;  // every pointer of any record
  records.reserve(entries.size());
  for (const Entry& e : entries) {
    const nlohmann::json v = veltrane::json::ParseOrDiscarded(e.text);
    if (!v.is_object()) return Error("an entry is not a JSON object: " + e.text.substr(0, text::CutPoint(e.text, 64)));
    Tokens path;
    Flatten(v, path, records.emplace_back(), columns);
  }
  // The header: fewer tokens first, then token by token in byte order.
  std::vector<std::pair<const Tokens*, const std::string*>> header;
  header.reserve(columns.size());
  for (const auto& [pointer, tokens] : columns) header.emplace_back(&tokens, &pointer);
  std::sort(header.begin(), header.end(),
            [](const auto& a, const auto& b) { return HeaderOrder{}(*a.first, *b.first); });
  bool first = true;
  for (const auto& [tokens, pointer] : header) {
    if (!first) out += ',';
    first = false;
    AppendField(out, *pointer);
  }
  out += '\n';
  for (const Record& rec : records) {
    first = true;
    for (const auto& [tokens, pointer] : header) {
      if (!first) out += ',';
      first = false;
      if (auto it = rec.find(*pointer); it != rec.end()) AppendField(out, it->second);
    }
    out += '\n';
  }
  return {};
}

void RenderCSV(Report& rep) {
  if (rep.TypeID() != kCSV || !rep.ReportInformation) return;
  std::string text;
  if (Error err = CSVText(*rep.ReportInformation, text)) {
    logx::Error.Printf("Error converting to csv:%s", err.Message());
    text.clear();
  }
  rep.ReportInformation = std::vector<Entry>{{json::Marshal(nlohmann::json{{"CSVData", text}})}};
}

}  // namespace veltrane::report
