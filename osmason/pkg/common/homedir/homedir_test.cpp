/*
 * Checks Get with HOME set, unset and empty, taking the account record of the user running the
 * test as the expected fallback.
 */
#include "osmason/pkg/common/homedir/homedir.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "platform/env_testing.h"

namespace norvak::osmason::common::homedir {
namespace {

TEST(Get, TheEnvironmentFirstThenTheAccountRecord) {
  platform::testing::ScopedEnv env;
  env.Set("HOME", "/somewhere/else");
  EXPECT_EQ(Get(), "/somewhere/else");
  const passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  // An empty HOME must count as missing, just like an unset one.
  for (bool unset : {true, false}) {
    if (unset) {
      env.Unset("HOME");
    } else {
      env.Set("HOME", "");
    }
    EXPECT_EQ(Get(), pw->pw_dir) << (unset ? "unset" : "empty");
  }
}

}  // namespace
}  // namespace norvak::osmason::common::homedir
