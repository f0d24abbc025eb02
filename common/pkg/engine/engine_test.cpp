/*
 * Checks the context name chosen for each engine, with DEVHOME set and unset through a scoped
 * environment.
 */
#include "common/pkg/engine/engine.h"

#include <gtest/gtest.h>

#include "platform/env_testing.h"

namespace norvak::engine {
namespace {

TEST(CliContextNameTest, FollowsEngineAndDevelopmentHome) {
  platform::testing::ScopedEnv env;
  env.Unset("DEVHOME");
  EXPECT_EQ(CliContextName(Engine::Linux), "desktop-linux");
  EXPECT_EQ(CliContextName(Engine::Windows), "desktop-windows");
  // A value outside the enumeration skips every case and reaches the final empty return.
  EXPECT_EQ(CliContextName(static_cast<Engine>(2)), "");
  env.Set("DEVHOME", "/dev/x/");
  EXPECT_EQ(CliContextName(Engine::Linux), "desktop-linux-x");
  EXPECT_EQ(CliContextName(Engine::Windows), "desktop-windows");
  env.Set("DEVHOME", "");
  // Set but empty still counts as set, and its base name is ".".
  EXPECT_EQ(CliContextName(Engine::Linux), "desktop-linux-.");
}

}  // namespace
}  // namespace norvak::engine
