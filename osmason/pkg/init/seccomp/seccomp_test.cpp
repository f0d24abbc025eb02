// The block list in force: in a child process of its own (the filter cannot be undone),
// AF_VSOCK sockets fail with ENOSYS, in every thread and in a child started afterwards;
// other families are untouched.
#include "osmason/pkg/init/seccomp/seccomp.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace norvak::osmason::init::seccomp {
namespace {

// 0: ENOSYS for vsock and a working Unix socket; else the failing step.
int Probe() {
  errno = 0;
  int v = ::socket(AF_VSOCK, SOCK_STREAM, 0);
  if (v >= 0 || errno != ENOSYS) return 1;
  int u = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (u < 0) return 2;
  ::close(u);
  return 0;
}

TEST(Seccomp, VsockSocketsFailEverywhereAfterwards) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::thread before([] {});  // a thread that exists when the filter is loaded
    if (ApplyBlocklist()) ::_exit(10);
    int in_thread = 0;
    std::thread t([&] { in_thread = Probe(); });
    t.join();
    before.join();
    if (int r = Probe()) ::_exit(20 + r);
    if (in_thread) ::_exit(30 + in_thread);
    pid_t grandchild = ::fork();
    if (grandchild == 0) ::_exit(Probe());
    int st = 0;
    ::waitpid(grandchild, &st, 0);
    ::_exit(WEXITSTATUS(st) ? 40 + WEXITSTATUS(st) : 0);
  }
  int status = 0;
  ASSERT_EQ(child, ::waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status)) << "10 apply, 2x this thread, 3x another thread, 4x a child";
}

TEST(Seccomp, DefaultBlocklistIsVsockSockets) {
  auto l = DefaultBlocklist();
  ASSERT_EQ(1u, l.size());
  ASSERT_EQ(1u, l["socket"].size());
  EXPECT_EQ(0u, l["socket"][0].arg);
  EXPECT_EQ(40u, l["socket"][0].value);
}

}  // namespace
}  // namespace norvak::osmason::init::seccomp
