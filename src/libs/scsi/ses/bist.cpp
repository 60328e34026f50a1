// The enclosure manager's self-test passthrough, and the vendor fields of
// element descriptor texts.
#include "libs/scsi/ses/internal.h"
#include "platform/fmt/fmt.h"
#include "platform/http/http.h"

namespace veltrane::scsi::ses {

using namespace internal;

namespace {

constexpr uint8_t kBistSourceEntity = 0xB0;

// Keeps empty fields: "a,,b" gives three parts and an empty text gives one empty part, so the
// result is never empty. The parts are views into `s` and must not outlive its text.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0;;) {
    const std::size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// Returns a view into `s`; text made up of blanks gives an empty view, which also keeps the
// subtraction below from running on npos.
std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// name:[v1 v2] pairs, the form of a query map in the debug log.
std::string QueryText(const std::map<std::string, std::vector<std::string>>& q) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, values] : q) {
    if (!first) out.push_back(' ');
    first = false;
    out += k + ":[";
    for (std::size_t i = 0; i < values.size(); ++i) out += (i ? " " : "") + values[i];
    out += "]";
  }
  return out + "]";
}

}  // namespace

// Needs exactly one "command" value in the query; a missing or repeated one is refused before
// anything is sent. Failures carry code 1, success a default CmdError.
std::pair<std::string, logx::CmdError> Pages::BistCommand(const http::Request& r) const {
  const auto& query = r.Query();
  logx::Debug.Printf("BistCommand got query map:%s", QueryText(query));
  const auto it = query.find("command");
  if (it == query.end() || it->second.size() != 1) {
    logx::Error.Print("Invalid BIST command received.");
    return {{}, {"Invalid BIST command received.", 1}};
  }
  // The passthrough exists for the Socket implementation alone. The other cases return an empty
  // message with code 1, so their reason is found in the log.
  switch (Implementation.load()) {
    case SgUtils:
      logx::Error.Print("bistCommand called with Implementation == SgUtils, not Socket.");
      return {{}, {"", 1}};
    case Socket:
      break;
    default:
      logx::Error.Print("Implementation was set to invalid value");
      return {{}, {"", 1}};
  }
  const std::string& command = it->second.front();
  std::vector<uint8_t> reply;
  // The command goes out as its plain characters, with no terminator added.
  Error err = SendToEnclosureManager(kBistSourceEntity, std::vector<uint8_t>(command.begin(), command.end()), reply);
  std::string text(reply.begin(), reply.end());
  // Bytes that arrived before the failure are handed back along with the error.
  if (err) return {std::move(text), {err.Message(), 1}};
  return {std::move(text), {}};
}

// Has three outcomes: an error, no map and no error when the element has no descriptor text, or a
// map, which may be empty. Page01 turns the element type into a type index, and Page07 finds the
// text by that index and the position.
std::pair<std::optional<std::map<std::string, std::string>>, Error> Pages::TmqDescriptorParsing(
    ElementCodeValuesN elementType, std::size_t position) const {
  if (!Page01) {
    std::string text = fmt::Sprintf("No TypeDescriptorHeaders for elementType:%v", elementType);
    logx::Warning.Print(text);
    return {std::nullopt, Error(std::move(text))};
  }
  auto [typeIndex, err] = Page01->ElementTypeDescriptorIndex(elementType);
  if (err) return {std::nullopt, std::move(err)};
  const ses::ElementDescriptor* d =
      Page07 ? Page07->GetElementDescriptorByTypeDescriptor(typeIndex, position) : nullptr;
  if (d == nullptr || !d->Descriptor) return {std::nullopt, {}};

  std::map<std::string, std::string> out;
  const std::vector<std::string_view> fields = Split(TrimSpace(d->Descriptor->String()), ',');
  // Starts at 1 because the first comma-separated field is not a pair: "slot,a=1,b=2" gives a=1
  // and b=2.
  for (std::size_t i = 1; i < fields.size(); ++i) {
    if (fields[i].empty()) continue;
    const std::vector<std::string_view> kv = Split(fields[i], '=');
    // One malformed field rejects the whole text. "a" gives one part and "a=b=c" three, so both
    // fail; "a=" gives two and is kept with an empty value.
    if (kv.size() != 2) {
      std::string parts = "[";
      for (std::size_t k = 0; k < kv.size(); ++k) parts += std::string(k ? " " : "") + std::string(kv[k]);
      return {std::nullopt, fmt::Errorf("Key value pair did not have correct format, kv:%s]", parts)};
    }
    // When a key is repeated, the last value wins.
    out.insert_or_assign(std::string(kv[0]), std::string(kv[1]));
  }
  return {std::move(out), {}};
}

}  // namespace veltrane::scsi::ses
