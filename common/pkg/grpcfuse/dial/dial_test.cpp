#include "common/pkg/grpcfuse/dial/dial.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace norvak::grpcfuse
