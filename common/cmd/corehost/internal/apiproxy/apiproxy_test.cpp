#include "common/cmd/corehost/internal/apiproxy/apiproxy.h"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <thread>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/strings.h"
#include "base/testmain/descriptors.h"
#include "base/testmain/wait.h"
#include "common/pkg/logger/logger_testing.h"
#include "common/pkg/proxy/dialer.h"
#include "common/pkg/proxy/proxy_testing.h"
#include "engineclient/enginetest/engine.h"
#include "platform/env_testing.h"

namespace norvak::corehost::apiproxy {
namespace {

using engineclient::enginetest::FixtureEngine;
using httpclient::httptest::RecordedRequest;
using httpclient::httptest::Reply;

std::unique_ptr<FixtureEngine> NamedEngine(const std::string& name) {
  auto e = FixtureEngine::Start([name](const RecordedRequest&) {
    Reply r;
    r.Body = name;
    return r;
  });
  return e.ok() ? std::move(*e) : nullptr;
}

size_t OpenDescriptors() {
  size_t n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (dirent* e = d ? ::readdir(d) : nullptr) n += e->d_name[0] != '.';
  if (d) ::closedir(d);
  return n;
}

// The body of the answer to GET /_ping on the Unix socket `path`.
std::string Which(const std::string& path) {
  std::string got = proxy::testing::RawExchange(path, "GET /_ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  auto body = got.find("\r\n\r\n");
  if (body == std::string::npos) return "no answer: " + got;
  // The engine's sized answer as it sent it.
  return got.substr(body + 4);
}

class APIProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    linux_ = NamedEngine("linux");
    windows_ = NamedEngine("windows");
    ASSERT_TRUE(linux_ && windows_);
  }
  // A fresh set of engine pipes: a server shuts its pipes down when it goes.
  void OpenPipes() {
    listeners_.Close().IgnoreError();
    listeners_ = {};
    pipes_ = dir_.Join(std::to_string(++generation_));
    for (const char* name : {"engine", "desktop", "linux", "windows"}) {
      auto l = socket::ListenUnix("unix://" + Pipe(name));
      ASSERT_TRUE(l.ok());
      listeners_.Add(std::move(*l));
    }
  }
  std::string Pipe(const std::string& name) const { return pipes_ + "/" + name; }
  void TearDown() override {
    cancel_();
    serve_.Join();
    server_.reset();
    listeners_.Close().IgnoreError();
  }
  void Start(apiProxySettings settings) {
    NewServer(settings);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    serve_ = base::Task("test-serve", [this, ctx] { serve_err_ = server_->Serve(ctx, listeners_); });
    AwaitStates({"starting", "running"});
  }
  // An initialised server on fresh pipes, not serving yet.
  void NewServer(apiProxySettings settings) {
    OpenPipes();
    Dependencies d;
    d.GetAPIProxySettings = [this] {
      std::lock_guard l(m_);
      return settings_;
    };
    settings_ = settings;
    d.LinuxDialer = proxy::NewSocketDialer(linux_->Host(), "Linux");
    d.WindowsDialer = proxy::NewSocketDialer(windows_->Host(), "Windows");
    d.PublishState = [this](const std::string& state, const std::string&) {
      std::lock_guard l(m_);
      states_.push_back(state);
      cv_.notify_all();
    };
    d.TCPAddresses = tcp_;
    server_ = std::make_unique<Server>(std::move(d));
    ASSERT_FALSE(server_->Initialize(base::Context::Background()));
  }
  // Waits until the states published so far end with `tail`.
  void AwaitStates(const std::vector<std::string>& tail) {
    std::unique_lock l(m_);
    bool ok = cv_.wait_for(l, std::chrono::seconds(30), [&] {
      return states_.size() >= tail.size() && std::equal(tail.begin(), tail.end(), states_.end() - tail.size());
    });
    EXPECT_TRUE(ok) << base::Join(states_, ",");
  }

  platform::testing::TempDir dir_;
  std::unique_ptr<FixtureEngine> linux_, windows_;
  Listeners listeners_;
  std::string pipes_;
  int generation_ = 0;
  std::vector<std::string> tcp_;
  std::mutex m_;
  std::condition_variable cv_;
  apiProxySettings settings_;
  std::vector<std::string> states_;
  std::unique_ptr<Server> server_;
  base::CancelFunc cancel_ = [] {};
  base::Task serve_;
  base::Error serve_err_;
};

TEST_F(APIProxyTest, EachPipeReachesItsEngine) {
  struct Case {
    bool windows_default;
    std::vector<std::string> expect;  // engine, desktop, linux, windows pipes
  };
  for (const auto& c : std::vector<Case>{{false, {"linux", "linux", "linux", "windows"}},
                                         {true, {"windows", "windows", "linux", "windows"}}}) {
    apiProxySettings s;
    s.UseWindowsContainers = c.windows_default;
    Start(s);
    std::vector<std::string> got;
    for (const char* name : {"engine", "desktop", "linux", "windows"}) got.push_back(Which(Pipe(name)));
    EXPECT_EQ(got, c.expect) << "windows default: " << c.windows_default;
    cancel_();
    serve_.Join();
    EXPECT_FALSE(serve_err_) << serve_err_.Message();
  }
}

TEST_F(APIProxyTest, RestartRebuildsProxiesWhileThePipesStayOpen) {
  Start({});
  EXPECT_EQ(Which(Pipe("engine")), "linux");
  {
    std::lock_guard l(m_);
    settings_.UseWindowsContainers = true;
  }
  server_->Restart();
  AwaitStates({"stopping", "stopped", "starting", "running"});
  EXPECT_EQ(Which(Pipe("engine")), "windows");
  EXPECT_EQ(Which(Pipe("linux")), "linux");
}

// Short calls share a kept connection into the VM until the engine's state changes: a VM that
// stopped leaves its connections open and silent, so none outlives the change.
TEST_F(APIProxyTest, AChangeOfTheEnginesStateClosesTheKeptConnections) {
  Start({});
  ASSERT_EQ(Which(Pipe("linux")), "linux");
  const int connections = linux_->server().Connections();
  EXPECT_EQ(Which(Pipe("linux")), "linux");
  EXPECT_EQ(linux_->server().Connections(), connections);
  server_->EngineStateChanged();
  EXPECT_EQ(Which(Pipe("linux")), "linux");
  EXPECT_EQ(linux_->server().Connections(), connections + 1);
}

// A default pipe that never serves: its connections go to a socket the test reads from and
// never answers, as when a stop closes the proxies before they took the readiness probe.
class unservedPipe : public netconn::Listener {
 public:
  explicit unservedPipe(netconn::Addr addr) : addr_(std::move(addr)) {}
  base::Result<std::unique_ptr<netconn::Conn>> Accept(const base::Context& ctx) override {
    (void)closed_.Recv(ctx);
    return base::ErrClosed;
  }
  base::Error Close() override {
    closed_.Close();
    return {};
  }
  netconn::Addr Addr() const override { return addr_; }

 private:
  netconn::Addr addr_;
  base::Channel<int> closed_;
};

TEST_F(APIProxyTest, AStopEndsServingWhileTheReadinessProbeWaitsForAnAnswer) {
  NewServer({});
  auto silent = socket::ListenUnix("unix://" + Pipe("silent"));
  ASSERT_TRUE(silent.ok());
  Listeners unserved;
  unserved.Default.push_back(std::make_shared<unservedPipe>((*silent)->Addr()));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  serve_ = base::Task("test-serve", [this, &unserved, ctx] { serve_err_ = server_->Serve(ctx, unserved); });
  // The probe has asked and waits for the answer.
  auto probe = (*silent)->Accept(base::Context::Background());
  ASSERT_TRUE(probe.ok());
  char buf[256];
  ASSERT_TRUE((*probe)->Read(buf, sizeof buf).ok());
  cancel();
  serve_.Join();
  EXPECT_FALSE(serve_err_) << serve_err_.Message();
  unserved.Close().IgnoreError();
}

// A pipe that cannot accept ends nothing but itself: out of descriptors, it waits and serves
// again; closed for good, the other pipes serve on.
TEST_F(APIProxyTest, APipeThatCannotAcceptNeverEndsServing) {
  auto& log = logger::testing::CapturedLog::Get();
  Start({});
  ASSERT_EQ(Which(Pipe("engine")), "linux");
  // The sanitizers check a type with the help of a pipe the first time they meet it: the
  // types of the failure's warning are met while descriptors are still free.
  logger::ComponentLogger(logger::Component("apiproxy"))
      .Warnf("warming up: %s: retrying in %v: %v", Pipe("engine"), base::Duration(std::chrono::milliseconds(5)),
             base::Wrap(base::Errno(EMFILE), "accept unix /x: accept"));
  // So is the wait of a connection that has sent nothing yet, with its time limit: the
  // connection is accepted before the request behind it.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", Pipe("engine").c_str());
  int silent = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(Which(Pipe("engine")), "linux");
  ::close(silent);
  testmain::WarmThePoolsIdleWorkers();
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = OpenDescriptors() + 16;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> clients;
  for (int i = 0; i < 24; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    clients.push_back(fd);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    // A head begun keeps the event loop out of the window without descriptors, where its
    // sanitizer checks would fail for want of one.
    (void)!::write(fd, "G", 1);
  }
  bool logged = testmain::WaitUntil([&] { return !log.Matching("failed, retrying in").empty(); });
  // The limit goes back first: the clients' hang-ups wake the event loop, whose sanitizer
  // checks need a free descriptor now and then.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  for (int fd : clients) ::close(fd);
  EXPECT_TRUE(logged);
  EXPECT_EQ(Which(Pipe("engine")), "linux");

  listeners_.Linux->Close().IgnoreError();
  EXPECT_TRUE(testmain::WaitUntil([&] {
    for (const auto& line : log.Matching("serving the Linux engine on"))
      if (line.find(" stopped: ") != std::string::npos) return true;
    return false;
  }));
  EXPECT_EQ(Which(Pipe("engine")), "linux");
  EXPECT_EQ(Which(Pipe("windows")), "windows");
  EXPECT_FALSE(serve_.Finished()) << serve_err_.Message();
}

// Every loopback address that is free answers, each from its own listener of the one default
// proxy; one in use is logged and left out.
TEST_F(APIProxyTest, LoopbackTCPServesEveryFreeAddressAndSkipsOneInUse) {
  auto& log = logger::testing::CapturedLog::Get();
  auto busy = platform::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(busy.ok());
  std::vector<std::string> free_addrs;
  {
    auto a = platform::ListenTCP("127.0.0.1:0");
    auto b = platform::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(a.ok() && b.ok());
    free_addrs = {(*a)->Address(), (*b)->Address()};
  }
  tcp_ = {free_addrs[0], (*busy)->Address(), free_addrs[1]};
  apiProxySettings s;
  s.ExposeNorvakAPIOnTCP2375 = true;
  Start(s);
  EXPECT_EQ(log.Matching("unable to listen on " + (*busy)->Address()).size(), 1u);
  for (const auto& addr : free_addrs) {
    base::Command curl("curl", {"-s", "--max-time", "20", "http://" + addr + "/_ping"});
    auto [out, err] = curl.Output();
    EXPECT_FALSE(err) << addr;
    EXPECT_EQ(out, "linux") << addr;
  }
  EXPECT_EQ(Which(Pipe("engine")), "linux");
}

}  // namespace
}  // namespace norvak::corehost::apiproxy
