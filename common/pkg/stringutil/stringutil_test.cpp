/*
 * Checks both list tests against tables of text, list and expected result, through the overloads
 * that take std::string elements.
 */
#include "common/pkg/stringutil/stringutil.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace norvak::stringutil {
namespace {

TEST(StringutilTest, Contains) {
  struct Case {
    std::string text;
    std::vector<std::string> list;
    bool want;
  };
  // An empty element is found at position 0 even in an empty text, while an empty list has nothing
  // to find.
  const Case cases[] = {
      {"hello world", {"xyz", "wor"}, true},
      {"hello world", {"xyz", "abc"}, false},
      {"hello", {}, false},
      {"hello", {""}, true},
      {"", {""}, true},
      {"", {"a"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Contains(c.text, c.list), c.want) << c.text;
  }
}

TEST(StringutilTest, HasPrefixIgnoringCase) {
  struct Case {
    std::string text;
    std::vector<std::string> prefixes;
    bool want;
  };
  // In the accented case the 3-byte prefix cuts the text after its second letter, as both forms of
  // the first letter take 2 bytes. The Kelvin sign is compared with the 3 bytes "Kel".
  const Case cases[] = {
      {"HTTPS://example.com", {"ftp://", "https://"}, true},
      {"http", {"https"}, false},  // shorter than the prefix
      {"Hello", {"hello"}, true},
      {"Hello", {}, false},
      {"anything", {""}, true},
      {"\xC3\x89t\xC3\xA9", {"\xC3\xA9T"}, true},  // "Été" / "éT": non-ASCII folding
      {"Kelvin", {"\xE2\x84\xAA"}, false},         // K (1 byte) vs KELVIN SIGN (3 bytes): lengths differ
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HasPrefixIgnoringCase(c.text, c.prefixes), c.want) << c.text;
  }
}

}  // namespace
}  // namespace norvak::stringutil
