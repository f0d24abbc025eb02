#include "worktable/pkg/provider/provider.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "base/csv.h"
#include "platform/env_testing.h"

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

TEST(KnownHostsTest, TheUsersKnownHostsAreBoundReadOnlyWhenThereAreAny) {
  platform::testing::TempDir home;
  platform::testing::ScopedEnv env;
  env.Set("HOME", home.path());
  EXPECT_FALSE(KnownHostsMount().has_value());  // the clone container then has its code mount alone
  ::mkdir(home.Join(".ssh").c_str(), 0700);
  std::ofstream(home.Join(".ssh/known_hosts")) << "host ssh-ed25519 AAAA\n";
  auto m = KnownHostsMount();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(*m, (Mount{"bind", home.Join(".ssh/known_hosts"), "/etc/ssh/ssh_known_hosts", true}));
}

// A provider that records which one was asked.
class recording : public ContainerProvider {
 public:
  recording(std::string name, std::vector<std::string>& calls) : name_(std::move(name)), calls_(calls) {}
  void ForceRemoveContainer(const base::Context&, engineclient::client::Client&, const std::string& id) override {
    calls_.push_back(name_ + " remove " + id);
  }
  base::Partial<std::string> StartContainer(const base::Context&, engineclient::client::Client&, const Mount&,
                                            const std::vector<std::string>&) override {
    calls_.push_back(name_ + " start");
    return {name_ + "-id", {}};
  }

 private:
  std::string name_;
  std::vector<std::string>& calls_;
};

// The fallback asks the distribution's agent before every call: the WSL side only while it
// lists a key. The distribution is a `wsl` of the test's own on the search path.
TEST(FallbackProviderTest, TheWSLSideIsUsedOnlyWhileItsAgentListsAKey) {
  platform::testing::TempDir dir;
  platform::testing::ScopedEnv env;
  std::ofstream(dir.Join("wsl")) << "#!/bin/sh\n"
                                 << "case \"$*\" in\n"
                                 << "  'echo $SHELL') echo /bin/bash ;;\n"
                                 << "  '/bin/bash --login -c ssh-add -l') cat \"" << dir.Join("keys") << "\" ;;\n"
                                 << "  *) exit 3 ;;\n"
                                 << "esac\n";
  ::chmod(dir.Join("wsl").c_str(), 0755);
  env.Set("PATH", dir.path() + ":/usr/bin:/bin");
  auto client = engineclient::client::NewClientWithOpts({engineclient::client::WithHost("unix:///nowhere.sock")});
  ASSERT_TRUE(client.ok());
  struct {
    const char* keys;  // the agent's listing; none: "ssh-add -l" fails
    const char* want;
  } cases[] = {
      {"256 SHA256:abc me@host (ED25519)\n", "wsl"},
      {nullptr, "api"},
  };
  for (const auto& c : cases) {
    std::remove(dir.Join("keys").c_str());
    if (c.keys) std::ofstream(dir.Join("keys")) << c.keys;
    std::vector<std::string> calls;
    auto p = NewFallbackProvider(std::make_unique<recording>("wsl", calls), std::make_unique<recording>("api", calls));
    auto [id, err] = p->StartContainer(base::Context::Background(), **client, {}, {});
    EXPECT_FALSE(err);
    p->ForceRemoveContainer(base::Context::Background(), **client, id);
    EXPECT_EQ(calls, (std::vector<std::string>{std::string(c.want) + " start",
                                               std::string(c.want) + " remove " + c.want + "-id"}));
  }
}

}  // namespace
}  // namespace norvak::worktable::provider
