#include "common/pkg/sysenv/sysenv.h"

#include <gtest/gtest.h>

#include "platform/env.h"
#include "platform/env_testing.h"

namespace norvak::sysenv {
namespace {

TEST(SysEnvTest, LookupIgnoresCaseAndTheProcessEnvironment) {
  platform::testing::ScopedEnv env;
  env.Set("HOME", "/not/the/account/home");
  env.Set("PATH", "/bin");
  auto envs = New();
  auto home = platform::CurrentUserHome();
  ASSERT_TRUE(home.ok());
  EXPECT_EQ(envs->Lookup("home"), std::make_pair(*home, true));
  std::string temp = (*home == "/" ? "" : *home) + "/AppData/Local/Temp";
  for (const char* name : {"temp", "Temp", "TEMP", "tmp"}) {
    EXPECT_EQ(envs->Lookup(name), std::make_pair(temp, true)) << name;
  }
  EXPECT_EQ(envs->Lookup("PATH"), std::make_pair(std::string(), false));
  EXPECT_FALSE(envs->LoadCurrentSystemEnvs());
  EXPECT_EQ(envs->SystemDefaultShell(), "cmd");
}

}  // namespace
}  // namespace norvak::sysenv
