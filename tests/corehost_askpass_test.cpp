// Git asks its questions through the installation's askpass program that corehost names: each
// reaches the desktop's askpass pipe with the key, and Git receives the answers.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/json_any.h"
#include "base/process.h"
#include "base/strings.h"
#include "common/pkg/httpclient/httptest/server.h"
#include "platform/pipe.h"
#include "tests/corehost_test.h"

namespace norvak {
namespace {

TEST_F(CorehostTest, GitGetsItsCredentialsThroughTheInstallationsAskpassProgram) {
  std::string out;
  base::Command& corehost = start({"run", "-unattended"}, &out);
  ping();
  auto [constants, err] = curl(kBackendPipe, "/constants");
  ASSERT_FALSE(err) << err.Message() << "\n" << out;
  const std::string askpass = dir_.path() + "/app/resources/credbeacon.exe";
  EXPECT_TRUE(base::Contains(constants, R"("askpassBinary":")" + askpass + R"(")")) << constants;

  // The desktop's side of the pipe, which checks the key and answers for the user.
  auto socket = platform::PipeSocketPath(R"(\\.\pipe\gitAskpassTest)");
  ASSERT_TRUE(socket.ok());
  auto server = httpclient::httptest::Server::Start(
      [](const httpclient::httptest::RecordedRequest& req) -> httpclient::httptest::Reply {
        if (!base::Contains(req.Body, R"("key":"k-123")")) return {.Status = 403, .Body = "{}"};
        if (base::Contains(req.Body, "request-username")) return {.Body = R"({"type":"response-username","username":"ann"})"};
        return {.Body = R"({"type":"response-password","password":"s3cret pass"})"};
      },
      {.unix_path = *socket});
  ASSERT_TRUE(server.ok()) << server.error().Message();

  const std::string home = dir_.path() + "/githome";
  std::filesystem::create_directories(home);
  std::ofstream(dir_.path() + "/fill.txt") << "protocol=https\nhost=git.test\npath=team/repo.git\n\n";
  int in = ::open((dir_.path() + "/fill.txt").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(in, 0);
  base::Command git("git", {"-c", "credential.helper=", "-c", "credential.useHttpPath=true", "credential", "fill"});
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.insert(env.end(), {"HOME=" + home, "GIT_CONFIG_NOSYSTEM=1", "GIT_ASKPASS=" + askpass,
                         R"(NORVAK_DESKTOP_GIT_ASKPASS_PIPE=\\.\pipe\gitAskpassTest)",
                         "NORVAK_DESKTOP_GIT_ASKPASS_KEY=k-123"});
  git.Env = env;
  git.Stdin = base::Stdio::Fd(in);
  auto [filled, gitErr] = git.Output();
  ::close(in);
  ASSERT_FALSE(gitErr) << gitErr.Message();
  EXPECT_EQ(filled, "protocol=https\nhost=git.test\npath=team/repo.git\nusername=ann\npassword=s3cret pass\n");
  const auto asked = (*server)->Requests();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].Body,
            R"({"key":"k-123","request":{"type":"request-username","host":"https://git.test/team/repo.git"}})");
  EXPECT_EQ(asked[1].Body,
            R"({"key":"k-123","request":{"type":"request-password","host":"https://ann@git.test/team/repo.git"}})");

  // Without the key in its environment it asks nothing, and Git gets no answer.
  base::Command bare(askpass, {"Username for 'https://git.test': "});
  auto [answer, bareErr] = bare.Output();
  EXPECT_TRUE(bareErr);
  EXPECT_EQ(bare.ExitCode(), 1);
  EXPECT_EQ(answer, "");
  EXPECT_EQ((*server)->Requests().size(), 2u);

  ::kill(corehost.Pid(), SIGTERM);
  (void)corehost.Wait();
  EXPECT_EQ(corehost.ExitCode(), 0) << out;
}

}  // namespace
}  // namespace norvak
