/*
 * Checks Manager's choice of implementation, its error handling and its volatile set with two
 * recording fakes, then the whole way of a container's port with real sockets. In the fixture
 * tests a forward goes in through Manager, and the call lists of the fakes show who received it
 * and as which operation. The last test puts the real control behind Manager, plays both ends of
 * the data connection in two tasks, and fetches a page through the published port.
 */
#include "common/cmd/corehost/internal/ports/manager.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/process.h"
#include "base/task.h"
#include "common/pkg/httpclient/httptest/server.h"
#include "common/pkg/socket/socket.h"
#include "common/pkg/tunnelrycontrol/localdialer/localdialer.h"
#include "common/pkg/tunnelrycontrol/ports_testing.h"

namespace norvak::corehost::ports {
namespace {

// Manager only calls Get, so the other methods are empty. Tests change value between calls, and
// the next Get returns the new one.
class fakeSettings : public component::Settings<settings> {
 public:
  void EndNotify() override {}
  settings Get() override { return value; }
  settings GetDefaults() override { return {}; }
  std::shared_ptr<base::Channel<settings>> Notify() override { return nullptr; }
  void OnChanges(component::ChangeCallback<settings>) override {}
  settings value;
};

// Records the calls it gets, by operation and the forward's one-line form.
class fakeImpl : public directRoutingForwarder {
 public:
  base::Error DumpState(const base::Context&, logger::Writer&) override { return {}; }
  base::Error Expose(const base::Context&, const Record& f) override {
    // Noted before the error is returned, so failed attempts show up in calls as well.
    calls.push_back("expose " + f.String());
    return expose_err;
  }
  base::Error ExposeVolatile(const base::Context&, const Record& f) override {
    // Has its own word, so a test would notice if Manager passed volatile forwards on as such and
    // not as plain exposes.
    calls.push_back("expose-volatile " + f.String());
    return {};
  }
  base::Error FlushVolatile(const base::Context&) override { return {}; }
  base::Result<std::vector<Record>> ListExposed(const base::Context&) override {
    if (list_err) return list_err;
    return listed;
  }
  base::Error Unexpose(const base::Context&, const Record& f) override {
    calls.push_back("unexpose " + f.String());
    return unexpose_err;
  }
  bool HasRouteTo(const std::string& ip) override { return ip.starts_with("172.17."); }

  std::vector<std::string> calls;
  // Empty errors mean success; a test sets the one it wants to see fail.
  base::Error expose_err, unexpose_err, list_err;
  std::vector<Record> listed;
};

class ManagerTest : public ::testing::Test {
 protected:
  std::shared_ptr<fakeSettings> settings_ = std::make_shared<fakeSettings>();
  std::shared_ptr<fakeImpl> tunnelry_ = std::make_shared<fakeImpl>();
  std::shared_ptr<fakeImpl> usernet_ = std::make_shared<fakeImpl>();
  // Declared last because it is built from the three members above, which tests keep hold of to
  // steer and inspect.
  std::shared_ptr<Manager> m_ = NewManager(settings_, tunnelry_, usernet_);
};

TEST_F(ManagerTest, ChoosesTheImplementation) {
  struct Case {
    std::string name;
    std::string network;
    bool wsl;
    Record f;
    bool direct;
  };
  // Meets every condition for the direct way, so a case that edits it shows which condition turned
  // the forward away.
  const Record web{.InIp = "172.17.0.2", .InPort = 80, .OutIp = "0.0.0.0", .OutPort = 8080, .Proto = "tcp"};
  // Edits a copy, so the cases don't influence each other.
  auto with = [&](auto edit) {
    Record r = web;
    edit(r);
    return r;
  };
  const Case cases[] = {
      {"routable container address", "usernet", false, web, true},
      {"inner loopback", "usernet", false, with([](Record& r) { r.InIp = "127.0.0.1"; r.InPort = 32768; }), false},
      {"outer loopback", "usernet", false, with([](Record& r) { r.OutIp = "127.0.0.1"; }), false},
      {"privileged port on a given address", "usernet", false,
       with([](Record& r) { r.OutIp = "192.168.1.5"; r.OutPort = 80; }), false},
      {"privileged port on every address", "usernet", false, with([](Record& r) { r.OutPort = 80; }), true},
      {"privileged port without address", "usernet", false, with([](Record& r) { r.OutIp = ""; r.OutPort = 80; }), false},
      {"unix socket", "usernet", false, with([](Record& r) { r.Proto = "unix"; }), false},
      {"WSL engine", "usernet", true, web, false},
      {"other network mode", "othernet", false, web, false},
      {"no route", "usernet", false, with([](Record& r) { r.InIp = "10.1.0.2"; }), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings_->value = {.NetworkType = c.network, .WslEngineEnabled = c.wsl};
    tunnelry_->calls.clear();
    usernet_->calls.clear();
    ASSERT_FALSE(m_->Expose(base::Context::Background(), c.f));
    // Counting on both sides shows that exactly one implementation got the forward, not just that
    // the right one did.
    EXPECT_EQ(usernet_->calls.size(), c.direct ? 1u : 0u);
    EXPECT_EQ(tunnelry_->calls.size(), c.direct ? 0u : 1u);
  }
}

TEST_F(ManagerTest, ExposeErrorComesBackUnwrapped) {
  tunnelry_->expose_err = tunnelry::NewExposeError("port in use");
  // The loopback outer address sends this to the default implementation, which is the one set to
  // fail.
  auto err = m_->Expose(base::Context::Background(), {.OutIp = "127.0.0.1", .OutPort = 80, .Proto = "tcp"});
  // The type must survive the trip through Manager, as callers tell an ExposeError apart by it.
  ASSERT_NE(tunnelry::AsExposeError(err), nullptr);
  EXPECT_EQ(err, tunnelry_->expose_err);
  err = m_->ExposeVolatile(base::Context::Background(), {.OutIp = "127.0.0.1", .OutPort = 80, .Proto = "tcp"});
  EXPECT_EQ(err, tunnelry_->expose_err);
  tunnelry_->calls.clear();
  ASSERT_FALSE(m_->FlushVolatile(base::Context::Background()));
  EXPECT_TRUE(tunnelry_->calls.empty()) << "a failed volatile publication is not remembered";
}

TEST_F(ManagerTest, VolatileSet) {
  Record f{.InIp = "127.0.0.1", .InPort = 9000, .OutIp = "127.0.0.1", .OutPort = 9000, .Proto = "udp"};
  ASSERT_FALSE(m_->FlushVolatile(base::Context::Background()));
  EXPECT_TRUE(tunnelry_->calls.empty());
  ASSERT_FALSE(m_->ExposeVolatile(base::Context::Background(), f));
  // The same forward again is published again but has the same key, so the set still holds one
  // entry and the flush below withdraws it once.
  ASSERT_FALSE(m_->ExposeVolatile(base::Context::Background(), f));
  EXPECT_EQ(tunnelry_->calls, (std::vector<std::string>{"expose " + f.String(), "expose " + f.String()}));
  tunnelry_->calls.clear();
  // This side never published the forward but is asked to withdraw it too, so its error surfaces
  // from the flush.
  usernet_->unexpose_err = base::Error::New("usernet down");
  auto err = m_->FlushVolatile(base::Context::Background());
  // The successful side adds nothing to the joined message.
  EXPECT_EQ(err.Message(), "usernet down");
  EXPECT_EQ(tunnelry_->calls, (std::vector<std::string>{"unexpose " + f.String()}));
  tunnelry_->calls.clear();
  ASSERT_FALSE(m_->FlushVolatile(base::Context::Background())) << "the set is emptied even after a failure";
  EXPECT_TRUE(tunnelry_->calls.empty());
}

TEST_F(ManagerTest, UnexposeAsksBothAndListStopsAtFailure) {
  Record f{.OutIp = "127.0.0.1", .OutPort = 1, .Proto = "tcp"};
  tunnelry_->unexpose_err = base::Error::New("first");
  auto err = m_->Unexpose(base::Context::Background(), f);
  EXPECT_EQ(err.Message(), "first");
  // The first failure does not keep the second implementation from being asked.
  EXPECT_EQ(usernet_->calls.size(), 1u);

  tunnelry_->listed = {f};
  usernet_->listed = {Record{.OutPort = 2, .Proto = "tcp"}};
  auto l = m_->ListExposed(base::Context::Background());
  ASSERT_TRUE(l.ok());
  ASSERT_EQ(l->size(), 2u);
  // The default implementation's forwards come first, followed by the virtual network's.
  EXPECT_EQ((*l)[0], f);
  // The default side still lists its forward, yet the result is the error alone.
  usernet_->list_err = base::Error::New("broken");
  l = m_->ListExposed(base::Context::Background());
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error().Message(), "broken");
}

// A container's port the whole way on the host: the start's check through the approver, then
// its forward through the exposer, the manager and the default implementation to a real
// listener whose connections cross the data connection; reached with curl.
TEST(ThroughTheManager, CheckedThenPublished) {
  // The pid keeps test runs that share the temporary folder apart.
  auto dir = std::filesystem::temp_directory_path() / ("ports-manager-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Listening starts before the tasks do, so the VM side finds the socket whenever it gets to
  // connect.
  auto data = socket::ListenUnix("unix://" + (dir / "data.sock").string());
  ASSERT_TRUE(data.ok()) << data.error().Message();
  auto view = std::make_shared<fakeSettings>();
  // No WSL 2 machine here: its port service is never reached.
  auto control = tunnelrycontrol::NewControl(std::make_shared<WSLSettingsFetcher>(view),
                                             {.bootstrap = tunnelry::NewClient("unix://" + (dir / "none").string())});
  tunnelrycontrol::multiplex::Forwarder vm{nullptr};
  base::TaskGroup tasks;
  // The two tasks are the two ends of the data connection: the host accepts on the socket and the
  // VM side dials it.
  tasks.Go("host", [&](const base::Context& ctx) { control->ListenOnListener(ctx, **data, "tunnelry-data"); });
  tasks.Go("vm", [&](const base::Context& ctx) { vm.Connect(ctx, (dir / "data.sock").string()).IgnoreError(); });
  // Without a virtual network every forward takes the default implementation, whatever its
  // address.
  auto manager = NewManager(view, control, nullptr);
  auto approver = exposer::NewApprover(manager);
  auto containers = exposer::NewExposer(manager, "norvak-containers");
  const auto bg = base::Context::Background();

  // No outer port is given, so the system picks a free one, read back below. While held stays
  // open, that port is taken.
  auto held = tunnelrycontrol::localdialer::ListenTCP(
      {.Mode = backend::ports::kIPv4Only, .OutIp = "127.0.0.1", .Proto = "tcp"});
  ASSERT_TRUE(held.ok());
  const int busy = tunnelrycontrol::localdialer::ListenerPort(**held);
  auto err = approver->Approve({{true, "127.0.0.1", busy, "IPv4-only"}});
  ASSERT_TRUE(err);
  // The check knows only the outer side, so the inner one appears as port 0.
  EXPECT_NE(err.Message().find("exposing port TCP 127.0.0.1:" + std::to_string(busy) + " -> 127.0.0.1:0: listen tcp4"), std::string::npos)
      << err.Message();
  EXPECT_NE(err.Message().find("address already in use"), std::string::npos) << err.Message();
  EXPECT_TRUE(manager->ListExposed(bg)->empty()) << "a refused check leaves nothing bound";

  (*held)->Close().IgnoreError();  // the port is free now
  // The same request now passes, so the refusal came from the held listener and not from the
  // request itself.
  ASSERT_FALSE(approver->Approve({{true, "127.0.0.1", busy, "IPv4-only"}}));
  EXPECT_TRUE(manager->ListExposed(bg)->empty()) << "a passed check leaves nothing bound either";
  EXPECT_FALSE(tunnelrycontrol::testing::TCPPortTaken(busy));

  // Plays the container's server. It echoes the request target, so the reply proves that this very
  // request came through.
  auto srv = httpclient::httptest::Server::Start([](const httpclient::httptest::RecordedRequest& r) {
    return httpclient::httptest::Reply{.Body = "container answered " + r.Target};
  });
  ASSERT_TRUE(srv.ok());
  const auto addr = (*srv)->Addr();
  const int in_port = std::stoi(addr.substr(addr.rfind(':') + 1));
  // The outer port is the one just checked, so this also shows that the check gave it back.
  ASSERT_FALSE(containers->Add(bg, base::Now(), "c1", "web", {{true, busy, in_port, "127.0.0.1", "127.0.0.1", "IPv4-only"}}));
  // The time limit turns a stuck forward into a failed test instead of a hanging one.
  base::Command curl("curl", {"-sS", "--max-time", "60", "http://127.0.0.1:" + std::to_string(busy) + "/hi"});
  auto [body, cerr] = curl.Output();
  ASSERT_FALSE(cerr) << cerr.Message();
  EXPECT_EQ(body, "container answered /hi");
  ASSERT_FALSE(containers->Remove(bg, base::Now(), "c1"));
  // curl's connection may still be closing on the forward's side (TIME_WAIT), which a plain
  // bind counts as taken; what must be gone is the listener.
  EXPECT_FALSE(tunnelrycontrol::testing::TCPPortListening(busy));

  // The tasks use the socket in this folder and objects of this scope, so they are stopped before
  // either goes away.
  tasks.Stop();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace norvak::corehost::ports
