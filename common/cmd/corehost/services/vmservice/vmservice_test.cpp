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
#include "common/pkg/socketforward/libproxy/multiplexer.h"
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
  std::unique_ptr<netconn::SocketListener> listener_;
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
      return std::unique_ptr<netconn::Conn>(std::move(*c));
    };
  }
  std::string roundTrip(const std::string& request) {
    auto c = platform::DialUnix(base::Context::Background(), (dir / "host.sock").string());
    EXPECT_TRUE(c.ok());
    // A proxy whose dial failed may have closed the connection before the write: what it
    // answered is the test.
    (*c)->Write(request.data(), request.size()).IgnoreError();
    ::shutdown((*c)->Fd(), SHUT_WR);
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
  std::vector<std::unique_ptr<netconn::FdConn>> clients;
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

// The VM's end of each connection is a channel of a multiplexer over a socket pair, as the
// forwarder's own dial gives it: an idle connection then holds no thread, wakes for bytes and
// half-closes either way, and the forwarder's stop ends it and waits for it.
TEST_F(ProxyTest, AnIdleConnectionHoldsNoThreadAndWakesForBytesHalfClosesAndTheStop) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  auto fdConn = [](int fd) -> std::shared_ptr<netconn::Conn> {
    return std::make_shared<netconn::FdConn>(fd, netconn::Addr{"unix", "link"}, netconn::Addr{"unix", "link"});
  };
  using socketforward::libproxy::PeerType;
  base::Result<std::shared_ptr<socketforward::libproxy::Multiplexer>> vm = base::Errorf("not made");
  base::Task vm_side("vm handshake", [&, v = fdConn(fds[1])] {
    vm = socketforward::libproxy::NewMultiplexer("vm", socketforward::libproxy::NewConnTransport(v), PeerType::Engine);
  });
  auto host = socketforward::libproxy::NewMultiplexer("host", socketforward::libproxy::NewConnTransport(fdConn(fds[0])),
                                                      PeerType::Host);
  vm_side.Join();
  ASSERT_TRUE(host.ok() && vm.ok());
  base::TaskGroup muxes;
  muxes.Go("host mux", [m = *host](const base::Context& c) { m->Run(c); });
  muxes.Go("vm mux", [m = *vm](const base::Context& c) { m->Run(c); });

  Options opts;
  opts.dial = [m = *host](const base::Context&, const std::string& path) -> base::Result<std::unique_ptr<netconn::Conn>> {
    socketforward::libproxy::Destination d;
    d.Proto = socketforward::libproxy::ProtoUnix;
    d.Path = path;
    auto ch = m->Dial(d);
    if (!ch.ok()) return ch.error();
    return std::unique_ptr<netconn::Conn>(std::move(*ch));
  };
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto init = InitProxy(ctx, VMService{hostPath(), "svc.sock", false}, opts);
  ASSERT_FALSE(init.err);
  Serving run(init, ctx);

  struct Ends {
    std::unique_ptr<netconn::FdConn> client;
    std::shared_ptr<netconn::Conn> service;  // the VM's end of the channel
  };
  auto readToEnd = [](auto& c) {
    std::string out;
    char buf[4096];
    for (;;) {
      auto n = c.Read(buf, sizeof buf);
      if (!n || *n == 0) return out;
      out.append(buf, *n);
    }
  };
  auto open = [&] {
    Ends e;
    auto c = platform::DialUnix(base::Context::Background(), (dir / "host.sock").string());
    EXPECT_TRUE(c.ok());
    e.client = std::move(*c);
    auto a = (*vm)->Accept(base::Context::Background());
    EXPECT_TRUE(a.ok());
    e.service = std::move(a->conn);
    // One exchange each way, so that both ways have run and parked again.
    char got[5];
    EXPECT_TRUE(e.client->Write("hello", 5).ok());
    for (size_t n = 0; n < 5;) n += e.service->Read(got + n, 5 - n).value_or(5);
    EXPECT_TRUE(e.service->Write("olleh", 5).ok());
    for (size_t n = 0; n < 5;) n += e.client->Read(got + n, 5 - n).value_or(5);
    EXPECT_EQ(std::string(got, 5), "olleh");
    return e;
  };
  auto holders = [] { return testmain::ThreadsNamed({"vm service", "proxy-to"}); };

  struct Case {
    bool client_first;  // who half-closes first; the other answers after that end
    size_t up, down;
  };
  const Case cases[] = {{true, 3 << 20, 300001}, {false, 1, 2 << 20}, {true, 0, 0}};
  std::vector<Ends> conns;
  for (size_t i = 0; i < std::size(cases) + 1; ++i) conns.push_back(open());
  EXPECT_TRUE(testmain::WaitUntil([&] { return holders().empty(); }, 10s)) << base::Join(holders(), ", ");
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(testing::Message() << "case " << i);
    Ends& e = conns[i];
    const std::string up(c.up, 'u'), down(c.down, 'd');
    std::string heard_up, heard_down;
    // The second side starts once the first has ended its stream.
    base::Task second("second", [&] {
      if (c.client_first) {
        heard_up = readToEnd(*e.service);
        EXPECT_TRUE(down.empty() || e.service->Write(down.data(), down.size()).ok());
        EXPECT_FALSE(e.service->CloseWrite());
      } else {
        heard_down = readToEnd(*e.client);
        EXPECT_TRUE(up.empty() || e.client->Write(up.data(), up.size()).ok());
        ::shutdown(e.client->Fd(), SHUT_WR);
      }
    });
    if (c.client_first) {
      EXPECT_TRUE(up.empty() || e.client->Write(up.data(), up.size()).ok());
      ::shutdown(e.client->Fd(), SHUT_WR);
      heard_down = readToEnd(*e.client);
    } else {
      EXPECT_TRUE(down.empty() || e.service->Write(down.data(), down.size()).ok());
      EXPECT_FALSE(e.service->CloseWrite());
      heard_up = readToEnd(*e.service);
    }
    second.Join();
    EXPECT_TRUE(heard_up == up) << heard_up.size() << " of " << up.size() << " bytes up";
    EXPECT_TRUE(heard_down == down) << heard_down.size() << " of " << down.size() << " bytes down";
  }
  // The stop ends the connection left open, and finishes only once it has ended.
  cancel();
  EXPECT_FALSE(run.Wait());
  Ends& last = conns.back();
  EXPECT_EQ(readToEnd(*last.client), "");
  EXPECT_EQ(readToEnd(*last.service), "");
  muxes.Stop();
  (*host)->Close().IgnoreError();
  (*vm)->Close().IgnoreError();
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
