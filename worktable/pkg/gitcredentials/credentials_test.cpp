#include "worktable/pkg/gitcredentials/credentials.h"
#include "worktable/pkg/gitcredentials/relay.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/strings.h"
#include "base/task.h"
#include "platform/env_testing.h"

namespace norvak::worktable::gitcredentials {
namespace {

TEST(CheckRequestTest, OnlyTheThreeOperationsPassAndOnlyForTheCloneHost) {
  struct {
    request r;
    bool ok;
  } cases[] = {
      {{"fill", "protocol=https\nhost=git.example:8443\n"}, true},
      {{"approve", "protocol=https\nhost=GIT.example:8443\nusername=a\npassword=b\n"}, true},
      {{"reject", "url=https://git.example:8443/o/r\n"}, true},
      {{"fill", "protocol=https\r\nhost=git.example:8443\r\n"}, true},
      // Another host, a second host line, a url naming another host, no host at all.
      {{"fill", "protocol=https\nhost=other.example\n"}, false},
      {{"fill", "host=git.example:8443\nhost=other.example\n"}, false},
      {{"fill", "host=git.example:8443\nurl=https://other.example/x\n"}, false},
      {{"fill", "protocol=https\n"}, false},
      {{"fill", "host=git.example\n"}, false},
      // Operations the container has no business asking for.
      {{"store", "host=git.example:8443\n"}, false},
      {{"erase", "host=git.example:8443\n"}, false},
      {{"--help", "host=git.example:8443\n"}, false},
      {{"", ""}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(!CheckRequest(c.r, "git.example:8443"), c.ok) << c.r.Command << " " << c.r.Text;
  }
  EXPECT_TRUE(CheckRequest({"fill", "host=git.example\n"}, ""));
}

TEST(CheckRequestTest, TheCloneHostComesFromAnHTTPAddressOnly) {
  EXPECT_EQ(CredentialHost(urlparser::ParseURL("https://Git.Example:8443/o/r", "s")), "git.example:8443");
  EXPECT_EQ(CredentialHost(urlparser::ParseURL("https://user@git.example/o/r", "s")), "git.example");
  EXPECT_EQ(CredentialHost(urlparser::ParseURL("git@git.example:o/r", "s")), "");
  EXPECT_EQ(ParseRequest(R"({"Command":"fill","Text":"host=a\n"})").Text, "host=a\n");
  EXPECT_EQ(ParseRequest("not json").Command, "");
}

// The host's Git with the "store" helper under a home folder of the test's own.
class HostGitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* home = std::getenv("HOME");
    oldHome_ = home ? home : "";
    ::setenv("HOME", home_.path().c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    std::ofstream(home_.Join(".gitconfig")) << "[credential]\n\thelper = store\n";
    std::ofstream(home_.Join(".git-credentials")) << "https://alice:s3cret@git.example:8443\n";
  }
  void TearDown() override { ::setenv("HOME", oldHome_.c_str(), 1); }

  platform::testing::TempDir home_;
  std::string oldHome_;
};

TEST_F(HostGitTest, AQuestionIsAnsweredFromTheHostsStoreThroughTheRelayPipes) {
  int toHost[2], toContainer[2];
  ASSERT_EQ(::pipe2(toHost, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(toContainer, O_CLOEXEC), 0);
  base::PipeFile hostReads(toHost[0]), containerWrites(toHost[1]);
  base::PipeFile containerReads(toContainer[0]), hostWrites(toContainer[1]);
  bool ready = false;
  base::Task relay("relay", [&] {
    ServeRequests(base::Context::Background(), hostReads, hostWrites, "git.example:8443", HostGitAnswer(),
                  [&] { ready = true; });
  });
  ASSERT_FALSE(containerWrites.Write("ready\n"));
  // A fill for the clone host, one for another host, an erase, and a line that is no JSON.
  ASSERT_FALSE(containerWrites.Write(R"({"Command":"fill","Text":"protocol=https\nhost=git.example:8443\n"})"
                                     "\n"
                                     R"({"Command":"fill","Text":"protocol=https\nhost=other.example\n"})"
                                     "\n"
                                     R"({"Command":"erase","Text":"protocol=https\nhost=git.example:8443\n"})"
                                     "\n"
                                     "garbage\n"));
  ASSERT_FALSE(containerWrites.Close());
  relay.Join();
  ASSERT_FALSE(hostWrites.Close());
  auto answers = containerReads.ReadAll();
  ASSERT_TRUE(answers);
  EXPECT_TRUE(ready);
  EXPECT_EQ(*answers,
            "protocol=https\nhost=git.example:8443\nusername=alice\npassword=s3cret\n\r\n"
            "\r\n\r\n\r\n");
  // Nothing was erased from the store.
  std::ifstream store(home_.Join(".git-credentials"));
  std::string kept((std::istreambuf_iterator<char>(store)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(base::Contains(kept, "alice:s3cret")) << kept;
}

TEST_F(HostGitTest, AFailingGitAnswersWithItsErrorOutput) {
  auto answer = HostGitAnswer()(base::Context::Background(), {"fill", "protocol=https\nhost=\n"});
  EXPECT_FALSE(answer.empty());
  EXPECT_TRUE(base::Contains(answer, "fatal")) << answer;
}

// Git on the container's side asks through the relay program, whose questions the host's Git
// answers from the host's store: the container's home holds no credential.
TEST_F(HostGitTest, TheContainersGitGetsTheHostsCredentialsThroughTheRelayProgram) {
  platform::testing::TempDir container;
  const std::string socket = container.Join("credential.sock");
  ::setenv("NORVAK_CREDENTIAL_SOCK", socket.c_str(), 1);
  auto relay = CredentialRelay::Start(base::Context::Background(), {NORVAK_GITRELAY_PATH, "credential"},
                                      "git.example:8443", HostGitAnswer());
  ::unsetenv("NORVAK_CREDENTIAL_SOCK");
  ASSERT_TRUE(relay.ok()) << relay.error().Message();
  ::mkdir(container.Join("bin").c_str(), 0755);
  ASSERT_EQ(::symlink(NORVAK_GITRELAY_PATH, container.Join("bin/git-credential-norvak").c_str()), 0);
  std::ofstream(container.Join(".gitconfig")) << "[credential]\n\thelper = norvak\n";
  auto containerGit = [&](const std::string& op, const std::string& input) {
    base::Command git("git", {"credential", op});
    git.Env = std::vector<std::string>{"HOME=" + container.path(), "PATH=" + container.Join("bin") + ":/usr/bin:/bin",
                                       "NORVAK_CREDENTIAL_SOCK=" + socket, "GIT_TERMINAL_PROMPT=0"};
    auto in = git.StdinPipe();
    std::string out;
    git.Stdout = base::Stdio::Capture(&out);
    EXPECT_FALSE(git.Start());
    (*in)->Write(input).IgnoreError();
    (*in)->Close().IgnoreError();
    base::Error err = git.Wait();
    return err ? "failed: " + err.Message() : out;
  };
  EXPECT_EQ(containerGit("fill", "protocol=https\nhost=git.example:8443\n\n"),
            "protocol=https\nhost=git.example:8443\nusername=alice\npassword=s3cret\n");
  // Credentials of another host are neither given nor stored on the host.
  EXPECT_TRUE(base::HasPrefix(containerGit("fill", "protocol=https\nhost=other.example\n\n"), "failed"));
  containerGit("approve", "protocol=https\nhost=other.example\nusername=eve\npassword=planted\n\n");
  relay->reset();
  std::ifstream store(home_.Join(".git-credentials"));
  std::string kept((std::istreambuf_iterator<char>(store)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, "https://alice:s3cret@git.example:8443\n");
  // The container's side kept nothing on its disk.
  EXPECT_FALSE(std::filesystem::exists(container.Join(".git-credentials")));
}

}  // namespace
}  // namespace norvak::worktable::gitcredentials
