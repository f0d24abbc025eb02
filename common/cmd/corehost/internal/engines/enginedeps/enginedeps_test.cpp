/*
 * Exercises the controller that New builds from a set of collaborators, with fakes in place of the
 * forwarder, the network, the pause handler and the CLI context. The fakes write into one shared
 * callLog, so a test sees the calls and their order across components and compares them with the
 * list it expects for a mode. Shutdown tests also run a control server on a unix socket, either
 * init's own or a small one that drops the connection. Later fixtures replace the data
 * distribution with folders on disk, and the Windows engine and command-line program with a
 * fixture server and a shell script.
 */
#include "common/cmd/corehost/internal/engines/enginedeps/enginedeps.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/format.h"
#include "base/task.h"
#include "base/testmain/wait.h"
#include "common/pkg/errordef/errordef.h"
#include "common/pkg/ipc/client.h"
#include "common/pkg/ipc/server.h"
#include "common/pkg/recovery/catalogue.h"
#include "common/pkg/services/services.h"
#include "engineclient/enginetest/engine.h"
#include "osmason/pkg/init/control/control.h"
#include "platform/env.h"

namespace norvak::corehost::engines::enginedeps {
namespace {

namespace fs = std::filesystem;
const base::Context kBg = base::Context::Background();

// What the controller asked of its collaborators, in order.
class callLog {
 public:
  // Records the call before handing back err, so a fake can log and fail in one expression and a
  // failing call still shows up in the list. The mutex is there because a controller may call its
  // collaborators from more than one thread.
  base::Error add(std::string call, base::Error err = {}) {
    std::lock_guard l(m_);
    calls_.push_back(std::move(call));
    return err;
  }
  // Returns a copy taken under the lock, so a test can compare it while further calls are still
  // being added.
  std::vector<std::string> Calls() {
    std::lock_guard l(m_);
    return calls_;
  }

 private:
  std::mutex m_;
  std::vector<std::string> calls_;
};

// Logs the calls that act on the forwarder. Connected, Errors and GetLocalhostPort leave no entry,
// so the expected lists name actions only and do not change with how often the controller asks for
// state.
struct fakeForwarder : Forwarder {
  explicit fakeForwarder(std::shared_ptr<callLog> l) : log(std::move(l)) {}
  base::Error Reset() override { return log->add("sfwd.Reset", resetErr); }
  base::Error ConnectToDistro() override { return log->add("sfwd.ConnectToDistro"); }
  void LeakOpenConnections() override { (void)log->add("sfwd.Leak"); }
  void StopForwardingDials() override { (void)log->add("sfwd.StopDials"); }
  bool Connected() override { return connected; }
  std::shared_ptr<base::Channel<base::Error>> Errors() override { return errors; }
  base::Result<int> GetLocalhostPort() override { return base::Error::New("no TCP listener"); }
  std::shared_ptr<callLog> log;
  base::Error resetErr;
  // True by default, as most shutdown tests need a session to the VM; a test clears it to take the
  // path without one.
  bool connected = true;
  // Room for one error lets a test queue a failure with TrySend although nobody is receiving.
  std::shared_ptr<base::Channel<base::Error>> errors = std::make_shared<base::Channel<base::Error>>(1);
};

struct fakeNetwork : Network {
  explicit fakeNetwork(std::shared_ptr<callLog> l) : log(std::move(l)) {}
  void CloseAllConnections() override { (void)log->add("net.CloseAllConnections"); }
  void StartForwardingDials() override { (void)log->add("net.StartForwardingDials"); }
  void StopForwardingDials() override { (void)log->add("net.StopDials"); }
  void LeakOpenConnections() override { (void)log->add("net.Leak"); }
  std::shared_ptr<callLog> log;
};

// One object plays two collaborators, and controller() passes it in for both. Its entries keep
// them apart by the prefixes "pause." and "cli.".
struct fakePause : PauseHandler, CLIContextManager {
  explicit fakePause(std::shared_ptr<callLog> l) : log(std::move(l)) {}
  base::Error Unpause(const base::Context&) override { return log->add("pause.Unpause", unpauseErr); }
  base::Error Ensure(const base::Context&, const app::CliContextConfig& c) override {
    // The flags are part of the entry, so a comparison of the lists also checks the arguments: a
    // Windows-mode call with analytics on reads "cli.Ensure windows=true otel=true".
    return log->add(base::Sprintf("cli.Ensure windows=%v otel=%v", c.WindowsContainers, c.OtelAutoDiscovery),
                    ensureErr);
  }
  std::shared_ptr<callLog> log;
  base::Error unpauseErr, ensureErr;
};

struct recorder {
  // Must stay the first member: the initializers below pass log to the fakes, and members are
  // initialized in declaration order.
  std::shared_ptr<callLog> log = std::make_shared<callLog>();
  std::shared_ptr<fakeForwarder> sfwd = std::make_shared<fakeForwarder>(log);
  std::shared_ptr<fakeNetwork> network = std::make_shared<fakeNetwork>(log);
  std::shared_ptr<fakePause> host = std::make_shared<fakePause>(log);
  std::vector<std::string> Calls() { return log->Calls(); }
};

class EngineDepsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running at the same time out of each other's folder.
    // Tests within one process reuse the name, which works because TearDown removes the folder.
    dir = fs::temp_directory_path() / ("enginedeps-" + std::to_string(::getpid()));
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  // Builds a controller over the fakes that rec holds at this moment. The fakes are shared, so a
  // test may still change their fields afterwards, but replacing rec itself affects only
  // controllers built later.
  std::shared_ptr<EngineDependencies> controller(std::string initSocket) {
    Collaborators c;
    c.sfwd = rec->sfwd;
    c.network = rec->network;
    c.pauseHandler = rec->host;
    c.clicontextManager = rec->host;
    c.paths.VmControlInitHostSocket = std::move(initSocket);
    return New(std::move(c));
  }
  // Where no init listens.
  std::string goneInit() const { return "unix://" + (dir / "gone.sock").string(); }

  fs::path dir;
  std::shared_ptr<recorder> rec = std::make_shared<recorder>();
};

// The order is part of the expectation: the VM is unpaused first, then open connections are
// leaked, and only then do the dials stop, with the forwarder ahead of the network in both pairs.
const std::vector<std::string> kShutdownSteps = {"pause.Unpause", "sfwd.Leak", "net.Leak", "sfwd.StopDials",
                                                 "net.StopDials"};

// Runs each operation in the three modes and compares the log with the list for that kind of mode.
// In Windows mode only SetNorvakContext reaches a component, since the CLI context has to be set
// there too.
TEST_F(EngineDepsTest, OperationsReachTheirComponentsOnlyInVMModes) {
  struct Case {
    std::string name;
    std::function<void(EngineDependencies&, const engine::ContainerMode&)> call;
    std::vector<std::string> windows, vm;
  };
  const std::vector<Case> cases = {
      {"Reset", [](EngineDependencies& d, auto& m) { EXPECT_FALSE(d.Reset(m)); }, {}, {"sfwd.Reset"}},
      {"CloseAllConnections", [](EngineDependencies& d, auto& m) { d.CloseAllConnections(m); }, {},
       {"net.CloseAllConnections"}},
      {"StartForwardingDials", [](EngineDependencies& d, auto& m) { d.StartForwardingDials(m); }, {},
       {"net.StartForwardingDials"}},
      {"LeakOpenConnections", [](EngineDependencies& d, auto& m) { d.LeakOpenConnections(kBg, m); }, {},
       {"sfwd.Leak", "net.Leak"}},
      {"GracefulShutdown", [](EngineDependencies& d, auto& m) { EXPECT_FALSE(d.GracefulShutdown(kBg, m)); }, {},
       kShutdownSteps},
      {"SetNorvakContext", [](EngineDependencies& d, auto& m) { EXPECT_FALSE(d.SetNorvakContext(kBg, m, true)); },
       {"cli.Ensure windows=true otel=true"}, {"cli.Ensure windows=false otel=true"}},
  };
  for (const Case& c : cases) {
    for (const engine::ContainerMode& mode : {engine::kModeWindows, engine::kModeWSL, engine::kModeHyperV}) {
      SCOPED_TRACE(c.name + " in " + mode);
      // A fresh recorder for each combination, made before controller() reads rec; otherwise the
      // entries of earlier rounds would pile up in the comparison.
      rec = std::make_shared<recorder>();
      auto deps = controller(goneInit());
      c.call(*deps, mode);
      EXPECT_EQ(rec->Calls(), mode == engine::kModeWindows ? c.windows : c.vm);
    }
  }
}

// The mode is recorded for the whole program; the Windows-containers mode keeps the last one.
TEST_F(EngineDepsTest, SetNorvakContextRecordsWhetherTheModeIsWSL2) {
  auto deps = controller(goneInit());
  // Windows mode comes once after WSL and once after Hyper-V, so both a kept true and a kept false
  // are seen. A version that always wrote one value in Windows mode would fail one of the two.
  struct Step {
    engine::ContainerMode mode;
    bool wsl2;
  } steps[] = {{engine::kModeWSL, true}, {engine::kModeWindows, true}, {engine::kModeHyperV, false},
               {engine::kModeWindows, false}, {engine::kModeWSL, true}};
  for (const Step& s : steps) {
    EXPECT_FALSE(deps->SetNorvakContext(kBg, s.mode, false));
    EXPECT_EQ(ipc::WSL2Mode(), s.wsl2) << s.mode;
  }
  // The flag belongs to the process, not to deps, so it is put back for the tests that run after
  // this one.
  ipc::SetWSL2Mode(false);
}

TEST_F(EngineDepsTest, ErrorsIsTheForwardersQueueInVMModesAndSilentInWindows) {
  auto deps = controller(goneInit());
  EXPECT_EQ(deps->Errors(engine::kModeWSL), rec->sfwd->errors);
  // An error is already waiting in the forwarder's queue when the Windows queue is read below, so
  // an empty result there shows that nothing is passed across.
  ASSERT_TRUE(rec->sfwd->errors->TrySend(base::Error::New("forwarder died")));
  auto silent = deps->Errors(engine::kModeWindows);
  ASSERT_NE(silent, rec->sfwd->errors);
  bool closed = false;
  // The Windows queue must be empty but open. A closed one would read as an event to whoever waits
  // on it, whereas this one just stays quiet.
  EXPECT_FALSE(silent->TryRecv(&closed).has_value());
  EXPECT_FALSE(closed);
}

TEST_F(EngineDepsTest, FailuresOfTheComponentsReachTheCaller) {
  // The two failures travel differently: the Reset message arrives unchanged, while the context
  // error is looked for inside a longer message and must also carry the recovery that the caller
  // offers to the user.
  rec->sfwd->resetErr = base::Error::New("forwarder broken");
  rec->host->ensureErr = base::Error::New("context store locked");
  auto deps = controller(goneInit());
  EXPECT_EQ(deps->Reset(engine::kModeWSL).Message(), "forwarder broken");
  base::Error err = deps->SetNorvakContext(kBg, engine::kModeWSL, false);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("context store locked"), std::string::npos) << err.Message();
  EXPECT_EQ(errordef::FindRecovery(err)->Recovery(), recovery::SetNorvakCLIContext);
}

// Waits until init at address answers a ping: the shutdown's own ping has a second, which a
// server still starting on a loaded machine can miss, and a missed ping reads as a VM gone.
bool answering(const std::string& address) {
  auto probe = ipc::NewClient("test", address, "init", {ipc::WithPingDisabled()});
  // Ping returns an error object that tests as false on success, so the negation means init has
  // answered.
  return testmain::WaitUntil([&] { return !probe->Ping(kBg); });
}

// init's own control server on a socket of the test, its services counted instead of stopped.
class initControl {
 public:
  // The socket is bound before the task starts, so a client can connect as soon as the constructor
  // returns. If listening fails it throws before there is a task to join.
  explicit initControl(const fs::path& dir) : sock_((dir / "control-init.sock").string()) {
    auto [ctx, cancel] = base::WithCancel(kBg);
    cancel_ = cancel;
    auto l = services::ListenUnix(ctx, sock_);
    if (!l.ok()) throw std::runtime_error(l.error().Message());
    listener_ = std::move(*l);
    const std::string lifecycle = (dir / "lifecycle.sock").string();  // no lifecycle server: init goes on
    run_ = base::Task("init control", [this, ctx = ctx, lifecycle] {
      // Runs on the task's thread and uses listener_ and stops through this, so the object must
      // outlive the task. Counting in place of stopping services leaves the test process
      // untouched.
      osmason::init::control::Run(ctx, *listener_, [this] { stops++; }, lifecycle).IgnoreError();
    });
  }
  // Cancel first, then join: Run is given the context as its signal to end, and the join keeps the
  // members alive until the task has stopped using them.
  ~initControl() {
    cancel_();
    run_.Join();
  }
  std::string Address() const { return "unix://" + sock_; }
  // Atomic because the control server's task raises it while the test's thread reads it.
  std::atomic<int> stops{0};

 private:
  std::string sock_;
  base::CancelFunc cancel_;
  std::unique_ptr<netconn::SocketListener> listener_;
  base::Task run_;
};

TEST_F(EngineDepsTest, GracefulShutdownAsksInitToPowerTheVMOff) {
  initControl init(dir);
  ASSERT_TRUE(answering(init.Address()));
  auto deps = controller(init.Address());
  EXPECT_FALSE(deps->GracefulShutdown(kBg, engine::kModeWSL));
  // The request to init goes over the socket and leaves no entry in the call log, so it is checked
  // by this count and the collaborators by the list below.
  EXPECT_EQ(init.stops.load(), 1);
  EXPECT_EQ(rec->Calls(), kShutdownSteps);
}

TEST_F(EngineDepsTest, GracefulShutdownGoesOnWhenTheVMIsGone) {
  // Two things fail here, the unpause and the connection to init, and neither may cut the sequence
  // short or surface as an error.
  rec->host->unpauseErr = base::Error::New("no VM to unpause");
  auto deps = controller(goneInit());
  EXPECT_FALSE(deps->GracefulShutdown(kBg, engine::kModeHyperV));
  EXPECT_EQ(rec->Calls(), kShutdownSteps);
}

// With no session to the VM there is nothing to reach: init, though it would answer, is not
// asked, nothing is unpaused, and the forwarders still stop their dials.
TEST_F(EngineDepsTest, GracefulShutdownOfAVMNotConnectedAsksNothingOfIt) {
  initControl init(dir);
  ASSERT_TRUE(answering(init.Address()));
  rec->sfwd->connected = false;
  auto deps = controller(init.Address());
  EXPECT_FALSE(deps->GracefulShutdown(kBg, engine::kModeHyperV));
  EXPECT_EQ(init.stops.load(), 0);
  EXPECT_EQ(rec->Calls(), (std::vector<std::string>{"sfwd.Leak", "net.Leak", "sfwd.StopDials", "net.StopDials"}));
}

// A VM that answers the ping and powers off while the shutdown request is in flight: the
// connection drops without an answer.
TEST_F(EngineDepsTest, GracefulShutdownTakesADroppedConnectionAsDone) {
  const std::string sock = (dir / "dropping.sock").string();
  auto l = services::ListenUnix(kBg, sock);
  ASSERT_TRUE(l.ok()) << l.error().Message();
  std::atomic<bool> shutdownSeen{false};
  // Serves one request per connection. Anything but the shutdown gets an empty JSON object with
  // status 200, so pings succeed; the shutdown request is noted, its connection closed without a
  // reply, and the task ends.
  base::Task vm("dropping init", [&] {
    for (;;) {
      auto c = (*l)->AcceptSocket();
      if (!c.ok()) return;
      std::string req;
      char buf[4096];
      // A request may arrive in several reads, so they are collected until the blank line that
      // ends the HTTP headers. A body is not waited for, as the request line is enough to decide.
      while (req.find("\r\n\r\n") == std::string::npos) {
        auto n = (*c)->Read(buf, sizeof buf);
        if (!n.ok()) break;
        req.append(buf, *n);
      }
      // rfind with position 0 matches only at the very start, so this tests for a prefix.
      if (req.rfind("POST /shutdown", 0) == 0) {
        shutdownSeen = true;
        (*c)->Close().IgnoreError();
        return;
      }
      // Content-Length is 2 for the two characters of {}, and Connection: close tells the client
      // not to reuse a connection that is about to be closed.
      const std::string ok =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
      (*c)->Write(ok.data(), ok.size()).IgnoreError();
      (*c)->Close().IgnoreError();
    }
  });
  ASSERT_TRUE(answering("unix://" + sock));
  auto deps = controller("unix://" + sock);
  EXPECT_FALSE(deps->GracefulShutdown(kBg, engine::kModeWSL));
  (*l)->Close().IgnoreError();
  // Without a shutdown request the task can leave its loop only through a failed accept, which is
  // why the listener is closed ahead of this join.
  vm.Join();
  EXPECT_TRUE(shutdownSeen.load());
  EXPECT_EQ(rec->Calls(), kShutdownSteps);
}

TEST_F(EngineDepsTest, WaitForNorvakd) {
  // Cancelled before the first call, so the wait meets a context that is already over as well as a
  // socket where no engine listens.
  auto [cancelled, cancel] = base::WithCancel(kBg);
  cancel();
  {
    Collaborators c;
    c.engineClient = EngineClientAt("unix://" + (dir / "no-engine.sock").string());
    // The caller learns of the cancellation from its own context.
    EXPECT_FALSE(New(std::move(c))->WaitForNorvakd(cancelled, engine::kModeWSL));
  }
  {
    Collaborators c;
    // Fails while the client is being made, before any request. Unlike the cancellation above,
    // this error must reach the caller, with a prefix that tells which step failed.
    c.engineClient = [](const engine::ContainerMode&) -> base::Result<engineclient::client::ClientPtr> {
      return base::Error::New("bad host");
    };
    base::Error err = New(std::move(c))->WaitForNorvakd(kBg, engine::kModeWSL);
    EXPECT_EQ(err.Message(), "creating norvak client: bad host");
  }
}

// The legacy data distribution of the wsl stand-in, stopped: its imported tree and the VM's
// kept upper layer.
class ISOCacheTest : public EngineDepsTest {
 protected:
  // Lays out what the lookup needs: a "path" file in the distribution's folder that holds the
  // install folder, and below that folder the two trees, rootfs and vm/upper, that can each
  // contain an isocache. Neither isocache exists yet; tests that need one create it through
  // write().
  void SetUp() override {
    EngineDepsTest::SetUp();
    // Kept so that TearDown can put it back, because the environment is shared with the other
    // tests in the process.
    oldWslDir = platform::Getenv("NORVAK_WSL_DIR");
    ::setenv("NORVAK_WSL_DIR", (dir / "wsl").c_str(), 1);
    install = dir / "install";
    fs::create_directories(dir / "wsl/distros/norvak-desktop-data");
    std::ofstream(dir / "wsl/distros/norvak-desktop-data/path") << install.string();
    fs::create_directories(install / "rootfs");
    fs::create_directories(install / "vm/upper");
  }
  void TearDown() override {
    // An empty value is treated like an unset variable, so a variable that was set but empty ends
    // up unset.
    if (oldWslDir.empty()) {
      ::unsetenv("NORVAK_WSL_DIR");
    } else {
      ::setenv("NORVAK_WSL_DIR", oldWslDir.c_str(), 1);
    }
    EngineDepsTest::TearDown();
  }
  static void write(const fs::path& p) {
    fs::create_directories(p.parent_path());
    // The stream is a temporary, so the file is flushed and closed by the end of this statement.
    std::ofstream(p) << "iso";
  }

  std::string oldWslDir;
  fs::path install;
};

TEST_F(ISOCacheTest, AMissingFolderIsNothingToClear) {
  // Here the distribution is registered but has no isocache folder; further down the registration
  // itself is gone. Both count as success.
  EXPECT_FALSE(controller(goneInit())->ClearISOCache());
  fs::remove_all(dir / "wsl");  // no data distribution at all
  EXPECT_FALSE(controller(goneInit())->ClearISOCache());
}

TEST_F(ISOCacheTest, EveryEntryGoesAndLinksAreNotFollowed) {
  write(install / "rootfs/isocache/a.iso");
  write(install / "rootfs/isocache/nested/deep/b.iso.sha256");
  write(install / "vm/upper/isocache/c.iso");
  write(dir / "outside/keep.txt");
  // A link to a folder outside the cache: clearing must remove the link itself and leave the
  // folder it points to alone, which keep.txt shows afterwards.
  fs::create_directory_symlink(dir / "outside", install / "rootfs/isocache/link");
  EXPECT_FALSE(controller(goneInit())->ClearISOCache());
  // is_empty throws for a path that does not exist, so these checks also require the isocache
  // folders themselves to survive.
  EXPECT_TRUE(fs::is_empty(install / "rootfs/isocache"));
  EXPECT_TRUE(fs::is_empty(install / "vm/upper/isocache"));
  EXPECT_TRUE(fs::exists(dir / "outside/keep.txt"));
}

TEST_F(ISOCacheTest, AnEntryThatCannotGoLeavesTheOthersRemoved) {
  write(install / "rootfs/isocache/a.iso");
  write(install / "rootfs/isocache/stuck/locked.iso");
  // One removable entry sorts before "stuck" and one after it. Directory order is not fixed, but
  // with both expected to go, stopping at the first failure would be noticed in name order and in
  // reverse.
  write(install / "rootfs/isocache/z.iso");
  // An immutable file cannot be unlinked, even by root.
  const std::string locked = (install / "rootfs/isocache/stuck/locked.iso").string();
  const int fd = ::open(locked.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  int flags = 0;
  // Reads the flags, adds the immutable bit through the comma operator and writes them back. File
  // systems without these flags, or a process without the privilege, fail one of the calls and the
  // test is skipped.
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0 || (flags |= FS_IMMUTABLE_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags)) != 0) {
    ::close(fd);
    GTEST_SKIP() << "no immutable files here";
  }
  base::Error err = controller(goneInit())->ClearISOCache();
  // The bit has to come off before the test ends, and before the assertions that may return early,
  // or TearDown could not remove the folder.
  flags &= ~FS_IMMUTABLE_FL;
  (void)::ioctl(fd, FS_IOC_SETFLAGS, &flags);
  ::close(fd);
  ASSERT_TRUE(err);
  // The error names the entry directly under isocache, "stuck", and not the file deeper down that
  // caused the failure.
  EXPECT_NE(err.Message().find(R"(removing "stuck" from isocache)"), std::string::npos) << err.Message();
  EXPECT_FALSE(fs::exists(install / "rootfs/isocache/a.iso"));
  EXPECT_FALSE(fs::exists(install / "rootfs/isocache/z.iso"));
  EXPECT_TRUE(fs::exists(locked));
}

}  // namespace
}  // namespace norvak::corehost::engines::enginedeps

namespace norvak::corehost::engines::enginedeps {
namespace {

using windows::wmi::Win32_NetworkAdapterConfiguration;

Win32_NetworkAdapterConfiguration adapter(std::vector<std::string> ips, std::vector<std::string> gateways,
                                          uint32_t metric) {
  Win32_NetworkAdapterConfiguration a;
  a.IPAddress = std::move(ips);
  a.DefaultIPGateway = std::move(gateways);
  a.IPConnectionMetric = metric;
  return a;
}

// Adapters lacking an address or a gateway drop out, the highest metric of the rest comes first,
// and only that adapter's addresses are searched for an IPv4. For example, metrics 90 (no
// gateway), 80 (no address) and 1 leave the last one, giving 10.0.0.5.
TEST(LocalIPAddress, TheFirstIPv4OfTheHighestMetricAdapterWithAGateway) {
  struct Case {
    std::string name;
    std::vector<Win32_NetworkAdapterConfiguration> adapters;
    std::string want;  // the address, or the error's text
  };
  const std::vector<Case> cases = {
      {"highest metric wins, not lowest",
       {adapter({"10.0.0.5"}, {"10.0.0.1"}, 5), adapter({"192.168.1.7"}, {"192.168.1.1"}, 20)},
       "192.168.1.7"},
      {"equal metrics keep their order",
       {adapter({"10.0.0.5"}, {"10.0.0.1"}, 5), adapter({"10.0.0.6"}, {"10.0.0.1"}, 5)},
       "10.0.0.5"},
      {"an adapter without a gateway or an address is left out",
       {adapter({"172.16.0.2"}, {}, 90), adapter({}, {"1.1.1.1"}, 80), adapter({"10.0.0.5"}, {"10.0.0.1"}, 1)},
       "10.0.0.5"},
      {"the IPv4 inside an IPv6 address", {adapter({"fe80::1", "::ffff:192.168.9.9"}, {"fe80::2"}, 1)},
       "192.168.9.9"},
      {"only the first adapter is walked",
       {adapter({"fe80::1"}, {"fe80::2"}, 9), adapter({"10.0.0.5"}, {"10.0.0.1"}, 1)},
       "no local IPv4 address found"},
      {"none usable", {adapter({"10.0.0.5"}, {}, 1)}, "no adapters with IP and default gateway found"},
  };
  for (const Case& c : cases) {
    auto ip = LocalIPAddress(c.adapters);
    // want holds either an address or an error text, so one comparison serves both outcomes.
    EXPECT_EQ(ip.ok() ? *ip : ip.error().Message(), c.want) << c.name;
  }
}

// A Windows engine of our own whose events stream reports container starts, and a command-line
// program that records what it was asked to run.
class InjectHostsTest : public EngineDepsTest {
 protected:
  void SetUp() override {
    EngineDepsTest::SetUp();
    cli = dir / "norvak.exe";
    // The script appends its arguments to exec.log, one per line, so a test can read back the
    // exact argument list and the order of runs.
    std::ofstream(cli) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> " << (dir / "exec.log").string()
                       << "\necho ran\n";
    fs::permissions(cli, fs::perms::owner_all);
  }

  // Starts a fixture engine and returns a controller wired to it and to the script. osType is what
  // /info reports; any infoStatus other than 200 turns that reply into an error message.
  std::shared_ptr<EngineDependencies> injector(const std::string& osType, int infoStatus = 200) {
    auto started = engineclient::enginetest::FixtureEngine::Start(
        [osType, infoStatus](const httpclient::httptest::RecordedRequest& r) {
          httpclient::httptest::Reply reply;
          reply.Headers = {{"Content-Type", "application/json"}};
          if (r.Target.find("/info") != std::string::npos) {
            reply.Status = infoStatus;
            reply.Body = infoStatus == 200 ? R"({"OSType":")" + osType + R"("})" : R"({"message":"engine broken"})";
          } else if (r.Target.find("/events") != std::string::npos) {
            // Three events, of which only the last is a container start: c0 is merely created and
            // n1 is a network. The reply then ends, so a watcher has to ask for the stream again
            // to go on.
            reply.Chunked = true;
            reply.Body = R"({"Type":"container","Action":"create","Actor":{"ID":"c0"}})"
                         "\n"
                         R"({"Type":"network","Action":"start","Actor":{"ID":"n1"}})"
                         "\n"
                         R"({"Type":"container","Action":"start","Actor":{"ID":"c1"}})"
                         "\n";
          }
          return reply;
        });
    EXPECT_TRUE(started.ok());
    // Held by the fixture so that the server stays up after this method returns; the client
    // factory below keeps only its host.
    engine = std::move(*started);
    Collaborators c;
    c.paths.NorvakCLIBinary = cli.string();
    c.windowsEngineClient = [host = engine->Host()] {
      return engineclient::client::NewClientWithOpts({engineclient::client::WithHost(host)});
    };
    // The second adapter has the higher metric, 20 against 5, so the hosts entries are expected to
    // carry 192.168.1.7.
    c.networkAdapters = [] {
      return base::Result<std::vector<Win32_NetworkAdapterConfiguration>>(
          std::vector{adapter({"10.0.0.5"}, {"10.0.0.1"}, 5), adapter({"192.168.1.7"}, {"192.168.1.1"}, 20)});
    };
    return New(std::move(c));
  }
  // Returns an empty string while the file does not exist, which lets a test poll it before the
  // first run and also check that nothing ran.
  std::string execLog() {
    std::ifstream in(dir / "exec.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path cli;
  std::unique_ptr<engineclient::enginetest::FixtureEngine> engine;
};

TEST_F(InjectHostsTest, EveryStartedContainerGetsTheHostsNamesUntilTheContextEnds) {
  auto deps = injector("windows");
  auto [ctx, cancel] = base::WithCancel(kBg);
  base::Error err;
  // err is written on the task's thread and must not be read before watch.Join().
  base::Task watch("watch", [&, ctx = ctx] { err = deps->InjectHostsOnWindowsContainerStart(ctx); });
  const bool injected = testmain::WaitUntil([&] { return execLog().find("c1") != std::string::npos; }, std::chrono::seconds(20));
  // Cancel and join come before the assertion on injected: a failed ASSERT returns at once, and
  // the task still refers to locals of this test.
  cancel();
  watch.Join();
  ASSERT_TRUE(injected);
  EXPECT_FALSE(err) << err.Message();
  const std::string script =
      "ECHO 192.168.1.7    host.norvak.internal >> %systemroot%\\system32\\drivers\\etc\\hosts & "
      "ECHO 192.168.1.7    gateway.norvak.internal >> %systemroot%\\system32\\drivers\\etc\\hosts";
  // One run as the script logs it: the exec arguments, the container id, then cmd.exe with both
  // ECHO commands joined by & as a single last argument.
  const std::string once = "exec\n-u\nContainerAdministrator\nc1\ncmd.exe\n/C\n" + script + "\n";
  // The stream ended and was followed again, so c1 may have been started twice; c0 and n1 never.
  const std::string logged = execLog();
  EXPECT_TRUE(logged.starts_with(once)) << logged;
  EXPECT_EQ(logged.find("c0"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("n1"), std::string::npos) << logged;
}

TEST_F(InjectHostsTest, AnEngineThatCannotSayWhatItRunsEndsTheWatch) {
  // The context is never cancelled, so the call returning at all shows that the failed query ended
  // the watch.
  base::Error err = injector("windows", 500)->InjectHostsOnWindowsContainerStart(kBg);
  EXPECT_TRUE(base::Contains(err.Message(), "getting norvak info: ")) << err.Message();
  EXPECT_TRUE(base::Contains(err.Message(), "engine broken")) << err.Message();
  EXPECT_EQ(execLog(), "");
}

}  // namespace
}  // namespace norvak::corehost::engines::enginedeps
