/*
 * Checks the engine clients and the wait loop against test servers on Unix sockets, and against a
 * real engine where one is available. NORVAK_PIPE_DIR names a folder in which a socket called like
 * the pipe stands in for it, so a test must set the variable and start its server there before a
 * client sends anything. The path mode is state of the whole process, which is why tests that
 * build pipe addresses reset it before and after. The wait tests use plain socket clients and so
 * need neither.
 */
#include "common/pkg/norvak/norvak.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/testmain/wait.h"
#include "common/pkg/logger/logger_testing.h"
#include "common/pkg/paths/paths.h"
#include "common/pkg/paths/paths_testing.h"
#include "engineclient/enginetest/engine.h"
#include "base/task.h"
#include "common/pkg/httpclient/httptest/server.h"
#include "platform/env_testing.h"

namespace norvak::engineapi {
namespace {

namespace client = engineclient::client;
using httpclient::httptest::RecordedRequest;
using httpclient::httptest::Reply;
using httpclient::httptest::Server;

// An engine with API version 1.40 on a Unix socket at path.
std::unique_ptr<Server> StartOldEngine(const std::string& path) {
  // Every request gets the same reply, whatever its path: the Api-Version header serves the
  // negotiation, and the body is enough for tests that look only at what was requested.
  auto server = Server::Start([](const RecordedRequest&) { return Reply{.Headers = {{"Api-Version", "1.40"}}, .Body = "OK"}; },
                              {.unix_path = path});
  // Thrown because the helper returns the server itself and so cannot use ASSERT, which needs a
  // void function.
  if (!server.ok()) throw std::runtime_error(server.error().Message());
  return std::move(*server);
}

// Every constructor reads the integration-test prefix, which needs the program's mode.
class HostModeTest : public ::testing::Test {
 protected:
  // The reset comes first so that a mode left by an earlier test cannot carry over into Init.
  void SetUp() override {
    paths::testing::Reset();
    paths::Init(paths::ModeHost);
  }
  void TearDown() override { paths::testing::Reset(); }
};
using RawClientTest = HostModeTest;
using RealEngineTest = HostModeTest;

std::string RequestLine(const RecordedRequest& req) { return req.Method + " " + req.Target; }

// Covers both modes in one test, so it sets up the paths itself instead of using the fixture.
TEST(PipeHostTest, CarriesTheIntegrationTestPrefix) {
  platform::testing::TempDir dir;
  paths::testing::Reset();
  paths::Init(paths::ModeHost);
  EXPECT_EQ(PipeHost(kLinuxEnginePipe), "npipe://\\\\.\\pipe\\norvak_engine_linux");
  // The mode is chosen anew for the second half, and the root has to be set before Init.
  paths::testing::Reset();
  std::filesystem::create_directories(dir.Join("itroot"));
  paths::SetIntegrationTestsRoot(dir.Join("itroot"));
  paths::Init(paths::ModeIntegrationTests);
  // The prefix is the last part of the root's path, "itroot", put directly before the pipe name.
  EXPECT_EQ(PipeHost(kLinuxEnginePipe), "npipe://\\\\.\\pipe\\itrootnorvak_engine_linux");
  // Leaves no mode behind for the tests that follow in this process.
  paths::testing::Reset();
}

// Each client can succeed only if it picked the right pipe, since just that pipe's socket has a
// server during its turn.
TEST_F(RawClientTest, EachConstructorTalksOnItsPipe) {
  platform::testing::TempDir dir;
  platform::testing::ScopedEnv env;
  env.Set("NORVAK_PIPE_DIR", dir.Join("pipes"));
  std::filesystem::create_directories(dir.Join("pipes"));
  ::chmod(dir.Join("pipes").c_str(), 0700);

  struct Case {
    std::string_view pipe;
    std::function<base::Result<client::ClientPtr>()> make;
  };
  // The last case passes no options, so it must behave like the first.
  const std::vector<Case> cases = {
      {kLinuxEnginePipe, NewLinuxRawClient},
      {kWindowsEnginePipe, NewWindowsRawClient},
      {kCurrentEnginePipe, NewClientWithCurrentEngine},
      {kLinuxEnginePipe, [] { return NewLinuxRawClientWithOptions({}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pipe);
    // The server lives for one turn of the loop, which frees the Linux pipe's socket path before
    // the last case uses it again.
    auto engine = StartOldEngine(dir.Join("pipes/" + std::string(c.pipe)));
    base::Result<client::ClientPtr> cli = c.make();
    ASSERT_TRUE(cli.ok()) << cli.error().Message();
    client::RequestResult r = (*cli)->get(base::Context::Background(), "/version", {}, {});
    ASSERT_FALSE(r.err) << r.err.Message();
    // Negotiation pings first and adopts the engine's older version.
    const std::vector<RecordedRequest> reqs = engine->Requests();
    // Exactly two requests: one ping for the negotiation, then the call itself.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(RequestLine(reqs[0]), "HEAD /_ping");
    EXPECT_EQ(RequestLine(reqs[1]), "GET /v1.40/version");
    for (const RecordedRequest& req : reqs) EXPECT_EQ(req.Header.Get("User-Agent"), "Norvak-Desktop");
  }
}

// A host given by the caller wins over the pipe's, while the other defaults, user agent and
// negotiation, stay in force. No pipe folder is set up, as the pipe must not be used.
TEST_F(RawClientTest, CallerHostOverridesThePipe) {
  platform::testing::TempDir dir;
  auto engine = StartOldEngine(dir.Join("other.sock"));
  const std::string host = "unix://" + engine->Addr();
  base::Result<client::ClientPtr> cli =
      NewLinuxRawClientWithOptions({client::WithHost(host)});
  ASSERT_TRUE(cli.ok()) << cli.error().Message();
  EXPECT_EQ((*cli)->DaemonHost(), host);
  client::RequestResult r = (*cli)->get(base::Context::Background(), "/info", {}, {});
  ASSERT_FALSE(r.err) << r.err.Message();
  const std::vector<RecordedRequest> reqs = engine->Requests();
  // The first request is the negotiation's ping; the second shows the version it settled on.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(RequestLine(reqs[1]), "GET /v1.40/info");
  EXPECT_EQ(reqs[1].Header.Get("User-Agent"), "Norvak-Desktop");
}

TEST(WaitForEngineTest, EndsWithTheContext) {
  platform::testing::TempDir dir;
  // Nothing listens on this socket, so the ping fails and the loop gets as far as looking at the
  // context.
  base::Result<client::ClientPtr> cli = client::NewClientWithOpts({client::WithHost("unix://" + dir.Join("absent"))});
  ASSERT_TRUE(cli.ok());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before the wait begins, so the test does not sit through the one-second poll.
  cancel();
  base::Error err = WaitForEngineWithContext(ctx, **cli);
  EXPECT_EQ(err.Message(), "waiting for engine: context canceled");
  // The wrapped error must still be recognisable as a cancellation, not just carry its text.
  EXPECT_TRUE(base::Is(err, base::ErrCanceled));
}

// First an engine that is already up, which must log nothing, then one that starts late, which
// must log progress.
TEST(WaitForEngineTest, ReportsProgressWhileTheEngineIsAway) {
  auto& log = logger::testing::CapturedLog::Get();
  platform::testing::TempDir dir;
  const std::string sock = dir.Join("engine.sock");
  base::Result<client::ClientPtr> cli = client::NewClientWithOpts({client::WithHost("unix://" + sock)});
  ASSERT_TRUE(cli.ok());
  // With these periods a progress line is due after about five or six polls of 20 ms, instead of
  // after 30 seconds.
  constexpr auto kPoll = std::chrono::milliseconds(20);
  constexpr auto kProgress = std::chrono::milliseconds(100);

  {
    auto engine = StartOldEngine(sock);
    log.Take();
    EXPECT_FALSE(detail::WaitForEngine(base::Context::Background(), **cli, kPoll, kProgress));
    // A first ping that succeeds returns before the progress check is reached.
    EXPECT_TRUE(log.Matching("wait for engine").empty());
  }

  // The engine comes up only after a few progress periods.
  log.Take();
  // Declared before the task that fills it, and kept until the end of the test so that the engine
  // stays up for the waiting loop.
  std::unique_ptr<Server> late;
  base::Task starter("late engine", [&] {
    // Two progress lines first, however slowly the machine runs the waiting loop.
    EXPECT_TRUE(testmain::WaitUntil(
        [&] { return log.Matching("wait for engine: still waiting for API to respond after ").size() >= 2; }));
    late = StartOldEngine(sock);
  });
  // Runs on the test's own thread while the task watches the log; it can return only once the task
  // has started the engine.
  EXPECT_FALSE(detail::WaitForEngine(base::Context::Background(), **cli, kPoll, kProgress));
  starter.Join();
  const std::vector<std::string> lines = log.Matching("wait for engine: still waiting for API to respond after ");
  // At least two, not exactly: more lines may be logged before the engine is up.
  EXPECT_GE(lines.size(), 2u);
}


// Reaches one engine in two ways, by the pipe's name and by a host given as an option, and expects
// the same negotiation from both.
TEST_F(RealEngineTest, ReachedOverThePipeAndOverItsSocket) {
  if (!engineclient::enginetest::Available()) GTEST_SKIP() << "no engine program on this machine";
  base::Result<std::unique_ptr<engineclient::enginetest::Engine>> engine = engineclient::enginetest::Engine::Start();
  ASSERT_TRUE(engine.ok()) << engine.error().Message();
  platform::testing::TempDir dir;
  platform::testing::ScopedEnv env;
  env.Set("NORVAK_PIPE_DIR", dir.Join("pipes"));
  std::filesystem::create_directories(dir.Join("pipes"));
  ::chmod(dir.Join("pipes").c_str(), 0700);
  // The pipe stand-in's socket for the Linux engine pipe is the engine's own socket.
  std::filesystem::create_symlink((*engine)->Socket(), dir.Join("pipes/norvak_engine_linux"));

  // One limit of 60 seconds covers both clients, so an engine that never answers fails the test
  // instead of hanging it.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
  std::vector<base::Result<client::ClientPtr>> clients = {
      NewLinuxRawClient(), NewLinuxRawClientWithOptions({client::WithHost((*engine)->Host())})};
  for (base::Result<client::ClientPtr>& cli : clients) {
    ASSERT_TRUE(cli.ok()) << cli.error().Message();
    SCOPED_TRACE((*cli)->DaemonHost());
    ASSERT_FALSE(WaitForEngineWithContext(ctx, **cli));
    client::RequestResult r = (*cli)->get(ctx, "/version", {}, {});
    ASSERT_FALSE(r.err) << r.err.Message();
    client::ensureReaderClosed(r.resp);
    // The engine speaks an older API than the client: negotiation took its version.
    EXPECT_EQ((*cli)->ClientVersion(), r.resp->Header.Get("Api-Version"));
    // Without this, a client that never negotiated could pass the check above when its default
    // happened to equal the engine's version.
    EXPECT_NE((*cli)->ClientVersion(), client::DefaultVersion);
  }
}

}  // namespace
}  // namespace norvak::engineapi
