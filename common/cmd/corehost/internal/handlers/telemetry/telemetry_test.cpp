#include "common/cmd/corehost/internal/handlers/telemetry/telemetry.h"

#include <gtest/gtest.h>

#include "common/pkg/backend/client.h"
#include "common/pkg/ipc/ipc_test_util.h"
#include "common/pkg/paths/paths.h"
#include "platform/env_testing.h"

namespace norvak::corehost::handlers::telemetry {
namespace {

class TelemetryRoute : public ipc::testing::IPCTest {};

// The switch follows corehost's flag; the user is the one of the user-ID file, the same at
// every call, for the host and for the VM alike.
TEST_F(TelemetryRoute, AnyCallerReadsTheSwitchAndTheUser) {
  platform::testing::ScopedFolders folders;  // the user-ID file is the test's own
  paths::Init(paths::ModeHost);
  for (bool flag : {false, true}) {
    SCOPED_TRACE(flag ? "-telemetry" : "no flag");
    Handler handler(flag);
    ipc::Server* server = MakeServer("BackendAPI", "BackendCMD");
    server->DenyAllOnRoutesWithoutMiddleware();
    server->RegisterHandlers({&handler});
    const std::string pipe = flag ? "telemetry-on" : "telemetry-off";
    ServePipe(*server, pipe);
    auto tcp = platform::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(tcp.ok());
    const std::string vm = (*tcp)->Address();
    Serve(*server, std::move(*tcp));

    auto client = backend::NewClientForPath("telemetry-test", R"(\\.\pipe\)" + pipe);
    auto got = client->GetTelemetryConfig(base::Context::Background());
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->SystemTelemetryEnabled, flag);
    EXPECT_FALSE(got->UserId.empty());
    EXPECT_EQ(got->UserId, paths::UserID());
    std::string out = ipc::testing::RunCommand("curl -sS -w ' %{http_code}' http://" + vm + "/telemetry");
    EXPECT_EQ(out, std::string("{\"systemTelemetryEnabled\":") + (flag ? "true" : "false") + ",\"userId\":\"" +
                       got->UserId + "\"}\n 200");
  }
}

}  // namespace
}  // namespace norvak::corehost::handlers::telemetry
