#include "common/cmd/corehost/internal/config/containerports.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "base/task.h"
#include "base/testmain/wait.h"
#include "common/pkg/paths/paths.h"
#include "engineclient/client/client.h"
#include "engineclient/enginetest/engine.h"
#include "platform/conn.h"

namespace norvak::corehost::config {
namespace {

namespace client = engineclient::client;
namespace container = engineclient::api::types::container;

// Keeps the published forwards in memory.
class recordingManager : public exposer::PortManager {
 public:
  base::Error Expose(const base::Context&, const exposer::Record& f) override {
    std::lock_guard l(m_);
    held_.push_back(f);
    return {};
  }
  base::Result<std::vector<exposer::Record>> ListExposed(const base::Context&) override {
    std::lock_guard l(m_);
    return held_;
  }
  base::Error Unexpose(const base::Context&, const exposer::Record& f) override {
    std::lock_guard l(m_);
    std::erase_if(held_, [&](const exposer::Record& h) { return h.String() == f.String(); });
    return {};
  }

 private:
  std::mutex m_;
  std::vector<exposer::Record> held_;
};

// Keeps the routes asked for.
class recordingRouter : public resyncer::Router {
 public:
  base::Error AddRouteViaVM(const std::string& ip, int prefix) override {
    std::lock_guard l(m_);
    routes_.push_back(ip + "/" + std::to_string(prefix));
    return {};
  }
  base::Error RemoveRoutesViaVM(const std::string&, int) override { return {}; }
  bool HasRouteViaVM(const std::string& ip, int prefix) override {
    std::lock_guard l(m_);
    return std::find(routes_.begin(), routes_.end(), ip + "/" + std::to_string(prefix)) != routes_.end();
  }
  std::vector<std::string> Routes() {
    std::lock_guard l(m_);
    return routes_;
  }

 private:
  std::mutex m_;
  std::vector<std::string> routes_;
};

// Sits between the follower and the engine and keeps every byte the follower sends, so the test
// sees the requests as the engine got them.
class recordingRelay {
 public:
  recordingRelay(const std::string& path, std::string upstream) : upstream_(std::move(upstream)) {
    auto l = platform::ListenUnix(path, 0600, platform::AllowUIDs({}));
    EXPECT_TRUE(l.ok()) << l.error().Message();
    listener_ = std::move(*l);
    accepting_ = base::Task("relay accept", [this] {
      while (true) {
        auto c = listener_->AcceptSocket();
        if (!c.ok()) return;
        auto u = platform::DialUnix(base::Context::Background(), upstream_);
        if (!u.ok()) continue;
        std::shared_ptr<netconn::FdConn> down = std::move(*c), up = std::move(*u);
        std::lock_guard l(m_);
        conns_.push_back({down, up});
        copies_.emplace_back("relay up", [this, down, up] { copy(*down, *up, true); });
        copies_.emplace_back("relay down", [this, down, up] { copy(*up, *down, false); });
      }
    });
  }
  ~recordingRelay() {
    listener_->Close().IgnoreError();
    accepting_.Join();
    std::lock_guard l(m_);
    for (auto& [down, up] : conns_) {
      ::shutdown(down->Fd(), SHUT_RDWR);
      ::shutdown(up->Fd(), SHUT_RDWR);
    }
  }
  std::string Sent() {
    std::lock_guard l(m_);
    return sent_;
  }

 private:
  void copy(netconn::FdConn& from, netconn::FdConn& to, bool record) {
    char buf[16 << 10];
    while (true) {
      auto n = from.Read(buf, sizeof buf);
      if (!n.ok() || !to.Write(buf, *n).ok()) break;
      if (record) {
        std::lock_guard l(m_);
        sent_.append(buf, *n);
      }
    }
    // Either end gone ends the conversation both ways.
    ::shutdown(from.Fd(), SHUT_RDWR);
    ::shutdown(to.Fd(), SHUT_RDWR);
  }

  std::string upstream_;
  std::unique_ptr<netconn::SocketListener> listener_;
  std::mutex m_;
  std::string sent_;
  std::vector<std::pair<std::shared_ptr<netconn::FdConn>, std::shared_ptr<netconn::FdConn>>> conns_;
  std::vector<base::Task> copies_;
  base::Task accepting_;
};

// The engine here answers an older API than our client's own: the follower must speak the
// engine's version, and say who it is.
TEST(BackendResyncer, FollowsARealEngineInItsOwnAPIVersion) {
  if (!engineclient::enginetest::Available()) GTEST_SKIP() << "no engine service on this machine";
  paths::Init(paths::ModeHost);
  auto engine = engineclient::enginetest::Engine::Start();
  ASSERT_TRUE(engine.ok()) << engine.error().Message();
  ASSERT_TRUE((*engine)->ImportBusybox().ok());
  const std::string relayPath = (*engine)->Dir() + "/relay.sock";
  auto relay = std::make_unique<recordingRelay>(relayPath, (*engine)->Socket());

  auto manager = std::make_shared<recordingManager>();
  resyncer::BackendParts parts;
  auto published = exposer::NewExposer(manager, "norvak-containers");
  parts.containerPorts = published;
  parts.servicePorts = exposer::NewExposer(manager, "norvak-services");
  auto router = std::make_shared<recordingRouter>();
  parts.router = router;
  parts.settings = [] { return resyncer::settings{"usernet", "192.168.65.0/24"}; };
  auto r = NewBackendResyncer("unix://" + relayPath, parts);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Task following("resyncer", [&, ctx = ctx] { EXPECT_FALSE((*r)->Run(ctx)); });
  auto known = [&](const std::string& id) {
    auto ids = published->List(base::Context::Background());
    return ids.ok() && std::find(ids->begin(), ids->end(), id) != ids->end();
  };

  auto cli = client::NewClientWithOpts({client::WithHost((*engine)->Host())});
  ASSERT_TRUE(cli.ok());
  const base::Context bg = base::Context::Background();
  container::Config config;
  config.Image = "localhost/busybox:latest";
  std::vector<std::string> cmd = {"sleep", "600"};
  config.Cmd = engineclient::api::types::strslice::StrSlice(cmd.begin(), cmd.end());
  container::HostConfig hostConfig;
  hostConfig.NetworkMode = container::NetworkMode{"none"};
  auto created = (*cli)->ContainerCreate(bg, &config, &hostConfig, nullptr, nullptr, "followed");
  ASSERT_TRUE(created.ok()) << created.error().Message();
  ASSERT_FALSE((*cli)->ContainerStart(bg, created->ID, {}));
  EXPECT_TRUE(testmain::WaitUntil([&] { return known(created->ID); })) << relay->Sent();
  // The engine's own bridge network is routed into the VM.
  EXPECT_TRUE(testmain::WaitUntil([&] { return !router->Routes().empty(); })) << relay->Sent();
  container::RemoveOptions remove;
  remove.Force = true;
  ASSERT_FALSE((*cli)->ContainerRemove(bg, created->ID, remove));
  EXPECT_TRUE(testmain::WaitUntil([&] { return !known(created->ID); })) << relay->Sent();
  cancel();
  following.Join();

  const std::string sent = relay->Sent();
  EXPECT_NE(sent.find("GET /v1.41/containers/json"), std::string::npos) << sent;
  EXPECT_NE(sent.find("GET /v1.41/events"), std::string::npos) << sent;
  EXPECT_EQ(sent.find("/v" + std::string(client::DefaultVersion) + "/"), std::string::npos) << sent;
  EXPECT_NE(sent.find("User-Agent: Norvak-Desktop\r\n"), std::string::npos) << sent;
}

}  // namespace
}  // namespace norvak::corehost::config
