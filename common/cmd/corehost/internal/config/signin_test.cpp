#include "common/cmd/corehost/internal/config/signin.h"

#include "common/cmd/corehost/internal/config/analytics.h"
#include "platform/env_testing.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace norvak::corehost::config {
namespace {

// The update routes and the experiments are made after the sign-in service: added then, they
// are told of every later change, in the order they were added, and an addition during a
// notification neither deadlocks nor joins that notification.
TEST(LoginInfoCallbacks, ComponentsAddedAfterTheSignInAreToldOfEachChange) {
  LoginInfoCallbacks callbacks;
  std::vector<std::string> told;
  base::Context ctx;
  auth::NorvakHubInfo info;
  info.Id = "rowan";
  callbacks.Notify(ctx, info);
  callbacks.Add([&](const base::Context&, const auth::NorvakHubInfo& i) {
    told.push_back("update:" + i.Id);
    if (told.size() == 1) {
      callbacks.Add([&](const base::Context&, const auth::NorvakHubInfo& j) { told.push_back("late:" + j.Id); });
    }
  });
  callbacks.Add([&](const base::Context&, const auth::NorvakHubInfo& i) { told.push_back("experiments:" + i.Id); });
  callbacks.Notify(ctx, info);
  info.Id = "";
  callbacks.Notify(ctx, info);
  EXPECT_EQ(told, (std::vector<std::string>{"update:rowan", "experiments:rowan", "update:", "experiments:", "late:"}));
}

// One setting decides where the image-analysis service is for every part of the backend.
TEST(ImageAnalysisEndpoint, TheServicesOwnOriginWinsThenTheStandInCloudsHost) {
  struct Case {
    std::string name, analysis, cloud, want;
  };
  const std::string built = std::string(NORVAK_IMAGE_ANALYSIS_URL).empty() ? "" : NORVAK_IMAGE_ANALYSIS_URL "/v1/graphql";
  for (const Case& c : std::vector<Case>{
           {"neither", "", "", built},
           {"the service's origin", "http://127.0.0.1:7", "", "http://127.0.0.1:7/v1/graphql"},
           {"both", "http://127.0.0.1:7", "https://127.0.0.1:9", "http://127.0.0.1:7/v1/graphql"},
           {"the cloud's host", "", "https://127.0.0.1:9/some/path", "https://127.0.0.1:9/v1/graphql"},
           {"a cloud origin that is not https", "", "http://127.0.0.1:9", built},
       }) {
    platform::testing::ScopedEnv env;
    env.Set("NORVAK_IMAGE_ANALYSIS_ORIGIN", c.analysis);
    env.Set("NORVAK_CLOUD_ORIGIN", c.cloud);
    EXPECT_EQ(ImageAnalysisEndpoint(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace norvak::corehost::config
