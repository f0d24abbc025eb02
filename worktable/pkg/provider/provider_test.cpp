#include "worktable/pkg/provider/provider.h"

#include <gtest/gtest.h>

#include "base/csv.h"

namespace norvak::worktable::provider {
namespace {

using engineclient::api::types::mount::Mount;

TEST(WSLProviderTest, TheCloneContainerCarriesTheSourceMountAndTheLabels) {
  Mount volume{"volume", "volume-demo", "/com.norvak.devenvironments.code"};
  EXPECT_EQ(WSLRunArgs("/tmp/ssh-x/agent.1", volume, {"com.norvak.devenvironments=true", "k"}, "img:1"),
            (std::vector<std::string>{"norvak", "run", "--rm", "-d", "-v", "/tmp/ssh-x/agent.1:/tmp/norvak-ssh.sock",
                                      "--mount", "type=volume,source=volume-demo,target=/com.norvak.devenvironments.code",
                                      "--label", "com.norvak.devenvironments=true", "--label", "k", "--entrypoint",
                                      "sleep", "img:1", "infinity"}));
}

TEST(WSLProviderTest, AFolderNameNeverAddsAMountField) {
  Mount bind{"bind", "/src/a,readonly,target=/etc \"x\"", "/com.norvak.devenvironments.code"};
  std::string opt = MountOption(bind);
  auto fields = base::ReadCSVRecord(opt);
  ASSERT_TRUE(fields.ok());
  EXPECT_EQ(*fields, (std::vector<std::string>{"type=bind", "source=/src/a,readonly,target=/etc \"x\"",
                                               "target=/com.norvak.devenvironments.code"}));
}

}  // namespace
}  // namespace norvak::worktable::provider
