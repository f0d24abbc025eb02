/*
 * Runs a real ssh-agent for each test on a socket in a temporary folder, and checks the question
 * whether it holds a key and the relay that carries it to a second socket. SSH_AUTH_SOCK of the
 * test process is the shared state: the fixture points it at that agent, and both the code under
 * test and ssh-add find the agent through it. The relay program runs here on the host, with the
 * second socket's path in its own environment.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/strings.h"
#include "platform/env_testing.h"
#include "worktable/pkg/gitcredentials/relay.h"
#include "worktable/pkg/ssh/ssh.h"

namespace norvak::worktable::gitcredentials {
namespace {

namespace fs = std::filesystem;

// Polls up to 200 times, 10 ms apart, so a socket that never appears fails the caller after about
// two seconds.
bool waitFor(const std::string& path) {
  for (int i = 0; i < 200 && !fs::exists(path); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return fs::exists(path);
}

// The host's agent, a real one, with the test's own socket and key.
class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agentSock_ = dir_.Join("agent.sock");
    // With -D the agent stays in the foreground, so the signal and the wait in TearDown reach the
    // agent itself.
    agent_ = std::make_unique<base::Command>("ssh-agent", std::vector<std::string>{"-D", "-a", agentSock_});
    agent_->Stdout = base::Stdio::Null();
    ASSERT_FALSE(agent_->Start());
    ASSERT_TRUE(waitFor(agentSock_));
    const char* old = std::getenv("SSH_AUTH_SOCK");
    // An unset variable is kept as empty, which TearDown takes as the order to unset it again.
    oldSock_ = old ? old : "";
    ::setenv("SSH_AUTH_SOCK", agentSock_.c_str(), 1);
  }
  void TearDown() override {
    if (oldSock_.empty()) {
      ::unsetenv("SSH_AUTH_SOCK");
    } else {
      ::setenv("SSH_AUTH_SOCK", oldSock_.c_str(), 1);
    }
    if (agent_) {
      agent_->Signal(SIGTERM).IgnoreError();
      agent_->Wait().IgnoreError();
    }
  }
  void addKey() {
    // The empty passphrase lets ssh-add load the key without a prompt.
    base::Command keygen("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-C", "relay-test", "-f", dir_.Join("key")});
    ASSERT_FALSE(keygen.Run());
    base::Command add("ssh-add", {"-q", dir_.Join("key")});
    add.Stderr = base::Stdio::Null();
    ASSERT_FALSE(add.Run());
  }

  platform::testing::TempDir dir_;
  std::string agentSock_, oldSock_;
  std::unique_ptr<base::Command> agent_;
};

TEST_F(AgentTest, TheAgentIsAskedWhetherItHoldsAKey) {
  auto empty = ssh::HostAgentContainsKey(base::Context::Background());
  ASSERT_TRUE(empty.ok()) << empty.error().Message();
  EXPECT_FALSE(*empty);
  addKey();
  EXPECT_TRUE(*ssh::HostAgentContainsKey(base::Context::Background()));
  ::setenv("SSH_AUTH_SOCK", dir_.Join("none.sock").c_str(), 1);
  EXPECT_FALSE(ssh::HostAgentContainsKey(base::Context::Background()).ok());
}

// The container's side lists the host's key at its own agent socket, through the relay.
TEST_F(AgentTest, TheRelayCarriesTheHostsAgentToTheContainersSocket) {
  addKey();
  const std::string inside = dir_.Join("container-ssh.sock");
  auto relay = SSHRelay::Start(base::Context::Background(),
                               {"env", "SSH_AUTH_SOCK=" + inside, NORVAK_GITRELAY_PATH, "ssh"});
  ASSERT_TRUE(relay.ok()) << relay.error().Message();
  ASSERT_TRUE(waitFor(inside));
  base::Command list("ssh-add", {"-l"});
  // Only the relay's socket is named here, so a listed key must have come through the relay.
  list.Env = std::vector<std::string>{"SSH_AUTH_SOCK=" + inside, "PATH=/usr/bin:/bin"};
  auto [out, err] = list.Output();
  EXPECT_FALSE(err) << out;
  EXPECT_TRUE(base::Contains(out, "relay-test (ED25519)")) << out;
  relay->reset();
  // Without an agent the relay does not start at all.
  ::setenv("SSH_AUTH_SOCK", dir_.Join("none.sock").c_str(), 1);
  EXPECT_FALSE(SSHRelay::Start(base::Context::Background(), {NORVAK_GITRELAY_PATH, "ssh"}).ok());
}

}  // namespace
}  // namespace norvak::worktable::gitcredentials
