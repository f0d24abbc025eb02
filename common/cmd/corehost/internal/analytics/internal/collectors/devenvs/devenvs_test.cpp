/*
 * Runs the collector against a real pipe server within the test process. One collector goes
 * through three stages: no server, a full set of figures, and an answer of the wrong type. The
 * server hands out whatever text the test stored last.
 */
#include "common/cmd/corehost/internal/analytics/internal/collectors/devenvs/devenvs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>

#include "base/task.h"
#include "common/pkg/ipc/server.h"
#include "platform/env_testing.h"
#include "platform/pipe.h"

namespace norvak::corehost::analytics::collectors::devenvs {
namespace {

constexpr const char* kPipe = "\\\\.\\pipe\\norvakDevEnvApiServer";

// The server's figures reach the heartbeat under their own names; an answer that is not the
// figures, or no server, leaves every figure at zero.
TEST(DevEnvsCollector, TheServersFiguresReachTheHeartbeatAndAnythingElseLeavesThemUnset) {
  platform::testing::TempDir dir;
  platform::testing::ScopedEnv env;
  // Set before the collector and the listener are made, as both are given the same pipe name.
  env.Set("NORVAK_PIPE_DIR", dir.path());
  auto collector = NewCollector(kPipe);
  data::DailyHeartbeat none;
  // Nothing listens yet, so the ping fails. The same collector is used again below, which shows
  // that it recovers once a server is there.
  collector->CollectHeartbeatData(base::Context::Background(), none);
  EXPECT_EQ(none.Devenvs, 0);

  // Guards answer, which the test writes while the handler reads it from the serving task.
  std::mutex m;
  std::string answer;
  auto answerWith = [&](std::string text) {
    std::lock_guard l(m);
    answer = std::move(text);
  };
  auto server = ipc::NewServer("devenvs", "test");
  server->GET("/devenvironments/metrics", [&](ipc::Session& s) {
    std::lock_guard l(m);
    return s.Context().Blob(200, "application/json", answer);
  });
  // The pipe is open before the serving task starts, so the first ping does not depend on how soon
  // that task gets to run.
  auto ln = platform::ListenPipe(kPipe);
  ASSERT_TRUE(ln.ok()) << ln.error().Message();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Task serving("devenvs", [&, ctx = ctx] { server->Run(ctx, **ln).IgnoreError(); });

  // The values run from 1 to 16 in the order of got below, so swapped or misnamed fields show up:
  // devenvs_modified is 3 and must be found at index 2.
  answerWith(R"({"devcontainers":1,"devenvs":2,"devenvs_modified":3,"devenvs_total_modified_files":4,)"
           R"("compose_devcontainers":5,"devenvs_compose":6,"devenvs_compose_modified":7,)"
           R"("devenvs_compose_total_modified_files":8,"devcontainers_local":9,"devenvs_local":10,)"
           R"("devenvs_local_modified":11,"devenvs_local_total_modified_files":12,"devcontainers_local_compose":13,)"
           R"("devenvs_local_compose":14,"devenvs_local_compose_modified":15,)"
           R"("devenvs_local_compose_total_modified_files":16})");
  data::DailyHeartbeat hb;
  collector->CollectHeartbeatData(base::Context::Background(), hb);
  const int64_t got[] = {hb.Devcontainers, hb.Devenvs, hb.DevenvsModified, hb.DevenvsTotalModifiedFiles,
                         hb.ComposeDevcontainers, hb.DevenvsCompose, hb.DevenvsComposeModified,
                         hb.DevenvsComposeTotalModifiedFiles, hb.DevcontainersLocal, hb.DevenvsLocal,
                         hb.DevenvsLocalModified, hb.DevenvsLocalTotalModifiedFiles, hb.DevcontainersLocalCompose,
                         hb.DevenvsLocalCompose, hb.DevenvsLocalComposeModified, hb.DevenvsLocalComposeTotalModifiedFiles};
  for (int i = 0; i < 16; ++i) EXPECT_EQ(got[i], i + 1) << "figure " << i;

  // Text where a number belongs makes decoding fail, and the figure stays at 0.
  answerWith(R"({"devenvs":"two"})");
  data::DailyHeartbeat bad;
  collector->CollectHeartbeatData(base::Context::Background(), bad);
  EXPECT_EQ(bad.Devenvs, 0);
  // Ends the server's run; the join then makes sure that the task is done with server, ln and
  // answer before they are destroyed.
  cancel();
  serving.Join();
}

}  // namespace
}  // namespace norvak::corehost::analytics::collectors::devenvs
