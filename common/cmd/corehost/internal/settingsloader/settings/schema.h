// The schema table behind Schema(): each key's literal default and description.
#pragma once

#include <span>

#include "common/cmd/corehost/internal/settingsloader/settings/settings.h"

namespace norvak::corehost::settings {

struct SchemaEntry {
  std::string_view Key;
  ValueType Type;
  // JSON text of the literal default; null for keys without a default and for the defaults that
  // depend on the host or that Initialize sets.
  const char* Default;
  const char* Description;  // null for keys without a default
};

std::span<const SchemaEntry> SchemaEntries();

// The values an integer setting may take, both ends included.
struct ValueRange {
  int64_t Min;
  int64_t Max;
};
// The range of the key (exact form), for the few settings that have one.
std::optional<ValueRange> RangeOf(std::string_view key);

}  // namespace norvak::corehost::settings

namespace norvak::corehost::settings {
// The position of the key (any case) in the schema.
std::optional<size_t> KeyIndex(std::string_view key);
}  // namespace norvak::corehost::settings
