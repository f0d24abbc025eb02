/*
 * Tests that NewLogger connects a program's output to the log ring. One test asks for a logger
 * where no socket exists and expects the fixed error. The other binds a datagram socket and a
 * query listener, runs a Memlogd over both in a task, writes a line through NewLogger and reads
 * the records back as a query client. Both sockets are bound before NewLogger and the client use
 * their paths.
 */
#include "osmason/pkg/common/logging/logging.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>

#include "base/task.h"
#include "osmason/pkg/init/memlogd/memlogd.h"
#include "platform/conn.h"

namespace norvak::osmason::common::logging {
namespace {

TEST(NewLogger, WithoutARingTheLoggingSystemIsNotEnabled) {
  auto fd = NewLogger("x", "/nonexistent/logging.sock");
  ASSERT_FALSE(fd.ok());
  EXPECT_EQ("logging system not enabled", fd.error().Message());
}

// A daemon's stream reaches the ring under its name, and ends there with "EOF".
TEST(NewLogger, DaemonOutputReachesTheRing) {
  auto dir = std::filesystem::temp_directory_path() / ("logging-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string log_path = (dir / "l.sock").string(), q_path = (dir / "q.sock").string();
  // The test binds the log socket itself and hands the descriptor to the ring, so the path exists
  // before NewLogger looks for it.
  int d = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, log_path.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(0, ::bind(d, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
  auto l = platform::ListenUnix(q_path, 0600, nullptr);
  ASSERT_TRUE(l.ok());
  init::memlogd::Memlogd ring(d, std::move(*l));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The task holds ring by reference and ctx by copy, so it must be joined before ring goes out of
  // scope.
  base::Task run("ring", [&ring, ctx = ctx] { ring.Run(ctx).IgnoreError(); });

  auto w = NewLogger("containerd", log_path);
  ASSERT_TRUE(w.ok()) << w.error().Message();
  ASSERT_EQ(6, ::write(*w, "hello\n", 6));
  ::close(*w);

  int q = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // addr is reused; strncpy pads with zeros, so nothing of the log path is left behind.
  std::strncpy(addr.sun_path, q_path.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(0, ::connect(q, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
  std::string all;
  std::string req = R"({"command":"dump-and-follow"})";
  ASSERT_EQ(static_cast<ssize_t>(req.size()), ::write(q, req.data(), req.size()));
  // The query goes on following, so the loop ends at the record for the closed stream. Searching
  // all the text so far finds a record split between two reads.
  while (all.find(R"("msg":"EOF","closed":true)") == std::string::npos) {
    pollfd p{q, POLLIN, 0};
    ASSERT_EQ(1, ::poll(&p, 1, 20000)) << all;
    char buf[4096];
    ssize_t n = ::read(q, buf, sizeof(buf));
    ASSERT_GT(n, 0);
    all.append(buf, n);
  }
  EXPECT_NE(std::string::npos, all.find(R"("source":"containerd","msg":"hello")")) << all;
  ::close(q);
  // Cancelled before the join, because the task runs under ctx.
  cancel();
  run.Join();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace norvak::osmason::common::logging
