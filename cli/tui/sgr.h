// Styled terminal text from colour strings and attributes, as one select-graphic-rendition
// sequence before the text and a reset after it. A colour string is "#" and six hexadecimal
// digits (24-bit), or a decimal number: below 16 a basic colour, 16 to 255 an entry of the
// 256-colour palette. Colours are written as given, never reduced to a smaller palette; an
// empty or malformed colour adds nothing.
#pragma once

#include <string>
#include <string_view>

namespace norvak::cli::tui {

struct Attributes {
  std::string_view Foreground, Background;
  bool Bold = false, Italic = false, Underline = false, CrossedOut = false;
};

// The SGR parameters of a colour ("31", "38;5;203", "38;2;59;142;234"), appended to codes with
// a ";" before them when codes is not empty. Returns false for a colour that adds nothing.
bool AppendColorCodes(std::string& codes, std::string_view color, bool background);

// The text wrapped in the attributes' sequence and a reset; the text alone when they add nothing.
std::string Styled(const Attributes& attrs, std::string_view text);
void AppendStyled(std::string& out, const Attributes& attrs, std::string_view text);

}  // namespace norvak::cli::tui
