/*
 * Tests the askpass client from prompt to answer. Classification is checked on word lists alone;
 * the request functions run against an HTTP server listening on a Unix socket in a temporary
 * directory, which the fixture sets up and each test gives its own handler. The last test forks a
 * child under another user ID to serve that socket and learns through an ordinary pipe whether any
 * request bytes reached it.
 */
#include "common/cmd/credbeacon/askpass/askpass.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "common/pkg/httpclient/httptest/server.h"
#include "platform/env_testing.h"
#include "platform/pipe.h"

namespace norvak::credbeacon::askpass {
namespace {

namespace httptest = httpclient::httptest;

TEST(Askpass, PromptsOfGitAndSSHAreClassified) {
  struct Case {
    std::vector<std::string> args;
    Prompt want;
  };
  // The cases cover a prompt as one argument and as several, upper and lower case, line breaks
  // within a prompt, and prompts too short to classify. An empty Prompt is the expected result for
  // what is not recognised.
  const std::vector<Case> cases = {
      {{"credbeacon", "Username for 'https://git.test': "}, {Question::Username, "https://git.test", ""}},
      {{"credbeacon", "Password", "for", "'https://u@git.test':"}, {Question::Password, "https://u@git.test", ""}},
      {{"credbeacon", "PASSWORD for 'https://git.test':"}, {Question::Password, "https://git.test", ""}},
      {{"credbeacon", "Enter passphrase for key '/home/u/.ssh/id_ed25519':"},
       {Question::Passphrase, "/home/u/.ssh/id_ed25519", ""}},
      {{"credbeacon", "Enter Passphrase for key '/k':"}, {}},
      {{"credbeacon", "The authenticity of host 'git.test (127.0.0.1)' can't be established.\nED25519 key "
                      "fingerprint is SHA256:abc.\nThis key is not known by any other names.\nAre you sure you "
                      "want to continue connecting (yes/no/[fingerprint])?"},
       {Question::AcceptHostKey, "git.test", "SHA256:abc."}},
      // Without the address the words shift: word 14 is whatever stands there.
      {{"credbeacon", "The authenticity of host 'git.test' can't be established.\nED25519 key fingerprint is "
                      "SHA256:abc.\nThis key is not known"},
       {Question::AcceptHostKey, "git.test", "This"}},
      {{"credbeacon", "Username"}, {}},
      {{"credbeacon"}, {}},
  };
  for (const auto& c : cases) {
    // Adds the arguments to a failure's output, as the expectations below are the same lines for
    // every case.
    SCOPED_TRACE(base::Join(c.args, "|"));
    const auto got = Classify(parseArgs(c.args));
    EXPECT_EQ(got.question, c.want.question);
    EXPECT_EQ(got.subject, c.want.subject);
    EXPECT_EQ(got.fingerprint, c.want.fingerprint);
  }
}

// Gives each test a socket path of its own and a server that lives as long as the test. SetUp only
// prepares the path; a test has to call serve, or listen there itself, before it sends a request.
class AskpassPipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The variable is set before the path is asked for, so that the socket falls inside the
    // directory created below.
    env_.Set("NORVAK_PIPE_DIR", dir_.path() + "/pipes");
    auto socket = platform::PipeSocketPath(kPipe);
    ASSERT_TRUE(socket.ok());
    std::filesystem::create_directories(dir_.path() + "/pipes");
    socket_ = *socket;
  }
  // A failed ASSERT leaves only this helper, not the test that called it, so callers check
  // HasFatalFailure before they go on.
  void serve(httptest::Handler handler) {
    auto s = httptest::Server::Start(std::move(handler), {.unix_path = socket_});
    ASSERT_TRUE(s.ok()) << s.error().Message();
    server_ = std::move(*s);
  }
  static constexpr const char* kPipe = R"(\\.\pipe\askpass-test)";
  platform::testing::TempDir dir_;
  platform::testing::ScopedEnv env_;
  std::string socket_;
  // Declared last and so destroyed first: the server stops before the environment is restored and
  // the directory goes.
  std::unique_ptr<httptest::Server> server_;
};

TEST_F(AskpassPipeTest, EachQuestionIsOneRequestWithTheKey) {
  serve([](const httptest::RecordedRequest& req) -> httptest::Reply {
    if (base::Contains(req.Body, "request-username")) return {.Body = R"({"type":"response-username","username":"u1"})"};
    // An error status with a well-typed body and no password field, to show that neither makes the
    // request fail.
    if (base::Contains(req.Body, "request-password")) return {.Status = 500, .Body = R"({"type":"response-password"})"};
    if (base::Contains(req.Body, "request-passphrase")) {
      // The escaped quotation mark has to come back decoded, and the unknown field extra has to be
      // ignored.
      return {.Body = R"({"type":"response-passphrase","passphrase":"p\"3","extra":1})"};
    }
    return {.Body = R"({"type":"response-accept-host-key","accepted":true})"};
  });
  if (HasFatalFailure()) return;
  const auto ctx = base::Context::Background();
  // The key holds a quotation mark, so the recorded body shows whether it was escaped.
  auto user = RequestUsername(ctx, "https://git.test", kPipe, "k\"ey");
  ASSERT_TRUE(user.ok()) << user.error().Message();
  EXPECT_EQ(*user, "u1");
  // Any status with an answer of the right type counts; a missing field is empty.
  auto password = RequestPassword(ctx, "https://git.test", kPipe, "k");
  ASSERT_TRUE(password.ok()) << password.error().Message();
  EXPECT_EQ(*password, "");
  auto phrase = RequestPassphrase(ctx, "/k", kPipe, "k");
  ASSERT_TRUE(phrase.ok()) << phrase.error().Message();
  EXPECT_EQ(*phrase, "p\"3");
  auto accepted = RequestAcceptHostKey(ctx, "git.test", "SHA256:abc.", kPipe, "k");
  ASSERT_TRUE(accepted.ok()) << accepted.error().Message();
  EXPECT_TRUE(*accepted);

  const auto reqs = server_->Requests();
  // Four calls must leave exactly four recorded requests, in call order, which the indexes below
  // rely on.
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].Method, "POST");
  EXPECT_EQ(reqs[0].Header.Get("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].Body, R"({"key":"k\"ey","request":{"type":"request-username","host":"https://git.test"}})");
  EXPECT_EQ(reqs[1].Body, R"({"key":"k","request":{"type":"request-password","host":"https://git.test"}})");
  EXPECT_EQ(reqs[2].Body, R"({"key":"k","request":{"type":"request-passphrase","file":"/k"}})");
  EXPECT_EQ(reqs[3].Body,
            R"({"key":"k","request":{"type":"request-accept-host-key","host":"git.test","fingerprint":"SHA256:abc."}})");
}

// Covers three bad bodies: a valid answer to another question, text that is not JSON, and an
// object without a type.
TEST_F(AskpassPipeTest, AnswersOfAnotherKindOrShapeFail) {
  serve([](const httptest::RecordedRequest& req) -> httptest::Reply {
    if (base::Contains(req.Body, "request-username")) return {.Body = R"({"type":"response-password","password":"x"})"};
    if (base::Contains(req.Body, "request-password")) return {.Body = "not json"};
    return {.Body = "{}"};
  });
  if (HasFatalFailure()) return;
  const auto ctx = base::Context::Background();
  auto user = RequestUsername(ctx, "h", kPipe, "k");
  ASSERT_FALSE(user.ok());
  EXPECT_EQ(user.error().Message(), "unexpected git response: response-password");
  // The sentinel must still be found although the message has the received type added.
  EXPECT_TRUE(base::Is(user.error(), ErrUnexpectedResponse));
  EXPECT_FALSE(RequestPassword(ctx, "h", kPipe, "k").ok());
  auto accepted = RequestAcceptHostKey(ctx, "h", "f", kPipe, "k");
  ASSERT_FALSE(accepted.ok());
  // The message ends after the colon because {} leaves the type empty.
  EXPECT_EQ(accepted.error().Message(), "unexpected git response: ");
  // Nobody serves the pipe.
  server_.reset();
  EXPECT_FALSE(RequestPassphrase(ctx, "/k", kPipe, "k").ok());
}

// The key goes to the user's own desktop only: a server of another user on the pipe's name is
// refused before a byte is sent.
TEST_F(AskpassPipeTest, AServerOfAnotherUserGetsNothing) {
  // Only root can switch the child to another user ID, so the test is skipped for anyone else.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to serve the pipe as another user";
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    // The child binds while still root, then gives up its group before its user, since without
    // root it could no longer change the group. A failed step exits with 2 before anything is
    // reported.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address was zeroed and the copy stops one byte short, so the path stays null-terminated.
    std::strncpy(addr.sun_path, socket_.c_str(), sizeof(addr.sun_path) - 1);
    // The server's credentials are those it listens with.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0 || ::listen(fd, 4) != 0) {
      ::_exit(2);
    }
    (void)::write(report[1], "L", 1);
    char got = '0';
    pollfd p{fd, POLLIN, 0};
    // Both polls have time limits, so the child ends even if nobody connects or nothing is sent.
    if (::poll(&p, 1, 10000) == 1) {
      int conn = ::accept(fd, nullptr, nullptr);
      char buf[64];
      pollfd c{conn, POLLIN, 0};
      // A connection closed without data also wakes poll, but read then returns 0 and the verdict
      // stays '0'.
      if (::poll(&c, 1, 3000) == 1 && ::read(conn, buf, sizeof(buf)) > 0) got = '1';
    }
    (void)::write(report[1], &got, 1);
    ::_exit(0);
  }
  ::close(report[1]);
  char listening = 0;
  // Waits for the child's "L", so the request cannot come before the socket listens. The parent
  // has closed its own write end, so if the child exits early this read returns 0 instead of
  // blocking.
  ASSERT_EQ(::read(report[0], &listening, 1), 1);
  auto password = RequestPassword(base::Context::Background(), "h", kPipe, "secret-key");
  ASSERT_FALSE(password.ok());
  // The error may end up in a log or on a console, so it must not quote the key.
  EXPECT_FALSE(base::Contains(password.error().Message(), "secret-key")) << password.error().Message();
  char got = 0;
  // The verdict must arrive as well as be '0'; a child that died without reporting fails here.
  EXPECT_EQ(::read(report[0], &got, 1), 1);
  EXPECT_EQ(got, '0') << "the server of another user read the request";
  ::close(report[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Collects the child and requires a normal exit with 0, so a crash in it fails the test.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace norvak::credbeacon::askpass
