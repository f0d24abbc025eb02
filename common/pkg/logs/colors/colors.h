// Removal of terminal colour and control sequences from text.
#pragma once

#include <string>
#include <string_view>

#include "base/regex.h"

namespace norvak::logs::colors {

class Stripper {
 public:
  Stripper();
  // s without any terminal escape sequence.
  std::string Strip(std::string_view s) const;

 private:
  base::Regexp re_;
};

}  // namespace norvak::logs::colors
