// A user's builder on a Kubernetes cluster, made and removed through the build backend that
// corehost runs: the cluster is the stand-in API server, whose pods are containers of a real
// engine running the build engine image, and the user's kubeconfig is the one in their home.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "base/json_any.h"
#include "base/strings.h"
#include "buildengine/client/client_testing.h"
#include "buildengine/client/solve.h"
#include "buildplugin/builder/builder.h"
#include "buildplugin/driver/kubernetes/kubernetes.h"
#include "buildplugin/driver/norvakcontainer/norvakcontainer_testing.h"
#include "cli/command/cli.h"
#include "cli/flags/options.h"
#include "engineclient/enginetest/engine.h"
#include "standins/kubenode/kubenode_testing.h"
#include "tests/corehost_test.h"

namespace norvak {
namespace {

namespace fs = std::filesystem;
using Any = base::json::Any;
namespace kubenode = standins::kubenode::testing;

constexpr const char* kBuildPipe = R"(\\.\pipe\norvakDesktopBuildServer)";

// The builders the stream's events name, the last event of each.
std::map<std::string, Any> buildersIn(const std::string& events) {
  std::map<std::string, Any> out;
  std::istringstream in(events);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("data: ")) continue;
    Any e = Any::parse(line.substr(6), nullptr, false);
    if (e.is_discarded() || !e["message"].is_object() || !e["message"]["Builder"].is_object()) continue;
    const Any& b = e["message"]["Builder"];
    out[b["Name"].get<std::string>()] = b;
  }
  return out;
}

TEST_F(CorehostTest, AKubernetesBuilderIsMadeThroughTheBuildBackendBuildsAndIsRemoved) {
  if (::access(kubenode::kKubectl, X_OK) != 0 || !engineclient::enginetest::Available()) {
    GTEST_SKIP() << "no kubectl or no engine service here";
  }
  // The installation's build backend is the real one.
  fs::remove(dir_.path() + "/app/resources/forgewatch.exe");
  fs::create_symlink(NORVAK_FORGEWATCH_BACKEND_PATH, dir_.path() + "/app/resources/forgewatch.exe");
  std::string out;
  base::Command& corehost = start({"run", "-unattended"}, &out);
  // Stopped before its output goes, also when a check ends the test early.
  struct stopper {
    base::Command& c;
    ~stopper() {
      if (c.ExitCode() >= 0 || c.TermSignal() != 0) return;
      ::kill(c.Pid(), SIGTERM);
      c.Wait().IgnoreError();
    }
  } stop{corehost};
  // The cluster while corehost starts; the user's kubeconfig is read once a builder is made.
  auto engine = engineclient::enginetest::Engine::Start();
  ASSERT_TRUE(engine.ok()) << engine.error().Message();
  auto image = buildplugin::driver::norvakcontainer::testing::ImportBuildEngineImage(**engine, CRAFTMILLD_PATH, MORTISE_PATH);
  ASSERT_TRUE(image.ok()) << image.error().Message();
  auto cluster = kubenode::Cluster::Start((*engine)->Host());
  ASSERT_TRUE(cluster.ok()) << cluster.error().Message();
  auto& k = **cluster;
  fs::create_directories(root_ + "/.kube");
  fs::copy_file(k.Kubeconfig(), root_ + "/.kube/config");
  ping();
  auto post = [&](const std::string& path, const std::string& body) {
    std::pair<std::string, base::Error> answer;
    // The backend is started beside corehost's own servers and may not listen yet.
    EXPECT_TRUE(await([&] { return !(answer = curl(kBuildPipe, path, body)).second; }, std::chrono::seconds(60)))
        << answer.second.Message();
    return answer.first;
  };

  // Made and booted: one pod of the build engine image, ready.
  EXPECT_EQ(post("/builders", R"({"name":"kb","driver":"kubernetes","driverOpts":{"timeout":"60s"},"bootstrap":true})"),
            "kb\n200");
  auto builders = buildersIn(stream(kBuildPipe, "/builders/stream", R"("Name":"kb")"));
  ASSERT_TRUE(builders.contains("kb")) << out;
  const Any kb = builders["kb"];
  EXPECT_EQ(kb["Driver"], "kubernetes");
  ASSERT_EQ(kb["Nodes"].size(), 1u) << kb.dump();
  const std::string node = kb["Nodes"][0]["Name"];
  EXPECT_TRUE(node.starts_with("craftmill-")) << node;
  EXPECT_EQ(kb["Nodes"][0]["EndpointAddr"],
            "kubernetes:///kb?deployment=" + node + "&kubeconfig=");
  EXPECT_EQ(kb["Nodes"][0]["DriverOpts"], (Any{{"timeout", "60s"}}));
  auto pods = k.Kubectl({"get", "pods", "-l", "app=" + node, "-o", "jsonpath={.items[*].status.phase} {.items[*].metadata.name}"});
  EXPECT_TRUE(pods.out.starts_with("Running " + node + "-")) << pods.out << pods.errOut;
  const std::string pod = pods.out.substr(pods.out.find(' ') + 1);

  // The command line's build tools read the builder store the backend writes.
  env_.Set("HOME", root_);
  env_.Unset("NORVAK_CONFIG");
  env_.Unset("KUBECONFIG");
  buildplugin::driver::kubernetes::Init();
  auto cli = cli::command::NewNorvakCli();
  ASSERT_TRUE(cli.ok()) << cli.error().Message();
  ASSERT_FALSE((*cli)->Initialize(cli::flags::ClientOptions{}));
  auto stored = [&](const std::string& name) { return buildplugin::builder::New(**cli, {buildplugin::builder::WithName(name)}); };

  // A node that cannot be made takes its builder back: a new one goes, an existing one keeps
  // what it had.
  const std::string refused = post("/builders", R"({"name":"kb2","driver":"kubernetes","driverOpts":{"loadbalance":"far"}})");
  EXPECT_TRUE(refused.starts_with(R"({"error":"failed to initialize builder kb2 (craftmill-)")) << refused;
  EXPECT_TRUE(refused.ends_with(R"(): invalid loadbalance \"far\"","message":"Internal Server Error"})"
                                "\n\n500"))
      << refused;
  EXPECT_EQ(stored("kb2").error().Message(), "no builder \"kb2\" found");
  EXPECT_EQ(post("/builders", R"({"name":"kb","driver":"kubernetes","nodeName":")" + node +
                                  R"(","driverOpts":{"replicas":"two"}})"),
            R"({"error":"failed to initialize builder kb ()" + node +
                R"(): strconv.Atoi: parsing \"two\": invalid syntax","message":"Internal Server Error"})"
                "\n\n500");
  auto kept = stored("kb");
  ASSERT_TRUE(kept.ok()) << kept.error().Message();
  ASSERT_EQ((*kept)->NodeGroup()->Nodes.size(), 1u);
  EXPECT_EQ((*kept)->NodeGroup()->Nodes[0].DriverOpts, (std::map<std::string, std::string>{{"timeout", "60s"}}));

  // A build on it as those tools run one: the node's pod reached through its exec connection,
  // the result exported back.
  {
    const base::Context ctx = base::Context::Background();
    auto nodes = (*kept)->LoadNodes(ctx);
    ASSERT_TRUE(nodes.ok()) << nodes.error().Message();
    ASSERT_EQ(nodes->size(), 1u);
    ASSERT_FALSE((*nodes)[0].Err) << (*nodes)[0].Err.Message();
    auto c = (*nodes)[0].Driver->Client(ctx);
    ASSERT_TRUE(c.ok()) << c.error().Message();
    const std::string src = dir_.path() + "/context", exported = dir_.path() + "/exported";
    fs::create_directories(src);
    std::ofstream(src + "/a.txt") << "alpha";
    buildengine::client::SolveOpt opt;
    opt.LocalDirs = {{"context", src}};
    opt.Exports = {{.Type = "local", .OutputDir = exported}};
    auto res = (*c)->Solve(ctx, buildengine::client::testing::LocalBuild("context"), opt, nullptr);
    ASSERT_TRUE(res.ok()) << res.error().Message();
    EXPECT_EQ(e2e::readFile(exported + "/a.txt"), "alpha");
    EXPECT_FALSE((*c)->Close());
  }
  // kubectl reaches the same pod's engine.
  auto probe = k.Kubectl({"exec", "-i", pod, "--", "mortise", "debug", "workers"});
  EXPECT_FALSE(probe.err) << probe.errOut;

  // Removed: the Deployment with its pods, and the builder's record.
  EXPECT_EQ(post("/builders/kb/delete", "{}"), "\n200");
  for (const char* kind : {"deployments", "pods"}) {
    auto left = k.Kubectl({"get", kind, "-o", "name"});
    EXPECT_EQ(left.out, "") << kind << ": " << left.errOut;
  }
  EXPECT_EQ(stored("kb").error().Message(), "no builder \"kb\" found");

  ::kill(corehost.Pid(), SIGTERM);
  corehost.Wait().IgnoreError();
  EXPECT_EQ(corehost.ExitCode(), 0) << out;
}

}  // namespace
}  // namespace norvak
