/*
 * Runs a container on a live engine behind the lifecycle server, and checks that the wait for an
 * engine gives up in time. The first test imports a tiny image into a storage root of its own,
 * then launches the daemon on that same root, so the image is there when the client creates the
 * container. Each NextState takes the next reported state, so the checks must follow the daemon's
 * order: starting, running, stopping. The second test needs no server, just a socket path where
 * nothing listens.
 */
#include "osmason/pkg/init/pkg/lifecycle-server/server.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "engineclient/client/client.h"
#include "osmason/pkg/init/pkg/lifecycle-server/lifecycle_test.h"
#include "platform/env_testing.h"
#include "standins/norvakd/daemon.h"

namespace norvak::osmason::init::lifecycle {
namespace {

namespace fs = std::filesystem;
using testing::ServerTest;

namespace container = engineclient::api::types::container;

// The whole engine path on this machine: the lifecycle server launches the daemon stand-in,
// which becomes the real engine service on the inherited raw socket; a container runs
// through the proxied engine socket; the shutdown route stops the daemon.
TEST_F(ServerTest, ARealEngineRunsAContainerThroughTheProxiedSocket) {
  if (!base::LookPath("podman").ok() || ::getuid() != 0) GTEST_SKIP() << "needs podman and root";
  std::string root = (dir_ / "root").string(), run = (dir_ / "run").string(), state = (dir_ / "state").string();
  std::vector<std::string> storage = {"--root", root, "--runroot", run};
  // The image holds just busybox and its sh link, with no shared libraries, so the container runs
  // only if the machine's busybox is statically linked.
  fs::create_directories(dir_ / "rootfs/bin");
  fs::copy_file("/bin/busybox", dir_ / "rootfs/bin/busybox");
  fs::create_symlink("busybox", dir_ / "rootfs/bin/sh");
  ASSERT_FALSE(base::Command("tar", {"-C", (dir_ / "rootfs").string(), "-cf", (dir_ / "img.tar").string(), "."}).Run());
  // Podman takes its storage flags before the subcommand, so they lead the argument list.
  std::vector<std::string> import = storage;
  import.insert(import.end(), {"import", (dir_ / "img.tar").string(), "localhost/lc-busybox:latest"});
  ASSERT_FALSE(base::Command("podman", import).Run());

  // A copy, so that the new command and readiness check leave the fixture's own configuration as
  // it was.
  auto daemon = std::make_shared<norvakd::Config>(*opts_.daemon);
  daemon->command = [=](const base::Context&)
      -> base::Result<std::pair<std::vector<std::string>, std::vector<std::string>>> {
    return std::make_pair(std::vector<std::string>{NORVAKD_PATH, "--data-root", root, "--exec-root", run},
                          std::vector<std::string>{"NORVAKD_STATE_DIR=" + state});
  };
  // The ping goes to the raw socket, straight to the daemon rather than through the proxy.
  daemon->ready = EnginePing("unix://" + opts_.rawSocket);
  opts_.daemon = daemon;
  auto server = Server::New(opts_);
  ASSERT_TRUE(server.ok());
  auto [ctx, cancel] = base::WithCancelCause(base::Context::Background());
  auto runf = (*server)->Start(ctx, cancel);
  ASSERT_TRUE(runf.ok()) << runf.error().Message();
  // The task borrows runf by reference, so it must be joined before this scope ends.
  base::Task task("server", [&, ctx = ctx] { (*runf)(ctx).IgnoreError(); });
  EXPECT_EQ(norvakd::kStarting, NextState());
  EXPECT_EQ(norvakd::kRunning, NextState());

  auto client = engineclient::client::NewClientWithOpts({engineclient::client::WithHost("unix://" + opts_.engineSocket)});
  ASSERT_TRUE(client.ok());
  auto bg = base::Context::Background();
  auto [ping, perr] = (*client)->Ping(bg);
  EXPECT_FALSE(perr) << perr.Message();
  container::Config config;
  config.Image = "localhost/lc-busybox:latest";
  config.Cmd = engineclient::api::types::strslice::StrSlice{"/bin/sh", "-c", "exit 7"};
  container::HostConfig host;
  host.NetworkMode = container::NetworkMode{"none"};
  auto created = (*client)->ContainerCreate(bg, &config, &host, nullptr, nullptr, "lc-e2e");
  ASSERT_TRUE(created.ok()) << created.error().Message();
  ASSERT_FALSE((*client)->ContainerStart(bg, created->ID, {}));
  // Asked after the start, because a container that is created but not yet started already counts
  // as not running. One that has exited by now still gives its code.
  auto q = (*client)->ContainerWait(bg, created->ID, "not-running");
  // Neither 0 nor 7, so a wait that brings no status fails the check below.
  int64_t code = -1;
  base::Select(bg, {base::SelectCase::Recv<container::WaitResponse>(*q.results, [&](auto v) {
                      if (v) code = v->StatusCode;
                    }),
                    base::SelectCase::Recv<base::Error>(*q.errors, [&](auto e) {
                      ADD_FAILURE() << (e ? e->Message() : "closed");
                    })});
  EXPECT_EQ(7, code);
  EXPECT_FALSE((*client)->ContainerRemove(bg, created->ID, {}));

  EXPECT_EQ(" 200", Lifecycle("POST", "/norvak/shutdown"));
  EXPECT_EQ(norvakd::kStopping, NextState());
  // The raw socket stays open for the next daemon: a request now waits, and never answers.
  auto [soon, stop_soon] = base::WithTimeout(bg, std::chrono::seconds(2));
  // The background context has no deadline, so without the two-second bound this ping would hang
  // the test.
  auto [after, aerr] = (*client)->Ping(soon);
  stop_soon();
  EXPECT_TRUE(aerr) << "the engine has gone";

  // Cancelling ends the run but not the lifecycle API, which needs its own stop after the join.
  cancel(base::ErrCanceled);
  task.Join();
  (*server)->StopVitals().IgnoreError();
  EXPECT_FALSE(standins::norvakd::RemoveEngineFolder(dir_.string()));
}

// The wait for the engine's socket to appear ends with its context, as the pings after it do.
TEST(EnginePingTest, EndsWithItsContextWhileNoEngineListens) {
  ::norvak::platform::testing::TempDir dir;
  // The run folder is never created, so the socket cannot appear within the 50 ms.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(50));
  base::Error err = EnginePing("unix://" + dir.Join("run/norvak.raw.sock"))(ctx);
  cancel();
  EXPECT_TRUE(base::Is(err, base::ErrDeadlineExceeded)) << err.Message();
  // The prefix shows that the wait for the socket ended, not a later ping.
  EXPECT_EQ(err.Message(), "waiting for engine: context deadline exceeded");
}

}  // namespace
}  // namespace norvak::osmason::init::lifecycle
