#include "common/pkg/socket/socket.h"

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "platform/pipe.h"

namespace norvak::socket {
namespace {

TEST(DialUnixContext, UnixSocketsAndPipes) {
  char tmpl[] = "/tmp/norvak-socket-test-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string root = tmpl;
  setenv("NORVAK_PIPE_DIR", (root + "/pipes").c_str(), 1);

  auto unix_ln = platform::ListenUnix(root + "/plain.sock", 0600, nullptr);
  ASSERT_TRUE(unix_ln.ok());
  auto pipe_ln = platform::ListenPipe("//./pipe/dialled");
  ASSERT_TRUE(pipe_ln.ok());

  EXPECT_TRUE(DialUnixContext(base::Context::Background(), "unix://" + root + "/plain.sock").ok());
  EXPECT_TRUE(DialUnixContext(base::Context::Background(), R"(\\.\pipe\dialled)").ok());
  // "unix://" alone is no socket address: it is taken as a pipe path, which it is not.
  EXPECT_FALSE(DialUnixContext(base::Context::Background(), "unix://").ok());

  auto missing = DialUnixContext(base::Context::Background(), "unix://" + root + "/none.sock");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "dial unix " + root + "/none.sock: connect: no such file or directory");

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto cancelled = DialUnixContext(ctx, "unix://" + root + "/plain.sock");
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(base::Is(cancelled.error(), base::ErrCanceled));
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace norvak::socket
