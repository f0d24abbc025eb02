#include "common/cmd/corehost/internal/resyncer/resyncer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "base/channel.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/task.h"
#include "base/testmain/ports.h"
#include "base/testmain/threads.h"
#include "base/testmain/wait.h"
#include "common/cmd/corehost/internal/resyncer/resources.h"
#include "common/pkg/tunnelrycontrol/control.h"
#include "common/pkg/tunnelrycontrol/ports_testing.h"
#include "engineclient/client/client_testing.h"

namespace norvak::corehost::resyncer {
namespace {

using engineclient::client::testing::Fixture;
using engineclient::client::testing::JSONReply;
using engineclient::client::testing::RecordedRequest;
using engineclient::client::testing::Reply;

// Records what the resyncer asks of it and keeps the ids registered.
class recordingResource : public Resource {
 public:
  recordingResource(std::string name, std::set<std::string> registered)
      : name_(std::move(name)), registered_(std::move(registered)) {}
  base::Result<std::vector<std::string>> List(const base::Context&) override {
    std::lock_guard l(m_);
    return std::vector<std::string>(registered_.begin(), registered_.end());
  }
  std::string Name() const override { return name_; }
  void Start(const base::Context&, base::Time, const std::string& id) override {
    std::lock_guard l(m_);
    calls_.push_back("start " + id);
    registered_.insert(id);
  }
  void Stop(const base::Context&, base::Time, const std::string& id) override {
    std::lock_guard l(m_);
    calls_.push_back("stop " + id);
    registered_.erase(id);
  }
  std::vector<std::string> Calls() {
    std::lock_guard l(m_);
    return calls_;
  }
  std::set<std::string> Registered() {
    std::lock_guard l(m_);
    return registered_;
  }

 private:
  std::string name_;
  std::mutex m_;
  std::set<std::string> registered_;
  std::vector<std::string> calls_;
};

// An engine of canned lists whose event streams the test feeds: each subscription reads the feed
// until the text "end", which ends that stream.
struct fakeEngine {
  std::mutex m;
  std::vector<std::string> containers;
  int swarmNodes = 0;
  Reply services = JSONReply(200, "[]");
  std::string networks = "[]";
  std::shared_ptr<base::Channel<std::string>> feed = std::make_shared<base::Channel<std::string>>(64);
  // When set, container lists are answered once it is closed.
  std::shared_ptr<base::Channel<bool>> listGate;
  std::atomic<int> lists{0};
  std::unique_ptr<Fixture> fixture;

  fakeEngine() {
    fixture = std::make_unique<Fixture>([this](const RecordedRequest& r) { return answer(r); });
  }
  ~fakeEngine() {
    feed->Close();
    fixture.reset();
  }
  int count(const std::string& part) {
    auto reqs = fixture->Requests();
    return static_cast<int>(std::count_if(reqs.begin(), reqs.end(), [&](const RecordedRequest& r) {
      return r.Target.find(part) != std::string::npos;
    }));
  }
  void send(const std::string& type, const std::string& action, const std::string& id) {
    ASSERT_FALSE(feed->Send(base::Sprintf(R"({"Type":"%s","Action":"%s","Actor":{"ID":"%s"},"time":1})", type,
                                          action, id) +
                            "\n"));
  }

 private:
  Reply answer(const RecordedRequest& r) {
    const std::string path = r.Target.substr(0, r.Target.find('?'));
    if (path.ends_with("/containers/json")) {
      lists++;
      std::shared_ptr<base::Channel<bool>> gate;
      {
        std::lock_guard l(m);
        gate = listGate;
      }
      if (gate) (void)gate->Recv();
    }
    std::lock_guard l(m);
    if (path.ends_with("/containers/json")) {
      std::vector<std::string> items;
      for (const auto& id : containers) items.push_back(base::Sprintf(R"({"Id":"%s"})", id));
      return JSONReply(200, "[" + base::Join(items, ",") + "]");
    }
    if (path.ends_with("/info")) return JSONReply(200, base::Sprintf(R"({"Swarm":{"Nodes":%d}})", swarmNodes));
    if (path.ends_with("/services")) return services;
    if (path.ends_with("/networks")) return JSONReply(200, networks);
    if (path.ends_with("/events")) {
      Reply reply;
      reply.Raw = [feed = feed](netconn::Conn& c) {
        std::string head =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
        if (!c.Write(head.data(), head.size()).ok()) return;
        while (auto line = feed->Recv()) {
          if (*line == "end") break;
          std::string chunk = base::Sprintf("%x\r\n", line->size()) + *line + "\r\n";
          if (!c.Write(chunk.data(), chunk.size()).ok()) return;
        }
        c.Write("0\r\n\r\n", 5).IgnoreError();  // the stream's end; the peer may be gone already
      };
      return reply;
    }
    return JSONReply(404, R"({"message":"no such thing"})");
  }
};

// The resyncer running over the fake engine with one recording resource per group.
struct running {
  fakeEngine& engine;
  std::shared_ptr<recordingResource> containers, services, networks;
  base::Context ctx;
  base::CancelFunc cancel;
  std::shared_ptr<base::Channel<bool>> ended = std::make_shared<base::Channel<bool>>(0);

  running(fakeEngine& e, std::set<std::string> c, std::set<std::string> s, std::set<std::string> n,
          std::vector<Option> more = {})
      : engine(e),
        containers(std::make_shared<recordingResource>("ports", std::move(c))),
        services(std::make_shared<recordingResource>("service ports", std::move(s))),
        networks(std::make_shared<recordingResource>("networks", std::move(n))) {
    std::vector<Option> options = {WithContainers(containers), WithServices(services), WithNetworks(networks)};
    options.insert(options.end(), more.begin(), more.end());
    auto r = NewResyncer(e.fixture->client, options);
    std::tie(ctx, cancel) = base::WithCancel(base::Context::Background());
    r->Start(ctx, [r, ended = ended] { ended->Close(); });
  }
  ~running() {
    cancel();
    EXPECT_TRUE(testmain::WaitUntil([&] { return ended->Closed(); }, std::chrono::seconds(30)))
        << "the resyncer never ended";
  }
};

using Calls = std::vector<std::string>;

TEST(ResyncerTest, AConnectionStopsWhatIsGoneThenStartsWhatRunsUnregistered) {
  fakeEngine e;
  e.containers = {"a", "b"};
  e.networks = R"([{"Id":"n1","Driver":"bridge"},{"Id":"n2","Driver":"bridge","Internal":true},
                   {"Id":"n3","Driver":"macvlan"}])";
  running r(e, {"a", "gone"}, {"s1"}, {"n2"});
  ASSERT_TRUE(testmain::WaitUntil([&] { return r.networks->Calls().size() == 2; })) << base::Join(r.networks->Calls(), ",");
  EXPECT_EQ(r.containers->Calls(), (Calls{"stop gone", "start b"}));
  // Not in a swarm: no service list is asked for, and every registered service goes.
  EXPECT_EQ(r.services->Calls(), (Calls{"stop s1"}));
  EXPECT_EQ(e.count("/services"), 0);
  // Only a bridge network that is not internal counts as running.
  EXPECT_EQ(r.networks->Calls(), (Calls{"stop n2", "start n1"}));
}

TEST(ResyncerTest, TheServicesOfASwarm) {
  struct Case {
    const char* name;
    Reply services;
    Calls want;
  } cases[] = {
      {"a manager lists its services", JSONReply(200, R"([{"ID":"s2"}])"), {"stop s1", "start s2"}},
      {"a node that is not a manager runs none",
       JSONReply(503, R"({"message":"This node is not a swarm manager."})"), {"stop s1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakeEngine e;
    e.swarmNodes = 1;
    e.services = c.services;
    running r(e, {}, {"s1"}, {});
    EXPECT_TRUE(testmain::WaitUntil([&] { return r.services->Calls().size() == c.want.size(); }));
    EXPECT_EQ(r.services->Calls(), c.want);
  }
}

TEST(ResyncerTest, AFailedServiceListFailsTheResyncAndNothingOfItsGroupChanges) {
  fakeEngine e;
  e.swarmNodes = 1;
  e.services = JSONReply(500, R"({"message":"broken"})");
  e.containers = {"a"};
  running r(e, {}, {"s1"}, {"n1"});
  // The containers are resynced before the services fail, and again at the retry, 2 s later.
  ASSERT_TRUE(testmain::WaitUntil([&] { return e.count("/services") >= 2; }));
  EXPECT_EQ(e.count("/events"), 2);
  EXPECT_EQ(r.containers->Calls(), (Calls{"start a"}));
  EXPECT_TRUE(r.services->Calls().empty());
  EXPECT_TRUE(r.networks->Calls().empty());
}

// While the engine is quiet no thread waits for its events; they still reach their group.
TEST(ResyncerTest, EventsReachTheirGroup) {
  fakeEngine e;
  running r(e, {}, {}, {});
  ASSERT_TRUE(testmain::WaitUntil([&] { return e.count("/networks") == 1; }));
  std::vector<std::string> held;
  EXPECT_TRUE(testmain::WaitUntil([&] {
    held = testmain::ThreadsNamed({"resyncer", "engine events"});
    return held.empty();
  })) << base::Join(held, ", ");
  const std::vector<std::array<std::string, 3>> sent = {
      {"container", "start", "c1"}, {"container", "create", "c2"}, {"container", "die", "c1"},
      {"service", "create", "s1"},  {"service", "update", "s1"},   {"service", "remove", "s1"},
      {"network", "create", "n1"},  {"network", "destroy", "n1"},  {"network", "create", "n2"},
      {"network", "remove", "n2"},  {"image", "start", "i1"},      {"container", "stop", "c3"},
  };
  for (const auto& [type, action, id] : sent) e.send(type, action, id);
  ASSERT_TRUE(testmain::WaitUntil([&] { return r.networks->Calls().size() == 4; }));
  EXPECT_EQ(r.containers->Calls(), (Calls{"start c1", "stop c1"}));
  EXPECT_EQ(r.services->Calls(), (Calls{"start s1", "stop s1", "start s1", "stop s1"}));
  EXPECT_EQ(r.networks->Calls(), (Calls{"start n1", "stop n1", "start n2", "stop n2"}));
}

TEST(ResyncerTest, AnEndedStreamIsFollowedAgainAfterAFullResync) {
  fakeEngine e;
  e.containers = {"a"};
  running r(e, {}, {}, {});
  ASSERT_TRUE(testmain::WaitUntil([&] { return r.containers->Calls().size() == 1; }));
  {
    std::lock_guard l(e.m);
    e.containers = {"b"};
  }
  ASSERT_FALSE(e.feed->Send("end"));
  ASSERT_TRUE(testmain::WaitUntil([&] { return r.containers->Calls().size() == 3; }))
      << base::Join(r.containers->Calls(), ",");
  EXPECT_EQ(r.containers->Calls(), (Calls{"start a", "stop a", "start b"}));
  EXPECT_EQ(e.count("/events"), 2);
  // The new stream is followed.
  e.send("container", "die", "b");
  ASSERT_TRUE(testmain::WaitUntil([&] { return r.containers->Calls().size() == 4; }));
  EXPECT_EQ(r.containers->Registered(), std::set<std::string>{});
}

// The host's listeners of published ports, as its publishing control holds them (no VM to carry
// their connections to).
class heldPorts : public exposer::PortManager {
 public:
  base::Error Expose(const base::Context& ctx, const exposer::Record& f) override { return held_.Expose(ctx, f); }
  base::Error Unexpose(const base::Context& ctx, const exposer::Record& f) override { return held_.Unexpose(ctx, f); }
  base::Result<std::vector<exposer::Record>> ListExposed(const base::Context& ctx) override {
    return held_.ListExposed(ctx);
  }

 private:
  tunnelrycontrol::forwarder::Forwarder held_{
      [](const base::Context&, const tunnelrycontrol::forwarder::Destination&)
          -> base::Result<tunnelrycontrol::forwarder::Channel> { return base::Error::New("no VM here"); },
      tunnelrycontrol::NewForward};
};

// Each running container publishes the one host port on every address, as the port resource
// would for a port published without an address.
class onePortEach : public Resource {
 public:
  onePortEach(std::shared_ptr<exposer::Exposer> exposer, int port) : exposer_(std::move(exposer)), port_(port) {}
  base::Result<std::vector<std::string>> List(const base::Context& ctx) override { return exposer_->List(ctx); }
  std::string Name() const override { return "one port"; }
  void Start(const base::Context& ctx, base::Time t, const std::string& id) override {
    EXPECT_FALSE(exposer_->Add(ctx, t, id, id, {{true, port_, port_, "", "192.168.65.3", ""}}));
  }
  void Stop(const base::Context& ctx, base::Time t, const std::string& id) override {
    EXPECT_FALSE(exposer_->Remove(ctx, t, id));
  }

 private:
  std::shared_ptr<exposer::Exposer> exposer_;
  int port_;
};

// The engine's VM restarts and takes a container with a published port with it. The port is
// still held for that container until the resync on the engine's next link; a start that asks
// for the port meanwhile waits for that resync, which releases it, rather than finding it taken.
TEST(ResyncerTest, AStartAfterALostLinkWaitsForTheResyncToReleaseThePortsOfWhatIsGone) {
  const int port = testmain::FreeServerPort();
  auto published = std::make_shared<heldPorts>();
  auto sync = std::make_shared<SyncState>();
  auto approver = ApproveInStep(exposer::NewApprover(published), sync, std::chrono::minutes(2));
  fakeEngine e;
  e.containers = {"plain"};
  running r(e, {}, {}, {},
            {WithContainers(std::make_shared<onePortEach>(exposer::NewExposer(published, "norvak-containers"), port)),
             WithSyncState(sync)});
  ASSERT_TRUE(testmain::WaitUntil([&] { return tunnelrycontrol::testing::TCPPortTaken(port); }));

  // The engine that comes back runs nothing; the resync's list of its containers is answered
  // only once the start has had its chance to be judged.
  auto gate = std::make_shared<base::Channel<bool>>(0);
  {
    std::lock_guard l(e.m);
    e.containers = {};
    e.listGate = gate;
  }
  ASSERT_FALSE(e.feed->Send("end"));
  ASSERT_TRUE(testmain::WaitUntil([&] { return e.lists == 2; }));
  base::Error err;
  std::atomic<bool> judged{false};
  base::Task start("start", [&] {
    err = approver->Approve({{true, "0.0.0.0", port, ""}});
    judged = true;
  });
  // A start that does not wait is judged at once, with the port still held; one that waits is
  // judged after the resync, which must be let through for it.
  (void)testmain::WaitUntil([&] { return judged.load(); }, std::chrono::milliseconds(500));
  gate->Close();
  start.Join();
  EXPECT_FALSE(err) << err.Message();
  EXPECT_FALSE(tunnelrycontrol::testing::TCPPortTaken(port));

  // In step, a start is judged at once.
  e.send("container", "start", "plain");
  ASSERT_TRUE(testmain::WaitUntil([&] { return tunnelrycontrol::testing::TCPPortTaken(port); }));
  const base::Error taken = approver->Approve({{true, "127.0.0.1", port, ""}});
  EXPECT_TRUE(base::Contains(taken.Message(), "address already in use")) << taken.Message();
}

}  // namespace
}  // namespace norvak::corehost::resyncer
