// Small text tests shared by the redaction code and others.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace norvak::stringutil {

// True when s contains any element of list (an empty element matches every text); false
// for an empty list.
bool Contains(std::string_view s, std::span<const std::string_view> list);
bool Contains(std::string_view s, std::span<const std::string> list);

// True when s begins with any of the prefixes, compared under Unicode simple case folding
// (the prefix's byte length decides how much of s is compared).
bool HasPrefixIgnoringCase(std::string_view s, std::span<const std::string_view> prefixes);
bool HasPrefixIgnoringCase(std::string_view s, std::span<const std::string> prefixes);

}  // namespace norvak::stringutil
