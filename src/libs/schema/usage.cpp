/*
 * Turns a Usage record into labelled plain text, and supplies the standard sentences, example
 * calls and URLs that go into one. RenderUsage writes the rows in a fixed order through AppendRow,
 * which lines the text up behind the label column. The example builders return only what follows
 * the user name on the curl line; RenderUsage puts the command and the user in front.
 */
#include "libs/schema/usage.h"

namespace veltrane::schema {

namespace {

constexpr std::string_view kColumn = "             ";  // the label column's width
constexpr std::string_view kExamplesIntro =
    "These examples use the cURL command line commands to give samples of how to use the API as a web client "
    "communicating with the Device.";
constexpr std::string_view kSampleTag = "-H \"If-Match: 0123456789abcdef0123456789abcdef\" ";

// "URI" takes 4 characters with its colon, so 9 blanks follow. A label of 12 or more characters
// gets no padding, and its text starts right after the colon.
void AppendRow(std::string& out, std::string_view label, std::string_view text) {
  if (label.empty()) {
    out.append(kColumn);
  } else {
    out.append(label).push_back(':');
    if (label.size() + 1 < kColumn.size()) out.append(kColumn.size() - label.size() - 1, ' ');
  }
  // Each newline in the text starts a line indented by the column: "a\nb" gives "a", then 13
  // blanks and "b". Empty text still ends the row with one newline.
  for (std::size_t from = 0;;) {
    const std::size_t nl = text.find('\n', from);
    out.append(text.substr(from, nl == std::string_view::npos ? nl : nl - from));
    out.push_back('\n');
    if (nl == std::string_view::npos) break;
    out.append(kColumn);
    from = nl + 1;
  }
}

}  // namespace

std::string UsageDescription(std::string_view operand) {
  std::string out = "The Device-level methods and attributes for operations on the ";
  return out.append(operand).append(" resource.");
}

std::string UsageSentence(std::string_view operand) {
  std::string out = "Use allowable HTTP Methods below with the URI along with proper attributes to operate on the ";
  return out.append(operand).append(" resource.");
}

std::string UsageCollectionPurpose(std::string_view collection, std::string_view member, bool creates) {
  std::string out = "The purpose of the ";
  out.append(collection).append(" Collection is to provide 0 or more ").append(member);
  out.append(" entries in the Collection.");
  if (creates) {
    // The newline inside this sentence is indented later, when AppendRow writes the row.
    out.append("  The ").append(collection).append(" Collection\nalso provides the mechanism to create new ");
    out.append(member).append(" instances that are added to the Collection.");
  }
  return out;
}

std::string RenderUsage(const Usage& u) {
  std::string_view operand = u.operand;
  // "Telemetry Resource" becomes "Telemetry", since the standard sentences add " resource."
  // themselves; "Files Collection" stays whole.
  if (operand.empty()) {
    operand = u.resource;
    constexpr std::string_view kSuffix = " Resource";
    if (operand.ends_with(kSuffix)) operand.remove_suffix(kSuffix.size());
  }
  std::string out;
  out.reserve(1024);
  AppendRow(out, "Resource", u.resource);
  AppendRow(out, "URI", u.uri);
  AppendRow(out, "Description", u.description.empty() ? UsageDescription(operand) : u.description);
  AppendRow(out, "Usage", u.usage.empty() ? UsageSentence(operand) : u.usage);
  if (!u.purpose.empty()) AppendRow(out, "Purpose", u.purpose);
  if (!u.examples.empty()) {
    AppendRow(out, "Examples", kExamplesIntro);
    for (const UsageExample& e : u.examples) {
      // These lines do not go through AppendRow, so a newline inside an example's texts would not
      // be indented.
      out.append(kColumn).append(e.request).append(":\n");
      out.append(kColumn).append("  curl -i -u ").append(u.user).push_back(' ');
      out.append(e.call).push_back('\n');
      if (!e.note.empty()) out.append(kColumn).append("  ").append(e.note).push_back('\n');
      out.append(kColumn).append("  Response: ").append(e.response).push_back('\n');
    }
  }
  for (const UsageRow& row : u.after) AppendRow(out, row.label, row.text);
  return out;
}

UsageExample UsageGet(std::string_view url, std::string_view response, std::string_view request) {
  return {std::string(request), std::string(url), std::string(response)};
}

UsageExample UsagePost(std::string_view url, std::string_view body, std::string_view response) {
  std::string call = "-X POST ";
  // Single quotes let a JSON body keep its double quotes unescaped.
  call.append(url).append(" -d '").append(body).push_back('\'');
  return {"POST Request (Create)", std::move(call), std::string(response)};
}

UsageExample UsagePut(std::string_view url, std::string_view body, std::string_view response,
                      std::string_view request) {
  std::string call = "-X PUT ";
  call.append(kSampleTag).append(url).append(" -d '").append(body).push_back('\'');
  return {std::string(request), std::move(call), std::string(response)};
}

std::string UsageURL(std::string_view tree, std::string_view path, UsageDevice at) {
  std::string url;
  // The fixed parts "/", "/Devices/" and "/" take 11 characters, so 12 covers them and the appends
  // need no reallocation. The path is given without a leading slash.
  url.reserve(at.origin.size() + tree.size() + at.device.size() + path.size() + 12);
  url.append(at.origin).append("/").append(tree).append("/Devices/").append(at.device).append("/").append(path);
  return url;
}

UsageExample UsageDelete(std::string_view url) {
  std::string call = "-X DELETE ";
  call.append(kSampleTag).append(url);
  return {"DELETE Request (Delete)", std::move(call), "204 No Content"};
}

}  // namespace veltrane::schema
