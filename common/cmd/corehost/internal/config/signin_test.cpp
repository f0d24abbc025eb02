#include "common/cmd/corehost/internal/config/signin.h"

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

}  // namespace
}  // namespace norvak::corehost::config
