#include "common/cmd/corehost/internal/handlers/debug/debug.h"

#include <gtest/gtest.h>

#include "common/cmd/corehost/internal/handlers/ports/ports.h"
#include "common/cmd/corehost/internal/handlers/routetest.h"
#include "common/cmd/corehost/internal/usernet/network.h"

namespace norvak::corehost::handlers::debug {
namespace {

// A port manager holding what it was given, in order.
class heldPorts : public tunnelry::Implementation {
 public:
  base::Error DumpState(const base::Context&, logger::Writer&) override { return {}; }
  base::Error Expose(const base::Context&, const tunnelry::Record& f) override {
    held.push_back(f);
    return {};
  }
  base::Error ExposeVolatile(const base::Context& ctx, const tunnelry::Record& f) override { return Expose(ctx, f); }
  base::Error FlushVolatile(const base::Context&) override { return {}; }
  base::Result<std::vector<tunnelry::Record>> ListExposed(const base::Context&) override { return held; }
  base::Error Unexpose(const base::Context&, const tunnelry::Record&) override { return {}; }
  std::vector<tunnelry::Record> held;
};

class DebugRoutes : public testing::RouteTest {
 protected:
  void SetUp() override {
    RouteTest::SetUp();
    debug = std::make_unique<Handler>(nullptr, network,
                                      backend::NewClientForPath("debug-routes-test", R"(\\.\pipe\debug-routes)"));
    Start({debug.get(), &portRoutes}, "debug-routes");
  }

  std::shared_ptr<usernet::Network> network =
      usernet::Network::New([] { return usernet::settings{"", "192.168.65.0/24", false}; });
  std::shared_ptr<heldPorts> ports = std::make_shared<heldPorts>();
  ports::Handler portRoutes{ports};
  std::unique_ptr<Handler> debug;
};

// Before a VM connects and before the forwarder starts, each route says what it lacks; none of
// them answers a caller in the VM.
TEST_F(DebugRoutes, WithoutAVMEachRouteSaysWhatItLacksAndOnlyHostCallersAreServed) {
  struct Case {
    std::string method, target;
    int status;
    std::string body;  // the message of an error answer
  } cases[] = {
      {"GET", "/network/tcp", 200, "{}"},
      {"POST", "/network/capture/start", 500, "no virtual network"},
      {"POST", "/network/capture/stop", 200, ""},
      {"GET", "/network/capture", 500, "no virtual network"},
      {"GET", "/network/port-forwards", 200, "[]"},
      {"GET", "/socketforwarder/debug", 500, "no socketforwarder configured"},
  };
  for (const auto& c : cases) {
    auto a = Curl(c.method, c.target);
    EXPECT_EQ(a.status, c.status) << c.target << ": " << a.body;
    EXPECT_EQ(a.status == 200 ? a.body : a.Message(), c.body) << c.target;
    auto vm = Curl(c.method, c.target, "", true);
    EXPECT_EQ(vm.status, 403) << c.target << ": " << vm.body;
  }
}

TEST_F(DebugRoutes, PublishedPortsKeepTheirOrderInTheDebugForm) {
  ports->held.push_back({"", "172.17.0.2", "", 80, "IPv4-only", "127.0.0.1", "", 8080, "tcp"});
  ports->held.push_back({"note", "", "/run/in.sock", 0, "", "", "/tmp/out.sock", 0, "unix"});
  auto a = Curl("GET", "/network/port-forwards");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body,
            R"([{"proto":"tcp","mode":"IPv4-only","out_ip":"127.0.0.1","out_port":8080,"in_ip":"172.17.0.2","in_port":80},)"
            R"({"proto":"unix","out_path":"/tmp/out.sock","in_path":"/run/in.sock","annotation":"note"}])");
}

}  // namespace
}  // namespace norvak::corehost::handlers::debug
