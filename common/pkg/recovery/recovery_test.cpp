#include "common/pkg/recovery/recovery.h"

#include <gtest/gtest.h>

#include "common/pkg/recovery/catalogue.h"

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

TEST(RecoveryTest, ActionLabelsAndLookupWithAndWithoutMetadata) {
  auto withDistro = WslDistroProxyNotRunning->WithMetadata(Metadata{.DistroName = "Ubuntu"});
  EXPECT_EQ(withDistro->ActionLabels(),
            (std::vector<Action>{"Restart the WSL integration", "Skip Ubuntu WSL distro"}));
  EXPECT_EQ(withDistro->GetId(), "WslDistroProxyNotRunning");
  struct {
    std::string label;
    Action want;
  } cases[] = {
      {"Skip Ubuntu WSL distro", "Skip %{distroName} WSL distro"},
      {"Skip %{distroName} WSL distro", "Skip %{distroName} WSL distro"},
      {"Restart the WSL integration", "Restart the WSL integration"},
      {"skip ubuntu wsl distro", "Unknown"},
      {"Quit", "Unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(withDistro->GetActionForLabel(c.label), c.want) << c.label;

  // The catalogue entry is untouched by WithMetadata and keeps its placeholders.
  EXPECT_EQ(WslDistroProxyNotRunning->ActionLabels()[1], "Skip %{distroName} WSL distro");
  EXPECT_EQ(WslDistroProxyNotRunning->GetActions(), withDistro->GetActions());
  EXPECT_EQ(WslDistroProxyNotRunning->UserMessage().first, "Norvak Desktop - %{distroName}");
  EXPECT_EQ(withDistro->UserMessage().first, "Norvak Desktop - Ubuntu");
  EXPECT_EQ(WslDistroProxyNotRunning->Metadata, nullptr);
}

TEST(RecoveryTest, CatalogueEntries) {
  EXPECT_EQ(VMHasShutdown->WithMetadata(Metadata{.ComponentName = "guestlink"})->UserMessage().second.substr(0, 47),
            "The Component guestlink in the VM encountered a");
  EXPECT_TRUE(VMHasShutdown->Actions.empty());
  EXPECT_EQ(UnhandledError->Actions, (std::vector<Action>{"Quit", "Reset to factory defaults"}));
  EXPECT_EQ(WslUpdateRequired->Message, "You can update automatically or manually with `wsl --update`");
  // Shared texts and the diagnostics tail end up in the messages.
  EXPECT_EQ(NorvakServiceNotRunning->Message, NorvakServiceNotRunningWSL->Message);
  EXPECT_TRUE(NorvakServiceGroupMembershipMissingWSL->Message.starts_with(NorvakServiceGroupMembershipMissing->Message));
  EXPECT_TRUE(HyperVError->Message.ends_with(
      "If the issue persists, [collect diagnostics and submit an issue](" + kDocsDiagnoseTerminal + ")."));
  // The identifier never reaches the JSON form.
  std::string json = AppFactoryReset->Marshal().value_or("?");
  EXPECT_EQ(json.find("AppFactoryReset"), std::string::npos);
  EXPECT_NE(json.find(R"("actions":["Continue","Retry"])"), std::string::npos);
}

}  // namespace
}  // namespace norvak::recovery
