#include "common/cmd/corehost/internal/analytics/internal/collectors/volumecontents/volumecontents.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/task.h"
#include "osmason/pkg/common/volume-contents/volumecontents.h"
#include "platform/env_testing.h"
#include "platform/pipe.h"

namespace norvak::corehost::analytics::collectors::volumecontents {
namespace {

namespace fs = std::filesystem;
constexpr const char* kPipe = "\\\\.\\pipe\\norvakVolumeContents";

// The count comes from the VM's own service over its pipe; with nothing on the pipe, or a
// service that stops, the heartbeat goes without it rather than with a wrong one.
TEST(VolumeContentsCollector, TheServicesCountReachesTheHeartbeatAndNoAnswerLeavesItUnset) {
  platform::testing::TempDir dir;
  platform::testing::ScopedEnv env;
  env.Set("NORVAK_PIPE_DIR", dir.path());
  const std::string root = dir.Join("volumes");
  for (const char* v : {"a", "b", "c"}) fs::create_directories(root + "/" + v + "/_data");
  std::ofstream(root + "/metadata.db");  // the engine's own file: the service does not count it

  auto collector = NewCollector(kPipe);
  data::DailyHeartbeat before;
  collector->CollectHeartbeatData(base::Context::Background(), before);
  EXPECT_EQ(before.VolumesCount, 0) << "nothing listens yet";

  auto ln = platform::ListenPipe(kPipe);
  ASSERT_TRUE(ln.ok()) << ln.error().Message();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  osmason::common::volumecontents::Options opts;
  opts.root = root;
  base::Task service("volume-contents", [&, ctx = ctx] {
    osmason::common::volumecontents::Run(ctx, **ln, opts).IgnoreError();
  });
  data::DailyHeartbeat served;
  collector->CollectHeartbeatData(base::Context::Background(), served);
  EXPECT_EQ(served.VolumesCount, 3);
  cancel();
  service.Join();
}

}  // namespace
}  // namespace norvak::corehost::analytics::collectors::volumecontents
