// Values the service hands to Ansible (inventories, extra variables) are
// data, never templates: every text is written with the `!unsafe` tag, so
// that Ansible never evaluates "{{ ... }}" found in a host name, a password
// or a URL that a peer or a client supplied.
//
//   std::string text = orchestration::UnsafeYAML({{"update_image_uri", uri}});
//   // {"update_image_uri": !unsafe "https://..."}
//
// The text is YAML in flow style: JSON with a tag before each string. Without
// the tags it is JSON again, which is how the service reads back what it
// wrote (ReadUnsafeYAML).
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace veltrane::orchestration {

// `v` as flow-style YAML with every string value tagged `!unsafe`; keys are
// plain double-quoted texts. Invalid UTF-8 is written as U+FFFD; control
// characters and YAML line breaks are escaped.
std::string UnsafeYAML(const nlohmann::json& v);
// The same, keys in their order of insertion.
std::string UnsafeYAML(const nlohmann::ordered_json& v);

// The value of a text written by UnsafeYAML; a discarded value for any other
// text.
nlohmann::json ReadUnsafeYAML(std::string_view text);

// Whether `v` holds template markup ("{{", "{%" or "{#").
bool HasTemplateMarkup(std::string_view v);

}  // namespace veltrane::orchestration
