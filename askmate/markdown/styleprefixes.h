// The sequences that open a word's style, made once per theme.
#pragma once

#include <array>
#include <memory>
#include <string>

#include "askmate/markdown/markdown.h"

namespace norvak::askmate::markdown {

// For each combination of the writer's eight style attributes (link, heading, bold, code block,
// code span, italic, strikethrough and glow, from the lowest bit up), the sequence that opens a
// word so styled in theme; the reset follows each word.
std::shared_ptr<const std::array<std::string, 256>> prefixesFor(const Theme& theme);

}  // namespace norvak::askmate::markdown
