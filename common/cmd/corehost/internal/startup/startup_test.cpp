/*
 * Checks three pieces of the backend's start-up and exit: how an error is classed as mere
 * cancellation, the order in which shutdown hooks run, and the exclusivity of the instance lock.
 * The first two work on in-memory errors and contexts. The lock test changes the process
 * environment and initialises the paths before it takes the lock.
 */
#include "common/cmd/corehost/internal/startup/startup.h"

#include <gtest/gtest.h>

#include "base/task.h"
#include "common/pkg/errordef/errordef.h"
#include "common/pkg/paths/paths.h"
#include "platform/env_testing.h"

namespace norvak::corehost::startup {
namespace {

TEST(StartupTest, IsJustCancelled) {
  static const errordef::Helper h = errordef::NewHelper("engines", {});
  // The one non-cancellation: joined with ErrCanceled it makes the result false, even inside a
  // desktop error. A deadline counts as a cancellation, no error at all does not.
  const base::Error other = base::Error::New("disk full");
  struct Case {
    std::string name;
    base::Error err;
    bool want;
  } cases[] = {
      {"None", {}, false},
      {"Cancellation", base::ErrCanceled, true},
      {"WrappedCancellation", base::Errorf("running services: %w", base::ErrCanceled), true},
      {"DesktopErrorAroundCancellation", h.Wrap(base::ErrCanceled, "running engines"), true},
      {"JoinOfCancellations", base::Join({base::ErrCanceled, base::ErrDeadlineExceeded}), true},
      {"JoinWithAnotherError", base::Join({base::ErrCanceled, other}), false},
      {"DesktopErrorAroundJoin", h.Wrap(base::Join({base::ErrCanceled, other}), "stopping"), false},
      {"OtherError", other, false},
  };
  for (const auto& c : cases) EXPECT_EQ(isJustCancelled(c.err), c.want) << c.name;
}

TEST(StartupTest, HooksRunInOrderAfterTheContextEnds) {
  auto [ctx, cancel] = base::WithCancelCause(base::Context::Background());
  hooks h;
  std::vector<std::string> order;
  h.Append([&] { order.push_back("first 1"); });
  h.AppendWithCause([&](base::Error cause) { order.push_back("second 1: " + cause.Message()); });
  // Registered after the cause hook yet expected before it: the list decides the order, not the
  // time of registration.
  h.Append([&] { order.push_back("first 2"); });
  base::Task ender("ender", [cancel = cancel] { cancel(base::Error::New("quit")); });
  base::Error cause = h.Shutdown(ctx);
  ender.Join();
  EXPECT_EQ(cause.Message(), "quit");
  EXPECT_EQ(order, (std::vector<std::string>{"first 1", "first 2", "second 1: quit"}));
}

TEST(StartupTest, InstanceLockIsExclusiveUntilReleased) {
  platform::testing::TempDir dir;
  platform::testing::ScopedEnv env;
  env.Set("NORVAK_FOLDERS_ROOT", dir.path());
  env.Set("LOCALAPPDATA", dir.path() + "/local");
  env.Unset("DEVHOME");
  paths::Init(paths::ModeHost);
  auto [unlock, err] = lockDaemon();
  // Stops here on failure, as the refusal below means nothing unless this first lock is held.
  ASSERT_FALSE(err) << err.Message();
  // flock locks belong to the open file: a second opening in this process is refused as
  // another process would be.
  auto [noop, second] = lockDaemon();
  EXPECT_TRUE(second == errAlreadyRunning());
  // The refused attempt still yields a callable function.
  noop();
  unlock();
  // Succeeds only because unlock ran first.
  auto [again, third] = lockDaemon();
  EXPECT_FALSE(third) << third.Message();
  again();
}

}  // namespace
}  // namespace norvak::corehost::startup
