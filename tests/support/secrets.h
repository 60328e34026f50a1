// Test helper: the account secrets an answer shows. Every text value of a
// key whose name ends in "Checksum" or "Password" (any letter case), at any
// depth of the JSON, JSON quoted inside a text included. A mask of stars
// ("*******") and a placeholder of the usage texts ("<password>", written
// "\u003cpassword\u003e" by the service's writer) are no secret.
//
//   EXPECT_THAT(testing::SecretValues(body), ::testing::IsEmpty()) << path;
#pragma once

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::testing {

// "key=value" for each secret found, in the order of the text.
inline std::vector<std::string> SecretValues(std::string_view body) {
  std::string lower(body);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  std::vector<std::pair<size_t, std::string>> found;
  for (std::string_view suffix : {"checksum", "password"}) {
    for (size_t at = lower.find(suffix); at != std::string::npos; at = lower.find(suffix, at + 1)) {
      size_t j = at + suffix.size();
      while (j < body.size() && body[j] == '\\') ++j;
      if (j >= body.size() || body[j] != '"') continue;  // not the end of a key
      ++j;
      while (j < body.size() && body[j] == ' ') ++j;
      if (j >= body.size() || body[j] != ':') continue;
      ++j;
      while (j < body.size() && body[j] == ' ') ++j;
      while (j < body.size() && body[j] == '\\') ++j;
      if (j >= body.size() || body[j] != '"') continue;  // an object, a list, null: no text
      const size_t start = ++j;
      while (j < body.size() && body[j] != '"') ++j;
      std::string value(body.substr(start, j - start));
      while (!value.empty() && value.back() == '\\') value.pop_back();
      const bool stars = std::all_of(value.begin(), value.end(), [](char c) { return c == '*'; });
      const bool placeholder = value.starts_with('<') || value.starts_with("\\u003c") || value.starts_with("\\\\u003c");
      if (stars || placeholder) continue;  // an empty value is all stars
      size_t key = at;
      while (key > 0 && std::isalnum(static_cast<unsigned char>(body[key - 1]))) --key;
      found.emplace_back(at, std::string(body.substr(key, at + suffix.size() - key)) + "=" + value);
    }
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string> out;
  for (auto& [at, text] : found) out.push_back(std::move(text));
  return out;
}

}  // namespace veltrane::testing
