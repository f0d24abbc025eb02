/*
 * Takes a registry key watcher through a missing key, two reported changes, a stop and an end by
 * context, reading the outcome from the result channel.
 */
#include "common/pkg/windows/registry/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "platform/env_testing.h"
#include "platform/registry.h"

namespace norvak::windows::registry {
namespace {

const base::Context kBg = base::Context::Background();
constexpr const char* kKey = R"(SOFTWARE\Microsoft\Windows\CurrentVersion\Explorer\StartupApproved\Run)";

TEST(RegistryKeyWatcherTest, CallsBackAfterEachChangeUntilStopped) {
  platform::testing::ScopedFolders folders;
  auto w = NewRegistryKeyWatcher(kKey);
  w->Stop();  // before any watch: nothing happens
  // The key does not exist yet, so opening it fails; %q doubles the backslashes in the message.
  EXPECT_THAT(w->Watch(kBg, [] {}).error().Message(), ::testing::HasSubstr("opening \"SOFTWARE\\\\Microsoft"));

  ASSERT_FALSE(platform::SetIntegerValue(platform::RegistryRoot::CurrentUser, kKey, "App", 1));
  auto calls = std::make_shared<base::Channel<bool>>(8);
  auto result = w->Watch(kBg, [calls] { calls->TrySend(true); });
  ASSERT_TRUE(result.ok()) << result.error().Message();
  // The second round shows that the watch is armed again after a change; waiting for each call
  // keeps the two writes from merging into one. Writing under Sub shows that the subtree is
  // covered.
  for (uint64_t v : {2, 3}) {
    ASSERT_FALSE(platform::SetIntegerValue(platform::RegistryRoot::CurrentUser, std::string(kKey) + "\\Sub", "App", v));
    auto [ctx, cancel] = base::WithTimeout(kBg, std::chrono::seconds(30));
    EXPECT_TRUE(calls->Recv(ctx).has_value());
    cancel();
  }
  w->Stop();
  auto final = (*result)->Recv();
  ASSERT_TRUE(final.has_value());
  // Stopping is no failure, so the final error is empty.
  EXPECT_FALSE(*final);
  EXPECT_FALSE((*result)->Recv().has_value());  // closed

  // The context's end ends a watch too, and a new watch can follow.
  auto [ctx, cancel] = base::WithCancel(kBg);
  auto again = w->Watch(ctx, [] {});
  ASSERT_TRUE(again.ok());
  cancel();
  EXPECT_FALSE(*(*again)->Recv());
}

}  // namespace
}  // namespace norvak::windows::registry
