// The text forms every engine enumeration shares: 0 is the default (empty text,
// "Default"), numbers outside the table read "unknown" ("Unknown"), and parsing accepts
// only the exact texts of the table.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace norvak::sync::enumtext {

struct Name {
  int32_t value;
  const char* text;
  const char* description;
};

template <typename Enum, size_t N>
bool Known(const Name (&names)[N], Enum v) {
  for (const auto& n : names)
    if (n.value == static_cast<int32_t>(v)) return true;
  return false;
}

template <typename Enum, size_t N>
std::string Description(const Name (&names)[N], Enum v) {
  if (static_cast<int32_t>(v) == 0) return "Default";
  for (const auto& n : names)
    if (n.value == static_cast<int32_t>(v)) return n.description;
  return "Unknown";
}

template <typename Enum, size_t N>
std::string Text(const Name (&names)[N], Enum v) {
  if (static_cast<int32_t>(v) == 0) return "";
  for (const auto& n : names)
    if (n.value == static_cast<int32_t>(v)) return n.text;
  return "unknown";
}

// v is unchanged on failure: "unknown <what> specification: <text>".
template <typename Enum, size_t N>
base::Error Parse(const Name (&names)[N], std::string_view text, Enum& v, std::string_view what) {
  for (const auto& n : names) {
    if (text == n.text) {
      v = static_cast<Enum>(n.value);
      return {};
    }
  }
  return base::Error::New("unknown " + std::string(what) + " specification: " + std::string(text));
}

}  // namespace norvak::sync::enumtext
