#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

#include "base/channel.h"
#include "base/process.h"
#include "base/task.h"
#include "base/testmain/wait.h"
#include "common/pkg/httpclient/httptest/server.h"
#include "common/pkg/ipc/server.h"
#include "common/pkg/ipc/session.h"
#include "common/pkg/proxy/proxy_testing.h"
#include "osmason/pkg/common/backendclient/backendclient.h"
#include "engineclient/client/client.h"
#include "osmason/pkg/init/pkg/kubernetes/kubetest/kubetest.h"
#include "osmason/pkg/init/pkg/lifecycle-server/closeall.h"
#include "osmason/pkg/init/pkg/lifecycle-server/ns.h"
#include "osmason/pkg/init/pkg/lifecycle-server/proxies.h"
#include "osmason/pkg/init/pkg/lifecycle-server/server.h"
#include "standins/norvakd/daemon.h"

namespace norvak::osmason::init::lifecycle {
namespace {

namespace fs = std::filesystem;

fs::path TempDir(const std::string& tag) {
  auto d = fs::temp_directory_path() / ("lifecycle-" + tag + "-" + std::to_string(::getpid()));
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

// Reads until the peer ends the stream; true when it did (rather than failing).
bool ReadsToEnd(platform::Conn& c) {
  char buf[64];
  while (true) {
    auto n = c.Read(buf, sizeof(buf));
    if (!n) return base::Is(n.error(), base::ErrEOF);
  }
}

class CloseAllTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = TempDir("closeall");
    auto l = platform::ListenUnix((dir_ / "s.sock").string(), 0600, nullptr);
    ASSERT_TRUE(l.ok());
    l_ = std::make_shared<CloseAllListener>(std::move(*l));
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::unique_ptr<platform::Conn> Dial() {
    auto c = platform::DialUnix(base::Context::Background(), (dir_ / "s.sock").string());
    EXPECT_TRUE(c.ok());
    return c ? std::move(*c) : nullptr;
  }
  fs::path dir_;
  std::shared_ptr<CloseAllListener> l_;
};

TEST_F(CloseAllTest, RejectingEndsOpenConnectionsAndHoldsNewOnesUntilAccepting) {
  std::vector<std::unique_ptr<platform::Conn>> clients;
  std::vector<std::unique_ptr<TrackedConn>> served;
  for (int i = 1; i <= 3; ++i) {
    clients.push_back(Dial());
    auto c = l_->Accept(base::Context::Background());
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(i, (*c)->id());
    served.push_back(std::move(*c));
  }
  l_->CloseAndRejectConnections();
  EXPECT_EQ(0u, l_->OpenConnections());
  for (auto& c : clients) EXPECT_TRUE(ReadsToEnd(*c));

  // A client that connects now waits in the backlog until accepting resumes.
  auto late = Dial();
  base::Result<std::unique_ptr<TrackedConn>> got = base::Error::New("none");
  base::Task accept("accept", [&] { got = l_->Accept(base::Context::Background()); });
  // Time for the accept to return if the backlog were not held: that it does not is the point.
  ::usleep(50 * 1000);
  EXPECT_FALSE(accept.Finished());
  l_->AcceptConnections();
  accept.Join();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(4, (*got)->id()) << "numbering goes on after a cycle";
  ASSERT_FALSE((*got)->conn().Write("x", 1));
  char b;
  ASSERT_TRUE(late->Read(&b, 1).ok());

  EXPECT_FALSE((*got)->Close());
  EXPECT_TRUE((*got)->Close()) << "a second close reports the connection's own error";
}

TEST_F(CloseAllTest, CloseWakesAWaitingAccept) {
  base::Result<std::unique_ptr<TrackedConn>> got = base::Error::New("none");
  base::Task accept("accept", [&] { got = l_->Accept(base::Context::Background()); });
  // Time for the accept to settle into its wait: nothing tells when it has.
  ::usleep(20 * 1000);
  EXPECT_FALSE(l_->Close());
  accept.Join();
  EXPECT_FALSE(got.ok());
}

TEST_F(CloseAllTest, CloseWriteEndsOneDirectionOnly) {
  auto client = Dial();
  auto c = l_->Accept(base::Context::Background());
  ASSERT_TRUE(c.ok());
  ASSERT_FALSE((*c)->CloseWrite());
  EXPECT_TRUE(ReadsToEnd(*client));
  ASSERT_FALSE(client->Write("ok", 2));
  char buf[2];
  auto n = (*c)->conn().Read(buf, 2);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ('o', buf[0]);
}

TEST(MacHostDirRewriter, BindsOfHostFoldersMoveUnderTheHostMount) {
  struct Case {
    const char* type;
    const char* source;
    const char* want;  // nullptr: left alone
  } cases[] = {
      {"bind", "/Users/me/project", "/host_mnt/Users/me/project"},
      {"bind", "/Users//me/./project", "/host_mnt/Users/me/project"},
      {"bind", "/Users/me/x/../project/", "/host_mnt/Users/me/project"},
      {"bind", "/Usersfoo", "/host_mnt/Usersfoo"},  // a plain text prefix
      {"bind", "/private/var/folders", "/host_mnt/private/var/folders"},
      {"bind", "/home/me", nullptr},
      {"volume", "/Users/me", nullptr},
  };
  macHostDirRewriter rw;
  for (const auto& c : cases) {
    proxy::Mount m;
    m.Type = c.type;
    m.Source = c.source;
    m.Target = "/work";
    auto got = rw.RewriteMount(base::Context::Background(), m);
    ASSERT_TRUE(got.ok()) << c.source;
    if (!c.want) {
      EXPECT_FALSE(got->Mount.has_value()) << c.type << " " << c.source;
      EXPECT_EQ("", got->SourceKind);
      EXPECT_FALSE(got->Stop);
      continue;
    }
    ASSERT_TRUE(got->Mount.has_value()) << c.source;
    EXPECT_EQ(c.want, got->Mount->Source);
    EXPECT_EQ("/work", got->Mount->Target);
    EXPECT_EQ("hostFile", got->SourceKind);
    EXPECT_TRUE(got->Stop);
  }
}

TEST(NorvakDialer, DialsItsSocketAndNamesTheLinuxEngine) {
  auto dir = TempDir("dialer");
  std::string missing = (dir / "missing.sock").string();
  norvakDialer d(missing);
  EXPECT_EQ("Linux", d.TargetEngine());
  auto c = d.Dial(base::Context::Background());
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(c.error().Message().starts_with("connecting to " + missing + ": ")) << c.error().Message();
  auto l = platform::ListenUnix((dir / "up.sock").string(), 0600, nullptr);
  ASSERT_TRUE(l.ok());
  EXPECT_TRUE(norvakDialer("unix://" + (dir / "up.sock").string()).Dial(base::Context::Background()).ok());
  fs::remove_all(dir);
}

// Each guest proxy in front of an engine that records what reaches it: requests go through
// the proxy's router, a container start waits while the shared proxy lock is held, "close
// all" still cuts the proxy's connections, and the end of the context is the result.
TEST(GuestProxies, ServeThroughTheirRouterUnderTheProxyLock) {
  using httpclient::httptest::RecordedRequest;
  using httpclient::httptest::Reply;
  auto dir = TempDir("proxies");
  std::string engine_path = (dir / "engine.sock").string(), proxy_path = (dir / "proxy.sock").string();
  // The backend's settings: the isolation mode off.
  auto backend_listener = platform::ListenUnix((dir / "backend.sock").string(), 0600, nullptr);
  ASSERT_TRUE(backend_listener.ok());
  auto backend_server = ipc::NewServer("backend", "test");
  backend_server->GET("/app/settings/flat", [](ipc::Session& s) {
    return s.String(R"({"containerIsolation":false,"blockNorvakLoad":false})");
  });
  auto [backend_ctx, stop_backend] = base::WithCancel(base::Context::Background());
  base::Task backend("backend", [&, c = backend_ctx] { backend_server->Run(c, **backend_listener).IgnoreError(); });
  base::ScopedCancel stop_backend_at_end(stop_backend);
  std::shared_ptr<backend::Client> client = common::backendclient::New("test", (dir / "backend.sock").string());
  auto engine = httpclient::httptest::Server::Start(
      [](const RecordedRequest&) {
        Reply r;
        r.Body = "{}";
        return r;
      },
      {.unix_path = engine_path});
  ASSERT_TRUE(engine.ok());
  using Run = std::function<base::Error(const base::Context&, std::shared_ptr<CloseAllListener>,
                                        std::shared_ptr<proxy::lock::Handler>)>;
  struct Case {
    const char* name;
    Run run;
  } cases[] = {
      {"main", [&](auto& c, auto l, auto lock) { return RunGuestProxy(c, l, lock, client, nullptr, engine_path); }},
      {"container socket",
       [&](auto& c, auto l, auto lock) { return RunGuestContainerNorvakSocketProxy(c, l, engine_path, lock, client); }},
      {"cri shim", [&](auto& c, auto l, auto lock) { return RunGuestCriNorvakdSocketProxy(c, l, lock, engine_path); }},
  };
  auto request = [](const std::string& method, const std::string& target) {
    return method + " " + target + " HTTP/1.1\r\nHost: api\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  };
  auto engine_saw = [&](const std::string& target) {
    for (const auto& r : (*engine)->Requests())
      if (r.Target == target) return true;
    return false;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = std::to_string(&c - cases);
    auto pl = platform::ListenUnix(proxy_path, 0600, nullptr);
    ASSERT_TRUE(pl.ok());
    auto l = std::make_shared<CloseAllListener>(std::move(*pl));
    auto lock = std::make_shared<proxy::lock::Handler>();
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    base::Error result = base::Error::New("still running");
    base::Task serving("proxy", [&, ctx = ctx] { result = c.run(ctx, l, lock); });

    std::string target = "/v1.43/containers/" + id + "/json";
    EXPECT_TRUE(proxy::testing::RawExchange(proxy_path, request("GET", target)).starts_with("HTTP/1.1 200"));
    EXPECT_TRUE(engine_saw(target));
    // Only the router sends a client to the clean path.
    std::string got = proxy::testing::RawExchange(proxy_path, request("GET", "/v1.43/containers//x/json"));
    EXPECT_TRUE(got.starts_with("HTTP/1.1 301")) << got;
    EXPECT_FALSE(engine_saw("/v1.43/containers//x/json"));

    std::string start = "/v1.43/containers/" + id + "/start";
    lock->Lock();
    auto held = std::async(std::launch::async, [&] { return proxy::testing::RawExchange(proxy_path, request("POST", start)); });
    EXPECT_TRUE(proxy::testing::RawExchange(proxy_path, request("GET", "/v1.43/containers/json")).starts_with("HTTP/1.1 200"));
    EXPECT_EQ(std::future_status::timeout, held.wait_for(std::chrono::seconds(0)));
    EXPECT_FALSE(engine_saw(start));
    lock->Unlock();
    EXPECT_TRUE(held.get().starts_with("HTTP/1.1 200"));
    EXPECT_TRUE(engine_saw(start));

    // A connection the proxy serves is one the listener tracks, and "close all" ends it.
    auto open = platform::DialUnix(base::Context::Background(), proxy_path);
    ASSERT_TRUE(open.ok());
    ASSERT_FALSE((*open)->Write("GET /_ping HTTP/1.1\r\n", 21));
    EXPECT_TRUE(testmain::WaitUntil([&] { return l->OpenConnections() != 0; }));
    ASSERT_EQ(1u, l->OpenConnections());
    l->CloseAndRejectConnections();
    EXPECT_TRUE(ReadsToEnd(**open));
    l->AcceptConnections();

    // The end of the context stops the proxy even while the lock holds a start.
    lock->Lock();
    auto held_at_end =
        std::async(std::launch::async, [&] { return proxy::testing::RawExchange(proxy_path, request("POST", start)); });
    EXPECT_TRUE(testmain::WaitUntil([&] { return l->OpenConnections() != 0; }));
    ASSERT_EQ(1u, l->OpenConnections());
    cancel();
    auto stopped = std::async(std::launch::async, [&] { serving.Join(); });
    if (stopped.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      // Nothing can unwind a proxy stuck on the lock; end the run instead of hanging it.
      std::fprintf(stderr, "the proxy still waits on its lock after its context ended\n");
      std::abort();
    }
    EXPECT_TRUE(base::Is(result, base::ErrCanceled)) << result.Message();
    EXPECT_FALSE(held_at_end.get().starts_with("HTTP/1.1 200"));
    lock->Unlock();
  }
  stop_backend();
  backend.Join();
  fs::remove_all(dir);
}

TEST(ReadBool, TheSpellingsOfABoolean) {
  auto dir = TempDir("bool");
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
  fs::remove_all(dir);
}

TEST(SameSubnetCheck, AdmitsOnlyTheGatewaysNetwork) {
  auto l = platform::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  auto client = platform::DialTCP(base::Context::Background(), (*l)->Addr());
  ASSERT_TRUE(client.ok());
  auto served = (*l)->Accept(base::Context::Background());
  ASSERT_TRUE(served.ok());
  struct Case {
    const char* ip;
    int prefix;
    bool admitted;
  } cases[] = {{"127.0.0.1", 8, true}, {"127.9.9.9", 8, true}, {"127.0.0.2", 32, false}, {"192.168.65.1", 24, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.admitted, !SameSubnetCheck(c.ip, c.prefix)((*served)->fd())) << c.ip << "/" << c.prefix;
  }
}

int ListeningSocket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
  ::unlink(path.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd, 16) != 0) return -1;
  return fd;
}

// The daemon stand-in of these tests: a process that runs until SIGTERM, while the test
// itself answers on the daemon's raw socket.
constexpr const char* kDaemon = "#!/bin/sh\ntrap 'exit 0' TERM\nwhile :; do sleep 0.05; done\n";

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int n = 0;
    dir_ = TempDir("s" + std::to_string(++n));
    fs::create_directories(dir_ / "guest");
    fs::create_directories(dir_ / "host");
    std::ofstream(dir_ / "snap") << "false";
    std::ofstream(dir_ / "iso") << "false";
    std::ofstream(dir_ / "daemon") << kDaemon;
    fs::permissions(dir_ / "daemon", fs::perms::owner_all);
    opts_.wsl_marker = (dir_ / "no-wsl").string();
    opts_.snapshotter_flag = (dir_ / "snap").string();
    opts_.isolation_flag = (dir_ / "iso").string();
    opts_.guest_services = (dir_ / "guest").string();
    opts_.host_services = (dir_ / "host").string();
    opts_.raw_socket = (dir_ / "raw.sock").string();
    opts_.engine_socket = (dir_ / "engine.sock").string();
    opts_.proxy_fd = ListeningSocket((dir_ / "guest/norvak.proxy.sock").string());
    opts_.engine_fd = ListeningSocket(opts_.engine_socket);
    opts_.raw_fd = ListeningSocket(opts_.raw_socket);
    opts_.services_namespace = "no-such-namespace-here";
    opts_.require_services_namespace = false;
    opts_.kubernetes.root = (dir_ / "root").string();
    opts_.containerd = "/bin/sleep";  // stands for the runtime: runs until stopped
    opts_.containerd_args = {"infinity"};
    opts_.new_logger = [](const std::string&) -> base::Result<int> { return ::dup(2); };
    auto daemon = std::make_shared<norvakd::Config>();
    daemon->command = [this](const base::Context&)
        -> base::Result<std::pair<std::vector<std::string>, std::vector<std::string>>> {
      return std::make_pair(std::vector<std::string>{(dir_ / "daemon").string()}, std::vector<std::string>{});
    };
    daemon->post = [this](const std::string& s, const std::string&) { states_.Send(s).IgnoreError(); };
    opts_.daemon = daemon;
  }
  // The engine's raw socket: answers every request with a fixed reply.
  void ServeRaw() {
    raw_ = base::Task("raw engine", [this] {
      while (true) {
        sockaddr_un a{};
        socklen_t len = sizeof(a);
        int c = ::accept(opts_.raw_fd, reinterpret_cast<sockaddr*>(&a), &len);
        if (c < 0) return;
        char buf[4096];
        if (::read(c, buf, sizeof(buf)) > 0) {
          std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nOK";
          (void)!::write(c, reply.data(), reply.size());
        }
        ::close(c);
      }
    });
  }
  void TearDown() override {
    ::shutdown(opts_.raw_fd, SHUT_RDWR);
    if (raw_.Joinable()) raw_.Join();
    ::close(opts_.raw_fd);
    fs::remove_all(dir_);
  }
  std::string Curl(const std::string& sock, std::vector<std::string> args) {
    std::vector<std::string> all = {"-s", "--max-time", std::to_string(max_time_), "--unix-socket", sock, "-w", " %{http_code}"};
    all.insert(all.end(), args.begin(), args.end());
    base::Command c("curl", all);
    return c.Output().first;
  }
  std::string Lifecycle(const std::string& method, const std::string& path, const std::string& body = "") {
    std::vector<std::string> args = {"-X", method, "http://lifecycle" + path};
    if (!body.empty()) args.insert(args.end(), {"-H", "Content-Type: application/json", "-d", body});
    return Curl(opts_.guest_services + "/lifecycle-server.sock", args);
  }
  std::string NextState() {
    auto [c, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
    base::ScopedCancel release(cancel);
    auto s = states_.Recv(c);
    return s ? *s : "<none>";
  }

  fs::path dir_;
  Options opts_;
  // Seconds a lifecycle call may take (a cluster start pulls, resets and waits for pods).
  int max_time_ = 60;
  base::Task raw_;
  base::Channel<std::string> states_{16};
};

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

  for (const auto& sock : {opts_.engine_socket, opts_.guest_services + "/norvak.proxy.sock",
                           opts_.guest_services + "/cri-norvakd-proxy.sock"}) {
    EXPECT_EQ("OK 200", Curl(sock, {"http://engine/_ping"})) << sock;
  }
  struct stat st {};
  ASSERT_EQ(0, ::stat((opts_.guest_services + "/norvak.container-proxy.sock").c_str(), &st));
  EXPECT_EQ(0660u, st.st_mode & 0777) << "the container proxy socket is never open to every user";
  // The proxy-control server answers on its own socket, which is no more open than the others.
  std::string control = opts_.guest_services + "/norvak-api-proxy-control.sock";
  ASSERT_EQ(0, ::stat(control.c_str(), &st));
  EXPECT_EQ(0660u, st.st_mode & 0777);
  EXPECT_TRUE(Curl(control, {"http://control/ping"}).ends_with(" 200"));

  // A connection held open on the engine socket is ended while the daemon stops.
  auto held = platform::DialUnix(base::Context::Background(), opts_.engine_socket);
  ASSERT_TRUE(held.ok());
  EXPECT_EQ(" 200", Lifecycle("POST", "/norvak/shutdown"));
  EXPECT_EQ(norvakd::kStopping, NextState());
  EXPECT_TRUE(ReadsToEnd(**held));
  // A second shutdown finds nothing to stop; the process and the proxies go on.
  EXPECT_EQ(" 200", Lifecycle("POST", "/norvak/shutdown"));
  EXPECT_EQ("200", Lifecycle("GET", "/ping").substr(Lifecycle("GET", "/ping").size() - 3));
  EXPECT_TRUE(platform::DialUnix(base::Context::Background(), opts_.guest_services + "/norvak.container-proxy.sock").ok());

  cancel(base::ErrCanceled);
  task.Join();
  (*server)->StopVitals().IgnoreError();
  EXPECT_TRUE(!result || base::Is(result, base::ErrCanceled)) << result.Message();
}

TEST_F(ServerTest, RoutesAnswerAsTheHostExpects) {
  opts_.wasm_dir = (dir_ / "wasm").string();
  fs::create_directories(opts_.wasm_dir);
  std::ofstream(dir_ / "wasm" / "shim") << "x";
  opts_.wasm_fetch = [](const base::Context&, const engineclient::reference::Reference& ref,
                        const wasm::Platform&) -> base::Result<std::shared_ptr<wasm::Image>> {
    return base::Errorf("registry of %s unreachable", ref.Name());
  };
  auto server = Server::New(opts_);
  ASSERT_TRUE(server.ok());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto l = services::ListenUnix(ctx, opts_.guest_services + "/lifecycle-server.sock");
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
// start answers once the system pods run; the stop removes them; the reset empties the cache.
TEST_F(ServerTest, TheClusterStartsStopsAndResetsThroughTheRoutes) {
  if (!engineclient::enginetest::Available() || ::getuid() != 0) GTEST_SKIP() << "needs the engine and root";
  auto vm = kubernetes::kubetest::VM::Start(KUBENODE_PATH);
  ASSERT_TRUE(vm.ok()) << vm.error().Message();
  opts_.kubernetes = (*vm)->config();
  max_time_ = 600;
  auto server = Server::New(opts_);
  ASSERT_TRUE(server.ok());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto l = services::ListenUnix(ctx, opts_.guest_services + "/lifecycle-server.sock");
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
// socket that reaches the engine socket its containers bind-mount. A name that would reach
// another folder fails the start instead.
TEST_F(ServerTest, EachIntegratedDistributionGetsAContainerProxySocketOfItsOwn) {
  std::ofstream(dir_ / "wsl") << "";
  opts_.wsl_marker = (dir_ / "wsl").string();
  opts_.wsl_bind_mounts = (dir_ / "binds").string();
  std::vector<std::string> distros;
  auto backend_listener = platform::ListenUnix(opts_.host_services + "/backend.sock", 0600, nullptr);
  ASSERT_TRUE(backend_listener.ok());
  auto backend_server = ipc::NewServer("backend", "test");
  backend_server->GET("/wsl/distros/integrated", [&](ipc::Session& s) {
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
    base::Task task("server", [&, ctx = ctx] { (void)(*run)(ctx); });
    EXPECT_EQ(norvakd::kStarting, NextState());
    for (const char* d : {"Ubuntu", "Debian"}) {
      struct stat st {};
      std::string sock = opts_.guest_services + "/" + d + ".norvak.container-proxy.sock";
      ASSERT_EQ(0, ::stat(sock.c_str(), &st)) << sock;
      EXPECT_EQ(0660u, st.st_mode & 0777) << sock;
    }
    EXPECT_EQ("Ubuntu 200", Curl(opts_.guest_services + "/Ubuntu.norvak.container-proxy.sock", {"http://engine/_ping"}));
    cancel(base::ErrCanceled);
    task.Join();
    (*server)->StopVitals().IgnoreError();
  }

  distros = {"../escape"};
  // The first server took the inherited sockets with it.
  opts_.proxy_fd = ListeningSocket((dir_ / "guest/norvak.proxy.sock").string());
  opts_.engine_fd = ListeningSocket(opts_.engine_socket);
  auto server = Server::New(opts_);
  ASSERT_TRUE(server.ok()) << server.error().Message();
  auto [ctx, cancel] = base::WithCancelCause(base::Context::Background());
  auto run = (*server)->Start(ctx, cancel);
  ASSERT_FALSE(run.ok());
  EXPECT_NE(std::string::npos, run.error().Message().find("listening on the container WSL2 container proxy socket"))
      << run.error().Message();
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

namespace norvak::osmason::init::lifecycle {
namespace {

namespace container = engineclient::api::types::container;

// The whole engine path on this machine: the lifecycle server launches the daemon stand-in,
// which becomes the real engine service on the inherited raw socket; a container runs
// through the proxied engine socket; the shutdown route stops the daemon.
TEST_F(ServerTest, ARealEngineRunsAContainerThroughTheProxiedSocket) {
  if (!base::LookPath("podman").ok() || ::getuid() != 0) GTEST_SKIP() << "needs podman and root";
  std::string root = (dir_ / "root").string(), run = (dir_ / "run").string(), state = (dir_ / "state").string();
  std::vector<std::string> storage = {"--root", root, "--runroot", run};
  fs::create_directories(dir_ / "rootfs/bin");
  fs::copy_file("/bin/busybox", dir_ / "rootfs/bin/busybox");
  fs::create_symlink("busybox", dir_ / "rootfs/bin/sh");
  ASSERT_FALSE(base::Command("tar", {"-C", (dir_ / "rootfs").string(), "-cf", (dir_ / "img.tar").string(), "."}).Run());
  std::vector<std::string> import = storage;
  import.insert(import.end(), {"import", (dir_ / "img.tar").string(), "localhost/lc-busybox:latest"});
  ASSERT_FALSE(base::Command("podman", import).Run());

  auto daemon = std::make_shared<norvakd::Config>(*opts_.daemon);
  daemon->command = [=](const base::Context&)
      -> base::Result<std::pair<std::vector<std::string>, std::vector<std::string>>> {
    return std::make_pair(std::vector<std::string>{NORVAKD_PATH, "--data-root", root, "--exec-root", run},
                          std::vector<std::string>{"NORVAKD_STATE_DIR=" + state});
  };
  daemon->ready = EnginePing("unix://" + opts_.raw_socket);
  opts_.daemon = daemon;
  auto server = Server::New(opts_);
  ASSERT_TRUE(server.ok());
  auto [ctx, cancel] = base::WithCancelCause(base::Context::Background());
  auto runf = (*server)->Start(ctx, cancel);
  ASSERT_TRUE(runf.ok()) << runf.error().Message();
  base::Task task("server", [&, ctx = ctx] { (*runf)(ctx).IgnoreError(); });
  EXPECT_EQ(norvakd::kStarting, NextState());
  EXPECT_EQ(norvakd::kRunning, NextState());

  auto client = engineclient::client::NewClientWithOpts({engineclient::client::WithHost("unix://" + opts_.engine_socket)});
  ASSERT_TRUE(client.ok());
  auto bg = base::Context::Background();
  auto [ping, perr] = (*client)->Ping(bg);
  EXPECT_FALSE(perr) << perr.Message();
  container::Config config;
  config.Image = "localhost/lc-busybox:latest";
  config.Cmd = engineclient::api::types::strslice::StrSlice{"/bin/sh", "-c", "exit 7"};
  container::HostConfig host;
  host.NetworkMode = container::NetworkMode{"none"};
  auto [created, cerr] = (*client)->ContainerCreate(bg, &config, &host, nullptr, nullptr, "lc-e2e");
  ASSERT_FALSE(cerr) << cerr.Message();
  ASSERT_FALSE((*client)->ContainerStart(bg, created.ID, {}));
  auto q = (*client)->ContainerWait(bg, created.ID, "not-running");
  int64_t code = -1;
  base::Select(bg, {base::SelectCase::Recv<container::WaitResponse>(*q.results, [&](auto v) {
                      if (v) code = v->StatusCode;
                    }),
                    base::SelectCase::Recv<base::Error>(*q.errors, [&](auto e) {
                      ADD_FAILURE() << (e ? e->Message() : "closed");
                    })});
  EXPECT_EQ(7, code);
  EXPECT_FALSE((*client)->ContainerRemove(bg, created.ID, {}));

  EXPECT_EQ(" 200", Lifecycle("POST", "/norvak/shutdown"));
  EXPECT_EQ(norvakd::kStopping, NextState());
  // The raw socket stays open for the next daemon: a request now waits, and never answers.
  auto [soon, stop_soon] = base::WithTimeout(bg, std::chrono::seconds(2));
  auto [after, aerr] = (*client)->Ping(soon);
  stop_soon();
  EXPECT_TRUE(aerr) << "the engine has gone";

  cancel(base::ErrCanceled);
  task.Join();
  (*server)->StopVitals().IgnoreError();
  EXPECT_FALSE(standins::norvakd::RemoveEngineFolder(dir_.string()));
}

}  // namespace
}  // namespace norvak::osmason::init::lifecycle

namespace norvak::osmason::init::lifecycle {
namespace {

bool Sh(const std::vector<std::string>& args) { return !base::Command(args[0], {args.begin() + 1, args.end()}).Run(); }

// A named namespace with one address of its own, made with the system's tools.
class NamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::getuid() != 0 || !base::LookPath("ip").ok()) GTEST_SKIP() << "needs root and ip";
    name_ = "lc-test-" + std::to_string(::getpid());
    ASSERT_TRUE(Sh({"ip", "netns", "add", name_}));
    made_ = true;
    for (std::vector<std::string> step : {std::vector<std::string>{"link", "add", "v0", "type", "veth", "peer", "name", "v1"},
                                          {"addr", "add", "10.201.7.1/24", "dev", "v0"},
                                          {"link", "set", "v1", "up"},
                                          {"link", "set", "v0", "up"},
                                          {"link", "set", "lo", "up"}}) {
      std::vector<std::string> cmd = {"ip", "netns", "exec", name_, "ip"};
      cmd.insert(cmd.end(), step.begin(), step.end());
      ASSERT_TRUE(Sh(cmd));
    }
  }
  void TearDown() override {
    if (made_) Sh({"ip", "netns", "del", name_});
  }
  std::string name_;
  bool made_ = false;
};

TEST_F(NamespaceTest, TheGatewayListenerTakesOnlyItsOwnNetwork) {
  auto gw = ns::GatewayAddress(name_);
  ASSERT_TRUE(gw.ok()) << gw.error().Message();
  EXPECT_EQ("10.201.7.1", gw->ip);
  EXPECT_EQ(24, gw->prefix_len);
  auto l = ns::ListenTCP(name_, gw->ip, 23750, SameSubnetCheck(gw->ip, gw->prefix_len));
  ASSERT_TRUE(l.ok()) << l.error().Message();
  // From inside the namespace (a peer on the gateway's network) the listener answers...
  base::Task inside("inside", [&] {
    base::Command c("ip", {"netns", "exec", name_, "sh", "-c", "echo hi | busybox nc 10.201.7.1 23750"});
    c.Run().IgnoreError();
  });
  auto c = (*l)->Accept(base::Context::Background());
  ASSERT_TRUE(c.ok()) << c.error().Message();
  char buf[2];
  ASSERT_TRUE((*c)->Read(buf, 2).ok());
  EXPECT_EQ('h', buf[0]);
  (*c)->Close().IgnoreError();
  inside.Join();
  // ...and the port is not open in this process's own namespace.
  EXPECT_FALSE(platform::DialTCP(base::Context::Background(), "127.0.0.1:23750").ok());
}

TEST_F(NamespaceTest, AMissingNamespaceOpensNothing) {
  auto l = ns::ListenTCP(name_ + "-absent", "0.0.0.0", 23751, nullptr);
  ASSERT_FALSE(l.ok());
  EXPECT_TRUE(l.error().Message().starts_with("finding network namespace name")) << l.error().Message();
  EXPECT_FALSE(ns::ListenTCP("../" + name_, "0.0.0.0", 23751, nullptr).ok()) << "a name is never a path";
}

}  // namespace
}  // namespace norvak::osmason::init::lifecycle
