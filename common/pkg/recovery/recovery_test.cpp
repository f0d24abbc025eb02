#include "common/pkg/recovery/recovery.h"

#include <gtest/gtest.h>

namespace norvak::recovery {
namespace {

TEST(RecoveryTest, UserMessageFillsNonEmptyMetadata) {
  auto md = std::make_shared<Metadata>(Metadata{.DistroName = "Ubuntu"});
  Recovery r("WslDistroProxyNotRunning", "Norvak Desktop - %{distroName}",
             "'%{distroName}' stopped; task %{taskName}, %{unknownKey}, %{DistroName}", {"Restart"}, md);
  auto [title, message] = r.UserMessage();
  EXPECT_EQ(title, "Norvak Desktop - Ubuntu");
  // Empty fields, unknown keys and keys in another case stay as written.
  EXPECT_EQ(message, "'Ubuntu' stopped; task %{taskName}, %{unknownKey}, %{DistroName}");

  Recovery bare("X", "T %{distroName}", "M");
  EXPECT_EQ(bare.UserMessage(), std::make_pair(std::string("T %{distroName}"), std::string("M")));
  // A value that itself looks like a placeholder is not expanded again.
  Metadata self{.DistroName = "%{distroName}"};
  EXPECT_EQ(FillPlaceholders("%{distroName}%{distroName}", &self), "%{distroName}%{distroName}");
}

TEST(RecoveryTest, MarshalOmitsIdentifierAndEmptyMembers) {
  Recovery r("Id", "T", "M");
  EXPECT_EQ(r.Marshal().value_or("?"), R"({"title":"T","message":"M"})");
  Recovery full("Id", "T", "M", {"Restart", "Quit"},
                std::make_shared<Metadata>(Metadata{.DistroName = "d", .ComponentName = "c"}));
  EXPECT_EQ(full.Marshal().value_or("?"),
            R"({"title":"T","message":"M","actions":["Restart","Quit"],"metadata":{"distroName":"d","componentName":"c"}})");
}

}  // namespace
}  // namespace norvak::recovery
