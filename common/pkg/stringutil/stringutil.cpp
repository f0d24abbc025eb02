/*
 * Tests a text against a list of substrings or prefixes, with the overloads for both element types
 * sharing one template per test.
 */
#include "common/pkg/stringutil/stringutil.h"

#include "base/strings.h"

namespace norvak::stringutil {
namespace {

template <typename List>
bool containsAny(std::string_view s, const List& list) {
  for (std::string_view elem : list) {
    if (s.find(elem) != std::string_view::npos) return true;
  }
  return false;
}

template <typename List>
bool hasAnyPrefixFolded(std::string_view s, const List& prefixes) {
  for (std::string_view prefix : prefixes) {
    // The size check comes first because substr would quietly shorten: "http" against "https"
    // fails on 4 < 5. Both sides then have equal byte lengths, so letters that fold to a different
    // length do not match.
    if (s.size() >= prefix.size() && base::EqualFold(s.substr(0, prefix.size()), prefix)) return true;
  }
  return false;
}

}  // namespace

bool Contains(std::string_view s, std::span<const std::string_view> list) { return containsAny(s, list); }
bool Contains(std::string_view s, std::span<const std::string> list) { return containsAny(s, list); }

bool HasPrefixIgnoringCase(std::string_view s, std::span<const std::string_view> prefixes) {
  return hasAnyPrefixFolded(s, prefixes);
}
bool HasPrefixIgnoringCase(std::string_view s, std::span<const std::string> prefixes) {
  return hasAnyPrefixFolded(s, prefixes);
}

}  // namespace norvak::stringutil
