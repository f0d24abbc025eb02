// Clones in a clone container of the Git helper image, the way an environment's repository is
// cloned: the container's Git asks the host's credential store through the credential relay,
// its ssh reaches the host's agent through the SSH relay. The repository is served from a
// container of the same engine: Git's HTTP back end behind a server asking for a password, and
// sshd for the SSH retry.
#include <gtest/gtest.h>

#include "base/strings.h"
#include "worktable/pkg/gitcredentials/clone_testing.h"
#include "worktable/pkg/norvak/norvak.h"

namespace norvak::worktable::gitcredentials {
namespace {

using testing::CloneWorld;

class CloneTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    w_ = testing::NewCloneWorld(failure_, NORVAK_GITHELPER_ROOTFS, NORVAK_GITRELAY_PATH);
  }
  static void TearDownTestSuite() {
    delete w_;
    w_ = nullptr;
  }
  void SetUp() override {
    if (!w_) GTEST_SKIP() << "no engine on this machine";
    ASSERT_EQ(failure_, "");
  }

  // A file of the volume, or what failed.
  static std::string readVolume(const std::string& volume, const std::string& command) {
    auto out = w_->engine->Run({"run", "--rm", "-v", volume + ":/v", std::string(devenvs::kGitHelperImage), "sh", "-c",
                                command});
    return out ? std::string(base::TrimSpace(*out)) : "failed: " + out.error().Message();
  }

  static inline CloneWorld* w_ = nullptr;
  static inline std::string failure_;
};

// Every form of address, cloned through the relays into the environment's volume.
TEST_F(CloneTest, EachAddressIsClonedInTheContainerWithTheHostsCredentialsAndKeys) {
  const std::string base = w_->Base();
  struct {
    std::string address;
    std::string check;  // a shell command over the cloned folder at /v
    std::string want;
    bool retried;  // the HTTP clone failed and SSH succeeded
  } cases[] = {
      {base + "repo", "cat /v/README /v/sub/inner.txt /v/other/outer.txt; stat -c %u:%g /v/README /v/sub", "main\ninner\nouter\n1000:1000\n1000:1000", false},
      {base + "repo@feature", "cat /v/README; git -c safe.directory=/v -C /v branch --show-current", "feature\nfeature", false},
      {base + "repo/tree/main/sub", "cat /v/sub/inner.txt /v/README; ls /v/other 2>&1 | wc -l; git -c safe.directory=/v -C /v sparse-checkout list",
       "inner\nmain\n1\nsub", false},
      {base + "repo/pull/17", "cat /v/pr.txt; git -c safe.directory=/v -C /v branch --show-current", "pull request 17\npr-17", false},
      // No such repository over HTTP; the server's SSH side serves it.
      {base + "missing", "cat /v/README; git -c safe.directory=/v -C /v remote get-url origin", "main\nssh://git@" + w_->serverIP + "/cgi-bin/git/missing", true},
  };
  auto client = norvak::NewNorvakClient();
  ASSERT_TRUE(client.ok()) << client.error().Message();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const std::string volume = "volume-clone" + std::to_string(n++);
    progress::MemoryLogger logger;
    auto started = [&](const std::string& id) {
      auto inspected = (*client)->ContainerInspect(base::Context::Background(), id);
      ASSERT_TRUE(inspected.ok());
      EXPECT_EQ(inspected->Config->Labels->at("env"), "clone");
      ASSERT_TRUE(inspected->Mounts.has_value());
      EXPECT_EQ(inspected->Mounts->size(), 2u);  // the code and the known hosts
    };
    base::Error cloned = testing::CloneInContainer(base::Context::Background(), **client, c.address, volume, logger,
                                                   {std::string(devenvs::kLabel), "env=clone"}, started);
    EXPECT_FALSE(cloned) << cloned.Message() << "\n" << logger.lines;
    EXPECT_EQ(base::Contains(logger.lines, "Failed clone with HTTP URL, retrying with SSH..."), c.retried) << logger.lines;
    EXPECT_FALSE(base::Contains(logger.lines, "s3cret")) << logger.lines;
    EXPECT_EQ(readVolume(volume, c.check), c.want) << logger.lines;
  }
}

}  // namespace
}  // namespace norvak::worktable::gitcredentials
