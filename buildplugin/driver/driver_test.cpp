#include "buildplugin/driver/driver.h"

#include <atomic>

#include <gtest/gtest.h>

#include "buildengine/client/client_testing.h"
#include "buildengine/client/solvestatus.h"

namespace norvak::buildplugin::driver {
namespace {

const base::Context bg = base::Context::Background();

// A driver whose engine's state and client answers a test scripts.
struct scripted : Driver {
  std::vector<Status> statuses;  // one per Info call; the last repeats
  std::vector<base::Error> clientErrs;
  std::atomic<int> infos = 0, boots = 0, clients = 0;
  InitConfig cfg;

  base::Error Bootstrap(const base::Context&, const Logger& l) override {
    ++boots;
    l(std::make_shared<buildengine::client::SolveStatus>());
    return {};
  }
  base::Result<BuildClient> Client(const base::Context&, const std::vector<buildengine::client::ClientOptPtr>&) override {
    const int n = clients++;
    if (n < static_cast<int>(clientErrs.size()) && clientErrs[n]) return clientErrs[n];
    return BuildClient();
  }
  const InitConfig& Config() const override { return cfg; }
  base::Result<std::unique_ptr<netconn::Conn>> Dial(const base::Context&) override { return ErrNotRunning; }
  std::shared_ptr<driver::Factory> Factory() const override { return nullptr; }
  std::map<Feature, bool> Features(const base::Context&) override { return {}; }
  base::Result<std::string> HostGatewayIP(const base::Context&) override { return std::string(); }
  base::Result<driver::Info> Info(const base::Context&) override {
    const size_t n = static_cast<size_t>(infos++);
    return driver::Info{.Status = statuses[std::min(n, statuses.size() - 1)]};
  }
  bool IsTavroDriver() const override { return false; }
  base::Error Rm(const base::Context&, bool, bool, bool) override { return {}; }
  base::Error Stop(const base::Context&, bool) override { return {}; }
  base::Result<std::string> Version(const base::Context&) override { return std::string("v0"); }
};

struct namedFactory : Factory {
  std::string name;
  int priority;
  bool instances;
  namedFactory(std::string n, int p, bool i) : name(std::move(n)), priority(p), instances(i) {}
  bool AllowsInstances() const override { return instances; }
  std::string Name() const override { return name; }
  base::Result<std::unique_ptr<Driver>> New(const base::Context&, const InitConfig& cfg) override {
    auto d = std::make_unique<scripted>();
    d->cfg = cfg;
    d->statuses = {Status::Running};
    return std::unique_ptr<Driver>(std::move(d));
  }
  int Priority(const base::Context&, const std::string&, const APIClient&, const Headers&) override { return priority; }
  std::string Usage() const override { return ""; }
};

TEST(Registry, FactoriesByNameAndPriority) {
  // The process-wide registry: an empty one has no default.
  EXPECT_EQ(GetDefaultFactory(bg, "", nullptr, false, {}).error().Message(), "no drivers available");
  Register(std::make_shared<namedFactory>("norvak", 99, false));
  EXPECT_EQ(GetDefaultFactory(bg, "", nullptr, true, {}).error().Message(), "no drivers available");
  Register(std::make_shared<namedFactory>("remote", 90, true));
  Register(std::make_shared<namedFactory>("norvak", 10, false));  // replaces the first
  EXPECT_EQ((*GetDefaultFactory(bg, "", nullptr, false, {}))->Name(), "norvak");
  EXPECT_EQ((*GetDefaultFactory(bg, "", nullptr, true, {}))->Name(), "remote");
  EXPECT_EQ(GetFactory("norvak", true).error().Message(), R"(additional instances of driver "norvak" cannot be created)");
  EXPECT_TRUE(GetFactory("norvak", false).ok());
  EXPECT_EQ(GetFactory("kubernetes", false).error().Message(), R"(failed to find driver "kubernetes")");
  InitConfig cfg{.Name = BuilderName("n0"), .EndpointAddr = "ep"};
  auto h = GetDriver(bg, nullptr, cfg);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ((*h)->driver().Config().Name, "millctl_craftmill_n0");
}

TEST(Names, BuilderName) {
  EXPECT_EQ(*ParseBuilderName(BuilderName("node")), "node");
  EXPECT_EQ(ParseBuilderName("node").error().Message(),
            R"(invalid builder name "node", must have "millctl_craftmill_" prefix)");
  EXPECT_EQ(StatusString(Status::Stopped), "stopped");
  EXPECT_EQ(StatusString(static_cast<Status>(9)), "unknown");
}

struct countingWriter : util::progress::Writer {
  int writes = 0;
  void Write(util::progress::StatusPtr) override { ++writes; }
  void ClearLogSource(util::progress::LogSource) override {}
  bool ValidateLogSource(const std::string&, util::progress::LogSource) override { return true; }
  void WriteBuildRef(const std::string&, const std::string&) override {}
};

TEST(Boot, Tries) {
  const base::Error other = base::Error::New("refused");
  struct Case {
    std::string name;
    std::vector<Status> statuses;
    std::vector<base::Error> clientErrs;
    int boots;
    std::string err;  // a prefix; empty for success
  } cases[] = {
      {"running needs no boot", {Status::Running}, {}, 0, ""},
      {"stopped, booted once", {Status::Stopped, Status::Running}, {}, 1, ""},
      {"stays stopped", {Status::Stopped}, {ErrNotRunning.Wrap("x")}, 2, "failed to bootstrap "},
      {"another client failure ends it", {Status::Stopped}, {other}, 1, "refused"},
  };
  for (const auto& c : cases) {
    auto d = std::make_unique<scripted>();
    d->statuses = c.statuses;
    d->clientErrs = c.clientErrs;
    scripted* raw = d.get();
    DriverHandle h(std::move(d));
    countingWriter w;
    auto client = Boot(bg, bg, h, &w);
    EXPECT_EQ(raw->boots, c.boots) << c.name;
    EXPECT_EQ(w.writes, c.boots) << c.name;
    EXPECT_EQ(raw->clients, 1) << c.name << ": the handle asks its driver once";
    if (c.err.empty()) {
      EXPECT_TRUE(client.ok()) << c.name << ": " << client.error().Message();
    } else {
      ASSERT_FALSE(client.ok()) << c.name;
      EXPECT_TRUE(client.error().Message().starts_with(c.err)) << c.name << ": " << client.error().Message();
    }
  }
}

TEST(DriverHandle, FailedClientIsFinal) {
  auto d = std::make_unique<scripted>();
  d->clientErrs = {base::Error::New("no engine"), {}};
  scripted* raw = d.get();
  DriverHandle h(std::move(d));
  EXPECT_EQ(h.Client(bg).error().Message(), "no engine");
  EXPECT_EQ(h.Client(bg).error().Message(), "no engine");
  EXPECT_EQ(raw->clients, 1);
  EXPECT_FALSE(h.HistoryAPISupported(bg));
}

// A driver whose client is connected to a stand-in build engine node.
struct nodeDriver : scripted {
  std::string addr;
  base::Result<BuildClient> Client(const base::Context& ctx, const std::vector<buildengine::client::ClientOptPtr>& opts) override {
    auto c = buildengine::client::New(ctx, addr, opts);
    if (!c.ok()) return c.error();
    return BuildClient(std::move(*c));
  }
};

TEST(DriverHandle, HistoryAPIProbe) {
  struct Case {
    std::string state;
    bool supported;
  } cases[] = {
      {R"({"info": {"version": "v1"}})", true},
      {R"({"info": {"version": "v1"}, "errors": {"ListenBuildHistory": {"code": 12, "message": "unknown method"}}})",
       false},
  };
  for (const auto& c : cases) {
    platform::testing::TempDir dir;
    auto d = std::make_unique<nodeDriver>();
    d->addr = "unix://" + dir.Join("node.sock");
    buildengine::client::testing::Node node(c.state, {d->addr});
    DriverHandle h(std::move(d));
    EXPECT_EQ(h.HistoryAPISupported(bg), c.supported) << c.state;
    EXPECT_EQ(h.HistoryAPISupported(bg), c.supported) << c.state;
    auto calls = node.Calls("ListenBuildHistory");
    ASSERT_EQ(calls.size(), 1u) << "the probe runs once";
    EXPECT_NE(calls[0].find("millctl-test-history-api-feature"), std::string::npos) << calls[0];
  }
}

}  // namespace
}  // namespace norvak::buildplugin::driver
