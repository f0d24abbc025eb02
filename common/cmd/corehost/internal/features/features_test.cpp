/*
 * Tests the feature manager, its start-up store and the broadcaster against an overrides file in a
 * temporary directory. The fixture supplies the setting that admits remote values as a plain flag,
 * and a new manager on the same file plays the part of a restart. Broadcaster tests wait for
 * conditions instead of fixed times, since delivery and closing happen in other tasks.
 */
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/testmain/wait.h"
#include "common/cmd/corehost/internal/features/broadcaster.h"
#include "common/cmd/corehost/internal/features/manager.h"
#include "common/pkg/logger/logger_testing.h"
#include "platform/env_testing.h"

namespace norvak::corehost::features {
namespace {

// The manager reads `allow_` through a callback at each lookup, so a test can flip the setting on
// a live manager.
class FeaturesTest : public ::testing::Test {
 protected:
  std::string File() const { return dir_.Join("features-overrides.json"); }
  std::string Read() const {
    std::ifstream in(File());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::unique_ptr<Manager> NewManager() {
    return std::make_unique<Manager>(File(), [this] { return allow_; });
  }
  platform::testing::TempDir dir_;
  bool allow_ = false;
  base::Context ctx_;
};

// The row count is also fixed in CallbacksHearEveryFeatureFirstAndThenOnlyChanges; a new table row
// needs both numbers changed.
TEST_F(FeaturesTest, TheTableHasEveryRowWithItsDefaults) {
  EXPECT_EQ(AvailableFeatures().size(), 61u);
  auto m = NewManager();
  auto list = m->List(ctx_);
  EXPECT_EQ(list.size(), 61u);
  for (const auto& name : {"SidebarLayout", "WSL2MonoDistroP1", "ContainerdV2Notification", "DesktopSegmentTracking",
                           "TrayMenuV2"}) {
    EXPECT_TRUE(m->IsEnabled(ctx_, name)) << name;
  }
  EXPECT_FALSE(m->IsEnabled(ctx_, "DesktopPelvorTracking"));
  EXPECT_EQ(list["DesktopModules"].ValueSource, "default");
  EXPECT_EQ(list["Stage"].Type, "internal");
  // An unknown name reads as disabled, without an error.
  EXPECT_FALSE(m->IsEnabled(ctx_, "NoSuchFeature"));
}

TEST_F(FeaturesTest, PrecedenceIsOverrideThenAllowedRemoteThenDefault) {
  auto m = NewManager();
  // Loaded once for all cases: flipping `allow_` alone moves DesktopModules from "settings" to
  // "remote", because remote values are kept even while the setting suppresses them.
  m->setRemoteValues(ctx_, {{"DesktopModules", {true, "b"}}, {"Cadenza", {true, ""}}});
  struct Case {
    bool allow;
    FeatureName name;
    bool enabled;
    std::string source;
  } cases[] = {
      {false, "DesktopModules", false, "settings"},
      {true, "DesktopModules", true, "remote"},
      {true, "Cadenza", false, "default"},  // remote values never change an internal feature
  };
  for (const auto& c : cases) {
    allow_ = c.allow;
    Feature f = m->GetFeature(ctx_, c.name);
    EXPECT_EQ(f.Enabled, c.enabled) << c.name << c.allow;
    EXPECT_EQ(f.ValueSource, c.source) << c.name << c.allow;
  }
  // An override does reach an internal feature, unlike the remote value tried above.
  ASSERT_FALSE(m->ToggleFeature(ctx_, "Cadenza", true, ""));
  EXPECT_EQ(m->GetFeature(ctx_, "Cadenza").ValueSource, "override");
  EXPECT_TRUE(m->IsEnabled(ctx_, "Cadenza"));
  EXPECT_EQ(m->ToggleFeature(ctx_, "Nope", true, "").Message(), "feature Nope does not exist");
}

// Signing out takes the remote values away; the overrides stay, and a sign-in changes nothing.
TEST_F(FeaturesTest, SigningOutDropsTheRemoteValuesAndKeepsTheOverrides) {
  allow_ = true;
  auto m = NewManager();
  m->setRemoteValues(ctx_, {{"DesktopModules", {true, "b"}}});
  ASSERT_FALSE(m->ToggleFeature(ctx_, "Cadenza", true, ""));
  std::vector<std::map<FeatureName, FeatureFlagValue>> changes;
  m->OnFeatureChange([&](const auto& changed) { changes.push_back(changed); });
  // Signing in must leave the remote value in place; only the second call, with false, clears it.
  m->UpdateOnlineFeatures(ctx_, true, {"acme"});
  EXPECT_EQ(m->GetFeature(ctx_, "DesktopModules").ValueSource, "remote");
  m->UpdateOnlineFeatures(ctx_, false, {});
  EXPECT_EQ(m->GetFeature(ctx_, "DesktopModules").ValueSource, "default");
  // A fresh manager has no remote values, and the shared file overrides only Cadenza, so this
  // yields the table's own DesktopModules row.
  const Feature builtIn = NewManager()->GetFeature(ctx_, "DesktopModules");
  EXPECT_EQ(m->IsEnabled(ctx_, "DesktopModules"), builtIn.Enabled);
  EXPECT_EQ(m->GetFeature(ctx_, "Cadenza").ValueSource, "override");
  ASSERT_EQ(changes.size(), 2u);  // the first call's whole list, then the one change
  EXPECT_EQ(changes[1], (std::map<FeatureName, FeatureFlagValue>{{"DesktopModules", {builtIn.Enabled, builtIn.Variant}}}));
}

TEST_F(FeaturesTest, OverridesLiveInTheFileAndGoWhenSetBack) {
  {
    auto m = NewManager();
    ASSERT_FALSE(m->ToggleFeature(ctx_, "IdleBalloon", true, "v1"));
    // The space after the colon shows that the file is written indented, not in compact form.
    EXPECT_NE(Read().find("\"IdleBalloon\": {"), std::string::npos);
    EXPECT_TRUE(Read().ends_with("}\n"));
  }
  {
    auto m = NewManager();  // a restart: the variant does not come back
    Feature f = m->GetFeature(ctx_, "IdleBalloon");
    EXPECT_TRUE(f.Enabled);
    EXPECT_EQ(f.ValueSource, "override");
    // Off with no variant is what the table already says, so the override is dropped instead of
    // stored, which leaves an empty object in the file.
    ASSERT_FALSE(m->ToggleFeature(ctx_, "IdleBalloon", false, ""));
    EXPECT_EQ(Read(), "{}\n");
    EXPECT_EQ(m->GetFeature(ctx_, "IdleBalloon").ValueSource, "default");
  }
}

// The false cases prove something only because IPv6 is off in the table. One unknown member is
// enough to discard the whole file, even where "enabled" is readable.
TEST_F(FeaturesTest, AnUnusableOverridesFileMeansNoOverrides) {
  struct Case {
    const char* name;
    std::string text;
    bool overridden;
  } cases[] = {
      {"valid", R"({"IPv6":{"enabled":true,"name":"IPv6 support"}})", true},
      {"unknown member", R"({"IPv6":{"enabled":true,"colour":"red"}})", false},
      {"not an object", "[1]", false},
      {"broken", "{", false},
  };
  for (const auto& c : cases) {
    std::ofstream(File(), std::ios::trunc) << c.text;
    EXPECT_EQ(NewManager()->IsEnabled(ctx_, "IPv6"), c.overridden) << c.name;
    // The start-up store must judge the file exactly as the manager does, or a feature could
    // change its value once the manager takes over.
    EXPECT_EQ(StartupStore(File()).IsEnabled(ctx_, "IPv6"), c.overridden) << c.name;
  }
}

TEST_F(FeaturesTest, CallbacksHearEveryFeatureFirstAndThenOnlyChanges) {
  auto m = NewManager();
  std::vector<std::map<FeatureName, FeatureFlagValue>> calls;
  m->OnFeatureChange([&](const auto& changed) { calls.push_back(changed); });
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].size(), 61u);
  m->setRemoteValues(ctx_, {{"DesktopModules", {true, ""}}});  // suppressed by the setting: no change
  EXPECT_EQ(calls.size(), 1u);
  // `allow_` is still false here: the setting holds back remote values but not overrides.
  ASSERT_FALSE(m->ToggleFeature(ctx_, "DesktopModules", true, ""));
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1], (std::map<FeatureName, FeatureFlagValue>{{"DesktopModules", {true, ""}}}));
  // An empty map is merged into the present overrides and does not clear them, so DesktopModules
  // stays on.
  ASSERT_FALSE(m->SetDevOverrides(ctx_, {}));  // nothing changes: nothing announced
  EXPECT_EQ(calls.size(), 2u);
}

TEST_F(FeaturesTest, BroadcasterDeliversEachChangeOfTheRegisteredFeatureOnly) {
  auto m = NewManager();
  // Toggled before the broadcaster exists, so the value can reach it only through the full list
  // that the manager sends on registration.
  ASSERT_FALSE(m->ToggleFeature(ctx_, "DesktopModules", true, ""));
  auto b = NewBroadcaster(*m);
  auto [ctx, cancel] = base::WithCancel(base::Context());
  auto [value, ch] = b->Register(ctx, "UpdateChecker", "DesktopModules");
  EXPECT_TRUE(value.Enabled);  // the override, as the manager has it
  // A change of another feature comes first; if it were delivered to this channel, the name check
  // below could catch it.
  ASSERT_FALSE(m->ToggleFeature(ctx_, "IdleBalloon", true, ""));
  ASSERT_FALSE(m->ToggleFeature(ctx_, "DesktopModules", false, ""));
  auto got = ch->Recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->FeatureName, "DesktopModules");
  EXPECT_FALSE(got->FeatureFlagValue.Enabled);
  cancel();
  // The channel is closed by a callback on the context, which may run after cancel() has returned,
  // hence the wait.
  ASSERT_TRUE(testmain::WaitUntil([&] { return ch->Closed(); }));
  ASSERT_FALSE(m->ToggleFeature(ctx_, "DesktopModules", true, ""));
  EXPECT_FALSE(ch->Recv());  // closed: nothing more arrives
}

TEST_F(FeaturesTest, AStalledListenerIsReportedAndHoldsNobodyUp) {
  auto& captured = logger::testing::CapturedLog::Get();
  // Empties the log capture so that warnings from earlier tests are not counted.
  captured.Take();
  auto m = NewManager();
  // A short stall time makes the repeated warnings appear quickly; the default is 10 seconds.
  auto b = NewBroadcaster(*m, std::chrono::milliseconds(20));
  auto [slow_value, slow] = b->Register(base::Context(), "CloudManager-Cadenza", "Cadenza");
  (void)slow_value;
  ASSERT_FALSE(m->ToggleFeature(ctx_, "Cadenza", true, ""));  // returns while nobody receives
  // Two warnings show that the delivery goes on trying after the first timeout.
  ASSERT_TRUE(testmain::WaitUntil(
      [&] { return captured.Matching("listener CloudManager-Cadenza of Cadenza has been stalled for").size() >= 2; }));
  // The event is still waiting after the stalls and arrives once somebody receives.
  auto got = slow->Recv();
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->FeatureFlagValue.Enabled);
}

// Both listeners have the same id and feature, so only their channels tell them apart. Removing by
// id alone could take out the second one, and its Recv would then wait for an event that never
// comes.
TEST_F(FeaturesTest, CancellingOneOfTwoListenersWithOneIDRemovesOnlyIt) {
  auto m = NewManager();
  auto b = NewBroadcaster(*m);
  auto [c1, cancel1] = base::WithCancel(base::Context());
  auto [v1, first] = b->Register(c1, "same", "IPv6");
  auto [v2, second] = b->Register(base::Context(), "same", "IPv6");
  cancel1();
  ASSERT_TRUE(testmain::WaitUntil([&] { return first->Closed(); }));
  ASSERT_FALSE(m->ToggleFeature(ctx_, "IPv6", true, ""));
  auto got = second->Recv();
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->FeatureFlagValue.Enabled);
}

}  // namespace
}  // namespace norvak::corehost::features
