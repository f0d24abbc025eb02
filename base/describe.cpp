/*
 * Scans a struct tag pair by pair, returning a view into the raw text.
 */
#include "base/describe.h"

namespace norvak::base {

// Go's reflect.StructTag.Lookup: space-separated key:"value" pairs; parsing stops at the first
// malformed pair.
std::optional<std::string_view> StructTag::Lookup(std::string_view key) const {
  std::string_view tag = raw;
  while (!tag.empty()) {
    size_t i = 0;
    while (i < tag.size() && tag[i] == ' ') i++;
    tag.remove_prefix(i);
    if (tag.empty()) break;
    i = 0;
    while (i < tag.size() && tag[i] > ' ' && tag[i] != ':' && tag[i] != '"' && tag[i] != 0x7f) i++;
    // The length test comes first so that both the colon and the opening quote can be read within
    // bounds.
    if (i == 0 || i + 1 >= tag.size() || tag[i] != ':' || tag[i + 1] != '"') break;
    std::string_view name = tag.substr(0, i);
    tag.remove_prefix(i + 1);
    i = 1;
    while (i < tag.size() && tag[i] != '"') {
      // Skipping the byte after a backslash keeps an escaped quote from ending the value.
      if (tag[i] == '\\') i++;
      i++;
    }
    if (i >= tag.size()) break;
    std::string_view value = tag.substr(1, i - 1);
    tag.remove_prefix(i + 1);
    if (name == key) return value;
  }
  return std::nullopt;
}

}  // namespace norvak::base
