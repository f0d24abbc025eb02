// Removal of terminal colour and control sequences from text.
#pragma once

#include <string>
#include <string_view>

#include "base/regex.h"

namespace norvak::logs::colors {

class Stripper {
 public:
  // byPattern: every text goes through the pattern, also one that cannot hold a sequence.
  explicit Stripper(bool byPattern = false);
  // s without any terminal escape sequence.
  std::string Strip(std::string_view s) const;
  // Whether s may hold one: every sequence begins with ESC or the one-character CSI.
  static bool MayHoldSequence(std::string_view s) {
    return s.find('\x1b') != std::string_view::npos || s.find("\xc2\x9b") != std::string_view::npos;
  }

 private:
  base::Regexp re_;
  bool byPattern_;
};

}  // namespace norvak::logs::colors
