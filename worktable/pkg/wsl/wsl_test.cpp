/*
 * Feeds hand-made UTF-16 bytes through DecodeListing and ListsDefault together, then checks
 * decoding alone on a surrogate pair and an odd last byte.
 */
#include "worktable/pkg/wsl/wsl.h"

#include <gtest/gtest.h>

namespace norvak::worktable::wsl {
namespace {

// Appending a zero byte after each character is correct UTF-16 for ASCII input only.
std::string utf16le(std::string_view ascii) {
  std::string out;
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

TEST(ListingTest, TheDefaultDistributionIsFoundInTheUTF16Listing) {
  const std::string listing = "Windows Subsystem for Linux Distributions:\r\nUbuntu (Default)\r\nnorvak-desktop\r\n";
  std::string be;
  for (char c : listing) {
    be += '\0';
    be += c;
  }
  struct {
    std::string raw;
    bool running;
  } cases[] = {
      {utf16le(listing), true},
      {"\xFF\xFE" + utf16le(listing), true},
      {"\xFE\xFF" + be, true},
      {utf16le("Windows Subsystem for Linux Distributions:\r\nnorvak-desktop\r\n"), false},
      {utf16le("There are no running distributions.\r\n"), false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ListsDefault(DecodeListing(c.raw)), c.running) << DecodeListing(c.raw);
  // The length 4 keeps the zero byte inside the literal, where a plain C string would end.
  EXPECT_EQ(DecodeListing(utf16le("Ab") + std::string("\x3D\xD8\x00\xDE", 4)), "Ab\xF0\x9F\x98\x80");
  // The single B has no second byte, so it reads as U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(DecodeListing(utf16le("A") + "B"), "A\xEF\xBF\xBD");
}

}  // namespace
}  // namespace norvak::worktable::wsl
