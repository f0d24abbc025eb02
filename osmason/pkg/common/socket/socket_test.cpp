/*
 * Exercises the Unix, TCP and vsock listeners and the passing of descriptors by opening sockets,
 * connecting to them and checking modes, error texts and bytes. Tests built on the Sockets fixture
 * share a temporary folder for their socket files and a value of NORVAK_VM_DIR below it. Many
 * tests dial or send first and accept afterwards on the same thread, which works because a
 * connection waits in the listener's queue. SendFds plays the sending side for both
 * ReceiveFileDescriptors and the listener that turns a received descriptor into a connection.
 * Where a context must end a wait, a second thread or the event loop takes part.
 */
#include "osmason/pkg/common/socket/socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/channel.h"
#include "base/context.h"
#include "base/task.h"
#include "base/testmain/wait.h"
#include "osmason/pkg/common/vsock/vsock.h"
#include "platform/env_testing.h"
#include "platform/netconn/accept_loop.h"
#include "platform/conn.h"
#include <sys/un.h>
#include <functional>

namespace norvak::osmason::common::socket {
namespace {

namespace fs = std::filesystem;

// gtest builds a new fixture for each TEST_F, so socket names need to be unique only within one
// test.
class Sockets : public ::testing::Test {
 protected:
  // Runs before the test body, so the variable already points below this test's own folder when
  // the first listener or dial is made.
  void SetUp() override { env_.Set("NORVAK_VM_DIR", dir_.Join("vm")); }
  platform::testing::TempDir dir_;
  platform::testing::ScopedEnv env_;
};

// The port's prefix selects its base and the address prints it as eight hex digits: "0x400" is
// 1024 and prints 00000400, while "010" is octal 8 and prints 00000008. The descriptor 99999999999
// is made of digits only but exceeds the int maximum of 2147483647, so it fails by range and not
// by syntax.
TEST_F(Sockets, ListenByNetworkName) {
  struct Case {
    std::string network;
    std::string address;
    std::string error;      // empty: listens
    std::string addr_text;  // the listener's address when it listens
  } cases[] = {
      {"npipe", "whatever", "named pipes not supported on linux", ""},
      {"udp", "127.0.0.1:0", "listen udp: unknown network udp", ""},
      {"vsock", "0x400", "", "ffffffff.00000400"},
      {"vsock", "010", "", "ffffffff.00000008"},
      {"vsock", "nope", "unable to parse nope as an AF_VSOCK port number", ""},
      {"fd", "abc", "cannot parse file descriptor: abc: strconv.Atoi: parsing \"abc\": invalid syntax", ""},
      {"fd", "99999999999",
       "cannot parse file descriptor: 99999999999: strconv.Atoi: parsing \"99999999999\": value out of range", ""},
      {"unix", dir_.Join("plain.sock"), "", dir_.Join("plain.sock")},
      {"unix+listen+fd", dir_.Join("fds.sock"), "", dir_.Join("fds.sock")},
  };
  // A case with an error text must fail with exactly that text; the others must listen and report
  // addr_text. Each listener is closed before the next case starts.
  for (const auto& c : cases) {
    auto l = Listen(c.network, c.address);
    if (!c.error.empty()) {
      ASSERT_FALSE(l.ok()) << c.network << " " << c.address;
      EXPECT_EQ(l.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(l.ok()) << c.network << " " << c.address << ": " << l.error().Message();
    EXPECT_EQ((*l)->Addr().String(), c.addr_text) << c.network;
    (*l)->Close().IgnoreError();
  }
}

TEST_F(Sockets, InheritedListeningDescriptor) {
  auto inner = listenAFUnix(dir_.Join("inherited.sock"));
  ASSERT_TRUE(inner.ok());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Not listening: refused with the descriptor named.
  auto refused = ListenFD(std::to_string(fd));
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().Message().find("cannot turn fd " + std::to_string(fd) + " into a listener"),
            std::string::npos)
      << refused.error().Message();
  ::close(fd);
}

TEST_F(Sockets, UnixSocketFilesAreMadeReady) {
  // A stale file is replaced, a missing folder is made 0755, and the socket admits its owner
  // and group only.
  std::string stale = dir_.Join("stale.sock");
  // The temporary stream is destroyed at the end of this statement, so the file is written and
  // closed before the listener has to replace it.
  std::ofstream(stale) << "left over";
  // Neither "a" nor "a/b" exists yet, so two levels of folders have to be made.
  std::string nested = dir_.Join("a/b/c.sock");
  for (const std::string& path : {stale, nested}) {
    auto l = ListenAFUnixContext(base::Context::Background(), "unix://" + path);
    ASSERT_TRUE(l.ok()) << path << ": " << l.error().Message();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode)) << path;
    // The mask drops the file type bits, which the line above has already checked, and leaves the
    // nine permission bits.
    EXPECT_EQ(st.st_mode & 0777, 0660u) << path;
    auto c = DialUnix("unix://" + path);
    EXPECT_TRUE(c.ok()) << path;
    (*l)->Close().IgnoreError();
  }
  struct stat st {};
  ASSERT_EQ(::stat(dir_.Join("a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // A path that cannot be removed is an error.
  fs::create_directories(dir_.Join("busy/inside"));
  // The folder holds "inside", so it cannot be removed even by a call that deletes empty folders.
  auto busy = listenAFUnix(dir_.Join("busy"));
  ASSERT_FALSE(busy.ok());
  EXPECT_NE(busy.error().Message().find("remove"), std::string::npos) << busy.error().Message();

  // "unix" by network name takes the address as it stands.
  auto literal = Listen("unix", "unix://" + dir_.Join("x.sock"));
  EXPECT_FALSE(fs::exists(dir_.Join("x.sock")));
  if (literal.ok()) (*literal)->Close().IgnoreError();

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The context has ended before the call, so the refusal is due to it and not to the path, which
  // is free.
  cancel();
  EXPECT_FALSE(ListenAFUnixContext(ctx, dir_.Join("late.sock")).ok());
}

TEST_F(Sockets, OtherUsersOfTheVMCannotConnect) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // Other users must be able to pass through the temporary folder; otherwise the connect would
  // fail there and the test would say nothing about the socket's own mode.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  std::string path = dir_.Join("svc/host.sock");
  auto l = listenAFUnix(path);
  ASSERT_TRUE(l.ok());
  // The other user is played by a child process, because the change of ids cannot be undone and
  // would spoil the remaining tests. The child leaves through _exit, so it runs none of the
  // parent's destructors or gtest's reporting.
  pid_t pid = ::fork();
  if (pid == 0) {
    // The group goes first: after setuid the process no longer has the right to change it. Exit
    // status 2 keeps a failed change of user apart from a refused connect, which gives 1.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    ::_exit(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Only status 1 passes: 0 means the connect succeeded, and 2 means the child never became the
  // other user.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "a process of another user connected";
}

TEST_F(Sockets, AcceptEndsWithItsContext) {
  struct Case {
    std::string name;
    std::function<base::Result<std::unique_ptr<netconn::Listener>>()> listen;
  } cases[] = {
      {"unix", [&] { return listenAFUnix(dir_.Join("accept.sock")); }},
      {"tcp", [] { return Listen("tcp", "127.0.0.1:0"); }},
      {"vsock", [] { return ListenVsock("1024"); }},
  };
  for (auto& c : cases) {
    auto l = c.listen();
    ASSERT_TRUE(l.ok()) << c.name << ": " << l.error().Message();
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // The cancel may come before the accept starts or while it waits. Both orders have to end in
    // ErrCanceled, so no synchronisation is needed here.
    std::thread canceller([cancel = cancel] { cancel(); });
    auto got = AcceptWithContext(ctx, **l);
    // The join stands before the assertions because a failing ASSERT returns from the test, and
    // destroying a thread that is still joinable terminates the process.
    canceller.join();
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled)) << c.name << ": " << got.error().Message();
    (*l)->Close().IgnoreError();
  }
  // A client that comes first is handed over.
  auto l = listenAFUnix(dir_.Join("first.sock"));
  ASSERT_TRUE(l.ok());
  // The connect completes as soon as the kernel has queued it on the listener, so no second thread
  // is needed to accept it.
  auto client = DialUnix(dir_.Join("first.sock"));
  ASSERT_TRUE(client.ok());
  auto got = AcceptWithContext(base::Context::Background(), **l);
  EXPECT_TRUE(got.ok());
}

// Every listener the networks give is served from the event loop: no thread waits in its
// Accept, and what arrives is the network's own connection.
TEST_F(Sockets, ListenersAreServedFromTheEventLoop) {
  struct Case {
    std::string name;
    std::function<base::Result<std::unique_ptr<netconn::Listener>>()> listen;
    std::function<base::Result<std::unique_ptr<netconn::Conn>>(netconn::Listener&)> dial;
    std::string network;  // of the listener, then of what it accepts
    std::string served;
  } cases[] = {
      {"unix", [&] { return Listen("unix", dir_.Join("loop.sock")); },
       [&](netconn::Listener&) { return DialUnix(dir_.Join("loop.sock")); }, "unix", "unix"},
      {"tcp", [] { return Listen("tcp", "127.0.0.1:0"); },
       [](netconn::Listener& l) -> base::Result<std::unique_ptr<netconn::Conn>> {
         // The listener was opened on port 0, which lets the kernel choose a free port, so the
         // port to dial has to be read from the listener's address.
         auto c = platform::DialTCP(base::Context::Background(), l.Addr().String());
         if (!c.ok()) return c.error();
         return std::unique_ptr<netconn::Conn>(std::move(*c));
       },
       "tcp", "tcp"},
      {"vsock", [] { return Listen("vsock", "1999"); },
       [](netconn::Listener&) -> base::Result<std::unique_ptr<netconn::Conn>> {
         auto c = vsock::Dial(vsock::CIDHost, 1999);
         if (!c.ok()) return c.error();
         return std::unique_ptr<netconn::Conn>(std::move(*c));
       },
       "vsock", "hvsock"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = c.listen();
    ASSERT_TRUE(l.ok()) << l.error().Message();
    EXPECT_EQ((*l)->Addr().Network(), c.network);
    // Room for one item lets the loop's callbacks use TrySend and return at once, even when the
    // test is not yet waiting in Recv.
    base::Channel<std::shared_ptr<netconn::Conn>> served(1);
    base::Channel<base::Error> finished(1);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    netconn::StartAcceptEach(
        ctx, **l, [&](std::unique_ptr<netconn::Conn> conn) { return served.TrySend(std::move(conn)); },
        [&](base::Error err) { finished.TrySend(std::move(err)); });
    // The loop is already running when the client dials, and the client's bytes may arrive before
    // the test has picked up the accepted connection.
    auto client = c.dial(**l);
    ASSERT_TRUE(client.ok()) << client.error().Message();
    ASSERT_TRUE((*client)->Write("hi", 2).ok());
    // Bounded, so that a listener the loop cannot serve fails the case instead of hanging it.
    auto [wait, stopWaiting] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
    base::ScopedCancel waited(stopWaiting);
    auto conn = served.Recv(wait);
    ASSERT_TRUE(conn.has_value() && *conn) << "the loop accepted nothing";
    // The accepted connection's network can differ from the listener's: the vsock listener reports
    // "vsock" and its connections report "hvsock".
    EXPECT_EQ((*conn)->LocalAddr().Network(), c.served);
    char buf[2];
    ASSERT_TRUE((*conn)->Read(buf, 2).ok());
    EXPECT_EQ(std::string(buf, 2), "hi");
    cancel();
    // The callbacks hold references to both channels and the loop uses the listener, so the end
    // has to be awaited before these go out of scope. A cancelled loop reports an empty error,
    // which is why *err must be false.
    auto err = finished.Recv(wait);
    ASSERT_TRUE(err.has_value());
    EXPECT_FALSE(*err) << err->Message();
    (*conn)->Close().IgnoreError();
    (*l)->Close().IgnoreError();
  }
}

TEST_F(Sockets, VsockMeetsTheHostFolder) {
  auto l = vsock::Listen(vsock::CIDAny, 1999);
  ASSERT_TRUE(l.ok()) << l.error().Message();
  EXPECT_EQ((*l)->Addr().Network(), "vsock");
  auto c = vsock::Dial(vsock::CIDHost, 1999);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  auto s = (*l)->Accept(base::Context::Background());
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE((*c)->Write("hi", 2).ok());
  char buf[2];
  ASSERT_TRUE((*s)->Read(buf, 2).ok());
  EXPECT_EQ(std::string(buf, 2), "hi");
  // The text is the context id and the port, each as eight hex digits: 2 gives 00000002 and 1999
  // is 0x7cf.
  EXPECT_EQ((vsock::Addr{2, 1999}).String(), "00000002.000007cf");

  // This test opens no listener on port 1234, which appears as 000004d2 in the message. Only the
  // start of the text is compared, since the rest is the system's reason.
  auto none = vsock::Dial(vsock::CIDHost, 1234);
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().Message().starts_with("failed connect() to 00000002.000004d2: ")) << none.error().Message();
}

// Sends `data` with the given descriptors (none: no control message at all).
void SendFds(int sock, std::string_view data, const std::vector<int>& fds) {
  // iov_base is not const, although sendmsg only reads from it, hence the cast.
  iovec iov{const_cast<char*>(data.data()), data.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  // Holds at most four descriptors; a longer list would overrun it in the memcpy below. The
  // alignment is needed because the buffer is accessed as a cmsghdr.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)]{};
  if (!fds.empty()) {
    msg.msg_control = control;
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    // cmsg_len leaves out the trailing padding that msg_controllen includes. With a 16-byte header
    // and 8-byte alignment, one descriptor gives 20 here and 24 there.
    c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
  }
  // A failing ASSERT returns from this helper only; the calling test carries on with the failure
  // recorded.
  ASSERT_EQ(::sendmsg(sock, &msg, 0), static_cast<ssize_t>(data.size()));
}

// F_GETFD changes nothing and fails with EBADF when the number is not an open descriptor.
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) >= 0; }

TEST(Descriptors, ReceivedWithTheirMessage) {
  struct Case {
    std::string name;
    size_t fds;
    size_t buf;
    std::string error;
  } cases[] = {
      {"one descriptor and data", 1, 16, ""},
      {"two descriptors, empty buffer", 2, 0, ""},
      {"no descriptor", 0, 16, "expected 1 control message, found 0"},
  };
  for (const auto& c : cases) {
    int sp[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sp), 0);
    std::vector<int> pass;
    for (size_t i = 0; i < c.fds; ++i) pass.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    SendFds(sp[0], "hello", pass);
    // The message in flight keeps its own references to the open files, so closing the originals
    // does not affect what is received.
    for (int fd : pass) ::close(fd);
    std::vector<uint8_t> buf(c.buf);
    auto got = ReceiveFileDescriptors(sp[1], buf);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
      EXPECT_EQ(got->files.size(), c.fds) << c.name;
      // "hello" fits the 16-byte buffer and counts 5; with an empty buffer the count stays 0,
      // though a byte was taken from the socket.
      EXPECT_EQ(got->n, c.buf == 0 ? 0 : 5u) << c.name;
      for (const auto& f : got->files) {
        EXPECT_TRUE(IsOpen(f.fd())) << c.name;
        EXPECT_EQ(f.name(), "recvfd:" + std::to_string(f.fd()));
      }
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().Message(), c.error) << c.name;
    }
    ::close(sp[0]);
    ::close(sp[1]);
  }
}

TEST_F(Sockets, ReceiverHandsOverOneConnection) {
  std::string path = dir_.Join("handover.sock");
  auto l = ListenReceiveFileDescriptor(path);
  ASSERT_TRUE(l.ok()) << l.error().Message();

  struct Case {
    std::string name;
    size_t fds;
  } cases[] = {{"one connection", 1}, {"two descriptors", 2}};
  for (const auto& c : cases) {
    int ctl = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(::connect(ctl, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    std::vector<int> ours, theirs;
    for (size_t i = 0; i < c.fds; ++i) {
      int sp[2];
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp), 0);
      ours.push_back(sp[0]);
      theirs.push_back(sp[1]);
    }
    SendFds(ctl, "x", theirs);
    // The message now holds the only other references to these ends. A copy kept here would stop
    // the reads of `ours` below from ever seeing the end of the stream.
    for (int fd : theirs) ::close(fd);
    auto conn = (*l)->Accept(base::Context::Background());
    if (c.fds == 1) {
      ASSERT_TRUE(conn.ok()) << conn.error().Message();
      uint8_t ack = 0;
      // The accept answers on the control connection with the single byte 0xFD, and by the time
      // Accept has returned the byte can be read.
      ASSERT_EQ(::recv(ctl, &ack, 1, 0), 1);
      EXPECT_EQ(ack, 0xFD);
      // Written to the other end of the passed pair, so reading it from conn proves that conn is
      // the passed descriptor and not the control connection.
      ASSERT_EQ(::write(ours[0], "ping", 4), 4);
      char buf[4];
      auto n = (*conn)->Read(buf, 4);
      ASSERT_TRUE(n.ok());
      EXPECT_EQ(std::string(buf, *n), "ping");
    } else {
      ASSERT_FALSE(conn.ok());
      EXPECT_EQ(conn.error().Message(), "expected 1 file descriptor, got 2");
      // Both received descriptors were closed: our ends see the end of the stream.
      for (int fd : ours) {
        char b;
        EXPECT_EQ(::read(fd, &b, 1), 0) << c.name;
      }
    }
    for (int fd : ours) ::close(fd);
    ::close(ctl);
  }
}

// A peer that connects and never hands anything over holds the accept only until its context
// ends, so that a server's stop is not held by it.
TEST_F(Sockets, AReceiverWaitingForAHandOverEndsWithItsContext) {
  std::string path = dir_.Join("silent.sock");
  auto l = ListenReceiveFileDescriptor(path);
  ASSERT_TRUE(l.ok()) << l.error().Message();
  int ctl = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(::connect(ctl, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Result<std::unique_ptr<netconn::Conn>> conn = base::Error::New("not accepted");
  // Written by the accepting thread and polled by this one, hence atomic; 0 means that the thread
  // has not started yet.
  std::atomic<pid_t> tid{0};
  base::Task accept("accept", [&, ctx = ctx] {
    tid = ::gettid();
    conn = (*l)->Accept(ctx);
  });
  // Cancelled only once the accept waits in the hand-over's read, past the listener's own wait.
  auto waitsInRead = [&] {
    std::string wchan;
    // wchan names the kernel function in which the thread sleeps. While it cannot be read, the
    // string stays empty and the wait goes on.
    if (tid != 0) std::getline(std::ifstream("/proc/self/task/" + std::to_string(tid) + "/wchan"), wchan);
    return wchan.starts_with("unix_stream_read");
  };
  EXPECT_TRUE(testmain::WaitUntil(waitsInRead)) << "the accept never waited for the hand-over";
  cancel();
  // The join also makes conn readable here, since the task's thread writes it without a lock.
  accept.Join();
  EXPECT_FALSE(conn.ok());
  ::close(ctl);
}

}  // namespace
}  // namespace norvak::osmason::common::socket
