// The VM's backend client reaches a backend on a plain Unix socket path.
#include "osmason/pkg/common/backendclient/backendclient.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/task.h"
#include "common/pkg/ipc/server.h"
#include "common/pkg/ipc/session.h"
#include "platform/conn.h"

namespace norvak::osmason::common::backendclient {
namespace {

TEST(BackendClient, ReachesTheBackendOnAUnixSocketPath) {
  auto dir = std::filesystem::temp_directory_path() / ("backendclient-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "backend.sock").string();
  auto server = ipc::NewServer("backend", "backend");
  server->GET("/time", [](ipc::Session& s) { return s.String(R"("2024-05-06T07:08:09.123456789Z")"); });
  auto l = platform::ListenUnix(path, 0600, nullptr);
  ASSERT_TRUE(l.ok());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  {
    base::Task serve("backend", [&, ctx = ctx] { server->Run(ctx, **l).IgnoreError(); });
    auto client = New("test", path);
    auto t = client->GetCurrentTime(base::Context::Background());
    ASSERT_TRUE(t.ok()) << t.error().Message();
    EXPECT_EQ(1714979289123456789, base::UnixNano(*t));
    cancel();
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace norvak::osmason::common::backendclient
