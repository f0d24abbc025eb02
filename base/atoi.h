// Decimal text as Go's strconv.Atoi reads it, for the files and peers that were written for it:
// an optional sign, digits and nothing else (no blanks trimmed), with its two error texts.
#pragma once

#include <charconv>
#include <string_view>

#include "base/format.h"
#include "base/result.h"

namespace norvak::base {

template <typename Int = int>
Result<Int> Atoi(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  Int v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec == std::errc::result_out_of_range) return Errorf("strconv.Atoi: parsing %q: value out of range", text);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return Errorf("strconv.Atoi: parsing %q: invalid syntax", text);
  }
  return v;
}

}  // namespace norvak::base
