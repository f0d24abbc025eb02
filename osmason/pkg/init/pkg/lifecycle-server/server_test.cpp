#include "osmason/pkg/init/pkg/lifecycle-server/server.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/pkg/ipc/server.h"
#include "common/pkg/ipc/session.h"
#include "osmason/pkg/init/pkg/kubernetes/kubetest/kubetest.h"
#include "standins/registry/kubernetes.h"
#include "osmason/pkg/init/pkg/lifecycle-server/lifecycle_test.h"
#include "standins/norvakd/daemon.h"

namespace norvak::osmason::init::lifecycle {
namespace {

namespace fs = std::filesystem;
using testing::ScopedTempDir;
using testing::ListeningSocket;
using testing::NetworkNamespace;
using testing::ReadsToEnd;
using testing::ServerTest;

TEST(ReadBool, TheSpellingsOfABoolean) {
  ScopedTempDir dir("bool");
  struct Case {
    const char* text;
    bool ok, value;
  } cases[] = {{"true\n", true, true}, {" false ", true, false}, {"1", true, true}, {"F", true, false},
               {"yes", false, false},  {"", false, false}};
  for (const auto& c : cases) {
    std::ofstream(dir / "flag") << c.text;
    auto r = ReadBool((dir / "flag").string());
    EXPECT_EQ(c.ok, r.ok()) << c.text;
    if (r.ok()) {
      EXPECT_EQ(c.value, *r) << c.text;
    }
  }
  EXPECT_FALSE(ReadBool((dir / "missing").string()).ok());
}

TEST_F(ServerTest, EngineSocketsReachTheDaemonAndShutdownStopsOnlyTheDaemon) {
  ServeRaw();
  auto server = Server::New(opts_);
  ASSERT_TRUE(server.ok()) << server.error().Message();
  auto [ctx, cancel] = base::WithCancelCause(base::Context::Background());
  auto run = (*server)->Start(ctx, cancel);
  ASSERT_TRUE(run.ok()) << run.error().Message();
  base::Error result;
  base::Task task("server", [&, ctx = ctx] { result = (*run)(ctx); });
  EXPECT_EQ(norvakd::kStarting, NextState());
  EXPECT_EQ(norvakd::kRunning, NextState());

  for (const auto& sock : {opts_.engineSocket, opts_.guestServices + "/norvak.proxy.sock",
                           opts_.guestServices + "/cri-norvakd-proxy.sock"}) {
    EXPECT_EQ("OK 200", Curl(sock, {"http://engine/_ping"})) << sock;
  }
  // The syncwright task is the conduit, on its own socket.
  std::string conduit = opts_.guestServices + "/syncwright-conduit.sock";
  std::string share = "fshr_" + std::string(40, 'c') + "000";
  EXPECT_EQ(" 201", Curl(conduit, {"-X", "POST", "http://conduit/syncwright/conduit/file-shares/" + share}));
  EXPECT_TRUE(fs::is_directory(opts_.conduit.storage + "/" + share));
  struct stat st {};
  ASSERT_EQ(0, ::stat(conduit.c_str(), &st));
  EXPECT_EQ(0660u, st.st_mode & 0777);
  ASSERT_EQ(0, ::stat((opts_.guestServices + "/norvak.container-proxy.sock").c_str(), &st));
  EXPECT_EQ(0660u, st.st_mode & 0777) << "the container proxy socket is never open to every user";
  // The proxy-control server answers on its own socket, which is no more open than the others.
  std::string control = opts_.guestServices + "/norvak-api-proxy-control.sock";
  ASSERT_EQ(0, ::stat(control.c_str(), &st));
  EXPECT_EQ(0660u, st.st_mode & 0777);
  EXPECT_TRUE(Curl(control, {"http://control/ping"}).ends_with(" 200"));

  // A connection held open on the engine socket is ended while the daemon stops.
  auto held = platform::DialUnix(base::Context::Background(), opts_.engineSocket);
  ASSERT_TRUE(held.ok());
  EXPECT_EQ(" 200", Lifecycle("POST", "/norvak/shutdown"));
  EXPECT_EQ(norvakd::kStopping, NextState());
  EXPECT_TRUE(ReadsToEnd(**held));
  // A second shutdown finds nothing to stop; the process and the proxies go on.
  EXPECT_EQ(" 200", Lifecycle("POST", "/norvak/shutdown"));
  EXPECT_EQ("200", Lifecycle("GET", "/ping").substr(Lifecycle("GET", "/ping").size() - 3));
  EXPECT_TRUE(platform::DialUnix(base::Context::Background(), opts_.guestServices + "/norvak.container-proxy.sock").ok());

  cancel(base::ErrCanceled);
  task.Join();
  (*server)->StopVitals().IgnoreError();
  EXPECT_TRUE(!result || base::Is(result, base::ErrCanceled)) << result.Message();
}

// The conduit provisions and serves the host's file shares, so it takes only the peers the
// server's other listeners take: on its socket the VM's privileged users and the socket's
// group, on TCP 1234 the gateway's network through the gateway's address.
TEST_F(ServerTest, TheConduitAdmitsOnlyThePeersOfTheEngineListeners) {
  if (::getuid() != 0 || !base::LookPath("ip").ok() || !base::LookPath("setpriv").ok())
    GTEST_SKIP() << "needs root, ip and setpriv";
  NetworkNamespace ns("lc-conduit-" + std::to_string(::getpid()), "10.201.8.3/24", {"10.201.8.9", "10.99.0.2"});
  ASSERT_TRUE(ns.ready());
  opts_.servicesNamespace = ns.name();
  opts_.requireServicesNamespace = true;
  ServeRaw();
  StartServer();
  if (HasFatalFailure()) return;
  EXPECT_EQ(norvakd::kStarting, NextState());
  EXPECT_EQ(norvakd::kRunning, NextState());

  auto curl = [](std::vector<std::string> cmd, const std::vector<std::string>& args) {
    cmd.insert(cmd.end(), {"curl", "-s", "--max-time", "10", "-w", " %{http_code}", "-X", "POST"});
    cmd.insert(cmd.end(), args.begin(), args.end());
    base::Command c(cmd[0], {cmd.begin() + 1, cmd.end()});
    return c.Output().first;
  };
  const std::string conduit = opts_.guestServices + "/syncwright-conduit.sock";
  const std::string share = "/syncwright/conduit/file-shares/fshr_" + std::string(40, 'd') + "000";
  // Open to every user by its mode: only the peer check stands in the way.
  fs::permissions(conduit, fs::perms::all);
  struct Case {
    const char* who;
    std::vector<std::string> cmd;
    std::vector<std::string> args;
    const char* want;
  } cases[] = {
      {"root on the socket", {}, {"--unix-socket", conduit, "http://conduit" + share}, " 201"},
      {"the socket's group", {"setpriv", "--reuid=65534", "--regid=0", "--clear-groups"},
       {"--unix-socket", conduit, "http://conduit" + share}, " 201"},
      {"another user", {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"},
       {"--unix-socket", conduit, "http://conduit" + share}, " 000"},
      {"the gateway's network", ns.Exec({}), {"--interface", "10.201.8.9", "http://10.201.8.3:1234" + share}, " 201"},
      {"another network", ns.Exec({}), {"--interface", "10.99.0.2", "http://10.201.8.3:1234" + share}, " 000"},
      {"another address of the namespace", ns.Exec({}), {"http://127.0.0.1:1234" + share}, " 000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.want, curl(c.cmd, c.args)) << c.who;
  }
  StopServer();
}

TEST_F(ServerTest, RoutesAnswerAsTheHostExpects) {
  opts_.wasmDir = (dir_ / "wasm").string();
  fs::create_directories(opts_.wasmDir);
  std::ofstream(dir_ / "wasm" / "shim") << "x";
  opts_.wasmFetch = [](const base::Context&, const engineclient::reference::Reference& ref,
                        const wasm::Platform&) -> base::Result<std::shared_ptr<wasm::Image>> {
    return base::Errorf("registry of %s unreachable", ref.Name());
  };
  auto server = Server::New(opts_);
  ASSERT_TRUE(server.ok());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto l = services::ListenUnix(ctx, opts_.guestServices + "/lifecycle-server.sock");
  ASSERT_TRUE(l.ok());
  base::Task http("http", [&, ctx = ctx] { (*server)->RunHTTPServer(ctx, **l).IgnoreError(); });
  struct Case {
    const char* method;
    const char* path;
    const char* body;
    std::string want_suffix;
  } cases[] = {
      {"GET", "/backend/state", "", "404"},
      {"GET", "/fuse/calls", "", "404"},
      {"GET", "/kubernetes/start", "", "405"},
      {"POST", "/kubernetes/start", "{not json", "400"},
      {"POST", "/kubernetes/pull", "{}", "mirror images repo is required\"}\n 500"},
      {"POST", "/profiling/stop", "", "profiling not started\"}\n 500"},
      {"POST", "/kubernetes/start", R"({"pki":{"../../x.key":"k"},"cni":{"a":"{}"},"binariesImage":"b"})",
       R"(refusing file name \"../../x.key\""})" "\n 500"},
      {"POST", "/kubernetes/start", R"({"pki":{"ca.key":"k"},"cni":{"10-net.conflist":"{}"}})",
       "binariesImage is required\"}\n 500"},
      {"POST", "/wasm/runtimes", "", "registry of norvak.io/norvak/wasm-shims unreachable\"}\n 500"},
      // Nothing installed: nothing removed.
      {"DELETE", "/wasm/runtimes", "", " 200"},
  };
  for (const auto& c : cases) {
    std::string got = Lifecycle(c.method, c.path, c.body);
    EXPECT_TRUE(got.ends_with(c.want_suffix)) << c.method << " " << c.path << ": " << got;
  }
  // A cluster whose configuration cannot be checked is neither reset nor started.
  fs::create_directories(dir_ / "root/etc/kubernetes");
  std::ofstream(dir_ / "root/etc/kubernetes/kubelet.conf") << "conf";
  fs::create_directories(dir_ / "root/var/lib/kubeadm/current-cri");
  std::string got = Lifecycle("POST", "/kubernetes/start",
                              R"({"pki":{"ca.key":"k"},"cni":{"10-net.conflist":"{}"},"binariesImage":"b"})");
  EXPECT_NE(std::string::npos, got.find("checking kubernetes configuration: checking CRI version: read ")) << got;
  cancel();
  http.Join();
  // The start wrote what the host gave before it stopped short.
  struct stat st {};
  ASSERT_EQ(0, ::stat((dir_ / "root/run/config/pki/ca.key").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  ASSERT_EQ(0, ::stat((dir_ / "root/var/lib/cni/conf/10-net.conflist").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  EXPECT_FALSE(fs::exists(dir_.parent_path() / "x.key"));
  EXPECT_TRUE(fs::exists(dir_ / "wasm" / "shim"));
}

// The host's calls in order against stand-ins of the node programs and a real engine: the
// start answers once the system pods run; the stop removes them; the reset empties the cache;
// the pull brings the cluster's images from a mirror under their expected names.
TEST_F(ServerTest, TheClusterStartsStopsResetsAndPullsThroughTheRoutes) {
  if (!engineclient::enginetest::Available() || ::getuid() != 0) GTEST_SKIP() << "needs the engine and root";
  auto registry = standins::registry::Server::Start();
  ASSERT_TRUE(registry.ok()) << registry.error().Message();
  const std::string mirror = (*registry)->Host() + "/k8s-mirror";
  ASSERT_TRUE(standins::registry::PutKubernetesImages(**registry, {mirror, "/opt/node"}).ok());
  // The engine speaks plain HTTP to the mirror, as to any registry configured insecure.
  std::ofstream(dir_ / "registries.conf") << "[[registry]]\nlocation = \"" << (*registry)->Host() << "\"\ninsecure = true\n";
  ::setenv("CONTAINERS_REGISTRIES_CONF", (dir_ / "registries.conf").c_str(), 1);
  auto vm = kubernetes::kubetest::VM::Start(KUBENODE_PATH);
  ::unsetenv("CONTAINERS_REGISTRIES_CONF");
  ASSERT_TRUE(vm.ok()) << vm.error().Message();
  opts_.kubernetes = (*vm)->config();
  max_time_ = 600;
  auto server = Server::New(opts_);
  ASSERT_TRUE(server.ok());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto l = services::ListenUnix(ctx, opts_.guestServices + "/lifecycle-server.sock");
  ASSERT_TRUE(l.ok());
  base::Task http("http", [&, ctx = ctx] { (*server)->RunHTTPServer(ctx, **l).IgnoreError(); });

  std::string body = R"({"pki":{"ca.crt":"c","ca.key":"k"},"cni":{"10-net.conflist":"{}"},"binariesImage":")" +
                     (*vm)->binaries_image() + R"(","reportErrors":true})";
  EXPECT_EQ(" 200", Lifecycle("POST", "/kubernetes/start", body));
  EXPECT_EQ((std::vector<std::string>{"coredns", "kube-apiserver", "kube-controller-manager"}), (*vm)->PodContainers());
  EXPECT_EQ(1u, (*vm)->Launches("kubelet").size());
  EXPECT_EQ(" 200", Lifecycle("POST", "/kubernetes/ensure-controllers"));
  EXPECT_EQ(" 200", Lifecycle("POST", "/kubernetes/stop"));
  EXPECT_EQ(std::vector<std::string>{}, (*vm)->PodContainers());
  EXPECT_TRUE(fs::exists((*vm)->P("/run/kubelet-disabled")));
  EXPECT_EQ(" 200", Lifecycle("POST", "/kubernetes/reset"));
  EXPECT_FALSE(fs::exists((*vm)->P("/var/lib/kube-binary-cache-debian")));
  EXPECT_FALSE(fs::exists((*vm)->P("/var/lib/kubeadm/current-cri")));
  EXPECT_EQ(" 200", Lifecycle("POST", "/kubernetes/pull", R"({"mirrorImagesRepo":")" + mirror + R"("})"));
  for (const char* image : {"registry.k8s.io/pause:3.10", "norvak/desktop-storage-provisioner:v2.0"}) {
    EXPECT_TRUE((*vm)->engine().Run({"image", "exists", image}).ok()) << image;
  }
  EXPECT_FALSE((*vm)->engine().Run({"image", "exists", mirror + "/desktop-kubernetes-pause:3.10"}).ok());
  cancel();
  http.Join();
  server->reset();
}

TEST_F(ServerTest, IsolationWithoutItsDaemonsFailsTheStartWithTheReason) {
  std::ofstream(dir_ / "iso", std::ios::trunc) << "true";
  opts_.kestrun.mgr_program = (dir_ / "missing/kestrun-mgr").string();
  opts_.kestrun.mgr_pid_file = (dir_ / "sysmgr.pid").string();
  opts_.kestrun.fs_pid_file = (dir_ / "sysfs.pid").string();
  opts_.kestrun.user_ns_id_shift = (dir_ / "shift").string();
  opts_.kestrun.sharing_mode = (dir_ / "mode").string();
  opts_.kestrun.whitelist_dir = (dir_ / "etc-kestrun").string();
  std::ofstream(dir_ / "shift") << "no";
  std::ofstream(dir_ / "mode") << "grpcfuse";
  auto server = Server::New(opts_);
  ASSERT_TRUE(server.ok()) << server.error().Message();
  auto [ctx, cancel] = base::WithCancelCause(base::Context::Background());
  auto run = (*server)->Start(ctx, cancel);
  ASSERT_FALSE(run.ok());
  EXPECT_NE(std::string::npos, run.error().Message().find("initialising kestrun-mgr: starting kestrun-mgr: launching " +
                                                          opts_.kestrun.mgr_program))
      << run.error().Message();
  cancel(base::ErrCanceled);
  (*server)->StopVitals().IgnoreError();
}

// Under WSL 2 the backend names the integrated distributions; each gets a container proxy
// socket that reaches the engine socket its containers bind-mount. The backend lists them
// through the WSL command, so the daemon is launched without waiting for that answer. A name
// that would reach another folder fails the run instead.
TEST_F(ServerTest, EachIntegratedDistributionGetsAContainerProxySocketOfItsOwn) {
  std::ofstream(dir_ / "wsl") << "";
  opts_.wslMarker = (dir_ / "wsl").string();
  opts_.wslBindMounts = (dir_ / "binds").string();
  base::Channel<bool> launched(8);
  auto command = opts_.daemon->command;
  opts_.daemon->command = [&launched, command](const base::Context& c) {
    (void)launched.TrySend(true);  // one launch is all the backend waits for
    return command(c);
  };
  std::vector<std::string> distros;
  std::atomic<bool> answeredAfterLaunch{false};
  auto backend_listener = platform::ListenUnix(opts_.hostServices + "/backend.sock", 0600, nullptr);
  ASSERT_TRUE(backend_listener.ok());
  auto backend_server = ipc::NewServer("backend", "test");
  backend_server->GET("/wsl/distros/integrated", [&](ipc::Session& s) {
    // Held until the daemon is launched: a start that waited for this answer never launches it
    // within the bound.
    auto [c, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
    base::ScopedCancel release(cancel);
    answeredAfterLaunch = launched.Recv(c).has_value();
    std::string list;
    for (const auto& d : distros) list += (list.empty() ? "\"" : ",\"") + d + "\"";
    return s.String("[" + list + "]");
  });
  backend_server->GET("/app/settings/flat", [](ipc::Session& s) { return s.String(R"({"containerIsolation":false})"); });
  auto [backend_ctx, stop_backend] = base::WithCancel(base::Context::Background());
  base::Task backend("backend", [&, c = backend_ctx] { backend_server->Run(c, **backend_listener).IgnoreError(); });
  base::ScopedCancel stop_backend_at_end(stop_backend);
  // Ubuntu's engine socket answers with its name.
  fs::create_directories(dir_ / "binds/Ubuntu");
  int ubuntu = ListeningSocket((dir_ / "binds/Ubuntu/norvak.sock").string());
  ASSERT_GE(ubuntu, 0);
  base::Task ubuntu_engine("ubuntu engine", [ubuntu] {
    for (int c; (c = ::accept(ubuntu, nullptr, nullptr)) >= 0; ::close(c)) {
      char buf[4096];
      if (::read(c, buf, sizeof(buf)) <= 0) continue;
      std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nUbuntu";
      (void)!::write(c, reply.data(), reply.size());
    }
  });
  struct ClosesAtEnd {
    int fd;
    base::Task& task;
    ~ClosesAtEnd() {
      ::shutdown(fd, SHUT_RDWR);
      task.Join();
      ::close(fd);
    }
  } close_ubuntu{ubuntu, ubuntu_engine};

  distros = {"Ubuntu", "Debian"};
  {
    auto server = Server::New(opts_);
    ASSERT_TRUE(server.ok()) << server.error().Message();
    auto [ctx, cancel] = base::WithCancelCause(base::Context::Background());
    auto run = (*server)->Start(ctx, cancel);
    ASSERT_TRUE(run.ok()) << run.error().Message();
    base::Task task("server", [&, ctx = ctx] { (*run)(ctx).IgnoreError(); });
    EXPECT_EQ(norvakd::kStarting, NextState());
    for (const char* d : {"Ubuntu", "Debian"}) {
      struct stat st {};
      std::string sock = opts_.guestServices + "/" + d + ".norvak.container-proxy.sock";
      // The sockets follow the backend's answer, which may still be on its way; each is made
      // with no access at all and given its mode once it listens.
      const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while ((::stat(sock.c_str(), &st) != 0 || (st.st_mode & 0777) == 0) && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      ASSERT_EQ(0, ::stat(sock.c_str(), &st)) << sock;
      EXPECT_EQ(0660u, st.st_mode & 0777) << sock;
    }
    EXPECT_TRUE(answeredAfterLaunch) << "the daemon waited for the list of distributions";
    EXPECT_EQ("Ubuntu 200", Curl(opts_.guestServices + "/Ubuntu.norvak.container-proxy.sock", {"http://engine/_ping"}));
    cancel(base::ErrCanceled);
    task.Join();
    (*server)->StopVitals().IgnoreError();
  }

  distros = {"../escape"};
  // The first server took the inherited sockets with it.
  opts_.proxyFd = ListeningSocket((dir_ / "guest/norvak.proxy.sock").string());
  opts_.engineFd = ListeningSocket(opts_.engineSocket);
  auto server = Server::New(opts_);
  ASSERT_TRUE(server.ok()) << server.error().Message();
  auto [ctx, cancel] = base::WithCancelCause(base::Context::Background());
  auto run = (*server)->Start(ctx, cancel);
  ASSERT_TRUE(run.ok()) << run.error().Message();
  // The start fails as a whole, as it fails before the daemon's launch: the main context ends
  // with the cause, and the runtime with it.
  (*run)(ctx).IgnoreError();  // the run ends with the context; its cause is what the role reports
  EXPECT_NE(std::string::npos, ctx.Cause().Message().find("listening on the container WSL2 container proxy socket"))
      << ctx.Cause().Message();
  EXPECT_FALSE(fs::exists(dir_ / "escape.norvak.container-proxy.sock"));
  cancel(base::ErrCanceled);
  (*server)->StopVitals().IgnoreError();
}

TEST_F(ServerTest, AFlagThatIsNoBooleanFailsTheStart) {
  std::ofstream(dir_ / "iso") << "yes";
  auto server = Server::New(opts_);
  ASSERT_FALSE(server.ok());
  EXPECT_NE(std::string::npos, server.error().Message().find("\"yes\"")) << server.error().Message();
}

TEST(Start, AFailedStartExitsWith44) {
  // Outside the VM the flag files are missing: the start fails and says so.
  if (fs::exists("/run/config/norvak/useSnapshotter")) GTEST_SKIP() << "this machine has the VM's flag files";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(Start(), ::testing::ExitedWithCode(44), "creating lifecycle server");
}

}  // namespace
}  // namespace norvak::osmason::init::lifecycle
