// Git asks its questions through the installation's askpass program that corehost names: each
// reaches the desktop's askpass pipe with the key, and Git receives the answers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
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

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

base::Error run(const std::string& program, const std::vector<std::string>& args, std::string* out = nullptr) {
  base::Command c(program, args);
  std::string both;
  c.Stdout = base::Stdio::Capture(&both);
  c.Stderr = base::Stdio::Capture(&both);
  base::Error err = c.Run();
  if (out) *out = both;
  if (err) return base::Error::New(program + ": " + err.Message() + ": " + both);
  return {};
}

class AskpassOverSSH : public CorehostTest {
 protected:
  // A loopback sshd serving a bare repository to a key that has a passphrase; the client has
  // never seen the server's host key.
  void sshStep(const std::string& askpass, std::vector<std::string> env) {
    const std::string d = dir_.path() + "/ssh";
    std::filesystem::create_directories(d);
    ASSERT_FALSE(run("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", d + "/host"}));
    ASSERT_FALSE(run("ssh-keygen", {"-q", "-t", "ed25519", "-N", "pass phrase", "-f", d + "/id"}));
    std::filesystem::copy_file(d + "/id.pub", d + "/authorized_keys");
    ASSERT_FALSE(run("git", {"init", "-q", "-b", "main", d + "/src"}));
    ASSERT_FALSE(run("git", {"-C", d + "/src", "-c", "user.name=a", "-c", "user.email=a@test", "commit", "-q",
                             "--allow-empty", "-m", "first"}));
    ASSERT_FALSE(run("git", {"clone", "-q", "--bare", d + "/src", d + "/repo.git"}));
    const int port = freePort();
    std::ofstream(d + "/sshd_config") << "Port " << port << "\nListenAddress 127.0.0.1\nHostKey " << d
                                      << "/host\nAuthorizedKeysFile " << d << "/authorized_keys\nPidFile " << d
                                      << "/sshd.pid\nStrictModes no\nUsePAM no\nPermitRootLogin prohibit-password\n"
                                         "PasswordAuthentication no\nKbdInteractiveAuthentication no\n";
    // sshd separates its privileges in a folder of the system's, which only its service makes.
    const bool madeRunDir = ::mkdir("/run/sshd", 0755) == 0;
    base::Command sshd("/usr/sbin/sshd", {"-D", "-e", "-f", d + "/sshd_config"});
    std::string sshdLog;
    sshd.Stderr = base::Stdio::Capture(&sshdLog);
    ASSERT_FALSE(sshd.Start());
    for (int i = 0; i < 500 && ::access((d + "/sshd.pid").c_str(), F_OK) != 0; ++i) ::usleep(10'000);

    auto socket = platform::PipeSocketPath(R"(\\.\pipe\sshAskpassTest)");
    ASSERT_TRUE(socket.ok());
    auto desktop = httpclient::httptest::Server::Start(
        [](const httpclient::httptest::RecordedRequest& req) -> httpclient::httptest::Reply {
          if (base::Contains(req.Body, "request-accept-host-key")) {
            return {.Body = R"({"type":"response-accept-host-key","accepted":true})"};
          }
          if (base::Contains(req.Body, "request-passphrase")) {
            return {.Body = R"({"type":"response-passphrase","passphrase":"pass phrase"})"};
          }
          return {.Status = 400, .Body = "{}"};
        },
        {.unix_path = *socket});
    ASSERT_TRUE(desktop.ok()) << desktop.error().Message();
    std::erase_if(env, [](const std::string& e) { return e.starts_with("NORVAK_DESKTOP_GIT_ASKPASS_PIPE="); });
    env.insert(env.end(), {"SSH_ASKPASS=" + askpass, "SSH_ASKPASS_REQUIRE=force",
                           R"(NORVAK_DESKTOP_GIT_ASKPASS_PIPE=\\.\pipe\sshAskpassTest)",
                           "GIT_SSH_COMMAND=ssh -F /dev/null -o IdentitiesOnly=yes -o BatchMode=no -i " + d +
                               "/id -o UserKnownHostsFile=" + d + "/known_hosts"});
    // In a session of its own, without a terminal, ssh can ask only through the askpass program.
    base::Command git("setsid", {"-w", "git", "ls-remote", "ssh://root@127.0.0.1:" + std::to_string(port) + d + "/repo.git"});
    git.Env = env;
    git.Stdin = base::Stdio::Null();
    std::string listed, gitLog;
    git.Stdout = base::Stdio::Capture(&listed);
    git.Stderr = base::Stdio::Capture(&gitLog);
    base::Error gitErr = git.Run();
    sshd.Signal(SIGTERM).IgnoreError();  // the server has done its part
    sshd.Wait().IgnoreError();           // stopped by the signal
    if (madeRunDir) ::rmdir("/run/sshd");
    ASSERT_FALSE(gitErr) << gitErr.Message() << "\n" << gitLog << "\n" << sshdLog;
    EXPECT_TRUE(base::Contains(listed, "\trefs/heads/main\n")) << listed;
    const auto asked = (*desktop)->Requests();
    ASSERT_EQ(asked.size(), 2u);
    // The prompt's words as the client wrote them: the host with its port, the fingerprint with
    // the sentence's closing period.
    std::string fingerprint;
    ASSERT_FALSE(run("ssh-keygen", {"-l", "-E", "sha256", "-f", d + "/host.pub"}, &fingerprint));
    fingerprint = base::Fields(fingerprint).at(1);
    EXPECT_EQ(asked[0].Body, R"({"key":"k-123","request":{"type":"request-accept-host-key","host":"[127.0.0.1]:)" +
                                 std::to_string(port) + R"(","fingerprint":")" + fingerprint + R"(."}})");
    EXPECT_EQ(asked[1].Body, R"({"key":"k-123","request":{"type":"request-passphrase","file":")" + d + R"(/id"}})");
    std::ifstream known(d + "/known_hosts");
    EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(known), {}).find("ssh-ed25519") != std::string::npos)
        << "the accepted key is remembered";
  }
};

TEST_F(AskpassOverSSH, GitGetsItsCredentialsThroughTheInstallationsAskpassProgram) {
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

  // Over SSH, with the same program as SSH's askpass: trust in the server's unknown host key,
  // then the passphrase of the user's key, each asked of the desktop, and Git lists the refs.
  if (::access("/usr/sbin/sshd", X_OK) == 0) {
    sshStep(askpass, env);
    if (HasFatalFailure()) return;
  }

  // Without the key in its environment it asks nothing, and Git gets no answer.
  base::Command bare(askpass, {"Username for 'https://git.test': "});
  auto [answer, bareErr] = bare.Output();
  EXPECT_TRUE(bareErr);
  EXPECT_EQ(bare.ExitCode(), 1);
  EXPECT_EQ(answer, "");
  EXPECT_EQ((*server)->Requests().size(), 2u);

  ::kill(corehost.Pid(), SIGTERM);
  corehost.Wait().IgnoreError();
  EXPECT_EQ(corehost.ExitCode(), 0) << out;
}

}  // namespace
}  // namespace norvak
