#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>

#include "buildengine/client/client.h"
#include "buildengine/client/client_testing.h"
#include "platform/conn.h"
#include "platform/env_testing.h"

namespace norvak::buildengine::client {
namespace {

constexpr const char* kState = R"({"info": {"version": "v-dial"}})";

TEST(Dial, EmptyAddressIsTheEnginesPipe) {
  platform::testing::TempDir pipes;
  platform::testing::ScopedEnv env;
  env.Set("NORVAK_PIPE_DIR", pipes.path());
  testing::Node node(kState, {kDefaultAddress});
  ASSERT_TRUE(node.ready());
  auto c = New(base::Context::Background(), "");
  ASSERT_TRUE(c.ok()) << c.error().Message();
  auto info = (*c)->Info(base::Context::Background());
  ASSERT_TRUE(info.ok()) << info.error().Message();
  EXPECT_EQ(info->CraftmillVersion.Version, "v-dial");
}

TEST(Dial, CallersDialerIsUsedForEveryConnectionAndKeepsHelpersOut) {
  platform::testing::TempDir dir;
  const std::string sock = dir.Join("node.sock");
  testing::Node node(kState, {"unix://" + sock});
  ASSERT_TRUE(node.ready());
  auto dials = std::make_shared<std::atomic<int>>(0);
  std::string seen;
  auto dialer = [dials, sock, &seen](const base::Context& ctx,
                                     const std::string& address) -> base::Result<std::unique_ptr<netconn::Conn>> {
    ++*dials;
    seen = address;
    auto conn = platform::DialUnix(ctx, sock);
    if (!conn.ok()) return conn.error();
    return std::unique_ptr<netconn::Conn>(std::move(*conn));
  };
  // The ssh helper would refuse this address; with a dialer of the caller's it is not asked.
  auto c = New(base::Context::Background(), "ssh://me:secret@node", {WithContextDialer(dialer)});
  ASSERT_TRUE(c.ok()) << c.error().Message();
  auto info = (*c)->Info(base::Context::Background());
  ASSERT_TRUE(info.ok()) << info.error().Message();
  EXPECT_EQ(info->CraftmillVersion.Version, "v-dial");
  EXPECT_EQ(*dials, 1);
  EXPECT_EQ(seen, "ssh://me:secret@node");
  ASSERT_FALSE((*c)->Close());
}

// The container helper runs "norvak exec -i <container> mortise dial-stdio"; here a program of
// that name relays its standard streams to the node's socket, as mortise would inside the
// container.
TEST(Dial, ContainerHelperReachesTheNodeThroughItsProgram) {
  platform::testing::TempDir dir;
  const std::string sock = dir.Join("node.sock");
  testing::Node node(kState, {"unix://" + sock});
  ASSERT_TRUE(node.ready());
  const std::string bin = dir.Join("bin");
  ASSERT_EQ(::mkdir(bin.c_str(), 0700), 0);
  std::ofstream(bin + "/norvak") << "#!/bin/sh\necho \"$@\" >> " << dir.Join("args") << "\nexec socat STDIO UNIX-CONNECT:"
                                 << sock << "\n";
  ASSERT_EQ(::chmod((bin + "/norvak").c_str(), 0700), 0);
  platform::testing::ScopedEnv env;
  env.Set("PATH", bin + ":" + std::string(::getenv("PATH")));

  auto c = New(base::Context::Background(), "norvak-container://builder0?context=desktop");
  ASSERT_TRUE(c.ok()) << c.error().Message();
  ASSERT_FALSE((*c)->Wait(base::Context::Background()));
  auto usage = (*c)->DiskUsage(base::Context::Background());
  ASSERT_TRUE(usage.ok()) << usage.error().Message();
  ASSERT_FALSE((*c)->Close());
  std::ifstream in(dir.Join("args"));
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "--context=desktop exec -i builder0 mortise dial-stdio");
}

}  // namespace
}  // namespace norvak::buildengine::client
