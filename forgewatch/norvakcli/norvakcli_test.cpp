/*
 * Checks that a switch through SetCurrent reaches a subscriber once, although the watcher also
 * sees the file it saves.
 */
#include "forgewatch/norvakcli/norvakcli.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/env_testing.h"

namespace norvak::forgewatch::norvakcli {
namespace {

TEST(RefTest, SetCurrentSignalsOnceAndTheSavedFileNoMore) {
  platform::testing::TempDir dir;
  platform::testing::ScopedEnv env;
  // The environment must be set before New, which reads the configuration and watches its folder.
  env.Set("HOME", dir.Join("home"));
  env.Set("NORVAK_CONFIG", dir.Join("home/.norvak"));
  // No engine listens on this socket; neither New nor SetCurrent may need one.
  env.Set("NORVAK_HOST", "unix://" + dir.Join("no-engine.sock"));
  auto ref = Ref::New();
  ASSERT_TRUE(ref.ok()) << ref.error().Message();
  auto ch = (*ref)->Subscribe();
  ASSERT_FALSE((*ref)->SetCurrent("default"));
  EXPECT_TRUE(std::filesystem::exists(dir.Join("home/.norvak/config.json")));
  // One deadline covers both receives: the first gets the signal, the second waits out the rest of
  // the two seconds and ends as Done.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(2));
  bool v = false;
  EXPECT_EQ(ch->Receive(ctx, v), pubsub::Channel<bool>::Recv::Value);
  // The watcher sees the saved file, whose context is the one recorded: no second signal.
  EXPECT_EQ(ch->Receive(ctx, v), pubsub::Channel<bool>::Recv::Done);
  cancel();
  ch->Close();
}

}  // namespace
}  // namespace norvak::forgewatch::norvakcli
