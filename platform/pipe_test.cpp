/*
 * Runs pipe listeners and dialers against real Unix sockets in a temporary folder that the fixture
 * names through NORVAK_PIPE_DIR, a variable read at each call. Where one thread plays both sides
 * it dials before it accepts, since the kernel's backlog completes a connect by itself. The tests
 * of foreign users fork a child with another effective uid, synchronised over two pipes, and skip
 * themselves without root.
 */
#include "platform/pipe.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace norvak::platform {
namespace {

// The expected messages below spell this uid out as 65534, so both must change together.
constexpr uid_t kNobody = 65534;

class PipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/norvak-pipe-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    dir_ = root_ + "/pipes";
    setenv("NORVAK_PIPE_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("NORVAK_PIPE_DIR");
    std::filesystem::remove_all(root_);
  }

  // Runs `body` in a child whose effective uid is nobody while file access stays root's, so
  // that it reaches the 0700 pipe folder but shows up as another user in SO_PEERCRED.
  // The child gets the write end of a pipe to signal readiness and waits until the
  // parent closes its end of a second pipe.
  pid_t ForkAsNobody(const std::function<void()>& body, int* ready_fd, int* release_fd) {
    int ready[2], release[2];
    if (pipe(ready) != 0 || pipe(release) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
      close(ready[0]);
      // A write end left open in the child itself would keep its read of release from ending when
      // the parent closes its own.
      close(release[1]);
      // Changes the effective uid alone, as -1 leaves the real and saved ones. The file-system uid
      // follows the effective one, so it is put back to 0 afterwards, not before; root's remaining
      // real or saved uid permits that.
      if (syscall(SYS_setresuid, -1, kNobody, -1) != 0) _exit(2);
      syscall(SYS_setfsuid, 0);
      body();
      char c = 'x';
      (void)!write(ready[1], &c, 1);
      (void)!read(release[0], &c, 1);
      _exit(0);
    }
    // Without this close, a child that exits early would leave the parent's read of the ready byte
    // waiting forever; now it gets 0 bytes and the caller's assertion fails.
    close(ready[1]);
    close(release[0]);
    *ready_fd = ready[0];
    *release_fd = release[1];
    return pid;
  }

  std::string root_;
  std::string dir_;
};

TEST_F(PipeTest, SocketPathForms) {
  struct Case {
    std::string in;
    std::string want_name;  // empty: an error
  };
  std::vector<Case> cases = {
      {R"(\\.\pipe\norvakBackendApiServer)", "norvakBackendApiServer"},
      {"//./pipe/norvak_engine", "norvak_engine"},
      {R"(\\.\PIPE\mixed)", "mixed"},
      {"npipe:////./pipe/norvakDesktopLinuxEngine", "norvakDesktopLinuxEngine"},
      {R"(npipe://\\.\pipe\norvak_cli)", "norvak_cli"},
      {"norvak_cli", ""},
      {R"(\\.\pipe\)", ""},
      {R"(\\.\pipe\a\b)", ""},
      {"//./pipe/../escape", ""},
      {"//./pipe/..", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto path = PipeSocketPath(c.in);
    if (c.want_name.empty()) {
      EXPECT_FALSE(path.ok());
      continue;
    }
    ASSERT_TRUE(path.ok()) << path.error().Message();
    EXPECT_EQ(*path, dir_ + "/" + c.want_name);
  }
  struct stat st {};
  ASSERT_EQ(stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(PipeTest, FolderOpenToOthersIsRefused) {
  ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
  // mkdir's mode is subject to the umask, chmod's is not, so the bits are exact: 0755 & 077 is
  // 055, not zero, and the folder is refused.
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  auto path = PipeSocketPath("//./pipe/x");
  ASSERT_FALSE(path.ok());
  EXPECT_NE(path.error().Message().find("open to other users"), std::string::npos) << path.error().Message();

  if (geteuid() != 0) GTEST_SKIP() << "changing the owner needs root";
  ASSERT_EQ(chmod(dir_.c_str(), 0700), 0);
  ASSERT_EQ(chown(dir_.c_str(), kNobody, kNobody), 0);
  path = PipeSocketPath("//./pipe/x");
  ASSERT_FALSE(path.ok());
  EXPECT_NE(path.error().Message().find("owned by uid 65534"), std::string::npos) << path.error().Message();
}

// A dial that trusts its server only by the folder (no credential check) looks at the folder
// every time, also after other dials of this process found it private.
TEST_F(PipeTest, ADialWithoutTheServerCheckAlwaysChecksTheFolder) {
  auto ln = ListenPipe("//./pipe/folder");
  ASSERT_TRUE(ln.ok()) << ln.error().Message();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Enters the folder in the process-wide set of checked folders, so a later dial with the server
  // check would no longer look at its mode.
  auto first = DialPipe(ctx, "//./pipe/folder");
  ASSERT_TRUE(first.ok()) << first.error().Message();
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  auto unchecked = DialPipe(ctx, "//./pipe/folder", {.skip_server_check = true});
  ASSERT_FALSE(unchecked.ok());
  EXPECT_NE(unchecked.error().Message().find("open to other users"), std::string::npos)
      << unchecked.error().Message();
  ASSERT_EQ(chmod(dir_.c_str(), 0700), 0);
  cancel();
}

TEST_F(PipeTest, ListenDialAndModes) {
  auto ln = ListenPipe("//./pipe/echo");
  ASSERT_TRUE(ln.ok()) << ln.error().Message();
  struct stat st {};
  ASSERT_EQ(stat((dir_ + "/echo").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The connect finishes in the listener's backlog, so no second thread has to be accepting.
  auto conn = DialPipe(base::Context::Background(), R"(\\.\pipe\echo)");
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  auto server_side = (*ln)->Accept(base::Context::Background());
  ASSERT_TRUE(server_side.ok()) << server_side.error().Message();
  ASSERT_TRUE((*conn)->Write("hi", 2).ok());
  char buf[4] = {};
  auto n = (*server_side)->Read(buf, sizeof(buf));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "hi");
  // A pipe client has no name of its own.
  EXPECT_EQ((*server_side)->RemoteAddr().String(), "@");

  // A client bound to a path (a relay speaking for someone else) is known by it.
  int relay = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string from = dir_ + "/relay.sock";
  std::strncpy(addr.sun_path, from.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(relay, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string to = dir_ + "/echo";
  std::strncpy(addr.sun_path, to.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::connect(relay, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  auto relayed = (*ln)->Accept(base::Context::Background());
  ASSERT_TRUE(relayed.ok());
  EXPECT_EQ((*relayed)->RemoteAddr().String(), from);
  ::close(relay);

  // A second server on a live pipe is refused; its socket stays.
  auto second = ListenPipe("//./pipe/echo");
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error().Message().find("address already in use"), std::string::npos) << second.error().Message();

  auto wide = ListenPipe("//./pipe/group", PipeSecurity{0660, {}});
  ASSERT_TRUE(wide.ok());
  ASSERT_EQ(stat((dir_ + "/group").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
}

// Other threads go on creating files while a pipe is bound: none of them may get the
// no-access mode that keeps connects out until the socket's own chmod.
TEST_F(PipeTest, ListeningLeavesTheModesOfOtherFilesAlone) {
  ASSERT_TRUE(PipeDir().ok());
  // The umask belongs to the whole process. At 022 a file asked for as 0644 gets exactly 0644, so
  // a listener that tightened the umask around its bind would show up as a file with fewer bits.
  const mode_t mask = umask(022);
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::thread creator([&] {
    const std::string file = root_ + "/file";
    while (!done) {
      // The mode applies only when open creates the file, which is why each round unlinks it
      // again.
      int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      struct stat st {};
      if (fd >= 0 && fstat(fd, &st) == 0 && (st.st_mode & 0777) != 0644) ++wrong;
      if (fd >= 0) ::close(fd);
      ::unlink(file.c_str());
    }
  });
  for (int i = 0; i < 500; ++i) {
    auto ln = ListenPipe("//./pipe/busy");
    ASSERT_TRUE(ln.ok()) << ln.error().Message();
    (*ln)->Close().IgnoreError();
  }
  done = true;
  // Joined before the old umask returns, or the thread's last files would be judged under another
  // mask: 077 would turn 0644 into 0600.
  creator.join();
  umask(mask);
  EXPECT_EQ(wrong, 0);
}

TEST_F(PipeTest, StaleSocketIsReplacedAndCloseRemovesIt) {
  ASSERT_TRUE(PipeDir().ok());
  // A socket file nobody listens on, as a crashed server leaves it.
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::string path = dir_ + "/stale";
  std::strcpy(sa.sun_path, path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  close(fd);

  auto ln = ListenPipe("//./pipe/stale");
  ASSERT_TRUE(ln.ok()) << ln.error().Message();
  EXPECT_TRUE(DialPipe(base::Context::Background(), "//./pipe/stale").ok());
  (*ln)->Close().IgnoreError();
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(PipeTest, DialErrorsAndContext) {
  auto missing = DialPipe(base::Context::Background(), "//./pipe/missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "dial unix " + dir_ + "/missing: connect: no such file or directory");

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  // The socket is missing here too, so the cancelled context has to win over the connect's own
  // error.
  auto cancelled = DialPipe(ctx, "//./pipe/missing");
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(base::Is(cancelled.error(), base::ErrCanceled));
}

TEST_F(PipeTest, AcceptEndsOnCloseAndOnContext) {
  auto ln = ListenPipe("//./pipe/wait");
  ASSERT_TRUE(ln.ok());
  // Close may run before Accept starts or while it polls. The closed_ flag catches the first, the
  // wake descriptor the second, and both give ErrClosed.
  std::thread closer([&] { (*ln)->Close().IgnoreError(); });
  auto accepted = (*ln)->Accept(base::Context::Background());
  closer.join();
  ASSERT_FALSE(accepted.ok());
  EXPECT_TRUE(base::Is(accepted.error(), base::ErrClosed));

  auto ln2 = ListenPipe("//./pipe/wait2");
  ASSERT_TRUE(ln2.ok());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread canceller([cancel = cancel] { cancel(); });
  accepted = (*ln2)->Accept(ctx);
  canceller.join();
  ASSERT_FALSE(accepted.ok());
  EXPECT_TRUE(base::Is(accepted.error(), base::ErrCanceled));
}

// Accept without a context: callers waiting at once each get a connection of their own, on
// a blocking listening socket and on one handed over in non-blocking mode, and Close ends
// every wait.
TEST_F(PipeTest, AcceptUntilCloseServesEveryWaiter) {
  constexpr int kWaiters = 3;
  for (bool nonblocking : {false, true}) {
    SCOPED_TRACE(nonblocking ? "non-blocking socket" : "blocking socket");
    std::string path = root_ + (nonblocking ? "/nb.sock" : "/b.sock");
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strcpy(sa.sun_path, path.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    ASSERT_EQ(listen(fd, 16), 0);
    // The listener owns fd from here and closes it; the null check admits every peer, and the last
    // argument is the file that Close unlinks.
    netconn::SocketListener ln(fd, path, nullptr, path);

    using Accepted = std::optional<base::Result<std::unique_ptr<netconn::FdConn>>>;
    // Hands the threads back to be joined. The slots are sized before any thread starts and each
    // thread fills only its own, so got needs no lock, but it must outlive the threads and be read
    // only after the join.
    auto wait_all = [&](std::vector<Accepted>& got) {
      std::vector<std::thread> waiters;
      got.clear();
      got.resize(kWaiters);
      for (int i = 0; i < kWaiters; ++i) waiters.emplace_back([&, i] { got[i].emplace(ln.AcceptSocket()); });
      return waiters;
    };
    std::vector<Accepted> got;
    auto waiters = wait_all(got);
    std::vector<std::unique_ptr<netconn::FdConn>> dialled;
    for (int i = 0; i < kWaiters; ++i) {
      auto c = DialUnix(base::Context::Background(), path);
      if (!c.ok()) {
        // An ASSERT would return with threads still joinable, and their destructors would end the
        // process; so the failure is recorded and the join below still runs.
        ADD_FAILURE() << c.error().Message();
        ln.Close().IgnoreError();  // lets the waiters go
        break;
      }
      dialled.push_back(std::move(*c));
    }
    for (auto& t : waiters) t.join();
    for (const auto& r : got) EXPECT_TRUE(r->ok()) << r->error().Message();

    // Some waiters may be blocked and others not yet started when Close comes. A blocked accept
    // fails once the socket is shut down, a polling one wakes on the eventfd, which nobody reads
    // and so stays readable for all of them, and a late one finds closed_ set.
    waiters = wait_all(got);
    ln.Close().IgnoreError();
    for (auto& t : waiters) t.join();
    for (const auto& r : got) {
      ASSERT_FALSE(r->ok());
      EXPECT_TRUE(base::Is(r->error(), base::ErrClosed)) << r->error().Message();
    }
  }
}

TEST_F(PipeTest, PeerOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  auto ln = ListenPipe("//./pipe/guarded");
  ASSERT_TRUE(ln.ok());
  std::vector<std::string> refusals;
  (*ln)->OnRefused([&](const base::Error& err) { refusals.push_back(err.Message()); });

  std::string path = dir_ + "/guarded";
  int ready = -1, release = -1;
  pid_t pid = ForkAsNobody(
      [&] {
        // Bare sockets, as DialPipe would refuse the folder, whose owner is not this child's
        // effective uid. The connect itself succeeds; the refusal comes only at accept.
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::strcpy(sa.sun_path, path.c_str());
        if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) _exit(3);
      },
      &ready, &release);
  ASSERT_GT(pid, 0);
  char c;
  ASSERT_EQ(read(ready, &c, 1), 1) << "the child could not connect";

  // Our own connection comes after the refused one.
  auto mine = DialPipe(base::Context::Background(), "//./pipe/guarded");
  ASSERT_TRUE(mine.ok());
  // One call handles both peers: the first fails the uid check and is closed and reported, then
  // the loop goes on to ours.
  auto accepted = (*ln)->Accept(base::Context::Background());
  ASSERT_TRUE(accepted.ok());
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_NE(refusals[0].find("peer uid 65534 is not allowed"), std::string::npos) << refusals[0];

  // Must precede waitpid: the child stays in its read until this end closes, and the two would
  // wait for each other.
  close(release);
  close(ready);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(PipeTest, ServerOfAnotherUserIsNotTrusted) {
  if (geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  // Resolved in the parent, which creates the folder as ours: the folder check then passes and
  // only the server's uid is wrong.
  auto path = PipeSocketPath("//./pipe/impostor");
  ASSERT_TRUE(path.ok());
  int ready = -1, release = -1;
  pid_t pid = ForkAsNobody(
      [&] {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::strcpy(sa.sun_path, path->c_str());
        // The kernel records a listener's credentials at listen, after the change of uid, and
        // those are what the dialer sees. The child never accepts; the backlog of 4 holds both
        // dials below.
        if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || listen(fd, 4) != 0) _exit(3);
      },
      &ready, &release);
  ASSERT_GT(pid, 0);
  char c;
  ASSERT_EQ(read(ready, &c, 1), 1) << "the child could not listen";

  auto conn = DialPipe(base::Context::Background(), "//./pipe/impostor");
  ASSERT_FALSE(conn.ok());
  EXPECT_NE(conn.error().Message().find("untrusted server: peer uid 65534 is not allowed"), std::string::npos)
      << conn.error().Message();
  EXPECT_TRUE(DialPipe(base::Context::Background(), "//./pipe/impostor", DialPipeOptions{true}).ok());

  close(release);
  close(ready);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace norvak::platform
