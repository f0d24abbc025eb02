#include "common/cmd/corehost/internal/handlers/ports/ports.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "base/format.h"
#include "common/cmd/corehost/internal/handlers/routetest.h"
#include "common/cmd/corehost/internal/ports/manager.h"
#include "platform/conn.h"

namespace norvak::corehost::handlers::ports {
namespace {

class fixedSettings : public component::Settings<corehost::ports::settings> {
 public:
  void EndNotify() override {}
  corehost::ports::settings Get() override { return {}; }
  corehost::ports::settings GetDefaults() override { return {}; }
  std::shared_ptr<base::Channel<corehost::ports::settings>> Notify() override { return nullptr; }
  void OnChanges(component::ChangeCallback<corehost::ports::settings>) override {}
};

// A carrier that really listens on the host for each TCP forward, so a port in use is refused
// the way the socket forwarder refuses it.
class listeningCarrier : public tunnelry::Implementation {
 public:
  base::Error DumpState(const base::Context&, logger::Writer&) override { return {}; }
  base::Error Expose(const base::Context&, const Record& f) override {
    std::lock_guard lock(m);
    if (held.count(f.String())) return {};
    auto ln = platform::ListenTCP(base::Sprintf("%s:%d", f.OutIp, f.OutPort));
    if (!ln.ok()) {
      return tunnelry::NewExposeError(base::Sprintf("listen %s %v:%d: can't bind on the specified endpoint", f.Proto,
                                                    f.OutIp, f.OutPort));
    }
    held[f.String()] = {f, std::move(*ln)};
    return {};
  }
  base::Error ExposeVolatile(const base::Context& ctx, const Record& f) override { return Expose(ctx, f); }
  base::Error FlushVolatile(const base::Context&) override { return {}; }
  base::Result<std::vector<Record>> ListExposed(const base::Context&) override {
    std::lock_guard lock(m);
    std::vector<Record> out;
    for (auto& [_, h] : held) out.push_back(h.first);
    return out;
  }
  base::Error Unexpose(const base::Context&, const Record& f) override {
    std::lock_guard lock(m);
    if (!held.erase(f.String())) return base::Errorf("%s is not exposed", f.String());
    return {};
  }

  std::mutex m;
  std::map<std::string, std::pair<Record, std::unique_ptr<netconn::SocketListener>>> held;
};

class PortRoutes : public testing::RouteTest {
 protected:
  void SetUp() override {
    RouteTest::SetUp();
    Start({&handler}, "port-routes");
    auto busy = platform::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(busy.ok());
    inUse = std::move(*busy);
    busyPort = std::stoi(inUse->Address().substr(inUse->Address().rfind(':') + 1));
  }
  // A free port: listened on and closed again.
  int freePort() {
    auto ln = platform::ListenTCP("127.0.0.1:0");
    std::string a = (*ln)->Address();
    return std::stoi(a.substr(a.rfind(':') + 1));
  }
  std::string forward(int port, const std::string& extra = "") {
    return base::Sprintf(R"({"in_ip":"172.17.0.2","in_port":80,"out_ip":"127.0.0.1","out_port":%d,"proto":"tcp"%s})",
                         port, extra);
  }
  std::vector<std::string> listed() {
    auto a = Curl("GET", "/forwards/list");
    EXPECT_EQ(a.status, 200);
    std::vector<std::string> out;
    for (const auto& f : a.Json()) out.push_back(std::to_string(f.at("out_port").get<int>()));
    std::sort(out.begin(), out.end());
    return out;
  }

  std::shared_ptr<listeningCarrier> carrier = std::make_shared<listeningCarrier>();
  Handler handler{corehost::ports::NewManager(std::make_shared<fixedSettings>(), carrier, nullptr)};
  std::unique_ptr<netconn::SocketListener> inUse;
  int busyPort = 0;
};

TEST_F(PortRoutes, EveryRouteAnswersHostAndVMCallers) {
  int a = freePort(), b = freePort(), c = freePort();
  std::vector<testing::RouteCase> cases = {
      {"PUT", "/forwards/expose", forward(a)},
      {"PUT", "/forwards/expose/port", forward(a)},
      {"PUT", "/forwards/expose/pipe", forward(b)},
      {"PUT", "/forwards/expose-volatile", forward(c)},
      {"GET", "/forwards/list", ""},
  };
  CheckAccess(cases);
  std::vector<std::string> want{std::to_string(a), std::to_string(b), std::to_string(c)};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(listed(), want);
  // The second withdrawal of the same forward is the carrier's failure.
  for (bool vm : {true, false}) {
    EXPECT_EQ(Curl("DELETE", "/forwards/unexpose/port", forward(a), vm).status, vm ? 200 : 500);
    EXPECT_EQ(Curl("DELETE", "/forwards/flush-volatile", "", vm).status, 200);
  }
  EXPECT_EQ(Curl("DELETE", "/forwards/unexpose/pipe", forward(b), true).status, 200);
  EXPECT_TRUE(listed().empty());
}

TEST_F(PortRoutes, VolatileForwardsAreFlushedAndPlainOnesStay) {
  int plain = freePort(), vol = freePort();
  ASSERT_EQ(Curl("PUT", "/forwards/expose", forward(plain)).status, 200);
  // The same volatile forward twice is remembered once: one flush withdraws it without error.
  ASSERT_EQ(Curl("PUT", "/forwards/expose-volatile", forward(vol)).status, 200);
  ASSERT_EQ(Curl("PUT", "/forwards/expose-volatile", forward(vol)).status, 200);
  auto flush = Curl("DELETE", "/forwards/flush-volatile", "", true);
  EXPECT_EQ(flush.status, 200) << flush.body;
  EXPECT_EQ(listed(), std::vector<std::string>{std::to_string(plain)});
  // Nothing remembered is left: a second flush withdraws nothing.
  EXPECT_EQ(Curl("DELETE", "/forwards/flush-volatile").status, 200);
  EXPECT_EQ(listed(), std::vector<std::string>{std::to_string(plain)});
}

TEST_F(PortRoutes, BadForwardsAndRefusalsAnswer400) {
  int port = freePort();
  struct Case {
    std::string method, target, body, message;
  } cases[] = {
      {"PUT", "/forwards/expose", forward(busyPort),
       base::Sprintf("listen tcp 127.0.0.1:%d: can't bind on the specified endpoint", busyPort)},
      {"PUT", "/forwards/expose-volatile", forward(busyPort),
       base::Sprintf("listen tcp 127.0.0.1:%d: can't bind on the specified endpoint", busyPort)},
      {"PUT", "/forwards/expose", forward(port, R"(,"mode":3)"), "invalid legacy tunnelry mode value: 3"},
      {"PUT", "/forwards/expose/port", "{", ""},
      {"DELETE", "/forwards/unexpose", R"({"out_port":"80"})", ""},
      {"PUT", "/forwards/expose-volatile", R"([])", ""},
  };
  for (const auto& c : cases) {
    auto a = Curl(c.method, c.target, c.body, true);
    EXPECT_EQ(a.status, 400) << c.target << " " << c.body << ": " << a.body;
    if (!c.message.empty()) {
      EXPECT_NE(a.Message().find(c.message), std::string::npos) << a.Message();
    }
  }
  EXPECT_TRUE(listed().empty());
  // The number 1 is the legacy form of "IPv4-only".
  ASSERT_EQ(Curl("PUT", "/forwards/expose", forward(port, R"(,"mode":1)")).status, 200);
  EXPECT_EQ(Curl("GET", "/forwards/list").Json()[0].at("mode"), "IPv4-only");
}

TEST_F(PortRoutes, TheBackendClientReachesEveryRoute) {
  auto client = Client();
  auto ctx = base::Context::Background();
  Record f{"", "172.17.0.2", "", 80, "", "127.0.0.1", "", freePort(), "tcp"};
  Record v = f;
  v.OutPort = freePort();
  EXPECT_FALSE(client->Expose(ctx, f));
  EXPECT_FALSE(client->ExposeVolatile(ctx, v));
  EXPECT_EQ(client->ListExposed(ctx).value().size(), 2u);
  EXPECT_FALSE(client->FlushVolatile(ctx));
  EXPECT_FALSE(client->Unexpose(ctx, f));
  EXPECT_TRUE(client->ListExposed(ctx).value().empty());
  Record busy = f;
  busy.OutPort = busyPort;
  EXPECT_TRUE(client->Expose(ctx, busy));
}

}  // namespace
}  // namespace norvak::corehost::handlers::ports
