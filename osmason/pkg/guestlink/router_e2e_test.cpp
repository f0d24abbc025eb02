// The distribution's engine socket in front of a real engine: guestlink's router with its mount
// manager, the engine podman's API service. The engine socket's path is the product's own
// ("/var/run/norvak.sock"), so the test runs again in a mount namespace of its own whose /run is
// a tmpfs: nothing it makes there reaches this machine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/json.h"
#include "base/process.h"
#include "base/task.h"
#include "base/testmain/wait.h"
#include "platform/netconn/conn.h"
#include "common/pkg/proxy/http.h"
#include "engineclient/enginetest/engine.h"
#include "osmason/pkg/guestlink/mounts.h"
#include "osmason/pkg/guestlink/run.h"
#include "platform/conn.h"

namespace norvak::osmason::guestlink {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
constexpr const char* kInner = "GUESTLINK_E2E_INNER";

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// curl on a Unix socket; the body of the answer.
std::string curl(const std::string& socket, std::vector<std::string> args) {
  std::vector<std::string> all = {"-s", "--max-time", "30", "--unix-socket", socket};
  all.insert(all.end(), args.begin(), args.end());
  base::Command c("curl", all);
  auto [out, err] = c.Output();
  EXPECT_FALSE(err) << out;
  return out;
}

TEST(RouterEndToEnd, InAMountNamespaceOfItsOwn) {
  if (getenv(kInner)) GTEST_SKIP() << "the inner run";
  if (geteuid() != 0) GTEST_SKIP() << "needs root for mounts";
  if (!engineclient::enginetest::Available()) GTEST_SKIP() << "no engine service on this machine";
  if (!base::LookPath("curl").ok() || !base::LookPath("unshare").ok()) GTEST_SKIP() << "needs curl and unshare";
  base::Command inner("unshare", {"--mount", "--propagation", "private", "sh", "-c",
                                  "mount -t tmpfs tmpfs /run && exec \"$0\" --gtest_filter=RouterEndToEnd.Inner",
                                  "/proc/self/exe"});
  // The test binary itself, found by the shell through its own path.
  inner.Args[inner.Args.size() - 1] = fs::read_symlink("/proc/self/exe").string();
  std::vector<std::string> env;
  for (char** e = environ; *e; e++) env.push_back(*e);
  env.push_back(std::string(kInner) + "=1");
  inner.Env = env;
  auto [out, err] = inner.CombinedOutput();
  EXPECT_FALSE(err) << out;
  EXPECT_THAT(out, HasSubstr("[  PASSED  ] 1 test")) << out;
}

TEST(RouterEndToEnd, Inner) {
  if (!getenv(kInner)) GTEST_SKIP() << "runs inside the namespace the other test makes";
  auto engine = engineclient::enginetest::Engine::Start();
  ASSERT_TRUE(engine.ok()) << engine.error().Message();
  ASSERT_TRUE((*engine)->ImportBusybox().ok());

  const std::string dir = (*engine)->Dir() + "/distro";
  Options opts;
  opts.root = dir + "/wsl/norvak-desktop";
  opts.distro = "Ubuntu";
  const Paths p = opts.paths();
  fs::create_directories(fs::path(p.VMProxySocket()).parent_path());
  fs::create_symlink((*engine)->Socket(), p.VMProxySocket());
  const std::string src = dir + "/home/u/src";
  fs::create_directories(src);
  std::ofstream(src + "/hello") << "from the distribution";

  // The backend behind the shared folder's socket takes every report and has no published ports.
  fs::create_directories(fs::path(p.BackendSocket()).parent_path());
  auto bl = platform::ListenUnix(p.BackendSocket(), 0600, nullptr);
  ASSERT_TRUE(bl.ok()) << bl.error().Message();
  netconn::SocketListener& backendListener = **bl;
  proxy::Server backend([](proxy::ResponseWriter& w, proxy::Request& r) {
    std::string body = r.Path.find("/forwards") != std::string::npos ? "[]" : "{}";
    w.header().Set("Content-Type", "application/json");
    w.header().Set("Content-Length", std::to_string(body.size()));
    w.WriteHeader(200);
    w.Write(body.data(), body.size()).IgnoreError();
  });
  base::Task backendTask("backend", [&] { backend.Serve(base::Context::Background(), backendListener).IgnoreError(); });

  // As the run does: the engine socket first, which the rewriter publishes.
  auto l = platform::ListenUnix(kEngineSocket, 0600, nullptr);
  ASSERT_TRUE(l.ok()) << l.error().Message();
  netconn::SocketListener& listener = **l;
  // The engine runs beside the distribution here: it sees the binds where they are made.
  const std::string state = dir + "/mounts.data";
  auto mounts = NewWslMountManager(state, p.ShareRoot(), p.ShareRoot(), p.AutomountRoot());
  ASSERT_TRUE(mounts.ok()) << mounts.error().Message();
  auto dialer = std::make_shared<wslDialer>(p.VMProxySocket());
  auto cfg = newRouterConfig(opts, *mounts, dialer);
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::ScopedCancel stop(cancel);
  auto [handler, stopRouter] = proxy::NewRouter(ctx, std::move(*cfg));
  base::ScopedCancel stopRouterAtEnd(stopRouter);
  proxy::Server web(std::move(handler));
  base::Task serve("router", [&] { web.Serve(ctx, listener).IgnoreError(); });
  base::Task sync("sync", [&, m = *mounts] { listenForDeletesAndSync(ctx, *dialer, *m); });

  // The first synchronisation with the engine finds no container binding the engine socket's
  // copy, published when the router was made.
  ASSERT_TRUE(testmain::WaitUntil([&] { return readFile(state).empty(); })) << readFile(state);

  // A container that binds a folder of the distribution and the distribution's engine socket.
  std::string created = curl(kEngineSocket, {"-X", "POST", "-H", "Content-Type: application/json", "-d",
                                             R"({"Image":"localhost/busybox:latest","Cmd":["true"],"HostConfig":{"Binds":[")" +
                                                 src + R"(:/src:ro","/var/run/norvak.sock:/var/run/norvak.sock"]}})",
                                             "http://localhost/v1.41/containers/create?name=binder"});
  ASSERT_THAT(created, HasSubstr(R"("Id")"));
  base::json::Any inspect;
  ASSERT_FALSE(base::json::Unmarshal(curl((*engine)->Socket(), {"http://localhost/v1.41/containers/binder/json"}), inspect));
  std::string binds = inspect["HostConfig"]["Binds"].dump();
  EXPECT_THAT(binds, HasSubstr(p.ShareRoot() + "/" + hashString(src) + ":/src:ro"));
  EXPECT_THAT(binds, HasSubstr(p.ShareRoot() + "/norvak.sock:/var/run/norvak.sock"));
  EXPECT_EQ(inspect["Config"]["Labels"]["com.norvak.desktop.wsl-distro"], "Ubuntu");
  // What the VM sees at the published path is the distribution's folder.
  EXPECT_EQ(readFile(p.ShareRoot() + "/" + hashString(src) + "/hello"), "from the distribution");
  // The client is shown its own paths again.
  std::string mine = curl(kEngineSocket, {"http://localhost/v1.41/containers/binder/json"});
  EXPECT_THAT(mine, HasSubstr(src + ":/src:ro"));

  // "/info" names the distribution's command-line socket as the desktop's address.
  EXPECT_THAT(curl(kEngineSocket, {"http://localhost/v1.41/info"}),
              HasSubstr(R"("com.norvak.desktop.address=unix:///var/run/norvak-cli.sock")"));

  // Once the container is gone, its folder leaves the list; the bind itself stays.
  curl(kEngineSocket, {"-X", "DELETE", "http://localhost/v1.41/containers/binder"});
  EXPECT_TRUE(testmain::WaitUntil([&] { return readFile(state).find(src + ":") == std::string::npos; },
                                  std::chrono::seconds(60)))
      << readFile(state);
  EXPECT_TRUE(fs::exists(p.ShareRoot() + "/" + hashString(src) + "/hello"));

  cancel();
  web.Close();
  backend.Close();
  serve.Join();
  sync.Join();
  backendTask.Join();
}

}  // namespace
}  // namespace norvak::osmason::guestlink
