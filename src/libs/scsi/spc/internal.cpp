/*
 * Reduces device text to an identifier: trims blanks and NULs, maps the rest character by
 * character, then strips outer underscores.
 */
#include "libs/scsi/spc/internal.h"

namespace veltrane::scsi::spc {

std::string MakeID(std::string_view text) {
  std::size_t b = 0, e = text.size();
  while (b < e && (text[b] == '\0' || text[b] == ' ')) ++b;
  while (e > b && (text[e - 1] == '\0' || text[e - 1] == ' ')) --e;
  std::string id;
  id.reserve(e - b);
  for (std::size_t i = b; i < e; ++i) {
    const char c = text[i];
    // An underscore in the input is a separator too, so "a _/b" gives "a_b"; all-blank text gives
    // an empty string.
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (keep)
      id.push_back(c);
    else if (id.empty() || id.back() != '_')
      id.push_back('_');
  }
  while (!id.empty() && id.front() == '_') id.erase(id.begin());
  while (!id.empty() && id.back() == '_') id.pop_back();
  return id;
}

}  // namespace veltrane::scsi::spc
