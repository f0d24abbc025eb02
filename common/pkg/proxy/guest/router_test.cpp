#include "common/pkg/proxy/guest/router.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/pkg/httpclient/httptest/server.h"
#include "common/pkg/proxy/dialer.h"
#include "common/pkg/proxy/proxy_testing.h"

namespace norvak::proxy::guest {
namespace {

// While the route lock is held, container starts, build sessions and builds wait for the
// unlock; everything else goes on.
TEST(ContainerSocketRouter, LockedRoutesWaitForTheUnlock) {
  char tmpl[] = "/tmp/guest-router-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  auto engine = httpclient::httptest::Server::Start(
      [](const httpclient::httptest::RecordedRequest&) { return httpclient::httptest::Reply{200, {}, "ok"}; },
      {.unix_path = dir + "/engine.sock"});
  ASSERT_TRUE(engine.ok());
  auto locker = std::make_shared<lock::Handler>();
  RouterConfig cfg;
  cfg.Dialer = NewSocketDialer(dir + "/engine.sock", "fixture");
  cfg.RouteLocker = locker;
  testing::RunningServer server(NewRouterGuestContainerNorvakSocket(cfg), dir + "/proxy.sock");
  ASSERT_TRUE(server.ok());
  auto ask = [&](const std::string& method, const std::string& target) {
    return testing::RawExchange(dir + "/proxy.sock",
                                method + " " + target + " HTTP/1.1\r\nHost: api\r\nConnection: close\r\n\r\n");
  };
  locker->Lock();
  struct Held {
    const char* method;
    const char* target;
  } held[] = {{"POST", "/v1.47/containers/abc/start"}, {"POST", "/session"}, {"POST", "/v1.47/build"}};
  std::atomic<int> done{0};
  std::vector<std::thread> waiting;
  for (const auto& h : held)
    waiting.emplace_back([&, h] {
      EXPECT_TRUE(ask(h.method, h.target).starts_with("HTTP/1.1 200"));
      done++;
    });
  EXPECT_TRUE(ask("GET", "/v1.47/containers/json").starts_with("HTTP/1.1 200"));
  EXPECT_EQ(done.load(), 0);
  // The held requests reach neither the engine nor their answer before the unlock.
  for (const auto& r : (*engine)->Requests()) EXPECT_EQ(r.Target, "/v1.47/containers/json");
  locker->Unlock();
  for (auto& t : waiting) t.join();
  EXPECT_EQ(done.load(), 3);
  (*engine)->Close();
  ::unlink((dir + "/engine.sock").c_str());
  ::unlink((dir + "/proxy.sock").c_str());
  ::rmdir(dir.c_str());
}

}  // namespace
}  // namespace norvak::proxy::guest
