/*
 * Checks that the time route answers on the pipe, on a TCP port and through the backend client.
 * The server denies routes that have no middleware, so a 200 also shows that the route states its
 * own access rule.
 */
#include "common/cmd/corehost/internal/handlers/time/time.h"

#include <gtest/gtest.h>

#include "base/json_any.h"
#include "common/pkg/backend/client.h"
#include "common/pkg/ipc/ipc_test_util.h"
#include "common/pkg/paths/paths.h"

namespace norvak::corehost::handlers::time {
namespace {

class TimeRoute : public ipc::testing::IPCTest {};

TEST_F(TimeRoute, AnyCallerReadsTheHostsClock) {
  paths::Init(paths::ModeHost);
  Handler handler;
  ipc::Server* server = MakeServer("BackendAPI", "BackendCMD");
  server->DenyAllOnRoutesWithoutMiddleware();
  server->RegisterHandlers({&handler});
  ServePipe(*server, "time-route");
  // Port 0 lets the system pick a free port, so the address has to be read before the listener is
  // moved into Serve.
  auto tcp = platform::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(tcp.ok());
  const std::string vm = (*tcp)->Address();
  Serve(*server, std::move(*tcp));

  // A lower bound for the answers below. An answer cut to whole seconds, such as 12:00:05 for
  // 12:00:05.4, could fall before it and fail.
  const base::Time before = base::Now();
  for (std::string target : {"--unix-socket " + SocketPath("time-route") + " http://ipc/time", "http://" + vm + "/time"}) {
    std::string out = ipc::testing::RunCommand("curl -sS -w ' %{http_code}' " + target);
    auto space = out.rfind(' ');
    EXPECT_EQ(out.substr(space + 1), "200") << target;
    std::string text = base::json::Any::parse(out.substr(0, space)).get<std::string>();
    auto t = base::ParseRFC3339(text);
    ASSERT_TRUE(t.ok()) << text;
    EXPECT_FALSE(*t < before) << text;
  }
  auto client = backend::NewClientForPath("time-test", R"(\\.\pipe\time-route)");
  auto now = client->GetCurrentTime(base::Context::Background());
  ASSERT_TRUE(now.ok()) << now.error().Message();
  EXPECT_FALSE(*now < before);
}

}  // namespace
}  // namespace norvak::corehost::handlers::time
