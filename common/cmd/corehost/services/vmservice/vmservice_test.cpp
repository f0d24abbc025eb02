#include "common/cmd/corehost/services/vmservice/vmservice.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "base/channel.h"
#include "base/loop.h"
#include "base/strings.h"
#include "base/task.h"
#include "base/testmain/threads.h"
#include "base/testmain/wait.h"
#include "common/pkg/paths/paths.h"
#include "platform/conn.h"

namespace norvak::corehost::services::vmservice {
namespace {

using namespace std::chrono_literals;

// A service in the "VM": reads its request to the end, then answers with it reversed, so that
// a half-closing client gets its answer after its own end of stream.
class ReverseService {
 public:
  explicit ReverseService(std::string path) : path_(std::move(path)) {
    listener_ = std::move(*platform::ListenUnix(path_, 0600, nullptr));
    task_ = base::Task("reverse service", [this] {
      while (true) {
        auto conn = listener_->Accept(base::Context::Background());
        if (!conn) return;
        std::string in;
        char buf[4096];
        while (true) {
          auto n = (*conn)->Read(buf, sizeof buf);
          if (!n || *n == 0) break;
          in.append(buf, *n);
        }
        std::string out(in.rbegin(), in.rend());
        (*conn)->Write(out.data(), out.size()).IgnoreError();
      }
    });
  }
  ~ReverseService() {
    listener_->Close().IgnoreError();
    task_.Join();
  }

 private:
  std::string path_;
  std::unique_ptr<platform::Listener> listener_;
  base::Task task_;
};

// Serves an initialised task from the event loop until its context ends.
class Serving {
 public:
  Serving(const ::norvak::services::InitResult& init, const base::Context& ctx) {
    init.start(ctx, [this](base::Error err) { (void)finished_.TrySend(err); });
  }
  // The task's result, once it has finished.
  base::Error Wait() { return finished_.Recv().value_or(base::Error::New("finished twice")); }

 private:
  base::Channel<base::Error> finished_{1};
};

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / ("vmservice-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string hostPath() const { return "unix://" + (dir / "host.sock").string(); }
  // Dials the guest path as a Unix socket in the test folder, or holds the dial until released.
  DialFunc dialInFolder() {
    return [this](const base::Context& ctx, const std::string& vm) -> base::Result<std::unique_ptr<netconn::Conn>> {
      dials++;
      if (!vmUp.Closed()) (void)vmUp.Recv(ctx);
      if (ctx.IsDone()) return ctx.Err();
      auto c = platform::DialUnix(ctx, (dir / vm).string());
      if (!c) return c.error();
      return std::unique_ptr<netconn::Conn>(platform::FromPlatform(std::move(*c), "unix"));
    };
  }
  std::string roundTrip(const std::string& request) {
    auto c = platform::DialUnix(base::Context::Background(), (dir / "host.sock").string());
    EXPECT_TRUE(c.ok());
    // A proxy whose dial failed may have closed the connection before the write: what it
    // answered is the test.
    (*c)->Write(request.data(), request.size()).IgnoreError();
    ::shutdown((*c)->fd(), SHUT_WR);
    std::string out;
    char buf[4096];
    while (true) {
      auto n = (*c)->Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      out.append(buf, *n);
    }
    return out;
  }

  std::filesystem::path dir;
  std::atomic<int> dials{0};
  base::Channel<int> vmUp;
};

TEST_F(ProxyTest, HalfCloseCarriesTheAnswerBackAndWaitsForTheVM) {
  ReverseService svc((dir / "svc.sock").string());
  Options opts;
  opts.dial = dialInFolder();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto init = InitProxy(ctx, VMService{hostPath(), "svc.sock", false}, opts);
  ASSERT_FALSE(init.err);
  Serving run(init, ctx);
  // The VM is not up yet: the client's connection is accepted and its answer comes once it is.
  base::Task release("vm up", [&] {
    while (dials.load() == 0) std::this_thread::yield();
    vmUp.Close();
  });
  EXPECT_EQ(roundTrip("hello"), "olleh");
  release.Join();
  std::string big(1 << 20, 'a');
  big[0] = 'z';
  std::string answer = roundTrip(big);
  ASSERT_EQ(answer.size(), big.size());
  EXPECT_EQ(answer.back(), 'z');
  cancel();
  base::Error runErr = run.Wait();
  EXPECT_FALSE(runErr) << runErr.Message();
}

// Stopping with a connection in flight (its VM dial still waiting) ends the connection first:
// once the task has finished, nothing of it runs.
TEST_F(ProxyTest, StopWithAConnectionInFlightLeavesNothingRunning) {
  Options opts;
  std::atomic<bool> dial_returned{false};
  base::Channel<int> in_dial(1);
  opts.dial = [&](const base::Context& ctx, const std::string&) -> base::Result<std::unique_ptr<netconn::Conn>> {
    (void)in_dial.TrySend(1);
    ctx.Wait();  // a VM that never answers
    dial_returned = true;
    return ctx.Err();
  };
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto init = InitProxy(ctx, VMService{hostPath(), "svc.sock", false}, opts);
  ASSERT_FALSE(init.err);
  Serving run(init, ctx);
  auto c = platform::DialUnix(base::Context::Background(), (dir / "host.sock").string());
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(in_dial.Recv().has_value());
  cancel();
  EXPECT_FALSE(run.Wait());
  EXPECT_TRUE(dial_returned);
  // The client sees its connection end, and the pipe no longer accepts.
  char b;
  auto n = (*c)->Read(&b, 1);
  EXPECT_TRUE(!n.ok() || *n == 0);
  EXPECT_FALSE(platform::DialUnix(base::Context::Background(), (dir / "host.sock").string()).ok());
}

// With the forwarder's own dial and no VM, accepted connections wait in the dial queue as
// registrations: they add no thread, and stopping ends each of them.
TEST_F(ProxyTest, ConnectionsWaitingForTheVMHoldNoThreadAndTheStopEndsThem) {
  auto threads = [] { return testmain::ThreadsNamed({""}).size(); };
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The forwarder's own dial, counted: a connection still in the listener's queue when the
  // forwarder stops is not ended by the stop.
  Options opts;
  opts.dialLater = [this, real = ForwarderDialLater()](const base::Context& c, const std::string& vm, DialDone done) {
    dials++;
    return real(c, vm, std::move(done));
  };
  auto init = InitProxy(ctx, VMService{hostPath(), "svc.sock", false}, opts);
  ASSERT_FALSE(init.err);
  Serving run(init, ctx);
  std::vector<std::unique_ptr<platform::Conn>> clients;
  auto connect = [&] {
    auto c = platform::DialUnix(base::Context::Background(), (dir / "host.sock").string());
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE((*c)->Write("x", 1).ok());
    clients.push_back(std::move(*c));
  };
  auto waiting = [] { return testmain::ThreadsNamed({"vm service"}); };
  {
    // The loop's pool as the connections find it: its one worker kept warm running.
    base::Channel<bool> ran(1);
    base::LoopRegistration warm = base::EventLoop::Process().Post("warm", [&ran] { (void)ran.TrySend(true); });
    ASSERT_TRUE(ran.Recv().has_value());
  }
  const size_t before = threads();
  for (int i = 0; i < 20; ++i) connect();
  ASSERT_TRUE(testmain::WaitUntil([&] { return dials.load() == 20; }, 30s)) << dials.load() << " dials";
  EXPECT_TRUE(testmain::WaitUntil([&] { return waiting().empty() && threads() <= before; }, 10s))
      << threads() << " threads, " << before << " before; " << base::Join(waiting(), ", ");
  cancel();
  EXPECT_FALSE(run.Wait());
  for (auto& c : clients) {
    char b;
    auto n = c->Read(&b, 1);
    EXPECT_TRUE(!n.ok() || *n == 0);
  }
}

TEST_F(ProxyTest, DialFailureClosesOnlyThatConnection) {
  vmUp.Close();
  Options opts;
  opts.dial = dialInFolder();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto init = InitProxy(ctx, VMService{hostPath(), "missing.sock", false}, opts);
  ASSERT_FALSE(init.err);
  Serving run(init, ctx);
  EXPECT_EQ(roundTrip("x"), "");
  EXPECT_EQ(roundTrip("y"), "");  // the proxy still accepts
  cancel();
  EXPECT_FALSE(run.Wait());
}

TEST_F(ProxyTest, EmptyHostOnlyWaitsAndBusyHostFails) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto init = InitProxy(ctx, VMService{"", "svc.sock", false});
  ASSERT_FALSE(init.err);
  cancel();
  EXPECT_FALSE(init.run(ctx));
  std::filesystem::create_directories(dir / "taken.sock" / "inner");
  auto busy = InitProxy(base::Context::Background(), VMService{"unix://" + (dir / "taken.sock").string(), "x", false});
  ASSERT_TRUE(busy.err);
  EXPECT_EQ(busy.err.Message().rfind("setting up vm service proxy listener: listening on unix://", 0), 0u)
      << busy.err.Message();
}

TEST(ProxyTableTest, PipesAndGuestPaths) {
  paths::Init(paths::ModeHost);
  auto rows = ProxyTable([](std::string_view name) { return "pipe:" + std::string(name); });
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0].task, "VM control init");
  EXPECT_EQ(rows[0].svc.Vm, "control-init");
  for (const auto& r : rows) {
    if (r.task == "VM lifecycle server") {
      EXPECT_EQ(r.svc.Vm, "/run/guest-services/lifecycle-server.sock");
    }
    if (r.task == "Norvak raw socket forwarder") {
      EXPECT_EQ(r.svc.Host, "pipe:norvak_engine_linux");
    }
    EXPECT_EQ(r.svc.TrafficIsUserActivity,
              r.task == "VM container filesystem service" || r.task == "VM devenv volumes service")
        << r.task;
  }
}

}  // namespace
}  // namespace norvak::corehost::services::vmservice
