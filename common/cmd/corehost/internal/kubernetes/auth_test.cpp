/*
 * Checks how a mirror's repository becomes a credential key, and how that key finds an entry in
 * the user's configuration. The first test needs no files. The second writes a config.json into a
 * temporary folder and points NORVAK_CONFIG at it before looking anything up.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "common/cmd/corehost/internal/kubernetes/manager_internal.h"
#include "platform/env_testing.h"
#include "registry/service/service.h"

namespace norvak::corehost::kubernetes {
namespace {

TEST(AuthForMirror, TheKeyIsTheRegistryOfTheRepositoryAndTheDefaultRegistrysLegacyAddress) {
  const std::string legacy(::norvak::registry::service::OfficialIndexServer);
  struct Case {
    const char* repository;
    std::string want;  // or "error: <text>"
  } cases[] = {
      {"norvak", legacy},
      {"norvak.io/norvak", legacy},
      {"mirror.example:5000/k8s", "mirror.example:5000"},
      {"mirror.example:5000/k8s/", "mirror.example:5000"},
      {"registry.norvak.internal:5555/norvak", "registry.norvak.internal:5555"},
      {"Not A Repository", "error: parsing reference"},
  };
  for (const auto& c : cases) {
    auto key = authConfigKeyForMirror(c.repository);
    const std::string got = key.ok() ? *key : "error: " + key.error().Message();
    // Comparing only the start lets an error case name the wrapping text and leave the parser's
    // own detail open.
    EXPECT_TRUE(got.starts_with(c.want)) << c.repository << ": " << got;
  }
}

TEST(AuthForMirror, TheStoredCredentialsAreFoundAndNoneStoredIsNoFailure) {
  platform::testing::TempDir dir;
  // The entry is keyed by the registry alone, so the lookup succeeds only if the "/k8s/" path is
  // dropped first.
  std::ofstream(dir.Join("config.json")) << R"({"auths":{"mirror.example:5000":{"auth":"dTpw"}}})";
  platform::testing::ScopedEnv env;
  env.Set("NORVAK_CONFIG", dir.path());
  auto found = authConfigForMirror("mirror.example:5000/k8s/");
  ASSERT_TRUE(found.ok()) << found.error().Message();
  EXPECT_EQ(found->Username, "u");
  EXPECT_EQ(found->Password, "p");
  auto none = authConfigForMirror("other.example/k8s");
  ASSERT_TRUE(none.ok()) << none.error().Message();
  EXPECT_EQ(*none, AuthConfig{});
}

}  // namespace
}  // namespace norvak::corehost::kubernetes
