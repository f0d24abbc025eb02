#include "common/pkg/grpcfuse/dial/dial.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include "platform/env_testing.h"

namespace norvak::grpcfuse {
namespace {

TEST(DialTest, AddressesAndNetworks) {
  // A pipe's address names a socket in the pipe folder: this test's own, not the machine's.
  platform::testing::TempDir dir;
  platform::testing::ScopedEnv env;
  env.Set("NORVAK_PIPE_DIR", dir.Join("pipes"));
  auto a = ParseAddr(R"(npipe:\\.\pipe\x:y)");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->Network(), "npipe");
  EXPECT_EQ(a->String(), R"(\\.\pipe\x:y)");
  EXPECT_EQ(ParseAddr("nocolon").error().Message(), "address format is <protocol>:<address>");

  struct {
    const char* network;
    const char* address;
    const char* error;  // empty: a connection is made (lazily)
  } cases[] = {
      {"unix", "/run/x.sock", ""},
      {"npipe", "unix:///run/x.sock", ""},
      {"npipe", R"(\\.\pipe\norvakFilesystemEvent)", ""},
      {"vsock", "4099", ""},
      {"vsock", "40x", "unable to parse 40x as an AF_VSOCK port number"},
      {"tcp", "1.2.3.4:5", R"(unsupported network "tcp")"},
  };
  for (const auto& c : cases) {
    auto ch = DialGRPC(c.network, c.address);
    EXPECT_EQ(ch.ok() ? "" : ch.error().Message(), c.error) << c.network << " " << c.address;
  }
}

// What the client's end of a connection is made with, seen from a server of the test's own:
// the settings it announces in its first frame, and the send buffer of its socket.
TEST(DialTest, ConnectionsAnnounceLargeWindowsAndSendWhole) {
  platform::testing::TempDir dir;
  const std::string path = dir.Join("fs.sock");
  int l = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(l, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(l, 1), 0);
  auto ch = DialGRPC("unix", path);
  ASSERT_TRUE(ch.ok());
  (void)(*ch)->GetState(true);  // connects now
  int c = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(c, 0);

  // The preface, then a SETTINGS frame: 9 bytes of header and 6 bytes per setting.
  const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  std::string got;
  char buf[512];
  timeval tv{5, 0};
  ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto frameEnd = [&] {
    if (got.size() < preface.size() + 9) return std::string::npos;
    const auto* h = reinterpret_cast<const unsigned char*>(got.data() + preface.size());
    size_t len = (size_t(h[0]) << 16) | (size_t(h[1]) << 8) | h[2];
    return got.size() >= preface.size() + 9 + len ? preface.size() + 9 + len : std::string::npos;
  };
  while (frameEnd() == std::string::npos) {
    ssize_t n = ::read(c, buf, sizeof buf);
    ASSERT_GT(n, 0) << "no settings frame";
    got.append(buf, size_t(n));
  }
  ASSERT_EQ(got.substr(0, preface.size()), preface);
  ASSERT_EQ(got[preface.size() + 3], 4) << "the first frame is SETTINGS";
  std::map<int, uint32_t> settings;
  for (size_t i = preface.size() + 9; i + 6 <= frameEnd(); i += 6) {
    const auto* p = reinterpret_cast<const unsigned char*>(got.data() + i);
    settings[(p[0] << 8) | p[1]] = (uint32_t(p[2]) << 24) | (uint32_t(p[3]) << 16) | (uint32_t(p[4]) << 8) | p[5];
  }
  constexpr int kInitialWindowSize = 4, kMaxFrameSize = 5;
  EXPECT_GE(settings[kInitialWindowSize], 2u << 20) << "a MiB's call would wait for window updates";
  EXPECT_GE(settings[kMaxFrameSize], 1u << 20) << "a MiB would go in many frames";

  // The client's socket is the one in this process whose peer is the test's socket.
  int sndbuf = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::atoi(e.path().filename().c_str());
    sockaddr_un peer{};
    socklen_t len = sizeof peer;
    if (fd == c || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || path != peer.sun_path) continue;
    socklen_t sz = sizeof sndbuf;
    ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, &sz), 0);
  }
  int wmemMax = 0;
  std::ifstream("/proc/sys/net/core/wmem_max") >> wmemMax;
  // The kernel doubles what it is asked for, up to twice the system's maximum.
  EXPECT_GE(sndbuf, 2 * std::min(kSendBuffer, wmemMax)) << "a MiB's request would go in rounds";

  // A second channel to the same address shares the first one's connection.
  auto again = DialGRPC("unix", path);
  ASSERT_TRUE(again.ok());
  (void)(*again)->GetState(true);
  pollfd pl{l, POLLIN, 0};
  EXPECT_EQ(::poll(&pl, 1, 300), 0) << "the second channel made a connection of its own";
  ::close(c);
  ::close(l);
}

}  // namespace
}  // namespace norvak::grpcfuse
