// Decimal text as Go's strconv.Atoi and strconv.ParseInt(s, 10, bits) read it, for the files and
// peers that were written for them: an optional sign, digits and nothing else (no blanks trimmed,
// one sign only), with their two error texts each.
#pragma once

#include <charconv>
#include <cstdint>
#include <string_view>

#include "base/format.h"
#include "base/result.h"

namespace norvak::base {

namespace detail {
// fn names the Go function in the error texts ("Atoi", "ParseInt").
template <typename Int>
Result<Int> ParseDecimal(std::string_view text, const char* fn) {
  std::string_view digits = text;
  if (!digits.empty() && digits[0] == '+') {
    digits.remove_prefix(1);
    if (!digits.empty() && digits[0] == '-') return Errorf("strconv.%s: parsing %q: invalid syntax", fn, text);
  }
  Int v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec == std::errc::result_out_of_range) return Errorf("strconv.%s: parsing %q: value out of range", fn, text);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return Errorf("strconv.%s: parsing %q: invalid syntax", fn, text);
  }
  return v;
}
}  // namespace detail

template <typename Int = int>
Result<Int> Atoi(std::string_view text) {
  return detail::ParseDecimal<Int>(text, "Atoi");
}

// strconv.ParseInt(text, 10, bits) where Int has those bits.
template <typename Int = int64_t>
Result<Int> ParseInt(std::string_view text) {
  return detail::ParseDecimal<Int>(text, "ParseInt");
}

}  // namespace norvak::base
