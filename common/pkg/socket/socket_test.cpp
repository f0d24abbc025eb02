/*
 * Exercises the host's endpoints with real listeners and connections, mostly inside a temporary
 * folder that environment variables point the code at. Address parsing and listening are checked
 * through tables whose expected column holds either a result or an error text. The later tests
 * cover replacing a stale socket file, the pipes' security text, and the two ways a waiting Accept
 * ends: by UnblockAndClose or by its context. The variables must be set before the first listener
 * opens, since they decide where the pipe sockets are created.
 */
#include "common/pkg/socket/socket.h"

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "platform/pipe.h"
#include "platform/env_testing.h"
#include <fstream>
#include <thread>
#include <unistd.h>

namespace norvak::socket {
namespace {

TEST(DialUnixContext, UnixSocketsAndPipes) {
  // mkdtemp rewrites the X's in place, so this has to be a writable array and not a pointer to a
  // literal.
  char tmpl[] = "/tmp/norvak-socket-test-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string root = tmpl;
  setenv("NORVAK_PIPE_DIR", (root + "/pipes").c_str(), 1);

  auto unix_ln = platform::ListenUnix(root + "/plain.sock", 0600, nullptr);
  ASSERT_TRUE(unix_ln.ok());
  // Opened with forward slashes and dialled below with backslashes: both spellings have to reach
  // the same pipe.
  auto pipe_ln = platform::ListenPipe("//./pipe/dialled");
  ASSERT_TRUE(pipe_ln.ok());

  EXPECT_TRUE(DialUnixContext(base::Context::Background(), "unix://" + root + "/plain.sock").ok());
  EXPECT_TRUE(DialUnixContext(base::Context::Background(), R"(\\.\pipe\dialled)").ok());
  // "unix://" alone is no socket address: it is taken as a pipe path, which it is not.
  EXPECT_FALSE(DialUnixContext(base::Context::Background(), "unix://").ok());

  // The folder exists and only the socket is missing. The whole message is compared, so wrapping
  // the connect error in DialUnixContext would fail here.
  auto missing = DialUnixContext(base::Context::Background(), "unix://" + root + "/none.sock");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "dial unix " + root + "/none.sock: connect: no such file or directory");

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  // The listener at this path is still open, so only the cancelled context can make the dial fail.
  auto cancelled = DialUnixContext(ctx, "unix://" + root + "/plain.sock");
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(base::Is(cancelled.error(), base::ErrCanceled));
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace norvak::socket

namespace norvak::socket {
namespace {

// Gives each test its own folder for pipes and VM sockets. dir_ is declared before env_, so it is
// destroyed after it and outlives the variables that name it.
class Sockets : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("NORVAK_PIPE_DIR", dir_.Join("pipes"));
    env_.Set("NORVAK_VM_DIR", dir_.Join("vm"));
  }
  platform::testing::TempDir dir_;
  platform::testing::ScopedEnv env_;
};

TEST(ParseGUID, PortsAndGUIDs) {
  struct Case {
    std::string in;
    std::string want;  // GUID text, or the error
  };
  const std::string p1999 = "000007cf-facb-11e6-bd58-64006a7986d3";
  // The first three inputs are one number in three bases: 1999 is 0x7cf, and octal 03717 is 1536 +
  // 448 + 8 + 7. The port fills the first eight hex digits of the GUID, so 4099 gives 00001003.
  // 4294967296 is 2^32, one more than 32 bits can hold.
  for (const auto& c : std::vector<Case>{
           {"1999", p1999},
           {"0x7cf", p1999},
           {"03717", p1999},
           {"000007cf-FACB-11E6-BD58-64006A7986D3", p1999},
           {"7cf-FACB-11E6-BD58-64006A7986D3", p1999},
           {"4099", "00001003-facb-11e6-bd58-64006a7986d3"},
           {"e0e16197-dd56-4a10-9195-5ee7a155a838", "e0e16197-dd56-4a10-9195-5ee7a155a838"},
           {"abc", "abc is not an AF_VSOCK port number"},
           {"zz-FACB-11E6-BD58-64006A7986D3", "0xzz is not an AF_VSOCK port number"},
           {"4294967296", "4294967296 is not an AF_VSOCK port number"},
       }) {
    auto g = parseGUID(c.in);
    EXPECT_EQ(g.ok() ? g->String() : g.error().Message(), c.want) << c.in;
  }
}

TEST_F(Sockets, ListenByNetwork) {
  struct Case {
    std::string network, address, want;  // want: the listener's address, or the error
  };
  const std::string any = "00000000-0000-0000-0000-000000000000:";
  for (const auto& c : std::vector<Case>{
           {"vsock", "1999", any + "000007cf-facb-11e6-bd58-64006a7986d3"},
           {"vsock", "4099", any + "00001003-facb-11e6-bd58-64006a7986d3"},
           {"vsock", "abc", "abc is not an AF_VSOCK port number"},
           {"unix+listen+fd", "x", "ListenFileDescriptor is not supported on Windows"},
           {"fd", "x3", "cannot parse file descriptor: x3: strconv.Atoi: parsing \"x3\": invalid syntax"},
           {"fd", "3", "cannot convert fd 3 to net.Listener: not supported by windows"},
       }) {
    // For "fd", "x3" fails as a number, while "3" parses and is then refused, which tells the two
    // errors apart.
    auto l = Listen(c.network, c.address);
    EXPECT_EQ(l.ok() ? (*l)->Addr().String() : l.error().Message(), c.want) << c.network << " " << c.address;
    if (l.ok()) (*l)->Close().IgnoreError();
  }
}

TEST_F(Sockets, ListenUnixReplacesStaleFilesAndMakesFolders) {
  std::string path = dir_.Join("a/b/svc.sock");
  std::filesystem::create_directories(dir_.Join("a/b"));
  { std::ofstream(path) << "stale"; }
  // Binding a Unix socket to a path that exists fails, so success here shows that the stale file
  // was removed first.
  auto l = ListenUnix("unix://" + path);
  ASSERT_TRUE(l.ok()) << l.error().Message();
  EXPECT_EQ((*l)->Addr().Network(), "unix");
  // Nothing calls Accept: the kernel completes the connection from the listen backlog.
  EXPECT_TRUE(DialUnix("unix://" + path).ok());
  // Without the prefix the address is a pipe, whose socket lives in the pipe folder.
  auto pipe = Listen("unix", R"(\\.\pipe\norvakBackendApiServer)");
  ASSERT_TRUE(pipe.ok()) << pipe.error().Message();
  EXPECT_TRUE(std::filesystem::exists(dir_.Join("pipes/norvakBackendApiServer")));
  EXPECT_TRUE(DialUnix(R"(\\.\pipe\norvakBackendApiServer)").ok());
  // "unix:/" with one slash is a pipe path too, and no such pipe exists.
  EXPECT_FALSE(DialUnix("unix:/" + path).ok());
}

TEST(SecurityDescriptor, AdminsSystemAndTheCurrentUser) {
  // D:P is a protected access list, which inherits no entries. Administrators (BA) and the system
  // (SY) get full access, the current user only read and write.
  EXPECT_EQ(GetSecurityDescriptor(), "D:P(A;;GA;;;BA)(A;;GA;;;SY)(A;;GRGW;;;S-1-22-1-" + std::to_string(::getuid()) + ")");
}

TEST_F(Sockets, UnblockAndCloseWakesAWaitingAccept) {
  for (std::string network : {"vsock", "unix", "tcp"}) {
    // TCP port 0 lets the kernel pick the port, so the wake-up works only by dialling the address
    // the listener reports, not the one asked for.
    std::string address = network == "vsock" ? "77" : network == "unix" ? "unix://" + dir_.Join("u.sock") : "127.0.0.1:0";
    auto l = Listen(network, address);
    ASSERT_TRUE(l.ok()) << l.error().Message();
    std::thread accepter([&] { (*l)->Accept(base::Context::Background()).IgnoreError(); });
    // The thread may or may not have reached Accept by now. Either order must end it, so its
    // result is ignored and the join below is the real check: an Accept left waiting would hang
    // the test.
    UnblockAndClose(**l);
    accepter.join();
    EXPECT_FALSE((*l)->Accept(base::Context::Background()).ok()) << network;
  }
}

TEST_F(Sockets, AcceptWithContextEndsWithTheContext) {
  auto l = Listen("vsock", "78");
  ASSERT_TRUE(l.ok());
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(20));
  // Nobody dials port 78, so only the 20 ms timeout can end this. cancel() comes after it, or the
  // error could be a cancellation instead of the deadline.
  auto c = AcceptWithContext(ctx, **l);
  cancel();
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error(), base::ErrDeadlineExceeded);
}

}  // namespace
}  // namespace norvak::socket
