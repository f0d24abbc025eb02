/*
 * Runs the cluster manager against in-memory fakes of the VM server, the port publications, the
 * notifier and the cluster's API, and, for the dashboard and container-node modes, against a
 * running engine when one is available and the tests run as root. A case puts settings into the
 * loader, builds a manager with make(), calls its operations and compares what the fakes recorded
 * with the states that came back through a subscriber into States. The subscriber is attached
 * before the manager is made, so the state published during construction is recorded too.
 * DashboardTest and KuboxTest add an engine and a registry to the same fixture, and a manager has
 * to go before the fakes and engines its options refer to.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>

#include "base/file.h"
#include "base/json_any.h"
#include "common/cmd/corehost/internal/app/fixture_test.h"
#include "common/cmd/corehost/internal/component/subscriber.h"
#include "common/cmd/corehost/internal/kubernetes/manager_internal.h"
#include "common/pkg/kubernetes/kubernetesconfig/kubernetesconfig.h"
#include "common/pkg/httpclient/httptest/server.h"
#include "common/pkg/paths/paths.h"
#include "engineclient/client/client.h"
#include "engineclient/enginetest/engine.h"
#include "platform/env_testing.h"
#include "standins/registry/kubernetes.h"
#include "kubeclusters/pkg/cluster/nodes/nodestest/kuboxengine.h"
#include "platform/env.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

namespace norvak::corehost::kubernetes {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Any = base::json::Any;

// The VM's lifecycle server: records the calls; a start can be held until released or cancelled.
class fakeVM : public osmason::common::client::Client {
 public:
  base::Error EnsureKubeControllers(const base::Context&) override { return record("controllers"); }
  base::Error InstallWasmRuntimes() override { return {}; }
  base::Error Ping(const base::Context&) override { return {}; }
  // The repository becomes part of the recorded text, so a test can tell from Calls() alone that a
  // pull went through the VM and from where, as in "pull mirror/x" for a request naming
  // "mirror/x".
  base::Error PullKubernetes(const base::Context&, const osmason::common::client::PullKubernetesRequest& r) override {
    return record("pull " + r.MirrorImagesRepo);
  }
  base::Error ResetKubernetes(const base::Context&) override { return record("reset"); }
  base::Error ShutdownNorvak(const base::Context&) override { return {}; }
  // The request is stored in a scope of its own because record() locks the same mutex, and a
  // std::mutex locked twice by one thread deadlocks.
  base::Error StartKubernetes(const base::Context& ctx, const osmason::common::client::StartKubernetesRequest& r) override {
    {
      std::lock_guard g(m);
      started = r;
    }
    base::Error err = record("start");
    // A held start first tells the test it has arrived, then blocks until either release gets a
    // value, which counts as success, or the context ends. In the second case the context's cause
    // is returned, so the reason given to the cancellation travels into the start's own error,
    // where a test can look for it.
    if (hold) {
      held.TrySend(true);
      if (release.Recv(ctx)) return {};
      return ctx.Cause();
    }
    return err;
  }
  base::Error StartProfile() override { return {}; }
  base::Error StopKubernetes(const base::Context&) override { return record("stop"); }
  base::Error UninstallWasmRuntimes() override { return {}; }

  // Returns a copy taken under the lock, since an operation's task may still be recording while
  // the test compares. The order of the entries is the order in which the manager made the calls.
  std::vector<std::string> Calls() {
    std::lock_guard g(m);
    return calls;
  }
  osmason::common::client::StartKubernetesRequest Started() {
    std::lock_guard g(m);
    return started;
  }

  // Read once as each start comes in. Clearing it later lets further starts pass but does not free
  // one that is already waiting; that takes a value in release or a cancelled context.
  bool hold = false;
  // Room for one value lets the start announce itself without waiting for a reader, so the test
  // may begin to receive before or after the start arrives.
  base::Channel<bool> held{1};
  base::Channel<bool> release{1};

 private:
  base::Error record(const std::string& call) {
    std::lock_guard g(m);
    calls.push_back(call);
    return {};
  }
  std::mutex m;
  std::vector<std::string> calls;
  osmason::common::client::StartKubernetesRequest started;
};

// Keeps the publications as a plain list. What was withdrawn is kept as well, so a test can see
// that an old publication was taken away and not merely joined by a new one.
class fakePorts : public Ports {
 public:
  base::Result<std::vector<backend::ports::PortForward>> ListExposed(const base::Context&) override {
    std::lock_guard g(m);
    return exposed;
  }
  base::Error Expose(const base::Context&, const backend::ports::PortForward& f) override {
    std::lock_guard g(m);
    exposed.push_back(f);
    return {};
  }
  base::Error Unexpose(const base::Context&, const backend::ports::PortForward& f) override {
    std::lock_guard g(m);
    // Removes every entry equal to the forward, and a forward that matches none is no error. It is
    // noted in unexposed either way.
    std::erase(exposed, f);
    unexposed.push_back(f);
    return {};
  }
  std::mutex m;
  std::vector<backend::ports::PortForward> exposed, unexposed;
};

class fakeNotify : public Notify {
 public:
  base::Result<std::string> DisplayQuestion(const base::Context&, const base::Error& err) override {
    // TrySend does not block the operation that asks. The channel's eight places let a test count
    // the questions afterwards, for instance to show that there was exactly one.
    asked.TrySend(err.Message());
    return answer;
  }
  // The label of the button the user is taken to have pressed. "Unlock" lets a start clear the
  // lock and go on; a test puts another label here to leave the lock in place.
  std::string answer = "Unlock";
  base::Channel<std::string> asked{8};
};

// The API server: its lease is renewed from the second read on, its one node ready.
class fakeKube : public KubeClient {
 public:
  base::Result<Lease> GetLease(const base::Context&, const std::string& ns, const std::string& name) override {
    EXPECT_EQ(ns, "kube-node-lease");
    EXPECT_EQ(name, "norvak-desktop");
    // Integer division sets the pace of the renewals: the first read finds no lease, reads two and
    // three both give 1000, and read four gives 2000. A caller waiting for the renew time to
    // change therefore needs at least four reads.
    ++reads;
    if (reads == 1) return Lease{false, 0};
    // The same renew time twice, then a later one: only the later one ends the wait.
    return Lease{true, 1000 * (reads / 2)};
  }
  base::Result<std::vector<Node>> ListNodes(const base::Context&) override {
    // The first listing fails and the second shows the node ready, so a start succeeds only if its
    // wait for the node treats a failed listing as a reason to ask again.
    if (++lists == 1) return base::ErrEOF;
    return std::vector<Node>{{"norvak-desktop", {{"Ready", "True", ""}}}};
  }
  // Atomic because an operation's task counts here while the test's thread reads.
  std::atomic<int> reads{0}, lists{0};
};

// The published states, in order.
class States {
 public:
  // Each event becomes one text of status, space and progress message, for example "starting
  // pulling images"; an event without a message leaves the status and a trailing space. The whole
  // event is kept in last for checks on its other fields.
  void Add(const ipc::ipcstream::Event& e) {
    std::lock_guard g(m);
    all.push_back(e.Status + " " + e.Content.value("progressMessage", std::string()));
    last = e;
    cv.notify_all();
  }
  // Waits (bounded) until the state "status message" has been published.
  bool WaitFor(const std::string& state) {
    // The predicate searches everything recorded since the last Taken(), so a state published
    // before the call counts as well. After 20 seconds without it the answer is false, which keeps
    // a lost event from hanging the test.
    std::unique_lock g(m);
    return cv.wait_for(g, 20s, [&] { return std::find(all.begin(), all.end(), state) != all.end(); });
  }
  // Empties the list as it hands it over, so the next comparison sees only later states. Last() is
  // not affected by this.
  std::vector<std::string> Taken() {
    std::lock_guard g(m);
    return std::exchange(all, {});
  }
  ipc::ipcstream::Event Last() {
    std::lock_guard g(m);
    return last;
  }

 private:
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> all;
  ipc::ipcstream::Event last;
};

// The common ground of the manager's tests. Settings written with set() reach the manager through
// the loader and the factory, and the manager's events return through the subscriber into states.
// A fresh set of fakes and a fresh directory belong to each case; only the certificate tree is
// shared.
class ManagerTest : public ::testing::Test {
 protected:
  // One tree for the VM's address, made once (ten RSA keys) and copied into each case.
  static void SetUpTestSuite() {
    tree = new platform::testing::TempDir();
    // The range is the same as the TunnelryCIDR that SetUp puts into the settings. The two have to
    // be changed together, or the copied tree no longer belongs to the address the manager works
    // with.
    auto made = pki::PKI(tree->Join("pki")).Ensure("", "192.168.65.0/24");
    ASSERT_TRUE(made.ok()) << made.error().Message();
  }
  static void TearDownTestSuite() {
    delete tree;
    tree = nullptr;
  }
  static platform::testing::TempDir* tree;

  void SetUp() override {
    // The parent has to exist first: a recursive copy creates the target folder itself but not the
    // folders above it.
    fs::create_directories(tmp.Join("local"));
    fs::copy(tree->Join("pki"), tmp.Join("local/pki"), fs::copy_options::recursive);
    paths::Init(paths::ModeHost);
    factory = component::NewFactory(loader);
    set({{"KubernetesEnabled", Any(true)}, {"KubernetesMode", Any("kubeadm")}, {"TunnelryCIDR", Any("192.168.65.0/24")}});
    // Subscribed here, ahead of make(), because a new manager publishes its first state while it
    // is being built and some cases check exactly that event.
    subscriber = component::NewSubscriber<ipc::ipcstream::Event, ipc::ipcstream::Event>(
        factory, component::Source{"kubernetes"});
    subscriber->OnChanges([this](const ipc::ipcstream::Event&, const ipc::ipcstream::Event& e) { states.Add(e); });
  }
  // Lets go of the fixture's manager while the fakes are still there, since the options' functions
  // reach them through the fixture's pointer. Derived fixtures call this first for the same
  // reason, before they stop their engine.
  void TearDown() override { m.reset(); }

  // A failed assertion here ends only this helper, not the test that called it. An update leaves
  // settings it does not name as they were, so values add up over the calls of one case.
  void set(const settingsloader::Values& v) { ASSERT_FALSE(loader->Update(v, "test")); }

  // Builds a manager over the fakes with all its paths inside the case's directory, and keeps it
  // in m as the concrete type, so tests can call internal steps and change options afterwards. A
  // second call replaces the manager held in m.
  std::shared_ptr<manager> make() {
    Options o;
    o.pkiDir = tmp.Join("local/pki");
    o.cniDir = tmp.Join("roaming/cni");
    o.kubeconfig = kubernetesconfig::PathOptions{{}, tmp.Join("home/.kube/config")};
    o.lockFile = tmp.Join("home/.kube/config.lock");
    o.vm = vm;
    o.ports = ports;
    o.notifier = notify;
    // Exactly one flag is on, which lets a test find it again as ReportErrors in the request sent
    // to the VM.
    o.features = [](const base::Context&, const std::string& name) { return name == "KubernetesReportErrors"; };
    // Hands out the same fake each time, so its read counters run on across starts. The host noted
    // on the way shows which address the manager built its client for.
    o.newKubeClient = [this](const kubernetesconfig::RESTConfig& rest) -> base::Result<std::shared_ptr<KubeClient>> {
      restHost = rest.Host;
      return std::shared_ptr<KubeClient>(kube);
    };
    o.hostPull = [this](const base::Context&, const std::string& repo) {
      pulls.push_back(repo);
      return base::Error();
    };
    // One millisecond instead of the default second keeps the polling loops and the ten attempts
    // on a locked kubeconfig short.
    o.pollInterval = 1ms;
    o.lockRetryInterval = 1ms;
    // No dispatcher is given; tests that need engine events call HandleEvent themselves and so
    // decide when each one arrives.
    auto made = NewManager(base::Context::Background(), factory, nullptr, std::move(o));
    m = std::dynamic_pointer_cast<manager>(made);
    return m;
  }

  platform::testing::TempDir tmp;
  std::shared_ptr<app::contentLoader> loader = std::make_shared<app::contentLoader>();
  std::shared_ptr<component::Factory> factory;
  std::shared_ptr<component::Subscriber<ipc::ipcstream::Event>> subscriber;
  States states;
  std::shared_ptr<fakeVM> vm = std::make_shared<fakeVM>();
  std::shared_ptr<fakePorts> ports = std::make_shared<fakePorts>();
  std::shared_ptr<fakeNotify> notify = std::make_shared<fakeNotify>();
  std::shared_ptr<fakeKube> kube = std::make_shared<fakeKube>();
  std::vector<std::string> pulls;
  std::string restHost;
  // Declared last and therefore destroyed first among these members, ahead of the fakes and of the
  // directory it works in.
  std::shared_ptr<manager> m;
};

platform::testing::TempDir* ManagerTest::tree = nullptr;

struct FirstStateCase {
  const char* name;
  settingsloader::Values settings;
  const char* status;
  int64_t nodes;
  const char* version;
};

TEST_F(ManagerTest, ANewManagerPublishesStoppedOrDisabledWithTheModeOfTheSettings) {
  // The rows share one loader and build on each other. The third row switches Windows containers
  // on, so the fourth has to switch them off, while it inherits KubernetesEnabled from the third.
  // Reordering rows changes what they test.
  const std::vector<FirstStateCase> cases = {
      {"enabled", {{"KubernetesEnabled", Any(true)}}, "stopped", 1, "v1.32.2"},
      {"switched off", {{"KubernetesEnabled", Any(false)}}, "disabled", 1, "v1.32.2"},
      {"windows containers", {{"KubernetesEnabled", Any(true)}, {"UseWindowsContainers", Any(true)}}, "disabled", 1,
       "v1.32.2"},
      {"an unknown mode is kubeadm", {{"UseWindowsContainers", Any(false)}, {"KubernetesMode", Any("other")}},
       "stopped", 1, "v1.32.2"},
      {"kubox", {{"KubernetesMode", Any("kubox")}, {"KubernetesNodesCount", Any(3)}, {"KubernetesNodesVersion", Any("v1.31.0")}},
       "stopped", 3, "v1.31.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set(c.settings);
    make();
    // Read without waiting, so the check also requires the first state to be out by the time
    // make() returns.
    auto e = states.Last();
    EXPECT_EQ(e.Source, "kubernetes");
    EXPECT_EQ(e.Status, c.status);
    EXPECT_EQ(e.Content.value("progressMessage", ""), "Kubernetes is stopped");
    // The fallbacks 0 and the empty text match none of the wanted values, so a field missing from
    // the event fails the check. Only the container-node row takes count and version from the node
    // settings, 3 and v1.31.0; the others expect 1 and v1.32.2.
    EXPECT_EQ(e.Content.value("nodeCount", 0), c.nodes);
    EXPECT_EQ(e.Content.value("version", ""), c.version);
    EXPECT_FALSE(e.Content.contains("startedAt"));
    m.reset();
  }
}

// An empty error together with runs false means a skipped operation: the caller sees success and
// the VM is not called. A refusal has an error and no call either.
struct GuardCase {
  const char* status;
  const char* op;
  const char* error;  // empty: none
  bool runs;
};

TEST_F(ManagerTest, TheGuardsSkipOrRefuseByStatus) {
  const std::vector<GuardCase> cases = {
      {"running", "start", "", false},
      {"starting", "start", "cannot start from status: starting", false},
      {"stopping", "start", "cannot start from status: stopping", false},
      {"failed to stop", "start", "cannot start from status: failed to stop", false},
      {"stopped", "stop", "", false},
      {"failed to start", "stop", "", true},
      {"running", "stop", "", true},
  };
  make();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " from " + c.status);
    {
      std::lock_guard g(m->mutex);
      // The status is forced under the manager's lock to reach states such as "stopping" that a
      // finished operation does not leave behind. Every row sets its own, so what the row before
      // it left has no effect.
      m->status_ = c.status;
    }
    // Whether the operation ran is judged by the growth of the VM's call list. A stop from "failed
    // to start" adds an entry, a stop from "stopped" adds none although both report success.
    const size_t before = vm->Calls().size();
    base::Error err = std::string(c.op) == "start" ? m->Start(base::Context::Background())
                                                    : m->Stop(base::Context::Background(), false);
    EXPECT_EQ(err ? err.Message() : "", c.error);
    EXPECT_EQ(vm->Calls().size() > before, c.runs);
  }
}

TEST_F(ManagerTest, AStartPreparesTheHostSendsTheTreeAndWaitsForTheLeaseAndTheNode) {
  make();
  backend::ports::PortForward old;
  old.Proto = "tcp";
  old.OutIp = "0.0.0.0";
  old.OutPort = 6443;
  old.InIp = "127.0.0.1";
  old.InPort = 6443;
  ports->exposed.push_back(old);
  ASSERT_FALSE(m->Start(base::Context::Background()));
  // The exact sequence matters, as users follow the start by these messages. The two waiting steps
  // appear because this is a first start, with no context in the kubeconfig yet.
  EXPECT_EQ(states.Taken(), (std::vector<std::string>{
                                "stopped Kubernetes is stopped", "starting pulling images",
                                "starting preparing configuration", "starting starting Kubernetes",
                                "starting starting tunnelry-controller and storage-provisioner",
                                "starting waiting for kubelet to connect to apiserver",
                                "starting waiting for node to be ready", "starting node is ready",
                                "running Kubernetes is up and running"}));
  EXPECT_EQ(pulls, std::vector<std::string>{"norvak"});
  EXPECT_EQ(vm->Calls(), (std::vector<std::string>{"start", "controllers"}));
  auto req = vm->Started();
  EXPECT_EQ(req.PKI.size(), 22u);
  // The CNI folder did not exist, so the start had to write its two defaults before it could send
  // them.
  EXPECT_EQ(req.CNI.size(), 2u);
  EXPECT_NE(req.CNI["10-default.conflist"].find("\"subnet\": \"10.1.0.0/16\""), std::string::npos);
  EXPECT_TRUE(req.ReportErrors);
  EXPECT_EQ(req.BinariesImage,
            "norvak/desktop-kubernetes:kubernetes-v1.32.2-cni-v1.6.0-critools-v1.31.1-cri-norvakd-v0.3.16-1-debian");
  ASSERT_EQ(ports->unexposed.size(), 1u);
  ASSERT_EQ(ports->exposed.size(), 1u);
  EXPECT_EQ(ports->exposed[0].String(), "tcp forward from 127.0.0.1:6443 to 127.0.0.1:6443");
  EXPECT_EQ(restHost, "https://127.0.0.1:6443");
  // Four reads are the least the fake allows: no lease, renew time 1000, 1000 again, then 2000.
  EXPECT_GE(kube->reads.load(), 4) << "the lease is waited for, then its renewal";
  auto config = kubernetesconfig::LoadStartingConfig(kubernetesconfig::PathOptions{{}, tmp.Join("home/.kube/config")});
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config->CurrentContext, "norvak-desktop");
  EXPECT_TRUE(config->Contexts.count("norvak-desktop"));
  EXPECT_NE(states.Last().Content.value("startedAt", int64_t(0)), 0);

  // Stopped and started again with the context in place and the tree kept: no waits.
  ASSERT_FALSE(m->Stop(base::Context::Background(), false));
  // Counted after the stop, so an unchanged number after the second start shows that it did not
  // look at the lease at all.
  const int reads = kube->reads.load();
  states.Taken();
  ASSERT_FALSE(m->Start(base::Context::Background()));
  EXPECT_EQ(kube->reads.load(), reads);
  EXPECT_EQ(states.Taken().back(), "running Kubernetes is up and running");
}

TEST_F(ManagerTest, AStartOfADisabledClusterDoesNothing) {
  set({{"KubernetesEnabled", Any(false)}});
  make();
  // Drops the state published during construction, so that the empty list further down speaks for
  // the start alone.
  states.Taken();
  ASSERT_FALSE(m->Start(base::Context::Background()));
  EXPECT_TRUE(states.Taken().empty());
  EXPECT_TRUE(vm->Calls().empty());
  EXPECT_TRUE(pulls.empty());
}

TEST_F(ManagerTest, OneOperationAtATimeAndAForcedStopCancelsTheStartInFlight) {
  vm->hold = true;
  make();
  auto start = m->runStartOperation();
  // Waits until the start is inside the VM call. Without this the stop could arrive before the
  // start had become the current operation, and the refusal would depend on timing.
  ASSERT_TRUE(vm->held.Recv(base::WithTimeout(base::Context::Background(), 20s).first));
  base::Error refused = m->Stop(base::Context::Background(), false);
  // The name in the message is that of the operation turned away, here the stop, and not of the
  // start that is running.
  EXPECT_EQ(refused.Message(), "an operation is already running: stop");
  vm->hold = false;
  // The forced stop cancels the start before doing its own work. The held VM call returns the
  // cancellation's cause, which is how the words "force stop" end up in the start's error below.
  ASSERT_FALSE(m->Stop(base::Context::Background(), true));
  auto startErr = start->Recv();
  ASSERT_TRUE(startErr.has_value());
  EXPECT_NE(startErr->Message().find("force stop"), std::string::npos) << startErr->Message();
  auto all = states.Taken();
  EXPECT_NE(std::find(all.begin(), all.end(), "failed to start starting Kubernetes"), all.end());
  EXPECT_EQ(all.back(), "stopped Kubernetes is stopped");
  EXPECT_EQ(vm->Calls().back(), "stop");
}

TEST_F(ManagerTest, TheEngineStoppingCancelsTheStartWithoutStoppingTheCluster) {
  vm->hold = true;
  make();
  // HandleEvent has to return while the start is still held, because this same thread goes on to
  // wait for the start's arrival.
  m->HandleEvent(events::Event{.State = "running"}).IgnoreError();
  ASSERT_TRUE(vm->held.Recv(base::WithTimeout(base::Context::Background(), 20s).first));
  // A second "running" finds the start under way.
  m->HandleEvent(events::Event{.State = "running"}).IgnoreError();
  m->HandleEvent(events::Event{.State = "stopping"}).IgnoreError();
  auto all = states.Taken();
  ASSERT_GE(all.size(), 2u);
  // The states are read straight after HandleEvent returns, so the event has to wait for the
  // cancelled start to publish its failure before "stopped" is published. The lone "start" among
  // the VM's calls shows that neither the second "running" nor the stopping engine added one.
  EXPECT_EQ(all[all.size() - 2], "failed to start starting Kubernetes");
  EXPECT_EQ(all.back(), "stopped Kubernetes is stopped");
  EXPECT_EQ(vm->Calls(), std::vector<std::string>{"start"});
}

TEST_F(ManagerTest, ACallerThatStopsWaitingLeavesTheStartRunning) {
  vm->hold = true;
  make();
  auto [ctx, cancel] = base::WithCancelCause(base::Context::Background());
  // The caller waits in a task of its own, with a context that is cancelled while the VM still
  // holds the start. Start then returns the cause "gone", although the operation itself goes on.
  base::Task caller("caller", [&, ctx = ctx] { EXPECT_EQ(m->Start(ctx).Message(), "gone"); });
  ASSERT_TRUE(vm->held.Recv(base::WithTimeout(base::Context::Background(), 20s).first));
  cancel(base::Error::New("gone"));
  // Joined before the release, so the caller can only have left because of the cancellation and
  // not because the start finished. Had the operation run under the caller's context, the held
  // call would have ended with it and "running" would not follow.
  caller.Join();
  vm->release.TrySend(true);
  EXPECT_TRUE(states.WaitFor("running Kubernetes is up and running"));
}

TEST_F(ManagerTest, ALockedKubeconfigIsRetriedAndTheUsersUnlockLetsTheStartGoOn) {
  fs::create_directories(tmp.Join("home/.kube"));
  // The presence of the file is the lock; it has no content.
  std::ofstream(tmp.Join("home/.kube/config.lock")) << "";
  make();
  ASSERT_FALSE(m->Start(base::Context::Background()));
  auto asked = notify->asked.TryRecv();
  ASSERT_TRUE(asked);
  EXPECT_EQ(*asked, "The kubectl config is locked.");
  EXPECT_FALSE(notify->asked.TryRecv()) << "asked once";
  // The answer "Unlock" had the manager remove the lock file itself, after which the start could
  // write the kubeconfig.
  EXPECT_FALSE(fs::exists(tmp.Join("home/.kube/config.lock")));

  // Left locked: ten attempts, then the start fails under its step.
  ASSERT_FALSE(m->Stop(base::Context::Background(), false));
  // The first start left its context in this file. With the file gone the next start has entries
  // to write again and runs into the lock.
  fs::remove(tmp.Join("home/.kube/config"));
  std::ofstream(tmp.Join("home/.kube/config.lock")) << "";
  notify->answer = "Wait in the background";
  base::Error err = m->Start(base::Context::Background());
  // The failed step's name stands before the cause in the returned error, and the same name is the
  // progress message of the published failure.
  EXPECT_EQ(err.Message(), "updating config: kubectl config is locked");
  EXPECT_EQ(states.Last().Status, "failed to start");
  EXPECT_EQ(states.Last().Content.value("progressMessage", ""), "updating config");
  EXPECT_FALSE(states.Last().Error.empty());
}

TEST(CNIConfig, TheDefaultsAppearTogetherInAnEmptyOrMissingFolderAndALeftoverStagingFolderIsIgnored) {
  platform::testing::TempDir tmp;
  // What a start killed while writing the defaults leaves beside the folder.
  fs::create_directories(tmp.Join("roaming/.cni-abc123"));
  // Deliberately incomplete JSON, as an interrupted write would leave it. The folder stands beside
  // the real one, so it must be neither taken over nor stop the defaults from being written.
  std::ofstream(tmp.Join("roaming/.cni-abc123/10-default.conflist")) << "{";
  ASSERT_FALSE(initializeCNIConfig(tmp.Join("roaming/cni")));
  EXPECT_TRUE(fs::exists(tmp.Join("roaming/cni/10-default.conflist")));
  EXPECT_TRUE(fs::exists(tmp.Join("roaming/cni/99-loopback.conf")));
  EXPECT_EQ(fs::status(tmp.Join("roaming/cni")).permissions() & fs::perms::all, fs::perms(0755));
  // The folder stays and is merely emptied, to show that an existing empty folder is filled in the
  // same way as a missing one.
  fs::remove(tmp.Join("roaming/cni/10-default.conflist"));
  fs::remove(tmp.Join("roaming/cni/99-loopback.conf"));
  ASSERT_FALSE(initializeCNIConfig(tmp.Join("roaming/cni")));
  EXPECT_TRUE(fs::exists(tmp.Join("roaming/cni/99-loopback.conf")));
}

TEST_F(ManagerTest, TheUsersOwnCNIFilesReplaceTheDefaults) {
  fs::create_directories(tmp.Join("roaming/cni"));
  std::ofstream(tmp.Join("roaming/cni/mine.conflist")) << "{}";
  make();
  ASSERT_FALSE(m->Start(base::Context::Background()));
  auto req = vm->Started();
  // One file of the user's is enough to keep both defaults out, and its content is sent as it
  // stands.
  ASSERT_EQ(req.CNI.size(), 1u);
  EXPECT_EQ(req.CNI["mine.conflist"], "{}");
  EXPECT_FALSE(fs::exists(tmp.Join("roaming/cni/10-default.conflist")));
}

TEST_F(ManagerTest, AResetStopsResetsTheVMForgetsTheHostStateAndStartsAfresh) {
  make();
  ASSERT_FALSE(m->Start(base::Context::Background()));
  const std::string caBefore = *base::ReadFile(tmp.Join("local/pki/ca.crt"));
  ASSERT_FALSE(m->Reset(base::Context::Background()));
  // The second half is the reset: stop, reset, then a full start. The controllers are ensured
  // again because they follow every start of the VM's cluster.
  EXPECT_EQ(vm->Calls(), (std::vector<std::string>{"start", "controllers", "stop", "reset", "start", "controllers"}));
  // A different certificate authority shows that the old tree was dropped and a new one made, not
  // reused.
  EXPECT_NE(*base::ReadFile(tmp.Join("local/pki/ca.crt")), caBefore);
  EXPECT_EQ(states.Last().Status, "running");

  // Unlike Reset this is not followed by a start, so the folder stays away. The current context is
  // cleared along with the entry, as it would otherwise name a context that no longer exists.
  ASSERT_FALSE(m->ResetHostState());
  EXPECT_FALSE(fs::exists(tmp.Join("local/pki")));
  auto config = kubernetesconfig::LoadStartingConfig(kubernetesconfig::PathOptions{{}, tmp.Join("home/.kube/config")});
  ASSERT_TRUE(config.ok());
  EXPECT_FALSE(config->Contexts.count("norvak-desktop"));
  EXPECT_EQ(config->CurrentContext, "");
}

TEST_F(ManagerTest, TheRepositorySettingWinsAndTheProxyRepositoryPullsInTheVM) {
  set({{"KubernetesImagesRepository", Any(kProxyRepository)}});
  make();
  ASSERT_FALSE(m->PullImages(base::Context::Background()));
  // For the proxy repository the VM does the pulling and the host function is not used; for the
  // mirror set next it is the other way round.
  EXPECT_EQ(vm->Calls(), std::vector<std::string>{std::string("pull ") + kProxyRepository});
  EXPECT_TRUE(pulls.empty());
  set({{"KubernetesImagesRepository", Any("mirror.example/k8s")}});
  ASSERT_FALSE(m->PullImages(base::Context::Background()));
  EXPECT_EQ(pulls, std::vector<std::string>{"mirror.example/k8s"});
  // The access policy, asked for the VM network's range, sends an unset repository to the proxy;
  // a repository the user set still wins.
  std::vector<std::string> asked;
  // Replaced on the live manager, which works because the repository is worked out anew at each
  // call. An explicit setting is looked at first, and the policy decides between the proxy and the
  // default when that setting is empty.
  m->options.accessPolicyOn = [&](const std::string& cidr) {
    asked.push_back(cidr);
    return true;
  };
  EXPECT_EQ(m->imagesRepository(), "mirror.example/k8s");
  set({{"KubernetesImagesRepository", Any("")}});
  EXPECT_EQ(m->imagesRepository(), kProxyRepository);
  ASSERT_FALSE(asked.empty());
  EXPECT_FALSE(asked.back().empty());
  // Besides testing the policy switched off, this replaces the function that refers to the local
  // list above before that list goes out of scope; the manager itself lives on until TearDown.
  m->options.accessPolicyOn = [](const std::string&) { return false; };
  EXPECT_EQ(m->imagesRepository(), kDefaultRepository);
}

// The helper's health answers as the opening dashboard reads them.
TEST(DashboardHealth, TheStatusTextOfEachAnswer) {
  // A 200 means ready whatever the body says. Otherwise a JSON answer gives its "status" text, or
  // the empty text without that member, and a body that is no JSON or has a status of another type
  // gives "bad-response-" and the code, such as 500 for the HTML page.
  struct Case {
    const char* name;
    int status;
    std::string body;
    const char* want;
  } cases[] = {
      {"ready", 200, "anything", "ready"},
      {"starting", 503, R"({"status":"starting"})", "starting"},
      {"no status member", 503, R"({"phase":"x"})", ""},
      {"not JSON", 500, "<html>", "bad-response-500"},
      {"a member that is no text", 503, R"({"status":3})", "bad-response-503"},
  };
  for (const auto& c : cases) {
    auto server = httpclient::httptest::Server::Start([&](const httpclient::httptest::RecordedRequest&) {
      httpclient::httptest::Reply r;
      r.Status = c.status;
      r.Body = c.body;
      return r;
    });
    ASSERT_TRUE(server.ok());
    EXPECT_EQ(getHealthcheckStatus((*server)->URL() + "/dashboard-helper/healthcheck"), c.want) << c.name;
  }
  // Nothing listens: the empty text.
  auto gone = httpclient::httptest::Server::Start([](const auto&) { return httpclient::httptest::Reply{}; });
  ASSERT_TRUE(gone.ok());
  // Copied while the server still exists. Stopping it frees the port, so the request that follows
  // finds nobody listening.
  const std::string url = (*gone)->URL();
  gone->reset();
  EXPECT_EQ(getHealthcheckStatus(url + "/dashboard-helper/healthcheck"), "");
}

// The dashboard helper on the real engine service, its image pulled from the registry stand-in.
class DashboardTest : public ManagerTest {
 protected:
  void SetUp() override {
    if (!engineclient::enginetest::Available() || geteuid() != 0) GTEST_SKIP() << "no engine service";
    ManagerTest::SetUp();
    auto started = standins::registry::Server::Start();
    ASSERT_TRUE(started.ok()) << started.error().Message();
    registry = std::move(*started);
    repo = registry->Host() + "/k8s-mirror";
    conf = tmp.Join("registries.conf");
    // The registry's address is known only once it has started, so the entry naming it is written
    // afterwards, and before the engine is started. "insecure" lets the engine use it without
    // verified TLS.
    std::ofstream(conf) << "[[registry]]\nlocation = \"" << registry->Host() << "\"\ninsecure = true\n";
    ::setenv("CONTAINERS_REGISTRIES_CONF", conf.c_str(), 1);
    auto e = engineclient::enginetest::Engine::Start();
    ASSERT_TRUE(e.ok()) << e.error().Message();
    engine = std::move(*e);
    set({{"KubernetesImagesRepository", Any(repo)}});
    dashboard = component::NewSubscriber<ipc::ipcstream::Event, ipc::ipcstream::Event>(
        factory, component::Source{"kubernetesdashboard"});
    dashboard->OnChanges([this](const ipc::ipcstream::Event&, const ipc::ipcstream::Event& e) {
      std::lock_guard g(eventsMu);
      // Some events carry plain text and others an object; both are flattened to "status: content"
      // so that a test can compare a whole list at once.
      events.push_back(e.Status + ": " + (e.Content.is_string() ? e.Content.get<std::string>() : e.Content.dump()));
    });
    // The helper gets the folder of this kubeconfig as its mount, so it has to exist with a config
    // in it before the helper is run.
    fs::create_directories(tmp.Join("home/.kube"));
    std::ofstream(tmp.Join("home/.kube/config")) << "kind: Config\n";
  }
  void TearDown() override {
    ManagerTest::TearDown();
    engine.reset();
    ::unsetenv("CONTAINERS_REGISTRIES_CONF");
  }
  std::shared_ptr<manager> makeWithEngine() {
    auto made = make();
    // Set after construction, since the client is made when an operation asks for one. Each call
    // opens a new client to the test's own engine, not to one the machine may be running.
    made->options.newEngineClient = [this]() -> base::Result<std::shared_ptr<engineclient::client::Client>> {
      auto c = engineclient::client::NewClientWithOpts({engineclient::client::WithHost(engine->Host())});
      if (!c.ok()) return c.error();
      return std::shared_ptr<engineclient::client::Client>(std::move(*c));
    };
    made->options.dashboardHealthDeadline = 20s;
    return made;
  }
  std::vector<std::string> takeEvents() {
    // The publisher hands each event to its subscribers in the publishing thread: every event of
    // a call that has returned is here.
    std::lock_guard g(eventsMu);
    return std::exchange(events, {});
  }
  // Lists stopped containers too, so an empty answer means nothing was left behind. A failed
  // command returns its error text, which then shows up in the failed comparison instead of
  // passing as an empty list.
  std::string containers() {
    auto out = engine->Run({"ps", "--all", "--format", "{{.Names}}"});
    return out.ok() ? std::string(base::TrimSpace(*out)) : out.error().Message();
  }

  std::unique_ptr<standins::registry::Server> registry;
  std::unique_ptr<engineclient::enginetest::Engine> engine;
  std::string repo, conf;
  std::shared_ptr<component::Subscriber<ipc::ipcstream::Event>> dashboard;
  std::mutex eventsMu;
  std::vector<std::string> events;
};

TEST_F(DashboardTest, InstallRunPauseAndUninstallThroughTheEngine) {
  auto mgr = makeWithEngine();
  const auto ctx = base::Context::Background();
  // Before the install there is no helper image: nothing is made.
  auto before = mgr->RunDashboard(ctx);
  ASSERT_TRUE(before.ok()) << before.error().Message();
  // A missing helper image is an ordinary answer with a status of its own, not an error, and
  // asking for the dashboard neither pulls nor installs it.
  EXPECT_EQ(before->Status, "dashboardNotInstalled");
  EXPECT_EQ(containers(), "");

  // An install the helper fails with status 3 reaches the UI through the events only; the
  // one-shot container is gone again.
  ASSERT_TRUE(standins::registry::PutDashboardHelperImage(*registry, repo).ok());
  // The helper sees this file through its mounted folder and ends its install with the number in
  // it, which comes back as the exit code 3 in the failure event.
  std::ofstream(tmp.Join("home/.kube/helper-install-status")) << "3";
  set({{"KubernetesDashboardEnabled", Any(true)}});
  // The call reports success even though the install fails; the outcome has to be read from the
  // last event.
  EXPECT_FALSE(mgr->ModifyKubernetesDashboardInstallation(ctx));
  EXPECT_EQ(takeEvents(), (std::vector<std::string>{"dashboardInstalling: Pulling helper image",
                                                    "dashboardInstalling: Installing Kubernetes Dashboard components",
                                                    "dashboardInstallFailed: Install failed: helper installer failed "
                                                    "with exit code 3"}));
  EXPECT_EQ(containers(), "");

  fs::remove(tmp.Join("home/.kube/helper-install-status"));
  EXPECT_FALSE(mgr->ModifyKubernetesDashboardInstallation(ctx));
  EXPECT_EQ(takeEvents().back(), "dashboardInstalled: Kubernetes Dashboard has been installed");

  // The run makes the long-running helper and answers its dashboard's address once healthy;
  // a paused helper is unpaused, not made again.
  auto run = mgr->RunDashboard(ctx);
  ASSERT_TRUE(run.ok()) << run.error().Message();
  EXPECT_EQ(run->Status, "dashboardAvailable");
  ASSERT_TRUE(run->DashboardUrl.starts_with("http://localhost:")) << run->DashboardUrl;
  EXPECT_EQ(containers(), "norvak-desktop-kubernetes-dashboard-helper");
  // Asks from outside the manager whether the published address answers. Without a fail option
  // curl also exits with 0 on an HTTP error status, so this checks the connection and not the
  // health text.
  auto [health, err] = base::Command("curl", {"-sS", "--max-time", "60", run->DashboardUrl + "/dashboard-helper/healthcheck"})
                            .Output();
  EXPECT_FALSE(err) << health;
  auto labels = engine->Run({"inspect", "--format", "{{index .Config.Labels \"io.kubernetes.pod.namespace\"}} {{range .Mounts}}{{.Destination}} {{.RW}}{{end}}",
                             "norvak-desktop-kubernetes-dashboard-helper"});
  ASSERT_TRUE(labels.ok());
  // The format prints the label first, then each mount's target and whether it is writable. This
  // text therefore also shows that there is a single mount, and that it is read-only.
  EXPECT_EQ(base::TrimSpace(*labels), "kube-system /root/.kube false");
  ASSERT_TRUE(engine->Run({"pause", "norvak-desktop-kubernetes-dashboard-helper"}).ok());
  auto again = mgr->RunDashboard(ctx);
  ASSERT_TRUE(again.ok()) << again.error().Message();
  // The same address after the pause means that the existing container and its port were kept.
  EXPECT_EQ(again->DashboardUrl, run->DashboardUrl);
  auto state = engine->Run({"inspect", "--format", "{{.State.Status}}", "norvak-desktop-kubernetes-dashboard-helper"});
  EXPECT_EQ(base::TrimSpace(state.value_or("")), "running");

  // The uninstall runs the helper's command, then removes the helper and its image.
  takeEvents();
  set({{"KubernetesDashboardEnabled", Any(false)}});
  // The helper container has to go before its image, as an image in use by a container cannot
  // simply be removed; the events below fix that order.
  EXPECT_FALSE(mgr->ModifyKubernetesDashboardInstallation(ctx));
  EXPECT_EQ(takeEvents(), (std::vector<std::string>{"dashboardUninstalling: Uninstalling Kubernetes Dashboard",
                                                    "dashboardUninstalling: Removing helper container",
                                                    "dashboardUninstalling: Removing helper image",
                                                    "dashboardUninstalled: Kubernetes Dashboard has been uninstalled"}));
  EXPECT_EQ(containers(), "");
  auto after = mgr->RunDashboard(ctx);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->Status, "dashboardNotInstalled");
}

TEST_F(DashboardTest, AnUnreachableHelperImageFailsTheInstallThroughItsEvents) {
  auto mgr = makeWithEngine();
  set({{"KubernetesDashboardEnabled", Any(true)}});
  EXPECT_FALSE(mgr->ModifyKubernetesDashboardInstallation(base::Context::Background()));
  auto got = takeEvents();
  // No helper image was put into the registry, so the pull is what fails. Only the start of the
  // last event is compared, because the rest is the engine's wording.
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front(), "dashboardInstalling: Pulling helper image");
  EXPECT_TRUE(got.back().starts_with("dashboardInstallFailed: ")) << got.back();
  EXPECT_EQ(containers(), "");
}

// The default repository's helper comes from the installation's archive, and only under the
// digest the build recorded: an archive that holds another image never becomes the helper.
TEST_F(DashboardTest, TheShippedHelperIsLoadedOnlyUnderItsRecordedDigest) {
  set({{"KubernetesImagesRepository", Any("")}, {"KubernetesDashboardEnabled", Any(true)}});
  std::ofstream(tmp.Join("home/.kube/config")) << "kind: Config\ncurrent-context: norvak-desktop\n";
  const std::string shipped = NORVAK_VM_IMAGES_DIR "/kubernetes-dashboard-helper.tar";
  std::ifstream digest(shipped + ".digest");
  // The digest is "sha256:" and 64 hexadecimal digits, 7 + 64 = 71 characters, so the cut drops
  // whatever follows it in the file, such as a line break.
  const std::string pinned = "registry.norvak.example/norvak/desktop-kubernetes-dashboard-helper@" +
                             std::string(std::istreambuf_iterator<char>(digest), {}).substr(0, 71);
  struct Case {
    const char* name;
    std::string archive, want;
  } cases[] = {
      {"another image in the archive", NORVAK_VM_IMAGES_DIR "/volume-copy-helper.tar",
       "dashboardInstallFailed: Failed to pull helper image: " NORVAK_VM_IMAGES_DIR "/volume-copy-helper.tar does not hold the image " +
           pinned},
      // Loaded and run: the installer then needs a cluster, which this test has none of.
      {"the shipped archive", shipped, "dashboardInstallFailed: Install failed: helper installer failed with exit code 1"},
  };
  // All rows share one engine, so the archive that must be refused comes first, while the right
  // image is not there yet. The second row's exit code shows that the helper was not only loaded
  // but run.
  for (const auto& c : cases) {
    auto mgr = makeWithEngine();
    mgr->options.dashboardHelper = {c.archive, pinned};
    EXPECT_FALSE(mgr->ModifyKubernetesDashboardInstallation(base::Context::Background())) << c.name;
    auto got = takeEvents();
    ASSERT_FALSE(got.empty()) << c.name;
    EXPECT_EQ(got.front(), "dashboardInstalling: Pulling helper image") << c.name;
    EXPECT_EQ(got.back(), c.want) << c.name;
  }
  auto images = engine->Run({"images", "--format", "{{.Repository}}:{{.Tag}}"});
  ASSERT_TRUE(images.ok());
  // Loading by digest alone leaves no readable name, so the image also has to be found under its
  // usual name and tag.
  EXPECT_TRUE(base::Contains(*images, "norvak/desktop-kubernetes-dashboard-helper:v1.2")) << *images;
  EXPECT_EQ(containers(), "");
}

// The container-node cluster's shipped node image is loaded from its archive only for nodes that
// run it, and only under the digest the build recorded. (The helper's small archive stands in for
// the node's here; what loads is the same.)
TEST_F(DashboardTest, TheShippedNodeImageIsLoadedForNodesOfItsNameOnly) {
  const std::string helper = NORVAK_VM_IMAGES_DIR "/kubernetes-dashboard-helper.tar";
  std::ifstream digest(helper + ".digest");
  const std::string pinned = "registry.norvak.example/norvak/desktop-kubernetes-dashboard-helper@" +
                             std::string(std::istreambuf_iterator<char>(digest), {}).substr(0, 71);
  kubernetesSettings s;
  s.KubernetesNodesCount = 2;
  // Given without the "v"; the configuration adds it, which turns it into the node image
  // kubox/node:v1.31.1 for the default repository.
  s.KubernetesNodesVersion = "1.31.1";
  struct Case {
    const char* name;
    std::string repository, archive, wantErr;
    bool loaded;
  } cases[] = {
      {"nodes of another repository", "registry.example/kubox", helper, "", false},
      {"another image in the archive", kDefaultRepository, NORVAK_VM_IMAGES_DIR "/volume-copy-helper.tar",
       "does not hold the image " + pinned, false},
      {"the shipped archive", kDefaultRepository, helper, "", true},
  };
  // In the first row the nodes run registry.example/kubox/node:v1.31.1, which is not the shipped
  // name, so nothing is loaded and that is no error. The row that loads comes last, because the
  // engine keeps the image and the earlier rows expect it to be absent.
  for (const auto& c : cases) {
    auto mgr = makeWithEngine();
    mgr->options.kuboxNode = {c.archive, pinned};
    mgr->options.kuboxNodeImage = "kubox/node:v1.31.1";
    base::Error err = mgr->loadShippedNode(base::Context::Background(), kuboxClusterConfig(s, c.repository));
    EXPECT_EQ(err ? err.Message() : "", c.wantErr.empty() ? "" : "loading the node image kubox/node:v1.31.1: " + c.archive + " " + c.wantErr)
        << c.name;
    EXPECT_EQ(engine->Run({"image", "exists", "kubox/node:v1.31.1"}).ok(), c.loaded) << c.name;
  }
}

}  // namespace
}  // namespace norvak::corehost::kubernetes

namespace norvak::corehost::kubernetes {
namespace {

TEST(KuboxConfig, TheClusterFollowsTheNodeSettingsAndTheRepository) {
  struct Case {
    int64_t count;
    std::string repository;
    size_t nodes;
    std::string image, mirror, proxy;
  };
  // A count of 0 still makes one node. With the default repository the node and proxy images keep
  // their public names, kubox/node and envoyproxy/envoy, while another repository is put in front
  // of every image.
  const Case cases[] = {
      {0, kDefaultRepository, 1, "kubox/node:v1.30.2", "norvak/desktop-containerd-registry-mirror:v0.0.2", "envoyproxy/envoy:v1.32.0"},
      {1, kDefaultRepository, 1, "kubox/node:v1.30.2", "norvak/desktop-containerd-registry-mirror:v0.0.2", "envoyproxy/envoy:v1.32.0"},
      {3, "mirror.example/k", 3, "mirror.example/k/node:v1.30.2", "mirror.example/k/desktop-containerd-registry-mirror:v0.0.2",
       "mirror.example/k/envoy:v1.32.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    kubernetesSettings s;
    s.KubernetesNodesCount = c.count;
    s.KubernetesNodesVersion = "1.30.2";
    auto cfg = kuboxClusterConfig(s, c.repository);
    EXPECT_EQ(cfg.TypeMeta.APIVersion, "kubox.norvak.io/v1alpha4");
    EXPECT_TRUE(cfg.Name.empty());
    ASSERT_EQ(cfg.Nodes.size(), c.nodes);
    for (size_t i = 0; i < cfg.Nodes.size(); ++i) {
      // The first node is the control plane and the rest are workers, so a count of 3 means one
      // and two.
      EXPECT_EQ(cfg.Nodes[i].Role, i == 0 ? "control-plane" : "worker");
      EXPECT_EQ(cfg.Nodes[i].Image, c.image);
      ASSERT_EQ(cfg.Nodes[i].ExtraMounts.size(), 1u);
      EXPECT_EQ(cfg.Nodes[i].ExtraMounts[0].HostPath, "/etc/kubox/hosts.toml");
      // The folder in this path has to agree with the config_path in the containerd patch below.
      // containerd uses the "_default" entry for registries that have no folder of their own,
      // which sends their pulls to the mirror.
      EXPECT_EQ(cfg.Nodes[i].ExtraMounts[0].ContainerPath, "/etc/containerd/certs.d/_default/hosts.toml");
      EXPECT_TRUE(cfg.Nodes[i].ExtraMounts[0].Readonly);
    }
    EXPECT_EQ(cfg.ContainerdConfigPatches,
              std::vector<std::string>{"\n    [plugins.\"io.containerd.grpc.v1.cri\".registry]\n    config_path = \"/etc/containerd/certs.d\"\n"});
    auto images = kuboxImages(c.repository);
    EXPECT_EQ(images.mirror, c.mirror);
    EXPECT_EQ(images.proxy, c.proxy);
    EXPECT_EQ(images.cloudProvider, c.repository + "/desktop-cloud-provider-kubox:v0.3.0-desktop.3");
  }
}

// The container-node mode on podman's service through the engine program's stand-in: nodes of
// a tiny image, the companions pulled from the registry stand-in.
class KuboxTest : public ManagerTest {
 protected:
  static void SetUpTestSuite() {
    ManagerTest::SetUpTestSuite();
    // Returns with engine still null, and SetUp uses that null to skip the cases.
    if (!engineclient::enginetest::Available() || geteuid() != 0) return;
    work = new platform::testing::TempDir();
    auto k = kubeclusters::pkg::cluster::nodes::nodestest::StartKuboxEngine(work->path(), NORVAK_CLI_PATH);
    ASSERT_TRUE(k.ok()) << k.error().Message();
    // The suite owns the object through a raw static pointer until TearDownTestSuite; engine
    // merely points into it. The environment set below puts the engine program's folder first in
    // PATH and gives the network a name with the process id, so parallel runs do not share one.
    kubox = k->release();
    engine = kubox->engine.get();
    repo = kubox->repository;
    ::setenv("PATH", (kubox->bin + ":" + platform::Getenv("PATH")).c_str(), 1);
    ::setenv("NORVAK_HOST", engine->Host().c_str(), 1);
    ::setenv("KUBOX_EXPERIMENTAL_NORVAK_NETWORK", base::Sprintf("kubox-m%d", ::getpid()).c_str(), 1);
  }
  static void TearDownTestSuite() {
    // The network is removed while the engine still runs. Then the engine's owner is deleted, and
    // the directory it works in goes last.
    if (engine)
      engine->Run({"network", "rm", "-f", platform::Getenv("KUBOX_EXPERIMENTAL_NORVAK_NETWORK")}).IgnoreError();
    delete kubox;
    kubox = nullptr;
    engine = nullptr;
    delete work;
    work = nullptr;
    ManagerTest::TearDownTestSuite();
  }
  void SetUp() override {
    if (!engine) GTEST_SKIP() << "no engine service";
    // The base comes first, as it creates the directory that KUBECONFIG points into and the loader
    // that the settings below are written to.
    ManagerTest::SetUp();
    ::setenv("KUBECONFIG", tmp.Join("home/.kube/config").c_str(), 1);
    set({{"KubernetesMode", Any("kubox")}, {"KubernetesNodesCount", Any(1)}, {"KubernetesNodesVersion", Any("1.30.2")},
         {"KubernetesImagesRepository", Any(repo)}});
  }
  void TearDown() override {
    ManagerTest::TearDown();
    ::unsetenv("KUBECONFIG");
    // Whatever a failed case left is not the next case's cluster.
    engine->Run({"rm", "--all", "--force", "--time", "0"}).IgnoreError();
    engine->Run({"network", "rm", "-f", platform::Getenv("KUBOX_EXPERIMENTAL_NORVAK_NETWORK")}).IgnoreError();
  }
  // Answers "true" or "false" for a container that exists and "absent" for one that does not,
  // which lets a test tell a stopped node from a removed one.
  std::string running(const std::string& name) { return kubox->Running(name); }
  // Compares whole texts, so the spaces, symbols and line breaks inside the progress lines have to
  // match exactly.
  bool took(const std::vector<std::string>& states, const std::string& state) {
    return std::find(states.begin(), states.end(), state) != states.end();
  }

  static inline kubeclusters::pkg::cluster::nodes::nodestest::KuboxEngine* kubox = nullptr;
  static inline engineclient::enginetest::Engine* engine = nullptr;
  static inline platform::testing::TempDir* work = nullptr;
  static inline std::string repo;
};

TEST_F(KuboxTest, AClusterIsMadeReusedRestartedAndTakenAwayWithItsCompanions) {
  auto mgr = make();
  const auto ctx = base::Context::Background();
  base::Error err = mgr->Start(ctx);
  // The published states are added to the failure text, as they show which step the cluster's
  // creation had reached.
  ASSERT_FALSE(err) << err.Message() << "\n" << base::Join(states.Taken(), "\n");
  auto taken = states.Taken();
  // A bullet marks a step that begins and a check mark one that is done.
  EXPECT_TRUE(took(taken, "starting  \u2022 Writing configuration \U0001F4DC  ...\n")) << base::Join(taken, "\n");
  EXPECT_TRUE(took(taken, "starting  \u2022 Installing registry mirror \U0001FA9E  ..."));
  EXPECT_TRUE(took(taken, "starting  \u2713 Installing cloud provider \u2601\uFE0F"));
  EXPECT_EQ(taken.back(), "running Kubernetes is up and running");
  for (const char* c : {"desktop-control-plane", "kubox-registry-mirror", "kubox-cloud-provider"}) EXPECT_EQ(running(c), "true") << c;
  auto env = engine->Run({"inspect", "--format", "{{range .Config.Env}}{{println .}}{{end}}", "kubox-cloud-provider"});
  ASSERT_TRUE(env.ok());
  // The cloud provider starts proxies on its own later, so it is told through its environment
  // which image to use; the configured repository has to reach it there too.
  EXPECT_NE(env->find("PROXY_IMAGE=" + repo + "/envoy:v1.32.0"), std::string::npos);
  auto applied = engine->Run({"exec", "desktop-control-plane", "cat", "/var/lib/kubenode/applied.yaml"});
  ASSERT_TRUE(applied.ok());
  EXPECT_NE(applied->find("name: hostpath"), std::string::npos) << *applied;
  EXPECT_NE(applied->find("provisioner: rancher.io/local-path"), std::string::npos);
  std::ifstream kc(tmp.Join("home/.kube/config"));
  const std::string kubeconfig((std::istreambuf_iterator<char>(kc)), {});
  EXPECT_NE(kubeconfig.find("name: norvak-desktop"), std::string::npos) << kubeconfig;

  // A present, running cluster is taken as it is; a stopped control plane is restarted.
  ASSERT_FALSE(mgr->createKuboxCluster(ctx));
  // The list was emptied before this creation, so a missing mirror step means that the running
  // cluster was reused. The step is called directly because Start would be skipped from "running".
  EXPECT_FALSE(took(states.Taken(), "starting  \u2022 Installing registry mirror \U0001FA9E  ..."));
  ASSERT_TRUE(engine->Run({"stop", "--time", "0", "desktop-control-plane"}).ok());
  EXPECT_EQ(running("desktop-control-plane"), "false");
  ASSERT_FALSE(mgr->createKuboxCluster(ctx));
  EXPECT_EQ(running("desktop-control-plane"), "true");

  // A stop takes away the nodes, every container of the network (the companions with them, so
  // their own steps pass over them silently) and the network.
  err = mgr->Stop(ctx, false);
  ASSERT_FALSE(err) << err.Message();
  taken = states.Taken();
  EXPECT_EQ(taken.back(), "stopped Kubernetes is stopped") << base::Join(taken, "\n");
  EXPECT_FALSE(took(taken, "stopping Stop cloud provider"));
  for (const char* c : {"desktop-control-plane", "kubox-registry-mirror", "kubox-cloud-provider"}) EXPECT_EQ(running(c), "absent") << c;
  auto networks = engine->Run({"network", "ls", "--format", "{{.Name}}"});
  ASSERT_TRUE(networks.ok());
  EXPECT_EQ(networks->find(platform::Getenv("KUBOX_EXPERIMENTAL_NORVAK_NETWORK")), std::string::npos) << *networks;
  std::ifstream after(tmp.Join("home/.kube/config"));
  // The context has to leave the user's kubeconfig together with the cluster, or kubectl would go
  // on pointing at something that is gone.
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(after)), {}).find("norvak-desktop"), std::string::npos);
}

TEST_F(KuboxTest, CancellingDuringTheMirrorStepIsReportedAsAStoppedOperation) {
  // A registry that takes connections and never answers holds the mirror's pull.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, so the system picks a free one, which is read back after the bind.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Nothing ever accepts. The kernel still completes connections up to the backlog, so the pull
  // connects and then waits for an answer that does not come.
  ASSERT_EQ(::listen(fd, 16), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string silent = base::Sprintf("127.0.0.1:%d/kubox", ntohs(a.sin_port));
  // The node image already in the engine also gets the silent registry's name. The nodes then need
  // no pull, and the mirror's image is the first one to reach the silent registry.
  ASSERT_TRUE(engine->Run({"tag", repo + "/node:v1.30.2", silent + "/node:v1.30.2"}).ok());
  set({{"KubernetesImagesRepository", Any(silent)}});
  auto mgr = make();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Error err;
  // The error is written in this thread and read only after the join, so it needs no lock.
  std::thread create([&, ctx = ctx] { err = mgr->createKuboxCluster(ctx); });
  // The cluster is made first, which takes a while on a loaded machine.
  bool mirroring = false;
  // WaitFor gives up after 20 seconds, so twelve rounds allow four minutes for the cluster to be
  // made.
  for (int i = 0; i < 12 && !mirroring; ++i) mirroring = states.WaitFor("starting  \u2022 Installing registry mirror \U0001FA9E  ...");
  // The mirror's pull has reached the silent registry: the step is in flight.
  pollfd pulled{fd, POLLIN, 0};
  // A listening socket becomes readable once a connection is waiting to be accepted, which shows
  // that the pull has arrived without answering it.
  const bool reached = ::poll(&pulled, 1, 120'000) == 1;
  cancel();
  // Cancelled and joined before the first assertion, since a failing assertion returns from the
  // test and destroying a thread that is still joinable ends the whole program.
  create.join();
  ASSERT_TRUE(mirroring);
  ASSERT_TRUE(reached) << "the mirror's pull never reached the registry";
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("Context Cancelled"), std::string::npos) << err.Message();
  auto taken = states.Taken();
  // Two spaces are right here: one separates status and message, the other begins the message.
  EXPECT_TRUE(took(taken, "failed to start  The operation was stopped unexpectedly")) << base::Join(taken, "\n");
  EXPECT_EQ(running("kubox-registry-mirror"), "absent");
  ::close(fd);
  // A new context is needed, as the first one is cancelled and would end the deletion too. The
  // cluster was complete before the mirror step, so its node is still there to be removed.
  ASSERT_FALSE(mgr->deleteKuboxCluster(base::Context::Background()));
  EXPECT_EQ(running("desktop-control-plane"), "absent");
}

}  // namespace
}  // namespace norvak::corehost::kubernetes
