/*
 * Runs the lifecycle client against an in-process server on a named pipe and checks the route,
 * body and error of each operation. Handlers append what they receive to one list, which is
 * compared with the order of the calls. Pings are repeated first until the server answers, so that
 * the later calls do not race its start.
 */
#include "osmason/pkg/common/client/client.h"

#include <gtest/gtest.h>

#include <chrono>

#include "common/pkg/ipc/ipc_test_util.h"
#include "common/pkg/ipc/server.h"

namespace norvak::osmason::common::client {
namespace {

// The lifecycle server's routes answered by a small server that records what it was asked.
class LifecycleClientTest : public ipc::testing::IPCTest {};

TEST_F(LifecycleClientTest, RoutesBodiesAndErrors) {
  auto* server = MakeServer("VMNorvakdAPI", "lifecycle-server");
  std::vector<std::string> asked;
  std::mutex m;
  // Handlers run on the server's side while the test waits, so the lock guards the list should
  // they overlap.
  auto record = [&](std::string what) {
    std::lock_guard l(m);
    asked.push_back(std::move(what));
  };
  for (const char* path : {"/norvak/shutdown", "/kubernetes/stop", "/kubernetes/reset", "/kubernetes/ensure-controllers",
                           "/profiling/start", "/wasm/runtimes"}) {
    // The path is captured by value because the loop variable is gone by the time a request
    // arrives.
    server->POST(path, [&, path](ipc::Session& s) {
      record(std::string("POST ") + path);
      return s.OK();
    });
  }
  server->DELETE("/wasm/runtimes", [&](ipc::Session& s) {
    record("DELETE /wasm/runtimes");
    return s.OK();
  });
  server->POST("/kubernetes/start", [&](ipc::Session& s) {
    StartKubernetesRequest req;
    if (auto err = s.Bind(req)) return err;
    // Puts one value from each filled field into a single string, so the final comparison also
    // proves that the JSON keys survive the trip.
    record("start " + req.BinariesImage + " " + req.PKI["ca.crt"] + (req.ReportErrors ? " report" : ""));
    return s.OK();
  });
  server->POST("/kubernetes/pull", [&](ipc::Session& s) -> base::Error {
    PullKubernetesRequest req;
    if (auto err = s.Bind(req)) return err;
    // Refuses on purpose and echoes the repository, which shows both that the body arrived and
    // that the server's message reaches the caller. It records nothing, so the pull is absent from
    // the list below.
    return s.Error(ipc::Error(409, base::Error::New("pull from " + req.MirrorImagesRepo + " refused")));
  });
  ServePipe(*server, "norvakLifecycleServer");

  auto c = NewClientForPath("kubernetes", "\\\\.\\pipe\\norvakLifecycleServer", {ipc::WithPingDisabled()});
  auto ctx = base::Context::Background();
  // A ping has one second; a loaded machine may take longer to accept the first connection.
  base::Error ping = c->Ping(ctx);
  // Tries again without a pause until a ping succeeds or 60 seconds pass; if the first ping
  // worked, the body never runs.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       ping && std::chrono::steady_clock::now() < until;) {
    ping = c->Ping(ctx);
  }
  EXPECT_FALSE(ping) << ping.Message();
  EXPECT_FALSE(c->ShutdownNorvak(ctx));
  EXPECT_FALSE(c->StopKubernetes(ctx));
  EXPECT_FALSE(c->ResetKubernetes(ctx));
  EXPECT_FALSE(c->EnsureKubeControllers(ctx));
  EXPECT_FALSE(c->StartProfile());
  EXPECT_FALSE(c->InstallWasmRuntimes());
  EXPECT_FALSE(c->UninstallWasmRuntimes());
  EXPECT_FALSE(c->StartKubernetes(ctx, {{{"ca.crt", "PEM"}}, {}, "binaries:1", true}));
  base::Error pull = c->PullKubernetes(ctx, {"mirror.example"});
  ASSERT_TRUE(pull);
  EXPECT_NE(pull.Message().find("pull from mirror.example refused"), std::string::npos) << pull.Message();
  // Each handler records before it answers and the calls are made one after another, so the order
  // is fixed and the list can be read here without the lock.
  EXPECT_EQ(asked, (std::vector<std::string>{"POST /norvak/shutdown", "POST /kubernetes/stop", "POST /kubernetes/reset",
                                             "POST /kubernetes/ensure-controllers", "POST /profiling/start",
                                             "POST /wasm/runtimes", "DELETE /wasm/runtimes",
                                             "start binaries:1 PEM report"}));

  // A caller whose context has ended sends nothing.
  auto [done, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before use, so both calls below must stop at the client's own check.
  cancel();
  EXPECT_TRUE(base::Is(c->ShutdownNorvak(done), base::ErrCanceled));
  EXPECT_TRUE(base::Is(c->Ping(done), base::ErrCanceled));
  // Still the eight entries compared above, so the cancelled shutdown reached no handler.
  EXPECT_EQ(asked.size(), 8u);
}

}  // namespace
}  // namespace norvak::osmason::common::client
