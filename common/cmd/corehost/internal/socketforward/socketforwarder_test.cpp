/*
 * Checks the table of offered services, the netferry command line and the forwarder's life from
 * first use to shutdown. The Link tests put a forwarder against a peer program that plays the VM:
 * StartForwarder listens and runs it on a thread, StartPeer launches the peer, and Reset or
 * ConnectToDistro then makes the session. NextTable reads what the peer was offered, and DialEcho
 * goes the other way, into the VM. Where no return value tells what happened, the tests look at
 * the captured log, often after taking out the older lines.
 */
#include "common/cmd/corehost/internal/socketforward/socketforwarder.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <set>
#include <thread>

#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/testmain/threads.h"
#include "base/testmain/wait.h"
#include "common/pkg/logger/logger_testing.h"
#include "common/pkg/paths/paths.h"
#include "common/pkg/paths/paths_testing.h"
#include "common/pkg/socket/socket.h"
#include "common/pkg/socketforward/proxy.h"
#include "common/pkg/socketforward/virtual.h"
#include "common/pkg/windows/wsl/wslexec/wslexec.h"
#include "platform/conn.h"
#include "platform/env_testing.h"
#include "platform/pipe.h"

namespace norvak::corehost::socketforward {
namespace {

using namespace std::chrono_literals;
namespace sf = ::norvak::socketforward;
using logger::testing::CapturedLog;

// A settings view whose record the test sets.
class fixedSettings : public component::Settings<settings> {
 public:
  explicit fixedSettings(settings s) : s_(std::move(s)) {}
  void EndNotify() override {}
  settings Get() override {
    std::lock_guard lock(m_);
    return s_;
  }
  settings GetDefaults() override { return {}; }
  // Changes are not announced: nothing is sent on this channel and OnChanges drops its callback,
  // so a forwarder under test sees the same record at every Get.
  std::shared_ptr<base::Channel<settings>> Notify() override { return std::make_shared<base::Channel<settings>>(1); }
  void OnChanges(component::ChangeCallback<settings>) override {}

 private:
  std::mutex m_;
  settings s_;
};

settings HyperV() {
  // The engine flags stay false, which makes this a Hyper-V record. The network type has to be
  // set, because computeOptions rejects an empty one as unknown.
  settings s;
  s.NetworkType = "tunnelry";
  return s;
}

settings WSL(bool default_distro, std::vector<std::string> distros) {
  settings s;
  // With this flag on, the two arguments decide about the extensions and modules rows: WSL(false,
  // {}) leaves them out, and either argument alone brings them in.
  s.WslEngineEnabled = true;
  s.NetworkType = "tunnelry";
  s.EnableIntegrationWithDefaultWslDistro = default_distro;
  s.IntegratedWslDistros = std::move(distros);
  return s;
}

struct stringWriter : logger::Writer {
  std::string text;
  base::Partial<size_t> Write(std::string_view p) override {
    text.append(p);
    return {p.size(), {}};
  }
};

bool Contains(const std::vector<std::string>& lines, std::string_view part) {
  for (const auto& l : lines) {
    if (l.find(part) != std::string::npos) return true;
  }
  return false;
}

// Every test runs with its own known folders, pipe folder and local VM folder.
class Env : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both folders are set before paths are reset and initialised, so that Init already finds this
    // test's values.
    folders_.env().Set("NORVAK_VM_DIR", dir_.Join("vm"));
    folders_.env().Set("NORVAK_PIPE_DIR", dir_.Join("pipes"));
    paths::testing::Reset();
    paths::Init(paths::ModeHost);
  }
  void TearDown() override { paths::testing::Reset(); }

  platform::testing::ScopedFolders folders_;
  platform::testing::TempDir dir_;
};

using Table = Env;

TEST_F(Table, ServicesOfferedToTheVM) {
  // The otel row's folder is read at run time; the other rows are written out in full, so that a
  // changed name or folder shows up as a difference.
  const std::string unixDir = paths::UnixSocketsDir();
  // The rows offered whatever the engine.
  const sf::HostSockets always{
      {"tunnelry", {"/run/host-services/tunnelry.sock", R"(\\.\pipe\norvakTunnelry)", true, false}},
      {"tunnelry-data", {"/run/host-services/tunnelry-data.sock", "", false, false}},
      {"dns.system/grpc", {"/run/host-services/dns.system.grpc.sock", "", false, false}},
      {"dns.internal/grpc", {"/run/host-services/dns.internal.grpc.sock", "", false, false}},
      {"backend", {"/run/host-services/backend.sock", "", false, false}},
      {"backend-init", {"", "", false, false}},
      {"backend-native",
       {"/run/host-services/backend.native.sock", R"(\\.\pipe\norvakBackendNativeApiServer)", true, false}},
      {"norvak-proxy", {"/run/host-services/norvak.proxy.sock", R"(\\.\pipe\norvakDesktopLinuxEngine)", false, false}},
      {"hubproxy", {"/run/host-services/hubproxy.sock", "", false, false}},
      {"http-proxy", {"/run/host-services/http-proxy.sock", "", false, false}},
      {"http-proxy-restricted", {"/run/host-services/http-proxy-restricted.sock", "", false, false}},
      {"network-proxy", {"/run/host-services/network-proxy.sock", "", false, false}},
      {"usernet",
       {"/run/host-services/usernet-ethernet-tunnelry-protocol.sock", R"(\\.\pipe\norvakEthernetTunnelry)", false,
        false}},
      {"filesystem", {"/run/host-services/filesystem.sock", "", false, false}},
      {"hostfold-data", {"/run/host-services/hostfold-data.sock", "", false, false}},
      {"otel-system-telemetry",
       {"/run/host-services/system-telemetry.otlp.grpc.sock", "unix://" + unixDir + "/systemTelemetryOtlpHttp.sock",
        false, true}},
      {"webgpu", {"/run/host-services/webgpu.sock", R"(\\.\pipe\webgpu.sock)", false, false}},
      {"build", {"/run/host-services/norvak-kilnview.sock", R"(\\.\pipe\norvakDesktopBuildServer)", false, false}},
  };
  // Two rows more than the 18 above. The modules row keeps its host address empty, which is what
  // keeps the VM's connections off the host pipe.
  sf::HostSockets withModules = always;
  withModules["extensions"] = {"/run/host-services/extension-manager.sock",
                               R"(\\.\pipe\norvakExtensionManagerAPI)", false, false};
  withModules["modules"] = {"/run/host-services/modules-manager.sock", "", false, false};

  settings hyperVWithDistros = HyperV();
  // Distributions are integrated here but the engine flag is off, so getHostSockets must leave the
  // two rows out.
  hyperVWithDistros.EnableIntegrationWithDefaultWslDistro = true;
  hyperVWithDistros.IntegratedWslDistros = {"Ubuntu"};
  settings qemu = HyperV();
  qemu.NetworkType = "qemu";
  struct Case {
    std::string name;
    settings s;
    const sf::HostSockets& want;
  } cases[] = {
      {"Hyper-V", HyperV(), always},
      {"Hyper-V never gets the WSL rows", hyperVWithDistros, always},
      {"qemu network", qemu, always},
      {"WSL 2 without integrated distribution", WSL(false, {}), always},
      {"WSL 2 integrated with the default distribution", WSL(true, {}), withModules},
      {"WSL 2 integrated with a named distribution", WSL(false, {"Ubuntu"}), withModules},
  };
  auto& log = CapturedLog::Get();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the previous case's lines, so the ssh-auth line must come from this case's call. That
    // row is in neither table because no such socket is available here.
    log.Take();
    EXPECT_EQ(getHostSockets(c.s), c.want);
    EXPECT_TRUE(Contains(log.Take(), "not forwarding ssh-auth: ssh auth socket forwarding not available on Windows"));
  }
}

TEST(WSLCommand, NetferryCommandLine) {
  // WSL takes the distribution's name after -d and runs the program after -e; what follows belongs
  // to netferry.
  EXPECT_EQ(NetferryArgs("norvak-desktop"),
            (std::vector<std::string>{"-d", "norvak-desktop", "-e", "/usr/bin/netferry",
                                      "--pid-file=/run/netferry.pid", "guest"}));
}

// A process left in the distribution (an older netferry) still holds the command's standard
// error; the wait ends once the command has ended and the wait delay has passed.
TEST(WSLCommand, AProcessLeftBehindDoesNotHoldTheWait) {
  int sp[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp), 0);
  auto errors = std::make_shared<windows::wsl::wslexec::Buffer>();
  // The shell writes a word to standard error, leaves a sleep in the background and prints the
  // sleep's process id. It then exits, while the sleep has inherited its output and error streams.
  auto cmd = NewCommandExec("/bin/sh")->CommandContext(base::Context::Background(),
                                                       {"-c", "echo going >&2; sleep 120 & echo $!"});
  cmd->SetStdio(sp[1]);
  cmd->WithStderr(errors);
  ASSERT_FALSE(cmd->Start());
  ::close(sp[1]);
  // Reads up to the newline and no further: the sleep still holds the stream open, so waiting for
  // its end would take the full 120 seconds.
  std::string pid;
  char c;
  while (::read(sp[0], &c, 1) == 1 && c != '\n') pid += c;
  ::close(sp[0]);
  ASSERT_FALSE(pid.empty());
  // As netferry's is waited for: from the loop.
  auto waited = std::make_shared<std::atomic<bool>>(false);
  // The callback shares ownership of the flag, so a report that comes late still has something to
  // write to.
  cmd->WaitAsync([waited](base::Error) { *waited = true; });
  // The limit of 30 seconds lies well below the sleep's 120, so a wait that depended on the sleep
  // would run into it.
  const bool ended = testmain::WaitUntil([&] { return waited->load(); }, std::chrono::seconds(30));
  ::kill(std::stoi(pid), SIGKILL);
  if (!ended) cmd.reset();  // reaps the command, so its wait never reports
  EXPECT_TRUE(ended) << "the wait ended only with the process left behind";
  EXPECT_EQ(errors->Text(), "going\n");
}

using Lifecycle = Env;

TEST_F(Lifecycle, BeforeAnyStartOnlyLogsOrFails) {
  auto& log = CapturedLog::Get();
  log.Take();
  SocketForwarder f(nullptr, std::make_shared<fixedSettings>(HyperV()));
  stringWriter w;
  EXPECT_EQ(f.DumpState(w).Message(), "no socketforwarder configured");
  EXPECT_EQ(f.Expose({}).Message(), "socketforwarder not running");
  EXPECT_EQ(f.Unexpose({}).Message(), "socketforwarder not running");
  auto port = f.GetLocalhostPort();
  ASSERT_FALSE(port.ok());
  EXPECT_EQ(port.error().Message(), "socketforwarder is not listening on localhost");
  EXPECT_EQ(f.Errors(), nullptr);
  f.LeakOpenConnections();
  f.StopForwardingDials();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled beforehand, so the stop that Run sets up fires at once and finds nothing started:
  // the last two log lines come from there.
  cancel();
  EXPECT_FALSE(f.Run(ctx));
  auto lines = log.Take();
  for (const char* want : {"keep existing connections open: already stopped so connections are already closed",
                           "stop forwarding dials: already stopped", "root context has been cancelled",
                           "socketforwarder: already stopped"}) {
    EXPECT_TRUE(Contains(lines, want)) << want;
  }
}

// Covers the two ways computeOptions can fail, through Reset and through ConnectToDistro, which
// differ in the outermost words of the error.
TEST_F(Lifecycle, StartFailuresAreWrappedAndLeaveItRunning) {
  settings bogus = HyperV();
  bogus.NetworkType = "bogus";
  struct Case {
    std::string name;
    settings s;
    bool listen;
    bool connect;
    std::string want;
  } cases[] = {
      {"unknown network type", bogus, true, false,
       "starting: configuring options: computing socketforward options: unknown networkType bogus"},
      {"unknown network type, WSL 2", [&] {
         // Reset would stay stopped with the WSL engine, so this case goes through
         // ConnectToDistro. The network type is refused before a netferry listener is made.
         settings s = bogus;
         s.WslEngineEnabled = true;
         return s;
       }(),
       true, true, "connecting to distro: configuring options: computing socketforward options: unknown networkType bogus"},
      {"no Hyper-V socket", HyperV(), false, false,
       "starting: configuring options: computing socketforward options: Hyper-V only supports AF_VSOCK"},
      {"no Hyper-V socket, connecting", HyperV(), false, true,
       "connecting to distro: configuring options: computing socketforward options: Hyper-V only supports AF_VSOCK"},
  };
  auto& log = CapturedLog::Get();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SocketForwarder f(sf::NewVirtualListeners(), std::make_shared<fixedSettings>(c.s));
    // Skipping Listen leaves the forwarder without its vsock listener, which is what the last two
    // cases need to fail.
    if (c.listen) {
      ASSERT_FALSE(f.Listen(base::Context::Background()));
    }
    base::Error err = c.connect ? f.ConnectToDistro() : f.Reset();
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_NE(base::As<errordef::NorvakDesktopError>(err), nullptr);
    // Running without a session: the next stop only cancels.
    log.Take();
    f.LeakOpenConnections();
    EXPECT_TRUE(Contains(log.Take(), "keep existing connections open"));
    stringWriter w;
    EXPECT_EQ(f.DumpState(w).Message(), "no socketforwarder configured");
  }
}

TEST_F(Lifecycle, ResetWithTheWSLEngineStaysStopped) {
  auto& log = CapturedLog::Get();
  SocketForwarder f(nullptr, std::make_shared<fixedSettings>(WSL(true, {})));
  ASSERT_FALSE(f.Listen(base::Context::Background()));
  log.Take();
  // Reset succeeds without calling start, so no error channel exists and the dials call below
  // still finds the forwarder stopped.
  EXPECT_FALSE(f.Reset());
  EXPECT_EQ(f.Errors(), nullptr);
  f.StopForwardingDials();
  auto lines = log.Take();
  EXPECT_TRUE(Contains(lines, "WSL engine enabled so delaying start"));
  EXPECT_TRUE(Contains(lines, "stop forwarding dials: already stopped"));
}

TEST_F(Lifecycle, GatewayListenerIsExclusiveRefusesAndCloses) {
  auto gateway = sf::NewVirtualListeners();
  SocketForwarder f(gateway, std::make_shared<fixedSettings>(HyperV()));
  ASSERT_FALSE(f.Listen(base::Context::Background()));

  // A second forwarder on the same gateway cannot take 1999 while the first holds it, and the
  // gateway's error comes through under Listen's own words.
  SocketForwarder second(gateway, std::make_shared<fixedSettings>(HyperV()));
  EXPECT_EQ(second.Listen(base::Context::Background()).Message(),
            "listening on 1999: virtual listen address is already in use");

  // A connection from the VM to the gateway's port 1999 is not left hanging.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Run blocks until ctx ends, so it gets a thread; the refusal of gateway connections lasts while
  // it runs.
  std::thread runner([&, ctx = ctx] { EXPECT_FALSE(f.Run(ctx)); });
  auto c = gateway->Dial("1999");
  ASSERT_TRUE(c.ok()) << c.error().Message();
  char b;
  // The dial itself succeeds; the closing by the forwarder shows up as a failed read.
  EXPECT_FALSE((*c)->Read(&b, 1).ok());
  cancel();
  runner.join();

  EXPECT_FALSE(f.Close());
  EXPECT_FALSE(gateway->Dial("1999").ok());
  // The Hyper-V socket is gone too.
  EXPECT_FALSE(hvsock::Dial({hvsock::GUIDParent, hvsock::PortGUID(kVsockPort)}).ok());
}

// The forwarder against the VM end program over the Hyper-V socket stand-in.
class Link : public Env {
 protected:
  void SetUp() override {
    Env::SetUp();
    // Stands for the VM's root folder, so the guest path /run/host-services/tunnelry.sock is found
    // below it.
    root_ = dir_.Join("guest");
    peerExe_ = NORVAK_SOCKETFORWARD_PEER;
  }
  void TearDown() override {
    // The order matters: the peer goes first, then the context ends Run, then the thread is
    // joined, and the forwarder is destroyed after that because the thread calls into it. A test
    // that made no forwarder skips the middle part.
    StopPeer();
    if (fwd_) {
      cancel_();
      if (runner_.joinable()) runner_.join();
      fwd_.reset();
    }
    Env::TearDown();
  }

  void StartForwarder(settings s, WSLDependencies deps = {}) {
    fwd_ = std::make_unique<SocketForwarder>(sf::NewVirtualListeners(), std::make_shared<fixedSettings>(s),
                                             std::move(deps));
    // The listeners must exist before the peer connects. No session comes from this; the test asks
    // for one with Reset or ConnectToDistro.
    ASSERT_FALSE(fwd_->Listen(base::Context::Background()));
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    runner_ = std::thread([this] { fwd_->Run(ctx_).IgnoreError(); });
  }

  void StartPeer() {
    peer_ = std::make_unique<base::Command>(peerExe_, std::vector<std::string>{"--guest-root", root_});
    // The pipes are taken before Start, which launches the process with them as its standard
    // streams. Closing its input is how StopPeer ends it, and its output carries the tables.
    auto in = peer_->StdinPipe();
    auto out = peer_->StdoutPipe();
    ASSERT_TRUE(in.ok() && out.ok());
    peerIn_ = *in;
    peerOut_ = *out;
    ASSERT_FALSE(peer_->Start());
  }

  void StopPeer() {
    // A test may have stopped the peer already; TearDown's second call then returns here.
    // Otherwise the input is closed before the wait, since nothing else here tells the peer to
    // end.
    if (!peer_) return;
    peerIn_->Close().IgnoreError();
    peer_->Wait().IgnoreError();
    peer_.reset();
  }

  // The next table the peer was offered.
  sf::HostSockets NextTable() {
    std::string line;
    char c;
    while (true) {
      // One byte at a time, so nothing of a following table is swallowed. The read blocks until
      // the peer prints; if the stream ends first, the line stays short and the check below fails.
      auto n = peerOut_->Read(&c, 1);
      if (!n.ok() || *n == 0) break;
      if (c == '\n') break;
      line.push_back(c);
    }
    sf::HostSockets t;
    EXPECT_TRUE(line.starts_with("table: ")) << line;
    // EXPECT_TRUE does not leave the function, hence the second test. The marker is 7 characters
    // long, so substr(7) is the JSON, and a line without the marker yields an empty table.
    if (line.starts_with("table: ")) {
      EXPECT_FALSE(base::json::Unmarshal(line.substr(7), t));
    }
    return t;
  }

  std::string Guest(const std::string& file) { return root_ + "/run/host-services/" + file; }

  // A round trip through the VM's echo service by a forwarded dial.
  std::unique_ptr<netconn::Conn> DialEcho(const base::Context& ctx) {
    // A dial waits for a session to serve it, so tests call this right after a reset without
    // waiting for the link.
    auto c = sf::DialRemote(ctx, root_ + "/echo.sock");
    if (!c.ok()) {
      // ASSERT macros need a void function, so the failure is recorded by hand and the callers
      // check for null.
      ADD_FAILURE() << c.error().Message();
      return nullptr;
    }
    return std::move(*c);
  }
  static void ExpectEcho(netconn::Conn& c, const std::string& msg) {
    ASSERT_TRUE(c.Write(msg.data(), msg.size()).ok());
    std::string got;
    char buf[256];
    while (got.size() < msg.size()) {
      auto n = c.Read(buf, sizeof buf);
      ASSERT_TRUE(n.ok()) << n.error().Message();
      got.append(buf, *n);
    }
    EXPECT_EQ(got, msg);
  }

  std::string root_;
  std::string peerExe_;
  std::unique_ptr<SocketForwarder> fwd_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::thread runner_;
  std::unique_ptr<base::Command> peer_;
  std::shared_ptr<base::PipeFile> peerIn_, peerOut_;
};

// An HTTP server on a host pipe that answers every request with body.
class pipeServer {
 public:
  pipeServer(const std::string& pipe, std::string body) {
    auto l = socket::ListenNamedPipe(pipe);
    EXPECT_TRUE(l.ok()) << l.error().Message();
    l_ = std::move(*l);
    t_ = std::thread([this, body] {
      while (true) {
        auto c = l_->Accept(base::Context::Background());
        if (!c.ok()) break;
        std::string req;
        char buf[1024];
        // A blank line ends the request's headers, and a GET has no body after it.
        while (req.find("\r\n\r\n") == std::string::npos) {
          auto n = (*c)->Read(buf, sizeof buf);
          if (!n.ok()) break;
          req.append(buf, *n);
        }
        // For the body "hello from the host" the length is 19. The connection is closed after one
        // answer, which the header announces.
        std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\nConnection: close\r\n\r\n" + body;
        (*c)->Write(resp.data(), resp.size()).IgnoreError();
        (*c)->Close().IgnoreError();
      }
    });
  }
  ~pipeServer() {
    // Closing makes the pending Accept fail, which ends the loop; joining first would wait for
    // ever.
    l_->Close().IgnoreError();
    t_.join();
  }

 private:
  std::unique_ptr<netconn::Listener> l_;
  std::thread t_;
};

std::pair<std::string, base::Error> Curl(const std::string& socket_path) {
  // The socket option decides where curl connects, so the URL's host is a mere label. The limit of
  // 20 seconds keeps a dead link from hanging the test.
  base::Command curl("curl", {"-sS", "--max-time", "20", "--unix-socket", socket_path, "http://vm/"});
  return curl.Output();
}

TEST_F(Link, HyperVOffersTheTableServesServicesAndDialsAndResets) {
  auto& log = CapturedLog::Get();
  pipeServer tunnelry(R"(\\.\pipe\norvakTunnelry)", "hello from the host");
  StartForwarder(HyperV());
  StartPeer();
  ASSERT_FALSE(fwd_->Reset());
  auto table = NextTable();
  EXPECT_EQ(table, getHostSockets(HyperV()));
  EXPECT_EQ(table.size(), 18u);

  // The VM reaches a host service through its guest socket.
  ASSERT_TRUE(testmain::WaitUntil([&] { return std::filesystem::exists(Guest("tunnelry.sock")); }));
  auto [out, err] = Curl(Guest("tunnelry.sock"));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(out, "hello from the host");

  // Components dial into the VM.
  auto first = DialEcho(ctx_);
  ASSERT_TRUE(first);
  ExpectEcho(*first, "ping");
  stringWriter dump;
  EXPECT_FALSE(fwd_->DumpState(dump));
  EXPECT_FALSE(dump.text.empty());
  // Kept because the reset replaces the forwarder's channel, and this one has to be seen closing.
  auto firstErrors = fwd_->Errors();
  ASSERT_NE(firstErrors, nullptr);

  // A reset closes the connections of the first session and the VM connects again.
  log.Take();
  ASSERT_FALSE(fwd_->Reset());
  char b;
  EXPECT_FALSE(first->Read(&b, 1).ok());
  EXPECT_EQ(NextTable().size(), 18u);
  // The first session's task logs, then closes its own channel with nothing sent.
  EXPECT_FALSE(firstErrors->Recv().has_value());
  EXPECT_NE(fwd_->Errors(), firstErrors);
  // Taken after Recv saw the first channel close. runSession logs the cancelled context before it
  // closes the channel, so the line is there by now.
  auto lines = log.Take();
  EXPECT_TRUE(Contains(lines, "closing previous connections"));
  EXPECT_TRUE(Contains(lines, "context has been cancelled"));

  auto second = DialEcho(ctx_);
  ASSERT_TRUE(second);
  ExpectEcho(*second, "pong");
  // The first session removed its guest sockets; the second binds them once its link is up.
  ASSERT_TRUE(testmain::WaitUntil([&] { return std::filesystem::exists(Guest("tunnelry.sock")); }));
  std::tie(out, err) = Curl(Guest("tunnelry.sock"));
  EXPECT_EQ(out, "hello from the host");
}

// A forwarder whose link is up and idle holds one thread, its session's, which reads the link:
// the VM's channels and the dials of VM paths are served from the event loop.
TEST_F(Link, AnIdleLinkHoldsNoThreadButItsSessionsReader) {
  auto beside = [] {
    return testmain::ThreadsBesideTheLoop().size();
  };
  StartForwarder(HyperV());
  StartPeer();
  // Counted with the forwarder's Run thread and the peer already in place. The one thread allowed
  // on top is the session's task, which blocks in the link's Run.
  const size_t before = beside();
  ASSERT_FALSE(fwd_->Reset());
  NextTable();
  for (int i = 0; i < 3; i++) {
    auto c = DialEcho(ctx_);
    ASSERT_TRUE(c);
    ExpectEcho(*c, "idle soon");
    c->Close().IgnoreError();
  }
  auto named = [] { return testmain::ThreadsNamed({"socketfwd dials", "forwarded dials", "mux accept"}); };
  // A worker keeps the name of the callback it ran for a moment.
  EXPECT_TRUE(testmain::WaitUntil([&] { return beside() <= before + 1 && named().empty(); }))
      << base::Join(testmain::ThreadsBesideTheLoop(), ", ") << "; " << before << " before the session";
}

TEST_F(Link, GracefulShutdownKeepsConnectionsAndStopsDials) {
  auto& log = CapturedLog::Get();
  StartForwarder(HyperV());
  StartPeer();
  ASSERT_FALSE(fwd_->Reset());
  NextTable();
  auto open = DialEcho(ctx_);
  ASSERT_TRUE(open);
  ExpectEcho(*open, "before");

  fwd_->LeakOpenConnections();
  ExpectEcho(*open, "still open");
  fwd_->StopForwardingDials();
  // New dials wait while no session serves them.
  auto [waiting, cancel] = base::WithTimeout(ctx_, 200ms);
  // The 200 ms run out, and the deadline error tells a dial that waited from one that was turned
  // away.
  auto refused = sf::DialRemote(waiting, root_ + "/echo.sock");
  cancel();
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(base::Is(refused.error(), base::ErrDeadlineExceeded)) << refused.error().Message();

  // The VM goes away as expected: nothing is reported.
  auto errors = fwd_->Errors();
  ::kill(peer_->Pid(), SIGKILL);
  StopPeer();
  // LeakOpenConnections set expectStop_, so the lost link is logged and the channel closes empty.
  // The log line precedes the close, so it can be looked up at once.
  EXPECT_FALSE(errors->Recv().has_value());
  EXPECT_FALSE(log.Matching("expected to stop so ignoring error").empty());
}

TEST_F(Link, AVMThatGoesAwayUnexpectedlyIsReportedOnce) {
  StartForwarder(HyperV());
  StartPeer();
  ASSERT_FALSE(fwd_->Reset());
  NextTable();
  // The link is up once a dial goes through it; a VM lost during the handshake is another story.
  auto open = DialEcho(ctx_);
  ASSERT_TRUE(open);
  ExpectEcho(*open, "up");
  auto errors = fwd_->Errors();
  ::kill(peer_->Pid(), SIGKILL);
  StopPeer();
  auto err = errors->Recv();
  ASSERT_TRUE(err.has_value());
  // The lost link is wrapped once where the link ends and again after the group's wait, which is
  // why the same words stand twice.
  EXPECT_EQ(err->Message(), "running socket forwarder: running socket forwarder: the link to the VM has ended");
  EXPECT_FALSE(errors->Recv().has_value());
}

TEST_F(Link, WSLEngineRunsNetferryInTheDistributionAndItsWaitHoldsNoThread) {
  auto& log = CapturedLog::Get();
  // The peer is started here with netferry's arguments, which have no place for a root folder, so
  // it gets the folder through the environment.
  folders_.env().Set("NORVAK_GUEST_ROOT", root_);
  // The peer program stands in for the WSL command.
  StartForwarder(WSL(false, {"Ubuntu"}), {[] { return std::string("norvak-desktop"); }, NewCommandExec(peerExe_)});
  log.Take();
  ASSERT_FALSE(fwd_->Reset());
  // With this engine Reset makes no session, and so no channel; ConnectToDistro starts the first.
  EXPECT_EQ(fwd_->Errors(), nullptr);
  ASSERT_FALSE(fwd_->ConnectToDistro());
  auto c = DialEcho(ctx_);
  ASSERT_TRUE(c);
  ExpectEcho(*c, "through netferry");
  // The running bridge is waited for on the loop: no thread waits for it.
  EXPECT_TRUE(testmain::ThreadsNamed({"netferry norvak", "wsl command exit"}).empty());
  // The peer creates the guest sockets one after another.
  ASSERT_TRUE(testmain::WaitUntil([&] {
    return std::filesystem::exists(Guest("extension-manager.sock")) &&
           std::filesystem::exists(Guest("modules-manager.sock"));
  }));
  EXPECT_FALSE(log.Matching(base::Sprintf("running remote tunnelry bridge: %s -d norvak-desktop -e /usr/bin/netferry "
                                          "--pid-file=/run/netferry.pid guest",
                                          peerExe_))
                   .empty());
  EXPECT_FALSE(log.Matching("connected to WSL distro norvak-desktop").empty());

  // Connecting again ends the first netferry and starts another.
  ASSERT_FALSE(fwd_->ConnectToDistro());
  // The first one is killed, or ends on its own when its link is closed first.
  EXPECT_TRUE(testmain::WaitUntil([&] { return !log.Matching("remote tunnelry bridge exited: ").empty(); }));
  auto again = DialEcho(ctx_);
  ASSERT_TRUE(again);
  ExpectEcho(*again, "second netferry");
}

// A VM process's connection to the modules service never reaches the host's modules pipe, where
// it would count as a caller on the host: it goes to the in-process service that serves the
// VM's callers, or nowhere while that is not there.
TEST_F(Link, TheVMsModulesConnectionsNeverReachTheHostPipe) {
  auto& log = CapturedLog::Get();
  folders_.env().Set("NORVAK_GUEST_ROOT", root_);
  // Listening here makes a wrong dial visible: it would be waiting on this pipe when the checks
  // below look.
  auto pipe = platform::ListenPipe(R"(\\.\pipe\norvakModulesManagerAPI)");
  ASSERT_TRUE(pipe.ok()) << pipe.error().Message();
  StartForwarder(WSL(false, {"Ubuntu"}), {[] { return std::string("norvak-desktop"); }, NewCommandExec(peerExe_)});
  log.Take();
  ASSERT_FALSE(fwd_->ConnectToDistro());
  const std::string refused = "modules: service has no listener in the backend and no defined host socket";

  // The socket's file appears at its bind, a moment before it listens.
  auto vm = platform::DialUnix(ctx_, Guest("modules-manager.sock"));
  ASSERT_TRUE(testmain::WaitUntil([&] {
    // A dial between bind and listen fails, so it is repeated until one succeeds.
    if (!vm.ok()) vm = platform::DialUnix(ctx_, Guest("modules-manager.sock"));
    return vm.ok();
  })) << vm.error().Message();
  ASSERT_TRUE((*vm)->Write("GET /modules", 12).ok());
  // Waiting for the refusal first gives the check of the pipe its meaning: by then the connection
  // has been dealt with.
  ASSERT_TRUE(testmain::WaitUntil([&] { return !log.Matching(refused).empty(); }));
  EXPECT_FALSE((*pipe)->TryAccept().has_value()) << "the VM's connection reached the host pipe";

  // With an in-process listener under the row's name, the same guest socket now leads to it.
  auto served = ::norvak::socketforward::Listen("modules");
  ASSERT_TRUE(served.ok()) << served.error().Message();
  auto again = platform::DialUnix(ctx_, Guest("modules-manager.sock"));
  ASSERT_TRUE(again.ok()) << again.error().Message();
  ASSERT_TRUE((*again)->Write("ping", 4).ok());
  auto in = (*served)->Accept(ctx_);
  ASSERT_TRUE(in.ok()) << in.error().Message();
  char buf[4];
  size_t got = 0;
  while (got < sizeof buf) {
    auto n = (*in)->Read(buf + got, sizeof buf - got);
    ASSERT_TRUE(n.ok()) << n.error().Message();
    got += *n;
  }
  EXPECT_EQ(std::string(buf, got), "ping");
  EXPECT_FALSE((*pipe)->TryAccept().has_value());
  EXPECT_FALSE((*served)->Close());
}

}  // namespace
}  // namespace norvak::corehost::socketforward
