/*
 * Serves the handler on a pipe and reads its stream with two clients, one opened before the first
 * step and one after the last.
 */
#include "common/cmd/corehost/internal/handlers/wasm/wasm.h"

#include <gtest/gtest.h>

#include "common/pkg/ipc/ipc_test_util.h"

namespace norvak::corehost::handlers::wasm {
namespace {

class WasmRoutes : public ipc::testing::IPCTest {
 protected:
  void SetUp() override {
    IPCTest::SetUp();
    server = MakeServer("BackendAPI", "BackendCMD");
    server->DenyAllOnRoutesWithoutMiddleware();
    server->RegisterHandlers({&handler});
    ServePipe(*server, "wasm-routes");
  }
  Handler handler;
  ipc::Server* server = nullptr;
};

TEST_F(WasmRoutes, TheStreamCarriesEachStepAndALateSubscriberGetsTheLastAtOnce) {
  {
    ipc::testing::StreamingCurl early(SocketPath("wasm-routes"), "/wasm/events");
    ASSERT_FALSE(handler.HandleWasmEvent("installing"));
    // The state arrives as a JSON string, hence the quotes. One more line follows the data line
    // and must be read off before the next event's data.
    EXPECT_EQ(early.Line(), "data: \"installing\"\n");
    (void)early.Line();
    ASSERT_FALSE(handler.HandleWasmEvent("installed"));
    EXPECT_EQ(early.Line(), "data: \"installed\"\n");
  }
  ipc::testing::StreamingCurl late(SocketPath("wasm-routes"), "/wasm/events");
  EXPECT_EQ(late.Line(), "data: \"installed\"\n");
}

}  // namespace
}  // namespace norvak::corehost::handlers::wasm
