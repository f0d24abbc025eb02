/*
 * Tests the mount rewriter, the dialer, the three HTTP guest proxies and the subnet check. The
 * proxy test wires real Unix sockets together: a backend server that answers the settings request,
 * an engine that records requests, and for each case a fresh listener and lock with the proxy
 * running on a task. What the client gets back and what the engine recorded are compared to tell
 * whether a request was forwarded, answered by the router or held by the lock. The two socket
 * servers outlive the cases and are shared by them.
 */
#include "osmason/pkg/init/pkg/lifecycle-server/proxies.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "base/task.h"
#include "base/testmain/wait.h"
#include "common/pkg/httpclient/httptest/server.h"
#include "common/pkg/ipc/server.h"
#include "common/pkg/ipc/session.h"
#include "common/pkg/proxy/proxy_testing.h"
#include "osmason/pkg/common/backendclient/backendclient.h"
#include "osmason/pkg/init/pkg/lifecycle-server/lifecycle_test.h"

namespace norvak::osmason::init::lifecycle {
namespace {

namespace fs = std::filesystem;
using testing::ScopedTempDir;
using testing::ReadsToEnd;

// Rows with a wanted path must come back with the new source, the target untouched and Stop set; a
// nullptr row must come back with no mount, no source kind and Stop clear, which is how the
// rewriter declines.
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
  ScopedTempDir dir("dialer");
  std::string missing = (dir / "missing.sock").string();
  norvakDialer d(missing);
  EXPECT_EQ("Linux", d.TargetEngine());
  auto c = d.Dial(base::Context::Background());
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(c.error().Message().starts_with("connecting to " + missing + ": ")) << c.error().Message();
  auto l = platform::ListenUnix((dir / "up.sock").string(), 0600, nullptr);
  ASSERT_TRUE(l.ok());
  // Nobody accepts on this listener: the kernel completes the connection into the listen queue,
  // which is enough for the dial to succeed. The prefix shows that both spellings of the path
  // work.
  EXPECT_TRUE(norvakDialer("unix://" + (dir / "up.sock").string()).Dial(base::Context::Background()).ok());
}

// Each guest proxy in front of an engine that records what reaches it: requests go through
// the proxy's router, a container start waits while the shared proxy lock is held, "close
// all" still cuts the proxy's connections, and the end of the context is the result.
TEST(GuestProxies, ServeThroughTheirRouterUnderTheProxyLock) {
  using httpclient::httptest::RecordedRequest;
  using httpclient::httptest::Reply;
  ScopedTempDir dir("proxies");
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
  // Declared after the `backend` task and so destroyed before it: when an ASSERT leaves the test
  // early, the server is told to stop before its task is torn down.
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
    // "Connection: close" asks for the connection to end after the reply, so one exchange leaves
    // no idle connection behind to be counted later.
    return method + " " + target + " HTTP/1.1\r\nHost: api\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  };
  auto engine_saw = [&](const std::string& target) {
    for (const auto& r : (*engine)->Requests())
      if (r.Target == target) return true;
    return false;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The position in the table (0, 1 or 2) becomes the container id. The engine's record is
    // shared by the cases, so a fixed id would let a request from an earlier case satisfy a later
    // check.
    std::string id = std::to_string(&c - cases);
    auto pl = platform::ListenUnix(proxy_path, 0600, nullptr);
    ASSERT_TRUE(pl.ok());
    auto l = std::make_shared<CloseAllListener>(std::move(*pl));
    auto lock = std::make_shared<proxy::lock::Handler>();
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // A value that no finished run is expected to return, so the last check cannot pass on a
    // result that was never written.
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
    // Taken before the start request is sent, so the request cannot slip through ahead of the
    // lock. It runs on another thread because its exchange does not end until the unlock.
    lock->Lock();
    auto held = std::async(std::launch::async, [&] { return proxy::testing::RawExchange(proxy_path, request("POST", start)); });
    // The listing is answered while the lock is held: the lock holds back the start and not this
    // read.
    EXPECT_TRUE(proxy::testing::RawExchange(proxy_path, request("GET", "/v1.43/containers/json")).starts_with("HTTP/1.1 200"));
    // A wait of zero only asks for the state: timeout means the exchange has not finished.
    EXPECT_EQ(std::future_status::timeout, held.wait_for(std::chrono::seconds(0)));
    EXPECT_FALSE(engine_saw(start));
    lock->Unlock();
    EXPECT_TRUE(held.get().starts_with("HTTP/1.1 200"));
    EXPECT_TRUE(engine_saw(start));

    // A connection the proxy serves is one the listener tracks, and "close all" ends it. The
    // exchanges above may still be closing on the proxy's side: counted, one of them would pass
    // for the new connection, which "close all" would then leave waiting to be accepted.
    ASSERT_TRUE(testmain::WaitUntil([&] { return l->OpenConnections() == 0; }));
    auto open = platform::DialUnix(base::Context::Background(), proxy_path);
    ASSERT_TRUE(open.ok());
    // The 21 bytes are the request line with its line end and no blank line after it. The request
    // stays unfinished, so the proxy keeps the connection open waiting for the rest.
    ASSERT_TRUE((*open)->Write("GET /_ping HTTP/1.1\r\n", 21).ok());
    EXPECT_TRUE(testmain::WaitUntil([&] { return l->OpenConnections() != 0; }));
    ASSERT_EQ(1u, l->OpenConnections());
    l->CloseAndRejectConnections();
    EXPECT_TRUE(ReadsToEnd(**open));
    // Lets connections in again; the start request below needs one.
    l->AcceptConnections();

    // The end of the context stops the proxy even while the lock holds a start.
    lock->Lock();
    auto held_at_end =
        std::async(std::launch::async, [&] { return proxy::testing::RawExchange(proxy_path, request("POST", start)); });
    // The start runs on another thread, so the test waits until its connection is tracked; a
    // cancel before that would not test a proxy that has a request in hand.
    EXPECT_TRUE(testmain::WaitUntil([&] { return l->OpenConnections() != 0; }));
    ASSERT_EQ(1u, l->OpenConnections());
    cancel();
    // Join has no time limit of its own, so it runs on another thread whose future can be waited
    // for with one.
    auto stopped = std::async(std::launch::async, [&] { serving.Join(); });
    if (stopped.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      // Nothing can unwind a proxy stuck on the lock; end the run instead of hanging it.
      std::fprintf(stderr, "the proxy still waits on its lock after its context ended\n");
      std::abort();
    }
    EXPECT_TRUE(base::Is(result, base::ErrCanceled)) << result.Message();
    // The lock is still held here, so a 200 would mean that the start had passed it. Unlocking
    // comes after the reply for that reason.
    EXPECT_FALSE(held_at_end.get().starts_with("HTTP/1.1 200"));
    lock->Unlock();
  }
  // The server runs until its context is cancelled, so the join would not return without this.
  stop_backend();
  backend.Join();
}

TEST(SameSubnetCheck, AdmitsOnlyTheGatewaysNetworkAndTheAddressesNamed) {
  // Port 0 lets the kernel pick a free one, which Address() then gives to the dial.
  auto l = platform::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  auto client = platform::DialTCP(base::Context::Background(), (*l)->Address());
  ASSERT_TRUE(client.ok());
  auto served = (*l)->AcceptSocket(base::Context::Background());
  ASSERT_TRUE(served.ok());
  struct Case {
    const char* ip;
    int prefix;
    bool admitted;
    std::vector<std::string> also = {};
  } cases[] = {{"127.0.0.1", 8, true},
               {"127.9.9.9", 8, true},
               {"127.0.0.2", 32, false},
               {"192.168.65.1", 24, false},
               // The peer, 127.0.0.1, is the host's end named beside a network it is not on.
               {"192.168.65.7", 32, true, {"192.168.65.1", "127.0.0.1"}},
               {"192.168.65.7", 32, false, {"192.168.65.1"}}};
  // The check is given the accepted end, since the peer of that descriptor is the client.
  for (const auto& c : cases) {
    EXPECT_EQ(c.admitted, !SameSubnetCheck(c.ip, c.prefix, c.also)((*served)->Fd())) << c.ip << "/" << c.prefix;
  }
}

}  // namespace
}  // namespace norvak::osmason::init::lifecycle
