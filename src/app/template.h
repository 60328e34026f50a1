// The page templates of the GUI: HTML text with placeholders "{{.Name}}"
// that are replaced, HTML-escaped, by the value the page is given for Name.
// Nothing else is template syntax; "{{" not followed by ".Name}}" is a parse
// error, so a broken page shows at start-up, not in front of a user.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"

namespace veltrane::app {

class Template {
 public:
  // Splits `text` into literal runs and placeholders.
  static Error Parse(std::string name, std::string_view text, Template& out);
  // Writes the page with `data`; a placeholder without a value is an error.
  Error Execute(const std::map<std::string, std::string>& data, std::string& out) const;
  const std::string& Name() const { return name_; }

 private:
  struct Part {
    bool field;
    std::string text;  // literal text, or the field name
  };
  std::string name_;
  std::vector<Part> parts_;
};

// The templates of the files that match `dir`/*`suffix` ("" = any name with
// an extension), by file name. An error when a file fails to parse, or when
// no file matches.
Error ParseTemplateFiles(const std::string& dir, std::string_view suffix, std::map<std::string, Template>& out);

}  // namespace veltrane::app
