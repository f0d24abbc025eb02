/*
 * Tests the address parser and the path limit as plain functions, then dials real sockets. The
 * dialling tests share a fixture that listens in a temporary directory from within the test
 * process. The server's user and pid are therefore the test's own, which lets one test pass or
 * fail the process check just by the pid it asks for.
 */
#include "cloud/pkg/daemon/socket/socket.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/env_testing.h"

namespace norvak::cloud::daemon::socket {
namespace {

// Prefixes are case-sensitive, and an empty target still parses; it is the dialer that turns down
// an empty Unix path.
TEST(ParseAndRegularizeNorvakEndpoint, AddressTable) {
  struct Case {
    std::string address, network, target, error;
  } cases[] = {
      {"unix:///tmp/d.sock", "unix", "/tmp/d.sock", ""},
      {"unix:/tmp/d.sock", "unix", "/tmp/d.sock", ""},
      {"unix:tmp/d.sock", "unix", "tmp/d.sock", ""},
      {"unix:////tmp/d.sock", "unix", "//tmp/d.sock", ""},
      {"unix:", "unix", "", ""},
      {"npipe:////./pipe/abc", "npipe", R"(\\.\pipe\abc)", ""},
      {"npipe://", "npipe", "", ""},
      {"NPIPE:////./pipe/abc", "", "", "unsupported Norvak endpoint address: NPIPE:////./pipe/abc"},
      {"tcp://127.0.0.1:2375", "", "", "unsupported Norvak endpoint address: tcp://127.0.0.1:2375"},
      {R"(\\.\pipe\abc)", "", "", R"(unsupported Norvak endpoint address: \\.\pipe\abc)"},
  };
  for (const auto& c : cases) {
    auto e = ParseAndRegularizeNorvakEndpoint(c.address);
    // A row with an error text expects failure with exactly that message; the other rows expect a
    // parsed endpoint.
    if (!c.error.empty()) {
      ASSERT_FALSE(e.ok()) << c.address;
      EXPECT_EQ(e.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(e.ok()) << c.address << ": " << e.error().Message();
    EXPECT_EQ(e->network, c.network) << c.address;
    EXPECT_EQ(e->target, c.target) << c.address;
  }
}

TEST(ShortenUnixSocketPath, DropsTwoLeadingSlashesAndBoundsTheLength) {
  EXPECT_EQ(*ShortenUnixSocketPath("//run/d.sock"), "run/d.sock");
  EXPECT_EQ(*ShortenUnixSocketPath("/run/d.sock"), "/run/d.sock");
  // A single character is too short to hold two slashes and must come back unchanged.
  EXPECT_EQ(*ShortenUnixSocketPath("/"), "/");
  // One slash and 106 letters make 107 bytes, the longest path accepted; one more letter tips it
  // over.
  const std::string p107 = "/" + std::string(106, 'a');
  EXPECT_TRUE(ShortenUnixSocketPath(p107).ok());
  EXPECT_TRUE(ShortenUnixSocketPath("//" + p107).ok()) << "109 bytes with the two slashes are 107 without";
  auto tooLong = ShortenUnixSocketPath(p107 + "a");
  ASSERT_FALSE(tooLong.ok());
  EXPECT_EQ(tooLong.error().Message(),
            "socket path " + p107 + "a is longer than 107 characters. Try a shorter engine name.");
}

class DialNorvakTest : public ::testing::Test {
 protected:
  // A socket whose path is exactly n bytes long, served by this process.
  std::string serve(size_t n) {
    std::string path = dir_.path() + "/";
    // The directory path and its slash must not exceed n: the subtraction is unsigned and would
    // wrap to a huge length.
    path += std::string(n - path.size(), 's');
    auto l = platform::ListenUnix(path, 0600, {});
    EXPECT_TRUE(l.ok()) << l.error().Message();
    // The listener has to outlive this call, or nothing would be listening when the test dials.
    listeners_.push_back(std::move(*l));
    return path;
  }
  platform::testing::TempDir dir_;
  // Declared after dir_, so the listeners are destroyed before the directory that holds their
  // sockets.
  std::vector<std::unique_ptr<netconn::SocketListener>> listeners_;
};

TEST_F(DialNorvakTest, DialsThePathsTheAddressesName) {
  const std::string p107 = serve(107);
  auto c = DialNorvak(base::Context::Background(), "unix://" + p107);
  EXPECT_TRUE(c.ok()) << c.error().Message();
  // The same path with a 108th byte fails on length before anything is dialled.
  auto tooLong = DialNorvak(base::Context::Background(), "unix:" + p107 + "x");
  ASSERT_FALSE(tooLong.ok());
  EXPECT_NE(tooLong.error().Message().find("is longer than 107 characters"), std::string::npos);
  for (const char* bad : {"unix:", "unix://", "unix:/", "npipe://", "tcp://127.0.0.1:1"}) {
    EXPECT_FALSE(DialNorvak(base::Context::Background(), bad).ok()) << bad;
  }
}

// A process that got to the fixed socket name first is not taken for the daemon we started.
TEST_F(DialNorvakTest, RefusesAServerThatIsNotTheStartedDaemon) {
  // Ten bytes beyond the directory: the slash and a name of nine letters.
  const std::string path = serve(dir_.path().size() + 10);
  EXPECT_TRUE(DialNorvak(base::Context::Background(), "unix:" + path, {::getpid()}).ok());
  // The same socket is dialled again and only the expected pid differs, so the refusal comes from
  // the process check and not from the user check.
  auto other = DialNorvak(base::Context::Background(), "unix:" + path, {::getpid() + 100000});
  ASSERT_FALSE(other.ok());
  EXPECT_NE(other.error().Message().find("not by the daemon we started"), std::string::npos)
      << other.error().Message();
}

}  // namespace
}  // namespace norvak::cloud::daemon::socket
