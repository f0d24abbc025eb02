#include "askmate/markdown/styleprefixes.h"

#include "cli/tui/sgr.h"

namespace norvak::askmate::markdown {

namespace {

// The bits of a word's style in the table of opening sequences.
enum StyleBit : unsigned {
  kLinkBit = 1, kHeadingBit = 2, kBoldBit = 4, kCodeBlockBit = 8, kCodeSpanBit = 16, kItalicBit = 32,
  kStrikeBit = 64, kGlowBit = 128,
};

std::string stylePrefix(const Theme& theme, unsigned key) {
  cli::tui::Attributes attrs;
  attrs.Foreground = theme.Text;
  if ((key & kLinkBit) && !theme.Hyperlink.empty()) attrs.Foreground = theme.Hyperlink;
  if ((key & kHeadingBit) && !theme.Heading.empty()) attrs.Foreground = theme.Heading;
  attrs.Bold = key & kBoldBit;
  if ((key & kCodeBlockBit) && !theme.CodeBlock.empty()) attrs.Foreground = theme.CodeBlock;
  if (key & kCodeSpanBit) {
    if (!theme.CodeSpanForeground.empty()) attrs.Foreground = theme.CodeSpanForeground;
    attrs.Background = theme.CodeSpanBackground;
  }
  attrs.Italic = key & kItalicBit;
  attrs.CrossedOut = key & kStrikeBit;
  if ((key & kGlowBit) && !theme.Glow.empty()) attrs.Background = theme.Glow;
  std::string styled = cli::tui::Styled(attrs, "");
  // Styled wraps "" in the opening sequence and the reset; the reset is written after each word.
  if (!styled.empty()) styled.resize(styled.size() - 4);
  return styled;
}

}  // namespace

std::shared_ptr<const std::array<std::string, 256>> prefixesFor(const Theme& theme) {
  auto prefixes = std::make_shared<std::array<std::string, 256>>();
  for (unsigned key = 0; key < prefixes->size(); ++key) (*prefixes)[key] = stylePrefix(theme, key);
  return prefixes;
}

}  // namespace norvak::askmate::markdown
