#include "common/cmd/corehost/internal/services/services.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "base/strings.h"
#include "base/task.h"
#include "base/testmain/threads.h"
#include "base/testmain/wait.h"
#include "common/cmd/corehost/internal/handlers/access.h"
#include "common/pkg/paths/paths.h"
#include "common/pkg/socketforward/hostsockets.h"
#include "common/pkg/socketforward/virtual.h"
#include "platform/env_testing.h"
#include "platform/pipe.h"
#include "common/pkg/recovery/catalogue.h"

namespace norvak::corehost::services {
namespace {

struct choosing : report::ErrorReporter {
  explicit choosing(base::Result<std::string> answer) : answer(std::move(answer)) {}
  base::Result<std::string> ReportErrorToUser(const base::Context&, const base::Error& err) override {
    shown.push_back(err.Message());
    return answer;
  }
  base::Result<std::string> answer;
  std::vector<std::string> shown;
};

// One GET on a connection, answered whole.
std::string ask(netconn::Conn& c, const std::string& path) {
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: ipc\r\nConnection: close\r\n\r\n";
  EXPECT_TRUE(c.Write(request.data(), request.size()).ok());
  std::string answer;
  char buf[4096];
  for (;;) {
    auto n = c.Read(buf, sizeof buf);
    if (!n.ok() || *n == 0) break;
    answer.append(buf, *n);
  }
  return answer;
}

TEST(ServicesTest, RecoveryOfAFailedTask) {
  const base::Error recoverable = errs().WithRecovery(base::Error::New("pipe broke"), recovery::VMHasShutdown);
  const base::Error plain = base::Error::New("pipe broke");
  struct Case {
    std::string name;
    base::Error failure;
    base::Result<std::string> answer;
    int wantRuns;
    bool wantError;
    bool wantCancel;
  } cases[] = {
      {"RestartRunsAgain", recoverable, std::string("Restart"), 2, false, false},
      {"ContinueEndsQuietly", recoverable, std::string("Continue"), 1, false, false},
      {"QuitStopsTheBackend", recoverable, std::string("Quit"), 1, true, true},
      {"WindowFailed", recoverable, base::Result<std::string>(base::Error::New("no window")), 1, true, false},
      {"NoRecoveryNoWindow", plain, std::string("Restart"), 1, true, false},
      {"CancellationPassesUnwrapped", base::ErrCanceled, std::string("Restart"), 1, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Services s;
    auto reporter = std::make_shared<choosing>(c.answer);
    s.ErrorReporter = reporter;
    bool cancelled = false;
    s.CancelBackend = [&](base::Error) { cancelled = true; };
    int runs = 0;
    // Fails once; a restarted run ends cleanly.
    auto run = [&](const base::Context&) { return ++runs == 1 ? c.failure : base::Error(); };
    base::Error err = s.runRecovering(base::Context::Background(), "Backend API", run);
    EXPECT_EQ(runs, c.wantRuns);
    EXPECT_EQ(static_cast<bool>(err), c.wantError) << err.Message();
    EXPECT_EQ(cancelled, c.wantCancel);
    if (c.failure == plain) {
      EXPECT_TRUE(reporter->shown.empty());
    }
    if (c.failure == base::ErrCanceled) {
      EXPECT_TRUE(base::Is(err, base::ErrCanceled));
    } else if (err) {
      EXPECT_EQ(err.Message(), "Backend API: pipe broke");
    }
  }
}

TEST(ServicesTest, TablesKeepTheirOrderAndShutdownBeforeStartIsQuiet) {
  paths::Init(paths::ModeHost);
  Services s;
  std::vector<std::string> vital;
  for (auto& t : s.vital()) vital.push_back(t.Name);
  EXPECT_EQ(vital, (std::vector<std::string>{"Backend API", "Backend API for the VM",
                                             "Backend API for the VM's init", "usernet ethernet tunnelry protocol", "Socket Forward", "VM control init",
                                             "VM logs reader"}));
  auto ordinary = s.list();
  ASSERT_FALSE(ordinary.empty());
  EXPECT_EQ(ordinary.front().Name, "Norvak API Proxy");
  EXPECT_EQ(ordinary[1].Name, "CLI API server");
  EXPECT_EQ(ordinary.back().Name, "Development environments server");
  EXPECT_FALSE(s.Shutdown());
}

// An assembly that leaves a row without its component does not start as if it ran: the row's
// start fails naming it, vital or not, which fails the backend's start.
TEST(ServicesTest, ARowWithoutItsComponentFailsItsStartNamingIt) {
  platform::testing::TempDir dir;
  platform::testing::ScopedEnv env;
  env.Set("NORVAK_PIPE_DIR", dir.path() + "/pipes");
  env.Set("NORVAK_FOLDERS_ROOT", dir.path());
  paths::Init(paths::ModeHost);
  for (bool leaveOut : {false, true}) {
    Services s;
    s.LeaveOutMissing = leaveOut;
    auto tasks = s.vital();
    for (auto& t : s.list()) tasks.push_back(std::move(t));
    for (const char* name : {"usernet ethernet tunnelry protocol", "Socket Forward", "Norvak API Proxy",
                             "CLI context proxy switcher"}) {
      auto row = std::find_if(tasks.begin(), tasks.end(), [&](const auto& t) { return t.Name == name; });
      ASSERT_NE(row, tasks.end()) << name;
      auto init = row->InitAndRun(base::Context::Background());
      EXPECT_EQ(init.err ? init.err.Message() : "", leaveOut ? "" : std::string(name) + " is not built into this backend");
      EXPECT_FALSE(init.run || init.start) << name;
    }
  }
}

// Services with the three API servers, run from the test's start to its end, in folders of
// its own.
class ForVMTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("NORVAK_PIPE_DIR", dir_.path() + "/pipes");
    env_.Set("NORVAK_FOLDERS_ROOT", dir_.path());
    env_.Unset("DEVHOME");
    paths::Init(paths::ModeHost);
    // Only the API servers are assembled here.
    s_.LeaveOutMissing = true;
    s_.Cfg.BackendServer = server::NewBackendServer({});
    s_.Cfg.CLIServer = server::NewCLIServer(nullptr, nullptr, nullptr, nullptr);
    s_.Cfg.GUIServer = server::NewGUIServer(nullptr);
  }
  void Run() {
    auto run = s_.Start(ctx_, [](base::Error err) { ADD_FAILURE() << err.Message(); });
    ASSERT_TRUE(run.ok()) << run.error().Message();
    running_ = base::Task("run", [run = *run, ctx = ctx_] { EXPECT_FALSE(run(ctx)); });
  }
  void TearDown() override {
    cancel_();
    if (running_.Joinable()) running_.Join();
    if (!shut_down_) {
      EXPECT_FALSE(s_.Shutdown());
    }
  }
  // A VM caller of the forwarded service is refused the host's route.
  static void ExpectRefusedFromVM(const std::string& service, const std::string& path) {
    auto vm = ::norvak::socketforward::DialLocal(service);
    ASSERT_TRUE(vm.ok()) << vm.error().Message();
    const std::string fromVM = ask(**vm, path);
    EXPECT_EQ(fromVM.rfind("HTTP/1.1 403", 0), 0u) << path << "\n" << fromVM;
    EXPECT_NE(fromVM.find("route not allowed from VM"), std::string::npos) << fromVM;
  }

  platform::testing::TempDir dir_;
  platform::testing::ScopedEnv env_;
  Services s_;
  base::Context ctx_;
  std::function<void()> cancel_;
  base::Task running_;
  bool shut_down_ = false;  // by the test itself

 public:
  ForVMTest() {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
  }
};

// The VM reaches the same Backend API server through the forwarded service "backend", and is
// refused what only callers on the host may ask.
TEST_F(ForVMTest, BackendAPIForTheVMKeepsHostOnlyRoutesClosed) {
  Run();

  // The task stacks and the route list are the host's; the liveness check answers the VM too,
  // whose clients wait on it before they retry a call.
  for (const std::string path : {"/debug/stacks", "/"}) ExpectRefusedFromVM("backend", path);
  auto vm = ::norvak::socketforward::DialLocal("backend");
  ASSERT_TRUE(vm.ok()) << vm.error().Message();
  const std::string ping = ask(**vm, "/ping");
  EXPECT_EQ(ping.rfind("HTTP/1.1 200", 0), 0u) << ping;
  // The host's own pipe still admits the host.
  auto host = platform::DialPipe(base::Context::Background(), paths::HostServiceSockets().Backend());
  ASSERT_TRUE(host.ok()) << host.error().Message();
  const std::string request = "GET /ping HTTP/1.1\r\nHost: ipc\r\nConnection: close\r\n\r\n";
  ASSERT_TRUE((*host)->Write(request.data(), request.size()).ok());
  char buf[64];
  auto n = (*host)->Read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n).rfind("HTTP/1.1 200", 0), 0u);

}

// A VM connection to the forwarded service is a socket, so that the forwarder's stream of it
// waits on the event loop; while it waits for its next request, its relay to the private socket
// waits there too and holds no thread. The services' stop still ends it.
TEST_F(ForVMTest, AnIdleVMConnectionHoldsNoThread) {
  Run();
  auto vm = ::norvak::socketforward::DialLocal("backend");
  ASSERT_TRUE(vm.ok()) << vm.error().Message();
  ASSERT_NE(dynamic_cast<netconn::FdConn*>(vm->get()), nullptr);
  const std::string request = "GET /ping HTTP/1.1\r\nHost: ipc\r\n\r\n";
  for (int i = 0; i < 2; i++) {
    ASSERT_TRUE((*vm)->Write(request.data(), request.size()).ok());
    char buf[4096];
    auto n = (*vm)->Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(std::string(buf, *n).rfind("HTTP/1.1 200", 0), 0u) << "request " << i;
    auto holders = [] { return testmain::ThreadsNamed({"relay", "proxy-to", "vm service conn"}); };
    EXPECT_TRUE(testmain::WaitUntil([&] { return holders().empty(); })) << base::Join(holders(), ", ");
  }
  // Half a request waits in the backend; the stop closes the relay, and the VM sees the end.
  ASSERT_TRUE((*vm)->Write("GET /ping", 9).ok());
  cancel_();
  running_.Join();
  EXPECT_FALSE(s_.Shutdown());
  shut_down_ = true;
  ASSERT_FALSE((*vm)->SetReadDeadline(base::Now() + std::chrono::seconds(30)));
  char byte;
  auto end = (*vm)->Read(&byte, 1);
  EXPECT_EQ(end.error(), base::ErrEOF) << (end.ok() ? "a byte" : end.error().Message());
}

// The backend's private sockets for the VM are there once the services run, before the VM's
// first call: that call is on the path of the engine's start.
TEST_F(ForVMTest, TheBackendsSocketsForTheVMAreMadeBeforeItsFirstCall) {
  Run();
  auto dir = paths::VMDir();
  ASSERT_TRUE(dir.ok()) << dir.error().Message();
  // The tasks start on the run's own thread: a bounded wait, with no VM caller meanwhile.
  for (const char* socket : {"backend-api.sock", "init-api.sock"}) {
    const std::string path = *dir + "/" + socket;
    for (int tries = 0; tries < 1000 && ::access(path.c_str(), F_OK) != 0; tries++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(::access(path.c_str(), F_OK), 0) << socket;
  }
  // And the first call is served through them.
  auto vm = ::norvak::socketforward::DialLocal(::norvak::socketforward::kBackendInitService);
  ASSERT_TRUE(vm.ok()) << vm.error().Message();
  const std::string ping = ask(**vm, "/ping");
  EXPECT_EQ(ping.rfind("HTTP/1.1 200", 0), 0u) << ping;
}

// The modules routes are the host's alone: the VM's connections of the forwarded service
// "modules" reach the modules server as the VM's callers, and are closed while it is not made.
TEST_F(ForVMTest, TheModulesServerForTheVMRefusesHostOnlyRoutes) {
  struct hostOnly : ipc::Handler {
    std::vector<ipc::Route> Routes() override {
      return {{ipc::Method::GET, "/modules/updates", [](ipc::Session& s) { return s.OK(); }, {handlers::AllowHost}},
              {ipc::Method::GET, "/modules", [](ipc::Session& s) { return s.OK(); }, {handlers::AllowHost}}};
    }
  };
  static hostOnly routes;
  auto modules = std::make_shared<server::apiServer>(ipc::NewServer("modules", "modules"));
  modules->ipcServer().RegisterHandlers({&routes});
  auto made = std::make_shared<std::atomic<bool>>(false);
  s_.ModulesServer = [](const base::Context&) { return ::norvak::services::InitResult{}; };
  s_.ModulesForVM = [made, modules]() -> std::shared_ptr<server::apiServer> { return *made ? modules : nullptr; };
  Run();

  auto before = ::norvak::socketforward::DialLocal("modules");
  ASSERT_TRUE(before.ok()) << before.error().Message();
  char byte;
  auto closed = (*before)->Read(&byte, 1);
  EXPECT_TRUE(!closed.ok() || *closed == 0);
  *made = true;
  for (const std::string path : {"/modules", "/modules/updates"}) ExpectRefusedFromVM("modules", path);
}

// The WebGPU runtime serves nothing here: its task opens the pipe, ends at once without an error
// and leaves no pipe behind.
TEST(ServicesTest, TheWebGPUTaskOpensAndClosesItsPipe) {
  platform::testing::TempDir dir;
  platform::testing::ScopedEnv env;
  env.Set("NORVAK_PIPE_DIR", dir.path() + "/pipes");
  env.Set("NORVAK_FOLDERS_ROOT", dir.path());
  paths::Init(paths::ModeHost);
  Services s;
  auto tasks = s.list();
  auto task = std::find_if(tasks.begin(), tasks.end(), [](const auto& t) { return t.Name == "WebGPU runtime"; });
  ASSERT_NE(task, tasks.end());
  auto init = task->InitAndRun(base::Context::Background());
  ASSERT_FALSE(init.err) << init.err.Message();
  ASSERT_TRUE(init.run);
  const std::string pipe = *platform::PipeSocketPath(paths::HostServiceSockets().WebGPU());
  EXPECT_TRUE(std::filesystem::exists(pipe)) << pipe;
  // The context never ends: the run returns by itself.
  EXPECT_FALSE(init.run(base::Context::Background()));
  EXPECT_FALSE(std::filesystem::exists(pipe)) << pipe;
}

}  // namespace
}  // namespace norvak::corehost::services
