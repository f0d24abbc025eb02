// The terminal styles of the command-line library, as ANSI select-graphic-rendition codes. A
// style wraps its text and ends with the reset sequence, so nothing leaks into what follows.
#pragma once

#include <string>
#include <string_view>

namespace norvak::cli::tui {

class Style {
 public:
  explicit constexpr Style(std::string_view codes) : codes_(codes) {}
  std::string Render(std::string_view text) const;

 private:
  std::string_view codes_;
};

inline constexpr Style ColorTitlePrimary{"39;1"};
inline constexpr Style ColorTitleSecondary{"39;1"};
inline constexpr Style ColorPrimary{"39"};
inline constexpr Style ColorSecondary{"39;2"};
inline constexpr Style ColorLink{"96;4"};
inline constexpr Style ColorWarning{"93"};
inline constexpr Style ColorBold{"1"};

// "i" in black on light cyan, a blank, and "Info → " in light cyan, all bold.
const std::string& InfoHeader();

}  // namespace norvak::cli::tui
