#include "worktable/pkg/manager/helpers.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "worktable/pkg/gitcredentials/clone_testing.h"
#include "worktable/pkg/norvak/norvak.h"

namespace norvak::worktable::manager {
namespace {

using gitcredentials::testing::CloneWorld;

// The engine with the Git helper image and a repository server (the clone tests' world).
class HelpersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    w_ = gitcredentials::testing::NewCloneWorld(failure_, NORVAK_GITHELPER_ROOTFS, NORVAK_GITRELAY_PATH);
  }
  static void TearDownTestSuite() {
    delete w_;
    w_ = nullptr;
  }
  void SetUp() override {
    if (!w_) GTEST_SKIP() << "no engine on this machine";
    ASSERT_EQ(failure_, "");
    auto c = norvak::NewNorvakClient();
    ASSERT_TRUE(c.ok());
    client_ = *c;
  }
  static devenvs::DevEnv env(const std::string& name) {
    devenvs::DevEnv e;
    e.Name = name;
    e.Labels = {std::string(devenvs::kLabel), "env=" + name};
    return e;
  }

  static inline CloneWorld* w_ = nullptr;
  static inline std::string failure_;
  engineclient::client::ClientPtr client_;
};

engineclient::api::types::container::Config command(std::vector<std::string> entrypoint) {
  engineclient::api::types::container::Config c;
  c.Image = std::string(devenvs::kGitHelperImage);
  c.Entrypoint = engineclient::api::types::strslice::StrSlice(entrypoint.begin(), entrypoint.end());
  c.AttachStdout = c.AttachStderr = true;
  return c;
}

TEST_F(HelpersTest, ARepositoryIsClonedIntoTheVolumeAndOneShotCommandsReadIt) {
  devenvs::DevEnv e = env("helpers");
  progress::MemoryLogger logger;
  auto parsed = urlparser::ParseURL(w_->Base() + "repo", "s");
  ASSERT_FALSE(Clone(base::Context::Background(), logger, parsed.RepoURL, e.Labels, e.SourceMount(), parsed))
      << logger.lines;
  EXPECT_TRUE(base::HasPrefix(logger.lines, "Preparing to clone inside a volume\nInstalling credential helpers... done\n"))
      << logger.lines;

  struct {
    std::vector<std::string> cmd;
    int64_t status;
    std::string output;
  } cases[] = {
      {{"cat", "/com.norvak.devenvironments.code/README"}, 0, "main\n"},
      // A failing command is its status, not an error; its standard error goes to the log.
      {{"sh", "-c", "echo out; echo err >&2; exit 3"}, 3, "out\n"},
  };
  for (const auto& c : cases) {
    auto got = runGitHelper(base::Context::Background(), *client_, e, command(c.cmd));
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->status, c.status);
    EXPECT_EQ(got->output, c.output);
  }
  // A cancelled command ends with the context's error, its container gone.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(1500));
  auto cut = runGitHelper(ctx, *client_, e, command({"sleep", "60"}));
  cancel();
  ASSERT_FALSE(cut.ok());
  EXPECT_TRUE(base::Is(cut.error(), base::ErrDeadlineExceeded)) << cut.error().Message();
  auto left = w_->engine->Run({"ps", "-aq", "--filter", "label=env=helpers"});
  ASSERT_TRUE(left.ok());
  EXPECT_EQ(base::TrimSpace(*left), "");
}

}  // namespace
}  // namespace norvak::worktable::manager
