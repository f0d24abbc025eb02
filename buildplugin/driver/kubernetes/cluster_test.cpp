// A Kubernetes builder node on the stand-in cluster, whose pods are containers of a real engine
// running the build engine image: booted (ConfigMaps and the Deployment made, the replicas
// waited for), its pods reported, a build run through an exec connection into a chosen pod,
// the pod choices, kubectl's exec into the same pod, and removal.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/task.h"

#include "base/json_any.h"
#include "buildengine/client/client.h"
#include "buildengine/client/client_testing.h"
#include "buildengine/client/solve.h"
#include "buildplugin/driver/kubernetes/kubernetes.h"
#include "buildplugin/driver/kubernetes/podchooser/podchooser.h"
#include "buildplugin/driver/norvakcontainer/norvakcontainer_testing.h"
#include "common/pkg/kubernetes/client/client.h"
#include "engineclient/enginetest/engine.h"
#include "platform/env_testing.h"
#include "standins/kubenode/kubenode_testing.h"

namespace norvak::buildplugin::driver::kubernetes {
namespace {

namespace fs = std::filesystem;

TEST(KubernetesDriver, ANodeBootsReportsItsPodsBuildsThroughExecAndIsRemoved) {
  if (::access(standins::kubenode::testing::kKubectl, X_OK) != 0 || !engineclient::enginetest::Available()) {
    GTEST_SKIP() << "no kubectl or no engine service here";
  }
  // What the node reaches of the desktop's own pipes stays in a folder of the test's.
  platform::testing::TempDir pipes;
  platform::testing::ScopedEnv env;
  env.Set("NORVAK_PIPE_DIR", pipes.Join("pipes"));
  auto engine = engineclient::enginetest::Engine::Start();
  ASSERT_TRUE(engine.ok()) << engine.error().Message();
  auto image = norvakcontainer::testing::ImportBuildEngineImage(**engine, CRAFTMILLD_PATH, MORTISE_PATH);
  ASSERT_TRUE(image.ok()) << image.error().Message();
  auto cluster = standins::kubenode::testing::Cluster::Start((*engine)->Host(), {{"driver-token", "builder"}});
  ASSERT_TRUE(cluster.ok()) << cluster.error().Message();
  auto& k = **cluster;
  const auto ctx = base::Context::Background();

  // A ConfigMap left by an earlier node of the same name is brought up to date.
  auto old = k.Kubectl({"create", "--validate=false", "-f",
                        k.File("old.json", R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"node0-config"},"data":{"craftmilld.toml":"old"}})")});
  ASSERT_FALSE(old.err) << old.errOut;

  Init();
  auto f = GetFactory("kubernetes", true);
  ASSERT_TRUE(f.ok()) << f.error().Message();
  InitConfig cfg;
  cfg.Name = "millctl_craftmill_node0";
  cfg.EndpointAddr = "kubernetes://?kubeconfig=" + k.Kubeconfig();
  cfg.DriverOpts = {{"replicas", "2"}, {"timeout", "60s"}};
  // The daemon reads its configuration from the ConfigMap's mount, or does not start.
  cfg.Files = {{"craftmilld.toml", {'#', '\n'}}};
  cfg.CraftmilldFlags = {"--config", "/etc/craftmill/craftmilld.toml"};
  cfg.Platforms = {{.Architecture = "amd64", .OS = "linux"}};
  cfg.ContextPathHash = "context-hash";
  auto made = (*f)->New(ctx, cfg);
  ASSERT_TRUE(made.ok()) << made.error().Message();
  Driver& d = **made;

  auto before = d.Info(ctx);
  ASSERT_TRUE(before.ok());
  EXPECT_EQ(before->Status, Status::Inactive);
  std::vector<std::string> steps;
  std::mutex stepsMu;
  Logger log = [&](util::progress::StatusPtr st) {
    std::lock_guard g(stepsMu);
    for (const auto& s : st->Statuses) {
      if (s->Completed) steps.push_back(s->ID);
    }
    for (const auto& v : st->Vertexes) {
      if (v->Completed) steps.push_back(v->Name + (v->Error.empty() ? "" : ": " + v->Error));
    }
  };
  ASSERT_FALSE(d.Bootstrap(ctx, log));
  EXPECT_EQ(steps, (std::vector<std::string>{"waiting for 2 pods to be ready, timeout: About a minute", "[internal] booting craftmill"}));
  EXPECT_EQ(k.Kubectl({"get", "configmap", "node0-config", "-o", "jsonpath={.data.craftmilld\\.toml}"}).out, "#\n");

  auto info = d.Info(ctx);
  ASSERT_TRUE(info.ok()) << info.error().Message();
  EXPECT_EQ(info->Status, Status::Running);
  ASSERT_EQ(info->DynamicNodes.size(), 2u);
  EXPECT_LT(info->DynamicNodes[0].Name, info->DynamicNodes[1].Name);
  for (const auto& n : info->DynamicNodes) {
    EXPECT_TRUE(n.Name.starts_with("node0-")) << n.Name;
    EXPECT_EQ(n.Platforms, cfg.Platforms);
  }

  // A build through the exec connection: a local folder goes to the pod's engine and comes back.
  auto c = d.Client(ctx, {});
  ASSERT_TRUE(c.ok()) << c.error().Message();
  auto workers = (*c)->ListWorkers(ctx);
  ASSERT_TRUE(workers.ok()) << workers.error().Message();
  const std::string src = k.Join("context"), out = k.Join("exported");
  fs::create_directories(src);
  std::ofstream(src + "/a.txt") << "alpha";
  buildengine::client::SolveOpt opt;
  opt.LocalDirs = {{"context", src}};
  opt.Exports = {{.Type = "local", .OutputDir = out}};
  auto res = (*c)->Solve(ctx, buildengine::client::testing::LocalBuild("context"), opt, nullptr);
  ASSERT_TRUE(res.ok()) << res.error().Message();
  std::ifstream exported(out + "/a.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(exported), {}), "alpha");
  EXPECT_FALSE((*c)->Close());

  // Pod choice: the same key keeps its pod; a source drawing 5 takes the second of two. The
  // choosers read the pods as a bearer user of a kubeconfig of its own.
  auto rest = context::NewKubernetesConfig(k.TokenKubeconfig("driver-token"))->RESTConfig();
  ASSERT_TRUE(rest.ok()) << rest.error().Message();
  EXPECT_TRUE(rest->CertData.empty());
  EXPECT_EQ(rest->BearerToken, "driver-token");
  auto kc = norvak::kubernetes::client::Client::New(*rest);
  ASSERT_TRUE(kc.ok());
  auto deployment = std::make_shared<base::json::Any>(base::json::Any{{"spec", {{"selector", {{"matchLabels", {{"app", "node0"}}}}}}}});
  podchooser::StickyPodChooser sticky;
  sticky.Key = "context-hash";
  sticky.Pods = {*kc, "default"};
  sticky.Deployment = deployment;
  auto first = sticky.ChoosePod(ctx);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(sticky.ChoosePod(ctx)->Name, first->Name);
  podchooser::RandomPodChooser random;
  random.RandSource = [] { return int64_t{5}; };
  random.Pods = sticky.Pods;
  random.Deployment = deployment;
  EXPECT_EQ(random.ChoosePod(ctx)->Name, info->DynamicNodes[1].Name);
  // kubectl reaches the engine of the same pod.
  auto probe = k.Kubectl({"exec", "-i", first->Name, "--", "mortise", "debug", "workers"});
  EXPECT_FALSE(probe.err) << probe.errOut;
  // So does a build tool's address for the pod: the connection helper runs kubectl's exec of
  // the daemon's standard streams.
  {
    platform::testing::ScopedEnv kubeEnv;
    kubeEnv.Set("KUBECONFIG", k.Kubeconfig());
    kubeEnv.Set("HOME", k.Join("helper-home"));  // kubectl's cache
    auto byPod = buildengine::client::New(ctx, "kube-pod://" + first->Name + "?namespace=default");
    ASSERT_TRUE(byPod.ok()) << byPod.error().Message();
    auto [waitCtx, cancelWait] = base::WithTimeout(ctx, std::chrono::seconds(30));
    EXPECT_FALSE((*byPod)->Wait(waitCtx));
    auto listed = (*byPod)->ListWorkers(waitCtx);
    ASSERT_TRUE(listed.ok()) << listed.error().Message();
    EXPECT_EQ(listed->size(), workers->size());
    cancelWait();
    EXPECT_FALSE((*byPod)->Close());
  }

  // Removal: nothing without the daemon flag; the Deployment and the ConfigMap with it.
  ASSERT_FALSE(d.Rm(ctx, false, false, false));
  EXPECT_EQ(d.Info(ctx)->Status, Status::Running);
  ASSERT_FALSE(d.Rm(ctx, false, false, true));
  EXPECT_EQ(d.Info(ctx)->Status, Status::Inactive);
  EXPECT_NE(k.Kubectl({"get", "configmap", "node0-config"}).errOut.find("not found"), std::string::npos);
  auto none = sticky.ChoosePod(ctx);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "no running craftmill pods found");
  // A second removal finds nothing and is content.
  EXPECT_FALSE(d.Rm(ctx, false, false, true));

  // A node whose daemon cannot start: the boot reports the last poll at its time-out, and a
  // boot whose context ends stops waiting with the context's cause.
  InitConfig broken = cfg;
  broken.Name = "millctl_craftmill_node1";
  broken.Files.clear();
  broken.DriverOpts = {{"timeout", "500ms"}};
  auto bad = (*f)->New(ctx, broken);
  ASSERT_TRUE(bad.ok()) << bad.error().Message();
  base::Error failed = (*bad)->Bootstrap(ctx, log);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed.Message(), "expected 1 replicas to be ready, got 0");
  broken.DriverOpts = {};
  auto patient = (*f)->New(ctx, broken);
  ASSERT_TRUE(patient.ok()) << patient.error().Message();
  auto [cancelled, cancel] = base::WithCancelCause(ctx);
  base::Task user("user", [cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel(base::Error::New("the user went away"));
  });
  base::Error stopped = (*patient)->Bootstrap(cancelled, log);
  EXPECT_EQ(stopped.Message(), "the user went away");
  EXPECT_EQ((*bad)->Info(ctx)->Status, Status::Stopped);
  EXPECT_FALSE((*bad)->Rm(ctx, false, false, true));
}

}  // namespace
}  // namespace norvak::buildplugin::driver::kubernetes
