#include "common/cmd/corehost/internal/handlers/pause/pause.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/strings.h"
#include "base/task.h"
#include "base/testmain/threads.h"
#include "base/testmain/wait.h"
#include "common/cmd/corehost/internal/app/fixture_test.h"
#include "common/cmd/corehost/internal/handlers/routetest.h"
#include "common/pkg/services/services.h"
#include "common/pkg/socketforward/libproxy/multiplexer.h"
#include "osmason/pkg/init/procd/procd.h"

namespace norvak::corehost::handlers::pause {
namespace {

namespace fs = std::filesystem;
using JSON = base::json::Any;

std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::string s;
  std::getline(in, s);
  return s;
}
void put(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << s;
}

// The VM's real process-control service over a cgroup tree of plain files, on a socket of its
// own; the pause group reaches it as it reaches the VM's socket.
class PauseRoutes : public testing::RouteTest {
 protected:
  void SetUp() override {
    RouteTest::SetUp();
    cg = root_ + "/cgroup";
    put(cg + "/cgroup.controllers", "");
    put(cg + "/cgroup.procs", "");
    for (auto d : {"work", "svc", "procd-paused"}) put(cg + "/" + d + "/cgroup.freeze", "0");
    put(cg + "/procd-paused/cgroup.procs", "");
    put(root_ + "/proc/self/cgroup", "0::/svc\n");
    socket = root_ + "/procd.sock";
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    stopProcd = cancel;
    auto l = services::ListenUnix(ctx, socket);
    ASSERT_TRUE(l.ok());
    listener = std::move(*l);
    procdTask = base::Task("procd", [this, ctx = ctx] {
      osmason::init::procd::Procd p({false, nullptr, cg, root_ + "/proc", ""});
      p.Run(ctx, *listener).IgnoreError();
    });
    factory = component::NewFactory(loader);
    stateGroup = std::make_shared<state::Handler>(component::NewSettings<state::settings>(factory));
    auto [backend, stop] = base::WithCancel(base::Context::Background());
    stopBackend = stop;
    handler = NewHandler(backend, stateGroup, [this](const base::Context& c, const std::string&) {
      return platform::DialUnix(c, socket);
    });
    Start({handler.get(), stateGroup.get()}, "pause-routes");
  }
  void TearDown() override {
    stopBackend();
    stopProcd();
    procdTask.Join();
    RouteTest::TearDown();
    handler.reset();
  }
  std::string frozen() { return read(cg + "/work/cgroup.freeze"); }
  // The next status on /pause/events that differs from `last`.
  JSON nextStatus(ipc::testing::StreamingCurl& s) { return testing::RouteTest::NextData(s); }
  // Waits for the summary's pause flag to read `paused`.
  void awaitPaused(bool paused) {
    EXPECT_TRUE(testmain::WaitUntil([&] { return handler->GetPauseStatus(base::Context::Background()).IsPaused == paused; }))
        << "paused " << paused;
  }

  std::string cg, socket;
  base::CancelFunc stopProcd, stopBackend;
  std::unique_ptr<netconn::SocketListener> listener;
  base::Task procdTask;
  std::shared_ptr<corehost::app::contentLoader> loader = std::make_shared<corehost::app::contentLoader>();
  std::shared_ptr<component::Factory> factory;
  std::shared_ptr<state::Handler> stateGroup;
  std::shared_ptr<Handler> handler;
};

TEST_F(PauseRoutes, TheUserPausesAndResumesTheVM) {
  auto pushed = Stream("/pause/state");
  auto first = JSON::parse(pushed->Line());
  EXPECT_EQ(first.at("source"), "pause");
  EXPECT_EQ(first.at("status"), "resumed");
  EXPECT_EQ(first.at("content"), "init");

  auto statuses = Stream("/pause/events");
  // The group first pings the VM's service for one second and takes silence for a VM that is
  // not running; a loaded machine can be that slow, so a pause that found nobody is repeated.
  for (int i = 0; i < 30 && frozen() != "1"; ++i) ASSERT_EQ(Curl("POST", "/pause").status, 200);
  EXPECT_EQ(frozen(), "1");
  awaitPaused(true);
  EXPECT_EQ(nextStatus(*statuses).at("isPaused"), true);
  auto client = Client();
  EXPECT_TRUE(client->GetPauseStatus(base::Context::Background()).value().IsPaused);
  EXPECT_TRUE(client->GetBackendState(base::Context::Background()).value().IsPaused);

  for (int i = 0; i < 30 && frozen() != "0"; ++i) EXPECT_FALSE(client->UnpauseEngine(base::Context::Background()));
  EXPECT_EQ(frozen(), "0");
  awaitPaused(false);
  EXPECT_EQ(nextStatus(*statuses).at("isPaused"), false);
  std::vector<std::string> seen;
  while (seen.size() < 2) {
    auto e = JSON::parse(pushed->Line());
    if (e.at("source") == "pause") seen.push_back(e.at("status"));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"paused", "resumed"}));
}

TEST_F(PauseRoutes, EveryRouteRefusesTheVM) {
  CheckAccess({
      {"GET", "/pause/status", "", 200, 403},
      {"GET", "/pause/status?x=1", "", 200, 403},
  });
  EXPECT_EQ(Curl("POST", "/pause", "", true).status, 403);
  EXPECT_EQ(Curl("POST", "/unpause", "", true).status, 403);
  EXPECT_EQ(StreamStatus("/pause/events", true), 403);
  EXPECT_EQ(StreamStatus("/pause/state", true), 200);
  EXPECT_EQ(frozen(), "0");
}

TEST_F(PauseRoutes, AfterTheResourceSaverStoppedTheVMOnlyTheShownStateToggles) {
  handler->SetIdleShutdown(true);
  state::Event idle;
  idle.Idle = "shutdown";
  ASSERT_FALSE(stateGroup->HandleEvent(idle));
  auto statuses = Stream("/pause/events");
  ASSERT_EQ(Curl("POST", "/pause").status, 200);
  EXPECT_EQ(nextStatus(*statuses).at("isPaused"), true);
  EXPECT_EQ(frozen(), "0");
  ASSERT_EQ(Curl("POST", "/unpause").status, 200);
  EXPECT_EQ(nextStatus(*statuses).at("isPaused"), false);
  EXPECT_EQ(frozen(), "0");
}

TEST_F(PauseRoutes, TheResourceSaversPauseIsNotShownAndAServiceThatIsGoneIsNoFailure) {
  auto statuses = Stream("/pause/events");
  // As with the user's pause, silence of the VM's service within its second on a loaded
  // machine reads as a VM that is not running; the resource saver's pause is then repeated.
  for (int i = 0; i < 30 && frozen() != "1"; ++i) ASSERT_FALSE(handler->DoIdlePause(base::Context::Background()));
  EXPECT_EQ(frozen(), "1");
  awaitPaused(true);
  // A user pause now shows the pause.
  ASSERT_EQ(Curl("POST", "/pause").status, 200);
  EXPECT_EQ(nextStatus(*statuses).at("isPaused"), true);
  ASSERT_FALSE(handler->Unpause(base::Context::Background()));
  EXPECT_EQ(frozen(), "0");
  awaitPaused(false);
  stopProcd();
  procdTask.Join();
  EXPECT_EQ(Curl("POST", "/pause").status, 200);
  EXPECT_EQ(Curl("POST", "/unpause").status, 200);
}

// The VM's end of the bridge as a channel kept open across the link's end: the peer's close
// never arrives, so only the bridge's own close of it ends its read.
TEST(ProcdBridge, TheClientsCloseEndsABridgeWhoseVMSideNeverEnds) {
  int vm[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, vm), 0);
  auto dial = BridgedDial([&](const base::Context&) -> base::Result<std::unique_ptr<netconn::Conn>> {
    return std::unique_ptr<netconn::Conn>(
        std::make_unique<netconn::FdConn>(vm[0], netconn::Addr{"unix", ""}, netconn::Addr{"unix", "procd"}));
  });
  auto client = dial(base::Context::Background(), "");
  ASSERT_TRUE(client.ok()) << client.error().Message();
  ASSERT_TRUE((*client)->Write("ping", 4).ok());
  char buf[4];
  ASSERT_EQ(::read(vm[1], buf, sizeof buf), 4);
  client->reset();
  pollfd p{vm[1], 0, 0};  // only the hang-up of a full close wakes it
  const int ready = ::poll(&p, 1, 30000);
  const bool closed = ready == 1 && (p.revents & POLLHUP);
  ::close(vm[1]);  // frees a bridge that still waits
  EXPECT_TRUE(closed) << "the bridge kept the VM's channel open after its client had gone";
}

// A bridge to a channel of the VM's link waits on the event loop both ways: idle, it holds no
// thread; woken, it carries bytes both ways, and the client's close closes the channel.
TEST(ProcdBridge, ABridgeToAChannelHoldsNoThreadWhileIdle) {
  namespace lp = ::norvak::socketforward::libproxy;
  int link[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, link), 0);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Result<std::shared_ptr<lp::Multiplexer>> vmMux = base::Error::New("not made");
  // The link's ends as the socket forwarder has them: sockets, which its channels splice.
  auto end = [](int fd) {
    return lp::NewConnTransport(std::make_shared<netconn::FdConn>(fd, netconn::Addr{"unix", ""}, netconn::Addr{"unix", ""}));
  };
  base::Task made("vm end", [&] { vmMux = lp::NewMultiplexer("vm", end(link[1]), lp::PeerType::Engine); });
  auto hostMux = lp::NewMultiplexer("host", end(link[0]), lp::PeerType::Host);
  made.Join();
  ASSERT_TRUE(hostMux.ok() && vmMux.ok());
  base::Task hostRun("host mux", [&, c = ctx] { (*hostMux)->Run(c); });
  base::Task vmRun("vm mux", [&, c = ctx] { (*vmMux)->Run(c); });
  std::shared_ptr<netconn::Conn> procd;
  auto dial = BridgedDial([&](const base::Context&) -> base::Result<std::unique_ptr<netconn::Conn>> {
    lp::Destination d;
    d.Proto = lp::ProtoUnix;
    d.Path = "/run/guest-services/procd.sock";
    auto ch = (*hostMux)->Dial(d);
    if (!ch.ok()) return ch.error();
    return std::unique_ptr<netconn::Conn>(std::move(*ch));
  });
  auto client = dial(base::Context::Background(), "");
  ASSERT_TRUE(client.ok()) << client.error().Message();
  auto accepted = (*vmMux)->Accept(ctx);
  ASSERT_TRUE(accepted.ok());
  procd = std::move(accepted->conn);
  auto holders = [] { return testmain::ThreadsNamed({"procd bridge", "proxy-to"}); };
  for (int i = 0; i < 2; i++) {
    SCOPED_TRACE(i);
    ASSERT_TRUE((*client)->Write("ping", 4).ok());
    char buf[4];
    ASSERT_TRUE(procd->Read(buf, 4).ok());
    EXPECT_EQ(std::string(buf, 4), "ping");
    ASSERT_TRUE(procd->Write("pong", 4).ok());
    auto n = (*client)->Read(buf, 4);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(std::string(buf, *n), std::string("pong").substr(0, *n));
    EXPECT_TRUE(testmain::WaitUntil([&] { return holders().empty(); })) << base::Join(holders(), ", ");
  }
  client->reset();
  char b;
  EXPECT_FALSE(procd->Read(&b, 1).ok()) << "the channel stayed open after the client had gone";
  procd->Close().IgnoreError();
  cancel();
  hostRun.Join();
  vmRun.Join();
}

}  // namespace
}  // namespace norvak::corehost::handlers::pause
