#include "sync/pkg/identifier/identifier.h"

#include <gtest/gtest.h>

namespace norvak::sync::identifier {
namespace {

TEST(Identifier, FormsAndShortForms) {
  const std::string current = "sync_" + std::string(43, 'A');
  const std::string share = "fshr_" + std::string(40, 'a') + "000";
  struct Case {
    std::string id;
    bool valid;
    std::string truncated;
  } cases[] = {
      {current, true, "sync_AAAAAAAA"},
      {share, true, "fshr_aaaaaaaa"},
      {"0f8fad5b-d9cb-469f-a165-70867728950e", true, "0f8fad5b"},
      {"0F8FAD5B-d9cb-469f-a165-70867728950e", false, ""},
      {"Sync_" + std::string(43, 'A'), false, ""},
      {"sync_" + std::string(42, 'A') + "-", false, ""},
      {"sync_" + std::string(44, 'A'), false, ""},
      {"../../etc", false, ""},
      {"", false, ""},
  };
  for (auto& c : cases) {
    EXPECT_EQ(IsValid(c.id), c.valid) << c.id;
    EXPECT_EQ(Truncated(c.id), c.truncated) << c.id;
  }
}

TEST(Identifier, NewMakesCurrentFormIdentifiersAndChecksThePrefix) {
  auto a = New("sync");
  auto b = New("sync");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), 48u);
  EXPECT_TRUE(IsValid(*a)) << *a;
  EXPECT_TRUE(a->starts_with("sync_"));
  EXPECT_NE(*a, *b);
  EXPECT_EQ(New("Sync").error().Message(), "invalid prefix character");
  EXPECT_EQ(New("syn").error().Message(), "incorrect prefix length");
}

}  // namespace
}  // namespace norvak::sync::identifier
