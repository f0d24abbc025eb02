#include "worktable/client/stringid/stringid.h"

#include <gtest/gtest.h>

#include <string>

namespace norvak::worktable::stringid {
namespace {

TEST(StringIDTest, GeneratedIdentifiersAreValidAndTheirShortFormHasALetter) {
  for (int i = 0; i < 200; i++) {
    std::string id = GenerateRandomID();
    EXPECT_FALSE(ValidateID(id)) << id;
    EXPECT_NE(TruncateID(id).find_first_of("abcdef"), std::string::npos) << id;
  }
  EXPECT_NE(GenerateRandomID(), GenerateRandomID());
}

TEST(StringIDTest, TruncateDropsAnAlgorithmPrefixAndKeepsShortTexts) {
  EXPECT_EQ(TruncateID("sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"), "0123456789ab");
  EXPECT_EQ(TruncateID("abc"), "abc");
  EXPECT_EQ(TruncateID("a:b:c"), "b:c");
}

TEST(StringIDTest, ValidateRefusesWrongLengthsLettersAndUpperCase) {
  const std::string good(64, 'a');
  EXPECT_FALSE(ValidateID(good));
  struct {
    std::string id;
  } bad[] = {{std::string(63, 'a')}, {std::string(65, 'a')}, {std::string(63, 'a') + "g"}, {std::string(64, 'A')}, {""}};
  for (const auto& c : bad) {
    base::Error err = ValidateID(c.id);
    ASSERT_TRUE(err) << c.id;
    EXPECT_EQ(err.Message(), "image ID '" + c.id + "' is invalid");
  }
}

}  // namespace
}  // namespace norvak::worktable::stringid
