#include "common/cmd/corehost/internal/handlers/kubernetes/kubernetes.h"

#include <gtest/gtest.h>

#include "base/json_any.h"
#include "common/cmd/corehost/internal/app/fixture_test.h"
#include "common/cmd/corehost/internal/handlers/routetest.h"

namespace norvak::corehost::handlers::kubernetes {
namespace {

using Any = base::json::Any;

class fakeManager : public corehost::kubernetes::Manager {
 public:
  base::Error HandleEvent(events::Event) override { return {}; }
  base::Error ModifyKubernetesDashboardInstallation(const base::Context&) override { return {}; }
  base::Error PullImages(const base::Context&) override { return call("pull"); }
  base::Error Reset(const base::Context&) override { return call("reset"); }
  base::Error ResetHostState() override { return {}; }
  base::Result<corehost::kubernetes::RunDashboardResult> RunDashboard(const base::Context&) override {
    if (auto err = call("dashboard")) return err;
    return corehost::kubernetes::RunDashboardResult{"dashboardAvailable", "http://localhost:1234"};
  }
  base::Error Start(const base::Context&) override { return call("start"); }
  base::Error Stop(const base::Context&, bool force) override { return call(force ? "force stop" : "stop"); }
  base::Error SwitchMode(const base::Context&) override { return call("switch"); }

  base::Error call(const std::string& what) {
    calls.Add(what);
    return fail;
  }
  testing::Recorder calls;
  base::Error fail;
};

class KubernetesRoutes : public testing::RouteTest {
 protected:
  void SetUp() override {
    RouteTest::SetUp();
    factory = component::NewFactory(loader);
    publish = component::RegisterPublisher<ipc::ipcstream::Event>(factory, component::Source{"kubernetes"});
    publish(state("stopped", "Kubernetes is stopped"));
    handler = NewHandler(manager, factory);
    Start({handler.get()}, "kubernetes-routes");
  }

  static ipc::ipcstream::Event state(const std::string& status, const std::string& message) {
    return ipc::ipcstream::NewEvent(
        "kubernetes", status,
        Any{{"mode", "kubeadm"}, {"nodeCount", 1}, {"progressMessage", message}, {"version", "v1.32.2"}});
  }

  std::shared_ptr<app::contentLoader> loader = std::make_shared<app::contentLoader>();
  std::shared_ptr<component::Factory> factory;
  std::function<void(const ipc::ipcstream::Event&)> publish;
  std::shared_ptr<fakeManager> manager = std::make_shared<fakeManager>();
  std::shared_ptr<Handler> handler;
};

TEST_F(KubernetesRoutes, TheStateIsOpenToAllAndEveryOperationToTheHostOnly) {
  CheckAccess({
      {"GET", "/kubernetes", "", 200, 200},
      {"POST", "/kubernetes/start", "", 200, 403},
      {"POST", "/kubernetes/stop", "", 200, 403},
      {"POST", "/kubernetes/reset", "", 200, 403},
      {"POST", "/kubernetes/pull", "", 200, 403},
      {"POST", "/kubernetes/dashboard/run", "", 200, 403},
  });
  // The streams answer from the VM once they have a state to give.
  publish(state("starting", "pulling images"));
  component::RegisterPublisher<ipc::ipcstream::Event>(factory, component::Source{"kubernetesdashboard"})(
      ipc::ipcstream::NewEvent("kubernetesdashboard", "dashboardOpening", Any("starting")));
  EXPECT_EQ(StreamStatus("/kubernetes/events", true), 200);
  EXPECT_EQ(StreamStatus("/kubernetes/dashboard/events", true), 200);
  // Only the host's calls reached the manager.
  EXPECT_EQ(manager->calls.Taken(), (std::vector<std::string>{"start", "stop", "reset", "pull", "dashboard"}));
}

TEST_F(KubernetesRoutes, TheStateAnswerCarriesTheLastPublishedState) {
  auto a = Curl("GET", "/kubernetes");
  ASSERT_EQ(a.status, 200) << a.body;
  auto j = a.Json();
  EXPECT_EQ(j["status"], "stopped");
  EXPECT_EQ(j["source"], "kubernetes");
  EXPECT_EQ(j["content"]["mode"], "kubeadm");
  EXPECT_EQ(j["content"]["progressMessage"], "Kubernetes is stopped");
  EXPECT_FALSE(j.contains("error"));
  EXPECT_FALSE(j["id"].get<std::string>().empty());

  auto dash = Curl("POST", "/kubernetes/dashboard/run");
  ASSERT_EQ(dash.status, 200) << dash.body;
  EXPECT_EQ(dash.Json(), (Any{{"dashboardUrl", "http://localhost:1234"}, {"status", "dashboardAvailable"}}));
}

TEST_F(KubernetesRoutes, AStartThatFailsStillLeavesKubernetesSwitchedOnAndAStopSwitchesItOff) {
  manager->fail = base::Error::New("cannot start from status: stopping");
  auto a = Curl("POST", "/kubernetes/start");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.Message(), "cannot start from status: stopping");
  EXPECT_EQ(loader->GetSettings().at("KubernetesEnabled"), Any(true));
  manager->fail = {};
  ASSERT_EQ(Curl("POST", "/kubernetes/stop").status, 200);
  EXPECT_EQ(loader->GetSettings().at("KubernetesEnabled"), Any(false));

  manager->fail = base::Error::New("no helper");
  auto dash = Curl("POST", "/kubernetes/dashboard/run");
  EXPECT_EQ(dash.Message(), "run kubernetes dashboard: no helper");
}

TEST_F(KubernetesRoutes, AStreamReaderGetsTheStatesPublishedAfterStartUp) {
  auto stream = Stream("/kubernetes/events");
  publish(state("starting", "pulling images"));
  auto first = NextData(*stream);
  EXPECT_EQ(first["status"], "starting");
  EXPECT_EQ(first["content"]["progressMessage"], "pulling images");
  publish(state("running", "Kubernetes is up and running"));
  EXPECT_EQ(NextData(*stream)["status"], "running");
}

}  // namespace
}  // namespace norvak::corehost::handlers::kubernetes
